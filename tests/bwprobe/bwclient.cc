// bwclient: the client side of a bandwidth test for the system tests and
// the benchmark.  It does the control handshake with a server on port 2000
// (EC-SRP when the server asks for it), opens the further connections of a
// multi-connection TCP test, hands the sockets to a client-side TestHelper
// (whose workers are the built program), lets the test run and prints the
// final status, one "key=value" pair per field, on one line:
//
//   bwclient --worker PATH --host ADDR [--proto tcp|udp] [--dir recv|send|both]
//            [--conns N] [--size1 N] [--size2 N] [--server-speed BPS]
//            [--client-speed BPS] [--user NAME --password TEXT] [--seconds N]
//
// --dir is the server's view, as in the test command.  The exit status is
// 0 when the test ran, 2 when the handshake failed, 3 for authentication.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "testhelper.h"
#include "vo/core/clock.h"
#include "vo/core/runner.h"
#include "wire.h"
#ifdef BWCLIENT_ECSRP
#include "vo/cipher/ecsrp.h"
#endif

using namespace bw;

namespace {

bool readAll(int fd, void* p, size_t n) {
    u8* b = static_cast<u8*>(p);
    while (n) {
        ssize_t r = recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool writeAll(int fd, const void* p, size_t n) {
    return send(fd, p, n, MSG_NOSIGNAL) == ssize_t(n);
}

int dial(const std::string& host) {
    sockaddr_storage ss{};
    socklen_t len;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(CONTROL_PORT);
        len = sizeof *a4;
    } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(CONTROL_PORT);
        len = sizeof *a6;
    } else {
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        close(fd);
        return -1;
    }
    u8 g[4];
    if (!readAll(fd, g, 4) || memcmp(g, GREETING.data(), 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int fail(int code, const char* what) {
    printf("failed=%s\n", what);
    fflush(stdout);
    return code;
}

#ifdef BWCLIENT_ECSRP
bool block(int fd, const vo::bytes& b) {
    u8 len = u8(b.size());
    return b.size() <= 255 && writeAll(fd, &len, 1) && writeAll(fd, b.data(), b.size());
}

bool readBlock(int fd, vo::bytes& out) {
    u8 len;
    if (!readAll(fd, &len, 1)) return false;
    out.resize(len);
    return readAll(fd, out.data(), len);
}

// 0 done, 2 broken, 3 refused.
int authenticate(int fd, const std::string& user, const std::string& password) {
    vo::ECSRP c(user, password);
    vo::bytes first;
    if (!c.getChallenge(first) || !block(fd, first)) return 2;
    vo::bytes challenge, response, proof;
    if (!readBlock(fd, challenge)) return 3;
    if (!c.generateResponse(challenge, response) || !block(fd, response)) return 3;
    // A refusal is the word 03 00 00 00 in place of a block: it reads as
    // a 3-byte proof that cannot hold.
    if (!readBlock(fd, proof)) return 3;
    if (!c.verifyReply(proof)) return 3;
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> o = {
        {"proto", "tcp"}, {"dir", "recv"}, {"conns", "1"},       {"size1", "0"},
        {"size2", "0"},   {"seconds", "3"}, {"server-speed", "0"}, {"client-speed", "0"}};
    for (int i = 1; i + 1 < argc; i += 2)
        if (strncmp(argv[i], "--", 2) == 0) o[argv[i] + 2] = argv[i + 1];
    if (!o.count("host") || !o.count("worker")) {
        fprintf(stderr, "usage: bwclient --worker PATH --host ADDR [options]\n");
        return 1;
    }
    TestCommand c;
    c.protocol = o["proto"] == "udp" ? PROTO_UDP : PROTO_TCP;
    c.direction = o["dir"] == "send" ? DIR_SEND : o["dir"] == "both" ? DIR_BOTH : DIR_RECEIVE;
    c.connections = u32(atoi(o["conns"].c_str()));
    u16 s1 = u16(atoi(o["size1"].c_str())), s2 = u16(atoi(o["size2"].c_str()));
    if (c.protocol == PROTO_TCP) {
        s1 = s1 ? s1 : 32768;
        s2 = s2 ? s2 : s1;
    } else {
        s1 = s1 ? s1 : 1500;
        s2 = s2 ? s2 : s1;
    }
    if (s1 > s2) std::swap(s1, s2);
    c.size1 = s1;
    c.size2 = s2;
    c.serverSpeed = strtoull(o["server-speed"].c_str(), nullptr, 10);
    c.clientSpeed = strtoull(o["client-speed"].c_str(), nullptr, 10);

    int fd = dial(o["host"]);
    if (fd < 0) return fail(2, "connect");
    auto cmd = encodeTestCommand(c);
    if (!writeAll(fd, cmd.data(), cmd.size())) return fail(2, "command");
    u8 word[4];
    if (!readAll(fd, word, 4)) return fail(2, "reply");
    if (memcmp(word, AUTH_WORD.data(), 4) == 0) {
#ifdef BWCLIENT_ECSRP
        int r = authenticate(fd, o["user"], o["password"]);
        if (r == 3) return fail(3, "authentication");
        if (r) return fail(2, "authentication exchange");
        if (!readAll(fd, word, 4)) return fail(2, "ok word");
#else
        return fail(3, "authentication");
#endif
    }
    if (word[0] != 1) return fail(2, "ok word");
    TestHelper t(nullptr, false);
    TestSettings& s = t.settings;
    s.protocol = c.protocol;
    s.direction = (c.direction & DIR_RECEIVE ? DIR_SEND : 0) | (c.direction & DIR_SEND ? DIR_RECEIVE : 0);
    s.connections = c.connections ? c.connections : 1;
    s.sendMin = c.protocol == PROTO_TCP ? 32768 : s1;
    s.sendMax = c.protocol == PROTO_TCP ? 32768 : s2;
    s.remoteMin = s1;
    s.remoteMax = s2;
    s.sendSpeed = c.clientSpeed;
    s.remoteSpeed = c.serverSpeed;
    s.user = o["user"];
    in_addr a4;
    if (inet_pton(AF_INET, o["host"].c_str(), &a4) == 1) {
        s.remoteIPv4 = a4.s_addr;
    } else {
        inet_pton(AF_INET6, o["host"].c_str(), s.remoteIPv6.b.data());
    }
    t.sockets.push_back(fd);
    if (c.protocol == PROTO_UDP) {
        u8 be[2];
        if (!readAll(fd, be, 2)) return fail(2, "udp port");
        s.port = u16((be[0] << 8) | be[1]);
    } else if (s.connections > 1) {
        u16 id = u16(word[1] | (word[2] << 8));
        for (u32 i = 1; i < s.connections; ++i) {
            int x = dial(o["host"]);
            if (x < 0) return fail(2, "further connection");
            TestCommand rel;
            rel.additional = true;
            rel.sessionId = id;
            auto b = encodeTestCommand(rel);
            if (!writeAll(x, b.data(), b.size())) return fail(2, "further connection");
            t.sockets.push_back(x);
        }
    }
    t.setProgram(o["worker"]);
    t.startTest();
    if (t.result != RESULT_RUNNING) return fail(2, "workers");
    auto* r = vo::getRunner();
    u64 end = vo::monotonicMs() + u64(atoi(o["seconds"].c_str())) * 1000 + 500;
    while (vo::monotonicMs() < end && t.result == RESULT_RUNNING) r->runOnce(100);
    vo::message st = t.buildStatus();
    std::string line;
    for (u32 k : {ST_RESULT, ST_TX_SEQ, ST_RX_SEQ, ST_RX_LOST})
        if (st.has<u32>(k)) line += " " + std::to_string(k) + "=" + std::to_string(st.get<u32>(k));
    for (u32 k : {ST_TX_LAST, ST_TX_WINDOW, ST_TX_TOTAL, ST_RX_LAST, ST_RX_WINDOW, ST_RX_TOTAL})
        if (st.has<u64>(k)) line += " " + std::to_string(k) + "=" + std::to_string(st.get<u64>(k));
    printf("status%s\n", line.c_str());
    fflush(stdout);
    t.stopWorkers();
    return 0;
}
