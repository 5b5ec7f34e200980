/*
 * Moves records between stores and memory in a settled order, and carries fields, prefixes and
 * route distinguishers from one message to another. objs::load finds the order and passes records
 * to objs::add, which settles their ids; objs::save writes the list back under those ids.
 * orderedIds reads the same head record but returns ids alone, and ObjSet indexes records for
 * lookup. The field copies write to the target only when their condition holds, so a target
 * otherwise keeps what it had. Store access goes through db() and log lines through err().
 */
#include "toolkit.h"

#include <algorithm>
#include <set>

namespace upshift {

using namespace vo;

// ---- collections ----

bool storeExists(const std::string& path) { return db().exists(path); }

// Ids take three routes: ID_NONE asks for a fresh id, an id in the allocator's range is reserved,
// and 0 and 0xfffffffe are kept without touching the allocator.
void objs::add(objs& list, const message& rec, u32 id) {
    if (!list.alloc_) list.alloc_.emplace(1, 0xfffffffd);
    if (id == ID_NONE) {
        id = list.alloc_->allocate();
        err() << "  add allocated " << id << std::endl;
    } else if (id >= 1 && id <= 0xfffffffd) {
        // Reserving a loaded id keeps later fresh ids off it: with 7 reserved, seven automatic
        // adds get 1 to 6 and then 8.
        list.alloc_->allocate(id);
        err() << "  add allocated existing " << id << std::endl;
    } else {
        err() << "  add use existing " << id << std::endl;
    }
    list.nodes_.push_back({id, rec});
}

// Appends to whatever the list already holds; call clear first for a fresh start. A missing store
// leaves the list as it was.
void objs::load(objs& list, const std::string& path, bool ordered) {
    err() << "objs::load: " << path << " ordered " << ordered << std::endl;
    if (!storeExists(path)) {
        err() << "  does not exist" << std::endl;
        return;
    }
    Db& d = db();
    if (!ordered) {
        // The head record is not filtered out in this mode, so it becomes a node with id
        // 0xfffffffe.
        d.forEach(path, [&](u32 id, const message& r) {
            err() << "  load unordered " << id << std::endl;
            add(list, r, id);
        });
        return;
    }
    message head;
    bool hasHead = d.get(path, ID_OMAP_HEAD, head);
    if (hasHead && head.has<u32>(OBJ_NEXT)) {
        std::set<u32> seen;
        for (u32 id = head.get<u32>(OBJ_NEXT); id != ID_NONE;) {
            // The id is marked before its record is read, so a record that links to itself is
            // added once and then stops the walk.
            if (!seen.insert(id).second) {
                err() << "  chain loops back to " << id << ", stopped" << std::endl;
                break;
            }
            message r;
            // The head has to be tested by id: its record exists, so the lookup alone would
            // succeed and add it as an object.
            if (id == ID_OMAP_HEAD || !d.get(path, id, r)) {
                err() << "  chain names missing record " << id << ", stopped" << std::endl;
                break;
            }
            err() << "  load odered1 " << id << std::endl;
            add(list, r, id);
            // A record without OBJ_NEXT reads as ID_NONE and ends the chain normally.
            id = r.get<u32>(OBJ_NEXT, ID_NONE);
        }
        // Records the chain did not reach (a damaged chain) follow in
        // ascending id order, so that none is lost.
        d.forEach(path, [&](u32 id, const message& r) {
            if (id == ID_OMAP_HEAD || seen.count(id)) return;
            err() << "  load unchained " << id << std::endl;
            add(list, r, id);
        });
    } else if (hasHead && head.hasVector<u32>(1)) {
        for (u32 id : head.getVector<u32>(1)) {
            message r;
            // An id listed in the head but without a record is passed over, and the ids after it
            // are still loaded.
            if (!d.get(path, id, r)) continue;
            err() << "  load odered2 " << id << std::endl;
            add(list, r, id);
        }
    } else {
        d.forEach(path, [&](u32 id, const message& r) {
            err() << "  load odered3 " << id << std::endl;
            add(list, r, id);
        });
    }
}

// Writes under the ids the nodes already have. An ordered save replaces the link of every node but
// the last, whose OBJ_NEXT goes out as it came, so callers that renumber records should remove old
// links first.
void objs::save(objs& list, const std::string& path, bool ordered) {
    err() << "objs::save: " << path << " ordered " << ordered << std::endl;
    if (list.nodes_.empty()) {
        err() << "  no objs" << std::endl;
        // An empty list writes nothing, so a store already at that path keeps its records.
        return;
    }
    for (auto it = list.nodes_.begin(); it != list.nodes_.end(); ++it) {
        auto next = std::next(it);
        if (ordered && next != list.nodes_.end()) {
            // The link is put into the node itself, so the list in memory changes along with the
            // store.
            it->rec.insert<u32>(OBJ_NEXT, next->id);
            err() << "  use nextid " << next->id << " for " << it->id << std::endl;
        }
        err() << "  save " << it->id << std::endl;
        db().set(path, it->id, it->rec);
    }
}

// Dropping the allocator as well makes the next add start numbering afresh, with no id reserved.
void objs::clear(objs& list) {
    list.nodes_.clear();
    list.alloc_.reset();
}

// Both indexes hold positions in list_, not pointers. Entries must therefore not be erased or
// reordered through the non-const list(), or lookups would reach the wrong record.
void ObjSet::insert(u32 recordId, const message& rec, u32 nameKey) {
    // A skipped record takes no position, so the entries after it move up by one.
    if (rec.get<u32>(OBJ_GONE, 0) != 0) return;
    Entry e;
    e.rec = rec;
    e.id = rec.get<u32>(OBJ_ID, recordId);
    e.named = rec.has<std::string>(nameKey);
    if (e.named) e.name = rec.get<std::string>(nameKey);
    // The size before push_back is the index the new entry will have.
    size_t at = list_.size();
    byId_.emplace(e.id, at);
    if (e.named) byName_.emplace(e.name, at);
    list_.push_back(std::move(e));
}

void ObjSet::loadStore(const std::string& path, u32 nameKey) {
    db().forEach(path, [&](u32 id, const message& r) { insert(id, r, nameKey); });
}

// The pointer stays good across later inserts, because push_back on a deque does not move its
// elements.
const message* ObjSet::findByName(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &list_[it->second].rec;
}

const message* ObjSet::findById(u32 id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &list_[it->second].rec;
}

u32 ObjSet::positionByName(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? 0 : u32(it->second + 1);
}

u32 ObjSet::positionById(u32 id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? 0 : u32(it->second + 1);
}

// Keeps the ids reached so far in seen, and uses it both to stop repeats and to find what is left
// over at the end.
std::vector<u32> orderedIds(const std::string& path) {
    Db& d = db();
    std::vector<u32> all = d.ids(path);
    all.erase(std::remove(all.begin(), all.end(), ID_OMAP_HEAD), all.end());
    message head;
    bool hasHead = d.get(path, ID_OMAP_HEAD, head);
    std::vector<u32> order;
    std::set<u32> seen;
    // The binary search needs all in ascending order, so it relies on d.ids returning the ids
    // sorted.
    auto present = [&](u32 id) { return std::binary_search(all.begin(), all.end(), id); };
    if (hasHead && head.has<u32>(OBJ_NEXT)) {
        for (u32 id = head.get<u32>(OBJ_NEXT); id != ID_NONE;) {
            if (seen.count(id)) {
                err() << path << ": chain loops back to " << id << ", walk stopped" << std::endl;
                break;
            }
            message r;
            if (id == ID_OMAP_HEAD || !d.get(path, id, r)) {
                err() << path << ": chain names missing record " << id << ", walk stopped" << std::endl;
                break;
            }
            // Marked only after the record was found, so seen holds exactly the ids in order.
            seen.insert(id);
            order.push_back(id);
            id = r.get<u32>(OBJ_NEXT, ID_NONE);
        }
    } else if (hasHead && head.hasVector<u32>(1)) {
        for (u32 id : head.getVector<u32>(1)) {
            // With the list 5, 9, 5 and records 2 and 5, the first 5 is taken, 9 has no record,
            // the second 5 is a repeat, and 2 is appended below.
            if (!present(id) || !seen.insert(id).second) continue;
            order.push_back(id);
        }
    } else {
        return all;
    }
    for (u32 id : all) {
        if (seen.count(id)) continue;
        err() << path << ": record " << id << " not in the chain, appended" << std::endl;
        order.push_back(id);
    }
    return order;
}

// ---- field copies ----

namespace {
void put(message& T, u32 dstTid, const Value& v) { T.set(dstTid, v); }
// Joins the source's type code to the new key, so a u32 under key 3 copied to key 33 is still a
// u32.
u32 retyped(u32 srcTid, u32 dstKey) { return typedId(typeCode(srcTid), dstKey); }
}  // namespace

void copyIfPresent(message& T, const message& S, u32 key) {
    copyIfPresent(T, S, string_id(key), key);
}

void copyIfPresent(message& T, const message& S, u32 srcTid, u32 dstKey) {
    if (const Value* v = S.find(srcTid)) put(T, retyped(srcTid, dstKey), *v);
}

// Goes by presence, so a stored false is copied too; copyDisabledIfTrue drops it.
void copyDisabled(message& T, const message& S) { copyIfPresent(T, S, bool_id(OBJ_DISABLED), OBJ_DISABLED); }

void copyIfTrue(message& T, const message& S, u32 srcKey, u32 dstKey) {
    if (S.get<bool>(srcKey, false)) T.insert<bool>(dstKey, true);
}

void copyDisabledIfTrue(message& T, const message& S) { copyIfTrue(T, S, OBJ_DISABLED, OBJ_DISABLED); }

// An absent string reads as empty, so neither case writes a field.
void copyIfNonEmpty(message& T, const message& S, u32 srcKey, u32 dstKey) {
    std::string s = S.get<std::string>(srcKey, "");
    if (!s.empty()) T.insert<std::string>(dstKey, s);
}

void copyCommentIfNonEmpty(message& T, const message& S) { copyIfNonEmpty(T, S, OBJ_COMMENT, OBJ_COMMENT); }

// An absent field reads as def and so is never copied. With def 30, a stored 7 is copied and a
// stored 30 is not. For a bool, any non-zero def means true.
void copyIfNotDefault(message& T, const message& S, u32 srcTid, u32 dstKey, u32 def) {
    if (typeCode(srcTid) == CODE_BOOL) {
        bool v = S.get<bool>(keyOf(srcTid), def != 0);
        if (v != (def != 0)) T.insert<bool>(dstKey, v);
    } else {
        u32 v = S.get<u32>(keyOf(srcTid), def);
        if (v != def) T.insert<u32>(dstKey, v);
    }
}

void copyIfFlag(message& T, const message& S, u32 flagKey, u32 srcTid, u32 dstKey) {
    if (S.get<bool>(flagKey, false)) copyIfPresent(T, S, srcTid, dstKey);
}

void copyIfFlagNotDefault(message& T, const message& S, u32 flagKey, u32 srcKey, u32 dstKey, u32 def) {
    if (!S.get<bool>(flagKey, false)) return;
    u32 v = S.get<u32>(srcKey, def);
    if (v != def) T.insert<u32>(dstKey, v);
}

// ---- prefixes and route distinguishers ----

u32 maskToLen(u32 mask) {
    // Highest set bit of a nibble (entry 0 unused).
    static const u8 kHigh[16] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
    if (mask == 0) return 0;
    u32 low = mask & (~mask + 1);  // the lowest set bit alone
    // Finds the nibble holding the one remaining bit. For 0xff00ff00, low is 0x100, nibble 2 has
    // value 1, and the result is 32 - (8 + 0) = 24; holes above the lowest set bit do not matter.
    for (u32 i = 0; i < 8; i++) {
        u32 nib = (low >> (4 * i)) & 0xf;
        if (nib) return 32 - (4 * i + kHigh[nib]);
    }
    return 0;
}

message prefixFromMask(u32 addr, u32 mask) { return Prfx::v4(addr, maskToLen(mask)).msg(); }

Prfx unpackPrefix(PackSpec spec, const message& rec) {
    const message* r = &rec;
    message nested;
    for (int depth = 0; depth < MAX_NESTING; depth++) {
        if (prfxMsgHas(spec, *r) || !r->has<message>(OBJ_DEFAULTS)) break;
        nested = r->get<message>(OBJ_DEFAULTS);
        r = &nested;
    }
    return prefixUnpack(spec, *r, Prfx());
}

// Makes the same descent as unpackPrefix, but tells a prefix that was found from none at all.
bool hasPrefixDeep(PackSpec spec, const message& rec) {
    const message* r = &rec;
    message nested;
    for (int depth = 0; depth < MAX_NESTING; depth++) {
        if (prfxMsgHas(spec, *r)) return true;
        if (!r->has<message>(OBJ_DEFAULTS)) return false;
        nested = r->get<message>(OBJ_DEFAULTS);
        r = &nested;
    }
    return false;
}

Rd rdFromFields(const message& rec, u32 flagKey, u32 asKey, u32 ipv4Key, u32 numKey) {
    u32 number = rec.get<u32>(numKey, 0);
    // With the flag false the AS field is ignored, even when it is set.
    if (!rec.get<bool>(flagKey, true)) return Rd::ipv4(rec.get<u32>(ipv4Key, 0), number);
    u32 as = rec.get<u32>(asKey, 0);
    // An AS below 65536 fits the 16 bits of type 0, which leaves 32 bits for the number; type 2
    // has them the other way round.
    return as < 65536 ? Rd::as2(as, number) : Rd::as4(as, number);
}

// Writes the field even when S has none of the inputs; the result is then type 0 with AS 0 and
// number 0.
void rdFieldMsg(message& T, const message& S, u32 dstKey, u32 flagKey, u32 asKey, u32 ipv4Key,
                u32 numKey) {
    T.insert<message>(dstKey, rdFromFields(S, flagKey, asKey, ipv4Key, numKey).msg());
}

void routeTargetList(message& T, const message& S, u32 dstKey, u32 srcKey) {
    std::vector<message> add;
    for (const message& m : S.getVector<message>(srcKey)) {
        u32 type = m.get<u32>(4000, 0), number = m.get<u32>(4003, 0);
        if (type == 1) {
            add.push_back(Rd::ipv4(m.get<u32>(4001, 0), number).msg());
        } else if (type == 2) {
            u32 as = m.get<u32>(4002, 0);
            add.push_back((as < 65536 ? Rd::as2(as, number) : Rd::as4(as, number)).msg());
        }
    }
    // Leaves T without the array when there is nothing to append.
    if (add.empty() && !T.hasVector<message>(dstKey)) return;
    auto& v = T.vec<message>(dstKey);
    v.insert(v.end(), add.begin(), add.end());
}

std::optional<message> routeTargetMsg(const message& rec) {
    u32 type = rec.get<u32>(4000, 0), number = rec.get<u32>(4003, 0);
    Rd rd;
    if (type == 1) {
        rd = Rd::ipv4(rec.get<u32>(4001, 0), number);
    } else if (type == 0 || type == 2) {
        u32 as = rec.get<u32>(4002, 0);
        // Type 0 holds a 16-bit AS and a 32-bit number, type 2 the reverse, so the side that needs
        // 32 bits picks the type. 100 with 65536 becomes type 0 and 65536 with 9 type 2; when both
        // are small or both large, the stored type stays.
        if (as < 65536 && number >= 65536) type = 0;
        else if (as >= 65536 && number < 65536) type = 2;
        rd = Rd(type, as, number);
    } else {
        return std::nullopt;
    }
    message m;
    m.insert<message>(0x2c2c01, Prfx::fromRd(rd).msg());
    return m;
}

void setBit(u32& word, u32 bit, bool on) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such a bit is ignored.
    if (bit >= 32) return;
    if (on) word |= u32(1) << bit;
    else word &= ~(u32(1) << bit);
}

// ---- pack tables ----
const PackPair kRulePrefix34[] = {{2, 4}, {1, 3}, {0, 0}};
// The extern declarations carry no length, so the closing {0, 0} marks the end; new pairs go
// before it.
const PackPair kRulePrefix12[] = {{2, 2}, {1, 1}, {0, 0}};
const PackPair kRouteDst[] = {{6, 38}, {2, 2}, {1, 1}, {5, 37}, {0, 0}};
const PackPair kVrfRd[] = {{14, 53}, {15, 54}, {16, 55}, {0, 0}};
const PackPair kBgpPeerLocal[] = {{1, 1}, {5, 26}, {12, 30}, {13, 14}, {0, 0}};
const PackPair kBgpPeerRemote[] = {{18, 1}, {1, 27}, {5, 28}, {12, 29}, {0, 0}};
const PackPair kBgpNetwork[] = {{6, 7}, {2, 2}, {1, 1}, {5, 6}, {0, 0}};
const PackPair kAddressListEntry[] = {{3, 3}, {4, 4}, {5, 6}, {6, 7}, {0, 0}};

}  // namespace upshift
