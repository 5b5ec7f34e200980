/*
 * Converts the RIP, RIPng and BFD settings of version 6 into the r5 stores. Interfaces with equal
 * settings are grouped into one shared template, and the RIP and RIPng passes use the same
 * template context, so their ids form one sequence. Templates are written with a link to the next
 * id, and only after both passes does convertRip cut the last link and write the head. BFD records
 * are collected first and written as a chain in one go, since their order depends on the
 * interface.
 */
#include "rip.h"

#include <optional>
#include <tuple>
#include <vector>

#include "tables.h"

namespace upshift {

using namespace vo;

namespace path {
// System paths; the store applies sysPath().
const char kRipInstance[] = "/vorn/store/r5/routing/rip/inst";  // sysPath() by the store
const char kRipTemplate[] = "/vorn/store/r5/routing/rip/ifc-tmpl";  // sysPath() by the store
const char kRipNeighbor[] = "/vorn/store/r5/routing/rip/neighbor";  // sysPath() by the store
const char kRipAuth[] = "/vorn/store/r5/routing/rip/auth";  // sysPath() by the store
const char kBfd[] = "/vorn/store/r5/bfd/cfg";  // sysPath() by the store
}  // namespace path

namespace {

constexpr u32 DAY = 86400;
// This is also the first value of the range that convertBfd sorts behind single interfaces.
constexpr u32 ALL_INTERFACES = 0x2000000;

// Authentication of a v6 RIP interface: 0 none, 1 simple, 2 keyed.
struct Settings {
    bool disabled = false;
    bool passive = false;
    u32 auth = 0;
    std::string secret;  // password (simple) or key name (keyed)
    // Grouping rests on this tuple: a setting added to the struct but not here would merge
    // interfaces that differ in it. The order of the fields also sets the order of the templates.
    auto key() const { return std::tie(disabled, passive, auth, secret); }
    bool operator<(const Settings& o) const { return key() < o.key(); }
};

// The secret is read only from the field that belongs to the type, 4 for 1 and 13 for 2, so a
// leftover value in the other field does not split a group.
Settings settingsOf(const message& r) {
    Settings s;
    s.disabled = r.get<bool>(OBJ_DISABLED, false);
    s.passive = r.get<bool>(18, false);
    u32 a = r.get<u32>(3, 0);
    if (a == 1) {
        s.auth = 1;
        s.secret = r.get<std::string>(4, "");
    } else if (a == 2) {
        s.auth = 2;
        s.secret = r.get<std::string>(13, "");
    }
    return s;
}

struct Group {
    std::vector<u32> ifaces;
    std::vector<std::string> comments;
};

message templateOf(const Settings& s) {
    message t;
    if (s.disabled) t.insert<bool>(OBJ_DISABLED, true);
    if (s.passive) t.insert<u32>(0x2c760b, 0);
    if (!s.secret.empty() && s.auth == 1) t.insert<std::string>(0x2c760a, s.secret);
    if (!s.secret.empty() && s.auth == 2) t.insert<std::string>(0x2c7609, s.secret);
    return t;
}

// Expects non-empty entries, which convertRipIfaces ensures; an empty first one would get no line
// break after it.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& c : v) s += (s.empty() ? "" : "\n") + c;
    return s;
}

// The link is written before it is known whether another template follows, so the last one points
// past the end until convertRip removes it.
void writeTemplate(RipTemplates& ctx, message t) {
    u32 id = ctx.nextId++;
    t.insert<u32>(OBJ_ID, id);
    t.insert<u32>(OBJ_NEXT, id + 1);
    db().set(path::kRipTemplate, id, t);
}

}  // namespace

