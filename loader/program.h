// The programs that the loader starts: StaticPeer (one described program)
// and MultiStaticPeer (one instance of a multi-instance program).
//
// A program is registered DEAD and started on the first ordinary message
// for it: a local stream socket pair, the child's end on descriptor 3,
// standard input "/dev/null", standard output and error on its log device.
//
// States (LocalPeer::State) and what happens to messages for the program:
//   NEWBORN    created, not registered                     refused
//   DEAD       registered, no process                      queued; starts it
//   WAITING    process started, READY awaited              queued
//   READY      READY received, READY_CONFIRM sent          written
//   RUNNING    RUNNING reported, or an idle stop refused   written
//   MUSTTERM   the program must end; TERM sent             queued
//   TRYTERM    the loader asked it to end; TERM sent       queued
//   DELAYTERM  it refused to end while it must; retried    written
//   WAITSIG    connection closed, exit awaited             queued
//   FINISHING  exit reaped, the connection's close awaited queued
//   ZOMBIE     dead for good (ended before READY)          refused
//
// A stop is complete when both the connection has closed and the exit has
// been reaped, in either order; then the program is DEAD and the restart
// decision runs (finish()).
//
// Idle limits, activity stamps and the retry interval of refused stops
// count clock ticks of times(); the ping timer counts runner ticks (10 ms).
//
// Supervision beyond the states (README, "Supervision"): a program that
// has not sent READY READY_DEADLINE_MS after its start is killed (and ends
// as any program that ends before READY); one whose exit has been reaped
// while its connection stays open (a child of it holds the socket) has the
// connection closed FINISHING_DEADLINE_MS later, which completes the stop.
// A program that ends on its own soon after its start (within
// QUICK_END_MS) again and again is restarted (restart decision) at once
// the first time, then only after a delay that doubles from
// RESTART_DELAY_FIRST_MS up to RESTART_DELAY_MAX_MS, messages for it
// waiting in its queue; a run that lasts QUICK_END_MS or longer, or an end
// the loader asked for, ends that.
#pragma once

#include <sys/types.h>

#include <string>

#include "loader.h"
#include "peer.h"
#include "vo/core/runner.h"
#include "vo/core/types.h"

namespace loader {

namespace startup {
struct ProgramDesc;
}

// The clock of idle limits: times(), in clock ticks.
u32 clockTicks();

class StaticPeer : public LocalPeer, public Child {
public:
    StaticPeer(u32 id, std::string path, i32 logID, bool restart, bool ownGroup, bool critical,
               bool ping);
    // From a description: logID is the description's, else its id.
    explicit StaticPeer(const startup::ProgramDesc& d);
    ~StaticPeer() override;

    // "static( pname=... pid=... ) " then the LocalPeer description.
    void print(std::ostream& os) const override;
    // Registered: DEAD.
    void activate() override;
    bool isAlive() const override { return true; }
    // WAITING, READY, RUNNING and DELAYTERM.
    bool isRunning() const override;
    bool wantsBroadcast() const override { return true; }
    u32 idleTimeLeft(u32 now) const override;
    bool checkIdle(u32 now) override;
    bool smallWatchdog(u32 now) override;
    void dumpXml(FILE* out, int indent, u32 key) const override;

    void onClose() override;
    void touch() override;
    bool onCtrl(vo::message& msg, u32 code) override;
    void addReadyData(vo::message& confirm) override;
    void onTermOk(const vo::message& msg) override;
    void setState(u32 newState) override;
    // DEAD: a broadcast copy is dropped unless keepBroadcasts; anything
    // else is queued, and an ordinary message (or the 50th frame) starts the
    // program.
    u32 deliverDead(vo::MessageBuf* buf, bool broadcast) override;
    // A program is never closed for being slow to read: it is only refused.
    bool closeWhenStuck() const override { return false; }
    // What was forwarded to a program that died before it could be written
    // goes to its next run, as what comes after its death does.
    bool keepsUnsent() const override { return true; }
    bool isProgram() const override { return true; }
    // No connection, and not ZOMBIE: a start would need descriptors.
    bool needsStartDescriptor() const override;

