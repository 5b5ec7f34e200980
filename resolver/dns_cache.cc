#include "dns_cache.h"

#include <malloc.h>

#include <algorithm>

#include "resolver_log.h"
#include "vo/bus/error.h"
#include "vo/core/clock.h"

using vo::u16;
using vo::u32;

namespace {

// Folds only ASCII letters and ignores the locale, as DNS name comparison requires; other bytes
// pass unchanged.
inline unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Types whose data is one name (the glue of a reply is looked up for it).
bool namesOne(u16 t) {
    return t == dns::TYPE_NS || t == dns::TYPE_MD || t == dns::TYPE_MF || t == dns::TYPE_CNAME ||
           t == dns::TYPE_MB || t == dns::TYPE_MG || t == dns::TYPE_MR || t == dns::TYPE_PTR;
}

// insert refuses both of these types, so they stay free to stand for a mark. removeRecord relies
// on this test to clear the node's negative flag.
bool isMark(const DnsRecord& r) { return r.type() == dns::TYPE_NONE || r.type() == dns::TYPE_NXDOMAIN; }

// uordblks leaves out the large blocks that malloc maps separately, so hblkhd is added to cover
// them.
size_t mallinfoInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

}  // namespace

// Orders labels without regard to case, so "WWW" and "www" are one key among a node's children.
// When one label is the start of the other, the shorter sorts first. Bytes are compared unsigned,
// which puts 0x80 and above after ASCII.
bool CacheNode::Less::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        unsigned char x = lower(static_cast<unsigned char>(a[i])), y = lower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// Climbs to the root, which has no parent and adds no label, so the leftmost label is appended
// first. The spelling is that of the call which created each node, since later lookups ignore
// case.
DnsName CacheNode::name() const {
    DnsName n;
    for (const CacheNode* p = this; p->parent; p = p->parent) n.appendLabel(p->label);
    return n;
}

// ---------------------------------------------------------------- the listing's description

void CacheRecord::saveTo(vo::message& out, u32) const {
    // A record that belongs to no node has no name, expiry or mark.
    if (!node) {
        out.insert<u32>(2, rec.type());
        out.insert<bool>(3, isStatic);
        return;
    }
    out.insert<std::string>(1, node->name().textNoDot());
    std::time_t now = cache ? cache->clockNow() : 0;
    // The remaining time is taken on the cache's clock and then put on the uptime scale, which
    // matters when the two differ. With expiry 500, clock 200 and uptime 900, 300 seconds are left
    // and 1200 is sent. An overdue record counts as 0 left.
    std::time_t left = isStatic ? expiry : std::max<std::time_t>(0, expiry - now);
    out.insert<u32>(4, u32(left + std::time_t(vo::getUptime())));
    // A mark is sent as name, expiry and this flag alone; its internal type stays out of the
    // message.
    if (node->negative && isMark(rec)) {
        out.insert<bool>(20, true);
        return;
    }
    out.insert<u32>(2, rec.type());
    out.insert<bool>(3, isStatic);
    switch (rec.form()) {
    case DnsData::Ipv4: out.insert<vo::be32>(5, vo::be32{rec.ipv4().raw()}); break;
    case DnsData::Name: out.insert<std::string>(6, rec.target().text()); break;
    case DnsData::Soa: {
        const DnsSoa& s = rec.soa();
        out.insert<std::string>(11, s.mname.text());
        out.insert<std::string>(12, s.rname.mailboxText());
        out.insert<u32>(13, s.serial);
        out.insert<u32>(14, s.refresh);
        out.insert<u32>(15, s.retry);
        out.insert<u32>(16, s.expire);
        out.insert<u32>(17, s.minimum);
        break;
    }
    case DnsData::Minfo:
        out.insert<std::string>(7, rec.minfo().rmailbx.mailboxText());
        out.insert<std::string>(8, rec.minfo().emailbx.mailboxText());
        break;
    case DnsData::Mx:
        out.insert<u32>(9, rec.mx().preference);
        out.insert<std::string>(10, rec.mx().exchange.text());
        break;
    case DnsData::Ipv6: out.insert<vo::Addr6>(19, rec.ipv6().addr()); break;
    case DnsData::Srv:
        out.insert<u32>(25, rec.srv().priority);
        out.insert<u32>(26, rec.srv().weight);
        out.insert<u32>(27, rec.srv().port);
        out.insert<std::string>(28, rec.srv().target.text());
        break;
    case DnsData::Txt: {
        vo::bytes wire;
        for (const std::string& s : rec.txt()) {
            // Each string is written in wire form, a length byte and then the bytes, so "abc"
            // becomes 3, a, b, c. One byte can't hold a length above 255, hence the cut.
            size_t n = std::min<size_t>(s.size(), 255);
            wire.push_back(u8(n));
            wire.insert(wire.end(), s.begin(), s.begin() + long(n));
        }
        out.insert<vo::bytes>(18, std::move(wire));
        break;
    }
    case DnsData::Raw: out.insert<vo::bytes>(18, rec.raw()); break;
    case DnsData::None: break;
    }
}

