// Test support: a clock the test sets and advances (vo/core/clock.h).
//
//   vo::test::SettableClock clock;         // installed until destroyed
//   r.addTimer(100, fn);
//   clock.advance(999);  r.runOnce(0);     // not yet due
//   clock.advance(1);    r.runOnce(0);     // fn runs
//
// It starts at the system clock's readings, so timers made before it keep
// their place; the wall clock then has the system's milliseconds too, so a
// test that counts whole seconds of wallTime() sets it first (setWall to a
// whole second).  Waiting never takes real time for the clock's sake: a wait
// with a limit polls the descriptors and returns at once.  In manual mode
// (the default) the time then stands still until the test moves it; with
// autoAdvance on, a wait that found nothing ready moves the clock by its
// whole limit, so a loop that only waits for timers runs through them as
// if the time had passed (a time-out of 60 s in a few passes).  A wait
// without a limit blocks for real (only a descriptor can end it).
//
// A wait hook runs before every wait of the loop (also inside a
// synchronous exchange): a test double answers there what the code under
// test sent.
#pragma once

#include <functional>

#include "vo/core/clock.h"

namespace vo::test {

class SettableClock : public vo::Clock {
public:
    SettableClock();
    ~SettableClock() override;
    SettableClock(const SettableClock&) = delete;
    SettableClock& operator=(const SettableClock&) = delete;

    // The monotonic reading; set() moves the wall clock by the same step.
    u64 now() const { return now_; }
    void set(u64 ms);
    void advance(u64 ms) { set(now_ + ms); }
    void advanceTicks(u64 ticks) { advance(ticks * 10); }
    // The wall clock (before VO_CLOCK_OFFSET), in ms since the epoch.
    void setWall(i64 ms) { wall_ = ms; }
    i64 wall() const { return wall_; }

    void setAutoAdvance(bool on) { auto_ = on; }
    bool autoAdvance() const { return auto_; }
    void setWaitHook(std::function<void()> fn) { hook_ = std::move(fn); }

    // Waits that found nothing ready, and the time they moved the clock.
    u64 idleWaits() const { return idleWaits_; }
    u64 advancedBy() const { return advancedBy_; }

    u64 nowMs() override { return now_; }
    i64 wallMs() override { return wall_; }
    int beforeWait(int ms) override;
    void afterWait(int ms, int ready) override;

private:
    u64 now_;
    i64 wall_;
    bool auto_ = false;
    std::function<void()> hook_;
    vo::Clock* previous_;
    u64 idleWaits_ = 0, advancedBy_ = 0;
};

}  // namespace vo::test
