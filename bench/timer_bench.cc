// Timers scheduled and run per second through the runner, with the
// production clock, beside the runner as it was before its time source
// became replaceable (a copy of that runner's timer and wait path is kept
// below, in namespace before).
//
//   timer_bench [-r REPS] [-n TIMERS]
//
// Workloads, each run REPS times (default 15, TIMERS 1000000) alternately
// on both runners, the best of each kept:
//   due       batches of 1000 timers of 0 ticks, each batch run by one pass
//   mixed     the same while 2000 long timers stay pending (post time-outs)
//             and each pass re-arms 100 of them (remove + add)
// Prints timers per second of both and the ratio now/before (aim >= 0.95).
#include <errno.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vo/core/runner.h"

using vo::u32;
using vo::u64;

namespace before {

using vo::TimerFn;
using vo::TimerHandle;

// Out of line, as the runner's call into the clock always was.
__attribute__((noinline)) u64 monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000 + u64(ts.tv_nsec) / 1000000;
}

// The previous runner's timers, wait and pass (sockets, hooks and flushes
// reduced to the empty checks they cost when there are none).
class ThinRunner {
public:
    ThinRunner() { ep = epoll_create1(EPOLL_CLOEXEC); }
    ~ThinRunner() { close(ep); }

    TimerHandle addTimer(u32 ticks, TimerFn fn) {
        u64 seq = nextSeq++;
        TimerKey key{monotonicMs() + u64(ticks) * 10, seq};
        timers.emplace(key, TimerEntry{seq, std::move(fn)});
        byHandle.emplace(seq, key);
        return seq;
    }
    bool removeTimer(TimerHandle h) {
        auto it = byHandle.find(h);
        if (it == byHandle.end()) return false;
        timers.erase(it->second);
        byHandle.erase(it);
        return true;
    }
    void runOnce(int timeoutMs) {
        epoll_event evs[64];
        int n = epoll_wait(ep, evs, 64, timeoutFor(timeoutMs));
        if (n < 0 && errno != EINTR) perror("epoll_wait");
        for (int i = 0; i < n; i++) {
        }
        runTimers();
        runHooks();
    }

private:
    struct TimerEntry {
        TimerHandle h;
        TimerFn fn;
    };
    using TimerKey = std::pair<u64, u64>;
    int ep = -1;
    std::map<TimerKey, TimerEntry> timers;
    std::unordered_map<TimerHandle, TimerKey> byHandle;
    u64 nextSeq = 1;
    std::vector<std::shared_ptr<TimerFn>> hooks;
    std::vector<void*> flushes;

    void runTimers() {
        if (timers.empty()) return;
        u64 now = monotonicMs();
        u64 lastSeq = nextSeq - 1;
        std::vector<TimerHandle> due;
        for (auto& [key, e] : timers) {
            if (key.first > now) break;
            if (key.second <= lastSeq) due.push_back(e.h);
        }
        for (TimerHandle h : due) {
            auto hk = byHandle.find(h);
            if (hk == byHandle.end()) continue;
            auto it = timers.find(hk->second);
            TimerFn fn = std::move(it->second.fn);
            timers.erase(it);
            byHandle.erase(hk);
            fn();
        }
    }
    void runHooks() {
        auto snapshot = hooks;
        for (auto& h : snapshot) (*h)();
        while (!flushes.empty()) flushes.clear();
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

}  // namespace before

namespace {

struct Counter {
    u64 n = 0;
    void hit() { n++; }
};

// Timers per second of one workload on runner R.
template <class R>
double due(u64 total) {
    R r;
    Counter c;
    vo::TimerFn fn = vo::bind(&c, &Counter::hit);
    auto t0 = std::chrono::steady_clock::now();
    for (u64 done = 0; done < total; done += 1000) {
        for (int i = 0; i < 1000; i++) r.addTimer(0, fn);
        r.runOnce(0);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (c.n != total)
        fprintf(stderr, "due: ran %llu of %llu\n", (unsigned long long)c.n,
                (unsigned long long)total);
    return double(total) / s;
}

template <class R>
double mixed(u64 total) {
    R r;
    Counter c;
    vo::TimerFn fn = vo::bind(&c, &Counter::hit);
    vo::TimerFn never([] {});
    std::vector<vo::TimerHandle> pending;
    for (int i = 0; i < 2000; i++) pending.push_back(r.addTimer(6000 + u32(i), never));
    size_t next = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (u64 done = 0; done < total; done += 1000) {
        for (int i = 0; i < 1000; i++) r.addTimer(0, fn);
        for (int i = 0; i < 100; i++) {
            r.removeTimer(pending[next]);
            pending[next] = r.addTimer(6000 + u32(next), never);
            next = (next + 1) % pending.size();
        }
        r.runOnce(0);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (c.n != total)
        fprintf(stderr, "mixed: ran %llu of %llu\n", (unsigned long long)c.n,
                (unsigned long long)total);
    return double(total) / s;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 15;
    u64 n = 1000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-r"))
            reps = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "-n"))
            n = strtoull(argv[i + 1], nullptr, 10);
        else {
            fprintf(stderr, "usage: timer_bench [-r REPS] [-n TIMERS]\n");
            return 2;
        }
    }
    if (reps < 1 || n < 1000) return 2;
    struct Row {
        const char* name;
        double (*now)(u64);
        double (*old)(u64);
    } rows[] = {
        {"due", due<vo::ThinRunner>, due<before::ThinRunner>},
        {"mixed", mixed<vo::ThinRunner>, mixed<before::ThinRunner>},
    };
    printf("%-8s %16s %16s %8s\n", "workload", "now timers/s", "before timers/s", "ratio");
    bool ok = true;
    for (const Row& row : rows) {
        double bestNow = 0, bestOld = 0;
        for (int k = 0; k < reps; k++) {
            // Alternate the order so that neither side always runs warm.
            if (k % 2) {
                bestOld = std::max(bestOld, row.old(n));
                bestNow = std::max(bestNow, row.now(n));
            } else {
                bestNow = std::max(bestNow, row.now(n));
                bestOld = std::max(bestOld, row.old(n));
            }
        }
        double ratio = bestNow / bestOld;
        ok = ok && ratio >= 0.95;
        printf("%-8s %16.0f %16.0f %8.3f\n", row.name, bestNow, bestOld, ratio);
    }
    printf("aim: ratio >= 0.95 -- %s\n", ok ? "met" : "NOT met");
    return 0;
}
