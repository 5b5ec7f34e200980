// testprog: the one small program the system tests have the loader start.
//
// It is installed under several names; the name (the last part of argv[0],
// up to the first '_', so "idle_a" and "idle_b" both behave as "idle")
// picks how it starts:
//
//   echo     answers the test commands below (the default for any name)
//   slow     sleeps 1.5 s before its loop runs, so READY comes late
//   noready  never runs its loop (never sends READY); sleeps until killed
//   early    exits with status 0 before READY the first time it is started
//            in a sandbox (marker <root>/ram/early.<name>), then acts as echo
//   noping   stops its loop for good after answering its first request, so
//            it answers no PING any more
//   stay     setupLeave(0): refuses every TERM
//   idle     setupLeave(1): may be stopped as soon as it is idle
//   keepbc   like idle, and asks that broadcasts be queued while stopped
//
// Every mode prints "testprog <name> pid <pid> started" on standard output
// and standard error (the log device), records every message it receives
// that is neither a test command nor a reply (broadcasts, death notices),
// keeps a state text that it hands to the loader at TERMOK, reports the
// state it got back in READY_CONFIRM, and prints a line on SIGUSR2 (the
// loader's state dump asks running programs for theirs).
//
// Test commands (SYS_COMMAND), accepted on the loop's path [id] and on
// handler 1 [id, 1].  Every answer carries 1 pid, 2 own id, 3 name,
// 6 number of test commands received, 14 the request as it arrived.
//   INFO     + 4 the loaded state (when one came), 5 bool state loaded,
//            7 descriptors open when main() began ("0 1 2 3"), 8/9/10
//            targets of fd 1/2/0,
//            11 type of fd 3 ("socket" or other), 12 cwd, 13 own id seen at
//            the first request, 15 parent pid
//   ECHO     nothing more
//   EVENTS   20 the recorded messages (message array); key 1 true clears
//   LEAVE    key 1: setupLeave(key 1)
//   QUIT     setupLeave (key 2, default 100) and shutdown(): asks the
//            loader to stop it (TERMREQ); key 1 true keeps broadcasts
//   EXIT     exits with status key 1 shortly after answering
//   CRASH    kills itself with signal key 1 (default SIGSEGV) after answering
//   HANG     blocks its loop for good after answering (no PING answers)
//   HOLD     the answer waits until a RELEASE
//   RELEASE  answers every held request; + 21 their number
//   SETSTATE key 1 string: the state text handed over at the next TERMOK;
//            key 2 true: hand over no state
//   REFUSE   key 1 bool: refuse TERM (canLeave() false) while true
//   SEND     key 1 message: sent as it is (non-request)
//   FORKHOLD forks a child that keeps the bus socket (fd 3) open and sleeps;
//            + 22 its pid
// A recorded message that came with a descriptor (SYS_FD) carries the
// descriptor's inode in u64 key 0x7e0101 (0 when it was not open).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/bus/message.h"
#include "vo/core/sys.h"

namespace {

using vo::message;
using vo::u32;

constexpr u32 CMD_INFO = 0x7e0001;
constexpr u32 CMD_ECHO = 0x7e0002;
constexpr u32 CMD_EVENTS = 0x7e0003;
constexpr u32 CMD_LEAVE = 0x7e0004;
constexpr u32 CMD_QUIT = 0x7e0005;
constexpr u32 CMD_EXIT = 0x7e0006;
constexpr u32 CMD_CRASH = 0x7e0007;
constexpr u32 CMD_HANG = 0x7e0008;
constexpr u32 CMD_HOLD = 0x7e0009;
constexpr u32 CMD_RELEASE = 0x7e000a;
constexpr u32 CMD_SETSTATE = 0x7e000b;
constexpr u32 CMD_REFUSE = 0x7e000c;
constexpr u32 CMD_SEND = 0x7e000d;
constexpr u32 CMD_FORKHOLD = 0x7e000e;
// Recorded messages that came with a descriptor carry its inode here.
constexpr u32 KEY_FD_INODE = 0x7e0101;
constexpr u32 CMD_FIRST = 0x7e0000;
constexpr u32 CMD_LAST = 0x7e00ff;

bool isTestCmd(u32 c) { return c >= CMD_FIRST && c <= CMD_LAST; }

std::string gName;  // full basename
std::string gMode;  // basename up to the first '_'
std::string gInherited;  // descriptors open when main() began

std::string linkOf(const std::string& p) {
    char buf[PATH_MAX];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::string("error: ") + strerror(errno);
    return std::string(buf, size_t(n));
}

std::string openFds() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return "?";
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd != self) fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    std::string s;
    for (int fd : fds) {
        if (!s.empty()) s += ' ';
        s += std::to_string(fd);
    }
    return s;
}

