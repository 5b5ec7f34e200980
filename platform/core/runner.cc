#include "vo/core/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "vo/core/lstream.h"

namespace vo {

// ---------------------------------------------------------------- signals

namespace {

// Write end of the signal pipe of the runner that handles signals.
std::atomic<int> g_sigWrite{-1};

extern "C" void onSignal(int sig) {
    int saved = errno;
    int fd = g_sigWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        unsigned char b = static_cast<unsigned char>(sig);
        ssize_t r = write(fd, &b, 1);  // a full pipe already holds a wake-up
        (void)r;
    }
    errno = saved;
}

u32 toBits(u32 ep) {
    u32 r = 0;
    if (ep & EPOLLIN) r |= EV_READ;
    if (ep & EPOLLOUT) r |= EV_WRITE;
    if (ep & EPOLLERR) r |= EV_READ | EV_HUP;
    if (ep & EPOLLHUP) r |= EV_HUP;
    return r;
}

u32 toEpoll(u32 bits) {
    u32 r = 0;
    if (bits & EV_READ) r |= EPOLLIN;
    if (bits & EV_WRITE) r |= EPOLLOUT;
    return r;
}

constexpr u32 SIGNAL_GEN = 0xffffffff;  // generation tag of the signal pipe

}  // namespace

// ---------------------------------------------------------------- ThinRunner

struct ThinRunner::Impl {
    struct Reg {
        u32 events;
        SocketFn fn;
        u32 gen;
    };
    struct TimerEntry {
        TimerHandle h;
        TimerFn fn;
    };
    struct Hook {
        TimerFn fn;
        bool removed = false;
    };
    using TimerKey = std::pair<u64, u64>;  // (expiry ms, sequence)

    int ep = -1;
    u32 nextGen = 1;
    std::unordered_map<int, std::shared_ptr<Reg>> regs;
    std::map<TimerKey, TimerEntry> timers;
    std::unordered_map<TimerHandle, TimerKey> byHandle;
    u64 nextSeq = 1;
    std::vector<std::shared_ptr<Hook>> hooks;
    // Requested flushes, and the batch being run (null: cancelled).
    std::vector<Flushable*> flushes, flushing;

    // Signals (Runner only).
    int sigRead = -1, sigWrite = -1;
    std::map<int, vo::function<void(int)>> sigFns;
    std::map<int, struct sigaction> sigOld;

    void ctl(int fd, u32 events, u32 gen) {
        epoll_event ev{};
        ev.events = toEpoll(events);
        ev.data.u64 = (u64(gen) << 32) | u32(fd);
        if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0) return;
        if (errno == ENOENT && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return;
        lstream(TOPIC_PLATFORM, LOG_ERROR)
            << "runner: epoll_ctl fd " << fd << ": " << strerror(errno);
    }

    void dispatchSignals() {
        unsigned char buf[64];
        bool seen[256] = {};
        std::vector<int> order;
        for (;;) {
            ssize_t n = read(sigRead, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; i++)
                if (!seen[buf[i]]) {
                    seen[buf[i]] = true;
                    order.push_back(buf[i]);
                }
        }
        for (int sig : order) {
            auto it = sigFns.find(sig);
            if (it == sigFns.end()) continue;
            auto fn = it->second;  // the function may remove itself
            fn(sig);
        }
    }

    void runTimers() {
        if (timers.empty()) return;
        u64 now = monotonicMs();
        // Only timers that exist when this phase starts run in it; timers
        // added by a timer function wait for the next pass.
        u64 lastSeq = nextSeq - 1;
        std::vector<TimerHandle> due;
        for (auto& [key, e] : timers) {
            if (key.first > now) break;
            if (key.second <= lastSeq) due.push_back(e.h);
        }
        for (TimerHandle h : due) {
            auto hk = byHandle.find(h);
            if (hk == byHandle.end()) continue;  // removed by an earlier timer
            auto it = timers.find(hk->second);
            TimerFn fn = std::move(it->second.fn);
            timers.erase(it);
            byHandle.erase(hk);
            fn();
        }
    }

