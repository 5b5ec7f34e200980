#include "resolver_looper.h"

#include <sys/random.h>

#include <algorithm>
#include <cassert>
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
    listing_ = std::make_unique<CacheListing>(&cache_);
    cache_.setListing(listing_.get());
    cache_.setClock([this] { return listener_.now; });
    servers_ = std::make_unique<ServerItemMap>(*this);

    // 5. The cache.
    cache_.setLimit(DnsCache::DEFAULT_LIMIT);

    // 6. The listener: nothing open yet, the session sweep running.
    listener_.start();
    listener_.setQueryHandler([this](const RequesterKey& key, const DnsMessage& req) { clientQuery(key, req); });

    // 7. Logs and the clock.
    logs_ = std::make_unique<ResolverLogs>();
    listener_.now = std::time_t(vo::getUptime());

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

    // 11. The clock; the heap in use once started is the cache's zero.
    clock_ = vo::Timer(CLOCK_TICKS, [this] { clockTick(); });
    cache_.takeBaseline();
}

void ResolverLooper::clockTick() {
    // Seconds of uptime: a step of the wall clock neither expires nor
    // prolongs records and sessions.
    listener_.now = std::time_t(vo::getUptime());
    // The cache's sweep and trim every 1000 ticks.
    if (++ticks_ % 10 == 0) cache_.trim(listener_.now);
    clock_ = vo::Timer(CLOCK_TICKS, [this] { clockTick(); });
}

void ResolverLooper::teardown() {
    clock_.cancel();
    logs_.reset();
    listener_.stopSweep();
    listener_.closeAll();
    // Every record leaves the listing before the listing goes.
    cache_.clear();
    cache_.setListing(nullptr);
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
    if (infoOn())
        logs_->info.line("local query: #" + std::to_string(id) + " " + name.text() + " " + typeName(type));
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
    resolveQuery(query);
    return vo::noReply();
}

// ---------------------------------------------------------------- the road of a query

namespace {

// Upstream ids: from the kernel's random source, not a generator seeded
// with the start second (two resolvers started together would send the
// same sequence, and an off-path attacker could predict it).
vo::u16 randomId() {
    vo::u16 id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != ssize_t(sizeof id)) id = vo::u16(random());
    return id;
}

}  // namespace

void ResolverLooper::applyLimits(const DnsConfig& cfg) {
    serverTimeoutTicks_ = std::max<u32>(1, cfg.serverTimeout / 10);
    queryTimeoutTicks_ = std::max<u32>(1, cfg.queryTimeout / 10);
    cache_.setMaxTtl(cfg.maxTtl);
    listener_.setLimits(cfg.maxRequests, cfg.maxTcpSessions);
}

void ResolverLooper::clientQuery(const RequesterKey& key, const DnsMessage& req) {
    const DnsQuestion& question = req.questions[0];
    for (auto& [id, qp] : queries_) {
        Query& q = *qp;
        if (q.local || q.type != question.type || !(q.name == question.name)) continue;
        if (q.requesters.size() >= Query::MAX_REQUESTERS) {
            say("discard");
            listener_.dropRequest(key);
            return;
        }
        addRequester(q, key, req.flags);
        return;
    }
    u32 id = queryIds_.allocate();
    if (id == vo::ID_NONE) {
        listener_.dropRequest(key);
        return;
    }
    if (infoOn())
        logs_->info.line("query from " + (key.ipv4.isAny() ? key.ipv6.str() : key.ipv4.str()) + ": #" +
                  std::to_string(id) + " " + question.name.text() + " " + typeName(question.type));
    auto q = std::make_unique<Query>(id, question.name, question.type);
    addRequester(*q, key, req.flags);
    Query& query = *q;
    queries_.emplace(id, std::move(q));
    resolveQuery(query);
}

void ResolverLooper::addRequester(Query& q, const RequesterKey& key, u16 flags) {
    q.requesters.emplace_back(key, flags);
    if (infoOn()) logs_->info.line(queryText(q) + "add req " + key.text());
}

