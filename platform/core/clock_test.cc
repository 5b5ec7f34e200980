/*
 * Tests the clock functions, and the timers of ThinRunner under a SettableClock, which supplies
 * the time while it lives. The offset test runs this binary again in a child process, because the
 * offset is read once per process. The runner tests plan timers, move the clock by hand or let it
 * advance itself, and compare the order and time of the runs with the plan.
 */
#include "vo/core/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vo/core/runner.h"
#include "vo/testing/settable_clock.h"

using namespace vo;
using vo::test::SettableClock;

TEST(Clock, SettableClockDrivesEveryMonotonicReading) {
    SettableClock c;
    c.set(3600123);
    // 3600123 ms is 360012 jiffies of 10 ms and 3600 whole seconds; the remainders are dropped.
    EXPECT_EQ(monotonicMs(), 3600123u);
    EXPECT_EQ(getJiffies64(), 360012u);
    EXPECT_EQ(getJiffies(), 360012u);
    EXPECT_EQ(getUptime(), 3600u);
    // The 32-bit jiffies wrap; the 64-bit count goes on.
    c.set((u64(1) << 32) * 10 + 250);
    // (2^32 * 10 + 250) / 10 is 2^32 + 25, whose low 32 bits are 25.
    EXPECT_EQ(getJiffies(), 25u);
    EXPECT_EQ(getJiffies64(), (u64(1) << 32) + 25);
    // The wall clock moves with it.
    c.setWall(1700000000000);
    c.advance(2500);
    // The offset is part of the expected value, so the test also holds when VO_CLOCK_OFFSET is set
    // for the whole run.
    EXPECT_EQ(wallTimeMs(), 1700000002500 + wallClockOffset() * 1000);
    EXPECT_EQ(wallTime(), time_t(1700000002 + wallClockOffset()));
}

TEST(Clock, SystemClockIsBackWhenTheSettableOneGoes) {
    {
        // Leaving this scope destroys the clock, after which currentClock() must be null again.
        SettableClock c;
        c.set(5);
        EXPECT_EQ(monotonicMs(), 5u);
    }
    EXPECT_EQ(currentClock(), nullptr);
    EXPECT_GT(monotonicMs(), 5u);
    time_t t = time(nullptr);
    // The two clocks are read at different moments, so a difference of up to 2 s is accepted.
    EXPECT_LE(std::llabs(i64(wallTime()) - wallClockOffset() - i64(t)), 2);
}

