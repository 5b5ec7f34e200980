// Routing speed of the loader beside a bare relay.
//
//   loader_bench [options] LOADER_SOCKET
//     -n N        round trips one at a time (default 20000)
//     -p N        round trips pipelined (default 200000)
//     -w N        requests in flight when pipelined (default 128)
//     -r N        repetitions; the best of each figure is kept (default 3)
//     -c A,B,R    cores for client A, client B and the relay (default none)
//     -s BYTES    payload bytes per message (default 13)
//     -m LIST     settings to run, of relay,fast,stamp,user (default all;
//                 for profiling one of them)
//     -P PID      the loader's process id: CPU seconds per million routed
//                 messages (pipelined) are printed for each setting, and
//                 the loader's resident memory with -i idle clients
//     -i N        idle clients for the memory figure (default 1000; 0: none)
//     -D PATH[:PID] a dbus-daemon listening on unix socket PATH (process PID
//                 for its CPU seconds): the same traffic through it
//     -B PATH[:PID] the same through a dbus-broker
//   loader_bench relay PATH   runs only a bare relay on PATH
//
// Two clients, A and B, connect to the loader's local socket (READY
// handshake); A sends requests to B, B answers each.  Figures:
//   one at a time   round trips per second, one request in flight
//   pipelined       routed messages per second (requests + replies) with
//                   -w requests in flight
// for: the bare relay (a process that only reads frames from one socket and
// writes them to the other, the floor any router pays), the loader's fast
// path (both clients all ones), its stamping path (both clients lowered
// to 0x7fffffff with loader command 1, so every frame gets SYS_POLICY
// stamped in), and the stamping path of clients that connect as a user
// other than root (policy 0: the loader stamps SYS_POLICY 0; the socket
// must be open to that user, see run_loader_bench.sh).  Then the ratios to
// the relay.  With -D and -B the same two clients, speaking D-Bus (a
// method call with one string to B's unique name, B's method return
// carrying it back), run through dbus-daemon and dbus-broker.
//
// The clients do the same work in every setting: they find the sender and
// the destination in the leading SYS_TO/SYS_FROM fields and answer from a
// template, so that the figures show the router, not the clients.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbus_wire.h"
#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/bus/msgsocket.h"

using namespace vo;

namespace {

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "loader_bench: %s: %s\n", what, strerror(errno));
    exit(2);
}

void pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(cpu, &s);
    sched_setaffinity(0, sizeof s, &s);
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

u32 rd32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
void wr32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}

void writeAll(int fd, const u8* p, size_t n) {
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            die("write");
        }
        p += w;
        n -= size_t(w);
    }
}

bytes frameOf(const message& m) {
    bytes f(4, 0);
    m.flattenTo(f);
    wr32(f.data(), u32(f.size() - 4));
    return f;
}

// A blocking frame connection with a read buffer: loader frames, or D-Bus
// messages when `dbus` is set.
struct Conn {
    int fd = -1;
    bool dbus = false;
    std::vector<u8> buf = std::vector<u8>(1 << 18);
    size_t start = 0, end = 0;

    // Calls fn(payload, len) for each complete frame (for D-Bus the whole
    // message); reads once (blocking) when none is buffered.  false at the
    // end of the stream.
    template <class F>
    bool pump(F&& fn) {
        if (!takeFrames(fn)) {
            if (start > 0) {
                memmove(buf.data(), buf.data() + start, end - start);
                end -= start;
                start = 0;
            }
            ssize_t r = ::recv(fd, buf.data() + end, buf.size() - end, 0);
            if (r < 0 && errno == EINTR) return true;
            if (r <= 0) return false;
            end += size_t(r);
            takeFrames(fn);
        }
        return true;
    }
    template <class F>
    bool takeFrames(F& fn) {
        bool any = false;
        while (dbus) {
            size_t n = dbuswire::messageLength(buf.data() + start, end - start);
            if (n == 0 || end - start < n) break;
            if (n > buf.size()) die("D-Bus message too long");
            fn(buf.data() + start, u32(n));
            start += n;
            any = true;
        }
        while (!dbus && end - start >= 4) {
            u32 n = rd32(buf.data() + start);
            if (end - start < 4 + size_t(n)) break;
            fn(buf.data() + start + 4, n);
            start += 4 + n;
            any = true;
        }
        if (start == end) start = end = 0;
        return any;
    }
    message next() {
        message out;
        bool got = false;
        while (!got) {
            if (!pump([&](const u8* p, u32 n) {
                    if (!got) got = out.unflatten(p, n);
                }))
                die("connection closed");
        }
        return out;
    }
};

int connectUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    for (int i = 0; i < 200; i++) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
        usleep(10000);
    }
    die(("connect " + path).c_str());
}

// The READY handshake with the loader; returns the client's id.
u32 handshake(Conn& c) {
    message ready;
    ready.insert<u32>(SYS_CTRL, READY);
    bytes f = frameOf(ready);
    writeAll(c.fd, f.data(), f.size());
    for (;;) {
        message m = c.next();
        if (m.get<u32>(SYS_CTRL) == READY_CONFIRM && !m.hasVector<u32>(SYS_FROM)) {
            message run;
            run.insert<u32>(SYS_CTRL, RUNNING);
            bytes g = frameOf(run);
            writeAll(c.fd, g.data(), g.size());
            return m.get<u32>(CTRL_KEY_ID);
        }
    }
}

bool isPing(const u8* p, u32 n) {
    // Control messages carry no SYS_TO first; only then is it worth a look.
    if (n >= 6 && rd32(p + 2) == TID_SYS_TO) return false;
    message m;
    return m.unflatten(p, n) && m.get<u32>(SYS_CTRL) == PING && !m.hasVector<u32>(SYS_FROM);
}

void answerPing(Conn& c) {
    message m;
    m.insert<u32>(SYS_CTRL, PING);
    bytes f = frameOf(m);
    writeAll(c.fd, f.data(), f.size());
}

// Client B: answers every request.  The reply goes to the first SYS_FROM id
// (0 behind the relay, which does not stamp) and carries the request's
// body (everything behind SYS_FROM).
void echoLoop(Conn& c) {
    std::vector<u8> out;
    out.reserve(1 << 18);
    for (;;) {
        out.clear();
        bool ok = c.pump([&](const u8* p, u32 n) {
            MessageBuf* b = MessageBuf::fromBytes(p, n);
            if (!peekDestination(b).valid) {
                if (isPing(p, n)) answerPing(c);
                MessageBuf::destroy(b);
                return;
            }
            PeekIds from = peekFrom(b);
            u32 to = from.count ? from.at(0) : 0;
            const u8* body = from.ids + 4 * from.count;
            u32 bodyLen = u32(b->payload() + b->length - body);
            u32 len = 2 + 10 + 6 + bodyLen;
            size_t at = out.size();
            out.resize(at + 4 + len);
            u8* q = out.data() + at;
            wr32(q, len);
            q[4] = 'M';
            q[5] = '2';
            wr32(q + 6, TID_SYS_TO);
            q[10] = 1;
            q[11] = 0;
            wr32(q + 12, to);
            wr32(q + 16, TID_SYS_FROM);
            q[20] = 0;
            q[21] = 0;
            memcpy(q + 22, body, bodyLen);
            // The body opens with SYS_KIND (canonical order): make it a reply.
            if (bodyLen >= 8 && rd32(q + 22) == u32_id(SYS_KIND)) wr32(q + 26, KIND_REPLY);
            MessageBuf::destroy(b);
        });
        if (!out.empty()) writeAll(c.fd, out.data(), out.size());
        if (!ok) return;
    }
}

struct Figures {
    double rtt = 0;   // round trips per second, one at a time
    double pipe = 0;  // messages per second, pipelined
    double cpu = 0;   // router CPU seconds per million messages, pipelined (0: not known)
};

// CPU seconds a process (all its threads) has run so far, from the
// scheduler's nanosecond counts; -1 when not known.
double cpuSeconds(pid_t pid) {
    if (pid <= 0) return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    DIR* d = opendir(path);
    if (!d) return -1;
    unsigned long long total = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char p2[320];
        snprintf(p2, sizeof p2, "/proc/%d/task/%s/schedstat", int(pid), e->d_name);
        FILE* f = fopen(p2, "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1) total += ns;
        fclose(f);
    }
    closedir(d);
    return double(total) / 1e9;
}

// Resident memory of a process in kB; 0 when not known.
long rssKb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    fclose(f);
    return kb;
}

