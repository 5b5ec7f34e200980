/*
 * Converts the v6 OSPF stores of versions 2 and 3 into v7 instances, areas, ranges, interface
 * templates and neighbours. One OspfConversion object runs version2(), version3() and finish() in
 * that order, and its counters and lists are shared, so ids run on across both versions. Within a
 * version, instances come before areas and areas before whatever refers to them, because each step
 * fills the v6-to-v7 id map that the next one reads. Areas and templates are held in memory until
 * finish(), since their final form depends on the complete template list.
 */
#include "ospf.h"

#include <optional>
#include <utility>

#include "tables.h"
#include "vo/route/rtrie.h"

namespace upshift {

using namespace vo;

namespace path {
// System paths; the store applies sysPath().
const char kOspfInstance[] = "/vorn/store/r5/routing/ospf/instance";  // sysPath() by the store
const char kOspfArea[] = "/vorn/store/r5/routing/ospf/area";  // sysPath() by the store
const char kOspfRange[] = "/vorn/store/r5/routing/ospf/range";  // sysPath() by the store
const char kOspfIface[] = "/vorn/store/r5/routing/ospf/iface";  // sysPath() by the store
const char kOspfNeighbor[] = "/vorn/store/r5/routing/ospf/neighbor";  // sysPath() by the store
const char kAddrs[] = "/vorn/store/net/addrs";  // sysPath() by the store
const char kAddrs6[] = "/vorn/store/net/addrs6";  // sysPath() by the store
}  // namespace path

namespace {

constexpr u32 T_AREA = 0x2c7001;
constexpr u32 T_IFACES = 0x2c7003;
constexpr u32 T_NETWORKS = 0x2c7004;
constexpr u32 T_TYPE = 0x2c7006;
// ospfIfaceAttrs() writes this same id by number, from source field 5.
constexpr u32 T_COST = 0x2c7008;

// An id stored in the object wins over the record id. The maps are keyed by this value because v6
// records refer to each other by object id.
u32 v6Id(u32 recordId, const message& r) { return r.get<u32>(OBJ_ID, recordId); }
bool disabled(const message& r) { return r.get<bool>(OBJ_DISABLED, false); }

// The v6 records of a store by object id (the first record of an id).
std::map<u32, message> byId(const char* store) {
    std::map<u32, message> m;
    db().forEach(store, [&](u32 id, const message& r) { m.emplace(v6Id(id, r), r); });
    return m;
}

// Reads two hex digits at the given position, so "1f" gives 31. The caller must make sure both
// characters exist.
std::optional<u32> hexByte(const std::string& s, size_t at) {
    u32 v = 0;
    for (size_t i = at; i < at + 2; i++) {
        char c = s[i];
        u32 d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

message ifaceList(u32 ifc) {
    message m;
    m.insert<u32>(0x2c7016, ifc);
    return m;
}

message networkList(const Prfx& p) {
    message m;
    m.insert<message>(0x2c7005, p.msg());
    return m;
}

// Fills in the cost only when it is absent. addTemplate() calls it after the attributes are
// copied, so a cost from the v6 record is kept.
void defaultCost(message& t) {
    if (!t.has<u32>(T_COST)) t.insert<u32>(T_COST, 1);
}

// Tests for fe80::/10. The mask keeps the top two bits of the second byte, so fe80 to febf match
// and fec0 does not.
bool linkLocal(const Addr6& a) { return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80; }

}  // namespace

// Returns an empty string when there is nothing to convert, and the caller then writes no domain
// id. Fields 20 and 21 together take precedence over 19. If they are present but unusable, 19 is
// not tried.
std::string ospfDomainId(const message& g) {
    if (g.has<u32>(20) && g.has<std::string>(21)) {
        std::string c = g.get<std::string>(21);
        // Twelve characters are required, which keeps the substr() and hexByte() positions below
        // within the string.
        if (c.size() != 12) return "";
        switch (g.get<u32>(20)) {
        case 5:
            // The text is only split, for example "fde800000007" into "fde8:00000007".
            return c.substr(0, 4) + ":" + c.substr(4, 8);
        case 261: {
            u32 a = 0;
            // The first eight digits are an address and are folded into a number byte by byte:
            // "0a000001" becomes 0x0a000001. This form needs the numeric value, so a non-hex digit
            // ends the conversion here.
            for (size_t i = 0; i < 8; i += 2) {
                auto b = hexByte(c, i);
                if (!b) {
                    out() << "ospf instance \"" << g.get<std::string>(OBJ_NAME, "")
                          << "\": domain id \"" << c << "\" is not hexadecimal, not converted" << std::endl;
                    return "";
                }
                a = a << 8 | *b;
            }
            return Prfx::v4(a, 32).str() + ":" + c.substr(8, 4);
        }
        case 517:
            // Eight digits, an L and the last four: "000111700009" gives "00011170L:0009".
            return c.substr(0, 8) + "L:" + c.substr(8, 4);
        default:
            return "";
        }
    }
    if (g.has<u32>(19)) return Prfx::v4(g.get<u32>(19), 32).str() + ":0";
    return "";
}

message ospfInstanceRecord(const message& g, u32 version, const std::map<u32, message>& areas) {
    const State& s = state();
    message T;
    T.insert<u32>(0x2c6d04, version == 2 ? 0 : 1);
    // Both versions share one instance store, so the suffix keeps a v2 and a v3 instance of the
    // same name apart.
    T.insert<std::string>(OBJ_NAME, g.get<std::string>(OBJ_NAME, "") + (version == 2 ? "-v2" : "-v3"));
    if (u32 a = g.get<u32>(1, 0)) T.insert<u32>(0x2c6d01, a);
    // The value 2 means off and is also the default for a missing field. Any other value, 0
    // included, switches the bit on.
    auto set = [&](u32 k) { return g.get<u32>(k, 2) != 2; };
    u32 w = 0;
    // The constants have no bits in common, so adding them works like OR. With fields 2 and 3 on,
    // the sum is 0x10060c.
    if (set(2)) w += 0x100608;
    if (set(3)) w += 4;
    if (set(4)) w += 0x10;
    if (set(7)) w += 0x100;
    if (set(17)) w += 0x40;
    if (set(17) || w != 0) T.insert<u32>(0x2c6d0b, w);
    if (g.has<u32>(5)) {
        // 1 and 2 become 2, 3 and 4 become 0, and for other values the field is left out.
        u32 v = g.get<u32>(5);
        if (v == 1 || v == 2) T.insert<u32>(0x2c6d0d, 2);
        else if (v == 3 || v == 4) T.insert<u32>(0x2c6d0d, 0);
    }
    std::string in = g.get<std::string>(23, "ospf-in"), outF = g.get<std::string>(24, "ospf-out");
    // The default filter name is written only if the state flag for that filter is set, while
    // another name is written regardless. The flags must therefore be settled before OSPF is
    // converted.
    if (in != "ospf-in" || s.ospfInFilter) T.insert<std::string>(0x2c6d0e, in);
    if (outF != "ospf-out" || s.ospfOutFilter) T.insert<std::string>(0x2c6d0a, outF);
    if (g.get<bool>(1016, false)) T.insert<u32>(0x2c6d0c, tableIdForMark(g.get<std::string>(16, "")));
    if (g.get<bool>(1014, false)) {
        // Field 14 is the v6 object id of an area, but the v7 field takes that area's own field 1.
        // This is why the area records are loaded before the instances are converted.
        auto it = areas.find(g.get<u32>(14, 0));
        if (it != areas.end()) T.insert<u32>(0x2c6d06, it->second.get<u32>(1, 0));
    }
    copyIfFlag(T, g, 1022, u32_id(22), 0x2c6d09);
    copyIfFlag(T, g, 1025, bool_id(25), 0x2c6d0f);
    if (g.get<bool>(1019, false)) {
        std::string text = ospfDomainId(g);
        if (!text.empty()) {
            message m;
            m.insert<std::string>(PRFX_TEXT, text);
            T.insert<message>(0x2c6d08, m);
        }
    }
    copyCommentIfNonEmpty(T, g);
    copyDisabled(T, g);
    return T;
}

message ospfAreaRecord(const message& a, u32 version, u32 instanceId) {
    message T;
    T.insert<std::string>(OBJ_NAME, a.get<std::string>(2, "") + (version == 2 ? "-v2" : "-v3"));
    copyIfPresent(T, a, OBJ_COMMENT);
    copyDisabled(T, a);
    T.insert<u32>(0x2c7101, instanceId);
    copyIfPresent(T, a, u32_id(1), 0x2c7102);
    copyIfPresent(T, a, u32_id(4), 0x2c7107);
    if (a.has<u32>(12) && a.get<u32>(12) <= 2) T.insert<u32>(0x2c7103, a.get<u32>(12));
    // The meaning is inverted and only the exception is written: false gives true in 0x2c7104,
    // while true or absent writes nothing.
    if (!a.get<bool>(11, true)) T.insert<bool>(0x2c7104, true);
    if (a.has<u32>(13)) {
        // Values 1 and 2 trade places and 0 stays. Larger values are dropped.
        static const u32 kMap[] = {0, 2, 1};
        if (u32 v = a.get<u32>(13); v <= 2) T.insert<u32>(0x2c7105, kMap[v]);
    }
    return T;
}

void ospfIfaceAttrs(message& T, const message& r) {
    if (r.has<u32>(11)) {
        // Indexed by the v6 type: 1 becomes 2, 3 becomes 1, 4 becomes 7, and both 0 and 2 become
        // 0. Values from 5 up are outside the table and write no type.
        static const u32 kType[] = {0, 2, 0, 1, 7};
        if (u32 v = r.get<u32>(11); v < 5) T.insert<u32>(T_TYPE, kType[v]);
    }
    const std::pair<u32, u32> u32s[] = {{5, 0x2c7008}, {15, 0x2c7002}, {3, 0x2c7007}, {8, 0x2c700a},
                                        {9, 0x2c700b},  {7, 0x2c700c},  {6, 0x2c700d}};
    for (auto [src, dst] : u32s) copyIfPresent(T, r, u32_id(src), dst);
    copyIfPresent(T, r, bool_id(13), 0x2c7009);
    copyIfPresent(T, r, bool_id(18), 0x2c700e);
    if (r.has<u32>(12)) {
        // The v7 value is one lower than the v6 value. Zero and values above 2 are not written.
        u32 v = r.get<u32>(12);
        if (v == 1) T.insert<u32>(0x2c7012, 0);
        else if (v == 2) T.insert<u32>(0x2c7012, 1);
    }
    copyIfPresent(T, r, string_id(4), 0x2c7013);
    copyIfPresent(T, r, u32_id(16), 0x2c7014);
}

// ---- the conversion ----

const u32* OspfConversion::v7Area(const Version& v, u32 v6Area) const {
    auto it = v.areaIds.find(v6Area);
    return it == v.areaIds.end() ? nullptr : &it->second;
}

// Needs v.areaRecs to be filled already. The new id is recorded under the v6 id for
// convertAreas().
void OspfConversion::convertInstances(Version& v) {
    db().forEach(v.gen, [&](u32 id, const message& g) {
        u32 k = nextInstance_++;
        db().set(path::kOspfInstance, k, ospfInstanceRecord(g, v.number, v.areaRecs));
        v.instances[v6Id(id, g)] = k;
    });
}

void OspfConversion::convertAreas(Version& v) {
    db().forEach(v.area, [&](u32 id, const message& a) {
        auto inst = v.instances.find(a.get<u32>(14, 0));
        // An area without a converted instance gets no v7 id, so the ranges, templates and
        // neighbours that refer to it are dropped as well.
        if (inst == v.instances.end()) return;
        u32 k = nextArea_++;
        // Kept in memory because finish() may still have to disable the area.
        areas_[k] = ospfAreaRecord(a, v.number, inst->second);
        v.areaIds[v6Id(id, a)] = k;
    });
}

void OspfConversion::convertRanges(Version& v) {
    db().forEach(v.range, [&](u32, const message& r) {
        const u32* area = v7Area(v, r.get<u32>(1, 0));
        if (!area) return;
        Prfx p;
        // An IPv4 range has an address and a mask, which becomes a length. An IPv6 range already
        // has a length. A record with neither is skipped before it takes an id, so the range ids
        // have no gaps.
        if (r.has<u32>(2)) p = Prfx::v4(r.get<u32>(2), maskToLen(r.get<u32>(3, 0)));
        else if (r.has<Addr6>(6)) p = Prfx::v6(r.get<Addr6>(6), r.get<u32>(7, 0));
        else return;
        u32 k = nextRange_++;
        message T;
        T.insert<u32>(OBJ_ID, k);
        T.insert<message>(0x2c7202, p.msg());
        T.insert<u32>(0x2c7201, *area);
        copyDisabled(T, r);
        copyIfPresent(T, r, OBJ_COMMENT);
        copyIfPresent(T, r, bool_id(5), 0x2c7203);
        copyIfPresent(T, r, u32_id(4), 0x2c7204);
        db().set(path::kOspfRange, k, T);
    });
}

// Ids follow the list position, starting at 1. Each template names id + 1 as its successor, even
// the current last one, whose link finish() removes.
void OspfConversion::addTemplate(message t) {
    u32 id = u32(templates_.size() + 1);
    t.insert<u32>(OBJ_ID, id);
    t.insert<u32>(OBJ_NEXT, id + 1);
    defaultCost(t);
    templates_.push_back(std::move(t));
}

// Takes the area from field 17 of the interface record and drops the template if that area was not
// converted. Disabled records are kept here and carry their flag along.
void OspfConversion::addIfaceTemplate(Version& v, message t, const message& rec) {
    const u32* area = v7Area(v, rec.get<u32>(17, 0));
    if (!area) return;
    copyDisabled(t, rec);
    t.insert<u32>(T_AREA, *area);
    ospfIfaceAttrs(t, rec);
    addTemplate(std::move(t));
}

void OspfConversion::addNeighbour(const message& nbr, u32 areaId, const Prfx& addr) {
    u32 k = nextNeighbour_++;
    message T;
    T.insert<u32>(OBJ_ID, k);
    copyIfPresent(T, nbr, OBJ_COMMENT);
    copyDisabled(T, nbr);
    copyIfPresent(T, nbr, u32_id(2), 0x2c7404);
    T.insert<u32>(0x2c7401, areaId);
    T.insert<message>(0x2c7403, addr.msg());
    db().set(path::kOspfNeighbor, k, T);
}

void OspfConversion::convertVlinks(Version& v) {
    db().forEach(v.vlink, [&](u32, const message& l) {
        u32 transit = l.get<u32>(1, 0);
        auto t = v.areaRecs.find(transit);
        if (t == v.areaRecs.end()) return;
        u32 inst = t->second.get<u32>(14, 0);
        std::optional<u32> backbone;
        // The backbone is the area of the same instance whose field 1 is 0. Without one the link
        // is skipped. The template belongs to the backbone, and the transit area goes into a field
        // of its own.
        for (const auto& [id, a] : v.areaRecs)
            if (a.get<u32>(14, 0) == inst && a.get<u32>(1, 0) == 0) {
                backbone = id;
                break;
            }
        if (!backbone) return;
        const u32* transitId = v7Area(v, transit);
        const u32* backboneId = v7Area(v, *backbone);
        if (!transitId || !backboneId) return;  // skipped; later links still converted
        message T;
        copyIfPresent(T, l, OBJ_COMMENT);
        copyDisabled(T, l);
        copyIfPresent(T, l, u32_id(2), 0x2c7010);
        T.insert<u32>(0x2c700f, *transitId);
        T.insert<u32>(T_AREA, *backboneId);
        ospfIfaceAttrs(T, l);
        // Written after ospfIfaceAttrs(), which may already have set a type from field 11. A
        // virtual link must end up with type 5.
        T.insert<u32>(T_TYPE, 5);
        addTemplate(std::move(T));
    });
}

void OspfConversion::version2() {
    Db& d = db();
    Version v{2, "/vorn/store/ospfconf/gen", "/vorn/store/ospfconf/area", "/vorn/store/ospfconf/range",  // sysPath() by the store
              "/vorn/store/ospfconf/iface", "/vorn/store/ospfconf/vlink", "/vorn/store/ospfconf/nbmanbr",  // sysPath() by the store
              {}, {}, {}};
    v.areaRecs = byId(v.area);

    // Version 2 assigns areas by network, so this trie maps each enabled network to its v6 area.
    // It is used for interface addresses and again for neighbours below.
    RTrie<u32> networks;
    d.forEach("/vorn/store/ospfconf/net", [&](u32, const message& n) {  // sysPath() by the store
        if (disabled(n)) return;
        networks.insert(Prfx::v4(n.get<u32>(1, 0), maskLength(n.get<u32>(2, 0))), n.get<u32>(3, 0));
    });
    convertInstances(v);
    convertAreas(v);
    convertRanges(v);

    std::map<u32, message> ifaces;  // by interface; a later record replaces
    d.forEach(v.iface, [&](u32, const message& r) {
        if (!disabled(r)) ifaces[r.get<u32>(10, 0)] = r;
    });
    // Each enabled address inside a known network yields one template, limited to both that
    // network and its interface. Interface records supply only the attributes.
    d.forEach(path::kAddrs, [&](u32, const message& a) {
        if (disabled(a)) return;
        Prfx p = Prfx::v4(a.get<u32>(2, 0), maskLength(a.get<u32>(3, 0)));
        const u32* v6Area = networks.match(p);
        if (!v6Area) return;
        const u32* area = v7Area(v, *v6Area);
        if (!area) return;  // skipped; later addresses still converted
        u32 ifc = a.get<u32>(5, 0);
        message t;
        t.insert<u32>(T_AREA, *area);
        t.insert_vector<message>(T_NETWORKS, {networkList(p)});
        t.insert_vector<message>(T_IFACES, {ifaceList(ifc)});
        auto it = ifaces.find(ifc);
        // The map is ordered, so an entry for interface 0 can only be the first. It serves
        // interfaces without a record of their own: with records for 0 and 7, an address on 9 uses
        // 0 and one on 7 uses 7. The two are not merged.
        if (it == ifaces.end() && !ifaces.empty() && ifaces.begin()->first == 0) it = ifaces.begin();
        if (it != ifaces.end()) ospfIfaceAttrs(t, it->second);
        addTemplate(std::move(t));
    });
    convertVlinks(v);

    // NBMA neighbours: on an NBMA interface's networks, in a known area
    // of their instance.
    RTrie<bool> nbmaNets;
    // Collects the networks of interfaces with type 3. Only whether a host matches is used later,
    // so the stored value has no meaning.
    d.forEach(v.iface, [&](u32, const message& r) {
        if (r.get<u32>(11, 0) != 3) return;
        u32 ifc = r.get<u32>(10, 0);
        d.forEach(path::kAddrs, [&](u32, const message& a) {
            if (a.get<u32>(5, 0) == ifc)
                nbmaNets.insert(Prfx::v4(a.get<u32>(2, 0), maskLength(a.get<u32>(3, 0))), true);
        });
    });
    d.forEach(v.nbma, [&](u32, const message& n) {
        Prfx host = Prfx::v4(n.get<u32>(1, 0), 32);
        const u32* v6Area = networks.match(host);
        if (!v6Area) return;
        auto a = v.areaRecs.find(*v6Area);
        // Both sides are v6 instance ids. A neighbour is dropped if the network it falls in
        // belongs to another instance's area.
        if (a == v.areaRecs.end() || a->second.get<u32>(14, 0) != n.get<u32>(5, 0)) return;
        if (!nbmaNets.match(host)) return;
        if (const u32* area = v7Area(v, *v6Area)) addNeighbour(n, *area, host);
    });
}

void OspfConversion::version3() {
    Db& d = db();
    Version v{3, "/vorn/store/ospfv3/gen", "/vorn/store/ospfv3/area", "/vorn/store/ospfv3/range",  // sysPath() by the store
              "/vorn/store/ospfv3/iface", "/vorn/store/ospfv3/vlink", "/vorn/store/ospfv3/nbmanbr",  // sysPath() by the store
              {}, {}, {}};
    v.areaRecs = byId(v.area);
    convertInstances(v);
    convertAreas(v);
    convertRanges(v);

    // The record for interface 0 is held back so that its template follows the specific ones in
    // the chain. It gets no interface list. If there are several such records, the last one is
    // used.
    std::optional<message> all;
    d.forEach(v.iface, [&](u32, const message& r) {
        u32 ifc = r.get<u32>(10, 0);
        if (ifc == 0) {
            all = r;
            return;
        }
        message t;
        t.insert_vector<message>(T_IFACES, {ifaceList(ifc)});
        addIfaceTemplate(v, std::move(t), r);
    });
    if (all) addIfaceTemplate(v, message(), *all);
    convertVlinks(v);

    // NBMA neighbours: per instance, the networks of NBMA interfaces with
    // their area.
    std::map<u32, RTrie<u32>> tries;  // instance -> prefix -> v6 area
    d.forEach(v.iface, [&](u32, const message& r) {
        if (r.get<u32>(11, 0) != 3) return;
        u32 area = r.get<u32>(17, 0), ifc = r.get<u32>(10, 0);
        auto a = v.areaRecs.find(area);
        if (a == v.areaRecs.end()) return;
        // Keyed by v6 instance, so equal prefixes in different instances do not mix.
        RTrie<u32>& trie = tries[a->second.get<u32>(14, 0)];
        d.forEach(path::kAddrs6, [&](u32, const message& x) {
            if (x.get<u32>(5, 0) != 0 || x.get<u32>(3, 0) != ifc) return;
            trie.insert(Prfx::v6(x.get<Addr6>(1, Addr6{}), x.get<u32>(2, 0)), area);
        });
    });
    d.forEach(v.nbma, [&](u32, const message& n) {
        auto t = tries.find(n.get<u32>(5, 0));
        if (t == tries.end()) return;
        Addr6 a = n.get<Addr6>(4, Addr6{});
        // Link-local prefixes repeat on every link, so such an address cannot tell which interface
        // network, and so which area, the neighbour is in.
        if (linkLocal(a)) return;
        Prfx host = Prfx::v6(a, 128);
        const u32* v6Area = t->second.match(host);
        if (!v6Area) return;
        if (const u32* area = v7Area(v, *v6Area)) addNeighbour(n, *area, host);
    });
}

void OspfConversion::finish() {
    Db& d = db();
    std::set<u32> used;
    for (size_t i = 0; i < templates_.size(); i++) {
        message& t = templates_[i];
        // Ends the chain. Three templates link 1 to 2 and 2 to 3, and 3 has no successor.
        if (i + 1 == templates_.size()) t.remove<u32>(OBJ_NEXT);
        used.insert(t.get<u32>(T_AREA, 0));
        d.set(path::kOspfIface, t.get<u32>(OBJ_ID), t);
    }
    // The head record points to template 1. With no templates there is nothing to point to, so no
    // head is written.
    if (!templates_.empty()) {
        message head;
        head.insert<u32>(OBJ_NEXT, 1);
        d.set(path::kOspfIface, ID_OMAP_HEAD, head);
    }
    for (auto& [id, a] : areas_) {
        // An area that no template refers to is saved as disabled, whatever its v6 flag was. This
        // needs the templates of both versions, so it cannot be done earlier.
        if (!used.count(id)) a.insert<bool>(OBJ_DISABLED, true);
        d.set(path::kOspfArea, id, a);
    }
}

// finish() must run once, after both versions, because it closes a chain and an area list that
// they share.
void convertOspf() {
    OspfConversion c;
    c.version2();
    c.version3();
    c.finish();
}

}  // namespace upshift
