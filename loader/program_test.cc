// Programs started, supervised, stopped and restarted by the loader, with
// real child processes: the test binary itself, started under names
// "vochild-<mode>" (the loader passes argv[0] only), plays the program.
#include "program.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "startup.h"
#include "vo/testing/loader_testutil.h"
#include "vo/testing/settable_clock.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/bus/msgsocket.h"
#include "vo/core/log.h"
#include "vo/core/sys.h"

using namespace loader;
using loadertest::CapturePeer;
using vo::message;

// ------------------------------------------------------------------ the child

namespace {

enum : u32 {
    CMD_INFO = 1,       // answer: pid, confirm id, state text, fds, cwd, pgid, stdin
    CMD_EXIT = 2,       // key 1: exit code
    CMD_SIGNAL = 3,     // key 1: signal to raise
    CMD_SETUP = 4,      // key 1: idle limit to send
    CMD_TERMREQ = 5,
    CMD_GRANDCHILD = 6, // fork a grandchild that keeps descriptor 3; answer its pid
    CMD_COUNT = 7,      // answer the number of broadcasts seen
    CMD_KEEPBC = 8,     // key 1: SYS_CTRL_ARG of the next TERMOK
};

bool readAll(int fd, vo::u8* p, size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

void writeMsg(const message& m) {
    vo::bytes f = loadertest::frameOf(m.flatten());
    size_t off = 0;
    while (off < f.size()) {
        ssize_t w = write(3, f.data() + off, f.size() - off);
        if (w <= 0) _exit(9);
        off += size_t(w);
    }
}

std::string fdList() {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return "?";
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (atoi(e->d_name) == self) continue;
        if (!out.empty()) out += ",";
        out += e->d_name;
    }
    closedir(d);
    return out;
}

std::string linkOf(const char* p) {
    char b[512];
    ssize_t n = readlink(p, b, sizeof b - 1);
    return n < 0 ? "" : std::string(b, size_t(n));
}

[[noreturn]] void childMain(const std::string& mode) {
    if (mode == "noready") _exit(0);
    if (mode == "hang")
        for (;;) pause();  // never READY
    u32 confirmId = 0;
    std::string stateText;
    u32 broadcasts = 0;
    u32 keepBc = 0;
    writeMsg(loadertest::ctrl(vo::READY));
    for (;;) {
        vo::u8 hdr[4];
        if (!readAll(3, hdr, 4)) _exit(0);
        u32 n = u32(hdr[0]) | u32(hdr[1]) << 8 | u32(hdr[2]) << 16 | u32(hdr[3]) << 24;
        vo::bytes body(n);
        if (!readAll(3, body.data(), n)) _exit(0);
        message m;
        if (!m.unflatten(body)) _exit(8);
        if (m.has<u32>(vo::SYS_CTRL) && !m.hasVector<u32>(vo::SYS_FROM)) {
            u32 c = m.get<u32>(vo::SYS_CTRL);
            if (c == vo::READY_CONFIRM) {
                if (mode == "quickexit") _exit(0);  // ends right after the handshake
                confirmId = m.get<u32>(vo::CTRL_KEY_ID);
                stateText = m.has<message>(vo::CTRL_KEY_STATE)
                                ? m.get<message>(vo::CTRL_KEY_STATE).get<std::string>(1, "?")
                                : "";
                writeMsg(loadertest::ctrl(vo::RUNNING));
                if (mode == "idle") {
                    message s = loadertest::ctrl(vo::SETUP);
                    s.insert<u32>(vo::SYS_CTRL_ARG, 1);
                    writeMsg(s);
                }
            } else if (c == vo::TERM) {
                if (mode == "stay") {
                    writeMsg(loadertest::ctrl(vo::TERMFAILED));
                } else {
                    message ok = loadertest::ctrl(vo::TERMOK);
                    message st;
                    st.insert<std::string>(1, "blob of " + std::to_string(getpid()));
                    ok.insert<message>(vo::CTRL_KEY_STATE, st);
                    ok.insert<u32>(vo::SYS_CTRL_ARG, keepBc);
                    writeMsg(ok);
                    // Wait for the loader to close the connection.
                    vo::u8 x;
                    while (read(3, &x, 1) > 0) {
                    }
                    _exit(0);
                }
            } else if (c == vo::PING) {
                if (mode != "noping") writeMsg(loadertest::ctrl(vo::PING));
            }
            continue;
        }
        u32 cmd = m.get<u32>(vo::SYS_COMMAND, 0);
        if (m.get<u32>(vo::SYS_KIND, 0) != vo::KIND_REQUEST) {
            ++broadcasts;
            continue;
        }
        message r;
        r.insert_vector<u32>(vo::SYS_TO, m.getVector<u32>(vo::SYS_FROM));
        r.insert_vector<u32>(vo::SYS_FROM, {1});
        r.insert<u32>(vo::SYS_KIND, vo::KIND_REPLY);
        r.insert<u32>(vo::SYS_REQUEST_ID, m.get<u32>(vo::SYS_REQUEST_ID));
        u32 arg = m.get<u32>(1, 0);
        switch (cmd) {
        case CMD_INFO: {
            r.insert<u32>(1, u32(getpid()));
            r.insert<u32>(2, confirmId);
            r.insert<std::string>(3, stateText);
            r.insert<std::string>(4, fdList());
            char cwd[512] = "";
            (void)!getcwd(cwd, sizeof cwd);
            r.insert<std::string>(5, cwd);
            r.insert<bool>(6, getpgid(0) == getpid());
            r.insert<std::string>(7, linkOf("/proc/self/fd/0"));
            printf("out-line %d\n", getpid());
            fflush(stdout);
            fprintf(stderr, "err-line %d\n", getpid());
            break;
        }
        case CMD_EXIT: _exit(int(arg));
        case CMD_SIGNAL: {
            struct rlimit no{0, 0};
            setrlimit(RLIMIT_CORE, &no);  // no core file
            signal(int(arg), SIG_DFL);
            raise(int(arg));
            _exit(99);
        }
        case CMD_SETUP: {
            message s = loadertest::ctrl(vo::SETUP);
            s.insert<u32>(vo::SYS_CTRL_ARG, arg);
            writeMsg(s);
            break;
        }
        case CMD_TERMREQ: writeMsg(loadertest::ctrl(vo::TERMREQ)); break;
        case CMD_GRANDCHILD: {
            pid_t g = fork();
            if (g == 0) {
                fcntl(3, F_SETFD, 0);
                for (;;) pause();
            }
            r.insert<u32>(1, u32(g));
            break;
        }
        case CMD_COUNT: r.insert<u32>(1, broadcasts); break;
        case CMD_KEEPBC: keepBc = arg; break;
        }
        writeMsg(r);
    }
}

struct ChildEntry {
    ChildEntry() {
        std::string n = program_invocation_short_name;
        if (n.rfind("vochild-", 0) == 0) childMain(n.substr(8));
    }
} childEntry;

// ------------------------------------------------------------------ fixture

std::string selfExe() {
    char b[4096];
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    return n < 0 ? "" : std::string(b, size_t(n));
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class ProgramTest : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/vo.prXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* d : {"/vorn/bin", "/dev", "/ram", "/rw/logs", "/proc"})
            ASSERT_EQ(system(("mkdir -p " + root + d).c_str()), 0);
        std::string exe = selfExe();
        for (const char* m : {"echo", "idle", "stay", "noready", "noping", "hang", "quickexit"})
            ASSERT_EQ(symlink(exe.c_str(), (root + "/vorn/bin/vochild-" + m).c_str()), 0);
        setenv("VO_ROOT", root.c_str(), 1);
        vo::setLogSink([this](const vo::LogLine& line) {
            if (line.topic != vo::TOPIC_LOADER) return vo::printLog(line);
            lines.push_back(line.text);
            if (getenv("VO_TEST_VERBOSE")) fprintf(stderr, "%s\n", line.text.c_str());
        });
        loader = new Loader(vo::getRunner());
        vo::getRunner()->addSighandler(SIGCHLD, true, [this](int) { loader->reapChildren(); });
        probe = new CapturePeer(PROBE, true);
        loader->addPeer(probe);
        loader->addPeer(new BroadcastPeer());
        loader->drainEvents();
    }

    void TearDown() override {
        for (auto& [pid, c] : loader->children()) kill(pid, SIGKILL);
        for (pid_t g : extraPids) kill(g, SIGKILL);
        pump(50);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        vo::getRunner()->removeSighandler(SIGCHLD);
        delete loader;
        vo::setLogSink({});
        unsetenv("VO_ROOT");
        (void)!system(("rm -rf " + root).c_str());
    }

    StaticPeer* addProgram(u32 id, const std::string& mode, bool restart = false,
                           bool critical = false, bool ping = false, bool ownGroup = false) {
        auto* p = new StaticPeer(id, "/vorn/bin/vochild-" + mode, i32(id), restart, ownGroup,
                                 critical, ping);
        loader->addPeer(p);
        loader->drainEvents();
        return p;
    }

    // A request to [id, 1] from the probe; returns its request id.
    u32 request(u32 id, u32 cmd, std::optional<u32> arg = {}) {
        message m;
        m.insert_vector<u32>(vo::SYS_TO, {id, 1});
        m.insert_vector<u32>(vo::SYS_FROM, {9});
        m.insert<u32>(vo::SYS_KIND, vo::KIND_REQUEST);
        m.insert<u32>(vo::SYS_REQUEST_ID, ++reqId);
        m.insert<bool>(vo::SYS_WANTREPLY, true);
        m.insert<u32>(vo::SYS_COMMAND, cmd);
        if (arg) m.insert<u32>(1, *arg);
        loader->postMessage(m, PROBE);
        loader->drainEvents();
        return reqId;
    }
    void broadcast() {
        message m;
        m.insert_vector<u32>(vo::SYS_TO, {vo::ID_BROADCAST});
        m.insert_vector<u32>(vo::SYS_FROM, {9});
        m.insert<u32>(vo::SYS_COMMAND, 0x123456);
        loader->postMessage(m, PROBE);
        loader->drainEvents();
    }

    void pump(int ms) {
        u64 end = vo::monotonicMs() + u64(ms);
        while (vo::monotonicMs() < end) vo::getRunner()->runOnce(5);
    }
    bool waitFor(const std::function<bool()>& pred, int ms = 5000) {
        u64 end = vo::monotonicMs() + u64(ms);
        while (!pred()) {
            if (vo::monotonicMs() >= end) return false;
            vo::getRunner()->runOnce(5);
        }
        return true;
    }
    const message* replyTo(u32 rid) const {
        for (const message& m : probe->got)
            if (m.get<u32>(vo::SYS_REQUEST_ID) == rid && m.get<u32>(vo::SYS_KIND) == vo::KIND_REPLY)
                return &m;
        return nullptr;
    }
    message waitReply(u32 rid, int ms = 5000) {
        const message* r = nullptr;
        waitFor([&] { return (r = replyTo(rid)) != nullptr; }, ms);
        return r ? *r : message{};
    }
    bool logged(const std::string& s) const {
        for (const std::string& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    int countLogged(const std::string& s) const {
        int n = 0;
        for (const std::string& l : lines)
            if (l.find(s) != std::string::npos) ++n;
        return n;
    }
    int crashNotices(u32 from) const {
        int n = 0;
        for (const message& m : probe->got)
            if (m.get<u32>(vo::SYS_COMMAND) == vo::CMD_DISCONNECTED &&
                m.getVector<u32>(vo::SYS_FROM) == std::vector<u32>{from} &&
                m.get<u32>(vo::SYS_CRASHED) == 1)
                ++n;
        return n;
    }
    bool rebooted() const { return vo::fileExists(root + "/ram/reboot.log"); }
    // Runs until the program is DEAD (or ZOMBIE) again.
    bool waitStopped(StaticPeer* p, int ms = 5000) {
        return waitFor([&] { return p->state() == LocalPeer::DEAD || p->state() == LocalPeer::ZOMBIE; }, ms);
    }
    // Idle-stops a program that sent SETUP 1 (the sweep run directly).
    void idleStop(StaticPeer* p) {
        ASSERT_TRUE(waitFor([&] { return p->timeout == 1 && p->state() == LocalPeer::RUNNING; }));
        u32 start = clockTicks();
        while (clockTicks() - start < 2) usleep(5000);
        EXPECT_TRUE(loader->checkIdle());
        ASSERT_TRUE(waitStopped(p));
    }

    static constexpr u32 PROBE = 500;
    std::string root;
    Loader* loader = nullptr;
    CapturePeer* probe = nullptr;
    std::vector<std::string> lines;
    std::vector<pid_t> extraPids;
    u32 reqId = 0;
};

}  // namespace