void ResolverLooper::resolveQuery(Query& q) {
    std::time_t now = listener_.now;
    bool staticSeen = false;
    // The name asked upstream: the end of the cached CNAME chain (looked
    // up only for a miss: a hit copies no name).
    bool chain = false;
    if (!q.fixed) {
        // The static match list first: records, a name that is not to
        // exist, or a forwarding.
        StaticMatch sm = static_->match(q.name, q.type);
        if (!sm.forwardV4.isAny() || !sm.forwardV6.isAny()) {
            q.forwardV4 = sm.forwardV4;
            q.forwardV6 = sm.forwardV6;
        }
        if (!sm.forwardName.empty() && q.forwardV4.isAny() && q.forwardV6.isAny()) {
            // The forward-to name's address is looked up first; this query
            // goes on when that lookup completes (queryDone).  A second
            // pass without an address ends it.
            if (--q.forwardLookups == 1) {
                queryAddress(q, sm.forwardName, dns::TYPE_A);
                return;
            }
            q.rcode = dns::RCODE_SERVFAIL;
            queryDone(q.id);
            return;
        }
        if (!q.forwardV4.isAny() || !q.forwardV6.isAny()) {
            q.serverV4 = q.forwardV4;
            q.serverV6 = q.forwardV4.isAny() ? q.forwardV6 : vo::IPAddr6();
            q.port = 53;
            q.fixed = true;
        }
        q.results = std::move(sm.records);
        if (q.results.empty()) q.results = cache_.lookup(q.name, q.type, now, true, &staticSeen);
        // A record about to expire spoils the set: asked again.
        for (const DnsRR& rr : q.results)
            if (rr.record.ttl() < 1) {
                q.results.clear();
                break;
            }
        if (q.results.empty() && (sm.nameError || cache_.isNegative(q.name, now))) {
            q.rcode = dns::RCODE_NXDOMAIN;
            queryDone(q.id);
            return;
        }
        if (q.results.empty()) {
            q.asked = cache_.chainEnd(q.name, now);
            chain = !(q.asked == q.name);
        }
    }
    if (q.fixed && q.asked.isRoot()) q.asked = q.name;
    // Answered now: a hit, or a name with static data (answered from it
    // alone, maybe with no records) unless a cached chain leads on.
    if (!q.results.empty() || (staticSeen && (q.type == dns::TYPE_CNAME || !chain))) {
        q.rcode = dns::RCODE_NOERROR;
        queryDone(q.id);
        return;
    }
    if (chain && cache_.isNegative(q.asked, now)) {
        q.rcode = dns::RCODE_NXDOMAIN;
        q.results = cache_.lookup(q.name, dns::TYPE_CNAME, now);
        queryDone(q.id);
        return;
    }
    // A miss: the upstream is asked for the end of the cached chain.
    u32 id = q.id;
    q.queryTimer = vo::Timer(queryTimeoutTicks_, [this, id] {
        auto it = queries_.find(id);
        if (it == queries_.end()) return;
        say(queryText(*it->second) + "query timeout");
        Query& timedOut = *it->second;
        timedOut.serverTimer.cancel();
        timedOut.upstream.reset();
        timedOut.rcode = dns::RCODE_SERVFAIL;
        queryDone(id);
    });
    nextAttempt(id);
}

bool ResolverLooper::waitsFor(u32 id, u32 other, unsigned depth) const {
    // Whether query `other` waits, directly or through its own waiting
    // queries, for query `id`.
    if (depth > 2 * Query::MAX_REQUESTERS) return true;
    auto it = queries_.find(id);
    if (it == queries_.end()) return false;
    for (u32 p : it->second->parents)
        if (p == other || waitsFor(p, other, depth + 1)) return true;
    return false;
}