std::string fd3Type() {
    struct stat st;
    if (fstat(3, &st) != 0) return "closed";
    if (!S_ISSOCK(st.st_mode)) return "other";
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return "socket?";
    return type == SOCK_STREAM ? "socket" : "socket-other";
}

class TestLoop;

// Handler 1 and the loop share this dispatch.
class TestHandler : public vo::Handler {
public:
    explicit TestHandler(TestLoop* loop) : loop_(loop) {}
    message handleCmd(const message& req, u32 cmd) override;
    void loadPermData(const message& state) override {
        loaded_ = state;
        stateLoaded_ = !state.empty();
    }
    void savePermData(message& state) override {
        if (noState_) return;
        state.insert<std::string>(1, stateText_.empty()
                                         ? "pid=" + std::to_string(getpid())
                                         : stateText_);
    }

    TestLoop* loop_;
    message loaded_;
    bool stateLoaded_ = false;
    bool noState_ = false;
    std::string stateText_;
    std::vector<message> held_;
    u32 commands_ = 0;
    u32 idAtFirst_ = 0xffffffff;
};

class TestLoop : public vo::Looper {
public:
    TestLoop() : h1(this) {}
    message handleCmd(const message& req, u32 cmd) override { return h1.handleCmd(req, cmd); }
    bool filterMessage(message& msg) override {
        bool ctrl = msg.has<u32>(vo::SYS_CTRL) && !msg.hasVector<u32>(vo::SYS_FROM);
        u32 cmd = msg.get<u32>(vo::SYS_COMMAND, vo::CMD_NONE);
        u32 kind = msg.get<u32>(vo::SYS_KIND, 0);
        if (!ctrl && !isTestCmd(cmd) && kind != vo::KIND_REPLY && events.size() < 10000) {
            events.push_back(msg);
            if (msg.has<u32>(vo::SYS_FD)) {
                struct stat st;
                int fd = int(msg.get<u32>(vo::SYS_FD));
                events.back().insert<vo::u64>(KEY_FD_INODE,
                                              fstat(fd, &st) == 0 ? vo::u64(st.st_ino) : 0);
            }
        }
        return vo::Looper::filterMessage(msg);
    }
    bool canLeave() override { return !refuse && vo::Looper::canLeave(); }

    TestHandler h1;
    std::vector<message> events;
    bool refuse = false;
};