// ------------------------------------------------------------------ start

TEST_F(ProgramTest, StartsOnFirstMessageWithItsDescriptorsOnly) {
    ASSERT_EQ(system(("touch " + root + "/dev/log34").c_str()), 0);
    // A descriptor of the loader's that is not close-on-exec must not
    // reach the program either.
    int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 4);
    StaticPeer* p = addProgram(34, "echo", false, false, false, true);
    EXPECT_EQ(p->state(), LocalPeer::DEAD);
    EXPECT_EQ(p->pid, -1);
    EXPECT_TRUE(loader->children().empty());

    // A broadcast does not start it.
    broadcast();
    EXPECT_EQ(p->state(), LocalPeer::DEAD);

    u32 r1 = request(34, CMD_INFO);
    u32 r2 = request(34, CMD_INFO);
    loader->drainEvents();
    EXPECT_EQ(p->state(), LocalPeer::WAITING);  // both queued until READY
    EXPECT_EQ(p->queueSize(), 2u);
    ASSERT_GT(p->pid, 1);
    EXPECT_EQ(loader->children().count(p->pid), 1u);

    message a = waitReply(r1);
    message b = waitReply(r2);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a.get<u32>(1), u32(p->pid));
    EXPECT_EQ(a.get<u32>(2), 34u);  // READY_CONFIRM came first, with the id
    EXPECT_EQ(a.get<std::string>(3), "");
    EXPECT_EQ(a.get<std::string>(4), "0,1,2,3");  // nothing of the loader's
    close(leak);
    EXPECT_EQ(a.get<std::string>(5), root);
    EXPECT_TRUE(a.get<bool>(6));                   // own process group
    EXPECT_EQ(a.get<std::string>(7), "/dev/null");
    EXPECT_EQ(b.get<u32>(1), u32(p->pid));         // same process
    EXPECT_EQ(a.getVector<u32>(vo::SYS_FROM), (std::vector<u32>{34, 1}));

    EXPECT_TRUE(logged(" run! "));
    EXPECT_TRUE(logged(" started, pid " + std::to_string(p->pid)));
    EXPECT_TRUE(logged(" sending READY_CONFIRM message"));
    EXPECT_TRUE(logged(" flusing queue"));
    EXPECT_TRUE(waitFor([&] { return p->state() == LocalPeer::RUNNING; }));

    // Output went to the log device, appended (stdout and stderr both kept).
    std::string pidText = std::to_string(p->pid);
    ASSERT_TRUE(waitFor([&] { return slurp(root + "/dev/log34").find("err-line") != std::string::npos; }));
    std::string out = slurp(root + "/dev/log34");
    EXPECT_NE(out.find("out-line " + pidText), std::string::npos);
    EXPECT_NE(out.find("err-line " + pidText), std::string::npos);
}

