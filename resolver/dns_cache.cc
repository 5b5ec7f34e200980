#include "dns_cache.h"

#include <algorithm>
#include <cctype>

#include "vo/bus/error.h"

using vo::u16;
using vo::u32;

std::string DnsCache::keyOf(const DnsName& name) {
    std::string k(reinterpret_cast<const char*>(name.data()), name.size());
    for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

const DnsCache::Node* DnsCache::find(const DnsName& name) const {
    auto it = nodes_.find(keyOf(name));
    return it == nodes_.end() ? nullptr : &it->second;
}

void DnsCache::touch(Node& n) { lru_.splice(lru_.end(), lru_, n.lru); }

void DnsCache::eraseNode(std::unordered_map<std::string, Node>::iterator it) {
    for (auto& [type, list] : it->second.types) records_ -= list.size();
    lru_.erase(it->second.lru);
    nodes_.erase(it);
}

void DnsCache::insert(const DnsRR& rr, std::time_t now, bool replace) {
    u16 type = rr.record.type();
    if (type == dns::TYPE_NONE || type == dns::TYPE_OPT || type == dns::TYPE_FWD ||
        type == dns::TYPE_NXDOMAIN || rr.record.cls() != dns::CLASS_IN)
        return;
    // Under a name marked nonexistent nothing is learned.
    if (isNegative(rr.owner, now)) return;
    std::string key = keyOf(rr.owner);
    auto [it, fresh] = nodes_.try_emplace(key);
    Node& n = it->second;
    if (fresh) n.lru = lru_.insert(lru_.end(), key);
    else touch(n);
    u32 ttl = std::min(rr.record.ttl(), maxTtl_);
    std::time_t expiry = now + ttl;
    std::vector<Entry>& list = n.types[type];
    for (Entry& e : list) {
        if (!e.rr.record.sameData(rr.record)) continue;
        if (replace) {
            e.rr = rr;
            e.rr.record.setTtl(ttl);
        }
        e.expiry = expiry;
        return;
    }
    if (type != dns::TYPE_A && type != dns::TYPE_AAAA && type != dns::TYPE_CNAME &&
        list.size() >= MAX_PER_TYPE) {
        list.pop_back();
        records_--;
    }
    Entry e{rr, expiry};
    e.rr.record.setTtl(ttl);
    list.insert(list.begin(), std::move(e));
    records_++;
}

void DnsCache::insertNegative(const DnsName& name, u32 ttl, std::time_t now) {
    if (isNegative(name, now)) return;
    std::string key = keyOf(name);
    // Subdomains keep their entries but are hidden by the mark (lookups
    // and inserts check every ancestor) until the sweep.
    auto [it, fresh] = nodes_.try_emplace(key);
    Node& n = it->second;
    if (fresh) n.lru = lru_.insert(lru_.end(), key);
    for (auto& [type, list] : n.types) records_ -= list.size();
    n.types.clear();
    n.negativeUntil = now + std::min(ttl, maxTtl_);
}

bool DnsCache::isNegative(const DnsName& name, std::time_t now) const {
    DnsName n = name;
    for (;;) {
        const Node* node = find(n);
        if (node && node->negativeUntil && node->negativeUntil >= now) return true;
        if (n.isRoot()) return false;
        n.dropFirstLabel();
    }
}

std::vector<DnsRR> DnsCache::lookup(const DnsName& name, u16 type, std::time_t now,
                                    bool withCnames) {
    std::vector<DnsRR> out;
    std::vector<DnsName> visited;
    DnsName cur = name;
    for (unsigned step = 0; step <= MAX_CHAIN; step++) {
        if (isNegative(cur, now)) return {};
        auto it = nodes_.find(keyOf(cur));
        if (it == nodes_.end()) return {};
        Node& n = it->second;
        touch(n);
        auto t = n.types.find(type);
        size_t before = out.size();
        if (t != n.types.end()) {
            for (const Entry& e : t->second) {
                if (e.expiry < now) continue;
                DnsRR rr = e.rr;
                rr.record.setTtl(u32(e.expiry - now));
                out.push_back(std::move(rr));
            }
            // Rotation: the first answer goes to the back next time.
            if (t->second.size() > 1) std::rotate(t->second.begin(), t->second.begin() + 1, t->second.end());
        }
        if (out.size() > before) return out;
        if (type == dns::TYPE_CNAME || type == dns::TYPE_ANY) return {};
        auto c = n.types.find(dns::TYPE_CNAME);
        if (c == n.types.end() || c->second.empty() || c->second.front().expiry < now) return {};
        const Entry& ce = c->second.front();
        visited.push_back(cur);
        const DnsName& target = ce.rr.record.target();
        if (std::find(visited.begin(), visited.end(), target) != visited.end()) return {};
        if (withCnames) {
            DnsRR rr = ce.rr;
            rr.record.setTtl(u32(ce.expiry - now));
            out.push_back(std::move(rr));
        }
        cur = target;
    }
    return {};
}

DnsName DnsCache::chainEnd(const DnsName& name, std::time_t now) const {
    DnsName cur = name;
    std::vector<DnsName> visited;
    for (unsigned step = 0; step < MAX_CHAIN; step++) {
        const Node* n = find(cur);
        if (!n) break;
        auto c = n->types.find(dns::TYPE_CNAME);
        if (c == n->types.end() || c->second.empty() || c->second.front().expiry < now) break;
        visited.push_back(cur);
        const DnsName& target = c->second.front().rr.record.target();
        if (std::find(visited.begin(), visited.end(), target) != visited.end()) break;
        cur = target;
    }
    return cur;
}

void DnsCache::sweep(std::time_t now) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        Node& n = it->second;
        for (auto t = n.types.begin(); t != n.types.end();) {
            auto& list = t->second;
            size_t was = list.size();
            std::erase_if(list, [now](const Entry& e) { return e.expiry + 3 < now; });
            records_ -= was - list.size();
            t = list.empty() ? n.types.erase(t) : std::next(t);
        }
        if (n.negativeUntil && n.negativeUntil + 3 < now) n.negativeUntil = 0;
        auto next = std::next(it);
        if (n.types.empty() && !n.negativeUntil) eraseNode(it);
        it = next;
    }
    // Over the limit: the least recently used names go, in batches.
    while (!lru_.empty() && (records_ + negativeCount()) * RECORD_COST > limit_) {
        size_t excess = (records_ + negativeCount()) * RECORD_COST - limit_;
        size_t batch = excess < 1300 ? 10 : excess / RECORD_COST;
        for (size_t i = 0; i < batch && !lru_.empty(); i++) eraseNode(nodes_.find(lru_.front()));
    }
}

