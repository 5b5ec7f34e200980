/*
 * Converts stored BGP instances, peers and networks into templates, connections and address-list
 * entries. convertBgp loads the three sets into the shared State and then works in a fixed order.
 * Instances go first, because each gets a template id written back into its record and its
 * finished template is kept in memory. Peers then look up their instance and compare their AS
 * numbers with that template. Networks become entries of the IPv4 or IPv6 address list under the
 * list name that the templates refer to.
 */
#include "bgp.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "tables.h"

namespace upshift {

using namespace vo;

namespace path {
// System paths; the store applies sysPath().
const char kV6BgpInstance[] = "/vorn/store/bgconf/general";  // sysPath() by the store
const char kV6BgpPeer[] = "/vorn/store/bgconf/peer";  // sysPath() by the store
const char kV6BgpNetwork[] = "/vorn/store/bgconf/network";  // sysPath() by the store
const char kBgpTemplate[] = "/vorn/store/r5/routing/ubgp/cfg";  // sysPath() by the store
const char kBgpConn[] = "/vorn/store/r5/routing/ubgp/conn";  // sysPath() by the store
const char kAddrList[] = "/vorn/store/net/address-list";  // sysPath() by the store
const char kAddrList6[] = "/vorn/store/net/address-list6";  // sysPath() by the store
}  // namespace path

namespace {

// Template fields read by the connections.
constexpr u32 T_AS = 0x2c2003;       // the AS the template speaks as
constexpr u32 T_CONF_AS = 0x2c2004;  // its own AS inside a confederation
// C_AS holds the peer's AS, or the template's T_AS when the peer counts as inside the
// confederation; the peer's own AS then goes to C_CONF_AS.
constexpr u32 C_AS = 0x2c2011;
constexpr u32 C_CONF_AS = 0x2c2012;

bool isZero(const Addr6& a) {
    return std::all_of(a.b.begin(), a.b.end(), [](u8 x) { return x == 0; });
}

// A run of leading ones followed by zeros (0 and all ones included).
bool contiguous(u32 mask) { return (~mask & (~mask + 1)) == 0; }

u32 byteSwap(u32 v) { return __builtin_bswap32(v); }

// A peer address read with its specification is one host.
message hostMsg(Prfx p) {
    // Any stored length is overwritten with the full width of the family; other families pass
    // through unchanged.
    if (p.family == FAMILY_IPV4 || p.family == FAMILY_IPV6) p.len = p.width();
    return p.msg();
}

struct Range {
    u32 lo, hi;
};

// Key 14 lists single AS numbers, key 22 holds low/high pairs. A missing or zero high end means a
// range of one, so {0: 65001} gives 65001..65001; a pair whose high end is below its low end is
// dropped.
std::vector<Range> confederationRanges(const message& instance) {
    std::vector<Range> r;
    for (u32 v : instance.getVector<u32>(14)) r.push_back({v, v});
    for (const message& m : instance.getVector<message>(22)) {
        u32 lo = m.get<u32>(0, 0), hi = m.get<u32>(1, lo);
        if (hi == 0) hi = lo;
        if (hi < lo) continue;
        r.push_back({lo, hi});
    }
    return r;
}

// The allocator of an address-list store, holding the ids already there.
struct AddrList {
    const char* path;
    vo::Allocator* ids;
    bool opened = false;
    void open() {
        // Existing ids must be reserved before the first allocate(), or a new entry could
        // overwrite a stored one. The flag keeps this to one pass per list, and a list that
        // receives no network is not read at all.
        if (opened) return;
        opened = true;
        for (u32 id : db().ids(path)) ids->allocate(id);
    }
};

}  // namespace

// Joins an AS stored in two halves. With a nonzero low part, high 1 and low 10 give 65546; with
// low zero or absent, the high key is the whole number, so 65001 stays 65001.
u32 bgpAs(const message& rec, u32 highKey, u32 lowKey) {
    u32 high = rec.get<u32>(highKey, 0), low = rec.get<u32>(lowKey, 0);
    return low != 0 ? low + high * 65536 : high;
}

message bgpTemplate(message& I, bool isDefault) {
    // Edits of the instance record.
    bool confed = I.get<bool>(113, true);
    if (!confed) I.removeVector<message>(22);
    if (I.has<u32>(3) && I.get<u32>(3) == 0) I.remove<u32>(3);
    for (u32 k : {12u, 23u})
        if (I.has<std::string>(k) && I.get<std::string>(k).empty()) I.remove<std::string>(k);
    // Keys 17 and 117 together force key 18 on. Otherwise an explicit false is removed, while a
    // true already stored stays.
    if (I.get<bool>(17, false) && I.get<bool>(117, false)) I.insert<bool>(18, true);
    else if (I.has<bool>(18) && !I.get<bool>(18)) I.remove<bool>(18);

    message T;
    copyIfPresent(T, I, OBJ_NAME);
    copyDisabled(T, I);
    copyIfPresent(T, I, OBJ_COMMENT);
    if (isDefault) T.insert<bool>(OBJ_DEFAULT, true);
    if (I.get<bool>(115, false)) copyIfPresent(T, I, u32_id(15), 0x2c2001);
    // The sense is inverted: only an explicit false in key 16 sets the field, and an absent key
    // writes nothing.
    if (I.has<bool>(16) && !I.get<bool>(16)) T.insert<bool>(0x2c2002, true);
    u32 own = bgpAs(I, 2, 20), conf = bgpAs(I, 13, 21);
    // In a confederation the outside number comes first: own AS 65001 with confederation AS 100
    // gives T_AS 100 and T_CONF_AS 65001. Without one, T_AS is the own AS, left out when zero.
    if (confed && conf != 0) {
        T.insert<u32>(T_AS, conf);
        T.insert<u32>(T_CONF_AS, own);
    } else if (own != 0) {
        T.insert<u32>(T_AS, own);
    }
    std::string mark = I.get<std::string>(23, "");
    if (!mark.empty()) T.insert<u32>(0x2c2006, tableIdForMark(mark));
    copyIfPresent(T, I, u32_id(3), 0x2c2009);
    copyIfNonEmpty(T, I, 12, 0x2c2019);
    u32 w = 0;
    bool f5 = I.get<bool>(5, false);
    setBit(w, 3, f5);
    setBit(w, 9, f5);
    setBit(w, 10, f5);
    setBit(w, 2, I.get<bool>(6, false));
    setBit(w, 4, I.get<bool>(7, false));
    setBit(w, 6, I.get<bool>(9, false));
    setBit(w, 8, I.get<bool>(11, false));
    if (w) T.insert<u32>(0x2c2027, w);
    if (I.get<bool>(18, false)) T.insert<bool>(0x2c2007, true);
    // Must match the list name bgpNetworkEntry gives its entries, or the template would refer to a
    // list without the converted networks.
    T.insert<std::string>(0x2c201a, "bgp-networks");
    return T;
}

message bgpConnection(const message& P, const message& I, const message& T, u32 tmplId) {
    message C;
    C.insert_vector<u32>(0x2c2033, {tmplId});
    copyIfPresent(C, P, OBJ_NAME);
    copyDisabledIfTrue(C, P);
    copyCommentIfNonEmpty(C, P);
    copyIfFlag(C, P, 212, u32_id(12), 0x2c2015);
    copyIfNotDefault(C, P, u32_id(13), 0x2c2016, 180);
    // Absent and 1 both mean nothing to write; other values are doubled, so 30 becomes 60.
    if (u32 hold = P.get<u32>(25, 1); hold != 1) C.insert<u32>(0x2c200e, hold * 2);
    copyIfFlag(C, P, 233, u32_id(33), 0x2c2017);
    copyIfNonEmpty(C, P, 10, 0x2c2019);
    copyIfNonEmpty(C, P, 9, 0x2c202a);
    copyIfTrue(C, P, 38, 0x2c201f);
    copyIfTrue(C, P, 34, 0x2c201b);
    copyIfTrue(C, P, 36, 0x2c201c);
    copyIfTrue(C, P, 3, 0x2c201e);
    copyIfNotDefault(C, P, u32_id(24), 0x2c2026, 0);
    if (u32 v = P.get<u32>(31, 0)) C.insert<u32>(0x2c2028, v);

    if (P.has<u32>(2)) {
        u32 as = bgpAs(P, 2, 32);
        // A peer is inside when its AS equals the template's own AS within the confederation, or
        // when it falls in one of the instance's ranges.
        bool inside = T.has<u32>(T_CONF_AS) && as == T.get<u32>(T_CONF_AS);
        if (I.get<bool>(113, true) && !inside)
            for (const Range& r : confederationRanges(I))
                if (as >= r.lo && as <= r.hi) inside = true;
        if (!I.get<bool>(113, true) || !inside) {
            C.insert<u32>(C_AS, as);
        } else {
            copyIfPresent(C, T, u32_id(T_AS), C_AS);
            C.insert<u32>(C_CONF_AS, as);
        }
    }
    copyIfNotDefault(C, P, u32_id(16), 0x2c200f, 255);
    // 0xffffffff passes the comparison with 255 above, so it is taken out again here.
    if (C.get<u32>(0x2c200f, 0) == 0xffffffff) C.remove<u32>(0x2c200f);
    // An all-zero address counts as unset; the remote prefix is written only if key 27, 28 or 29
    // holds a real value.
    if (P.get<u32>(27, 0) != 0 || (P.has<Addr6>(28) && !isZero(P.get<Addr6>(28))) ||
        P.get<u32>(29, ID_NONE) != ID_NONE)
        C.insert<message>(0x2c2201, hostMsg(unpackPrefix(kBgpPeerRemote, P)));
    if (hasPrefixDeep(kBgpPeerLocal, P)) C.insert<message>(0x2c2202, hostMsg(unpackPrefix(kBgpPeerLocal, P)));
    copyIfPresent(C, P, u32_id(14), 0x2c2209);
    u32 role;
    // Compares what was just written to C, so it must follow the AS block. With T_AS 100,
    // T_CONF_AS 65001 and a range 65010..65020, peer AS 200 gets 63, 65012 gets 62, and 65001 gets
    // 1 or 2 depending on key 11.
    if (C.get<u32>(C_AS, 0) != T.get<u32>(T_AS, 0)) role = 63;
    else if (C.get<u32>(C_CONF_AS, 0) != T.get<u32>(T_CONF_AS, 0)) role = 62;
    else role = P.get<bool>(11, false) ? 2 : 1;
    C.insert<u32>(0x2c2206, role);
    C.insert<bool>(0x2c2205, true);
    C.insert<bool>(0x2c2204, !P.get<bool>(37, false));
    copyIfPresent(C, P, u32_id(39), 0x2c201d);
    copyIfNonEmpty(C, P, 20, 0x2c2203);
    return C;
}

// A mask that is not a run of leading ones is taken as byte-swapped, and the address is swapped
// along with it: mask 0x00ffffff and address 0x0000000a become 0xffffff00 and 0x0a000000.
void bgpNetworkFixMask(message& N) {
    if (!N.has<u32>(2) || contiguous(N.get<u32>(2))) return;
    N.insert<u32>(2, byteSwap(N.get<u32>(2)));
    if (N.has<u32>(1)) N.insert<u32>(1, byteSwap(N.get<u32>(1)));
}

// Returns false, with E and family untouched, when the record unpacks to neither IPv4 nor IPv6.
bool bgpNetworkEntry(const message& N, message& E, u32& family) {
    Prfx p = unpackPrefix(kBgpNetwork, N);
    if (p.family != FAMILY_IPV4 && p.family != FAMILY_IPV6) return false;
    E.insert<std::string>(OBJ_NAME, "bgp-networks");
    if (N.get<bool>(OBJ_DISABLED, false)) E.insert<bool>(OBJ_DISABLED, true);
    copyCommentIfNonEmpty(E, N);
    prefixPack(kAddressListEntry, p, &E);
    if (p.family == FAMILY_IPV4) E.remove<u32>(7);
    family = p.family;
    return true;
}

void convertBgp() {
    State& s = state();
    Db& d = db();
    s.bgpInstances.loadStore(path::kV6BgpInstance, OBJ_NAME);
    s.bgpPeers.loadStore(path::kV6BgpPeer, OBJ_NAME);
    s.bgpNetworks.loadStore(path::kV6BgpNetwork, OBJ_NAME);

    // Starts at 2 because id 1 is kept for the first default instance.
    vo::Allocator tmplIds(2, 0xfffffffe);
    bool defaultTaken = false;
    std::map<u32, message> templates;  // template id -> template
    for (ObjSet::Entry& e : s.bgpInstances.list()) {
        u32 tmplId;
        // A missing id and id 0 both mark a default instance. Only the first one keeps that
        // status; later ones get an allocated id and a message.
        bool isDefault = !e.rec.has<u32>(OBJ_ID) || e.rec.get<u32>(OBJ_ID) == 0;
        if (isDefault && !defaultTaken) {
            tmplId = 1;
            defaultTaken = true;
        } else {
            tmplId = tmplIds.allocate();
            if (isDefault)
                out() << "bgp instance \"" << e.name << "\" has no id of its own like an earlier one; "
                      << "converted as template " << tmplId << std::endl;
            isDefault = false;
        }
        // The peer loop reads this id back from the record to find its template.
        e.rec.insert<u32>(BGP_TEMPLATE_ID, tmplId);
        message T = bgpTemplate(e.rec, isDefault);
        d.set(path::kBgpTemplate, tmplId, T);
        templates[tmplId] = std::move(T);
    }

    vo::Allocator connIds(1, 0xfffffffe);
    for (const ObjSet::Entry& e : s.bgpPeers.list()) {
        u32 id = connIds.allocate();
        message C;
        // A peer whose instance is not found still takes an id and is stored as an empty record.
        const message* I = s.bgpInstances.findById(e.rec.get<u32>(15, 0));
        if (I) {
            u32 tmplId = I->get<u32>(BGP_TEMPLATE_ID);
            C = bgpConnection(e.rec, *I, templates[tmplId], tmplId);
        }
        d.set(path::kBgpConn, id, C);
    }

    AddrList lists[2] = {{path::kAddrList, &s.addrList4Ids}, {path::kAddrList6, &s.addrList6Ids}};
    for (const ObjSet::Entry& e : s.bgpNetworks.list()) {
        // Works on a copy, so the mask correction does not reach the record in State.
        message N = e.rec, E;
        bgpNetworkFixMask(N);
        u32 family = 0;
        if (!bgpNetworkEntry(N, E, family)) {
            out() << "bgp network \"" << e.name << "\" holds no prefix, not converted" << std::endl;
            continue;
        }
        AddrList& l = lists[family == FAMILY_IPV6 ? 1 : 0];
        l.open();
        u32 id = l.ids->allocate();
        // ID_NONE means the allocator has run out; the network is reported and skipped, and the
        // loop goes on since the other family's list may still have room.
        if (id == ID_NONE) {
            out() << "bgp network \"" << e.name << "\": no free id in " << l.path << ", not converted" << std::endl;
            continue;
        }
        d.set(l.path, id, E);
    }
}

}  // namespace upshift