// A device has a log device per log id and falls back to /dev/null without
// one; a sandbox has none of them, so the loader makes the file there and
// the program's own lines can be read.
TEST_F(ProgramTest, MissingLogDeviceIsMadeInASandbox) {
    StaticPeer* p = addProgram(35, "echo");
    message a = waitReply(request(35, CMD_INFO));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.get<u32>(1), u32(p->pid));
    EXPECT_TRUE(vo::fileExists(root + "/dev/log35"));
}

TEST_F(ProgramTest, MissingExecutableBecomesZombie) {
    auto* p = new StaticPeer(36, "/vorn/bin/does-not-exist", 36, true, false, false, false);
    loader->addPeer(p);
    loader->drainEvents();
    u32 r = request(36, CMD_INFO);
    ASSERT_TRUE(waitFor([&] { return p->state() == LocalPeer::ZOMBIE; }));
    message e = waitReply(r);
    EXPECT_EQ(e.get<u32>(vo::SYS_RESULT), vo::RESULT_ERROR);
    EXPECT_EQ(e.get<u32>(vo::SYS_ERROR_CODE), vo::ERR_UNREACHABLE);
    EXPECT_EQ(e.getVector<u32>(vo::SYS_FROM)[0], 36u);
    EXPECT_TRUE(logged(" becoming ZOMBIE, draining queue"));
    // Later requests are refused as well, and nothing is started again.
    message e2 = waitReply(request(36, CMD_INFO));
    EXPECT_EQ(e2.get<u32>(vo::SYS_ERROR_CODE), vo::ERR_UNREACHABLE);
    ASSERT_TRUE(waitFor([&] { return loader->children().empty(); }));  // reaped
    EXPECT_EQ(p->state(), LocalPeer::ZOMBIE);
    EXPECT_TRUE(logged(" died in state 10 with status 0x100"));  // exit status 1
}