// Times client A: round trips one at a time, then messages pipelined.
// batch(k) gives k requests ready to send (k <= window); isReply(p, n) tells
// a reply from anything else (which it deals with).  The router's CPU time
// is read from process `router` (none when <= 0).
template <class Batch, class IsReply>
Figures measure(Conn& a, Batch&& batch, IsReply&& isReply, long nRtt, long nPipe, int window, pid_t router) {
    auto countReplies = [&](long& got) {
        return a.pump([&](const u8* p, u32 n) {
            if (isReply(p, n)) got++;
        });
    };
    auto sendBatch = [&](long k) {
        auto [p, len] = batch(k);
        writeAll(a.fd, p, len);
    };
    // Warm-up.
    for (int i = 0; i < 200; i++) {
        sendBatch(1);
        long got = 0;
        while (!got)
            if (!countReplies(got)) die("closed in warm-up");
    }
    Figures fig;
    double t0 = now();
    for (long i = 0; i < nRtt; i++) {
        sendBatch(1);
        long got = 0;
        while (!got)
            if (!countReplies(got)) die("closed");
    }
    fig.rtt = double(nRtt) / (now() - t0);

    long sent = 0, done = 0;
    const double cpu0 = cpuSeconds(router);
    t0 = now();
    while (done < nPipe) {
        long room = std::min<long>(window - (sent - done), nPipe - sent);
        if (room > 0) {
            sendBatch(room);
            sent += room;
        }
        long got = 0;
        if (!countReplies(got)) die("closed");
        done += got;
    }
    fig.pipe = 2.0 * double(nPipe) / (now() - t0);
    const double cpu1 = cpuSeconds(router);
    if (cpu0 >= 0 && cpu1 >= 0) fig.cpu = (cpu1 - cpu0) / (2.0 * double(nPipe) / 1e6);
    return fig;
}

// Client A against B (id `peer`, 0 behind the relay).
Figures drive(Conn& a, u32 peer, u32 payload, long nRtt, long nPipe, int window, pid_t router) {
    message req;
    req.insert_vector<u32>(SYS_TO, {peer, 5});
    req.insert_vector<u32>(SYS_FROM, {});
    req.insert<u32>(SYS_KIND, KIND_REQUEST);
    req.insert<u32>(SYS_REQUEST_ID, 1);
    req.insert<u32>(SYS_COMMAND, 0x7001);
    req.insert<std::string>(1, std::string(payload, 'x'));
    const bytes f = frameOf(req);
    std::vector<u8> batch;
    for (int i = 0; i < window; i++) batch.insert(batch.end(), f.begin(), f.end());
    return measure(
        a, [&](long k) { return std::pair<const u8*, size_t>(batch.data(), size_t(k) * f.size()); },
        [&](const u8* p, u32 n) {
            if (n >= 6 && rd32(p + 2) == TID_SYS_TO) return true;
            if (isPing(p, n)) answerPing(a);
            return false;
        },
        nRtt, nPipe, window, router);
}

// ---- the same traffic over a D-Bus message bus.

// Authenticates, says Hello and returns the unique name the bus gave.
std::string dbusOpen(Conn& c, const std::string& path) {
    c.fd = connectUnix(path);
    c.dbus = true;
    if (!dbuswire::authenticate(c.fd)) die(("D-Bus authentication at " + path).c_str());
    std::vector<u8> out;
    dbuswire::hello(out, 1);
    writeAll(c.fd, out.data(), out.size());
    std::string name;
    while (name.empty()) {
        if (!c.pump([&](const u8* p, u32 n) {
                dbuswire::Header h;
                if (dbuswire::parse(p, n, h) && h.type == dbuswire::METHOD_RETURN && h.replySerial == 1)
                    name = dbuswire::firstString(h);
            }))
            die("D-Bus connection closed in Hello");
    }
    return name;
}

// Client B: answers every method call with a method return carrying its body.
void dbusEchoLoop(Conn& c) {
    std::vector<u8> out;
    out.reserve(1 << 18);
    u32 serial = 1;
    for (;;) {
        out.clear();
        bool ok = c.pump([&](const u8* p, u32 n) {
            dbuswire::Header h;
            if (dbuswire::parse(p, n, h) && h.type == dbuswire::METHOD_CALL) dbuswire::reply(out, h, ++serial);
        });
        if (!out.empty()) writeAll(c.fd, out.data(), out.size());
        if (!ok) return;
    }
}

