/*
 * Converts the version 6 MPLS stores, and the VPLS and traffic engineering interfaces kept in the
 * device store, into version 7 records. The record functions each map one source message to one
 * target message by field number and leave the stores alone; the convert functions load a store,
 * pass each object through them and save the resulting list. convertMpls() runs all of them. The
 * tunnel conversion reads the VRF positions in state(), so these have to be filled in before.
 */
#include "mpls.h"

namespace upshift {

using namespace vo;

namespace path {
const char kV6Devices[] = "/vorn/store/net/devices";  // sysPath() by the store
}  // namespace path

namespace {

constexpr char V6_LDP_INSTANCE[] = "/vorn/store/mpls/instance";  // sysPath() by the store
constexpr char V6_LDP_IFACE[] = "/vorn/store/mpls/iface";  // sysPath() by the store
constexpr char V6_LDP_LOCAL[] = "/vorn/store/mpls/libin";  // sysPath() by the store
constexpr char V6_LDP_REMOTE[] = "/vorn/store/mpls/libout";  // sysPath() by the store
constexpr char V6_LDP_NEIGH[] = "/vorn/store/mpls/peers";  // sysPath() by the store
constexpr char V6_LDP_FILTER_IN[] = "/vorn/store/mpls/filterin";  // sysPath() by the store
constexpr char V6_LDP_FILTER_OUT[] = "/vorn/store/mpls/filterout";  // sysPath() by the store
constexpr char V6_VPLS[] = "/vorn/store/mpls/bgpvpls";  // sysPath() by the store
constexpr char V6_CISCO_VPLS[] = "/vorn/store/mpls/ciscobgpvpls";  // sysPath() by the store
constexpr char V6_RSVP_IFACE[] = "/vorn/store/mpls/rsvpiface";  // sysPath() by the store
constexpr char V6_RSVP_PATH[] = "/vorn/store/mpls/rsvppath";  // sysPath() by the store
constexpr char V6_MAIN[] = "/vorn/store/mpls/main";  // sysPath() by the store

constexpr char LDP_INSTANCE[] = "/vorn/store/r5/mpls/ldp/instance";  // sysPath() by the store
constexpr char LDP_IFACE[] = "/vorn/store/r5/mpls/ldp/iface";  // sysPath() by the store
constexpr char LDP_LOCAL[] = "/vorn/store/r5/mpls/ldp/local";  // sysPath() by the store
constexpr char LDP_REMOTE[] = "/vorn/store/r5/mpls/ldp/remote";  // sysPath() by the store
constexpr char LDP_NEIGH[] = "/vorn/store/r5/mpls/ldp/neigh";  // sysPath() by the store
constexpr char LDP_FILTER_IN[] = "/vorn/store/r5/mpls/ldp/filterin";  // sysPath() by the store
constexpr char LDP_FILTER_OUT[] = "/vorn/store/r5/mpls/ldp/filterout";  // sysPath() by the store
constexpr char VPLS[] = "/vorn/store/r5/mpls/bgpvpls";  // sysPath() by the store
constexpr char RSVP_IFACE[] = "/vorn/store/r5/mpls/rsvp/iface";  // sysPath() by the store
constexpr char RSVP_PATH[] = "/vorn/store/r5/mpls/rsvp/path";  // sysPath() by the store
constexpr char MPLS_IFACE[] = "/vorn/store/r5/mpls/iface";  // sysPath() by the store
constexpr char TE_TUNNEL[] = "/vorn/store/r5/mpls/rsvp/tun";  // sysPath() by the store
constexpr char MAIN[] = "/vorn/store/r5/mpls/main";  // sysPath() by the store

// Written as the interface of the record that stands for entries naming no interface of their own.
constexpr u32 ALL_INTERFACES = 0x2000000;
constexpr u32 DEV_TYPE = 0x10001;
constexpr u32 DEV_NAME = 0x10006;
constexpr u32 DEV_SETTINGS = 0x10008;
constexpr u32 DEV_VRF = 0x10066;

message host(u32 addr) { return prefixFromMask(addr, 0xffffffff); }

// The common copies of every section that has them.
void common(message& T, const message& S) {
    copyDisabled(T, S);
    copyIfPresent(T, S, OBJ_COMMENT);
}

// value * factor, kept within 32 bits.
u32 scaled(u32 v, u32 factor) {
    // The product is formed in 64 bits, as it could wrap in 32. With a factor of 100, 50000000
    // would give 5000000000, above 4294967295, and is held at that limit.
    u64 r = u64(v) * factor;
    return r > 0xffffffffu ? 0xffffffffu : u32(r);
}

void copyScaled(message& T, const message& S, u32 src, u32 dst, u32 factor) {
    // A missing source stays missing in the target instead of becoming a stored zero.
    if (S.has<u32>(src)) T.insert<u32>(dst, scaled(S.get<u32>(src), factor));
}

// The RSVP path attributes shared by paths and TE tunnels.
void pathAttributes(message& T, const message& S) {
    copyIfPresent(T, S, bool_id(1), 0x2c9e01);
    const std::pair<u32, u32> u32s[] = {{3004, 0x2c9e07}, {3005, 0x2c9e08}, {3006, 0x2c9e09},
                                        {3001, 0x2c9e04}, {3002, 0x2c9e05}, {3007, 0x2c9e0a}};
    // The flag that goes with a value has the value's key plus 100: 3104 for 3004, which is copied
    // to 0x2c9e07. The boolean 3003 below follows the same numbering with flag 3103.
    for (auto [src, dst] : u32s) copyIfFlag(T, S, src + 100, u32_id(src), dst);
    copyIfFlag(T, S, 3103, bool_id(3003), 0x2c9e06);
}

// load -> convert each object -> save, with fresh lists.
template <class F>
void section(const char* source, const char* target, bool ordered, F convert) {
    objs in, outList;
    objs::load(in, source, ordered);
    // The callback adds to the output list itself, so it may also drop an object. The target is
    // saved even when nothing was added.
    for (const objs::Node& n : in.nodes()) convert(n, outList);
    objs::save(outList, target, ordered);
    objs::clear(in);
    objs::clear(outList);
}

}  // namespace

// Lists the store of every target constant above. The device store, which convertTeTunnels()
// rewrites in place, is not among them.
const std::vector<std::string>& mplsTargets() {
    static const std::vector<std::string> v = {LDP_INSTANCE, LDP_IFACE, LDP_LOCAL, LDP_REMOTE, LDP_NEIGH,
                                               LDP_FILTER_IN, LDP_FILTER_OUT, VPLS, RSVP_IFACE, RSVP_PATH,
                                               MPLS_IFACE, TE_TUNNEL, MAIN};
    return v;
}

message ldpInstanceRecord(const message& r) {
    message T;
    // The source holds an enabled flag and the target a disabled one, so the value is inverted. It
    // is written in every case: a record without field 1 comes out disabled.
    T.insert<bool>(OBJ_DISABLED, !r.get<bool>(1, false));
    // One address becomes a list with one host prefix. Here presence decides, so a stored zero is
    // converted too, while the address in field 2 is left out when it is zero.
    if (r.has<u32>(3)) T.insert_vector<message>(0x2c9002, {host(r.get<u32>(3))});
    if (u32 a = r.get<u32>(2, 0)) T.insert<u32>(0x2c9001, a);
    // Four consecutive booleans: 4 goes to 0x2c9003, and so on up to 7 to 0x2c9006.
    for (u32 i = 0; i < 4; i++) copyIfNotDefault(T, r, bool_id(4 + i), 0x2c9003 + i, 0);
    copyIfNotDefault(T, r, u32_id(8), 0x2c9007, 255);
    copyIfNotDefault(T, r, u32_id(9), 0x2c9008, 255);
    copyIfNotDefault(T, r, bool_id(10), 0x2c9009, 0);
    copyIfNotDefault(T, r, bool_id(11), 0x2c900a, 0);
    return T;
}

message ldpIfaceRecord(const message& r) {
    message T;
    common(T, r);
    copyIfPresent(T, r, u32_id(1), 0x2c9101);
    copyIfNotDefault(T, r, u32_id(2), 0x2c9102, 5);
    copyIfNotDefault(T, r, u32_id(3), 0x2c9103, 15);
    // An address of zero counts as not set and creates no list.
    if (u32 a = r.get<u32>(4, 0)) T.insert_vector<message>(0x2c9104, {host(a)});
    copyIfNotDefault(T, r, bool_id(5), 0x2c9105, 1);
    return T;
}

message ldpLocalRecord(const message& r) {
    message T;
    common(T, r);
    // Written even without source fields: a missing address and a missing mask both read as 0.
    T.insert<message>(0x2c9402, prefixFromMask(r.get<u32>(1, 0), r.get<u32>(2, 0)));
    copyIfPresent(T, r, u32_id(3), 0x2c9403);
    return T;
}

message ldpRemoteRecord(const message& r) {
    message T;
    common(T, r);
    copyIfPresent(T, r, u32_id(3), 0x2c9304);
    T.insert<message>(0x2c9302, prefixFromMask(r.get<u32>(1, 0), r.get<u32>(2, 0)));
    // Unlike the optional field 3, this is written in every case; a missing field 4 becomes the
    // host prefix of address 0.
    T.insert<message>(0x2c9303, host(r.get<u32>(4, 0)));
    return T;
}

message ldpNeighRecord(const message& r) {
    message T;
    common(T, r);
    T.insert<message>(0x2c9201, host(r.get<u32>(1, 0)));
    // Always written, so a missing flag turns into an explicit false.
    T.insert<bool>(0x2c9202, r.get<bool>(2, false));
    return T;
}

message ldpFilterRecord(const message& r) {
    message T;
    common(T, r);
    T.insert<message>(0x2c9502, prefixFromMask(r.get<u32>(1, 0), r.get<u32>(2, 0)));
    T.insert<message>(0x2c9503, host(r.get<u32>(3, 0)));
    copyIfPresent(T, r, bool_id(4), 0x2c9504);
    return T;
}

// Both kinds share the name, the route targets and the fields up to 7. They differ in the field
// numbers of the rest and in how the identifier is built: a plain number at 0x2ca003, or for cisco
// a prefix at 0x2ca004.
message vplsRecord(const message& r, bool cisco) {
    message T;
    common(T, r);
    copyIfPresent(T, r, OBJ_NAME);
    if (r.get<bool>(10, false)) rdFieldMsg(T, r, 0x2ca002, 11, 13, 12, 14);
    // The list is converted only when its flag is set as well; a list left behind under a cleared
    // flag is ignored.
    if (r.get<bool>(20, false) && r.hasVector<message>(21)) routeTargetList(T, r, 0x2ca005, 21);
    if (r.get<bool>(22, false) && r.hasVector<message>(23)) routeTargetList(T, r, 0x2ca006, 23);
    copyIfNotDefault(T, r, u32_id(5), 0x2c9a07, 0xffffffff);
    copyIfPresent(T, r, u32_id(6), 0x2c9a08);
    copyIfPresent(T, r, u32_id(7), 0x2c9a09);
    if (!cisco) {
        T.insert<u32>(0x2ca003, r.get<u32>(8, 0));
        // Maps the flag to 1 or 2. A missing flag counts as true and gives 2.
        T.insert<u32>(0x2c9a06, 1 + (r.get<bool>(24, true) ? 1 : 0));
        copyIfPresent(T, r, u32_id(25), 0x2c9a04);
        copyIfPresent(T, r, u32_id(26), 0x2c9a05);
    } else {
        T.insert<u32>(0x2c9a06, 1 + (r.get<bool>(41, true) ? 1 : 0));
        copyIfPresent(T, r, u32_id(42), 0x2c9a04);
        // A family-4 prefix of length 32: the distinguisher with the IPv4
        // address of field 40.
        Rd rd = r.get<bool>(30, false) ? rdFromFields(r, 31, 33, 32, 34) : Rd();
        Prfx p = Prfx::fromRd(rd);
        // The length has to be set before prfxMsg() builds the message from the prefix. The
        // address is then put into that message directly.
        p.len = 32;
        message m = p.prfxMsg();
        m.insert<u32>(PRFX_ADDR4, r.get<u32>(40, 0));
        T.insert<message>(0x2ca004, m);
    }
    return T;
}

message rsvpIfaceRecord(const message& r) {
    message T;
    common(T, r);
    // These keys keep their number as an offset: 7 goes to 0x2c9b07. The 64-bit field 12 breaks
    // the pattern and goes to 0x2c9b02.
    for (u32 k : {1u, 3u, 4u, 7u, 8u}) copyIfPresent(T, r, u32_id(k), 0x2c9b00 + k);
    copyIfPresent(T, r, u64_id(12), 0x2c9b02);
    // Integer division drops the remainder: 305 becomes 30, and anything below 10 becomes 0.
    if (r.has<u32>(5)) T.insert<u32>(0x2c9b05, r.get<u32>(5) / 10);
    copyIfPresent(T, r, bool_id(6), 0x2c9b06);
    copyScaled(T, r, 9, 0x2c9b09, 100);
    copyIfPresent(T, r, u32_array_id(10), 0x2c9b0a);
    copyIfPresent(T, r, u32_array_id(11), 0x2c9b0b);
    return T;
}

message rsvpPathRecord(const message& r) {
    message T;
    common(T, r);
    copyIfPresent(T, r, OBJ_NAME);
    if (r.hasVector<u32>(2)) {
        std::vector<message> hops;
        // The hops keep their order, each as a host prefix. An empty source list still gives an
        // empty target list.
        for (u32 a : r.getVector<u32>(2)) hops.push_back(host(a));
        T.insert_vector<message>(0x2c9e02, hops);
    }
    copyIfPresent(T, r, bool_array_id(3), 0x2c9e03);
    pathAttributes(T, r);
    return T;
}

message vplsIfaceSettings(const message& S) {
    message V;
    V.insert<message>(0x2c9a01, host(S.get<u32>(2001, 0)));
    // Only 1 and 2 are carried over; a missing field or another value leaves the target field out.
    if (u32 v = S.get<u32>(2008, 0); v == 1 || v == 2) V.insert<u32>(0x2c9a06, v);
    copyIfPresent(V, S, u32_id(2006), 0x2c9a04);
    copyIfPresent(V, S, u32_id(2007), 0x2c9a05);
    // Flag 2004 selects one of two forms: field 2005 alone, or a distinguisher built from 3111 to
    // 3114. With the flag set but 2005 missing, neither is written.
    if (S.get<bool>(2004, false)) copyIfPresent(V, S, u32_id(2005), 0x2c9a03);
    else rdFieldMsg(V, S, 0x2c9a02, 3111, 3112, 3113, 3114);
    return V;
}

message teTunnelRecord(const message& dev) {
    message T;
    copyIfPresent(T, dev, OBJ_COMMENT);
    copyIfPresent(T, dev, string_id(DEV_NAME), OBJ_NAME);
    // The target takes the position of the VRF in state(), not its device id. A position of 0
    // leaves the field out.
    if (dev.has<u32>(DEV_VRF))
        if (u32 k = state().routingVrfs.positionById(dev.get<u32>(DEV_VRF))) T.insert<u32>(0x2c9d0e, k);
    // Name, comment and VRF come from the device record itself, the remaining fields from this
    // nested message.
    message S = dev.get<message>(DEV_SETTINGS);
    // Presence is tested here, not the value, so a stored address of zero is converted as well.
    if (S.has<u32>(2002)) T.insert<message>(0x2c9d02, host(S.get<u32>(2002)));
    if (S.has<u32>(2001)) T.insert<message>(0x2c9d01, host(S.get<u32>(2001)));
    copyIfPresent(T, S, u64_id(2007), 0x2c9d07);
    copyIfPresent(T, S, u64_id(2011), 0x2c9d09);
    copyIfPresent(T, S, u64_id(2012), 0x2c9d0a);
    copyIfPresent(T, S, u32_id(2004), 0x2c9d03);
    copyIfPresent(T, S, u32_id(2010), 0x2c9d08);
    copyIfPresent(T, S, u32_id(2013), 0x2c9d0b);
    copyIfPresent(T, S, u32_array_id(2005), 0x2c9d04);
    copyScaled(T, S, 2006, 0x2c9d05, 100);
    copyScaled(T, S, 2014, 0x2c9d0c, 100);
    copyScaled(T, S, 2015, 0x2c9d0d, 100);
    pathAttributes(T, S);
    return T;
}

message mplsMainRecord(const message& r) {
    message T;
    copyIfPresent(T, r, u32_id(1), 0x2ca101);
    copyIfPresent(T, r, u32_id(2), 0x2ca102);
    copyIfPresent(T, r, bool_id(3), 0x2ca103);
    return T;
}

void convertLdpInstance() {
    bool done = false;
    section(V6_LDP_INSTANCE, LDP_INSTANCE, false, [&](const objs::Node& n, objs& o) {
        // Only the object with id 0 is converted, and only the first such object, so the target
        // gets at most one record.
        if (done || n.id != 0) return;
        done = true;
        objs::add(o, ldpInstanceRecord(n.rec), ID_NONE);
    });
}

void convertLdpIfaces() {
    section(V6_LDP_IFACE, LDP_IFACE, false,
            [](const objs::Node& n, objs& o) { objs::add(o, ldpIfaceRecord(n.rec), ID_NONE); });
}

void convertLdpLocal() {
    section(V6_LDP_LOCAL, LDP_LOCAL, false,
            [](const objs::Node& n, objs& o) { objs::add(o, ldpLocalRecord(n.rec), ID_NONE); });
}

void convertLdpRemote() {
    section(V6_LDP_REMOTE, LDP_REMOTE, false,
            [](const objs::Node& n, objs& o) { objs::add(o, ldpRemoteRecord(n.rec), ID_NONE); });
}

void convertLdpNeighbours() {
    section(V6_LDP_NEIGH, LDP_NEIGH, false,
            [](const objs::Node& n, objs& o) { objs::add(o, ldpNeighRecord(n.rec), ID_NONE); });
}

void convertLdpFilter(const std::string& source, const std::string& target) {
    // Loaded and saved as ordered, unlike the other conversions that go through section().
    section(source.c_str(), target.c_str(), true,
            [](const objs::Node& n, objs& o) { objs::add(o, ldpFilterRecord(n.rec), ID_NONE); });
}

void convertVpls() {
    objs in, outList;
    // Both source stores go into one list, the plain entries before the cisco ones, which is saved
    // once after the loop. Saving therefore has to stay outside it.
    for (bool cisco : {false, true}) {
        objs::load(in, cisco ? V6_CISCO_VPLS : V6_VPLS, false);
        for (const objs::Node& n : in.nodes()) objs::add(outList, vplsRecord(n.rec, cisco), ID_NONE);
        objs::clear(in);
    }
    objs::save(outList, VPLS, false);
    objs::clear(outList);
}

void convertRsvpIfaces() {
    section(V6_RSVP_IFACE, RSVP_IFACE, false,
            [](const objs::Node& n, objs& o) { objs::add(o, rsvpIfaceRecord(n.rec), ID_NONE); });
}

void convertRsvpPaths() {
    section(V6_RSVP_PATH, RSVP_PATH, false, [](const objs::Node& n, objs& o) {
        // The id is carried over where the other lists pass ID_NONE: the record's own OBJ_ID, or
        // the node's id when it has none.
        objs::add(o, rsvpPathRecord(n.rec), n.rec.get<u32>(OBJ_ID, n.id));
    });
}

void convertMplsIfaces() {
    objs in, outList;
    objs::load(in, V6_RSVP_PATH, false);
    message all;
    bool anyAll = false;
    for (const objs::Node& n : in.nodes()) {
        const message& r = n.rec;
        if (!r.has<u32>(1) && !r.has<u32>(2)) continue;  // not an MPLS interface
        // An entry naming an interface gets a record of its own. Entries with interface 0 or none
        // are all written into the one shared record, so several of them still give a single
        // object.
        message* T = &all;
        message one;
        if (u32 ifc = r.get<u32>(1, 0)) {
            one.insert<u32>(0x2c9701, ifc);
            T = &one;
        } else {
            anyAll = true;
        }
        common(*T, r);
        copyIfPresent(*T, r, u32_id(2), 0x2c9702);
        if (T == &one) {
            // Set on each entry added here, the shared one included; it has no counterpart in the
            // source.
            one.insert<bool>(0x2c9703, true);
            objs::add(outList, one, ID_NONE);
        }
    }
    // The shared record is completed and added after the loop, so it follows the entries for
    // single interfaces, and it is left out when nothing was merged into it.
    if (anyAll) {
        all.insert<u32>(0x2c9701, ALL_INTERFACES);
        all.insert<bool>(0x2c9703, true);
        objs::add(outList, all, ID_NONE);
    }
    objs::save(outList, MPLS_IFACE, true);
    objs::clear(in);
    objs::clear(outList);
}

void convertTeTunnels() {
    Db& d = db();
    objs tunnels;
    d.forEach(path::kV6Devices, [&](u32 id, const message& r) {
        // A record without a type field takes it from bits 16 to 23 of its id: 0x2f0005 shifted
        // right by 16 is 0x2f, which is 47.
        u32 type = r.get<u32>(DEV_TYPE, (id >> 16) & 0xff);
        if (type == 47) {
            message w = r;
            // Type 47 devices stay in the device store: a copy keeps the other fields and gets
            // converted settings in place of the old ones. The result lacks the source keys, so
            // these settings must be converted only once.
            w.insert<message>(DEV_SETTINGS, vplsIfaceSettings(r.get<message>(DEV_SETTINGS)));
            d.set(path::kV6Devices, id, w);
        } else if (type == 48) {
            // Type 48 devices are collected for a store of their own; their device records are not
            // changed here.
            objs::add(tunnels, teTunnelRecord(r), ID_NONE);
        }
    });
    objs::save(tunnels, TE_TUNNEL, false);
    objs::clear(tunnels);
}

void convertMplsMain() {
    bool done = false;
    section(V6_MAIN, MAIN, false, [&](const objs::Node& n, objs& o) {
        if (done || n.id != 0) return;
        done = true;
        // Stored under id 0, the id it was read from, whereas the LDP instance is added with
        // ID_NONE.
        objs::add(o, mplsMainRecord(n.rec), 0);
    });
}

void convertMpls() {
    convertLdpInstance();
    convertLdpIfaces();
    convertLdpLocal();
    convertLdpRemote();
    convertLdpNeighbours();
    convertLdpFilter(V6_LDP_FILTER_IN, LDP_FILTER_IN);
    convertLdpFilter(V6_LDP_FILTER_OUT, LDP_FILTER_OUT);
    convertVpls();
    convertRsvpIfaces();
    convertRsvpPaths();
    convertMplsIfaces();
    convertTeTunnels();
    convertMplsMain();
}

}  // namespace upshift