TEST_F(ProgramTest, EndsBeforeReadyZombieOrNozomb) {
    StaticPeer* p = addProgram(37, "noready");
    u32 r = request(37, CMD_INFO);
    ASSERT_TRUE(waitFor([&] { return p->state() == LocalPeer::ZOMBIE; }));
    EXPECT_EQ(waitReply(r).get<u32>(vo::SYS_ERROR_CODE), vo::ERR_UNREACHABLE);
    ASSERT_TRUE(waitFor([&] { return loader->children().empty(); }));  // reaped
    EXPECT_TRUE(logged(" will stay in ZOMBIE (BITCH)"));
    EXPECT_EQ(crashNotices(37), 0);  // an exit is no crash

    // With /ram/NOZOMB such a program is DEAD again and retried.
    ASSERT_EQ(system(("touch " + root + "/ram/NOZOMB").c_str()), 0);
    StaticPeer* q = addProgram(38, "noready");
    request(38, CMD_INFO);
    loader->drainEvents();
    pid_t first = q->pid;
    // Each stop restarts it while the request is queued.
    ASSERT_TRUE(waitFor([&] { return q->pid != first && countLogged(" have to start again as queue not empty") >= 1; }));
    EXPECT_NE(q->state(), LocalPeer::ZOMBIE);
}

// ------------------------------------------------------------------ stop and state

TEST_F(ProgramTest, IdleStopKeepsStateAndRestartsOnDemand) {
    StaticPeer* p = addProgram(40, "idle", /*restart*/ true);
    message a = waitReply(request(40, CMD_INFO));
    pid_t first = p->pid;
    EXPECT_EQ(a.get<std::string>(3), "");
    idleStop(p);
    EXPECT_EQ(p->state(), LocalPeer::DEAD);
    EXPECT_TRUE(logged(" trying to terminate, entering TRYTERM"));
    EXPECT_TRUE(logged(" TERMOK, terminating"));
    EXPECT_TRUE(logged("SETUP timeout to:1"));
    EXPECT_EQ(p->timeout, 0u);
    EXPECT_FALSE(p->keptState.empty());
    // Restart is set, but it ended for idleness: it stays DEAD.
    pump(100);
    EXPECT_EQ(p->state(), LocalPeer::DEAD);
    EXPECT_EQ(crashNotices(40), 0);

    // The next message starts it; READY_CONFIRM hands the state over once.
    message b = waitReply(request(40, CMD_INFO));
    EXPECT_NE(b.get<u32>(1), u32(first));
    EXPECT_EQ(b.get<std::string>(3), "blob of " + std::to_string(first));
    EXPECT_TRUE(p->keptState.empty());

    // Stopped again; it handed over its new state, which the third start
    // gets (and not the first one's).
    pid_t second = p->pid;
    idleStop(p);
    message c = waitReply(request(40, CMD_INFO));
    EXPECT_EQ(c.get<std::string>(3), "blob of " + std::to_string(second));
}

TEST_F(ProgramTest, RefusedIdleStopGoesBackToRunning) {
    StaticPeer* p = addProgram(41, "stay");
    waitReply(request(41, CMD_SETUP, 1));
    ASSERT_TRUE(waitFor([&] { return p->timeout == 1; }));
    u32 start = clockTicks();
    while (clockTicks() - start < 2) usleep(5000);
    EXPECT_TRUE(loader->checkIdle());
    EXPECT_EQ(p->state(), LocalPeer::TRYTERM);
    // Messages are queued while it is asked to stop.
    u32 r = request(41, CMD_INFO);
    loader->drainEvents();
    EXPECT_EQ(p->queueSize(), 1u);
    ASSERT_TRUE(waitFor([&] { return p->state() == LocalPeer::RUNNING; }));
    EXPECT_TRUE(logged(" TERMFAILED, going to RUNNING"));
    EXPECT_FALSE(waitReply(r).empty());  // flushed
    // The idle clock started again.
    EXPECT_GT(p->idleTimeLeft(p->lastActivity), 0u);
}

TEST_F(ProgramTest, ProgramAskedStopIsRetriedAfterRefusal) {
    StaticPeer* p = addProgram(42, "stay");
    waitReply(request(42, CMD_TERMREQ));
    ASSERT_TRUE(waitFor([&] { return p->state() == LocalPeer::DELAYTERM; }));
    EXPECT_TRUE(logged(" TERMREQ, entering MUSTTERM"));
    EXPECT_TRUE(logged(" TERMFAILED, goint to DELAYTERM"));
    EXPECT_TRUE(loader->smallWatchdogsActive());
    // Still reachable in DELAYTERM.
    EXPECT_FALSE(waitReply(request(42, CMD_INFO)).empty());
    // The watchdog retries only once 500 clock ticks have passed.
    int terms = countLogged(" sending TERM message");
    EXPECT_TRUE(p->smallWatchdog(p->lastDelayTerm + 499));
    EXPECT_EQ(p->state(), LocalPeer::DELAYTERM);
    EXPECT_TRUE(p->smallWatchdog(p->lastDelayTerm + 500));
    EXPECT_TRUE(logged(" small watchdog retrying to terminate"));
    EXPECT_EQ(countLogged(" sending TERM message"), terms + 1);
    // Refused again: DELAYTERM once more.
    ASSERT_TRUE(waitFor([&] { return p->state() == LocalPeer::DELAYTERM; }));
}

TEST_F(ProgramTest, IdleTimeLeftTable) {
    StaticPeer p(50, "/vorn/bin/x", 50, false, false, false, false);
    p.lastActivity = 1000;
    EXPECT_EQ(p.idleTimeLeft(1100), 0xffffffffu);  // no limit (NEWBORN too)
    p.timeout = 300;
    EXPECT_EQ(p.idleTimeLeft(1100), 0xffffffffu);  // not READY or RUNNING
    EXPECT_FALSE(p.checkIdle(5000));
    // READY / RUNNING through the state machine without a process.
    p.setState(LocalPeer::DEAD);
    p.setState(LocalPeer::WAITING);
    p.setState(LocalPeer::READY);
    EXPECT_EQ(p.idleTimeLeft(1100), 200u);
    EXPECT_EQ(p.idleTimeLeft(1299), 1u);
    EXPECT_EQ(p.idleTimeLeft(1300), 0u);
    EXPECT_EQ(p.idleTimeLeft(900000), 0u);
    // A program with something queued for it is never idle.
    message m;
    m.vec<u32>(vo::SYS_FROM).push_back(1024);
    p.enqueue(vo::MessageBuf::fromMessage(m), false);
    EXPECT_EQ(p.idleTimeLeft(900000), 0xffffffffu);
    EXPECT_FALSE(p.checkIdle(900000));
    p.drainQueueUnreachable();
    EXPECT_EQ(p.idleTimeLeft(900000), 0u);
    p.setState(LocalPeer::RUNNING);
    p.lastActivity = 0xffffff00u;  // the clock wraps
    EXPECT_EQ(p.idleTimeLeft(0x10), 300u - 0x110u);
    EXPECT_FALSE(p.smallWatchdog(0));  // only DELAYTERM / MUSTTERM
}