    // Child: the exit of the process (wait status).
    void onExit(int status) override { onChildExit(status); }
    void dumpChild(FILE* out, int indent, pid_t key) const override;

    // Starts the process; whether it was started.  Takes the descriptors
    // it needs from the loader's reserve.
    virtual bool run();
    // Starts the program now (nothing while a delayed restart is coming);
    // a start that fails answers the queued requests ERR_UNREACHABLE (the
    // rest stays queued for the next attempt).  `why` is the log line of a
    // failure (" run failed!", " run failed").
    void start(const char* why);
    void onChildExit(int status);
    // The stop is complete: DEAD and the restart decision.
    void finish();
    // The ping timer fired.
    void onPingTimer();

    // ---- the record ----
    i32 logID;
    pid_t pid = -1;
    std::string path;
    std::string pname;
    bool restart;
    bool critical;
    bool ownGroup;
    bool ping;
    bool pong = false;
    u32 timeout = 0;           // idle limit (clock ticks), 0 for none
    u32 lastActivity;
    u32 lastDelayTerm = 0;
    u32 termRetryTimeout = 500;
    vo::bytes keptState;       // flattened state of the last TERMOK
    bool keepBroadcasts = false;
    // The loader accepted this process's TERMOK: it ends because it was
    // asked to (no reboot for a critical program).
    bool stopAccepted = false;

    static constexpr size_t BROADCAST_START = 50;  // queued copies that start a program
    static constexpr u32 PING_FIRST = 6000;        // runner ticks
    static constexpr u32 PING_NEXT = 3000;
    static constexpr u32 READY_DEADLINE_MS = 15000;
    static constexpr u32 FINISHING_DEADLINE_MS = 5000;
    static constexpr u32 QUICK_END_MS = 10000;
    static constexpr u32 RESTART_DELAY_FIRST_MS = 1000;
    static constexpr u32 RESTART_DELAY_MAX_MS = 30000;

    // Consecutive runs that ended on their own within QUICK_END_MS.
    u32 quickEnds = 0;
    // The delay before the next start (0: none), and whether a delayed
    // start is waiting.
    u32 restartDelayMs() const;
    bool startPending() const { return restartTimer_.pending(); }

    // The log device of the program's output.
    std::string logDevice() const;
    // The executable that run() starts.
    std::string executable() const;
    // Whether a critical program that ended with this wait status has the
    // device rebooted: killed by a signal other than SIGTERM, or exited
    // when the loader had not asked it to stop (`asked`).
    bool rebootFor(int status, bool asked) const;

protected:
    void criticalCrash();
    // Arms or cancels the READY and FINISHING deadlines for the state.
    void superviseState();
    void onReadyDeadline();
    void onFinishingDeadline();
    vo::Timer pingTimer_;
    vo::Timer readyTimer_;
    vo::Timer finishingTimer_;
    vo::Timer restartTimer_;
    u64 startedAtMs_ = 0;   // monotonic time of the last start
    bool endAsked_ = false;  // the last end was asked for (TERM sent or TERMOK)
};

class MultiStaticPeer : public StaticPeer {
public:
    using StaticPeer::StaticPeer;

    // "multi " then the StaticPeer description.
    void print(std::ostream& os) const override;
    // A request that wants a reply counts one more outstanding request.
    u32 send(vo::message& msg, bool broadcast) override;
    // Unflattened and handed to send().
    u32 sendBuf(vo::MessageBuf* buf, bool broadcast) override;
    // Every frame is unflattened (no fast path); a reply counts one
    // outstanding request less.
    bool onRx(vo::MessageBuf* buf) override;
    // Requests and replies are counted on the message path: no frame goes
    // straight to or from an instance.
    bool onFrame(vo::RxFrame& frame) override;
    LocalPeer* asLocal() override { return nullptr; }
    void setState(u32 newState) override;
    u32 outstandingRequests() const override { return outstanding; }

    u32 outstanding = 0;
};

}  // namespace loader
