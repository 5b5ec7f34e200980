// testprog: the one small program the system tests have the loader start.
//
// It is installed under several names; what it does comes from the
// scenario the test wrote for that name (<root>/vorn/etc/scenario/<name>,
// format and directives in scenario.h): how late it sends READY, whether
// it leaves before READY, its leave value, whether broadcasts are kept for
// it, whether its loop stops answering, and a table of commands and
// replies.  Without a scenario it answers the test commands below and
// nothing else.  A scenario it cannot read or understand makes it print the
// error and exit with status 2 before READY.
//
// It prints "testprog <name> pid <pid> started" on standard output and
// standard error (the log device), records every message it receives that
// is neither a test command nor a reply (broadcasts, death notices,
// requests answered from the table), keeps a state text that it hands to
// the loader at TERMOK, reports the state it got back in READY_CONFIRM,
// and prints a line on SIGUSR2 (the loader's state dump asks running
// programs for theirs).
//
// Test commands (SYS_COMMAND, testprog.h), accepted on the loop's path
// [id] and on handler 1 [id, 1].  Every answer carries 1 pid, 2 own id,
// 3 name, 6 number of test commands received, 14 the request as it arrived.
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
// descriptor's inode in u64 key KEY_FD_INODE (0 when it was not open).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scenario.h"
#include "testprog.h"
#include "vo/bus/error.h"
#include "vo/core/clock.h"
#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/bus/message.h"
#include "vo/core/sys.h"

namespace {

using namespace testprog;
using vo::message;
using vo::u32;

bool isTestCmd(u32 c) { return c >= CMD_FIRST && c <= CMD_LAST; }

std::string gName;       // basename of argv[0]: the name it is installed as
std::string gInherited;  // descriptors open when main() began

// What the scenario asks for.
struct Settings {
    bool neverReady = false;
    u32 readyDelayMs = 0;
    bool earlyExit = false;
    int earlyStatus = 0;
    u32 earlyTimes = 1;
    bool leave = false;
    u32 leaveLimit = 0;
    bool keepBroadcasts = false;
    u32 silentAfter = 0;  // 0: never
    std::map<std::pair<u32, u32>, message> table;  // (handler, command) -> answer
};
Settings gSet;

// Reads the directives of testprog (scenario.h); false and err on anything
// it does not understand.
bool readSettings(const std::vector<scenario::Line>& lines, Settings& s, std::string& err) {
    for (const auto& l : lines) {
        std::string at = "line " + std::to_string(l.number) + ": " + l.word + ": ";
        auto fail = [&](const std::string& why) {
            err = at + why;
            return false;
        };
        auto count = [&](size_t lo, size_t hi) { return l.args.size() >= lo && l.args.size() <= hi; };
        u32 n = 0;
        if (l.word == "ready_delay") {
            if (!count(1, 1)) return fail("needs MS or never");
            if (l.args[0] == "never") {
                s.neverReady = true;
            } else if (scenario::parseU32(l.args[0], n)) {
                s.neverReady = false;
                s.readyDelayMs = n;
            } else {
                return fail("bad delay " + l.args[0]);
            }
        } else if (l.word == "early_exit") {
            if (!count(1, 2)) return fail("needs STATUS [TIMES]");
            u32 times = 1;
            if (!scenario::parseU32(l.args[0], n) || n > 255) return fail("bad status");
            if (l.args.size() == 2 && (!scenario::parseU32(l.args[1], times) || times == 0))
                return fail("bad count");
            s.earlyExit = true;
            s.earlyStatus = int(n);
            s.earlyTimes = times;
        } else if (l.word == "leave") {
            if (!count(1, 1) || !scenario::parseU32(l.args[0], n)) return fail("needs LIMIT");
            s.leave = true;
            s.leaveLimit = n;
        } else if (l.word == "keep_broadcasts") {
            if (!count(0, 0)) return fail("takes no argument");
            s.keepBroadcasts = true;
        } else if (l.word == "silent_after") {
            if (!count(1, 1) || !scenario::parseU32(l.args[0], n) || n == 0)
                return fail("needs a count of at least 1");
            s.silentAfter = n;
        } else if (l.word == "reply" || l.word == "error") {
            u32 handler = 0, cmd = 0;
            if (l.args.size() < 2 || !scenario::parseU32(l.args[0], handler) || handler == 0 ||
                !scenario::parseU32(l.args[1], cmd))
                return fail("needs HANDLER (from 1) and CMD");
            if (cmd >= CMD_FIRST && cmd <= CMD_LAST)
                return fail("command in the range of the test commands");
            message answer;
            if (l.word == "reply") {
                std::string why;
                if (!scenario::parseFields(l.args, 2, answer, why)) return fail(why);
            } else {
                u32 code = 0;
                if (!count(3, 4) || !scenario::parseU32(l.args[2], code))
                    return fail("needs HANDLER CMD CODE [TEXT]");
                answer = vo::errorMsg(code, l.args.size() == 4 ? l.args[3] : "");
            }
            if (!s.table.emplace(std::make_pair(handler, cmd), std::move(answer)).second)
                return fail("handler and command given twice");
        } else {
            return fail("unknown directive");
        }
    }
    return true;
}

// Leaves before READY when the scenario says so and this is one of the
// first earlyTimes starts in the root (markers /ram/early.<name>.<n>).
void maybeExitEarly() {
    if (!gSet.earlyExit) return;
    for (u32 i = 1; i <= gSet.earlyTimes; ++i) {
        std::string marker = vo::sysPath("/ram/early." + gName + "." + std::to_string(i));
        int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            close(fd);
            printf("testprog %s: leaving before READY\n", gName.c_str());
            fflush(stdout);
            _exit(gSet.earlyStatus);
        }
    }
}