// ------------------------------------------------------------------ exits and crashes

TEST_F(ProgramTest, CrashNoticeAndRestart) {
    StaticPeer* once = addProgram(43, "echo");
    StaticPeer* again = addProgram(44, "echo", /*restart*/ true);
    waitReply(request(43, CMD_INFO));
    waitReply(request(44, CMD_INFO));
    pid_t p43 = once->pid, p44 = again->pid;
    // Both killed at once: both reaped, one notice each.
    kill(p43, SIGKILL);
    kill(p44, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return crashNotices(43) == 1 && crashNotices(44) == 1; }));
    // 44 (restart, no idle limit) is started again at once; 43 on demand.
    ASSERT_TRUE(waitFor([&] { return again->pid != p44 && again->state() == LocalPeer::RUNNING; }));
    ASSERT_TRUE(waitStopped(once));
    EXPECT_EQ(once->state(), LocalPeer::DEAD);
    message r = waitReply(request(43, CMD_INFO));
    EXPECT_NE(r.get<u32>(1), u32(p43));
    pump(50);
    EXPECT_EQ(crashNotices(43), 1);
    EXPECT_EQ(crashNotices(44), 1);

    // An exit, and a death by SIGTERM, send no notice.
    request(43, CMD_EXIT, 0);
    ASSERT_TRUE(waitStopped(once));
    request(43, CMD_SIGNAL, SIGTERM);
    ASSERT_TRUE(waitStopped(once));
    pump(50);
    EXPECT_EQ(crashNotices(43), 1);
    EXPECT_FALSE(rebooted());  // not critical
}

TEST_F(ProgramTest, CriticalRebootTable) {
    // How the critical program ends -> whether the device reboots.
    struct Case {
        const char* what;
        std::function<void(ProgramTest&, StaticPeer*)> end;
        bool reboot;
    } cases[] = {
        {"SIGKILL", [](ProgramTest&, StaticPeer* p) { kill(p->pid, SIGKILL); }, true},
        {"SIGSEGV", [](ProgramTest& t, StaticPeer* p) { t.request(p->id, CMD_SIGNAL, SIGSEGV); }, true},
        {"SIGTERM", [](ProgramTest&, StaticPeer* p) { kill(p->pid, SIGTERM); }, false},
        {"exit unasked", [](ProgramTest& t, StaticPeer* p) { t.request(p->id, CMD_EXIT, 0); }, true},
        {"loader stop", [](ProgramTest& t, StaticPeer* p) {
             p->terminate();  // as the idle sweep or the low-memory check would
         }, false},
        {"program asked, then TERMOK", [](ProgramTest& t, StaticPeer* p) { t.request(p->id, CMD_TERMREQ); }, false},
    };
    u32 id = 60;
    for (auto& c : cases) {
        unlink((root + "/ram/reboot.log").c_str());
        unlink((root + "/rw/logs/critical_program_crash").c_str());
        StaticPeer* p = addProgram(id, "echo", false, /*critical*/ true);
        ASSERT_FALSE(waitReply(request(id, CMD_INFO)).empty()) << c.what;
        c.end(*this, p);
        ASSERT_TRUE(waitStopped(p)) << c.what;
        pump(20);
        EXPECT_EQ(rebooted(), c.reboot) << c.what;
        EXPECT_EQ(vo::fileExists(root + "/rw/logs/critical_program_crash"), c.reboot) << c.what;
        if (c.reboot) {
            EXPECT_EQ(slurp(root + "/rw/logs/critical_program_crash"), "") << c.what;
            EXPECT_TRUE(logged(" critical peer died, reboot")) << c.what;
        }
        ++id;
    }
}

TEST_F(ProgramTest, CriticalCrashRebootsInEitherOrder) {
    // The exit is reaped while a grandchild still holds the connection
    // (FINISHING first, the close later): the crash still counts.
    StaticPeer* p = addProgram(70, "echo", false, /*critical*/ true);
    message g = waitReply(request(70, CMD_GRANDCHILD));
    pid_t grand = pid_t(g.get<u32>(1));
    ASSERT_GT(grand, 1);
    extraPids.push_back(grand);
    kill(p->pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return p->state() == LocalPeer::FINISHING; }));
    EXPECT_TRUE(rebooted());
    kill(grand, SIGKILL);
    ASSERT_TRUE(waitStopped(p));
    EXPECT_EQ(p->state(), LocalPeer::DEAD);
    EXPECT_EQ(countLogged(" critical peer died, reboot"), 1);
}

TEST_F(ProgramTest, CrashMarkerDoesNotFollowLinks) {
    std::string target = root + "/precious";
    {
        std::ofstream f(target);
        f << "keep";
    }
    ASSERT_EQ(symlink(target.c_str(), (root + "/rw/logs/critical_program_crash").c_str()), 0);
    StaticPeer* p = addProgram(71, "echo", false, /*critical*/ true);
    waitReply(request(71, CMD_INFO));
    kill(p->pid, SIGKILL);
    ASSERT_TRUE(waitStopped(p));
    EXPECT_TRUE(rebooted());           // the reboot is still asked for
    EXPECT_EQ(slurp(target), "keep");  // but the link's target is untouched
}