    void runHooks() {
        // Hooks added by a hook run from the next pass on.
        auto snapshot = hooks;
        for (auto& h : snapshot)
            if (!h->removed) h->fn();
        hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [](auto& h) { return h->removed; }),
                    hooks.end());
        runFlushes();
    }

    void runFlushes() {
        while (!flushes.empty()) {
            flushing.swap(flushes);
            for (size_t i = 0; i < flushing.size(); i++) {
                Flushable* f = flushing[i];
                if (!f) continue;
                flushing[i] = nullptr;
                f->flushRunner_ = nullptr;
                f->flush();
            }
            flushing.clear();
        }
    }

    int timeoutFor(int cap) const {
        if (timers.empty()) return cap;
        u64 now = monotonicMs();
        u64 first = timers.begin()->first.first;
        long long t = first <= now ? 0 : (long long)(first - now);
        if (t > 0x7fffffff) t = 0x7fffffff;
        if (cap >= 0 && cap < t) t = cap;
        return int(t);
    }
};

ThinRunner::ThinRunner() : impl_(std::make_unique<Impl>()) {
    impl_->ep = epoll_create1(EPOLL_CLOEXEC);
    if (impl_->ep < 0)
        lstream(TOPIC_PLATFORM, LOG_CRIT) << "runner: epoll_create1: " << strerror(errno);
}

ThinRunner::~ThinRunner() {
    if (impl_->sigWrite >= 0) {
        for (auto& [sig, old] : impl_->sigOld) sigaction(sig, &old, nullptr);
        int expect = impl_->sigWrite;
        g_sigWrite.compare_exchange_strong(expect, -1);
        close(impl_->sigRead);
        close(impl_->sigWrite);
    }
    for (auto* v : {&impl_->flushes, &impl_->flushing})
        for (Flushable* f : *v)
            if (f) f->flushRunner_ = nullptr;
    if (impl_->ep >= 0) close(impl_->ep);
}

void ThinRunner::addSocket(int fd, u32 events, SocketFn fn) {
    if (fd < 0) return;
    auto& slot = impl_->regs[fd];
    if (slot) slot->gen = 0;  // an old registration never runs again
    u32 gen = impl_->nextGen++;
    if (impl_->nextGen == SIGNAL_GEN) impl_->nextGen = 1;
    slot = std::make_shared<Impl::Reg>(Impl::Reg{events, std::move(fn), gen});
    impl_->ctl(fd, events, gen);
}

void ThinRunner::changeSocket(int fd, u32 events) {
    auto it = impl_->regs.find(fd);
    if (it == impl_->regs.end()) return;
    it->second->events = events;
    impl_->ctl(fd, events, it->second->gen);
}

void ThinRunner::removeSocket(int fd) {
    auto it = impl_->regs.find(fd);
    if (it == impl_->regs.end()) return;
    it->second->gen = 0;
    impl_->regs.erase(it);
    epoll_ctl(impl_->ep, EPOLL_CTL_DEL, fd, nullptr);  // may be closed already
}

TimerHandle ThinRunner::addTimer(u32 ticks, TimerFn fn) {
    u64 seq = impl_->nextSeq++;
    Impl::TimerKey key{monotonicMs() + u64(ticks) * 10, seq};
    impl_->timers.emplace(key, Impl::TimerEntry{seq, std::move(fn)});
    impl_->byHandle.emplace(seq, key);
    return seq;
}

bool ThinRunner::removeTimer(TimerHandle h) {
    auto it = impl_->byHandle.find(h);
    if (it == impl_->byHandle.end()) return false;
    impl_->timers.erase(it->second);
    impl_->byHandle.erase(it);
    return true;
}