message TestHandler::handleCmd(const message& req, u32 cmd) {
    if (!isTestCmd(cmd)) return vo::Handler::handleCmd(req, cmd);
    ++commands_;
    if (idAtFirst_ == 0xffffffff) idAtFirst_ = loop_->ownId();
    message r;
    r.insert<u32>(1, u32(getpid()));
    r.insert<u32>(2, loop_->ownId());
    r.insert<std::string>(3, gName);
    r.insert<u32>(6, commands_);
    r.insert<message>(14, req);
    vo::Runner* run = loop_->runner();
    switch (cmd) {
    case CMD_INFO: {
        if (stateLoaded_) r.insert<message>(4, loaded_);
        r.insert<bool>(5, stateLoaded_);
        r.insert<std::string>(7, gInherited);
        r.insert<std::string>(8, linkOf("/proc/self/fd/1"));
        r.insert<std::string>(9, linkOf("/proc/self/fd/2"));
        r.insert<std::string>(10, linkOf("/proc/self/fd/0"));
        r.insert<std::string>(11, fd3Type());
        char cwd[PATH_MAX];
        r.insert<std::string>(12, getcwd(cwd, sizeof cwd) ? cwd : "?");
        r.insert<u32>(13, idAtFirst_);
        r.insert<u32>(15, u32(getppid()));
        break;
    }
    case CMD_ECHO:
        break;
    case CMD_EVENTS:
        r.insert_vector<message>(20, loop_->events);
        if (req.get<bool>(1, false)) loop_->events.clear();
        break;
    case CMD_LEAVE:
        loop_->setupLeave(req.get<u32>(1, 0));
        break;
    case CMD_QUIT:
        loop_->setKeepBroadcasts(req.get<bool>(1, false));
        loop_->setupLeave(req.get<u32>(2, 100));
        run->addTimer(1, [this] { loop_->shutdown(); });
        break;
    case CMD_EXIT: {
        int code = int(req.get<u32>(1, 0));
        run->addTimer(2, [code] { _exit(code); });
        break;
    }
    case CMD_CRASH: {
        int sig = int(req.get<u32>(1, SIGSEGV));
        run->addTimer(2, [sig] {
            signal(sig, SIG_DFL);
            kill(getpid(), sig);
            _exit(99);
        });
        break;
    }
    case CMD_HANG:
        run->addTimer(2, [] {
            for (;;) pause();
        });
        break;
    case CMD_HOLD:
        held_.push_back(req);
        return vo::noReply();
    case CMD_RELEASE: {
        r.insert<u32>(21, u32(held_.size()));
        std::vector<message> held;
        held.swap(held_);
        for (auto& h : held) {
            message a;
            a.insert<u32>(1, u32(getpid()));
            a.insert<u32>(2, loop_->ownId());
            a.insert<u32>(6, commands_);
            a.insert<message>(14, h);
            replyMessage(h, a);
        }
        break;
    }
    case CMD_SETSTATE:
        stateText_ = req.get<std::string>(1, "");
        noState_ = req.get<bool>(2, false);
        break;
    case CMD_REFUSE:
        loop_->refuse = req.get<bool>(1, true);
        break;
    case CMD_FORKHOLD: {
        pid_t child = fork();
        if (child == 0) {
            for (;;) pause();
        }
        r.insert<u32>(22, u32(child));
        break;
    }
    case CMD_SEND:
        loop_->writeMessage(req.get<message>(1));
        break;
    default:
        return vo::errorMsg(vo::ERR_NOT_SUPPORTED, "unknown test command");
    }
    if (gMode == "noping" && commands_ == 1)
        run->addTimer(2, [] {
            for (;;) pause();
        });
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    gInherited = openFds();
    std::string a0 = argc > 0 ? argv[0] : "testprog";
    size_t slash = a0.rfind('/');
    gName = slash == std::string::npos ? a0 : a0.substr(slash + 1);
    gMode = gName.substr(0, gName.find('_'));

    printf("testprog %s pid %d started\n", gName.c_str(), int(getpid()));
    fflush(stdout);
    fprintf(stderr, "testprog %s pid %d started (stderr)\n", gName.c_str(), int(getpid()));

    if (gMode == "early" && vo::isSandboxed()) {
        std::string marker = vo::sysPath("/ram/early." + gName);
        int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            close(fd);
            printf("testprog %s: leaving before READY\n", gName.c_str());
            fflush(stdout);
            _exit(0);
        }
    }
    if (gMode == "noready") {
        for (;;) pause();
    }
    if (gMode == "slow") usleep(1500 * 1000);

    static TestLoop loop;
    loop.addHandler(1, &loop.h1);
    vo::Runner* run = loop.runner();
    // The loader's state dump asks running programs for theirs.
    run->addSighandler(SIGUSR2, true, [](int) {
        printf("testprog %s pid %d: state dump (SIGUSR2), %zu messages recorded\n",
               gName.c_str(), int(getpid()), loop.events.size());
        fflush(stdout);
    });
    if (gMode == "stay") {
        run->addTimer(0, [] { loop.setupLeave(0); });
    } else if (gMode == "idle") {
        run->addTimer(0, [] { loop.setupLeave(1); });
    } else if (gMode == "keepbc") {
        loop.setKeepBroadcasts(true);
        run->addTimer(0, [] { loop.setupLeave(1); });
    }
    int rc = loop.run();
    printf("testprog %s pid %d leaving\n", gName.c_str(), int(getpid()));
    fflush(stdout);
    return rc;
}