// ---------------------------------------------------------------- the tree

DnsCache::DnsCache() : clock_([] { return std::time_t(vo::getUptime()); }), heap_(mallinfoInUse) {}

// Records are allocated with new and deleted in removeRecord, so they are removed one by one
// before the tree goes.
DnsCache::~DnsCache() { clear(); }

// Walks from the rightmost label to the left, ending at entry 0. The root has no entries and is
// answered first. Returns null as soon as a label is missing, and creates nothing.
CacheNode* DnsCache::findNode(const DnsName& name) const {
    CacheNode* n = const_cast<CacheNode*>(&root_);
    if (name.isRoot()) return n;
    for (size_t e = name.lastEntry();; e = name.prev(e)) {
        auto it = n->children.find(name.label(e));
        if (it == n->children.end()) return nullptr;
        n = it->second.get();
        if (e == 0) return n;
    }
}

CacheNode* DnsCache::childOf(CacheNode* n, std::string_view label) {
    auto it = n->children.find(label);
    if (it != n->children.end()) return it->second.get();
    auto child = std::make_unique<CacheNode>();
    child->label.assign(label);
    child->parent = n;
    // The plain pointer is taken first, because child is empty once it has been moved into the
    // map.
    CacheNode* c = child.get();
    n->children.emplace(c->label, std::move(child));
    nodes_++;
    return c;
}

// Finds or creates the node for a name, checking each node on the way for a negative mark before
// going below it. A dynamic record gives way to a mark and gets null; a static one removes the
// mark and goes on. The loop tests a node before descending, so the last node is tested after it.
CacheNode* DnsCache::makeNode(const DnsName& name, bool dynamicRecord) {
    CacheNode* n = &root_;
    for (size_t e = name.isRoot() ? 0 : name.lastEntry(); !name.isRoot();) {
        if (n->negative) {
            if (dynamicRecord) return nullptr;
            // A static record clears the mark of a name on its way.
            while (n->first) removeRecord(n->first);
            n->negative = false;
        }
        n = childOf(n, name.label(e));
        if (e == 0) break;
        e = name.prev(e);
    }
    if (n->negative) {
        if (dynamicRecord) return nullptr;
        while (n->first) removeRecord(n->first);
        n->negative = false;
    }
    return n;
}

// Each conditional picks the pointer to rewrite: the neighbour's link, or the list's head or tail
// when there is no neighbour. The record must be on the list, or the size goes wrong.
void DnsCache::lruUnlink(CacheRecord* r) {
    (r->lruPrev ? r->lruPrev->lruNext : lruHead_) = r->lruNext;
    (r->lruNext ? r->lruNext->lruPrev : lruTail_) = r->lruPrev;
    r->lruPrev = r->lruNext = nullptr;
    r->onLru = false;
    lruSize_--;
}

void DnsCache::lruPushBack(CacheRecord* r) {
    r->lruPrev = lruTail_;
    r->lruNext = nullptr;
    (lruTail_ ? lruTail_->lruNext : lruHead_) = r;
    lruTail_ = r;
    r->onLru = true;
    lruSize_++;
}

