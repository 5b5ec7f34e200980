// Routing speed of the loader: round trips one at a time and pipelined
// requests between two local clients through the real loader binary, on
// the fast path (all-ones senders) and on the stamping path (both clients
// lowered to policy 0x7fffffff with command 1), beside a bare relay
// process that only reads and writes frames.
//
//   loader_route_bench [LOADER-BINARY] [ROUNDS]
//
// The loader binary defaults to ../loader/loader next to this program.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vo/bus/ids.h"
#include "vo/bus/message.h"

using vo::bytes;
using vo::message;
using vo::u32;
using vo::u8;

namespace {

bool writeAll(int fd, const u8* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}
bool readAll(int fd, u8* p, size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}
bool sendFrame(int fd, const bytes& payload) {
    bytes f(4 + payload.size());
    u32 n = u32(payload.size());
    for (int i = 0; i < 4; i++) f[i] = u8(n >> (8 * i));
    memcpy(f.data() + 4, payload.data(), payload.size());
    return writeAll(fd, f.data(), f.size());
}
bool recvFrame(int fd, bytes& out) {
    u8 h[4];
    if (!readAll(fd, h, 4)) return false;
    u32 n = u32(h[0]) | u32(h[1]) << 8 | u32(h[2]) << 16 | u32(h[3]) << 24;
    out.resize(n);
    return readAll(fd, out.data(), n);
}
bool recvMsg(int fd, message& m) {
    bytes b;
    return recvFrame(fd, b) && m.unflatten(b);
}

int connectTo(const std::string& path) {
    for (int i = 0; i < 500; i++) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        close(s);
        usleep(10000);
    }
    return -1;
}

// A bus client of the loader: READY, then its id from READY_CONFIRM.
u32 handshake(int fd) {
    message r;
    r.insert<u32>(vo::SYS_CTRL, vo::READY);
    sendFrame(fd, r.flatten());
    message c;
    if (!recvMsg(fd, c)) return 0;
    return c.get<u32>(vo::CTRL_KEY_ID);
}

// The echoing side: answers every request to its SYS_FROM.
void echo(int fd) {
    message m;
    while (recvMsg(fd, m)) {
        message r;
        r.insert_vector<u32>(vo::SYS_TO, m.getVector<u32>(vo::SYS_FROM));
        r.insert_vector<u32>(vo::SYS_FROM, {1});
        r.insert<u32>(vo::SYS_KIND, vo::KIND_REPLY);
        r.insert<u32>(vo::SYS_REQUEST_ID, m.get<u32>(vo::SYS_REQUEST_ID));
        r.insert<bytes>(100, m.get<bytes>(100));
        if (!sendFrame(fd, r.flatten())) break;
    }
}

