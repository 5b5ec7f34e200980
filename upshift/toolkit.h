// The converter's toolkit: in-memory collections of store records (the
// ordered object list `objs` and the named object set `ObjSet`), the
// conditional field copies, and the prefix and route-distinguisher helpers
// over libvoroute.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io.h"
#include "vo/bus/ids.h"
#include "vo/core/allocator.h"
#include "vo/route/prfx.h"
#include "vo/route/rd.h"

namespace upshift {

using vo::Addr6;
using vo::PackPair;
using vo::PackSpec;
using vo::Prfx;
using vo::Rd;

// ---- collections ----

// Whether the store holds any record (vo::Store reports a missing store
// as empty).
bool storeExists(const std::string& path);

// Ordered list of store records with its own id allocator (1..0xfffffffd,
// made by the first add).  Log lines go to err().
class objs {
public:
    struct Node {
        u32 id;
        message rec;
    };

    static void add(objs& list, const message& rec, u32 id);
    // Ordered: the OBJ_NEXT chain from the head (a loop or a missing record
    // ends the walk with a log line; the records it did not reach follow in
    // ascending id order, "  load unchained N"), else the head's u32 array
    // 1, else ascending ids.
    static void load(objs& list, const std::string& path, bool ordered);
    static void save(objs& list, const std::string& path, bool ordered);
    static void clear(objs& list);

    const std::list<Node>& nodes() const { return nodes_; }
    size_t size() const { return nodes_.size(); }

private:
    std::list<Node> nodes_;
    std::optional<vo::Allocator> alloc_;
};

// Records indexed by object id and by name, kept in insertion order.
class ObjSet {
public:
    struct Entry {
        message rec;
        u32 id = 0;
        std::string name;
        bool named = false;
    };

    // Ignores a record whose u32 OBJ_GONE is non-zero.  The id is OBJ_ID,
    // else the record id; the name is the string field nameKey when the
    // record has it.  A repeated id or name keeps the first entry in that
    // index (the later entry stays in the list).
    void insert(u32 recordId, const message& rec, u32 nameKey);
    // Every record of the store in ascending record-id order.
    void loadStore(const std::string& path, u32 nameKey);
    const message* findByName(const std::string& name) const;
    const message* findById(u32 id) const;
    // 1-based position in insertion order of the entry that findByName
    // finds; 0 when there is none.
    u32 positionByName(const std::string& name) const;
    // The same by id (the entry findById finds).
    u32 positionById(u32 id) const;

    const std::deque<Entry>& list() const { return list_; }
    std::deque<Entry>& list() { return list_; }
    size_t size() const { return list_.size(); }

private:
    std::deque<Entry> list_;
    std::map<u32, size_t> byId_;
    std::map<std::string, size_t> byName_;
};

// Record ids of an ordered store in their order: the OBJ_NEXT chain from
// the head record 0xfffffffe; else the u32 array of the head's field 1;
// else every record in ascending id order (the head left out).  The walk
// stops at an id it has already seen, at a missing record and at
// 0xffffffff; records the chain or the list did not reach then follow in
// ascending id order.  Each of these repairs logs a line to err() naming
// the store.
std::vector<u32> orderedIds(const std::string& path);

// ---- field copies (source S, target T; never remove a field) ----

// The string field of the same key.
void copyIfPresent(message& T, const message& S, u32 key);
// Any field given by its typed id in S, copied under dstKey with the same
// type.
void copyIfPresent(message& T, const message& S, u32 srcTid, u32 dstKey);
void copyDisabled(message& T, const message& S);
void copyIfTrue(message& T, const message& S, u32 srcKey, u32 dstKey);
void copyDisabledIfTrue(message& T, const message& S);
void copyIfNonEmpty(message& T, const message& S, u32 srcKey, u32 dstKey);
void copyCommentIfNonEmpty(message& T, const message& S);
// srcTid is a u32 or bool typed id; def the default it is read with.
void copyIfNotDefault(message& T, const message& S, u32 srcTid, u32 dstKey, u32 def);
// Copies when S's bool flagKey is true and S has the field (u32 or bool).
void copyIfFlag(message& T, const message& S, u32 flagKey, u32 srcTid, u32 dstKey);
// u32 field: S's bool flagKey is true and its value differs from def.
void copyIfFlagNotDefault(message& T, const message& S, u32 flagKey, u32 srcKey, u32 dstKey, u32 def);

// ---- prefixes and route distinguishers ----

// 0..32: 32 minus the bit number of the mask's lowest set bit; 0 for 0.
u32 maskToLen(u32 mask);
// The IPv4 prefix message (Prfx::msg) of an address (host order) with the
// length maskToLen(mask).
message prefixFromMask(u32 addr, u32 mask);
// The prefix of the pack table's fields, from the record or, when it
// holds none of them but a nested OBJ_DEFAULTS message, from that message
// (as deep as the nesting goes).
Prfx unpackPrefix(PackSpec spec, const message& rec);
bool hasPrefixDeep(PackSpec spec, const message& rec);
// flag (bool, default true) true: type 0 for an AS (u32, default 0) below
// 65536, else type 2; flag false: type 1 of the IPv4 address (be32,
// default 0).  The number is the u32 numKey (default 0).
Rd rdFromFields(const message& rec, u32 flagKey, u32 asKey, u32 ipv4Key, u32 numKey);
void rdFieldMsg(message& T, const message& S, u32 dstKey, u32 flagKey, u32 asKey, u32 ipv4Key,
                u32 numKey);
// Route targets of the message array S[srcKey] (fields 4000 type, 4001
// IPv4, 4002 AS, 4003 number), each Rd::msg appended to T's message array
// dstKey; types other than 1 and 2 are skipped.
void routeTargetList(message& T, const message& S, u32 dstKey, u32 srcKey);
// One record's route target as {0x2c2c01: the family-4 prefix message};
// nullopt for a type other than 0, 1 and 2.
std::optional<message> routeTargetMsg(const message& rec);
void setBit(u32& word, u32 bit, bool on);

// ---- pack tables ----
extern const PackPair kRulePrefix34[];     // (2, 4), (1, 3)
extern const PackPair kRulePrefix12[];     // (2, 2), (1, 1)
extern const PackPair kRouteDst[];         // (6, 38), (2, 2), (1, 1), (5, 37)
extern const PackPair kVrfRd[];            // (14, 53), (15, 54), (16, 55)
extern const PackPair kBgpPeerLocal[];     // (1, 1), (5, 26), (12, 30), (13, 14)
extern const PackPair kBgpPeerRemote[];    // (18, 1), (1, 27), (5, 28), (12, 29)
extern const PackPair kBgpNetwork[];       // (6, 7), (2, 2), (1, 1), (5, 6)
extern const PackPair kAddressListEntry[]; // (3, 3), (4, 4), (5, 6), (6, 7)

}  // namespace upshift