void DnsCache::lruPushFront(CacheRecord* r) {
    r->lruNext = lruHead_;
    r->lruPrev = nullptr;
    (lruHead_ ? lruHead_->lruPrev : lruTail_) = r;
    lruHead_ = r;
    r->onLru = true;
    lruSize_++;
}

// Leaves r->node set, which lookupOne needs when it puts the same record back at the front.
void DnsCache::unlinkNode(CacheRecord* r) {
    (r->prev ? r->prev->next : r->node->first) = r->next;
    if (r->next) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
}

CacheRecord* DnsCache::createRecord(CacheNode* n, const DnsRecord& rec, bool isStatic, std::time_t expiry,
                                    bool lruFront) {
    // The new record goes to the front of its node's list. Static records never join the LRU list,
    // so trim can't choose them; lruFront puts a record first in line for removal.
    auto* r = new CacheRecord;
    r->rec = rec;
    r->node = n;
    r->isStatic = isStatic;
    r->expiry = expiry;
    r->cache = this;
    r->next = n->first;
    if (n->first) n->first->prev = r;
    n->first = r;
    if (!isStatic) lruFront ? lruPushFront(r) : lruPushBack(r);
    records_++;
    if (listing_) listing_->add(r, true);
    return r;
}

void DnsCache::removeRecord(CacheRecord* r) {
    // The flag is cleared while the node and the record can still be read, and the record leaves
    // every list before it is deleted.
    if (isMark(r->rec)) r->node->negative = false;
    unlinkNode(r);
    if (r->onLru) lruUnlink(r);
    if (listing_) listing_->remove(r);
    records_--;
    delete r;
}

// ---------------------------------------------------------------- inserting

void DnsCache::insert(const DnsRR& rr, std::time_t now, bool replace, bool isStatic) {
    u16 type = rr.record.type();
    if (type == dns::TYPE_NONE || type == dns::TYPE_OPT || type == dns::TYPE_FWD ||
        type == dns::TYPE_NXDOMAIN || rr.record.cls() != dns::CLASS_IN)
        return;
    DnsRecord rec = rr.record;
    // Only dynamic records are capped. With now 1000 and a TTL of 300 the expiry is 1300; a static
    // record gets 0, which lookups don't check.
    if (!isStatic && rec.ttl() > maxTtl_) rec.setTtl(maxTtl_);
    CacheNode* n = makeNode(rr.owner, !isStatic);
    if (!n) return;
    std::time_t expiry = isStatic ? 0 : now + std::time_t(rec.ttl());
    unsigned count = 0;
    CacheRecord* lastOfType = nullptr;
    for (CacheRecord *r = n->first, *next; r; r = next) {
        // Read ahead, since removeRecord may delete r.
        next = r->next;
        // One static record of any type closes the name to dynamic ones.
        if (!isStatic && r->isStatic) return;
        if (r->rec.type() != type) continue;
        if (isStatic && !r->isStatic) {
            removeRecord(r);
            continue;
        }
        // The same data is never stored twice. A static or replacing insert makes a fresh record,
        // while a plain repeat can only lengthen the lifetime, so a shorter TTL doesn't cut it.
        if (r->rec.sameData(rec)) {
            if (isStatic || replace) {
                removeRecord(r);
                createRecord(n, rec, isStatic, expiry, false);
            } else if (expiry > r->expiry) {
                r->expiry = expiry;
                if (listing_) listing_->changed(r);
            }
            return;
        }
        count++;
        lastOfType = r;
    }
    // At the limit, the record of this type nearest the end of the node's list makes room.
    // Addresses and CNAMEs are exempt.
    if (type != dns::TYPE_A && type != dns::TYPE_CNAME && type != dns::TYPE_AAAA && count >= MAX_PER_TYPE)
        removeRecord(lastOfType);
    createRecord(n, rec, isStatic, expiry, false);
}

