#include "vo/core/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace vo;

namespace {

// Runs passes until pred() holds or `ms` milliseconds passed.
template <class P>
bool runUntil(ThinRunner& r, P pred, u64 ms = 3000) {
    u64 end = monotonicMs() + ms;
    while (!pred()) {
        if (monotonicMs() > end) return false;
        r.runOnce(20);
    }
    return true;
}

struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        if (fd[0] >= 0) close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
};

struct Counter {
    int n = 0;
    void hit() { n++; }
};

}  // namespace

TEST(Runner, TimersRunInExpiryOrderFifoOnTies) {
    ThinRunner r;
    std::vector<int> order;
    u64 start = monotonicMs();
    std::vector<u64> at(5);
    r.addTimer(3, [&] { order.push_back(3); at[3] = monotonicMs(); });
    r.addTimer(1, [&] { order.push_back(1); at[1] = monotonicMs(); });
    r.addTimer(2, [&] { order.push_back(20); });
    r.addTimer(2, [&] { order.push_back(21); });
    r.addTimer(2, [&] { order.push_back(22); at[2] = monotonicMs(); });
    ASSERT_TRUE(runUntil(r, [&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{1, 20, 21, 22, 3}));
    // Never early; late by no more than a tick or two on an idle machine
    // (the bound is loose so that a busy CI machine does not flake).
    EXPECT_GE(at[1] - start, 10u);
    EXPECT_GE(at[2] - start, 20u);
    EXPECT_GE(at[3] - start, 30u);
    EXPECT_LT(at[3] - start, 30u + 500u);
}

TEST(Runner, ZeroTickTimerRunsOnTheNextPass) {
    ThinRunner r;
    int ran = 0;
    r.addTimer(0, [&] {
        ran++;
        // A 0-tick timer added by a timer waits for the next pass.
        r.addTimer(0, [&] { ran += 10; });
    });
    EXPECT_EQ(ran, 0);  // never inside addTimer
    r.runOnce(0);
    EXPECT_EQ(ran, 1);
    r.runOnce(0);
    EXPECT_EQ(ran, 11);
}

TEST(Runner, RemoveTimerByHandleAndByBinding) {
    ThinRunner r;
    Counter c, other;
    int plain = 0;
    TimerHandle h = r.addTimer(0, [&] { plain++; });
    EXPECT_TRUE(r.hasTimer(h));
    EXPECT_TRUE(r.removeTimer(h));
    EXPECT_FALSE(r.removeTimer(h));
    EXPECT_FALSE(r.hasTimer(h));
    r.addTimer(0, vo::bind(&c, &Counter::hit));
    r.addTimer(1, vo::bind(&c, &Counter::hit));
    r.addTimer(0, vo::bind(&other, &Counter::hit));
    EXPECT_TRUE(r.removeTimer(vo::bind(&c, &Counter::hit)));  // a fresh but equal binding
    EXPECT_FALSE(r.removeTimer(vo::bind(&c, &Counter::hit)));
    TimerFn lambda = [&] { plain++; };
    r.addTimer(0, lambda);
    EXPECT_FALSE(r.removeTimer(TimerFn([&] { plain++; })));  // another lambda: not the same
    r.runOnce(0);
    r.runOnce(20);
    EXPECT_EQ(c.n, 0);
    EXPECT_EQ(other.n, 1);
    EXPECT_EQ(plain, 1);
    // A timer removing a later timer of the same pass.
    TimerHandle later = 0;
    int laterRan = 0;
    r.addTimer(0, [&] { r.removeTimer(later); });
    later = r.addTimer(0, [&] { laterRan++; });
    r.runOnce(0);
    EXPECT_EQ(laterRan, 0);
}

TEST(Runner, SocketEventsAndRemovalDuringDispatch) {
    ThinRunner r;
    Pair a, b;
    std::vector<int> calls;
    // Both become readable; whichever runs first removes (and closes) the
    // other, so that one is never called for this pass's event.
    auto fn = [&](int fd, u32 ev) {
        calls.push_back(fd);
        EXPECT_TRUE(ev & EV_READ);
        int victim = fd == a.fd[0] ? b.fd[0] : a.fd[0];
        r.removeSocket(victim);
        char buf[8];
        (void)!read(fd, buf, sizeof buf);
    };
    r.addSocket(a.fd[0], EV_READ, fn);
    r.addSocket(b.fd[0], EV_READ, fn);
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    ASSERT_EQ(write(b.fd[1], "y", 1), 1);
    r.runOnce(100);
    EXPECT_EQ(calls.size(), 1u);
    r.runOnce(50);
    EXPECT_EQ(calls.size(), 1u);  // the removed one stays silent
}

TEST(Runner, ReusedFdNumberAfterRemovalIsNotCalledForTheOldEvent) {
    ThinRunner r;
    Pair a, b;
    int oldCalls = 0, newCalls = 0, firstCalls = 0;
    int reused = -1;
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    ASSERT_EQ(write(b.fd[1], "y", 1), 1);
    int bfd = b.fd[0];
    r.addSocket(a.fd[0], EV_READ, [&](int fd, u32) {
        firstCalls++;
        char c;
        (void)!read(fd, &c, 1);
        if (reused >= 0) return;
        // Replace b's registration while its event is pending in this pass.
        r.removeSocket(bfd);
        close(bfd);
        b.fd[0] = -1;
        int p[2];
        ASSERT_EQ(pipe(p), 0);  // likely gets bfd's number back
        reused = p[0];
        r.addSocket(p[0], EV_READ, [&](int, u32) { newCalls++; });
        close(p[1]);  // hang-up later, not in this pass
    });
    r.addSocket(bfd, EV_READ, [&](int, u32) { oldCalls++; });
    r.runOnce(100);
    // Either b ran before a (then it was called legitimately once) or it was
    // replaced first and its stale event was dropped.
    EXPECT_LE(oldCalls, 1);
    EXPECT_EQ(newCalls, 0);
    r.removeSocket(reused);
    close(reused);
}

TEST(Runner, WriteInterestAndHangUp) {
    ThinRunner r;
    Pair p;
    u32 got = 0;
    r.addSocket(p.fd[0], EV_WRITE, [&](int, u32 ev) { got |= ev; });
    r.runOnce(100);
    EXPECT_TRUE(got & EV_WRITE);
    got = 0;
    r.changeSocket(p.fd[0], EV_READ);
    close(p.fd[1]);
    p.fd[1] = -1;
    r.runOnce(100);
    EXPECT_TRUE(got & (EV_HUP | EV_READ));
    EXPECT_FALSE(got & EV_WRITE);
    r.removeSocket(p.fd[0]);
}

TEST(Runner, BeforeSleepHooksRunEachPassInOrder) {
    ThinRunner r;
    std::vector<int> order;
    Counter c;
    r.addBeforeSleep([&] { order.push_back(1); });
    r.addBeforeSleep([&] { order.push_back(2); });
    r.addBeforeSleep(vo::bind(&c, &Counter::hit));
    r.runOnce(0);
    r.removeBeforeSleep(vo::bind(&c, &Counter::hit));
    r.runOnce(0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(c.n, 1);
}

TEST(Runner, RunStopsAndRunsHooksBeforeFirstSleep) {
    ThinRunner r;
    int hooks = 0;
    r.addBeforeSleep([&] { hooks++; });
    r.addTimer(2, [&] { r.stop(); });
    r.run();
    EXPECT_TRUE(r.stopped());
    EXPECT_GE(hooks, 2);  // once before the first sleep, once after the timer pass
}

TEST(Runner, SignalsRunFromTheLoop) {
    Runner r;
    int got = 0;
    r.addSighandler(SIGUSR2, true, [&](int sig) {
        EXPECT_EQ(sig, SIGUSR2);
        got++;
    });
    // Several signals before the loop looks: one call per pass.
    kill(getpid(), SIGUSR2);
    kill(getpid(), SIGUSR2);
    EXPECT_EQ(got, 0);  // nothing runs inside the signal
    ASSERT_TRUE(runUntil(r, [&] { return got >= 1; }));
    EXPECT_EQ(got, 1);
    kill(getpid(), SIGUSR2);
    ASSERT_TRUE(runUntil(r, [&] { return got == 2; }));
    r.removeSighandler(SIGUSR2);
    // The default disposition is back.
    struct sigaction sa;
    sigaction(SIGUSR2, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(Runner, TimerObjectCancelsAndRearms) {
    Runner* r = getRunner();
    EXPECT_EQ(r, getRunner());
    int a = 0, b = 0;
    {
        Timer t(0, [&] { a++; });
        EXPECT_TRUE(t.pending());
    }  // cancelled
    Timer t(0, [&] { a++; });
    t = Timer(0, [&] { b++; });  // re-armed: the first one is cancelled
    r->runOnce(0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(t.pending());
    t.cancel();
}

TEST(Runner, Clocks) {
    u32 j = getJiffies();
    u64 ms = monotonicMs();
    usleep(30000);
    EXPECT_GE(getJiffies() - j, 2u);
    EXPECT_GE(monotonicMs() - ms, 30u);
    EXPECT_GT(getUptime(), 0u);
}