void ResolverLooper::queryAddress(Query& parent, const std::string& text, u16 type) {
    assert(type == dns::TYPE_A || type == dns::TYPE_AAAA);
    const u32 pid = parent.id;
    auto fail = [&] {
        parent.rcode = dns::RCODE_SERVFAIL;
        queryDone(pid);
    };
    std::optional<DnsName> name = nameFromText(text);
    if (!name) return fail();
    for (auto& [id, qp] : queries_) {
        Query& running = *qp;
        if (running.type != type || !(running.name == *name)) continue;
        // The parent waits for the running lookup, unless that lookup
        // itself waits for the parent: forward-to names that forward to
        // each other.
        if (id == pid || waitsFor(pid, id)) {
            say(queryText(parent) + "forwarding loop");
            return fail();
        }
        running.parents.push_back(pid);
        parent.child = id;
        return;
    }
    u32 id = queryIds_.allocate();
    if (id == vo::ID_NONE) return fail();
    auto child = std::make_unique<Query>(id, std::move(*name), type);
    child->parents.push_back(pid);
    parent.child = id;
    Query& c = *child;
    queries_.emplace(id, std::move(child));
    resolveQuery(c);
}

void ResolverLooper::queryDone(u32 id) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return;
    Query& q = *it->second;
    if (infoOn())
        logs_->info.line(queryText(q) + "done reqs:" + std::to_string(q.requesters.size()) + " dur:" +
                  std::to_string(vo::getJiffies() - q.started) + " " + rcodeName(q.rcode));
    if (!q.parents.empty()) {
        // The address lookup of a forward-to name: its waiting queries go
        // on with the first addresses found (or fail).  The links are cut
        // first: what the parents do cannot reach this query.
        std::vector<u32> parents = std::move(q.parents);
        q.parents.clear();
        vo::IPAddr v4;
        vo::IPAddr6 v6;
        unsigned rcode = q.rcode;
        if (rcode == dns::RCODE_NOERROR) {
            message res = localResult(message(), q.type, q.name, q.rcode, q.results);
            if (res.has<vo::be32>(localkey::ADDRESS)) v4 = vo::IPAddr(res.get<vo::be32>(localkey::ADDRESS).s_addr);
            if (res.has<vo::Addr6>(localkey::ADDRESS6)) v6 = vo::IPAddr6(res.get<vo::Addr6>(localkey::ADDRESS6));
        }
        for (u32 pid : parents) {
            auto p = queries_.find(pid);
            if (p == queries_.end()) continue;
            Query& parent = *p->second;
            if (parent.child == id) parent.child = 0;
            if (rcode == dns::RCODE_NOERROR) {
                parent.forwardV4 = v4;
                parent.forwardV6 = v6;
                resolveQuery(parent);
            } else if (parent.forwardLookups != 0) {
                resolveQuery(parent);
            } else {
                parent.rcode = dns::RCODE_SERVFAIL;
                queryDone(pid);
            }
        }
    }
    finishQuery(id);
}

void ResolverLooper::rotateServer(const Query& q) {
    // The server of the attempt goes to the end (the list's first entry
    // may be another by now).
    if (q.fixed) return;
    for (auto it = activeServers_.begin(); it != activeServers_.end(); ++it) {
        bool same = !q.attemptV4.isAny() ? it->ipv4 == q.attemptV4
                                         : !q.attemptV6.isAny() && it->ipv6 == q.attemptV6;
        if (!same) continue;
        std::rotate(it, it + 1, activeServers_.end());
        return;
    }
}

std::string ResolverLooper::queryText(const Query& q) {
    char id[16];
    snprintf(id, sizeof id, "%x", q.id);
    return "q " + q.name.text() + ":" + typeName(q.type) + ":" + id + ": ";
}

void ResolverLooper::failAttempt(u32 id) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return;
    Query& q = *it->second;
    q.upstream.reset();
    q.serverTimer.cancel();
    rotateServer(q);
    nextAttempt(id);
}