// The flags gather in one word: field 1 gives 8, 2 gives 4, 13 gives 0x100 and 3 gives 0x40.
// Fields 1 and 3 together make 0x48, and with no flag set the word is left out.
message ripInstanceAttrs(const message& g) {
    message T;
    u32 w = 0;
    if (g.get<bool>(1, false)) w += 8;
    if (g.get<bool>(2, false)) w += 4;
    if (g.get<bool>(13, false)) w |= 0x100;
    if (g.get<bool>(3, false)) T.insert<u32>(0x2c7506, w | 0x40);
    else if (w) T.insert<u32>(0x2c7506, w);
    // The numbering changes, 1 to 2 and 2 to 0; other values are left out.
    if (g.has<u32>(14)) {
        u32 v = g.get<u32>(14);
        if (v == 1) T.insert<u32>(0x2c750a, 2);
        else if (v == 2) T.insert<u32>(0x2c750a, 0);
    }
    copyIfPresent(T, g, u32_id(4), 0x2c7509);
    copyIfPresent(T, g, u32_id(5), 0x2c7507);
    copyIfPresent(T, g, u32_id(6), 0x2c7508);
    return T;
}

// Returns false before touching the output if one of the four time fields is missing, so the
// caller uses no id for it.
bool ripKeyRecord(const message& k, message& T) {
    for (u32 f : {5u, 6u, 7u, 8u})
        if (!k.has<u32>(f)) return false;
    copyDisabled(T, k);
    copyIfPresent(T, k, OBJ_COMMENT);
    copyIfPresent(T, k, string_id(4), 0x2c7a01);
    copyIfPresent(T, k, u32_id(2), 0x2c7a02);
    copyIfPresent(T, k, string_id(3), 0x2c7a03);
    // Day and time of day; the last day of the 32-bit range is cut at its
    // end rather than wrapped.
    auto time = [&](u32 day, u32 tod) {
        // The day is rounded down to midnight and the time reduced to within a day: 172900 and
        // 90000 give 172800 + 3600 = 176400. The sum needs 64 bits, as it can pass the 32-bit
        // limit.
        u64 t = u64(k.get<u32>(day) / DAY) * DAY + k.get<u32>(tod) % DAY;
        return t > 0xffffffffu ? 0xffffffffu : u32(t);
    };
    T.insert<u32>(0x2c7a04, time(5, 6));
    T.insert<u32>(0x2c7a05, time(7, 8));
    return true;
}

// Writes one template per distinct group of settings, in the order of the map and not of the
// store. A record for interface 0 is held back and written last, without an interface list; if
// there are several, the last one read counts.
void convertRipIfaces(RipTemplates& ctx, const std::string& store, u32 instance) {
    std::map<Settings, Group> groups;  // in template order
    std::optional<message> all;
    db().forEach(store, [&](u32, const message& r) {
        u32 ifc = r.get<u32>(6, 0);
        if (ifc == 0) {
            all = r;
            return;
        }
        Group& g = groups[settingsOf(r)];
        g.ifaces.push_back(ifc);
        std::string c = r.get<std::string>(OBJ_COMMENT, "");
        if (!c.empty()) g.comments.push_back(c);
    });
    for (const auto& [s, g] : groups) {
        message t = templateOf(s);
        t.insert<u32>(0x2c7601, instance);
        std::vector<message> members;
        for (u32 ifc : g.ifaces) {
            message m;
            m.insert<u32>(0x2c7603, ifc);
            members.push_back(m);
        }
        t.insert_vector<message>(0x2c7602, members);
        if (!g.comments.empty()) t.insert<std::string>(OBJ_COMMENT, joined(g.comments));
        writeTemplate(ctx, t);
    }
    if (all) {
        message t = templateOf(settingsOf(*all));
        copyCommentIfNonEmpty(t, *all);
        writeTemplate(ctx, t);
    }
}

