/*
 * Both readings start from the system clocks and then change only through the setters, or in
 * auto-advance after an idle wait. The constructor installs the object as the program's clock, and
 * the destructor puts back the one it replaced.
 */
#include "vo/testing/settable_clock.h"

#include <time.h>

namespace vo::test {

namespace {
u64 systemMonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000 + u64(ts.tv_nsec) / 1000000;
}
i64 systemWallMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return i64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

SettableClock::SettableClock()
    : now_(systemMonotonicMs()), wall_(systemWallMs()), previous_(vo::currentClock()) {
    vo::setClock(this);
}

SettableClock::~SettableClock() {
    // A clock installed later stays in place.
    if (vo::currentClock() == this) vo::setClock(previous_);
}

void SettableClock::set(u64 ms) {
    // Must run before now_ changes, since the signed step needs the old reading.
    wall_ += i64(ms) - i64(now_);
    now_ = ms;
}

int SettableClock::beforeWait(int ms) {
    if (hook_) {
        auto fn = hook_;  // the hook may replace itself
        fn();
    }
    return ms < 0 ? -1 : 0;
}

void SettableClock::afterWait(int ms, int ready) {
    if (ready != 0 || ms <= 0) return;
    idleWaits_++;
    if (!auto_) return;
    advance(u64(ms));
    advancedBy_ += u64(ms);
}

}  // namespace vo::test
