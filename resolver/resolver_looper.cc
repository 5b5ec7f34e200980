#include "resolver_looper.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include "local_result.h"
#include "vo/bus/error.h"
#include "vo/core/clock.h"
#include "vo/core/text.h"

using vo::message;
using vo::u32;

ResolverLooper::ResolverLooper()
    : queryIds_(1, 0xfffffffe),
      doh_(std::make_unique<DohClient>("", false)),
      listener_([this](u32 idle) { setupLeave(idle); }) {}

ResolverLooper::~ResolverLooper() {
    if (runner()) runner()->removeSighandler(SIGUSR1);
    // Handlers go before the loop part: a query or a DoH client never
    // outlives them.
    teardown();
    queries_.clear();
}

void ResolverLooper::setup() {
    // 2. Resolving for other programs needs policy bit 0x200.
    for (u32 cmd : {CMD_RESOLVE, CMD_RESOLVE6, CMD_REVERSE}) getPolicies().add_policy(cmd, LOCAL_POLICY);

    // 3. Asked to leave: the loader may stop the idle program.
    runner()->addSighandler(SIGUSR1, true, [this](int) {
        say("lets leave");
        setupLeave(LEAVE_ASKED);
    });

    // 4. The handlers.
    config_ = std::make_unique<DnsConfigHolder>(*this);
    static_ = std::make_unique<StaticEntryMap>();
    listing_ = std::make_unique<CacheListing>();
    servers_ = std::make_unique<ServerItemMap>(*this);

    // 5. The cache.
    cache_.setLimit(DnsCache::DEFAULT_LIMIT);

    // 6. The listener: nothing open yet, the session sweep running.
    listener_.start();

    // 7. Logs and the clock.
    logs_ = std::make_unique<ResolverLogs>();
    listener_.now = vo::wallTime();
    srand(unsigned(listener_.now));

    // 8. Port 53 on, hotspot off, 512-byte packets, before the
    // configuration is loaded.
    listener_.openListeners(true, false, 0, 512);

    // 9. Registration.
    addHandler(H_CONFIG, config_.get());
    addHandler(H_CACHE, listing_.get());
    addHandler(H_STATIC, static_.get());
    addHandler(H_SERVERS, servers_.get());

    // 10. Stored configuration and static entries.
    config_->init();
    static_->init();

    // 11. The clock.
    clock_ = vo::Timer(CLOCK_TICKS, [this] { clockTick(); });
}

void ResolverLooper::clockTick() {
    listener_.now = vo::wallTime();
    clock_ = vo::Timer(CLOCK_TICKS, [this] { clockTick(); });
}

void ResolverLooper::teardown() {
    clock_.cancel();
    logs_.reset();
    listener_.stopSweep();
    listener_.closeAll();
    cache_.clearLru();
    for (u32 id : {H_SERVERS, H_CACHE, H_STATIC, H_CONFIG})
        if (findHandler(id)) removeHandler(id);
    servers_.reset();
    listing_.reset();
    static_.reset();
    config_.reset();
}

// ---------------------------------------------------------------- commands

message ResolverLooper::handleCmd(const message& req, u32 cmd) {
    switch (cmd) {
    case CMD_RESOLVE:
    case CMD_RESOLVE6: {
        if (!req.has<std::string>(localkey::NAME))
            return vo::errorMsg(vo::ERR_MISSING_ARG, "no name");
        const std::string text = req.get<std::string>(localkey::NAME);
        say((cmd == CMD_RESOLVE ? "cmd_resolve: " : "cmd_resolve6: ") + text);
        std::optional<DnsName> name = nameFromText(text);
        if (!name) return vo::errorMsg(vo::ERR_FAILED, "bad name");
        if (cmd == CMD_RESOLVE) {
            std::string dump = vo::niceHexDump(name->data(), name->size());
            if (!dump.empty() && dump.back() == '\n') dump.pop_back();
            say("xxx: " + dump);
        }
        return localQuery(req, std::move(*name), cmd == CMD_RESOLVE ? dns::TYPE_A : dns::TYPE_AAAA);
    }
    case CMD_REVERSE: {
        if (!req.has<vo::be32>(localkey::ADDRESS))
            return vo::errorMsg(vo::ERR_MISSING_ARG, "no address");
        vo::IPAddr addr(req.get<vo::be32>(localkey::ADDRESS).s_addr);
        say("cmd_reverse: " + addr.str());
        return localQuery(req, reverseName(addr), dns::TYPE_PTR);
    }
    default:
        return vo::Looper::handleCmd(req, cmd);
    }
}

message ResolverLooper::localQuery(const message& req, DnsName name, vo::u16 type) {
    u32 id = queryIds_.allocate();
    if (id == vo::ID_NONE) return vo::errorMsg(ERR_DNS_SERVER_FAILURE, "dns server failure");
    auto q = std::make_unique<Query>(id, std::move(name), type);
    if (req.has<vo::be32>(localkey::SERVER_V4))
        q->serverV4 = vo::IPAddr(req.get<vo::be32>(localkey::SERVER_V4).s_addr);
    if (req.has<vo::Addr6>(localkey::SERVER_V6))
        q->serverV6 = vo::IPAddr6(req.get<vo::Addr6>(localkey::SERVER_V6));
    if (!q->serverV4.isAny() || !q->serverV6.isAny()) {
        q->port = req.get<u32>(localkey::PORT, 53);
        q->fixed = true;
    }
    q->noDoh = req.get<bool>(localkey::NO_DOH, false);
    q->local = true;
    q->request = req;
    Query& query = *q;
    queries_.emplace(id, std::move(q));
    // No upstream exchange exists yet: every query ends in server failure.
    query.rcode = dns::RCODE_SERVFAIL;
    finishQuery(id);
    return vo::noReply();
}

void ResolverLooper::finishQuery(u32 id) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return;
    Query& q = *it->second;
    if (q.local) replyMessage(q.request, localResult(q.request, q.type, q.name, q.rcode, q.results));
    queries_.erase(it);
    queryIds_.free(id);
}

// ---------------------------------------------------------------- RESOLVE subscribers

void* ResolverLooper::onSubscribe(const message& req, bool) {
    if (req.get<u32>(vo::SYS_SUBSCRIBE_CMD, 0) == NOTIFY_RESOLVE) {
        resolveSubscribers_++;
        say(std::to_string(resolveSubscribers_) + " subscribed to RESOLVE notifies");
    }
    return nullptr;
}

void ResolverLooper::onUnsubscribe(const message& req, void*) {
    if (req.get<u32>(vo::SYS_SUBSCRIBE_CMD, 0) != NOTIFY_RESOLVE) return;
    // Never below 0, in the count and in its line.
    if (--resolveSubscribers_ < 0) resolveSubscribers_ = 0;
    say("unsubscribed from RESOLVE notifies, " + std::to_string(resolveSubscribers_) + " left");
}