void convertRip() {
    Db& d = db();
    message g;
    if (d.get("/vorn/store/rip/general", 0, g)) {  // sysPath() by the store
        message T = ripInstanceAttrs(g);
        if (g.has<std::string>(16)) T.insert<u32>(0x2c750b, tableIdForMark(g.get<std::string>(16)));
        T.insert<std::string>(OBJ_NAME, "rip-instance-4");
        T.insert<u32>(OBJ_ID, 1);
        d.set(path::kRipInstance, 1, T);
    }
    if (d.get("/vorn/store/ripng/general", 0, g)) {  // sysPath() by the store
        message T = ripInstanceAttrs(g);
        T.insert<u32>(0x2c7502, 2);
        T.insert<std::string>(OBJ_NAME, "rip-instance-6");
        T.insert<u32>(OBJ_ID, 2);
        d.set(path::kRipInstance, 2, T);
    }

    // The id grows only for records that are kept, so skipped ones leave no gaps. The same holds
    // for the keys below.
    u32 id = 0;
    d.forEach("/vorn/store/rip/neigh", [&](u32, const message& r) {  // sysPath() by the store
        if (!r.has<u32>(1)) return;
        message T;
        T.insert<u32>(0x2c7901, 1);
        copyDisabled(T, r);
        copyIfPresent(T, r, OBJ_COMMENT);
        T.insert<message>(0x2c7902, Prfx::v4(r.get<u32>(1), 32).prfxMsg());
        T.insert<u32>(OBJ_ID, ++id);
        d.set(path::kRipNeighbor, id, T);
    });

    id = 0;
    d.forEach("/vorn/store/rip/ripkey", [&](u32, const message& r) {  // sysPath() by the store
        message T;
        if (!ripKeyRecord(r, T)) return;
        T.insert<u32>(OBJ_ID, ++id);
        d.set(path::kRipAuth, id, T);
    });

    RipTemplates ctx;
    convertRipIfaces(ctx, "/vorn/store/rip/interface", 1);  // sysPath() by the store
    convertRipIfaces(ctx, "/vorn/store/ripng/interface", 2);  // sysPath() by the store
    // Without templates no head is written either. With three, the record read back is 3, its link
    // is removed, and the chain runs from the head through 1 and 2 to 3.
    if (ctx.nextId > 1) {
        u32 last = ctx.nextId - 1;
        message t = d.get(path::kRipTemplate, last);
        t.remove<u32>(OBJ_NEXT);
        d.set(path::kRipTemplate, last, t);
        message head;
        head.insert<u32>(OBJ_NEXT, 1);
        d.set(path::kRipTemplate, ID_OMAP_HEAD, head);
    }
}

message bfdRecord(const message& r) {
    message T;
    if (r.has<u32>(1)) {
        u32 ifc = r.get<u32>(1);
        // Interface 0 becomes the value for all interfaces, while a missing field stays missing
        // and puts the record in the last group of convertBfd.
        T.insert<u32>(610, ifc == 0 ? ALL_INTERFACES : ifc);
    }
    copyDisabled(T, r);
    copyIfPresent(T, r, OBJ_COMMENT);
    copyIfPresent(T, r, u32_id(2), 603);
    copyIfPresent(T, r, u32_id(3), 604);
    copyIfPresent(T, r, u32_id(4), 605);
    return T;
}

// Orders the records as single interfaces, then the range from 0x2000000 to 0x20000ff, then those
// without an interface, keeping store order within each group.
void convertBfd() {
    Db& d = db();
    std::vector<message> outside, inside, none;
    d.forEach("/vorn/store/bfd/iface", [&](u32, const message& r) {  // sysPath() by the store
        message T = bfdRecord(r);
        if (!T.has<u32>(610)) none.push_back(T);
        else if (u32 i = T.get<u32>(610); i >= 0x2000000 && i <= 0x20000ff) inside.push_back(T);
        else outside.push_back(T);
    });
    // The empty first element becomes the head, so a list index is also the record id: two records
    // give head to 1 to 2. With no records the head is still written, without a link.
    std::vector<message> list{message()};
    for (auto* g : {&outside, &inside, &none}) list.insert(list.end(), g->begin(), g->end());
    for (size_t k = 0; k < list.size(); k++) {
        if (k + 1 < list.size()) list[k].insert<u32>(OBJ_NEXT, u32(k + 1));
        d.set(path::kBfd, k == 0 ? ID_OMAP_HEAD : u32(k), list[k]);
    }
}

}  // namespace upshift