bytes request(u32 to, u32 reqId) {
    message m;
    m.insert_vector<u32>(vo::SYS_TO, {to, 1});
    m.insert_vector<u32>(vo::SYS_FROM, {7});
    m.insert<u32>(vo::SYS_KIND, vo::KIND_REQUEST);
    m.insert<u32>(vo::SYS_REQUEST_ID, reqId);
    m.insert<bytes>(100, bytes(13, 'x'));
    return m.flatten();
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Requests/s one at a time, and pipelined with `window` outstanding.
struct Rates {
    double serial = 0, pipelined = 0;
};
Rates measure(int fd, u32 to, int rounds, int window) {
    Rates r;
    bytes in;
    for (int i = 0; i < 1000; i++) {  // warm-up
        sendFrame(fd, request(to, u32(i + 1)));
        recvFrame(fd, in);
    }
    double t0 = now();
    for (int i = 0; i < rounds; i++) {
        sendFrame(fd, request(to, u32(i + 1)));
        if (!recvFrame(fd, in)) return r;
    }
    r.serial = rounds / (now() - t0);
    int total = rounds * 5;
    t0 = now();
    std::atomic<int> received{0};
    std::thread reader([&]() {
        bytes b;
        for (int i = 0; i < total; i++) {
            if (!recvFrame(fd, b)) return;
            received.fetch_add(1, std::memory_order_release);
        }
    });
    // At most `window` requests in flight.
    for (int i = 0; i < total; i++) {
        while (i - received.load(std::memory_order_acquire) >= window) std::this_thread::yield();
        sendFrame(fd, request(to, u32(i + 1)));
    }
    reader.join();
    r.pipelined = total / (now() - t0);
    return r;
}

// The floor: a process that only moves frames between two sockets.
pid_t startRelay(int a, int b) {
    pid_t p = fork();
    if (p != 0) return p;
    std::thread t([&]() {
        bytes f;
        while (recvFrame(b, f) && sendFrame(a, f)) {
        }
    });
    bytes f;
    while (recvFrame(a, f) && sendFrame(b, f)) {
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string bin;
    if (argc > 1) {
        bin = argv[1];
    } else {
        char self[4096] = "";
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string(".");
        dir = dir.substr(0, dir.rfind('/'));
        bin = dir + "/../loader/loader";
    }
    int rounds = argc > 2 ? atoi(argv[2]) : 20000;

    char tmpl[] = "/tmp/vo-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    mkdir((root + "/ram").c_str(), 0755);
    mkdir((root + "/vorn").c_str(), 0755);
    pid_t loader = fork();
    if (loader == 0) {
        setenv("VO_ROOT", root.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(bin.c_str(), bin.c_str(), "-d", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string sock = root + "/ram/vornsock";
    int a = connectTo(sock), b = connectTo(sock);
    u32 aid = a >= 0 ? handshake(a) : 0, bid = b >= 0 ? handshake(b) : 0;
    if (!aid || !bid) {
        fprintf(stderr, "no loader at %s (binary %s)\n", sock.c_str(), bin.c_str());
        kill(loader, SIGTERM);
        return 1;
    }
    std::thread echoThread(echo, b);
    Rates fast = measure(a, bid, rounds, 100);

    // Lower both clients' policy: every frame is unflattened and stamped.
    for (u32 who : {aid, bid}) {
        message set;
        set.insert_vector<u32>(vo::SYS_TO, {1});
        set.insert_vector<u32>(vo::SYS_FROM, {7});
        set.insert<u32>(vo::SYS_KIND, vo::KIND_REQUEST);
        set.insert<u32>(vo::SYS_REQUEST_ID, 99);
        set.insert<u32>(vo::SYS_COMMAND, 1);
        set.insert_vector<u32>(3, {who});
        set.insert<u32>(2, 0x7fffffff);
        sendFrame(a, set.flatten());
        bytes ack;
        recvFrame(a, ack);
    }
    Rates slow = measure(a, bid, rounds, 100);
    shutdown(b, SHUT_RDWR);
    echoThread.join();
    close(a);
    close(b);
    kill(loader, SIGTERM);
    waitpid(loader, nullptr, 0);

    // Bare relay between two socket pairs, the same echo behind it.
    int ca[2], cb[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ca);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cb);
    pid_t relay = startRelay(ca[1], cb[1]);
    close(ca[1]);
    close(cb[1]);
    std::thread relayEcho(echo, cb[0]);
    Rates bare = measure(ca[0], 0, rounds, 100);
    shutdown(cb[0], SHUT_RDWR);
    shutdown(ca[0], SHUT_RDWR);
    relayEcho.join();
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    std::string rm = "rm -rf '" + root + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());

    printf("%-22s %14s %16s\n", "", "round trips/s", "pipelined msg/s");
    printf("%-22s %14.0f %16.0f\n", "bare relay", bare.serial, bare.pipelined);
    printf("%-22s %14.0f %16.0f\n", "loader, fast path", fast.serial, fast.pipelined);
    printf("%-22s %14.0f %16.0f\n", "loader, stamping path", slow.serial, slow.pipelined);
    printf("ratio fast/bare:       %13.0f%% %15.0f%%\n", 100 * fast.serial / bare.serial,
           100 * fast.pipelined / bare.pipelined);
    printf("ratio stamping/bare:   %13.0f%% %15.0f%%\n", 100 * slow.serial / bare.serial,
           100 * slow.pipelined / bare.pipelined);
    return 0;
}