bool ThinRunner::removeTimer(const TimerFn& fn) {
    bool any = false;
    for (auto it = impl_->timers.begin(); it != impl_->timers.end();) {
        if (it->second.fn.sameBinding(fn)) {
            impl_->byHandle.erase(it->second.h);
            it = impl_->timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

bool ThinRunner::hasTimer(TimerHandle h) const { return impl_->byHandle.count(h) != 0; }

void ThinRunner::addBeforeSleep(TimerFn fn) {
    auto h = std::make_shared<Impl::Hook>();
    h->fn = std::move(fn);
    impl_->hooks.push_back(std::move(h));
}

void ThinRunner::removeBeforeSleep(const TimerFn& fn) {
    for (auto& h : impl_->hooks)
        if (!h->removed && h->fn.sameBinding(fn)) h->removed = true;
}

void ThinRunner::requestFlush(Flushable* f) {
    if (!f || f->flushRunner_) return;
    f->flushRunner_ = this;
    impl_->flushes.push_back(f);
}

void ThinRunner::cancelFlush(Flushable* f) {
    if (!f || f->flushRunner_ != this) return;
    f->flushRunner_ = nullptr;
    for (auto* v : {&impl_->flushes, &impl_->flushing})
        for (Flushable*& p : *v)
            if (p == f) p = nullptr;
}

Flushable::~Flushable() {
    if (flushRunner_) flushRunner_->cancelFlush(this);
}

void ThinRunner::runOnce(int timeoutMs) {
    Impl& I = *impl_;
    epoll_event evs[64];
    int n = clockWait(I.timeoutFor(timeoutMs),
                      [&](int realMs) { return epoll_wait(I.ep, evs, 64, realMs); });
    if (n < 0 && errno != EINTR)
        lstream(TOPIC_PLATFORM, LOG_ERROR) << "runner: epoll_wait: " << strerror(errno);
    bool signalled = false;
    for (int i = 0; i < n; i++) {
        u32 gen = u32(evs[i].data.u64 >> 32);
        int fd = int(u32(evs[i].data.u64));
        if (gen == SIGNAL_GEN) {
            signalled = true;
            continue;
        }
        auto it = I.regs.find(fd);
        if (it == I.regs.end() || it->second->gen != gen) continue;  // removed or replaced
        std::shared_ptr<Impl::Reg> reg = it->second;
        u32 bits = toBits(evs[i].events);
        reg->fn(fd, bits);
    }
    if (signalled) I.dispatchSignals();
    I.runTimers();
    I.runHooks();
}

void ThinRunner::run() {
    stopped_ = false;
    // Work queued before the loop starts is done before it first sleeps.
    impl_->runHooks();
    while (!stopped_) runOnce(-1);
}

// ---------------------------------------------------------------- Runner

void Runner::addSighandler(int sig, bool restart, vo::function<void(int)> fn) {
    Impl& I = *impl_;
    if (I.sigRead < 0) {
        int p[2];
        if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
            lstream(TOPIC_PLATFORM, LOG_ERROR) << "runner: signal pipe: " << strerror(errno);
            return;
        }
        I.sigRead = p[0];
        I.sigWrite = p[1];
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = (u64(SIGNAL_GEN) << 32) | u32(I.sigRead);
        epoll_ctl(I.ep, EPOLL_CTL_ADD, I.sigRead, &ev);
    }
    g_sigWrite.store(I.sigWrite);
    I.sigFns[sig] = std::move(fn);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    struct sigaction old {};
    if (sigaction(sig, &sa, &old) != 0) {
        lstream(TOPIC_PLATFORM, LOG_ERROR)
            << "runner: sigaction " << sig << ": " << strerror(errno);
        I.sigFns.erase(sig);
        return;
    }
    I.sigOld.emplace(sig, old);  // keeps the first (original) disposition
}

void Runner::removeSighandler(int sig) {
    Impl& I = *impl_;
    auto it = I.sigOld.find(sig);
    if (it != I.sigOld.end()) {
        sigaction(sig, &it->second, nullptr);
        I.sigOld.erase(it);
    }
    I.sigFns.erase(sig);
}

Runner* getRunner() {
    static Runner* r = new Runner;  // lives as long as the process
    return r;
}

// ---------------------------------------------------------------- Timer

Timer::Timer(u32 ticks, TimerFn fn) : h_(getRunner()->addTimer(ticks, std::move(fn))) {}

Timer::Timer(Timer&& o) noexcept : h_(o.h_) { o.h_ = 0; }

Timer& Timer::operator=(Timer&& o) noexcept {
    if (this != &o) {
        cancel();
        h_ = o.h_;
        o.h_ = 0;
    }
    return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
    if (h_) getRunner()->removeTimer(h_);
    h_ = 0;
}

bool Timer::pending() const { return h_ && getRunner()->hasTimer(h_); }

}  // namespace vo
