// The record cache and its bus listing (handler 1).
//
// The cache keeps records learned from upstream answers, keyed by owner
// name (letter case ignored) and type, each with its expiry in seconds of
// the program's clock.  A lookup returns the live records of a name and
// type and rotates them (the first answer moves to the back), following a
// CNAME chain of at most 10 links, never around a loop.  A name marked
// nonexistent (NXDOMAIN, for min(TTL, SOA minimum)) hides its subdomains
// too.  Every TTL is capped at the maximum TTL.  Expired records are
// skipped from their expiry on and removed by the sweep 3 s later; when the
// cache holds more than its limit, the least recently used records go
// first.
//
// The listing requires policy 0x200 for its command 1 (flush) and 0x40 for
// command 2 (the record of an address).
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns_message.h"
#include "vo/bus/handler.h"
#include "vo/core/function.h"

class DnsCache {
public:
    static constexpr size_t DEFAULT_LIMIT = 102400;
    static constexpr vo::u32 DEFAULT_MAX_TTL = 604800;
    static constexpr unsigned MAX_CHAIN = 10;
    static constexpr unsigned MAX_PER_TYPE = 20;
    // An estimate of one record's share of memory, for the limit.
    static constexpr size_t RECORD_COST = 130;

    size_t limit() const { return limit_; }
    void setLimit(size_t bytes) { limit_ = bytes; }
    vo::u32 maxTtl() const { return maxTtl_; }
    void setMaxTtl(vo::u32 ttl) { maxTtl_ = ttl ? ttl : DEFAULT_MAX_TTL; }

    // Adds (or refreshes) one record of `owner`; a record with equal data
    // only has its expiry moved on, or is replaced when `replace`.
    void insert(const DnsRR& rr, std::time_t now, bool replace = false);
    // Marks the name nonexistent for min(ttl, maximum TTL) seconds.
    void insertNegative(const DnsName& name, vo::u32 ttl, std::time_t now);
    // True when the name or one of its ancestors is marked and the mark
    // has not expired.
    bool isNegative(const DnsName& name, std::time_t now) const;
    // The live records of name and type, their TTLs the seconds left;
    // through CNAMEs for other types (the CNAMEs in front when withCnames).
    // Empty for a miss, a loop or a chain ending without data.
    std::vector<DnsRR> lookup(const DnsName& name, vo::u16 type, std::time_t now,
                              bool withCnames = true);
    // The end of the cached CNAME chain from name (name itself without one).
    DnsName chainEnd(const DnsName& name, std::time_t now) const;

    // The first live A record holding the address (network order), or null.
    const DnsRR* findAddress(vo::u32 addr, std::time_t now) const;

    // Removes records expired more than 3 s ago, then the least recently
    // used ones beyond the limit.
    void sweep(std::time_t now);
    void flush();
    size_t recordCount() const { return records_; }
    size_t negativeCount() const;
    // Empties the cache (the program's teardown).
    void clearLru() { flush(); }

private:
    struct Entry {
        DnsRR rr;
        std::time_t expiry = 0;
    };
    struct Node {
        std::time_t negativeUntil = 0;  // 0: not marked
        // Records by type, most recent first.
        std::unordered_map<vo::u16, std::vector<Entry>> types;
        std::list<std::string>::iterator lru;
    };
    static std::string keyOf(const DnsName& name);
    void touch(Node& n);
    const Node* find(const DnsName& name) const;
    void eraseNode(std::unordered_map<std::string, Node>::iterator it);

    std::unordered_map<std::string, Node> nodes_;
    std::list<std::string> lru_;  // least recently used node first
    size_t records_ = 0;
    size_t limit_ = DEFAULT_LIMIT;
    vo::u32 maxTtl_ = DEFAULT_MAX_TTL;
};

class CacheListing : public vo::Handler {
public:
    static constexpr vo::u32 CMD_FLUSH = 1, CMD_FIND_ADDRESS = 2;

    explicit CacheListing(DnsCache* cache = nullptr) : cache_(cache) {
        getPolicies().set_policy(CMD_FLUSH, 0x200);
        getPolicies().set_policy(CMD_FIND_ADDRESS, 0x40);
    }
    vo::message handleCmd(const vo::message& req, vo::u32 cmd) override;
    // The program's clock, for what is still live.
    void setClock(vo::function<std::time_t()> now) { now_ = std::move(now); }

private:
    DnsCache* cache_;
    vo::function<std::time_t()> now_;
};