size_t DnsCache::negativeCount() const {
    size_t n = 0;
    for (const auto& [k, node] : nodes_) n += node.negativeUntil != 0;
    return n;
}

const DnsRR* DnsCache::findAddress(u32 addr, std::time_t now) const {
    for (const auto& [k, node] : nodes_) {
        auto t = node.types.find(dns::TYPE_A);
        if (t == node.types.end()) continue;
        for (const Entry& e : t->second)
            if (e.expiry >= now && e.rr.record.ipv4().raw() == addr) return &e.rr;
    }
    return nullptr;
}

void DnsCache::flush() {
    nodes_.clear();
    lru_.clear();
    records_ = 0;
}

vo::message CacheListing::handleCmd(const vo::message& req, u32 cmd) {
    if (!cache_) return vo::Handler::handleCmd(req, cmd);
    if (cmd == CMD_FLUSH) {
        cache_->flush();
        return vo::message();
    }
    if (cmd == CMD_FIND_ADDRESS) {
        if (!req.has<vo::be32>(5)) return vo::errorMsg(vo::ERR_MISSING_ARG, "no address");
        const DnsRR* rr = cache_->findAddress(req.get<vo::be32>(5).s_addr, now_ ? now_() : 0);
        if (!rr) return vo::errorMsg(vo::ERR_NO_OBJECT);
        vo::message out;
        out.insert<std::string>(1, rr->owner.textNoDot());
        out.insert<u32>(2, rr->record.type());
        out.insert<vo::be32>(5, vo::be32{rr->record.ipv4().raw()});
        return out;
    }
    return vo::Handler::handleCmd(req, cmd);
}