void DnsCache::insertNegative(const DnsName& name, u32 ttl, std::time_t now) {
    // Marks a name as not existing. The mark is placed only if the name holds no records and
    // nothing static lies below it; dynamic records below are dropped first. The root is never
    // marked, as that would deny every name.
    std::time_t until = now + std::time_t(std::min(ttl, maxTtl_));
    CacheNode* n = &root_;
    for (size_t e = name.isRoot() ? 0 : name.lastEntry(); !name.isRoot();) {
        // Below a mark nothing changes.
        if (n->negative) return;
        n = childOf(n, name.label(e));
        if (e == 0) break;
        e = name.prev(e);
    }
    if (n == &root_) return;
    if (n->negative) {
        // A marked node holds just the mark, so first is the record to renew.
        n->first->expiry = until;
        if (listing_) listing_->changed(n->first);
        return;
    }
    if (n->first) return;
    for (auto it = n->children.begin(); it != n->children.end();) {
        // Flushing ignores expiry but spares static records; a child that still holds one stays
        // and prevents the mark.
        if (sweepNode(it->second.get(), now, true)) {
            it = n->children.erase(it);
            nodes_--;
        } else {
            ++it;
        }
    }
    if (!n->children.empty()) return;
    n->negative = true;
    // Placed at the head of the LRU list, so a fresh mark is given up before the data already
    // cached.
    createRecord(n, DnsRecord(dns::TYPE_NONE, dns::CLASS_IN, 0), false, until, true);
}

bool DnsCache::isNegative(const DnsName& name) const {
    const CacheNode* n = &root_;
    if (n->negative) return true;
    if (name.isRoot()) return false;
    for (size_t e = name.lastEntry();; e = name.prev(e)) {
        auto it = n->children.find(name.label(e));
        if (it == n->children.end()) return false;
        n = it->second.get();
        if (n->negative) {
            const_cast<DnsCache*>(this)->touch(n->first);
            return true;
        }
        if (e == 0) return false;
    }
}

// ---------------------------------------------------------------- looking up