// The scenario's answer to (handler, cmd), or null.
const message* tableAnswer(u32 handler, u32 cmd) {
    auto it = gSet.table.find({handler, cmd});
    return it == gSet.table.end() ? nullptr : &it->second;
}

// A handler other than 1 named in the scenario's table.
class TableHandler : public vo::Handler {
public:
    explicit TableHandler(u32 n) : n_(n) {}
    message handleCmd(const message& req, u32 cmd) override {
        if (const message* a = tableAnswer(n_, cmd)) return *a;
        return vo::Handler::handleCmd(req, cmd);
    }

private:
    u32 n_;
};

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
    if (!isTestCmd(cmd)) {
        if (const message* a = tableAnswer(1, cmd)) return *a;
        return vo::Handler::handleCmd(req, cmd);
    }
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
        r.insert<vo::u64>(16, vo::u64(vo::wallTime()));  // the program's wall clock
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
    if (gSet.silentAfter != 0 && commands_ == gSet.silentAfter)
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

    printf("testprog %s pid %d started\n", gName.c_str(), int(getpid()));
    fflush(stdout);
    fprintf(stderr, "testprog %s pid %d started (stderr)\n", gName.c_str(), int(getpid()));

    // Scenarios live under the sandbox root only.
    if (vo::isSandboxed()) {
        std::vector<scenario::Line> lines;
        std::string path = scenario::pathFor(gName), err;
        if (!scenario::load(path, lines, err) || !readSettings(lines, gSet, err)) {
            fprintf(stderr, "testprog %s: scenario %s: %s\n", gName.c_str(), path.c_str(),
                    err.c_str());
            return 2;
        }
    }
    maybeExitEarly();
    if (gSet.neverReady) {
        for (;;) pause();
    }
    if (gSet.readyDelayMs) {
        timespec ts{time_t(gSet.readyDelayMs / 1000), long(gSet.readyDelayMs % 1000) * 1000000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }

    static std::map<u32, TableHandler> tables;  // outlives the loop
    static TestLoop loop;
    loop.addHandler(1, &loop.h1);
    for (const auto& [key, answer] : gSet.table) {
        u32 n = key.first;
        if (n != 1 && !tables.count(n)) loop.addHandler(n, &tables.try_emplace(n, n).first->second);
    }
    vo::Runner* run = loop.runner();
    // The loader's state dump asks running programs for theirs.
    run->addSighandler(SIGUSR2, true, [](int) {
        printf("testprog %s pid %d: state dump (SIGUSR2), %zu messages recorded\n",
               gName.c_str(), int(getpid()), loop.events.size());
        fflush(stdout);
    });
    if (gSet.keepBroadcasts) loop.setKeepBroadcasts(true);
    if (gSet.leave) run->addTimer(0, [] { loop.setupLeave(gSet.leaveLimit); });
    int rc = loop.run();
    printf("testprog %s pid %d leaving\n", gName.c_str(), int(getpid()));
    fflush(stdout);
    return rc;
}