TEST_F(ProgramTest, SilentProgramIsKilledAfterMissedPing) {
    StaticPeer* ok = addProgram(45, "echo", false, false, /*ping*/ true);
    StaticPeer* silent = addProgram(46, "noping", false, false, /*ping*/ true);
    waitReply(request(45, CMD_INFO));
    waitReply(request(46, CMD_INFO));
    ASSERT_TRUE(waitFor([&] { return ok->state() == LocalPeer::RUNNING && silent->state() == LocalPeer::RUNNING; }));
    EXPECT_TRUE(ok->pong);
    // The timer's first firing sends PING; the next one finds the answer.
    for (StaticPeer* p : {ok, silent}) p->onPingTimer();
    EXPECT_FALSE(ok->pong);
    ASSERT_TRUE(waitFor([&] { return ok->pong; }));
    pump(100);
    EXPECT_FALSE(silent->pong);
    pid_t okPid = ok->pid;
    for (StaticPeer* p : {ok, silent}) p->onPingTimer();
    ASSERT_TRUE(waitStopped(silent));
    EXPECT_EQ(crashNotices(46), 1);  // SIGKILL
    EXPECT_EQ(ok->pid, okPid);
    EXPECT_EQ(ok->state(), LocalPeer::RUNNING);
}

// ------------------------------------------------------------------ broadcasts

TEST_F(ProgramTest, BroadcastsQueuedWhenAskedAndStartAtFifty) {
    StaticPeer* p = addProgram(47, "idle");
    waitReply(request(47, CMD_KEEPBC, 1));
    idleStop(p);
    EXPECT_TRUE(p->keepBroadcasts);
    for (int i = 0; i < 49; ++i) broadcast();
    EXPECT_EQ(p->state(), LocalPeer::DEAD);
    EXPECT_EQ(p->queueSize(), 49u);
    broadcast();  // the 50th starts it
    EXPECT_EQ(p->state(), LocalPeer::WAITING);
    EXPECT_FALSE(p->keepBroadcasts);  // cleared by the start
    message c = waitReply(request(47, CMD_COUNT));
    EXPECT_EQ(c.get<u32>(1), 50u);

    // Without the wish, broadcast copies for a stopped program are dropped.
    idleStop(p);
    EXPECT_FALSE(p->keepBroadcasts);
    broadcast();
    EXPECT_EQ(p->queueSize(), 0u);
    EXPECT_EQ(p->state(), LocalPeer::DEAD);
}

// ------------------------------------------------------------------ low memory