std::vector<DnsRR> DnsCache::lookupOne(const DnsName& name, u16 type, std::time_t now, bool* staticSeen) {
    std::vector<DnsRR> out;
    CacheNode* n = findNode(name);
    if (!n || n->negative) return out;
    CacheRecord* last = nullptr;
    for (CacheRecord* r = n->first; r; r = r->next) {
        if (r->isStatic && staticSeen) *staticSeen = true;
        // A record is still good in the second it expires, and is then returned with a TTL of 0.
        // This test also keeps the subtraction below from going negative.
        if (!r->isStatic && r->expiry < now) continue;
        if (type != dns::TYPE_ANY && r->rec.type() != type) continue;
        out.push_back(DnsRR{name, r->rec});
        if (!r->isStatic) {
            out.back().record.setTtl(u32(r->expiry - now));
            touch(r);
        }
        last = r;
    }
    // Rotation: the last one collected leads next time.
    if (last && last != n->first) {
        // With A, B, C in the list the answer is C, B, A and the list becomes C, A, B, so the next
        // answer is B, A, C. Moving the record waits until the walk is over, as it changes the
        // links the walk follows.
        unlinkNode(last);
        last->next = n->first;
        n->first->prev = last;
        n->first = last;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<DnsRR> DnsCache::lookup(const DnsName& name, u16 type, std::time_t now, bool withCnames,
                                    bool* staticSeen) {
    std::vector<DnsRR> results;
    std::vector<DnsName> visited;
    DnsName cur = name;
    // Follows CNAMEs until a name has the wanted type. A dead end, a loop or too long a chain
    // gives an empty result, and the CNAMEs gathered so far are dropped with it.
    for (unsigned step = 0; step <= MAX_CHAIN; step++) {
        std::vector<DnsRR> found = lookupOne(cur, type, now, staticSeen);
        if (!found.empty()) {
            for (DnsRR& rr : found) results.push_back(std::move(rr));
            return results;
        }
        // For these two types the first lookup would already have found a CNAME, so there is none
        // to follow.
        if (type == dns::TYPE_CNAME || type == dns::TYPE_ANY) return {};
        std::vector<DnsRR> c = lookupOne(cur, dns::TYPE_CNAME, now);
        if (c.empty()) return {};
        visited.push_back(cur);
        DnsName target = c.front().record.target();
        if (std::find(visited.begin(), visited.end(), target) != visited.end()) return {};
        if (withCnames) results.push_back(std::move(c.front()));
        cur = std::move(target);
    }
    return {};
}

DnsName DnsCache::chainEnd(const DnsName& name, std::time_t now) {
    DnsName cur = name;
    // There is no loop check as in lookup: the step limit ends a circular chain, and the name
    // reached by then is returned.
    for (unsigned step = 0; step < MAX_CHAIN; step++) {
        std::vector<DnsRR> c = lookupOne(cur, dns::TYPE_CNAME, now);
        if (c.empty()) break;
        cur = c.front().record.target();
    }
    return cur;
}

void DnsCache::addAuthority(DnsMessage& reply, const DnsName& name, std::time_t now) {
    // Only a name on the way holding NS or CNAME records can yield any:
    // one walk down finds out whether the lookups below are needed at all.
    bool any = false;
    const CacheNode* n = &root_;
    for (size_t e = name.isRoot() ? 0 : name.lastEntry();;) {
        for (const CacheRecord* r = n->first; r && !any; r = r->next)
            any = r->rec.type() == dns::TYPE_NS || r->rec.type() == dns::TYPE_CNAME;
        if (any || name.isRoot()) break;
        auto it = n->children.find(name.label(e));
        if (it == n->children.end()) break;
        n = it->second.get();
        if (e == 0) {
            for (const CacheRecord* r = n->first; r && !any; r = r->next)
                any = r->rec.type() == dns::TYPE_NS || r->rec.type() == dns::TYPE_CNAME;
            break;
        }
        e = name.prev(e);
    }
    if (!any) return;
    DnsName cur = name;
    for (;;) {
        // Tries the name and then each parent up to the root, so the closest zone with NS records
        // wins. This lookup follows CNAMEs, which is why the walk above counts them as well.
        std::vector<DnsRR> ns = lookup(cur, dns::TYPE_NS, now, false);
        if (!ns.empty()) {
            for (DnsRR& rr : ns) reply.authority.push_back(std::move(rr));
            return;
        }
        if (cur.isRoot()) return;
        cur.dropFirstLabel();
    }
}

void DnsCache::addGlue(const std::vector<DnsRR>& section, DnsMessage& reply, std::time_t now) {
    // Compares owner, type and class but not the data: one address record already in the answer or
    // authority section keeps out the others of that owner.
    auto held = [&](const DnsRR& g) {
        for (const auto* s : {&reply.answers, &reply.authority})
            for (const DnsRR& rr : *s)
                if (rr.record.type() == g.record.type() && rr.record.cls() == g.record.cls() &&
                    sameNoCase(rr.owner, g.owner))
                    return true;
        return false;
    };
    // The section may be one of the reply's own: walk a copy of its names.
    std::vector<DnsName> names;
    for (const DnsRR& rr : section) {
        u16 t = rr.record.type();
        if (namesOne(t)) names.push_back(rr.record.target());
        else if (t == dns::TYPE_MX) names.push_back(rr.record.mx().exchange);
    }
    for (const DnsName& n : names)
        for (DnsRR& g : lookup(n, dns::TYPE_A, now, true))
            if (!held(g)) reply.additional.push_back(std::move(g));
}

const CacheRecord* DnsCache::findAddress(u32 addr) const {
    if (!listing_) return nullptr;
    // Goes through the listing in order of id, so without a listing nothing can be found. The
    // address is compared in network byte order, the form in which cmdUnknown passes it.
    for (vo::SecObject* o = listing_->objectFrom(0); o; o = listing_->objectFrom(o->id + 1)) {
        auto* r = static_cast<const CacheRecord*>(o);
        if (r->rec.type() == dns::TYPE_A && !(r->node && r->node->negative) && r->rec.ipv4().raw() == addr)
            return r;
    }
    return nullptr;
}

// ---------------------------------------------------------------- sweeping and trimming

bool DnsCache::sweepNode(CacheNode* n, std::time_t now, bool flushing) {
    // Children come first, so a branch that has become empty is removed from its leaves upwards in
    // one pass.
    for (auto it = n->children.begin(); it != n->children.end();) {
        if (sweepNode(it->second.get(), now, flushing)) {
            say("del domain: " + it->second->label);
            it = n->children.erase(it);
            nodes_--;
        } else {
            ++it;
        }
    }
    for (CacheRecord *r = n->first, *next; r; r = next) {
        next = r->next;
        // Records stay three seconds past their expiry: one that ends at 100 is skipped by lookups
        // from 101 and removed here from 104. Flushing takes dynamic records at once.
        if (r->isStatic || !(flushing || r->expiry + 3 < now)) continue;
        say("expired: " + recordText(r->rec) + " " + std::to_string(std::max<std::time_t>(0, r->expiry - now)));
        removeRecord(r);
    }
    // Tells the caller to erase this node. The root is a member of the cache and must stay.
    return n != &root_ && !n->first && n->children.empty();
}

void DnsCache::sweep(std::time_t now, bool flushing) { sweepNode(&root_, now, flushing); }

long DnsCache::heapUse() const {
    // Subtracted as signed values, so a heap that has shrunk below the baseline counts as 0 and
    // not as a huge size.
    long use = long(heap_()) - long(baseline_);
    return use > 0 ? use : 0;
}

void DnsCache::trim(std::time_t now) {
    sweep(now, false);
    // The heap is measured again after each batch, since the batch is only an estimate: 1000 bytes
    // too many remove 10 records, larger excesses are divided by RECORD_COST. The loop also ends
    // when no dynamic record is left, even above the limit. Emptied nodes stay until the next
    // sweep.
    for (long use = heapUse(); use > long(limit_) && lruHead_; use = heapUse()) {
        say("mem used: " + std::to_string(use));
        size_t excess = size_t(use) - limit_;
        size_t batch = excess < 1300 ? 10 : excess / RECORD_COST;
        for (size_t i = 0; i < batch && lruHead_; i++) {
            CacheRecord* r = lruHead_;
            say("need mem, del: " + recordText(r->node->name(), r->rec));
            removeRecord(r);
        }
    }
}

void DnsCache::removeAll(CacheNode* n) {
    // Children are emptied before the map drops them, because their records must pass through
    // removeRecord to leave the LRU list and the listing.
    for (auto& [label, child] : n->children) removeAll(child.get());
    n->children.clear();
    while (n->first) removeRecord(n->first);
    n->negative = false;
}

void DnsCache::clear() {
    removeAll(&root_);
    // removeAll doesn't count the nodes it erases. The root isn't part of this number, so 0 is
    // right for an empty tree.
    nodes_ = 0;
}

size_t DnsCache::negativeCount() const {
    size_t count = 0;
    // Uses its own stack of nodes instead of recursion. Expired marks not yet swept are counted
    // too.
    std::vector<const CacheNode*> todo{&root_};
    while (!todo.empty()) {
        const CacheNode* n = todo.back();
        todo.pop_back();
        count += n->negative;
        for (const auto& [label, child] : n->children) todo.push_back(child.get());
    }
    return count;
}

// ---------------------------------------------------------------- the listing

CacheListing::CacheListing(DnsCache* cache) : ASecMap("", 1, 0xfffffffd, false), cache_(cache) {
    getPolicies().set_policy(CMD_FLUSH, 0x200);
    getPolicies().set_policy(CMD_FIND_ADDRESS, 0x40);
}

// Handles the cache's own two commands and leaves the others to the base class. A search without
// an address and one that finds nothing get different errors.
vo::message CacheListing::cmdUnknown(const vo::message& req, u32 cmd) {
    if (cmd == CMD_FLUSH) {
        cache_->flush(cache_->clockNow());
        return vo::message();
    }
    if (cmd == CMD_FIND_ADDRESS) {
        if (!req.has<vo::be32>(5)) return vo::errorMsg(vo::ERR_MISSING_ARG, "no address");
        const CacheRecord* r = cache_->findAddress(req.get<vo::be32>(5).s_addr);
        if (!r) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
        return getObject(r->id, vo::FLAGS_DEFAULT);
    }
    return vo::ASecMap::cmdUnknown(req, cmd);
}