void ResolverLooper::nextAttempt(u32 id) {
    // Failures of an attempt (no server, a socket error) come back here
    // at most `attempts` times.
    for (;;) {
        auto it = queries_.find(id);
        if (it == queries_.end()) return;
        Query& q = *it->second;
        if (q.attempts == 0) {
            q.rcode = dns::RCODE_SERVFAIL;
            queryDone(id);
            return;
        }
        q.attempts--;
        q.useTcp = false;
        if (q.fixed) {
            q.attemptV4 = q.serverV4;
            q.attemptV6 = q.serverV6;
            q.attemptPort = vo::u16(q.port);
        } else if (!activeServers_.empty()) {
            q.attemptV4 = activeServers_.front().ipv4;
            q.attemptV6 = activeServers_.front().ipv6;
            q.attemptPort = 53;
        } else {
            say("no dns server");
            q.rcode = dns::RCODE_SERVFAIL;
            queryDone(id);
            return;
        }
        q.upId = randomId();
        sendAttempt(q);
        if (q.upstream) return;
        rotateServer(q);
    }
}

void ResolverLooper::sendAttempt(Query& q) {
    DnsMessage m;
    m.id = q.upId;
    m.flags = dns::FLAG_RD;
    m.questions.push_back(DnsQuestion{q.asked, q.type, dns::CLASS_IN});
    u32 id = q.id;
    auto onAns = [this, id](std::unique_ptr<DnsMessage> a) { onAnswer(id, std::move(a)); };
    if (q.useTcp)
        q.upstream = Upstream::tcp(q.attemptV4, q.attemptV6, q.attemptPort, m, onAns);
    else
        q.upstream = Upstream::udp(q.attemptV4, q.attemptV6, q.attemptPort, m, listener_.buffer(),
                                   listener_.udpLimit(), onAns);
    if (!q.upstream) return;
    say(queryText(q) + "send " + (q.useTcp ? "tcp:" : "udp:") +
        (q.attemptV4.isAny() ? q.attemptV6.str() : q.attemptV4.str()) + ":" + std::to_string(q.attemptPort));
    q.serverTimer = vo::Timer(serverTimeoutTicks_, [this, id] {
        auto it = queries_.find(id);
        if (it != queries_.end()) say(queryText(*it->second) + "server timeout");
        failAttempt(id);
    });
}

void ResolverLooper::onAnswer(u32 id, std::unique_ptr<DnsMessage> a) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return;
    Query& q = *it->second;
    if (infoOn()) {
        std::string t = queryText(q) + "recv ";
        for (size_t i = 0; i < a->answers.size() && i < 2; i++) t += (i ? "," : "") + recordText(a->answers[i]);
        if (a->answers.size() > 2) t += ",(" + std::to_string(a->answers.size() - 2) + " more)";
        logs_->info.line(t);
    }
    // Only the answer to this attempt's question counts; anything else is
    // ignored and the attempt goes on waiting.
    if (a->id != q.upId || !a->flag(dns::FLAG_QR) || a->opcode() != dns::OPCODE_QUERY ||
        a->questions.size() != 1 || !(a->questions[0].name == q.asked) ||
        a->questions[0].type != q.type || a->questions[0].cls != dns::CLASS_IN) {
        say("answer ignored: not for query #" + std::to_string(id));
        return;
    }
    unsigned rc = a->rcode();
    std::time_t now = listener_.now;
    if (!a->flag(dns::FLAG_RA) && rc != dns::RCODE_NXDOMAIN) {
        say(queryText(q) + "DNS server " + q.attemptV4.str() + " does not allow recursive requests");
        rotateServer(q);
    }
    if (rc == dns::RCODE_NXDOMAIN) {
        for (const DnsRR& rr : a->authority) {
            if (rr.record.type() != dns::TYPE_SOA) continue;
            cache_.insertNegative(q.asked, std::min(rr.record.ttl(), rr.record.soa().minimum), now);
            break;
        }
        q.results = cache_.lookup(q.name, dns::TYPE_CNAME, now);
        q.rcode = dns::RCODE_NXDOMAIN;
        queryDone(id);
        return;
    }
    if (rc != dns::RCODE_NOERROR) {
        say(queryText(q) + "error: " + rcodeName(rc));
        failAttempt(id);
        return;
    }
    cacheAnswer(q, *a);
    if (a->flag(dns::FLAG_TC) && !q.useTcp) {
        // Truncated: the same server, the same id, over TCP.
        q.useTcp = true;
        q.upstream.reset();
        sendAttempt(q);
        if (!q.upstream) failAttempt(id);
        return;
    }
    // A fixed server's answer is taken as it is.
    q.results.clear();
    if (!q.fixed) q.results = cache_.lookup(q.name, q.type, now);
    if (q.results.empty()) {
        // Nothing cacheable (TTL 0): the answer's own chain.
        DnsName cur = q.asked;
        for (unsigned step = 0; step < DnsCache::MAX_CHAIN; step++) {
            bool moved = false;
            for (const DnsRR& rr : a->answers) {
                if (!sameNoCase(rr.owner, cur)) continue;
                if (rr.record.type() == q.type) q.results.push_back(rr);
                else if (rr.record.type() == dns::TYPE_CNAME && !moved) {
                    q.results.push_back(rr);
                    cur = rr.record.target();
                    moved = true;
                }
            }
            if (!moved) break;
        }
    }
    q.rcode = dns::RCODE_NOERROR;
    queryDone(id);
}

