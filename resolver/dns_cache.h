// The record cache and its bus listing (handler 1).
//
// The cache is a tree of labels (letter case ignored, the labels kept as
// received): each node holds its records, most recently inserted first, and
// may carry the nonexistent mark (NXDOMAIN: the name and everything below
// it), kept as a mark record of type 0.  Every cached record is also an
// object of the listing.
//
// Dynamic records (learned from upstream answers) expire at now + TTL, the
// TTL capped at the maximum TTL; lookups skip them from their expiry on and
// the sweep removes them 3 s later.  Static records (the plain static
// entries) never expire and are never trimmed; a name holding any static
// record takes no dynamic one, and a static record displaces the dynamic
// records of its type.  For types other than A, CNAME and AAAA a name keeps
// at most 20 records of a type.
//
// A lookup returns the live records of a name and type in rotating order
// (each lookup starts with another one); the chasing lookup follows CNAMEs
// (never around a loop) and yields either records of the asked type or
// nothing.
//
// Trimming (trim(), every 10 s): the sweep, then, while the heap in use
// above the baseline exceeds the limit, the least recently used dynamic
// records go in batches: 10 when the excess is under 1300 bytes, else
// excess / 130.  The heap measure is the C library's bytes in use
// (mallinfo2: uordblks + hblkhd); a seam replaces it in tests.
//
// Times are seconds of the program's monotonic clock, passed in by the
// caller (`now`); the listing shows expiries as system uptime.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dns_message.h"
#include "vo/bus/asecmap.h"
#include "vo/core/function.h"

class DnsCache;
struct CacheNode;

// One cached record, and an object of the listing.
class CacheRecord : public vo::SecObject {
public:
    std::string objName() const override { return "dns resource record"; }
    void saveTo(vo::message& out, vo::u32 flags) const override;

    DnsRecord rec;
    CacheNode* node = nullptr;
    bool isStatic = false;
    std::time_t expiry = 0;
    // The node's list (most recent first) and the least-recently-used list.
    CacheRecord *prev = nullptr, *next = nullptr;
    CacheRecord *lruPrev = nullptr, *lruNext = nullptr;
    bool onLru = false;
    const DnsCache* cache = nullptr;
};

struct CacheNode {
    struct Less {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::string label;
    CacheNode* parent = nullptr;
    std::map<std::string, std::unique_ptr<CacheNode>, Less> children;
    bool negative = false;
    CacheRecord* first = nullptr;

    // The owner name of the node's records.
    DnsName name() const;
};

class DnsCache {
public:
    static constexpr size_t DEFAULT_LIMIT = 102400;
    static constexpr vo::u32 DEFAULT_MAX_TTL = 604800;
    static constexpr unsigned MAX_CHAIN = 10;
    static constexpr unsigned MAX_PER_TYPE = 20;
    // About one record's share of the heap, for the trim batches.
    static constexpr size_t RECORD_COST = 130;

    using Clock = vo::function<std::time_t()>;
    using HeapMeasure = vo::function<size_t()>;

    DnsCache();
    ~DnsCache();
    DnsCache(const DnsCache&) = delete;
    DnsCache& operator=(const DnsCache&) = delete;

    // The listing every record is entered in (null: none).  Set before the
    // first insert; clear() before the listing goes.
    void setListing(vo::ASecMap* listing) { listing_ = listing; }
    // The program's clock (for the listing's expiries) and the heap
    // measure; defaults: uptime seconds and mallinfo2.
    void setClock(Clock c) { clock_ = std::move(c); }
    void setHeapMeasure(HeapMeasure m) { heap_ = std::move(m); }
    std::time_t clockNow() const { return clock_(); }
    // The heap in use now becomes the zero of the measure.
    void takeBaseline() { baseline_ = heap_(); }

    size_t limit() const { return limit_; }
    void setLimit(size_t bytes) { limit_ = bytes; }
    vo::u32 maxTtl() const { return maxTtl_; }
    void setMaxTtl(vo::u32 ttl) { maxTtl_ = ttl ? ttl : DEFAULT_MAX_TTL; }