Figures dbusDrive(Conn& a, const std::string& peer, u32 payload, long nRtt, long nPipe, int window, pid_t router) {
    std::vector<u8> batch;
    std::vector<size_t> at;
    for (int i = 0; i < window; i++) {
        at.push_back(batch.size());
        dbuswire::request(batch, peer, std::string(payload, 'x'));
    }
    const size_t one = at.size() > 1 ? at[1] : batch.size();
    u32 serial = 1;
    return measure(
        a,
        [&](long k) {
            for (long i = 0; i < k; i++) wr32(batch.data() + at[size_t(i)] + 8, ++serial);
            return std::pair<const u8*, size_t>(batch.data(), size_t(k) * one);
        },
        [&](const u8* p, u32 n) {
            if (n >= 2 && p[1] == dbuswire::METHOD_RETURN) return true;
            if (n >= 2 && p[1] == dbuswire::ERROR) {
                dbuswire::Header h;
                dbuswire::parse(p, n, h);
                fprintf(stderr, "loader_bench: D-Bus error %s\n", h.errorName.c_str());
                exit(2);
            }
            return false;  // signals such as NameAcquired
        },
        nRtt, nPipe, window, router);
}

// ---- the bare relay: reads frames from each of two sockets and writes the
// complete ones to the other.
void relayLoop(int listenFd) {
    int s[2];
    for (int i = 0; i < 2; i++) {
        s[i] = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (s[i] < 0) die("accept");
    }
    std::vector<u8> buf[2] = {std::vector<u8>(1 << 18), std::vector<u8>(1 << 18)};
    size_t have[2] = {0, 0};
    for (;;) {
        pollfd p[2] = {{s[0], POLLIN, 0}, {s[1], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        for (int i = 0; i < 2; i++) {
            if (!p[i].revents) continue;
            ssize_t r = ::recv(s[i], buf[i].data() + have[i], buf[i].size() - have[i], MSG_DONTWAIT);
            if (r == 0) return;
            if (r < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return;
            }
            have[i] += size_t(r);
            size_t off = 0;
            while (have[i] - off >= 4) {
                u32 n = rd32(buf[i].data() + off);
                if (have[i] - off < 4 + size_t(n)) break;
                off += 4 + n;
            }
            if (off) writeAll(s[1 - i], buf[i].data(), off);
            memmove(buf[i].data(), buf[i].data() + off, have[i] - off);
            have[i] -= off;
        }
    }
}

int listenUnix(const std::string& path) {
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) die("bind");
    if (listen(fd, 8) < 0) die("listen");
    return fd;
}

enum Setting { RELAY, FAST, STAMP, USER, DBUS_DAEMON, DBUS_BROKER, SETTINGS };

// A D-Bus message bus to compare with: its socket and process.
struct Bus {
    std::string path;
    pid_t pid = -1;
};

// The user the clients of the USER setting connect as.
constexpr uid_t kOtherUser = 65534;

int connectAs(const std::string& path, bool other) {
    if (!other) return connectUnix(path);
    // The loader takes the credentials of the connect (SO_PEERCRED).
    if (setegid(kOtherUser) != 0 || seteuid(kOtherUser) != 0) die("seteuid (the user setting needs root)");
    int fd = connectUnix(path);
    if (seteuid(0) != 0 || setegid(0) != 0) die("seteuid back");
    return fd;
}

// Client B in a process of its own on core cpuB, answering with echo(b);
// then client A's figures from drive(a) on core cpuA.
template <class Echo, class Drive>
Figures runClients(Conn& a, Conn& b, int cpuA, int cpuB, Echo&& echo, Drive&& drive) {
    pid_t child = fork();
    if (child == 0) {
        pin(cpuB);
        close(a.fd);
        echo(b);
        _exit(0);
    }
    close(b.fd);
    pin(cpuA);
    Figures f = drive(a);
    close(a.fd);
    int status;
    kill(child, SIGTERM);
    waitpid(child, &status, 0);
    return f;
}

Figures dbusOnce(const Bus& bus, int cpuA, int cpuB, u32 payload, long nRtt, long nPipe, int window) {
    Conn a, b;
    dbusOpen(a, bus.path);
    const std::string nameB = dbusOpen(b, bus.path);
    return runClients(a, b, cpuA, cpuB, dbusEchoLoop,
                      [&](Conn& c) { return dbusDrive(c, nameB, payload, nRtt, nPipe, window, bus.pid); });
}

Figures runOnce(Setting st, const std::string& loaderSock, const std::string& relaySock, int cpuA,
                int cpuB, int cpuR, u32 payload, long nRtt, long nPipe, int window, pid_t loaderPid) {
    pid_t relay = -1;
    std::string path = loaderSock;
    if (st == RELAY) {
        int lfd = listenUnix(relaySock);
        relay = fork();
        if (relay == 0) {
            pin(cpuR);
            relayLoop(lfd);
            _exit(0);
        }
        close(lfd);
        path = relaySock;
    }
    Conn a, b;
    a.fd = connectAs(path, st == USER);
    b.fd = connectAs(path, st == USER);
    u32 idB = 0;
    if (st != RELAY) {
        u32 idA = handshake(a);
        idB = handshake(b);
        if (st == STAMP) {
            Conn adm;
            adm.fd = connectUnix(path);
            handshake(adm);
            for (u32 id : {idA, idB}) {
                message m;
                m.insert_vector<u32>(SYS_TO, {ID_LOADER});
                m.insert_vector<u32>(SYS_FROM, {});
                m.insert<u32>(SYS_KIND, KIND_REQUEST);
                m.insert<u32>(SYS_REQUEST_ID, id);
                m.insert<u32>(SYS_COMMAND, CMD_LOADER_SET_POLICY);
                m.insert_vector<u32>(3, {id});
                m.insert<u32>(2, 0x7fffffff);
                bytes f = frameOf(m);
                writeAll(adm.fd, f.data(), f.size());
                for (;;) {
                    message r = adm.next();
                    if (r.get<u32>(SYS_REQUEST_ID) != id) continue;
                    if (r.get<u32>(SYS_RESULT) == RESULT_ERROR) {
                        fprintf(stderr, "loader_bench: command 1 refused: %s\n", r.dump().c_str());
                        exit(2);
                    }
                    break;
                }
            }
            close(adm.fd);
        }
    }
    Figures f = runClients(a, b, cpuA, cpuB, echoLoop, [&](Conn& c) {
        return drive(c, idB, payload, nRtt, nPipe, window, st == RELAY ? relay : loaderPid);
    });
    int status;
    if (relay > 0) {
        kill(relay, SIGTERM);
        waitpid(relay, &status, 0);
        unlink(relaySock.c_str());
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string(argv[1]) == "relay") {
        relayLoop(listenUnix(argv[2]));
        return 0;
    }
    long nRtt = 20000, nPipe = 200000;
    int window = 128, reps = 3, cpuA = -1, cpuB = -1, cpuR = -1;
    u32 payload = 13;
    bool run[SETTINGS] = {true, true, true, true, false, false};
    Bus buses[2];
    auto busArg = [](const char* a, Bus& b) {
        std::string s = a;
        size_t colon = s.rfind(':');
        b.path = s.substr(0, colon);
        if (colon != std::string::npos) b.pid = pid_t(atol(s.c_str() + colon + 1));
    };
    std::string only;
    pid_t loaderPid = -1;
    int idle = 1000;
    int opt;
    while ((opt = getopt(argc, argv, "n:p:w:r:c:s:m:P:i:D:B:")) != -1) {
        switch (opt) {
        case 'n': nRtt = atol(optarg); break;
        case 'p': nPipe = atol(optarg); break;
        case 'w': window = atoi(optarg); break;
        case 'r': reps = atoi(optarg); break;
        case 's': payload = u32(atol(optarg)); break;
        case 'm': only = std::string(",") + optarg + ","; break;
        case 'D': busArg(optarg, buses[0]); break;
        case 'B': busArg(optarg, buses[1]); break;
        case 'P': loaderPid = pid_t(atol(optarg)); break;
        case 'i': idle = atoi(optarg); break;
        case 'c':
            if (sscanf(optarg, "%d,%d,%d", &cpuA, &cpuB, &cpuR) != 3) {
                fprintf(stderr, "loader_bench: -c wants A,B,R\n");
                return 2;
            }
            break;
        default:
            fprintf(stderr, "usage: loader_bench [-n N] [-p N] [-w N] [-r N] [-c A,B,R] [-s BYTES] [-m LIST] [-P PID] [-i N] [-D PATH[:PID]] [-B PATH[:PID]] LOADER_SOCKET\n");
            return 2;
        }
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "usage: loader_bench [-n N] [-p N] [-w N] [-r N] [-c A,B,R] [-s BYTES] [-m LIST] [-P PID] [-i N] [-D PATH[:PID]] [-B PATH[:PID]] LOADER_SOCKET\n");
        return 2;
    }
    run[DBUS_DAEMON] = !buses[0].path.empty();
    run[DBUS_BROKER] = !buses[1].path.empty();
    const char* keys[] = {"relay", "fast", "stamp", "user", "dbus-daemon", "dbus-broker"};
    if (!only.empty())
        for (int s = 0; s < SETTINGS; s++)
            run[s] = run[s] && only.find(std::string(",") + keys[s] + ",") != std::string::npos;
    std::string loaderSock = argv[optind];
    std::string relaySock = loaderSock + ".relay";
    const char* names[] = {"bare relay",   "loader fast path", "loader stamping path", "loader stamping user",
                           "dbus-daemon", "dbus-broker"};
    Figures best[SETTINGS];
    for (int r = 0; r < reps; r++) {
        for (int s = 0; s < SETTINGS; s++) {
            if (!run[s]) continue;
            Figures f = s >= DBUS_DAEMON ? dbusOnce(buses[s - DBUS_DAEMON], cpuA, cpuB, payload, nRtt, nPipe, window)
                                         : runOnce(Setting(s), loaderSock, relaySock, cpuA, cpuB, cpuR, payload,
                                                   nRtt, nPipe, window, loaderPid);
            best[s].rtt = std::max(best[s].rtt, f.rtt);
            best[s].pipe = std::max(best[s].pipe, f.pipe);
            if (f.cpu > 0 && (best[s].cpu == 0 || f.cpu < best[s].cpu)) best[s].cpu = f.cpu;
        }
    }
    printf("payload %u bytes, %ld round trips one at a time, %ld pipelined (%d in flight), best of %d\n\n",
           payload, nRtt, nPipe, window, reps);
    printf("%-22s %25s   %25s   %12s\n", "", "one at a time", "pipelined", "CPU s per");
    printf("%-22s %16s %8s   %16s %8s   %12s\n", "", "round trips/s", "ratio", "messages/s", "ratio",
           "1M messages");
    auto ratio = [](double v, double base) {
        char b[16];
        if (base > 0 && v > 0) snprintf(b, sizeof b, "%.2f", v / base);
        else snprintf(b, sizeof b, "-");
        return std::string(b);
    };
    for (int s = 0; s < SETTINGS; s++) {
        if (!run[s]) continue;
        char cpu[16] = "-";
        if (best[s].cpu > 0) snprintf(cpu, sizeof cpu, "%.3f", best[s].cpu);
        printf("%-22s %16.0f %8s   %16.0f %8s   %12s\n", names[s], best[s].rtt,
               ratio(best[s].rtt, best[0].rtt).c_str(), best[s].pipe, ratio(best[s].pipe, best[0].pipe).c_str(),
               cpu);
    }
    printf("%-22s %16s %8s   %16s %8s   %12s\n", "aim (ratio to relay)", "", ">= 0.80", "", ">= 0.75/0.85",
           "");
    printf("%-22s %16s %8s   %16s %8s   %12s\n", "aim, stamping", "", "", "", ">= 0.50", "<= 0.3");

    // The loader's memory with many idle clients (each has reported READY).
    if (loaderPid > 0 && idle > 0) {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < rlim_t(idle + 64)) {
            rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, rlim_t(idle + 64));
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        const long before = rssKb(loaderPid);
        std::vector<int> conns;
        Conn c;  // one read buffer for all the handshakes
        for (int i = 0; i < idle; i++) {
            c.start = c.end = 0;
            c.fd = connectUnix(loaderSock);
            handshake(c);
            conns.push_back(c.fd);
        }
        const int made = int(conns.size());
        usleep(200000);
        const long after = rssKb(loaderPid);
        printf("\nloader RSS: %ld kB, with %d idle clients %ld kB (%.2f kB per client)\n", before, made, after,
               made ? double(after - before) / made : 0.0);
        for (int fd : conns) close(fd);
    }
    return 0;
}
