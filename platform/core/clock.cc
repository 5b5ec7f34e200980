/*
 * Gives monotonic and wall time, read from the system clocks unless a Clock has been installed
 * with setClock. The coarser monotonic readings derive from monotonicMs and wallTime from
 * wallTimeMs, so an installed Clock steers them all. Wall time also gets an offset, taken from the
 * environment once per process.
 */
#include "vo/core/clock.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vo/core/lstream.h"

namespace vo {

namespace detail {
Clock* g_clock = nullptr;
}

void setClock(Clock* c) { detail::g_clock = c; }
Clock* currentClock() { return detail::g_clock; }

// ---------------------------------------------------------------- monotonic

u64 monotonicMs() {
    if (Clock* c = detail::g_clock) return c->nowMs();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000 + u64(ts.tv_nsec) / 1000000;
}

// A jiffy is 10 ms here; the 32-bit count below keeps the low bits and wraps after about 497 days.
u64 getJiffies64() { return monotonicMs() / 10; }
u32 getJiffies() { return u32(getJiffies64()); }
u32 getUptime() { return u32(monotonicMs() / 1000); }

// ---------------------------------------------------------------- wall clock

bool parseClockOffset(const char* text, i64& seconds) {
    if (!text || !*text) return false;
    const char* p = text;
    if (*p == '+' || *p == '-') p++;
    // strtoll would skip leading blanks, so a digit is required here: " 5" and "-" both fail.
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || !end || *end != 0) return false;
    // Keep the sum with any plausible time far from overflow.
    constexpr long long LIMIT = 1LL << 40;
    if (v > LIMIT || v < -LIMIT) return false;
    seconds = v;
    return true;
}

i64 wallClockOffset() {
    // Evaluated on the first call only; later changes to the environment have no effect.
    static const i64 offset = [] {
        const char* e = getenv("VO_CLOCK_OFFSET");
        i64 s = 0;
        if (!e || !*e) return i64(0);
        if (!parseClockOffset(e, s)) {
            lstream(TOPIC_PLATFORM, LOG_WARN)
                << "clock: VO_CLOCK_OFFSET \"" << e << "\" is not a number of seconds, ignored";
            return i64(0);
        }
        return s;
    }();
    return offset;
}

i64 wallTimeMs() {
    i64 ms;
    if (Clock* c = detail::g_clock) {
        ms = c->wallMs();
    } else {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ms = i64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    return ms + wallClockOffset() * 1000;
}

time_t wallTime() {
    // For example, -1500 ms gives -((1500 + 999) / 1000) = -2, where plain division would give -1.
    i64 ms = wallTimeMs();
    // Whole seconds, rounded down also before the epoch.
    return time_t(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

}  // namespace vo