TEST_F(ProgramTest, LowMemoryStopsTheProgramWithLeastIdleTimeLeft) {
    auto meminfo = [&](int kb) {
        std::ofstream f(root + "/proc/meminfo");
        f << "MemTotal: 100000 kB\nMemFree: " << kb << " kB\n";
    };
    meminfo(2500);
    StaticPeer* a = addProgram(48, "stay");
    StaticPeer* b = addProgram(49, "stay");
    StaticPeer* c = addProgram(51, "stay");
    for (u32 id : {48u, 49u, 51u}) waitReply(request(id, CMD_INFO));
    waitReply(request(48, CMD_SETUP, 300));
    waitReply(request(49, CMD_SETUP, 100));
    ASSERT_TRUE(waitFor([&] { return a->timeout == 300 && b->timeout == 100; }));
    EXPECT_TRUE(logged("checkForFreeMemory"));
    EXPECT_FALSE(logged("LOW MEMORY!"));  // 2500 kB: nothing more happens

    // At 2499 kB the next SETUP (c says it must stay) stops the idle program
    // with the least time left: b.
    meminfo(2499);
    waitReply(request(51, CMD_SETUP, 0));
    ASSERT_TRUE(waitFor([&] { return logged("got victim "); }));
    EXPECT_TRUE(logged("LOW MEMORY! free 2499kB"));
    EXPECT_TRUE(logged("trying to term some prog"));
    EXPECT_TRUE(logged("got victim 49, timeout="));
    EXPECT_FALSE(logged("got victim 48"));
    // b was asked to stop; its refusal ("stay") may already have come, so
    // the log tells, not b's state.
    auto askedToStop = [&](u32 id) {
        for (const std::string& l : lines)
            if (l.find("peer(" + std::to_string(id) + ",") != std::string::npos &&
                l.find(" trying to terminate, entering TRYTERM") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(askedToStop(49));
    EXPECT_FALSE(askedToStop(48));
    EXPECT_EQ(c->timeout, 0u);

    // b refuses (RUNNING again); the re-check 200 ticks later runs the
    // check once more and asks again (by then b's 100 ticks have passed,
    // so the check's own idle sweep stops it).
    ASSERT_TRUE(waitFor([&] { return b->state() == LocalPeer::RUNNING; }));
    int checks = countLogged("checkForFreeMemory");
    int tries = countLogged("trying to term some prog");
    // The re-check is due 2 s after the first; allow for a loaded machine.
    EXPECT_TRUE(waitFor(
        [&] {
            return countLogged("checkForFreeMemory") > checks &&
                   countLogged("trying to term some prog") > tries &&
                   logged("UHUU: some progs already timed out");
        },
        10000));
    EXPECT_EQ(a->state(), LocalPeer::RUNNING);
}

TEST_F(ProgramTest, LowMemoryWithNothingToStopWarnsOnce) {
    {
        std::ofstream f(root + "/proc/meminfo");
        f << "MemFree: 1000 kB\n";
    }
    StaticPeer* p = addProgram(52, "echo");  // no idle limit: never a victim
    waitReply(request(52, CMD_INFO));
    EXPECT_TRUE(logged("WARNING: low memory and nothing to terminate!!!!!"));
    int checks = countLogged("checkForFreeMemory");
    pump(2300);  // no re-check armed
    EXPECT_EQ(countLogged("checkForFreeMemory"), checks);
    EXPECT_EQ(p->state(), LocalPeer::RUNNING);
}

// ------------------------------------------------------------------ multiple instances

TEST_F(ProgramTest, InstanceCountsOutstandingRequests) {
    auto* inst = new MultiStaticPeer(0, "/vorn/bin/vochild-echo", 53, false, false, false, false);
    loader->addPeer(inst);
    loader->drainEvents();
    ASSERT_GE(inst->id, vo::ID_DYNAMIC_FIRST);
    u32 r = request(inst->id, CMD_INFO);
    loader->drainEvents();
    EXPECT_EQ(inst->outstanding, 1u);
    message a = waitReply(r);
    EXPECT_EQ(a.get<u32>(2), inst->id);  // READY_CONFIRM carries the dynamic id
    EXPECT_EQ(inst->outstanding, 0u);
    // A frame of an all-ones sender takes the fast path (sendBuf): counted
    // the same way.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto* client = new loadertest::FakeProgram(0, sv[0]);
    loader->addPeer(client);
    loader->drainEvents();
    loadertest::RawClient raw(sv[1]);
    message m = loadertest::msgTo({inst->id, 1}, 77, CMD_INFO);
    m.insert<bool>(vo::SYS_WANTREPLY, true);
    ASSERT_TRUE(raw.send(m));
    ASSERT_TRUE(waitFor([&] { return inst->outstanding == 1; }));
    ASSERT_TRUE(waitFor([&] { return inst->outstanding == 0; }));  // its reply came back

    // Traced, an instance's frames are logged with string values by length
    // only (the answer carries the working folder as a string).
    Loader::trace = true;
    lines.clear();
    waitReply(request(inst->id, CMD_INFO));
    Loader::trace = false;
    int traced = 0;
    for (const std::string& l : lines)
        if (l.find(" onRx ok ") != std::string::npos) {
            ++traced;
            EXPECT_EQ(l.find(root), std::string::npos) << l;
        }
    EXPECT_GE(traced, 1);

    request(inst->id, CMD_EXIT, 0);
    loader->drainEvents();
    EXPECT_EQ(inst->outstanding, 1u);
    ASSERT_TRUE(waitStopped(inst));
    EXPECT_EQ(inst->outstanding, 0u);  // forgotten when DEAD
    std::ostringstream os;
    inst->print(os);
    EXPECT_EQ(os.str().rfind("multi static( pname=vochild-echo pid=", 0), 0u) << os.str();
}

// ------------------------------------------------------------------ dumps

// ------------------------------------------------------------------ supervision

namespace {
// Waits in real time (a settable clock stands still) for pred, running the
// loop.
bool realWait(const std::function<bool()>& pred, int ms = 5000) {
    for (int i = 0; i < ms; i++) {
        if (pred()) return true;
        vo::getRunner()->runOnce(0);
        usleep(1000);
    }
    return pred();
}
}  // namespace

// A program that never sends READY is killed at its deadline; it ends as
// any program that ends before READY, and the request that waited for it is
// answered.
TEST_F(ProgramTest, ProgramWithoutReadyIsKilledAtItsDeadline) {
    vo::test::SettableClock clock;
    StaticPeer* p = addProgram(53, "hang");
    u32 rid = request(53, CMD_INFO);
    ASSERT_EQ(p->state(), LocalPeer::WAITING);
    pid_t pid = p->pid;
    clock.advance(StaticPeer::READY_DEADLINE_MS - 10);
    vo::getRunner()->runOnce(0);
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(p->isRunning());
    clock.advance(10);
    vo::getRunner()->runOnce(0);
    EXPECT_TRUE(logged(" no READY 15 s after the start, killing it"));
    ASSERT_TRUE(realWait([&] { return replyTo(rid) != nullptr; }));
    EXPECT_EQ(vo::getErrorCode(*replyTo(rid)), vo::ERR_UNREACHABLE);
    EXPECT_EQ(p->state(), LocalPeer::ZOMBIE);
    EXPECT_FALSE(p->isRunning());
}

// A stop whose connection a child of the program keeps open completes at
// its deadline: the loader closes its end, and the restart rules apply (a
// waiting request starts the program again).
TEST_F(ProgramTest, StopWhoseConnectionStaysOpenCompletesAtItsDeadline) {
    vo::test::SettableClock clock;
    StaticPeer* p = addProgram(54, "echo");
    u32 rid = request(54, CMD_GRANDCHILD);
    ASSERT_TRUE(realWait([&] { return replyTo(rid) != nullptr; }));
    extraPids.push_back(pid_t(replyTo(rid)->get<u32>(1)));
    pid_t first = p->pid;
    request(54, CMD_EXIT, 0);
    ASSERT_TRUE(realWait([&] { return p->state() == LocalPeer::FINISHING; }));
    u32 waiting = request(54, CMD_INFO);
    clock.advance(StaticPeer::FINISHING_DEADLINE_MS - 10);
    vo::getRunner()->runOnce(0);
    EXPECT_EQ(p->state(), LocalPeer::FINISHING);
    clock.advance(10);
    vo::getRunner()->runOnce(0);
    EXPECT_TRUE(logged(" connection still open 5 s after the exit, closing it"));
    ASSERT_TRUE(realWait([&] { return replyTo(waiting) != nullptr; }));
    EXPECT_FALSE(vo::isError(*replyTo(waiting)));
    EXPECT_NE(replyTo(waiting)->get<u32>(1), u32(first));
}

// A program that ends soon after every start: the first restart is at
// once, the next ones wait 1 s, 2 s, ... while messages for it queue.
TEST_F(ProgramTest, RepeatedQuickEndsDelayTheRestart) {
    vo::test::SettableClock clock;
    StaticPeer* p = addProgram(55, "quickexit", /*restart*/ true);
    auto starts = [&] { return countLogged("pname=vochild-quickexit") ? countLogged(" started, pid ") : 0; };
    message m;
    m.insert_vector<u32>(vo::SYS_TO, {55, 1});
    m.insert_vector<u32>(vo::SYS_FROM, {9});
    m.insert<u32>(vo::SYS_COMMAND, 0x4711);
    loader->postMessage(m, PROBE);
    loader->drainEvents();
    ASSERT_TRUE(realWait([&] { return logged("next start in 1000 ms"); }));
    EXPECT_EQ(starts(), 2);  // the start and the restart at once
    EXPECT_EQ(p->state(), LocalPeer::DEAD);
    EXPECT_TRUE(p->startPending());
    // A message meanwhile waits in the queue; it does not start the program.
    loader->postMessage(m, PROBE);
    loader->drainEvents();
    EXPECT_EQ(starts(), 2);
    clock.advance(990);
    vo::getRunner()->runOnce(0);
    EXPECT_EQ(starts(), 2);
    clock.advance(10);
    vo::getRunner()->runOnce(0);
    EXPECT_EQ(starts(), 3);
    ASSERT_TRUE(realWait([&] { return logged("next start in 2000 ms"); }));
    clock.advance(2000);
    vo::getRunner()->runOnce(0);
    EXPECT_EQ(starts(), 4);
}

// A start that fails answers the requests waiting for the program
// ERR_UNREACHABLE at once; the rest stays queued for the next attempt.
TEST_F(ProgramTest, FailedStartAnswersTheWaitingRequests) {
    struct Unstartable : StaticPeer {
        using StaticPeer::StaticPeer;
        int tries = 0;
        bool run() override {
            ++tries;
            return false;
        }
    };
    auto* p = new Unstartable(56, "/vorn/bin/vochild-echo", 56, false, false, false, false);
    loader->addPeer(p);
    loader->drainEvents();
    u32 rid = request(56, CMD_INFO);
    message r = waitReply(rid, 1000);
    EXPECT_EQ(vo::getErrorCode(r), vo::ERR_UNREACHABLE);
    EXPECT_TRUE(logged(" run failed!"));
    message m;
    m.insert_vector<u32>(vo::SYS_TO, {56, 1});
    m.insert_vector<u32>(vo::SYS_FROM, {9});
    m.insert<u32>(vo::SYS_COMMAND, 0x4712);
    loader->postMessage(m, PROBE);
    loader->drainEvents();
    EXPECT_EQ(p->tries, 2);
    EXPECT_EQ(p->queueSize(), 1u);
    EXPECT_EQ(p->state(), LocalPeer::DEAD);
}

// With every descriptor taken, a start still gets the two it needs from the
// reserve, and a free-memory reading that cannot be made is no low memory.
TEST_F(ProgramTest, StartAndMemoryCheckWithoutFreeDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    {
        // Plenty: only a reading that fails could look like low memory.
        std::ofstream f(root + "/proc/meminfo");
        f << "MemFree: 200000 kB\n";
    }
    StaticPeer* idle = addProgram(57, "echo");
    waitReply(request(57, CMD_INFO));
    waitReply(request(57, CMD_SETUP, 100));
    ASSERT_TRUE(waitFor([&] { return idle->timeout == 100; }));
    addProgram(58, "echo");
    ASSERT_TRUE(loader->topUpReserve());
    ASSERT_GE(loader->reserveHeld(), 2u);
    lines.clear();
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    int probeFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(probeFd);
    rlimit low = old;
    low.rlim_cur = rlim_t(probeFd);  // nothing can be opened any more
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    loader->checkForFreeMemory();
    u32 rid = request(58, CMD_INFO);
    bool answered = waitFor([&] { return replyTo(rid) != nullptr; });
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(logged("LOW MEMORY!")) << "an unreadable meminfo read as 0 kB";
    EXPECT_FALSE(logged(" trying to terminate"));
    EXPECT_FALSE(logged("socketpair failed"));
    ASSERT_TRUE(answered);
    EXPECT_FALSE(vo::isError(*replyTo(rid)));
}

TEST_F(ProgramTest, DumpLines) {
    StaticPeer* p = addProgram(54, "echo");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    p->dumpXml(f, 4, 54);
    p->dumpChild(f, 4, 77);
    fclose(f);
    std::string d(buf, len);
    free(buf);
    std::string want =
        "    <StaticPeer name=\"54\" name=\"54\" policy=\"4294967295\" user=\"\" userId=\"4294967295\"\n"
        "         status=\" DEAD\" logID=\"54\" pid=\"-1\" path=\"/vorn/bin/vochild-echo\"\n"
        "         pname=\"vochild-echo\" restart=\"false\" ping=\"false\" timeout=\"0\" lastActivity=\"" +
        std::to_string(p->lastActivity) +
        "\"\n"
        "         lastDelayTerm=\"0\" termRetryTimeout=\"500\">\n"
        "      <queue size=\"0\">\n"
        "      </queue>\n";
    EXPECT_EQ(d.substr(0, want.size()), want);
    EXPECT_NE(d.find("    <StaticPeer/>\n"), std::string::npos);
    EXPECT_NE(d.find("    <StaticPeer pid=\"77\" pid=\"-1\" status=\" DEAD\"/>\n"), std::string::npos);
    std::ostringstream os;
    p->print(os);
    EXPECT_EQ(os.str(), "static( pname=vochild-echo ) local( DEAD) peer(54,ffffffff,,BADID) ");
}

TEST(ProgramRecord, RebootDecisionTable) {
    StaticPeer p(80, "/vorn/bin/x", 80, false, false, /*critical*/ true, false);
    struct Case {
        int status;
        bool asked;
        bool reboot;
    } cases[] = {
        {SIGKILL, false, true},  {SIGKILL, true, true},   {SIGSEGV | 0x80, false, true},
        {SIGTERM, false, false}, {SIGTERM, true, false},  {0, false, true},
        {0, true, false},        {3 << 8, false, true},   {1 << 8, true, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(p.rebootFor(c.status, c.asked), c.reboot) << std::hex << c.status << " " << c.asked;
    }
    p.critical = false;
    EXPECT_FALSE(p.rebootFor(SIGKILL, false));
}
