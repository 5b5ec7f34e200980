// The event loop of every program: sockets, one-shot timers in ticks of
// 10 ms, before-sleep hooks and signal functions run from the loop.
//
// Time is the process's clock (vo/core/clock.h: monotonicMs(), getJiffies(),
// getUptime() live there): a timer is due when that clock reached its
// expiry, and the loop's wait goes through clockWait, so a test clock
// decides both.
//
// One pass: epoll_wait; socket events in the order reported (the signal
// pipe last); due timers in expiry order (FIFO on ties); before-sleep hooks
// in registration order; then the flushes requested during the pass (see
// Flushable), after every hook, so that whatever a hook queued goes out in
// the same pass whatever the order in which hooks were registered.  A 0-tick timer runs on the next pass, never inside
// addTimer: one added by a socket function runs in the same pass's timer
// phase, one added by a timer or hook in the following pass.  run() also
// runs the hooks once before its first sleep.  A socket removed during a
// pass is never called again for that pass's events, even if its fd number
// is reused.  Event bits: EPOLLIN -> 1, EPOLLOUT -> 4, EPOLLERR -> 1|0x10,
// EPOLLHUP -> 0x10 (level-triggered).
//
// Signals: the handler only writes the signal number to a non-blocking
// close-on-exec self-pipe; the loop reads it after the pass's socket events
// and calls each signal's function once per pass (coalesced).  Signal masks
// are not touched, so started programs inherit none.  One runner per
// process handles signals (the last one that called addSighandler).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "vo/core/clock.h"
#include "vo/core/function.h"
#include "vo/core/types.h"

namespace vo {

// Socket event bits (poll values): 1 readable, 4 writable, 0x10 hang-up.
enum : u32 { EV_READ = 1, EV_WRITE = 4, EV_HUP = 0x10 };

using SocketFn = vo::function<void(int fd, u32 revents)>;
using TimerFn = vo::function<void()>;
using TimerHandle = u64;  // non-zero

class ThinRunner;

// An object with work that must follow every before-sleep hook of a pass
// (a socket writing what the hooks queued).  ThinRunner::requestFlush(f)
// has f->flush() called once at the end of the pass, after the before-sleep
// hooks (also at the end of the hooks run() runs before its first sleep);
// a flush requested while the flushes run is run in the same phase.  A
// pending request is cancelled when the object is destroyed, and forgotten
// when the runner is destroyed.
class Flushable {
public:
    virtual void flush() = 0;
    bool flushRequested() const { return flushRunner_ != nullptr; }

protected:
    Flushable() = default;
    Flushable(const Flushable&) = delete;
    Flushable& operator=(const Flushable&) = delete;
    ~Flushable();

private:
    friend class ThinRunner;
    ThinRunner* flushRunner_ = nullptr;
};

class ThinRunner {
public:
    ThinRunner();
    virtual ~ThinRunner();
    ThinRunner(const ThinRunner&) = delete;
    ThinRunner& operator=(const ThinRunner&) = delete;

    // Watches fd for the bits of `events` (EV_READ | EV_WRITE); hang-up and
    // errors are always reported.  Replaces an earlier registration of fd.
    void addSocket(int fd, u32 events, SocketFn fn);
    void changeSocket(int fd, u32 events);
    void removeSocket(int fd);

    // One-shot timer `ticks` x 10 ms from now.
    TimerHandle addTimer(u32 ticks, TimerFn fn);
    // Removes a pending timer; false when it already ran or was removed.
    bool removeTimer(TimerHandle h);
    // Removes every pending timer made from the same binding as fn.
    bool removeTimer(const TimerFn& fn);
    bool hasTimer(TimerHandle h) const;

    // Runs before every sleep, in registration order.
    void addBeforeSleep(TimerFn fn);
    void removeBeforeSleep(const TimerFn& fn);

    // Has f->flush() run once after this pass's before-sleep hooks (see
    // Flushable); a no-op while a request of f is pending.
    void requestFlush(Flushable* f);
    void cancelFlush(Flushable* f);

    // Runs passes until stop() is called.
    void run();
    // Runs one pass; waits at most timeoutMs (-1: until something happens).
    void runOnce(int timeoutMs = -1);
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }

protected:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool stopped_ = false;
};

class Runner : public ThinRunner {
public:
    // fn runs from the loop after `sig` arrived (coalesced: once per pass).
    // With restart true the handler is installed with SA_RESTART.
    void addSighandler(int sig, bool restart, vo::function<void(int)> fn);
    void removeSighandler(int sig);
};

// The process's one runner.
Runner* getRunner();

// A one-shot timer that is cancelled when destroyed and re-armed by
// assignment: `t = Timer(100, fn)`.
class Timer {
public:
    Timer() = default;
    Timer(u32 ticks, TimerFn fn);
    Timer(Timer&& o) noexcept;
    Timer& operator=(Timer&& o) noexcept;
    ~Timer();
    void cancel();
    bool pending() const;

private:
    TimerHandle h_ = 0;
};


}  // namespace vo