    // Adds one record of `owner`: a dynamic one's TTL capped at the maximum
    // TTL; equal data replaces the old record (static or `replace`) or only
    // moves its expiry on.
    void insert(const DnsRR& rr, std::time_t now, bool replace = false, bool isStatic = false);
    // Marks the name nonexistent for min(ttl, maximum TTL) seconds.
    void insertNegative(const DnsName& name, vo::u32 ttl, std::time_t now);
    // True when the name or one of its ancestors carries the mark (until the
    // sweep removes it).
    bool isNegative(const DnsName& name) const;
    bool isNegative(const DnsName& name, std::time_t) const { return isNegative(name); }
    // The live records of name and type (255: every type), the TTLs the
    // seconds left; `staticSeen` set when the name holds a static record.
    std::vector<DnsRR> lookupOne(const DnsName& name, vo::u16 type, std::time_t now,
                                 bool* staticSeen = nullptr);
    // Through CNAMEs for other types (the CNAMEs in front when withCnames).
    // Empty for a miss, a loop or a chain ending without data.
    std::vector<DnsRR> lookup(const DnsName& name, vo::u16 type, std::time_t now,
                              bool withCnames = true, bool* staticSeen = nullptr);
    // The end of the cached CNAME chain from name, at most 10 links (name
    // itself without one).
    DnsName chainEnd(const DnsName& name, std::time_t now);

    // Authority of a reply: the NS records of the name or its nearest
    // ancestor holding any; glue: the A records (through CNAMEs) of the
    // names that records of `section` name, unless the answer or authority
    // section already holds that owner, type and class.
    void addAuthority(DnsMessage& reply, const DnsName& name, std::time_t now);
    void addGlue(const std::vector<DnsRR>& section, DnsMessage& reply, std::time_t now);

    // The first listed A record holding the address (network order).
    const CacheRecord* findAddress(vo::u32 addr) const;

    // Removes records expired more than 3 s ago (every dynamic record when
    // flushing) and the nodes left empty.
    void sweep(std::time_t now, bool flushing = false);
    void flush(std::time_t now) { sweep(now, true); }
    // The sweep, then the trim batches while the heap is over the limit.
    void trim(std::time_t now);
    // Frees every record and node (the program's teardown).
    void clear();

    size_t recordCount() const { return records_; }
    size_t negativeCount() const;
    size_t nodeCount() const { return nodes_; }
    size_t lruCount() const { return lruSize_; }

private:
    CacheNode* findNode(const DnsName& name) const;
    // The child of n with the label (letter case ignored), made when missing.
    CacheNode* childOf(CacheNode* n, std::string_view label);
    // Creates the missing nodes; null for a dynamic record when a node on
    // the way carries the mark (a static one clears it).
    CacheNode* makeNode(const DnsName& name, bool dynamicRecord);
    CacheRecord* createRecord(CacheNode* n, const DnsRecord& rec, bool isStatic, std::time_t expiry,
                              bool lruFront);
    void removeRecord(CacheRecord* r);
    void unlinkNode(CacheRecord* r);
    void lruUnlink(CacheRecord* r);
    void lruPushBack(CacheRecord* r);
    void lruPushFront(CacheRecord* r);
    void touch(CacheRecord* r) {
        if (r->onLru && lruTail_ != r) {
            lruUnlink(r);
            lruPushBack(r);
        }
    }
    bool sweepNode(CacheNode* n, std::time_t now, bool flushing);
    void removeAll(CacheNode* n);
    long heapUse() const;

    CacheNode root_;
    CacheRecord *lruHead_ = nullptr, *lruTail_ = nullptr;
    size_t lruSize_ = 0;
    size_t records_ = 0, nodes_ = 0;
    size_t limit_ = DEFAULT_LIMIT;
    size_t baseline_ = 0;
    vo::u32 maxTtl_ = DEFAULT_MAX_TTL;
    vo::ASecMap* listing_ = nullptr;
    Clock clock_;
    HeapMeasure heap_;
};

// The listing (handler 1): the cached records read-only on the bus, and
//   command 1 (policy 0x200): flush; an empty reply;
//   command 2 (policy 0x40) {5 be32 address}: the first listed A record of
//   the address (its description, flags 5), or ERR_NO_OBJECT with an empty
//   text.
class CacheListing : public vo::ASecMap {
public:
    static constexpr vo::u32 CMD_FLUSH = 1, CMD_FIND_ADDRESS = 2;

    explicit CacheListing(DnsCache* cache);
    vo::message cmdUnknown(const vo::message& req, vo::u32 cmd) override;

private:
    DnsCache* cache_;
};