void ResolverLooper::cacheAnswer(const Query& q, const DnsMessage& a) {
    // Only records that answer the question are learned:
    //  - answers along the CNAME chain from the name asked;
    //  - authority NS and SOA records owned by that name or an ancestor;
    //  - additional A and AAAA records of the names those NS records, or
    //    the MX and SRV answers, name.
    // Authority and additional data never replace cached data (only AA
    // answers do).  Whatever else an upstream adds (other names, other
    // types) is never cached, so an answer cannot plant records for names
    // it was not asked about.
    bool replace = a.flag(dns::FLAG_AA);
    std::time_t now = listener_.now;
    DnsName cur = q.asked;
    std::vector<DnsName> seen;
    std::vector<DnsName> named;  // names whose addresses may come along
    for (unsigned step = 0; step <= DnsCache::MAX_CHAIN; step++) {
        seen.push_back(cur);
        const DnsName* next = nullptr;
        for (const DnsRR& rr : a.answers) {
            if (rr.record.cls() != dns::CLASS_IN || !sameNoCase(rr.owner, cur)) continue;
            u16 t = rr.record.type();
            if (t == q.type) {
                cache_.insert(rr, now, replace);
                if (t == dns::TYPE_MX) named.push_back(rr.record.mx().exchange);
                else if (t == dns::TYPE_SRV) named.push_back(rr.record.srv().target);
                else if (t == dns::TYPE_NS) named.push_back(rr.record.target());
            } else if (t == dns::TYPE_CNAME && !next) {
                cache_.insert(rr, now, replace);
                next = &rr.record.target();
            }
        }
        if (!next) break;
        bool loop = false;
        for (const DnsName& s : seen) loop = loop || sameNoCase(s, *next);
        if (loop) break;
        cur = *next;
    }
    // The zone cuts above the name asked (and the name itself).
    auto aboveAsked = [&](const DnsName& owner) {
        DnsName n = q.asked;
        for (;;) {
            if (sameNoCase(n, owner)) return true;
            if (n.isRoot()) return false;
            n.dropFirstLabel();
        }
    };
    for (const DnsRR& rr : a.authority) {
        u16 t = rr.record.type();
        if (rr.record.cls() != dns::CLASS_IN || (t != dns::TYPE_NS && t != dns::TYPE_SOA) || !aboveAsked(rr.owner))
            continue;
        cache_.insert(rr, now, false);
        if (t == dns::TYPE_NS) named.push_back(rr.record.target());
    }
    if (named.empty()) return;
    for (const DnsRR& rr : a.additional) {
        u16 t = rr.record.type();
        if (rr.record.cls() != dns::CLASS_IN || (t != dns::TYPE_A && t != dns::TYPE_AAAA)) continue;
        for (const DnsName& n : named)
            if (sameNoCase(n, rr.owner)) {
                cache_.insert(rr, now, false);
                break;
            }
    }
}

