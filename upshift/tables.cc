/*
 * Converts routing marks, interface lists, VRFs, routing rules and routes from the version 6
 * stores to the version 7 ones. Marks become numbers through tableIdForMark(), which shares the
 * VRF and new-table collections in state() with the other steps, so the VRFs must be loaded before
 * the first mark is looked up. loadInterfaceLists() has to precede convertVrfs(), which reuses or
 * adds lists. renumberTables() works on stores already converted: it moves ids that are out of
 * range and then rewrites the references to them.
 */
#include "tables.h"

#include <algorithm>
#include <set>

#include "vo/cfg/fields.h"

namespace upshift {

using namespace vo;

namespace path {
// System paths; the store applies sysPath().
const char kV6Rule[] = "/vorn/store/routing/rule";  // sysPath() by the store
const char kV6Vrf[] = "/vorn/store/routing/vrf";  // sysPath() by the store
const char kV6BgpVrf[] = "/vorn/store/bgconf/vrf";  // sysPath() by the store
// Holds IPv4 routes, as kV6Routes does; convertRoutes() reads this one first.
const char kV6Rt[] = "/vorn/store/routing/rt";  // sysPath() by the store
const char kV6Routes[] = "/vorn/store/net/routes";  // sysPath() by the store
const char kV6Routes6[] = "/vorn/store/net/routes6";  // sysPath() by the store
const char kDevlist[] = "/vorn/store/net/devlist";  // sysPath() by the store
const char kDevlistMember[] = "/vorn/store/net/devlist-member";  // sysPath() by the store
const char kVrf[] = "/vorn/store/net/vrf";  // sysPath() by the store
// All three version 6 route stores are merged into this one, so their record ids can collide.
const char kRoute[] = "/vorn/store/r5/routing/route";  // sysPath() by the store
const char kRule[] = "/vorn/store/r5/routing/rule";  // sysPath() by the store
const char kCopy[] = "/vorn/store/r5/routing/copy";  // sysPath() by the store
const char kTable[] = "/vorn/store/r5/routing/routing-table";  // sysPath() by the store
// Stores whose records may name routing marks as text in fields 88 and 1008; collectMarks() walks
// them in this order.
const char* const kFirewall[5] = {"/vorn/store/net/ipt-filter", "/vorn/store/net/ipt-mangle",  // sysPath() by the store
                                  "/vorn/store/net/ipt-nat", "/vorn/store/net/ipt6-filter",  // sysPath() by the store
                                  "/vorn/store/net/ipt6-mangle"};  // sysPath() by the store
}  // namespace path

namespace {

// Written into a VRF when no list matches its interfaces and no new one can be made. It lies below
// the range of State::ifListIds, so it cannot equal an id allocated there.
constexpr u32 LIST_FALLBACK = 0x2000001;

// The same range as State::newTableIds. Tables and VRFs have separate ranges because one table
// field may hold either kind of id.
bool inTables(u32 id) { return id >= 1024 && id <= 4095; }
bool inVrfs(u32 id) { return id <= 1023; }

bool isZero(const Addr6& a) {
    return std::all_of(a.b.begin(), a.b.end(), [](u8 x) { return x == 0; });
}

// Link-local, or zero in its first 12 bytes with a last byte of 2 or more:
// such a gateway needs an interface.
bool needsIface(const Addr6& a) {
    // Matches fe80::/10: the second byte may run from 0x80 to 0xbf.
    if (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80) return true;
    for (int i = 0; i < 12; i++)
        if (a.b[i]) return false;
    // So :: and ::1 need no interface, while ::2 does.
    return a.b[15] >= 2;
}

message gw4(u32 addr) {
    message g;
    g.insert<u32>(PRFX_ADDR4, addr);
    return g;
}
message gw6(const Addr6& a) {
    message g;
    g.insert<Addr6>(PRFX_ADDR6, a);
    return g;
}
message gwIface(u32 id) {
    message g;
    g.insert<u32>(PRFX_IFACE, id);
    return g;
}

// The gateways of a v6 route; false when the route is dropped.
bool routeGateways(const message& r, u32 family, std::vector<message>& gws) {
    // When array 46 is present it alone decides, and the older arrays 4, 39 and 40 are not read.
    // One unusable entry rejects the whole route; gws may then be partly filled, so the caller
    // must look at the result first.
    if (r.hasVector<message>(46)) {
        for (const message& e : r.getVector<message>(46)) {
            if (e.has<u32>(1)) {
                u32 a = e.get<u32>(1);
                if (a == 0) return false;
                message g = gw4(a);
                // An interface takes precedence over the table. Table 0 is the main table, the
                // number tableIdForMark() gives for "main".
                if (e.has<u32>(3)) g.insert<u32>(PRFX_IFACE, e.get<u32>(3));
                else if (e.get<u32>(9, 0) == 254) g.insert<u32>(PRFX_TABLE, 0);
                gws.push_back(g);
            } else if (e.has<Addr6>(2)) {
                Addr6 a = e.get<Addr6>(2);
                if (isZero(a)) return false;
                u32 ifc = e.get<u32>(3, 0);
                message g = gw6(a);
                // The interface must be given exactly when the address needs one: a link-local
                // address without it is refused, and so is a global address with it.
                if (needsIface(a)) {
                    if (ifc == 0) return false;
                    g.insert<u32>(PRFX_IFACE, ifc);
                } else if (ifc != 0) {
                    return false;
                }
                gws.push_back(g);
            } else {
                // An entry without an address must at least name an interface.
                if (!e.has<u32>(3)) return false;
                gws.push_back(gwIface(e.get<u32>(3)));
            }
        }
        return true;
    }
    std::vector<u32> ifcs = r.getVector<u32>(40);
    if (family == FAMILY_IPV4) {
        // Here a zero address is skipped, whereas in array 46 it drops the route. Addresses and
        // interfaces become separate gateways and are not paired.
        for (u32 a : r.getVector<u32>(4))
            if (a != 0) gws.push_back(gw4(a));
        for (u32 id : ifcs) gws.push_back(gwIface(id));
        return true;
    }
    // IPv6: an absent address array counts as an empty one, so that the
    // interfaces of array 40 are kept.
    std::vector<Addr6> addrs = r.getVector<Addr6>(39);
    // Pairing is needed only if some address cannot stand alone; otherwise both arrays are simply
    // appended, as for IPv4.
    size_t needing = std::count_if(addrs.begin(), addrs.end(), needsIface);
    if (needing == 0) {
        for (const Addr6& a : addrs) gws.push_back(gw6(a));
        for (u32 id : ifcs) gws.push_back(gwIface(id));
        return true;
    }
    if (!r.hasVector<u32>(40)) return false;
    size_t n = 0;
    for (const Addr6& a : addrs) {
        message g = gw6(a);
        if (needsIface(a)) {
            // The n-th address that needs an interface, counted from 0, takes element 2n of the
            // array. With fe80::1, 2001:db8::1, fe80::2 and interfaces 5, 6, 7 the link-local
            // addresses take 5 and 7, and the global one takes none.
            size_t at = 2 * n++;
            if (at >= ifcs.size()) return false;
            g.insert<u32>(PRFX_IFACE, ifcs[at]);
        }
        gws.push_back(g);
    }
    // Elements from 2n on were not reached by the pairing and become gateways of their own.
    for (size_t at = 2 * n; at < ifcs.size(); at++) gws.push_back(gwIface(ifcs[at]));
    return true;
}

}  // namespace

// Maps a routing mark to a table number, making the table on first use, so repeated calls with one
// mark agree. Returns ID_NONE when all 3072 numbers from 1024 to 4095 are taken.
u32 tableIdForMark(const std::string& mark) {
    State& s = state();
    if (mark.empty() || mark == "main") return 0;
    // A VRF wins over a table of the same name. Positions start at 1, so 0 means not found, and
    // they equal the ids convertVrfs() gives the VRFs.
    if (u32 k = s.routingVrfs.positionByName(mark)) return k;
    if (const message* t = s.newTables.findByName(mark)) return t->get<u32>(OBJ_ID);
    if (s.newTableIds.freeCount() == 0) return ID_NONE;
    u32 id = s.newTableIds.allocate();
    message t;
    t.insert<std::string>(OBJ_NAME, mark);
    t.insert<bool>(2, true);
    // The id is also kept inside the record because findByName() gives back only the record;
    // writeNewTables() takes it out again.
    t.insert<u32>(OBJ_ID, id);
    s.newTables.insert(id, t, OBJ_NAME);
    return id;
}

// Called for its side effect: each mark found gets its table number now, rules first and then the
// firewall stores, so new tables are numbered in that order.
void collectMarks() {
    Db& d = db();
    d.forEach(path::kV6Rule, [](u32, const message& r) {
        if (r.get<bool>(15, false)) tableIdForMark(r.get<std::string>(5, ""));
        // The table name in field 10 counts only for actions 0 and 3, and an absent action is 0.
        // convertRules() tests the same, so both see the same marks.
        u32 action = r.get<u32>(7, 0);
        if (action == 0 || action == 3) tableIdForMark(r.get<std::string>(10, ""));
    });
    for (const char* fw : path::kFirewall) {
        d.forEach(fw, [](u32, const message& r) {
            if (r.has<std::string>(88)) tableIdForMark(r.get<std::string>(88));
            if (r.has<std::string>(1008)) tableIdForMark(r.get<std::string>(1008));
        });
    }
}

// Replaces mark names by table numbers in place. Fields are told apart by type as well as number,
// so a record already rewritten has no string left and is passed over.
void rewriteFirewallMarks(const std::string& p) {
    Db& d = db();
    d.forEach(p, [&](u32 id, const message& r) {
        message w = r;
        bool changed = false;
        for (u32 key : {88u, 1008u}) {
            if (!w.has<std::string>(key)) continue;
            w.insert<u32>(key, tableIdForMark(w.get<std::string>(key)));
            // Adding the number does not displace the string under the same key, so the string is
            // removed explicitly.
            w.remove<std::string>(key);
            changed = true;
        }
        if (changed) d.set(p, id, w);
    });
}

// Creates the entry on first request with used false, so asking for one does not cause a record to
// be written; a caller sets used once it has something to store. The pointer stays valid while
// other marks are added, since map entries do not move.
RouteCopy* routeCopyFor(const std::string& mark) {
    if (mark.empty()) return nullptr;
    return &state().routeCopies[mark];
}

void loadInterfaceLists() {
    State& s = state();
    Db& d = db();
    d.forEach(path::kDevlist, [&](u32 id, const message& r) {
        // The id is reserved before any test, so a new list cannot take the number of one that is
        // skipped below.
        s.ifListIds.allocate(id);
        // Only lists described fully by their member records are kept, since convertVrfs()
        // compares members and nothing else. A disabled or default list, or one with entries in
        // field 1 or 2, is left out.
        if (r.get<bool>(OBJ_DISABLED, false) || r.get<bool>(OBJ_DEFAULT, false)) return;
        if (!r.getVector<u32>(1).empty() || !r.getVector<u32>(2).empty()) return;
        s.ifLists[id] = IfList{r.get<std::string>(OBJ_NAME, ""), {}};
    });
    d.forEach(path::kDevlistMember, [&](u32 id, const message& r) {
        s.ifListMemberIds.allocate(id);
        if (r.get<bool>(OBJ_DISABLED, false)) return;
        // Members of lists that were skipped find no entry and are ignored.
        auto it = s.ifLists.find(r.get<u32>(2, 0));
        if (it != s.ifLists.end()) it->second.members.push_back(r.get<u32>(1, 0));
    });
    // Sorting and removing duplicates makes equal sets compare equal as vectors: members 5, 3, 5
    // become 3, 5.
    for (auto& [id, list] : s.ifLists) {
        std::sort(list.members.begin(), list.members.end());
        list.members.erase(std::unique(list.members.begin(), list.members.end()), list.members.end());
    }
}

// Writes the VRFs, the interface lists they need and the route-copy records. BGP and routing VRFs
// with the same name share one RouteCopy, so both loops must finish before those records are
// written at the end.
void convertVrfs() {
    State& s = state();
    Db& d = db();
    // Route-copy settings of the BGP VRFs.
    for (const ObjSet::Entry& e : s.bgpVrfs.list()) {
        const message& b = e.rec;
        RouteCopy* rc = routeCopyFor(b.get<std::string>(2, ""));
        if (!rc) continue;
        rc->used = true;
        vo::copy(&rc->rec, b, bool_id(OBJ_DISABLED));
        vo::copy(&rc->rec, b, string_id(OBJ_COMMENT));
        copyIfNonEmpty(rc->rec, b, 3, 0x2c2c05);
        copyIfNonEmpty(rc->rec, b, 12, 0x2c2c06);
        u32 w = 0;
        // Field 5 alone controls three of the bits. If no flag is set the word stays zero and is
        // not written.
        bool f5 = b.get<bool>(5, false);
        setBit(w, 3, f5);
        setBit(w, 9, f5);
        setBit(w, 10, f5);
        setBit(w, 2, b.get<bool>(6, false));
        setBit(w, 4, b.get<bool>(7, false));
        setBit(w, 6, b.get<bool>(9, false));
        setBit(w, 8, b.get<bool>(11, false));
        if (w) rc->rec.insert<u32>(0x2c2c08, w);
    }
    // Lists by their members: the smallest list id of each member list.
    std::map<std::vector<u32>, u32> byMembers;
    // The map runs by ascending id and emplace keeps the first entry, so if 0x2000010 and
    // 0x2000012 have the same members, 0x2000010 is used.
    for (const auto& [id, list] : s.ifLists) byMembers.emplace(list.members, id);

    u32 k = 0;
    for (const ObjSet::Entry& e : s.routingVrfs.list()) {
        const message& v = e.rec;
        // Counts unnamed VRFs too, which keeps k equal to the position tableIdForMark() returns.
        k++;
        std::string name = v.get<std::string>(51, "");
        if (RouteCopy* rc = routeCopyFor(name)) {
            if (v.get<bool>(1053, false)) {
                rc->used = true;
                // Field 1054 tells which of 53 and 54 holds the value. The other is removed from a
                // copy, so that unpackPrefix() meets only one form and the shared VRF record stays
                // as it was.
                message parts = v;
                if (v.get<bool>(1054, false)) parts.remove<u32>(53);
                else parts.remove<u32>(54);
                Prfx p = unpackPrefix(kVrfRd, parts);
                rc->rec.insert<std::string>(0x2c2c04, p.rd.str());
            }
            // Each flag has its own source and target array. A set flag writes the array even if
            // none of its targets could be converted.
            for (auto [flag, src, dst] : {std::tuple<u32, u32, u32>{1056, 56, 0x2c2c01}, {1057, 57, 0x2c2c02}}) {
                if (!v.get<bool>(flag, false)) continue;
                rc->used = true;
                std::vector<message> targets;
                for (const message& t : v.getVector<message>(src))
                    if (auto m = routeTargetMsg(t)) targets.push_back(*m);
                rc->rec.insert_vector<message>(dst, targets);
            }
            // Set only when true, so a disabled flag already copied from the BGP VRF is not
            // cleared.
            if (v.get<bool>(OBJ_DISABLED, false)) rc->rec.insert<bool>(OBJ_DISABLED, true);
            // This does not set used: a VRF number alone is no reason to write a route-copy
            // record.
            rc->rec.insert<u32>(0x2c2c03, k);
        }
        // Interfaces: an interface list with exactly these members, made
        // when there is none.
        std::vector<u32> members = v.getVector<u32>(52);
        // The members take the same sorted, distinct form as the keys of byMembers; otherwise the
        // search would miss equal lists.
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        u32 listId = LIST_FALLBACK;
        if (auto it = byMembers.find(members); it != byMembers.end()) {
            listId = it->second;
        } else if (s.ifListIds.freeCount() > 0 && s.ifListMemberIds.freeCount() >= members.size()) {
            // Reached only if there are ids for the list and for all its members, so a list is
            // never written half filled. A VRF without interfaces can get an empty list here.
            listId = s.ifListIds.allocate();
            s.ifLists[listId] = IfList{name, members};
            // Later VRFs with the same interfaces then reuse this list.
            byMembers.emplace(members, listId);
            message l;
            l.insert<std::string>(OBJ_NAME, name);
            d.set(path::kDevlist, listId, l);
            for (u32 m : members) {
                message mr;
                mr.insert<u32>(2, listId);
                mr.insert<u32>(1, m);
                d.set(path::kDevlistMember, s.ifListMemberIds.allocate(), mr);
            }
        }
        message r;
        r.insert<u32>(OBJ_ID, k);
        // The chain runs downwards: with three VRFs the head points to 3, then 2, 1 and finally 0.
        // renumberTables() follows these links.
        r.insert<u32>(OBJ_NEXT, k - 1);
        copyIfPresent(r, v, string_id(51), OBJ_NAME);
        // Comment and disabled flag are written even when the source lacks them, as an empty
        // string and false.
        r.insert<std::string>(OBJ_COMMENT, v.get<std::string>(OBJ_COMMENT, ""));
        r.insert<bool>(OBJ_DISABLED, v.get<bool>(OBJ_DISABLED, false));
        message ifs;
        ifs.insert<u32>(4, listId);
        r.insert_vector<message>(3, {ifs});
        d.set(path::kVrf, k, r);
    }
    if (k > 0) {
        message head;
        head.insert<u32>(OBJ_ID, ID_OMAP_HEAD);
        head.insert<u32>(OBJ_NEXT, k);
        d.set(path::kVrf, ID_OMAP_HEAD, head);
    }
    // Numbers only the entries in use, in order of mark name, from 1 without gaps.
    u32 id = 0;
    for (const auto& [mark, rc] : s.routeCopies)
        if (rc.used) d.set(path::kCopy, ++id, rc.rec);
}

// Rewrites the rules in their chain order and numbers them from 1, so the old ids are lost but the
// order is kept.
void convertRules() {
    Db& d = db();
    std::vector<u32> order = orderedIds(path::kV6Rule);
    u32 i = 0;
    for (size_t at = 0; at < order.size(); at++) {
        message r = d.get(path::kV6Rule, order[at]);
        message w;
        copyIfPresent(w, r, OBJ_NAME);
        copyDisabled(w, r);
        copyIfPresent(w, r, OBJ_COMMENT);
        copyIfPresent(w, r, u32_id(7), 7);
        // Fields 5 and 6 and the two prefixes each have a flag of their own in the source; a value
        // whose flag is off is not carried over.
        if (r.get<bool>(15, false)) w.insert<u32>(5, tableIdForMark(r.get<std::string>(5, "")));
        copyIfFlag(w, r, 16, u32_id(6), 6);
        u32 action = w.get<u32>(7, 0);
        // A missing table name gives the empty mark and so table 0.
        if (action == 0 || action == 3) w.insert<u32>(10, tableIdForMark(r.get<std::string>(10, "")));
        if (r.get<bool>(13, false)) w.insert<message>(1, unpackPrefix(kRulePrefix34, r).msg());
        if (r.get<bool>(14, false)) w.insert<message>(2, unpackPrefix(kRulePrefix12, r).msg());
        i++;
        // Links run upwards here, from 1 to the last rule, which has no next field.
        if (at + 1 < order.size()) w.insert<u32>(OBJ_NEXT, i + 1);
        d.set(path::kRule, i, w);
    }
    if (i > 0) {
        message head;
        head.insert<u32>(OBJ_NEXT, 1);
        d.set(path::kRule, ID_OMAP_HEAD, head);
    }
}

// Adds one source store to the common route store. The caller passes the same alloc and written
// for all sources; with separate ones, a later store would overwrite routes of an earlier one that
// has the same ids.
void convertRouteStore(const std::string& source, const std::string& target, u32 family,
                       vo::Allocator& alloc, std::set<u32>& written) {
    Db& d = db();
    d.forEach(source, [&](u32 b, const message& r) {
        message base;
        Prfx dst = unpackPrefix(kRouteDst, r);
        // A route without a destination still needs a family, so it takes that of its source
        // store.
        if (dst.family == FAMILY_NONE) dst.family = family;
        message dm = dst.prfxMsg();
        dm.insert<u32>(PRFX_FAMILY, family);
        base.insert<message>(261, dm);
        base.insert<u32>(129, family == FAMILY_IPV4 ? 2 : 3);
        if (r.get<bool>(1019, false)) base.insert<u32>(79, tableIdForMark(r.get<std::string>(19, "")));
        copyDisabled(base, r);
        copyIfPresent(base, r, OBJ_COMMENT);
        if (r.get<bool>(1003, false) && r.get<u32>(3, 0) != 0)
            base.insert<message>(262, prefixFromMask(r.get<u32>(3), 0xffffffff));
        std::vector<message> gws;
        // The result matters only for field 35 equal to 1, tested below; other routes are written
        // without gateways in any case.
        bool usable = routeGateways(r, family, gws);
        copyIfFlagNotDefault(base, r, 1017, 17, 266, 0);
        copyIfFlagNotDefault(base, r, 1008, 8, 263, 1);
        copyIfNotDefault(base, r, u32_id(15), 268, 30);
        copyIfNotDefault(base, r, u32_id(16), 267, 10);
        copyIfPresent(base, r, u32_id(60), 273);

        std::vector<message> routes;
        // A missing field 35 counts as 1. Such a route is split into one record per gateway, so
        // two gateways give two routes with equal settings, and no usable gateway gives none.
        if (r.get<u32>(35, 1) == 1) {
            if (usable)
                for (const message& g : gws) {
                    message one = base;
                    one.insert<message>(269, g);
                    routes.push_back(std::move(one));
                }
        } else {
            base.insert<bool>(265, true);
            routes.push_back(std::move(base));
        }
        for (const message& route : routes) {
            u32 id = b;
            // The first route keeps the source id if it is free. The set covers ids outside the
            // allocator's range and the allocator those inside it. Record 5 with two gateways
            // keeps 5 for the first and takes an id from 0x80000001 upwards for the second.
            if (written.count(b) || alloc.isAllocated(b)) {
                id = alloc.allocate();
                // Running out of ids drops this route alone; the loop goes on with the others.
                if (id == ID_NONE) {
                    err() << source << ": no route id left for record " << b << ", route dropped"
                          << std::endl;
                    continue;
                }
            } else {
                alloc.allocate(b);  // reserved when in the range
            }
            written.insert(id);
            d.set(target, id, route);
        }
    });
}

// The order of the sources decides who keeps an id: when both IPv4 and IPv6 routes have record 5,
// the IPv6 one is renumbered.
void convertRoutes() {
    vo::Allocator alloc(0x80000001, 0x8fffffff);
    std::set<u32> written;
    struct {
        const char* path;
        u32 family;
    } sources[] = {{path::kV6Rt, FAMILY_IPV4}, {path::kV6Routes, FAMILY_IPV4}, {path::kV6Routes6, FAMILY_IPV6}};
    for (const auto& src : sources)
        if (storeExists(src.path)) convertRouteStore(src.path, path::kRoute, src.family, alloc, written);
}

// Writes the new tables from position `from` of the list on, so a caller can add later ones
// without writing the earlier ones again.
void writeNewTables(size_t from) {
    const auto& list = state().newTables.list();
    for (size_t i = from; i < list.size(); i++) {
        const ObjSet::Entry& e = list[i];
        message t = e.rec;
        t.remove<u32>(OBJ_ID);
        db().set(path::kTable, e.rec.get<u32>(OBJ_ID), t);
    }
}

// Replaces each matching reference once, by its old value, so a new id that equals another old id
// is not moved a second time within a call. Records without the field or with an unmoved id are
// not written.
void rewriteTableRefs(const std::string& store, const std::map<u32, u32>& moved, u32 field) {
    Db& d = db();
    d.forEach(store, [&](u32 id, const message& r) {
        if (!r.has<u32>(field)) return;
        auto it = moved.find(r.get<u32>(field));
        if (it == moved.end()) return;
        message w = r;
        w.insert<u32>(field, it->second);
        d.set(store, id, w);
    });
}

// Moves tables into 1024 to 4095 and VRFs into 1 to 1023, then updates the stores that refer to
// them. It needs all those references in place already, since it rewrites only what is stored when
// it runs.
void renumberTables() {
    Db& d = db();
    std::map<u32, u32> moved, vrfMoves;  // old -> new: tables and VRFs; VRFs alone
    bool tableMoved = false, vrfMoved = false;

    vo::Allocator tables(1024, 4095);
    std::vector<u32> ids = d.ids(path::kTable);
    // All ids that stay are reserved before the first move, so a moved table cannot land on one
    // that comes later in the list.
    for (u32 id : ids)
        if (inTables(id)) tables.allocate(id);
    for (u32 id : ids) {
        if (inTables(id)) continue;
        message r = d.get(path::kTable, id);
        d.remove(path::kTable, id);
        u32 nid = tables.allocate();
        // With no number left the table stays removed and gets no entry in moved.
        if (nid == ID_NONE) continue;
        r.insert<u32>(OBJ_ID, nid);
        d.set(path::kTable, nid, r);
        moved[id] = nid;
        tableMoved = true;
    }

    // VRFs, along their chain.
    std::vector<u32> chain;
    message head;
    if (d.get(path::kVrf, ID_OMAP_HEAD, head)) {
        std::set<u32> seen;
        for (u32 id = head.get<u32>(OBJ_NEXT, ID_NONE); id != ID_NONE;) {
            // Each id may occur once; a repeated one would keep this walk from ending.
            if (!seen.insert(id).second) {
                err() << path::kVrf << ": chain loops back to " << id << ", walk stopped" << std::endl;
                break;
            }
            chain.push_back(id);
            message r;
            // The id is already in the chain when its record is read, so a last link to an absent
            // record is included, such as the 0 that convertVrfs() writes.
            if (id == ID_OMAP_HEAD || !d.get(path::kVrf, id, r)) break;
            id = r.get<u32>(OBJ_NEXT, ID_NONE);
        }
    }
    vo::Allocator vrfs(0, 1023);
    vrfs.allocate(0);  // the main table
    bool outside = false;
    for (u32 id : chain) {
        if (inVrfs(id)) vrfs.allocate(id);
        else outside = true;
    }
    if (outside) {
        // Holds the new number of the record before the current one, since that is where the link
        // has to be changed.
        u32 prev = ID_OMAP_HEAD;
        for (size_t i = 0; i < chain.size(); i++) {
            u32 id = chain[i];
            if (inVrfs(id)) {
                prev = id;
                continue;
            }
            // Read again on each step because the predecessor may itself just have been moved and
            // stored under its new id.
            message pr = d.get(path::kVrf, prev);
            u32 nid = vrfs.allocate();
            if (nid != ID_NONE) {
                message r;
                bool has = d.get(path::kVrf, id, r);
                // For a chain from the head to 2000 and then 5, with 1 as the new id, the head is
                // linked to 1 and the moved record keeps its link to 5. If the next VRF moves too,
                // the following step corrects that link.
                pr.insert<u32>(OBJ_NEXT, nid);
                d.set(path::kVrf, prev, pr);
                if (has) {
                    d.remove(path::kVrf, id);
                    r.insert<u32>(OBJ_ID, nid);
                    d.set(path::kVrf, nid, r);
                }
                moved[id] = nid;
                vrfMoves[id] = nid;
                vrfMoved = true;
                prev = nid;
            } else {
                d.remove(path::kVrf, id);
                // With no id left the VRF is taken out of the chain by linking its predecessor to
                // its successor. prev stays unchanged, so a successor that moves is linked
                // correctly in the next step.
                pr.insert<u32>(OBJ_NEXT, i + 1 < chain.size() ? chain[i + 1] : ID_NONE);
                d.set(path::kVrf, prev, pr);
            }
        }
    }

    if (tableMoved || vrfMoved) {
        // The map with both kinds of move is used because such a field may name a table or a VRF.
        rewriteTableRefs(path::kRoute, moved, 79);
        for (const char* fw : {"net/ipt-filter", "net/ipt6-filter", "net/ipt-mangle", "net/ipt6-mangle",
                               "net/ipt-nat", "net/ipt6-nat"})
            rewriteTableRefs(fw, moved, 88);
        for (const char* fw : {"net/ipt-mangle", "net/ipt6-mangle"}) rewriteTableRefs(fw, moved, 1008);
        rewriteTableRefs("r5/routing/rule", moved, 10);
        // Also table references: a rule's field 5 and a route copy's VRF.
        rewriteTableRefs("r5/routing/rule", moved, 5);
        rewriteTableRefs("r5/routing/copy", moved, 0x2c2c03);
        // The protocols' tables and VRFs.
        rewriteTableRefs("r5/routing/ubgp/cfg", moved, 0x2c2006);
        rewriteTableRefs("r5/routing/ospf/instance", moved, 0x2c6d0c);
        rewriteTableRefs("r5/routing/rip/inst", moved, 0x2c750b);

    }
    if (vrfMoved) {
        rewriteTableRefs("r5/mpls/rsvp/tun", vrfMoves, 0x2c9d0e);  // names a VRF only
        // A gateway's table sits inside the message in field 269, where rewriteTableRefs() does
        // not look, so it is unpacked, changed and put back here.
        d.forEach(path::kRoute, [&](u32 id, const message& r) {
            if (!r.has<message>(269)) return;
            message g = r.get<message>(269);
            if (!g.has<u32>(PRFX_TABLE)) return;
            auto it = moved.find(g.get<u32>(PRFX_TABLE));
            if (it == moved.end()) return;
            g.insert<u32>(PRFX_TABLE, it->second);
            message w = r;
            w.insert<message>(269, g);
            d.set(path::kRoute, id, w);
        });
    }
}

}  // namespace upshift
