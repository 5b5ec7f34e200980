// ResolverLooper: the resolver program's one loop object, owner of every
// component.
//
// Lifetime (main.cc):
//   ResolverLooper* loop = new ResolverLooper;  // query ids, DoH client
//   loop->setup();      // policies, SIGUSR1, handlers, cache, listener,
//                       // logs, listeners, registration, stores, clock
//   say("run"); loop->run(); say("run out");
//   loop->teardown();   // clock, logs, listener, cache, handlers 4 1 3 2
//   delete loop; say("exit");
//
// Commands of the loop itself (policy bit 0x200 each):
//   3  resolve A     {3 name; optional 1 be32 / 9 addr6 server, 2 port
//                     (53), 12 bool no DNS over HTTPS}
//   6  resolve AAAA  as 3
//   4  reverse       {4 be32 address; optional 1, 9, 2, 12 as above}
// Immediate errors: ERR_MISSING_ARG "no name" / "no address", ERR_FAILED
// "bad name".  An accepted command starts a local query whose result is
// the reply (local_result.h).
//
// When a listener query of type A or AAAA completes while anyone is
// subscribed, each of its requesters is reported before its reply:
// RESOLVE {SYS_COMMAND 6, 3 the name without trailing dot, 4 be32 the
// requester's IPv4 address or 10 addr6 its IPv6 address}.  Replies carry
// the cached authority of the name and the glue of their records.
//
// Subscriptions to notification 6 (RESOLVE) are counted: "N subscribed to
// RESOLVE notifies", "unsubscribed from RESOLVE notifies, N left" (the
// count never goes below 0).
//
// Signal 16 (SIGUSR1): "lets leave" and setupLeave(100), whatever the
// listener's leave rule says.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "dns_cache.h"
#include "dns_config.h"
#include "dns_listener.h"
#include "doh_client.h"
#include "query.h"
#include "resolver_log.h"
#include "server_items.h"
#include "static_entries.h"
#include "vo/bus/looper.h"
#include "vo/core/allocator.h"
#include "vo/core/runner.h"

class ResolverLooper : public vo::Looper {
public:
    static constexpr vo::u32 CMD_RESOLVE = 3, CMD_REVERSE = 4, CMD_RESOLVE6 = 6;
    // The notification other programs subscribe to.
    static constexpr vo::u32 NOTIFY_RESOLVE = 6;
    static constexpr vo::u32 LOCAL_POLICY = 0x200;
    static constexpr vo::u32 CLOCK_TICKS = 100;
    static constexpr vo::u32 LEAVE_ASKED = 100;
    // Handler ids.
    static constexpr vo::u32 H_CACHE = 1, H_CONFIG = 2, H_STATIC = 3, H_SERVERS = 4;

    ResolverLooper();
    ~ResolverLooper() override;

    // Steps 2 to 11 of the program's start (see the top of this file).
    void setup();
    // The teardown after the loop returned.
    void teardown();

    vo::message handleCmd(const vo::message& req, vo::u32 cmd) override;
    void* onSubscribe(const vo::message& req, bool follow) override;
    void onUnsubscribe(const vo::message& req, void* cookie) override;

    // Recomputes the dynamic server list from the server items, the servers
    // in use and /rw/resolv.conf, and notifies the configuration's
    // subscribers.
    void updateServers();
    const std::vector<ServerEntry>& activeServers() const { return activeServers_; }
    vo::i32 resolveSubscribers() const { return resolveSubscribers_; }

    DnsConfigHolder& config() { return *config_; }
    ServerItemMap& serverItems() { return *servers_; }
    StaticEntryMap& staticEntries() { return *static_; }
    CacheListing& cacheListing() { return *listing_; }
    DnsListener& listener() { return listener_; }
    DnsCache& cache() { return cache_; }
    DohClient& doh() { return *doh_; }
    ResolverLogs& logs() { return *logs_; }
    size_t queryCount() const { return queries_.size(); }
    // The timeouts, the maximum TTL and the listener's limits of a newly
    // applied configuration.
    void applyLimits(const DnsConfig& cfg);

    // A question of a listener client (joins a running query with the same
    // type and byte-identical name).
    void clientQuery(const RequesterKey& key, const DnsMessage& request);

private:
    using u16 = vo::u16;
    vo::message localQuery(const vo::message& req, DnsName name, vo::u16 type);
    // Appends a listener client and writes "add req".
    bool infoOn() const { return logs_ && !logs_->info.muted(); }
    void addRequester(Query& q, const RequesterKey& key, vo::u16 flags);
    void resolveQuery(Query& q);
    void nextAttempt(vo::u32 id);
    void failAttempt(vo::u32 id);
    void sendAttempt(Query& q);
    void onAnswer(vo::u32 id, std::unique_ptr<DnsMessage> answer);
    void cacheAnswer(const Query& q, const DnsMessage& answer);
    void rotateServer(const Query& q);
    // "q www.example.com.:A:1f: ", the prefix of a query's lines.
    static std::string queryText(const Query& q);
    // The address lookup of a forward-to name for `parent` (type A or
    // AAAA): a running query for it, or a new child query.
    void queryAddress(Query& parent, const std::string& name, vo::u16 type);
    bool waitsFor(vo::u32 id, vo::u32 other, unsigned depth = 0) const;
    // The end of a query: its waiting queries go on, then finishQuery().
    void queryDone(vo::u32 id);
    void finishQuery(vo::u32 id);
    // Frees a query without any reply; its requesters are forgotten.
    void dropQuery(vo::u32 id);
    std::unique_ptr<Query> takeQuery(vo::u32 id);
    void clockTick();

    vo::Allocator queryIds_;
    std::map<vo::u32, std::unique_ptr<Query>> queries_;
    std::unique_ptr<DohClient> doh_;
    std::vector<ServerEntry> activeServers_;
    vo::i32 resolveSubscribers_ = 0;

    std::unique_ptr<CacheListing> listing_;
    std::unique_ptr<DnsConfigHolder> config_;
    std::unique_ptr<StaticEntryMap> static_;
    std::unique_ptr<ServerItemMap> servers_;

    DnsCache cache_;
    DnsListener listener_;
    std::unique_ptr<ResolverLogs> logs_;
    vo::Timer clock_;
    unsigned ticks_ = 0;
    vo::u32 serverTimeoutTicks_ = 200, queryTimeoutTicks_ = 1000;
};