std::unique_ptr<Query> ResolverLooper::takeQuery(u32 id) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return nullptr;
    // Out of the map first: nothing that runs below finds it again.
    std::unique_ptr<Query> owned = std::move(it->second);
    queries_.erase(it);
    queryIds_.free(id);
    Query& q = *owned;
    q.serverTimer.cancel();
    q.queryTimer.cancel();
    if (q.upstream) q.upstream->close();
    // The links of a forward-to name's lookup: a parent leaves its child's
    // waiting list (a child nobody waits for any more, asked by no client,
    // is dropped), a child leaves its parents.
    for (u32 pid : q.parents) {
        auto p = queries_.find(pid);
        if (p != queries_.end() && p->second->child == id) p->second->child = 0;
    }
    if (q.child) {
        auto c = queries_.find(q.child);
        if (c != queries_.end()) {
            Query& child = *c->second;
            std::erase(child.parents, id);
            if (child.parents.empty() && child.requesters.empty() && !child.local) dropQuery(child.id);
        }
    }
    return owned;
}

void ResolverLooper::dropQuery(u32 id) {
    std::unique_ptr<Query> q = takeQuery(id);
    if (!q) return;
    for (auto& [key, flags] : q->requesters) {
        say(key.text() + ": discard");
        listener_.dropRequest(key);
    }
}

void ResolverLooper::finishQuery(u32 id) {
    std::unique_ptr<Query> owned = takeQuery(id);
    if (!owned) return;
    Query& q = *owned;
    if (infoOn()) {
        message res = localResult(q.local ? q.request : message(), q.type, q.name, q.rcode, q.results);
        std::string t = "done query: #" + std::to_string(id);
        if (res.has<std::string>(localkey::NAME)) t += " " + res.get<std::string>(localkey::NAME);
        if (res.has<vo::be32>(localkey::ADDRESS))
            t += " " + vo::IPAddr(res.get<vo::be32>(localkey::ADDRESS).s_addr).str();
        if (res.has<vo::Addr6>(localkey::ADDRESS6)) t += " " + vo::IPAddr6(res.get<vo::Addr6>(localkey::ADDRESS6)).str();
        std::string err;
        if (vo::isError(res, nullptr, &err)) t += " " + err;
        logs_->info.line(t);
    }
    if (q.local) replyMessage(q.request, localResult(q.request, q.type, q.name, q.rcode, q.results));
    if (q.requesters.empty()) return;
    DnsMessage reply;
    reply.questions.push_back(DnsQuestion{q.name, q.type, dns::CLASS_IN});
    reply.answers = std::move(q.results);
    if (q.rcode == dns::RCODE_NOERROR && !reply.answers.empty()) {
        // The authority of the name and the addresses of the names the
        // answer and authority records name, as far as they are cached.
        std::time_t now = listener_.now;
        cache_.addAuthority(reply, q.name, now);
        cache_.addGlue(reply.answers, reply, now);
        cache_.addGlue(reply.authority, reply, now);
    }
    bool notify = resolveSubscribers_ > 0 && (q.type == dns::TYPE_A || q.type == dns::TYPE_AAAA);
    std::string name = notify ? q.name.textNoDot() : std::string();
    for (auto& [key, flags] : q.requesters) {
        if (notify) {
            message n;
            n.insert<u32>(vo::SYS_COMMAND, NOTIFY_RESOLVE);
            n.insert<std::string>(localkey::NAME, name);
            if (!key.ipv4.isAny()) n.insert<vo::be32>(4, vo::be32{key.ipv4.raw()});
            else n.insert<vo::Addr6>(10, key.ipv6.addr());
            sendNotify(n);
        }
        reply.flags = u16(dns::FLAG_QR | dns::FLAG_RA | (flags & dns::FLAG_RD) | (q.rcode & dns::RCODE_MASK));
        listener_.sendReply(key, reply);
    }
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
