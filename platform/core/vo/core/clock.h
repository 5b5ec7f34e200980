// The process's time: one monotonic source behind the runner's timers,
// jiffies (ticks of 10 ms) and the uptime, and one wall-clock source for
// dates (certificates, SNMP, logs).
//
// Production reads CLOCK_MONOTONIC and CLOCK_REALTIME.  A test replaces
// both with a Clock of its own (setClock); the runner then computes expiry
// and waits through it, so a settable clock decides when timers are due
// and whether waiting takes real time (see clockWait).
//
// VO_CLOCK_OFFSET (seconds, optionally signed: "86400", "-3600") is read
// once, at the first reading of the wall clock, and added to every wall
// clock reading: a system test starts a program in the future or the past
// through the real loader.  A value that is not a whole number is ignored
// with a warning.  The offset never touches the monotonic source.
#pragma once

#include <ctime>

#include "vo/core/types.h"

namespace vo {

// ---- monotonic source ----
// Milliseconds on the monotonic clock.
u64 monotonicMs();
// Ticks of 10 ms on the monotonic clock (the 32-bit count wraps).
u64 getJiffies64();
u32 getJiffies();
// Whole seconds of the monotonic clock (the time since boot).
u32 getUptime();

// ---- wall clock ----
// Seconds and milliseconds since the epoch, with the offset.
time_t wallTime();
i64 wallTimeMs();
// The offset in seconds (VO_CLOCK_OFFSET, 0 when unset).
i64 wallClockOffset();
// Parses an offset text; false for anything but an optionally signed
// decimal number of seconds.
bool parseClockOffset(const char* text, i64& seconds);

// A replacement time source.  Its readings must never go backwards.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds of the monotonic source.
    virtual u64 nowMs() = 0;
    // Milliseconds since the epoch (before the offset).
    virtual i64 wallMs() = 0;
    // The loop is about to block for at most ms milliseconds (-1: until a
    // descriptor is ready); the result is how long it really blocks.
    virtual int beforeWait(int ms) { return ms; }
    // The wait of beforeWait(ms) returned `ready` (its count of ready
    // descriptors; negative: interrupted).
    virtual void afterWait(int ms, int ready) {}
};

// Installs c as the process's time source (nullptr: the system clock).
// The caller keeps ownership and uninstalls it before destroying it.
void setClock(Clock* c);
Clock* currentClock();

namespace detail {
extern Clock* g_clock;
}

// Blocks in wait(realMs) for at most ms milliseconds (-1: no limit) of the
// current clock; wait is the blocking call (poll, epoll_wait) and returns
// its count of ready descriptors.  With the system clock this is wait(ms).
template <class Wait>
int clockWait(int ms, Wait&& wait) {
    Clock* c = detail::g_clock;
    if (!c) return wait(ms);
    int n = wait(c->beforeWait(ms));
    c->afterWait(ms, n);
    return n;
}

}  // namespace vo
