// The agent's reply cache against the bus exchange it saves: the same row
// request (CMD_GETALL of [24,2]) asked through cachedExchangeMessage while
// its entry is fresh (hits), and through exchangeMessage to the system
// service's stand-in under the real loader.  Prints both rates and their
// ratio; the aim is a hit at least 20 times cheaper than an exchange.
//
// Run by run_cache_bench.sh, which starts the loader and the stand-in under
// a sandbox root of their own (VO_ROOT); the bench is a local client of
// that loader.
//
//   cache_bench [SECONDS]    time given to each of the two runs (default 2)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "snmplooper.h"
#include "vo/bus/error.h"
#include "vo/testing/settable_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    double budget = argc > 1 ? atof(argv[1]) : 2.0;
    if (budget <= 0) budget = 2.0;
    SnmpLooper agent;
    vo::message req;
    req.insert_vector<vo::u32>(vo::SYS_TO, {vo::ID_SYSTEM, 2});
    req.insert<vo::u32>(vo::SYS_COMMAND, vo::CMD_GETALL);

    // The first exchange starts the stand-in.
    vo::message first = agent.exchangeMessage(req, 0);
    if (vo::isError(first)) {
        fprintf(stderr, "cache_bench: [24,2] does not answer: %s\n", vo::getError(first).c_str());
        return 1;
    }
    size_t rows = first.getVector<vo::message>(vo::OBJ_LIST).size();

    unsigned long exchanges = 0;
    Clock::time_point t0 = Clock::now(), t1;
    do {
        for (int i = 0; i < 100; i++) {
            if (vo::isError(agent.exchangeMessage(req, 0))) {
                fprintf(stderr, "cache_bench: exchange failed\n");
                return 1;
            }
            exchanges++;
        }
        t1 = Clock::now();
    } while (seconds(t0, t1) < budget);
    double exchangeRate = exchanges / seconds(t0, t1);

    // The cache's clock stands still, so that every lookup finds the entry
    // fresh; the rate is taken on the real clock.
    vo::test::SettableClock frozen;
    bool hit = false;
    agent.cachedExchangeMessage(req, false, &hit);
    unsigned long hits = 0;
    t0 = Clock::now();
    do {
        for (int i = 0; i < 10000; i++) {
            vo::message r = agent.cachedExchangeMessage(req, false, &hit);
            if (!hit) {
                fprintf(stderr, "cache_bench: a lookup missed\n");
                return 1;
            }
            hits++;
        }
        t1 = Clock::now();
    } while (seconds(t0, t1) < budget);
    double hitRate = hits / seconds(t0, t1);

    printf("request: CMD_GETALL [24,2], %zu rows, %zu bytes flattened\n", rows, first.max_length());
    printf("%-28s %12.0f /s  (%lu in %.1f s)\n", "exchange through the loader", exchangeRate,
           exchanges, double(exchanges) / exchangeRate);
    printf("%-28s %12.0f /s  (%lu in %.1f s)\n", "cache hit", hitRate, hits,
           double(hits) / hitRate);
    double ratio = hitRate / exchangeRate;
    printf("hit / exchange: %.1fx (aim: at least 20x) %s\n", ratio,
           ratio >= 20 ? "ok" : "BELOW AIM");
    return 0;
}
