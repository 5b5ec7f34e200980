/*
 * Starts each configured program as a child process and follows it until both its exit and its
 * socket close have been seen. A message for a stopped program goes through deliverDead() to
 * start() and run(), which forks and enters WAITING. Control messages, the timers, onClose() and
 * onChildExit() then move state_ through setState(), which also arms or cancels the deadlines.
 * Whichever of close and exit comes second calls finish(), where the next start is decided. The
 * multi-instance variant adds a count of unanswered requests on top of the same path.
 */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <algorithm>

#include "bufops.h"
#include "startup.h"
#include "vo/bus/msgsocket.h"
#include "vo/core/sys.h"
#include "vo/device/device.h"

namespace loader {


// The count is cut to 32 bits and wraps, so a single value means nothing. Callers subtract two
// stamps as u32, which stays right across one wrap.
u32 clockTicks() {
    struct tms t;
    return u32(times(&t));
}

namespace {

// "/a/b/prog" gives "prog" and a path without a slash is returned whole. A path that ends in a
// slash gives an empty name, which print() then leaves out.
std::string baseName(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

Loader& theLoader() { return *Loader::instance(); }

// Writes a text on a descriptor of the child (no allocation after fork
// matters here: the loader has one thread).
void childSay(const char* s) {
    ssize_t n = write(2, s, strlen(s));
    (void)n;
    n = write(2, "\n", 1);
    (void)n;
}

// Closes every descriptor from `first` on.
void closeFrom(int first) {
#ifdef SYS_close_range
    // One call closes the whole range. When the kernel refuses it, the loop below does the same
    // work one descriptor at a time.
    if (syscall(SYS_close_range, unsigned(first), ~0U, 0) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    // sysconf() gives -1 when there is no fixed limit, and a huge limit would make the loop very
    // long, so both cases are cut to 1048576.
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (int fd = first; fd < max; ++fd) close(fd);
}

// Opens path on exactly descriptor `want` (the lower ones are taken).
bool openOn(const char* path, int flags, int want) {
    int fd = open(path, flags, 0644);
    if (fd < 0) return false;
    // open() returns the lowest free number, so with the lower ones in use it normally lands on
    // `want` by itself; dup2() covers the case where it does not.
    if (fd != want) {
        if (dup2(fd, want) < 0) return false;
        close(fd);
    }
    return true;
}

// Tells a death by signal from an exit using the wait status. Signal 11 with a core dump is 0x8b,
// which gives sig 11; exit code 1 is 0x100, above 255, so the result is false and sig stays
// untouched.
bool signalledBy(int status, int& sig) {
    int low = status & 0xffff;
    if (low >= 1 && low <= 255 && WIFSIGNALED(status)) {
        sig = WTERMSIG(status);
        return true;
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------------ StaticPeer

StaticPeer::StaticPeer(u32 id_, std::string path_, i32 logID_, bool restart_, bool ownGroup_,
                       bool critical_, bool ping_)
    : LocalPeer(id_),
      logID(logID_),
      path(std::move(path_)),
      pname(baseName(path)),
      restart(restart_),
      critical(critical_),
      ownGroup(ownGroup_),
      ping(ping_),
      lastActivity(clockTicks()) {}

StaticPeer::StaticPeer(const startup::ProgramDesc& d)
    : StaticPeer(d.id, d.path, d.logID, d.restart, d.ownGroup, d.critical, d.ping) {}

StaticPeer::~StaticPeer() = default;

void StaticPeer::print(std::ostream& os) const {
    os << "static( ";
    if (!pname.empty()) os << "pname=" << pname << " ";
    if (pid != -1) os << "pid=" << pid << " ";
    os << ") ";
    LocalPeer::print(os);
}

void StaticPeer::activate() { setState(DEAD); }

bool StaticPeer::needsStartDescriptor() const {
    return state_ != ZOMBIE && state_ != NEWBORN && !socketOpen();
}

bool StaticPeer::isRunning() const {
    return state_ == WAITING || state_ == READY || state_ == RUNNING || state_ == DELAYTERM;
}

// 0xffffffff means that no limit applies now: none is set, the program is not READY or RUNNING, or
// messages still wait. With timeout 500, lastActivity 1000 and now 1200 the result is 300; from
// 1500 on it is 0. The unsigned difference survives a wrap of the clock.
u32 StaticPeer::idleTimeLeft(u32 now) const {
    if (timeout == 0 || (state_ != READY && state_ != RUNNING) || queueSize() != 0)
        return 0xffffffff;
    u32 passed = now - lastActivity;
    return passed < timeout ? timeout - passed : 0;
}

bool StaticPeer::checkIdle(u32 now) {
    if (idleTimeLeft(now) == 0) return terminate();
    return false;
}

// Returns true while a mandatory stop is still open, that is in DELAYTERM and MUSTTERM. A refused
// stop is tried again once termRetryTimeout ticks have passed since DELAYTERM was entered.
bool StaticPeer::smallWatchdog(u32 now) {
    if (state_ == DELAYTERM) {
        if (now - lastDelayTerm >= termRetryTimeout) {
            logErr(bracketed() + " small watchdog retrying to terminate");
            // The state changes before TERM goes out, so that a TERMOK is recognised in onCtrl()
            // as the answer to a stop that was asked for.
            setState(MUSTTERM);
            sendTerm();
        }
        return true;
    }
    return state_ == MUSTTERM;
}

void StaticPeer::touch() { lastActivity = clockTicks(); }

bool StaticPeer::onCtrl(vo::message& msg, u32 code) {
    switch (code) {
    case vo::TERMOK: {
        keepBroadcasts = msg.get<u32>(vo::SYS_CTRL_ARG, 0) != 0;
        // Read before the base class handles the message, since that may change state_. Only a
        // TERMOK that answers a stop and is not turned down (keep is false) sets stopAccepted.
        bool asked = state_ == MUSTTERM || state_ == TRYTERM || state_ == FINISHING;
        bool keep = LocalPeer::onCtrl(msg, code);
        if (asked && !keep) stopAccepted = true;
        return keep;
    }
    case vo::SETUP:
        // A missing argument gives 0, no idle limit. A limit other than 0 also switches off the
        // automatic restart in finish(): such a program is started again only for queued messages.
        timeout = msg.get<u32>(vo::SYS_CTRL_ARG, 0);
        logErr(bracketed() + "SETUP timeout to:" + std::to_string(timeout));
        touch();
        theLoader().checkForFreeMemory();
        return true;
    case vo::PING:
        pong = true;
        return true;
    default:
        return LocalPeer::onCtrl(msg, code);
    }
}

// Hands the state saved by onTermOk() to the next run inside its confirmation. It is cleared even
// when it can not be unflattened, so it is offered to one run only.
void StaticPeer::addReadyData(vo::message& confirm) {
    if (keptState.empty()) return;
    vo::message state;
    if (state.unflatten(keptState)) confirm.insert<vo::message>(vo::CTRL_KEY_STATE, state);
    keptState.clear();
}

void StaticPeer::onTermOk(const vo::message& msg) {
    if (msg.has<vo::message>(vo::CTRL_KEY_STATE))
        keptState = msg.get<vo::message>(vo::CTRL_KEY_STATE).flatten();
}

// The single place where state_ changes, and the result may differ from `next`: ZOMBIE is never
// left, and an end during WAITING becomes ZOMBIE. Code that runs afterwards must test state_, not
// the value it passed.
void StaticPeer::setState(u32 next) {
    if (state_ != NEWBORN) logErr(bracketed() + " entering state " + stateName(next));
    if (ping) {
        if (next == RUNNING && state_ != RUNNING) {
            // Set as if an answer had come, so that the first timer, 60 s after RUNNING, sends a
            // PING instead of killing. A program that never answers is killed by the second timer,
            // 30 s later.
            pong = true;
            pingTimer_ = vo::Timer(PING_FIRST, [this] { onPingTimer(); });
        } else if (next != RUNNING && state_ == RUNNING) {
            pingTimer_.cancel();
        }
    }
    if (state_ == ZOMBIE) {
        logErr(bracketed() + " will stay in ZOMBIE (BITCH)");
        superviseState();
        return;
    }
    // A program that ends before READY would probably do so again, so it is given up, unless the
    // NOZOMB file exists. In ZOMBIE neither onClose() nor onChildExit() reaches finish(), so no
    // restart follows.
    if (state_ == WAITING && (next == DEAD || next == WAITSIG || next == FINISHING) &&
        !vo::fileExists(vo::sysPath("/ram/NOZOMB"))) {
        logOut(bracketed() + " becoming ZOMBIE, draining queue");
        drainQueueUnreachable();
        state_ = ZOMBIE;
        superviseState();
        return;
    }
    state_ = next;
    if (next == DELAYTERM) {
        lastDelayTerm = clockTicks();
        theLoader().armSmallWatchdogs();
    }
    superviseState();
}

// Called at the end of each path through setState(). A deadline that is already running is left
// alone, so entering the same state twice does not extend it. Timers count 10 ms ticks: 15000 ms
// becomes 1500.
void StaticPeer::superviseState() {
    if (state_ == WAITING) {
        if (!readyTimer_.pending())
            readyTimer_ = vo::Timer(READY_DEADLINE_MS / 10, [this] { onReadyDeadline(); });
    } else {
        readyTimer_.cancel();
    }
    if (state_ == FINISHING) {
        if (!finishingTimer_.pending())
            finishingTimer_ = vo::Timer(FINISHING_DEADLINE_MS / 10, [this] { onFinishingDeadline(); });
    } else {
        finishingTimer_.cancel();
    }
}

void StaticPeer::onReadyDeadline() {
    if (state_ != WAITING) return;
    logErr(bracketed() + " no READY " + std::to_string(READY_DEADLINE_MS / 1000) +
           " s after the start, killing it");
    // Only the signal is sent here; the state changes when the close and the exit arrive. The test
    // on pid matters because kill() with -1 or 0 reaches many processes and 1 is init. For a
    // critical program this SIGKILL leads to a reboot through rebootFor().
    if (pid > 1) kill(pid, SIGKILL);
}

void StaticPeer::onFinishingDeadline() {
    if (state_ != FINISHING) return;
    // Something the program left behind (a child of it) holds the other
    // end: the stop is complete without it.
    logErr(bracketed() + " connection still open " + std::to_string(FINISHING_DEADLINE_MS / 1000) +
           " s after the exit, closing it");
    // The old socket must go first: finish() may start a new run at once, and a later reset would
    // cut that run's connection.
    resetSocket();
    finish();
}

// The first quick end costs nothing. With quickEnds 2 the shift is 0 and the delay 1000 ms, 3
// gives 2000, 6 gives 16000, and 7 would give 32000 but is held at 30000. The bound on the shift
// keeps the product within 32 bits.
u32 StaticPeer::restartDelayMs() const {
    if (quickEnds <= 1) return 0;
    u32 shift = quickEnds - 2;
    if (shift >= 16) return RESTART_DELAY_MAX_MS;
    return std::min<u32>(RESTART_DELAY_FIRST_MS << shift, RESTART_DELAY_MAX_MS);
}

void StaticPeer::start(const char* why) {
    if (restartTimer_.pending()) return;  // the delayed restart is coming
    if (run()) return;
    logErr(bracketed() + why);
    // Nothing will answer them: the requests get their error now; the rest
    // waits for the next attempt.
    answerQueuedRequests();
}

u32 StaticPeer::deliverDead(vo::MessageBuf* buf, bool broadcast) {
    if (broadcast && !keepBroadcasts) {
        vo::MessageBuf::destroy(buf);
        return 0;
    }
    // A refused message is reported to the caller and starts nothing. Once queued, the result is 0
    // even when the start fails, because start() deals with the waiting requests itself.
    u32 rc = enqueue(buf, broadcast);
    if (rc != 0) return rc;
    if (!broadcast || queueSize() >= BROADCAST_START) {
        theLoader().checkForFreeMemory();
        if (state_ == DEAD) start(" run failed!");
    }
    return 0;
}

std::string StaticPeer::logDevice() const {
    if (logID == -1) return "/dev/null";
    return vo::sysPath("/dev/log" + std::to_string(logID));
}

std::string StaticPeer::executable() const {
    std::string found = vo::findFile(path, {vo::sysPath("/vorn/bin")});
    // When the search finds nothing the configured path is used as it is, so a missing program
    // shows up as an exec error in its log rather than as a failed run().
    return vo::sysPath(found.empty() ? path : found);
}

bool StaticPeer::run() {
    std::string head = bracketed() + " run! ";
    int sv[2];
    // The two descriptors come from the reserve kept for starts.
    theLoader().releaseReserve(2);
    // Both ends are close-on-exec so that programs started later do not inherit them; the child
    // lifts this for its own end only. Each way out of this function in the parent tops the
    // reserve up again.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        int e = errno;
        theLoader().topUpReserve();
        logErr(head + " socketpair failed, errno " + std::to_string(e));
        return false;
    }
    // Everything the child needs is made before the fork.
    const std::string exe = executable();
    const std::string logDev = logDevice();
    // A device has its log devices; in a sandbox the file is made when it
    // is missing, so that the program's own lines (an exec failure
    // included) are there to read.
    const int logFlags = O_WRONLY | O_APPEND | (vo::isSandboxed() && logID != -1 ? O_CREAT : 0);
    const std::string root = vo::sysPath("/");
    const bool group = ownGroup;

    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(sv[0]);
        close(sv[1]);
        theLoader().topUpReserve();
        logErr(head + " fork failed, errno " + std::to_string(e));
        return false;
    }
    if (child == 0) {
        // The child: nothing of the loader's survives but its own socket.
        // The loader's signal functions (which write to its loop's pipe)
        // must not run here: signals wait until the program is executed.
        sigset_t all;
        // Blocked first, then reset: a signal arriving between the two steps stays pending instead
        // of running one of the loader's functions in the child. Ignored signals keep that setting
        // through the exec.
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int s = 1; s < NSIG; ++s) {
            struct sigaction old {};
            if (sigaction(s, nullptr, &old) != 0) continue;
            if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) signal(s, SIG_DFL);
        }
        // The child's pid becomes its group number, which is what lets onChildExit() reach the
        // whole group with kill(-pid).
        if (group) setpgid(0, 0);
        if (chdir(root.c_str()) != 0) {
            if (chdir("/") != 0) _exit(1);
        }
        int end = sv[1];
        // The socket is moved to 3 before 0 to 2 are closed, since it may itself have one of those
        // numbers. If it is already on 3, dup2() would change nothing, so the close-on-exec flag
        // has to be removed by hand.
        if (end != 3) {
            if (dup2(end, 3) < 0) _exit(1);  // dup2 clears close-on-exec
            close(end);
        } else {
            fcntl(3, F_SETFD, 0);
        }
        // The three standard descriptors are freed and then opened in rising order, so each open()
        // gets the number wanted.
        close(0);
        close(1);
        close(2);
        closeFrom(4);
        if (!openOn("/dev/null", O_RDONLY, 0)) {
            childSay("stdin open failed");
            _exit(1);
        }
        // Output and errors open the log separately and so have their own offsets; O_APPEND keeps
        // one from writing over the other. A log that can not be opened costs the output, not the
        // start.
        if (!openOn(logDev.c_str(), logFlags, 1) &&
            !openOn("/dev/null", O_WRONLY, 1)) {
            childSay("stdout open failed");
            _exit(1);
        }
        if (!openOn(logDev.c_str(), logFlags, 2) &&
            !openOn("/dev/null", O_WRONLY, 2)) {
            childSay("stderr open failed");
            _exit(1);
        }
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited through exec, so without this the program would start with
        // its signals blocked, SIGTERM included.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(exe.c_str(), argv);
        std::string why = "exec " + exe + " failed: " + strerror(errno);
        childSay(why.c_str());
        // _exit() skips the exit handlers and buffered output copied from the loader. The parent
        // has counted this start as done, so a failed exec appears there as an exit with code 1
        // during WAITING.
        _exit(1);
    }
    logErr(head + " started, pid " + std::to_string(child));
    pid = child;
    // If the loader kept the child's end, the connection would stay open after the program's death
    // and its close would never be noticed.
    close(sv[1]);
    // What the previous run left behind is cleared here: an accepted stop must not make a later
    // unexpected exit look as if it had been asked for.
    stopAccepted = false;
    theLoader().addChild(child, this);
    if (!attachSocket(sv[0])) logErr(bracketed() + " can not attach socket");
    setState(WAITING);
    keepBroadcasts = false;
    startedAtMs_ = vo::monotonicMs();
    theLoader().topUpReserve();
    return true;
}

// In FINISHING the exit has already been reaped, so this close completes the stop. Otherwise the
// exit is still to come and onChildExit() completes it from WAITSIG.
void StaticPeer::onClose() {
    if (state_ == FINISHING) {
        finish();
    } else {
        setState(WAITSIG);
    }
}

// For a critical program, signal 11 gives true even during a stop and SIGTERM gives false. An
// exit, whatever its code, gives true only when it was not asked for.
bool StaticPeer::rebootFor(int status, bool asked) const {
    if (!critical) return false;
    int sig = 0;
    if (signalledBy(status, sig)) return sig != SIGTERM;
    if (WIFEXITED(status)) return !asked;
    return false;
}

void StaticPeer::criticalCrash() {
    logErr(bracketed() + " critical peer died, reboot");
    std::string marker = vo::sysPath("/rw/logs/critical_program_crash");
    // Only the existence of the marker counts, it is left empty. O_NOFOLLOW refuses a symbolic
    // link in its place, and the reboot is requested even if the marker can not be written.
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    } else {
        logErr(bracketed() + " can not write " + marker + ", errno " + std::to_string(errno));
    }
    vo::requestReboot();
}

void StaticPeer::onChildExit(int status) {
    if (state_ == DEAD) {
        logErr(bracketed() + " SIGCHLD while DEAD");
        return;
    }
    // Ends whatever the program left running in its own group, which could otherwise go on holding
    // the connection.
    if (ownGroup && pid > 1) kill(-pid, SIGKILL);
    int sig = 0;
    if (signalledBy(status, sig) && sig != SIGTERM) {
        vo::message notice;
        notice.insert_vector<u32>(vo::SYS_TO, {vo::ID_BROADCAST});
        notice.insert_vector<u32>(vo::SYS_FROM, {id});
        notice.insert<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
        notice.insert<u32>(vo::SYS_COMMAND, vo::CMD_DISCONNECTED);
        notice.insert<u32>(vo::SYS_CRASHED, 1);
        theLoader().postMessage(std::move(notice));
    }
    // Decided on how the process ended, before the restart decision can
    // start a new one.
    // A program that was sent TERM (idle stop, low memory, its own TERMREQ)
    // and ends by exiting was asked to.
    bool asked = stopAccepted || state_ == TRYTERM || state_ == MUSTTERM;
    endAsked_ = asked;
    // Worked out before finish(), which can call run() and thereby reset stopAccepted and the
    // state. The reboot itself comes last, after the stop has been recorded.
    bool reboot = rebootFor(status, asked);
    if (state_ == WAITSIG) {
        logErr(bracketed() + " finally got signal, status 0x" + hex(u32(status)));
        finish();
    } else {
        logErr(bracketed() + " died in state " + std::to_string(state_) + " with status 0x" +
               hex(u32(status)));
        setState(FINISHING);
    }
    if (reboot) criticalCrash();
}

// Needs endAsked_ from onChildExit(), which holds in both orders because the exit has always been
// reaped by now. The length of a run is measured up to this point, so time spent in FINISHING
// counts too.
void StaticPeer::finish() {
    setState(DEAD);
    // A run that ended on its own soon after its start counts towards the
    // restart delay; a long run or an end that was asked for clears it.
    const u64 now = vo::monotonicMs();
    if (endAsked_ || now - startedAtMs_ >= QUICK_END_MS) quickEnds = 0;
    else quickEnds++;
    const u32 delay = restartDelayMs();
    // Three reasons to start again: the restart flag with no idle limit, 50 or more queued
    // messages, or one ordinary message. It is computed before timeout is cleared, as it depends
    // on it; the next run has to send its own SETUP.
    bool again = (restart && timeout == 0) || queueSize() >= BROADCAST_START || queueHasOrdinary();
    if (!again) {
        timeout = 0;
        theLoader().checkForFreeMemory();
        return;
    }
    std::string line = bracketed() + " have to start again";
    if (queueSize() != 0) line += " as queue not empty";
    logErr(line);
    timeout = 0;
    // While this timer is pending start() returns at once, so messages that arrive only join the
    // queue and can not shorten the delay. 1000 ms is 100 timer ticks.
    if (delay) {
        logErr(bracketed() + " ended " + std::to_string(quickEnds) +
               " times in a row soon after its start, next start in " + std::to_string(delay) + " ms");
        // Messages queue meanwhile; the start comes when the delay is over.
        restartTimer_ = vo::Timer(delay / 10, [this] {
            if (state_ == DEAD) start(" run failed");
        });
    } else {
        start(" run failed");
    }
    theLoader().checkForFreeMemory();
}

// Each round checks the answer to the previous PING before sending the next, so a program has one
// full interval to reply.
void StaticPeer::onPingTimer() {
    if (state_ != RUNNING) return;
    if (pong) {
        pong = false;
        vo::message p;
        p.insert<u32>(vo::SYS_CTRL, vo::PING);
        writeCtrl(p);
        pingTimer_ = vo::Timer(PING_NEXT, [this] { onPingTimer(); });
        return;
    }
    logErr(bracketed() + " no answer to PING, killing");
    if (pid > 1) kill(pid, SIGKILL);
}

void StaticPeer::dumpXml(FILE* out, int indent, u32 key) const {
    fprintf(out, "%*s<StaticPeer name=\"%u\" name=\"%u\" policy=\"%u\" user=\"%s\" userId=\"%u\"\n%*s ",
            indent, "", key, id, policy, user.c_str(), userId, indent + 4, "");
    fprintf(out, "status=\"%s\" logID=\"%u\" pid=\"%d\" path=\"%s\"\n%*s pname=\"%s\" restart=\"%s\" ping=\"%s\" ",
            stateName(state_), u32(logID), int(pid), path.c_str(), indent + 4, "", pname.c_str(),
            restart ? "true" : "false", ping ? "true" : "false");
    fprintf(out, "timeout=\"%u\" lastActivity=\"%u\"\n%*s lastDelayTerm=\"%u\" termRetryTimeout=\"%u\">\n",
            timeout, lastActivity, indent + 4, "", lastDelayTerm, termRetryTimeout);
    fprintf(out, "%*s<queue size=\"%u\">\n", indent + 2, "", u32(queueSize()));
    fprintf(out, "%*s</queue>\n", indent + 2, "");
    dumpSocket(out, indent + 2);
    fprintf(out, "%*s<StaticPeer/>\n", indent, "");
    // SIGUSR2 ends a process that has not installed a function for it, so a program still in
    // WAITING is left out.
    if (pid > 1 && (state_ == READY || state_ == RUNNING || state_ == MUSTTERM ||
                    state_ == TRYTERM || state_ == DELAYTERM))
        kill(pid, SIGUSR2);
}

void StaticPeer::dumpChild(FILE* out, int indent, pid_t key) const {
    fprintf(out, "%*s<StaticPeer pid=\"%d\" pid=\"%d\" status=\"%s\"/>\n", indent, "", int(key),
            int(pid), stateName(state_));
}

// ------------------------------------------------------------------ MultiStaticPeer

void MultiStaticPeer::print(std::ostream& os) const {
    os << "multi ";
    StaticPeer::print(os);
}

u32 MultiStaticPeer::send(vo::message& msg, bool broadcast) {
    // Only requests that want a reply are counted, because onRx() takes one off for each reply;
    // counting others would leave the number too high for the rest of the run.
    if (msg.get<u32>(vo::SYS_KIND, 0) == vo::KIND_REQUEST && msg.get<bool>(vo::SYS_WANTREPLY, false))
        ++outstanding;
    return StaticPeer::send(msg, broadcast);
}

u32 MultiStaticPeer::sendBuf(vo::MessageBuf* buf, bool broadcast) {
    // Unflattened, counted by send(); a refusal is answered here.
    return Peer::sendBuf(buf, broadcast);
}

bool MultiStaticPeer::onFrame(vo::RxFrame& frame) { return onRx(frame.take()); }

bool MultiStaticPeer::onRx(vo::MessageBuf* buf) {
    vo::message m;
    if (!vo::MessageBuf::toMessage(buf, m)) {
        if (Loader::trace) logOut(name() + " onRx bad");
        return false;
    }
    if (Loader::trace) logOut(name() + " onRx ok " + m.dumpRedacted(""));
    // A control code without a sender list is meant for the loader itself and ends here.
    // Everything else is passed on under this peer's id and credentials and counts as activity.
    if (m.has<u32>(vo::SYS_CTRL) && !m.hasVector<u32>(vo::SYS_FROM))
        return onCtrl(m, m.get<u32>(vo::SYS_CTRL));
    // The test against 0 keeps a reply that matches no counted request from wrapping the counter
    // to 4294967295.
    if (m.get<u32>(vo::SYS_KIND, 0) == vo::KIND_REPLY && outstanding > 0) --outstanding;
    theLoader().postMessage(std::move(m), id, creds());
    touch();
    return true;
}

void MultiStaticPeer::setState(u32 next) {
    StaticPeer::setState(next);
    // Tests the state actually reached, since the base class may have chosen ZOMBIE instead.
    // Replies owed by a dead process will not come, so the next run starts from 0.
    if (state_ == DEAD) outstanding = 0;
}

}  // namespace loader