TEST(Clock, OffsetTexts) {
    struct Case {
        const char* text;
        bool ok;
        i64 value;
    } cases[] = {
        {"86400", true, 86400}, {"-3600", true, -3600},
        {"+5", true, 5},        {"0", true, 0},
        {"", false, 0},         {"1.5", false, 0},
        {"10s", false, 0},      {" 5", false, 0},
        {"-", false, 0},        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // A value that no case expects, to show that a refused text leaves the output untouched.
        i64 v = 12345;
        EXPECT_EQ(parseClockOffset(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
    }
    i64 v;
    EXPECT_FALSE(parseClockOffset(nullptr, v));
}

// Run in a fresh process by the test below: the offset comes from the
// environment of the program's start.
TEST(Clock, OffsetFromTheEnvironmentChild) {
    const char* expect = getenv("VO_CLOCK_TEST_EXPECT");
    if (!expect) GTEST_SKIP() << "run by OffsetFromTheEnvironment";
    EXPECT_EQ(wallClockOffset(), atoll(expect));
    i64 d = i64(wallTime()) - i64(time(nullptr));
    EXPECT_LE(std::llabs(d - atoll(expect)), 2);
    EXPECT_EQ(currentClock(), nullptr);
}

TEST(Clock, OffsetFromTheEnvironment) {
    for (const char* off : {"864000", "-86400"}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("VO_CLOCK_OFFSET", off, 1);
            setenv("VO_CLOCK_TEST_EXPECT", off, 1);
            // A fork alone would inherit an offset that was already computed; exec starts with
            // fresh statics and reads the new environment.
            execl("/proc/self/exe", "clock_test",
                  "--gtest_filter=Clock.OffsetFromTheEnvironmentChild", nullptr);
            // Reached only if execl fails. Status 127 fails the parent's check, and _exit keeps
            // the child from running exit handlers copied from the parent.
            _exit(127);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "offset " << off;
    }
}

namespace {

struct Planned {
    u64 expiry;  // ms of the settable clock
    u64 seq;     // order of addTimer (FIFO on ties)
    int ran = 0;
    u64 ranAt = 0;
};

// 10,000 timers with expiries in [0, 50 s], many of them on the same tick.
std::vector<Planned> planTimers(ThinRunner& r, SettableClock& c, std::vector<size_t>& order) {
    // The fixed seed gives the same plan on every run, so a failure can be repeated.
    std::mt19937 rng(12);
    std::uniform_int_distribution<u32> ticks(0, 5000);
    std::vector<Planned> p(10000);
    for (size_t i = 0; i < p.size(); i++) {
        // At least 1429 of the 10,000 timers share tick 1234, so the order among equal expiries is
        // sure to be tested.
        u32 t = i % 7 == 0 ? 1234 : ticks(rng);  // every 7th on one tick
        // addTimer counts in ticks of 10 ms: tick 1234 falls due 12340 ms from now.
        p[i].expiry = c.now() + u64(t) * 10;
        p[i].seq = i;
        r.addTimer(t, [&p, &c, &order, i] {
            p[i].ran++;
            p[i].ranAt = c.now();
            order.push_back(i);
        });
    }
    return p;
}

void expectExpiryOrder(const std::vector<Planned>& p, const std::vector<size_t>& order) {
    ASSERT_EQ(order.size(), p.size());
    for (const Planned& t : p) ASSERT_EQ(t.ran, 1);
    // Checking neighbours is enough: if each pair is in strict order by expiry and then seq, so is
    // the whole list.
    for (size_t k = 1; k < order.size(); k++) {
        const Planned& a = p[order[k - 1]];
        const Planned& b = p[order[k]];
        ASSERT_TRUE(a.expiry < b.expiry || (a.expiry == b.expiry && a.seq < b.seq))
            << "timer " << order[k] << " ran after " << order[k - 1];
    }
}

}  // namespace

TEST(RunnerClock, TenThousandTimersRunOnceInExpiryOrderAsTheClockIsAdvanced) {
    SettableClock c;
    ThinRunner r;
    std::vector<size_t> order;
    auto start = std::chrono::steady_clock::now();
    std::vector<Planned> p = planTimers(r, c, order);
    const u64 t0 = c.now();
    // Uneven steps; after each, exactly the timers due by then have run.
    std::mt19937 rng(5);
    std::uniform_int_distribution<u32> step(1, 900);
    // The last possible expiry is t0 + 50000; the extra second makes sure the loop ends with all
    // timers due.
    while (c.now() < t0 + 50000 + 1000) {
        c.advance(step(rng));
        r.runOnce(0);
        for (const Planned& t : p) {
            ASSERT_EQ(t.ran, t.expiry <= c.now() ? 1 : 0)
                << "due at " << t.expiry << ", now " << c.now();
        }
    }
    expectExpiryOrder(p, order);
    for (const Planned& t : p) EXPECT_GE(t.ranAt, t.expiry);
    // 50 s of timers took no 50 s of real time: nothing slept.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    EXPECT_EQ(c.advancedBy(), 0u);  // manual mode: only the test moved it
}

TEST(RunnerClock, AutoAdvanceJumpsToEachExpiryWithoutSleeping) {
    SettableClock c;
    c.setAutoAdvance(true);
    ThinRunner r;
    std::vector<size_t> order;
    auto start = std::chrono::steady_clock::now();
    std::vector<Planned> p = planTimers(r, c, order);
    // The pass limit is twice the number of timers, so a runner that stops making progress fails
    // the order check instead of looping forever.
    for (int pass = 0; pass < 20000 && order.size() < p.size(); pass++) r.runOnce(-1);
    expectExpiryOrder(p, order);
    // The wait ended exactly at the next expiry: no timer ran late.
    for (const Planned& t : p) EXPECT_EQ(t.ranAt, t.expiry);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
}

TEST(RunnerClock, TimerAddedByATimerCountsFromTheClockOfItsAddition) {
    SettableClock c;
    ThinRunner r;
    u64 at = 0;
    // The outer timer runs at t0 + 100 ms and only then adds the inner one, which is due 50 ms
    // later, at t0 + 150.
    r.addTimer(10, [&] { r.addTimer(5, [&] { at = c.now(); }); });
    const u64 t0 = c.now();
    c.advance(100);
    r.runOnce(0);
    // At t0 + 149 the inner timer is still 1 ms short, so it must not have run.
    c.advance(49);
    r.runOnce(0);
    EXPECT_EQ(at, 0u);
    c.advance(1);
    r.runOnce(0);
    EXPECT_EQ(at, t0 + 150);
}

TEST(RunnerClock, WaitHookRunsBeforeEveryWait) {
    SettableClock c;
    ThinRunner r;
    int hooks = 0;
    // The hook is called once for each runOnce, with a zero timeout too: two hooks, but one idle
    // wait.
    c.setWaitHook([&] { hooks++; });
    r.runOnce(0);
    r.runOnce(10);
    EXPECT_EQ(hooks, 2);
    EXPECT_EQ(c.idleWaits(), 1u);  // runOnce(0) did not wait at all
}
