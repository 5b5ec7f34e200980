/*
 * Feeds small hand-written v6 stores to the converters of marks, VRFs, rules and static routes and
 * to the renumbering pass, and compares the records they leave with expected ones. The converters
 * find their input in the stores and in the shared state(), so a test writes its stores first,
 * fills the VRF sets if names have to resolve, and only then converts. New ids are handed out in
 * the order in which things are met, so the order of records and calls is part of what the
 * expectations fix. A test that opens a group commits it before it reads the result.
 */
#include "tables.h"

#include "vo/testing/upshift.h"

using namespace upshift;
using namespace vo;
using upshift::test::ConverterTest;

namespace {

class TablesTest : public ConverterTest {
protected:
    // Has to run after stores() and before the first mark is resolved. A VRF name that is not in
    // these sets would be taken for a new routing mark and get an id from 1024 on.
    void loadVrfSets() {
        state().routingVrfs.loadStore(path::kV6Vrf, 51);
        state().bgpVrfs.loadStore(path::kV6BgpVrf, 51);
    }
    void routes() {
        // One allocator and one set of written ids serve all three sources, because they share one
        // target store. With a set per source, a route from net/routes could overwrite one from
        // routing/rt that has the same id.
        vo::Allocator alloc(0x80000001, 0x8fffffff);
        std::set<u32> written;
        // The order decides who keeps an id: routing/rt comes first, so a net/routes record with
        // the same id is the one that gets a fresh id. The second value is the family, 1 for IPv4
        // and 2 for IPv6.
        for (auto [p, fam] : {std::pair<const char*, u32>{path::kV6Rt, 1}, {path::kV6Routes, 1}, {path::kV6Routes6, 2}})
            if (storeExists(p)) convertRouteStore(p, path::kRoute, fam, alloc, written);
    }
};

}  // namespace

// v6 VRF ids 3 and 7 resolve to the ids 1 and 2 their v7 records get.
TEST_F(TablesTest, MarksGiveTableIds) {
    stores(R"(
        store /vorn/store/routing/vrf
        record 3 { 51:str = "red" }
        record 7 { 51:str = "blue" }
    )");
    loadVrfSets();
    struct {
        // The order of the cases matters: "m1" is met before "m2" and so takes 1024. The second
        // "m1" checks that a known mark gets its old id back and uses up no new one.
        const char* mark;
        u32 id;
    } cases[] = {{"main", 0}, {"", 0}, {"red", 1}, {"blue", 2}, {"m1", 1024}, {"m2", 1025}, {"m1", 1024}};
    for (auto c : cases) EXPECT_EQ(tableIdForMark(c.mark), c.id) << c.mark;
    // Starts at 3 because the cases above already made m1 and m2. Mark number i gets 1023 + i, so
    // m3072 takes 4095, the last id of the range.
    for (int i = 3; i <= 3072; i++) ASSERT_EQ(tableIdForMark("m" + std::to_string(i)), u32(1023 + i));
    // The range is now used up. A further mark gets ID_NONE and is not added to the set, whose
    // size stays 3072, while marks that already have a table still resolve.
    EXPECT_EQ(tableIdForMark("m3073"), ID_NONE);
    EXPECT_EQ(tableIdForMark("m3072"), 4095u);
    EXPECT_EQ(state().newTables.size(), 3072u);
    db().beginGroup();
    writeNewTables();
    db().commitAll();
    EXPECT_EQ(db().get(path::kTable, 1024), rec(R"({ 0xfe0010:str = "m1"  2:bool = 1 })"));
    EXPECT_EQ(db().ids(path::kTable).size(), 3072u);
}

// Records are read by ascending id, not in the order they are written here, so rule 1 gives "r10"
// the id 1024 before rule 2 gives "r5" 1025. Field 10 names a table when field 7 is missing or 3,
// but not when it is 1. "main" makes no table, and the second "r10", in ipt-mangle, finds the
// existing one, so "fw" gets 1026.
TEST_F(TablesTest, MarksAreCollectedInRuleThenFirewallOrderAndFirewallStringsBecomeIds) {
    stores(R"(
        store /vorn/store/routing/rule
        record 2 { 15:bool = 1  5:str = "r5"  7:u32 = 1  10:str = "not-a-table" }
        record 1 { 10:str = "r10" }
        record 3 { 7:u32 = 3  10:str = "main" }
        store /vorn/store/net/ipt-mangle
        record 4 { 88:str = "fw"  1008:str = "r10"  9:u32 = 1 }
        record 5 { 9:u32 = 2 }
        store /vorn/store/net/ipt6-filter
        record 1 { 1008:str = "fw6" }
    )");
    loadVrfSets();
    collectMarks();
    EXPECT_EQ(tableIdForMark("r10"), 1024u);  // record 1 comes first
    EXPECT_EQ(tableIdForMark("r5"), 1025u);
    EXPECT_EQ(tableIdForMark("fw"), 1026u);
    EXPECT_EQ(tableIdForMark("fw6"), 1027u);
    // Field 10 of rule 2 must not be collected, since a stray name would make a table and shift
    // the ids of later marks.
    EXPECT_EQ(state().newTables.findByName("not-a-table"), nullptr);
    db().beginGroup();
    // Goes through all five firewall paths although only two of the stores exist here. The marks
    // keep their field numbers and change from string to u32; a record without marks, such as
    // record 5, stays as it was.
    for (const char* fw : path::kFirewall) rewriteFirewallMarks(fw);
    db().commitAll();
    expectStore("/vorn/store/net/ipt-mangle", R"(
        record 4 { 88:u32 = 1026  1008:u32 = 1024  9:u32 = 1 }
        record 5 { 9:u32 = 2 }
    )");
    expectStore("/vorn/store/net/ipt6-filter", "record 1 { 1008:u32 = 1027 }");
}

// Interface lists are compared as sets. [6, 5, 5] and the members 6, 5, 5 of "lan" are both {5,
// 6}; the member for 9 does not count, as its 0xfe000a is set, or "lan" would not match. [8, 7]
// fits no list, so one is made and named after VRF "b", and [7, 8] then finds it. The v6 ids 2, 4
// and 9 become 1, 2 and 3, chained from the head as 3, 2, 1, 0.
TEST_F(TablesTest, VrfsShareInterfaceListsAndChainLastFirst) {
    stores(R"(
        store /vorn/store/net/devlist
        record 0x2000010 { 0xfe0010:str = "all"  0xfe000d:bool = 1 }
        record 0x2000020 { 0xfe0010:str = "lan" }
        record 0x2000021 { 0xfe0010:str = "off"  0xfe000a:bool = 1 }
        record 0x2000022 { 0xfe0010:str = "composite"  1:u32[] = [0x2000020] }
        store /vorn/store/net/devlist-member
        record 1 { 1:u32 = 6  2:u32 = 0x2000020 }
        record 2 { 1:u32 = 5  2:u32 = 0x2000020 }
        record 3 { 1:u32 = 5  2:u32 = 0x2000020 }
        record 4 { 1:u32 = 9  2:u32 = 0x2000020  0xfe000a:bool = 1 }
        record 7 { 1:u32 = 8  2:u32 = 0x2000021 }
        store /vorn/store/routing/vrf
        record 2 { 51:str = "a"  52:u32[] = [6, 5, 5]  0xfe0009:str = "first" }
        record 4 { 51:str = "b"  52:u32[] = [8, 7]  0xfe000a:bool = 1 }
        record 9 { 51:str = "c"  52:u32[] = [7, 8] }
    )");
    loadVrfSets();
    loadInterfaceLists();
    convertVrfs();
    // a: the members of "lan"; b: a new list, the first free id; c: b's.
    expectStore(path::kVrf, R"(
        record 1 { 0xfe0001:u32 = 1  0xfe0005:u32 = 0  0xfe0010:str = "a"  0xfe0009:str = "first"
                   0xfe000a:bool = 0  3:msg[] = [ { 4:u32 = 0x2000020 } ] }
        record 2 { 0xfe0001:u32 = 2  0xfe0005:u32 = 1  0xfe0010:str = "b"  0xfe0009:str = ""
                   0xfe000a:bool = 1  3:msg[] = [ { 4:u32 = 0x2000011 } ] }
        record 3 { 0xfe0001:u32 = 3  0xfe0005:u32 = 2  0xfe0010:str = "c"  0xfe0009:str = ""
                   0xfe000a:bool = 0  3:msg[] = [ { 4:u32 = 0x2000011 } ] }
        record 0xfffffffe { 0xfe0001:u32 = 0xfffffffe  0xfe0005:u32 = 3 }
    )");
    expectStore(path::kDevlist, R"(
        record 0x2000010 { 0xfe0010:str = "all"  0xfe000d:bool = 1 }
        record 0x2000011 { 0xfe0010:str = "b" }
        record 0x2000020 { 0xfe0010:str = "lan" }
        record 0x2000021 { 0xfe0010:str = "off"  0xfe000a:bool = 1 }
        record 0x2000022 { 0xfe0010:str = "composite"  1:u32[] = [0x2000020] }
    )");
    // The new members are written in ascending interface order, 7 before 8, and take the free
    // member ids 5 and 6 in the gap below the existing record 7.
    EXPECT_EQ(db().get(path::kDevlistMember, 5), rec("{ 1:u32 = 7  2:u32 = 0x2000011 }"));
    EXPECT_EQ(db().get(path::kDevlistMember, 6), rec("{ 1:u32 = 8  2:u32 = 0x2000011 }"));
    EXPECT_EQ(db().ids(path::kDevlistMember), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7}));
    // No route copy was used.
    EXPECT_FALSE(fileExists(path::kCopy));
}

// Each VRF has a different single interface, so none can share a list and each asks for a new one.
// The ids 0x2000010 to 0x20000ff make 240 lists.
TEST_F(TablesTest, InterfaceListsRunOutToTheFallback) {
    std::string vrfs = "store /vorn/store/routing/vrf\n";
    for (int i = 1; i <= 242; i++)
        vrfs += "record " + std::to_string(i) + " { 51:str = \"v" + std::to_string(i) + "\"  52:u32[] = [" +
                std::to_string(i) + "] }\n";
    stores(vrfs);
    loadVrfSets();
    loadInterfaceLists();
    convertVrfs();
    auto list = [&](u32 k) { return db().get(path::kVrf, k).getVector<message>(3).at(0).get<u32>(4); };
    EXPECT_EQ(list(1), 0x2000010u);
    EXPECT_EQ(list(240), 0x20000ffu);
    // From the 241st VRF on, the VRF refers to 0x2000001. No list is written for that id, so the
    // store still holds 240.
    EXPECT_EQ(list(241), 0x2000001u);
    EXPECT_EQ(list(242), 0x2000001u);
    EXPECT_EQ(db().ids(path::kDevlist).size(), 240u);
}

TEST_F(TablesTest, RouteCopiesOfVrfsAndBgpVrfs) {
    stores(R"(
        store /vorn/store/routing/vrf
        record 5 { 51:str = "blue"  1053:bool = 1  1054:bool = 1  53:u32 = 10.0.0.1  54:u32 = 65000  55:u32 = 7
                   1056:bool = 1  56:msg[] = [ { 4000:u32 = 2  4002:u32 = 65000  4003:u32 = 1 },
                                               { 4000:u32 = 9 } ]
                   0xfe000a:bool = 1 }
        record 6 { 51:str = "red"  1053:bool = 1  53:u32 = 10.0.0.1  54:u32 = 65000  55:u32 = 0x10009
                   1057:bool = 1  57:msg[] = [ { 4000:u32 = 1  4001:u32 = 1.2.3.4  4003:u32 = 2 } ] }
        record 7 { 51:str = "plain" }
        store /vorn/store/bgconf/vrf
        record 1 { 2:str = "zeta"  3:str = "in"  12:str = "out"  5:bool = 1  7:bool = 1  0xfe0009:str = "c" }
        record 2 { 2:str = ""  3:str = "ignored" }
    )");
    loadVrfSets();
    loadInterfaceLists();
    convertVrfs();
    // Ascending mark names: blue, red, zeta; "plain" is unused.  A stored
    // type 2 with a small AS and number stays type 2.
    expectStore(path::kCopy, R"(
        record 1 {
            0x2c2c04:str = "65000:7"
            0x2c2c01:msg[] = [ { 0x2c2c01:msg = { 0xfeff1f:u32 = 4  0xfeff25:u32 = 64
                                                  0xfeff26:raw = <00020000fde80001>  0xfeff27:str = "0.65000:1" } } ]
            0xfe000a:bool = 1
            0x2c2c03:u32 = 1
        }
        record 2 {
            0x2c2c04:str = "10.0.0.1:9"
            0x2c2c02:msg[] = [ { 0x2c2c01:msg = { 0xfeff1f:u32 = 4  0xfeff25:u32 = 64
                                                  0xfeff26:raw = <0001010203040002>  0xfeff27:str = "1.2.3.4:2" } } ]
            0x2c2c03:u32 = 2
        }
        record 3 { 0x2c2c05:str = "in"  0x2c2c06:str = "out"  0x2c2c08:u32 = 1560  0xfe0009:str = "c" }
    )");
}

// A v6 route becomes one v7 route per gateway or interface, and the zero address in 0x80000005 is
// skipped. Its fields count only with their flags where they have one: 1019 lets mark "m" through
// as table 1024, 1003 lets field 3 through as a /32. Table 254 in a net/routes element becomes 0,
// the main table. Records 10 and 11 of net/routes give no route at all.
TEST_F(TablesTest, StaticRoutes) {
    stores(R"(
        store /vorn/store/routing/rt
        record 0x80000005 { 1:u32 = 10.0.0.0  2:u32 = 255.0.0.0  4:u32[] = [1.1.1.1, 0.0.0.0, 2.2.2.2] }
        record 7 { 1:u32 = 10.7.0.0  2:u32 = 255.255.0.0  4:u32[] = [7.7.7.1, 7.7.7.2]  40:u32[] = [12]
                   1019:bool = 1  19:str = "m"  1003:bool = 1  3:u32 = 192.0.2.1  0xfe000a:bool = 1
                   0xfe0009:str = "seven"  1017:bool = 1  17:u32 = 5  1008:bool = 1  8:u32 = 1
                   15:u32 = 30  16:u32 = 20  60:u32 = 99 }
        record 8 { 1:u32 = 10.8.0.0  2:u32 = 255.255.0.0  35:u32 = 2 }
        record 9 { 1:u32 = 10.9.0.0  2:u32 = 255.255.0.0 }
        store /vorn/store/net/routes
        record 7 { 1:u32 = 10.70.0.0  2:u32 = 255.255.0.0
                   46:msg[] = [ { 1:u32 = 3.3.3.3  9:u32 = 254 }, { 1:u32 = 4.4.4.4  3:u32 = 2 }, { 3:u32 = 5 } ] }
        record 10 { 46:msg[] = [ { 1:u32 = 0.0.0.0 }, { 1:u32 = 1.1.1.1 } ] }
        record 11 { 46:msg[] = [ { 9:u32 = 1 } ] }
    )");
    loadVrfSets();
    // Fresh ids run on through both stores: route 7 uses 0x80000001 and 0x80000002, the second
    // gateway of 0x80000005 gets 0x80000003, and the first of net/routes 7 gets 0x80000004.
    // 0x80000005 is already written by then, so the next two get 0x80000006 and 0x80000007.
    routes();
    const char* dst8 = "261:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.0.0.0  0xfeff25:u32 = 8 }  129:u32 = 2";
    const char* dst16 = "261:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.7.0.0  0xfeff25:u32 = 16 }  129:u32 = 2";
    // The optional fields repeat on all three routes made from route 7. Field 267 is 20, the value
    // of field 16, not the 30 of field 15.
    const char* extra = R"(79:u32 = 1024  0xfe000a:bool = 1  0xfe0009:str = "seven"
        262:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 192.0.2.1  0xfeff25:u32 = 32 }  266:u32 = 5  267:u32 = 20
        273:u32 = 99)";
    const char* dst70 = "261:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.70.0.0  0xfeff25:u32 = 16 }  129:u32 = 2";
    // Source order: routing/rt 7, 8, 9, 0x80000005, then net/routes.
    expectStore(path::kRoute,
                // v6 id 7 with two gateways and an interface: 7, then fresh ids.
                std::string("record 7 { ") + dst16 + "  " + extra + "  269:msg = { 0xfeff20:u32 = 7.7.7.1 } }\n" +
                "record 0x80000001 { " + dst16 + "  " + extra + "  269:msg = { 0xfeff20:u32 = 7.7.7.2 } }\n" +
                "record 0x80000002 { " + dst16 + "  " + extra + "  269:msg = { 0xfeff22:u32 = 12 } }\n" +
                // Field 35 other than 1: one route without gateway; 9 has none.
                "record 8 { 261:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.8.0.0  0xfeff25:u32 = 16 }  129:u32 = 2"
                "  265:bool = 1 }\n" +
                // 0x80000005: its own id for the first gateway, the first free one next.
                "record 0x80000005 { " + dst8 + "  269:msg = { 0xfeff20:u32 = 1.1.1.1 } }\n" +
                "record 0x80000003 { " + dst8 + "  269:msg = { 0xfeff20:u32 = 2.2.2.2 } }\n" +
                // net/routes 7 meets the routing/rt route 7: fresh ids.
                "record 0x80000004 { " + dst70 + "  269:msg = { 0xfeff20:u32 = 3.3.3.3  0xfeff23:u32 = 0 } }\n" +
                "record 0x80000006 { " + dst70 + "  269:msg = { 0xfeff20:u32 = 4.4.4.4  0xfeff22:u32 = 2 } }\n" +
                "record 0x80000007 { " + dst70 + "  269:msg = { 0xfeff22:u32 = 5 } }\n");
}

// An address that needs an interface and finds none drops the whole route, not just that gateway.
// With interfaces [4, 5, 6, 7, 8] and two link-local addresses, these take elements 0 and 2 (4 and
// 6), and element 4 (8) becomes a route of its own; 5 and 7 are not used. In field 46 the
// interface must fit the address: a link-local one without it is dropped, and so is a global one
// with it.
TEST_F(TablesTest, Ipv6RouteGateways) {
    struct Case {
        const char* name;
        const char* fields;
        std::vector<const char*> gateways;  // empty: the route is dropped
    } cases[] = {
        {"global", "39:a6[] = [2001:db8::1]", {"0xfeff21:a6 = 2001:db8::1"}},
        {"link-local without interface", "39:a6[] = [fe80::1]", {}},
        {"link-local with interface", "39:a6[] = [fe80::1]  40:u32[] = [4]",
         {"0xfeff21:a6 = fe80::1  0xfeff22:u32 = 4"}},
        // The n-th address that needs an interface takes element 2(n - 1);
        // the elements from 2N on are interfaces of their own.
        {"second link-local takes element 2", "39:a6[] = [fe80::1, 2001:db8::2, fe80::2]  40:u32[] = [4, 5, 6, 7, 8]",
         {"0xfeff21:a6 = fe80::1  0xfeff22:u32 = 4", "0xfeff21:a6 = 2001:db8::2",
          "0xfeff21:a6 = fe80::2  0xfeff22:u32 = 6", "0xfeff22:u32 = 8"}},
        {"element missing", "39:a6[] = [fe80::1, fe80::2]  40:u32[] = [4]", {}},
        {"compatible address needs one", "39:a6[] = [::2]  40:u32[] = [3]", {"0xfeff21:a6 = ::2  0xfeff22:u32 = 3"}},
        {"::1 needs none", "39:a6[] = [::1]  40:u32[] = [3]", {"0xfeff21:a6 = ::1", "0xfeff22:u32 = 3"}},
        {"interfaces only", "40:u32[] = [3, 4]", {"0xfeff22:u32 = 3", "0xfeff22:u32 = 4"}},
        {"element zero address", "46:msg[] = [ { 2:a6 = :: } ]", {}},
        {"element link-local", "46:msg[] = [ { 2:a6 = fe80::9  3:u32 = 2 } ]", {"0xfeff21:a6 = fe80::9  0xfeff22:u32 = 2"}},
        {"element link-local without", "46:msg[] = [ { 2:a6 = fe80::9 } ]", {}},
        {"element global with interface", "46:msg[] = [ { 2:a6 = 2001:db8::9  3:u32 = 2 } ]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().closeAll();
        // Source and target are emptied between cases, since a route left from the case before
        // would show up in the comparison.
        vo::Store(path::kRoute).removeAll();
        vo::Store(path::kV6Routes6).removeAll();
        stores(std::string("store /vorn/store/net/routes6\nrecord 1 { 37:a6 = 2001:db8::  38:u32 = 32  ") +
               c.fields + " }");
        // Makes a new allocator and a new set of ids on each call, so the numbering starts afresh
        // for each case.
        routes();
        std::string want;
        const char* dst = "261:msg = { 0xfeff1f:u32 = 2  0xfeff21:a6 = 2001:db8::  0xfeff25:u32 = 32 }  129:u32 = 3";
        // The first gateway keeps the v6 id 1 and the following ones get 0x80000001, 0x80000002
        // and so on. With no gateways the expected text stays empty, which means an empty store.
        for (size_t i = 0; i < c.gateways.size(); i++)
            want += "record " + std::string(i ? std::to_string(0x80000000 + i) : "1") + " { " + dst +
                    "  269:msg = { " + c.gateways[i] + " } }\n";
        expectStore(path::kRoute, want);
    }
}

// The new ids follow the chain, not the old ids: 20 becomes 1, 10 becomes 2, and 30, which nothing
// links to, goes to the end as 3. Flags 13, 14 and 16 decide whether the source of a field is
// used, so rule 10 loses its field 6 because its 16 is 0. Its field 10 is ignored as well, since
// field 7 is 2.
TEST_F(TablesTest, RulesFollowTheChain) {
    stores(R"(
        store /vorn/store/routing/vrf
        record 3 { 51:str = "red" }
        store /vorn/store/routing/rule
        record 0xfffffffe { 0xfe0005:u32 = 20 }
        record 20 { 0xfe0005:u32 = 10  0xfe0010:str = "r1"  0xfe0009:str = "c"  0xfe000a:bool = 1
                    7:u32 = 0  10:str = "red"  13:bool = 1  3:u32 = 10.0.0.0  4:u32 = 255.0.0.0
                    14:bool = 1  1:u32 = 192.168.0.0  2:u32 = 255.255.0.0  16:bool = 1  6:u32 = 4 }
        record 10 { 0xfe0005:u32 = 0xffffffff  7:u32 = 2  10:str = "ignored"  15:bool = 1  5:str = "m"
                    16:bool = 0  6:u32 = 4 }
        record 30 { 7:u32 = 3  10:str = "m" }
    )");
    loadVrfSets();
    // collectMarks() has not run here, so the conversion itself makes the table for "m" when it
    // first meets it; both rules then name 1024.
    convertRules();
    EXPECT_EQ(takeErr(), "/vorn/store/routing/rule: record 30 not in the chain, appended\n");
    expectStore(path::kRule, R"(
        record 1 { 0xfe0010:str = "r1"  0xfe0009:str = "c"  0xfe000a:bool = 1  7:u32 = 0  10:u32 = 1  6:u32 = 4
                   1:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.0.0.0  0xfeff25:u32 = 8 }
                   2:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 192.168.0.0  0xfeff25:u32 = 16 }
                   0xfe0005:u32 = 2 }
        record 2 { 7:u32 = 2  5:u32 = 1024  0xfe0005:u32 = 3 }
        record 3 { 7:u32 = 3  10:u32 = 1024 }
        record 0xfffffffe { 0xfe0005:u32 = 1 }
    )");
}

// Rule 2 links back to rule 1, so the walk ends after two records. Rule 3 links only to itself and
// is reached only by the pass over the leftovers. The new links are built from the resulting
// order, so the output has no loop. A rule without a mark gets table 0.
TEST_F(TablesTest, RuleChainLoopsEndTheWalk) {
    stores(R"(
        store /vorn/store/routing/rule
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 0xfe0005:u32 = 2  0xfe0010:str = "one" }
        record 2 { 0xfe0005:u32 = 1  0xfe0010:str = "two" }
        record 3 { 0xfe0005:u32 = 3  0xfe0010:str = "self" }
    )");
    convertRules();
    EXPECT_EQ(takeErr(), "/vorn/store/routing/rule: chain loops back to 1, walk stopped\n"
                         "/vorn/store/routing/rule: record 3 not in the chain, appended\n");
    expectStore(path::kRule, R"(
        record 1 { 0xfe0010:str = "one"  10:u32 = 0  0xfe0005:u32 = 2 }
        record 2 { 0xfe0010:str = "two"  10:u32 = 0  0xfe0005:u32 = 3 }
        record 3 { 0xfe0010:str = "self"  10:u32 = 0 }
        record 0xfffffffe { 0xfe0005:u32 = 1 }
    )");
}

// Table 5 lies below the range for tables and moves to 1025, as 1024 is taken. VRF 2000 lies above
// the VRF range and moves to 2, as 1 is taken. References of both kinds are rewritten, also inside
// the gateway message of a route (0xfeff23), while a reference to 6, which has not moved, stays.
TEST_F(TablesTest, RenumberingMovesTablesAndVrfsAndRewritesReferences) {
    stores(R"(
        store /vorn/store/r5/routing/routing-table
        record 5 { 0xfe0010:str = "old" }
        record 1024 { 0xfe0010:str = "kept" }
        store /vorn/store/net/vrf
        record 0xfffffffe { 0xfe0005:u32 = 2000 }
        record 2000 { 0xfe0001:u32 = 2000  0xfe0005:u32 = 1 }
        record 1 { 0xfe0001:u32 = 1  0xfe0005:u32 = 0 }
        store /vorn/store/r5/routing/route
        record 1 { 79:u32 = 5  269:msg = { 0xfeff20:u32 = 1.1.1.1  0xfeff23:u32 = 2000 } }
        record 2 { 79:u32 = 2000 }
        record 3 { 79:u32 = 6 }
        store /vorn/store/net/ipt6-nat
        record 1 { 88:u32 = 5 }
        store /vorn/store/net/ipt-mangle
        record 1 { 88:u32 = 2000  1008:u32 = 5 }
        store /vorn/store/r5/routing/rule
        record 1 { 10:u32 = 5  5:u32 = 2000 }
        store /vorn/store/r5/routing/copy
        record 1 { 0x2c2c03:u32 = 2000 }
        store /vorn/store/r5/routing/ubgp/cfg
        record 1 { 0x2c2006:u32 = 2000 }
        record 2 { 0x2c2006:u32 = 5 }
        store /vorn/store/r5/routing/ospf/instance
        record 1 { 0x2c6d0c:u32 = 5 }
        store /vorn/store/r5/routing/rip/inst
        record 1 { 0x2c750b:u32 = 2000 }
        store /vorn/store/r5/mpls/rsvp/tun
        record 1 { 0x2c9d0e:u32 = 2000 }
        record 2 { 0x2c9d0e:u32 = 5 }
    )");
    db().beginGroup();
    renumberTables();
    db().commitAll();
    // The protocols' tables and VRFs follow too; a tunnel names a VRF
    // only, so table 5's move leaves its VRF 5 alone.
    expectStore("/vorn/store/r5/routing/ubgp/cfg", "record 1 { 0x2c2006:u32 = 2 }\nrecord 2 { 0x2c2006:u32 = 1025 }");
    expectStore("/vorn/store/r5/routing/ospf/instance", "record 1 { 0x2c6d0c:u32 = 1025 }");
    expectStore("/vorn/store/r5/routing/rip/inst", "record 1 { 0x2c750b:u32 = 2 }");
    expectStore("/vorn/store/r5/mpls/rsvp/tun", "record 1 { 0x2c9d0e:u32 = 2 }\nrecord 2 { 0x2c9d0e:u32 = 5 }");
    expectStore(path::kTable, R"(
        record 1024 { 0xfe0010:str = "kept" }
        record 1025 { 0xfe0010:str = "old"  0xfe0001:u32 = 1025 }
    )");
    // 0 is the main table: the moved VRF takes 2.
    expectStore(path::kVrf, R"(
        record 0xfffffffe { 0xfe0005:u32 = 2 }
        record 2 { 0xfe0001:u32 = 2  0xfe0005:u32 = 1 }
        record 1 { 0xfe0001:u32 = 1  0xfe0005:u32 = 0 }
    )");
    expectStore(path::kRoute, R"(
        record 1 { 79:u32 = 1025  269:msg = { 0xfeff20:u32 = 1.1.1.1  0xfeff23:u32 = 2 } }
        record 2 { 79:u32 = 2 }
        record 3 { 79:u32 = 6 }
    )");
    // ipt6-nat is not one of the kFirewall paths, yet its marks have to follow the renumbering
    // too.
    expectStore("net/ipt6-nat", "record 1 { 88:u32 = 1025 }");
    expectStore("net/ipt-mangle", "record 1 { 88:u32 = 2  1008:u32 = 1025 }");
    expectStore(path::kRule, "record 1 { 10:u32 = 1025  5:u32 = 2 }");
    expectStore(path::kCopy, "record 1 { 0x2c2c03:u32 = 2 }");

    // Nothing left to move: a second pass changes nothing.
    u64 before = db().writes();
    db().beginGroup();
    renumberTables();
    db().commitAll();
    EXPECT_EQ(db().writes(), before);
}

// In the first half the VRF ids 1 to 1023 are all taken, so VRF 5000 cannot move and is removed.
// The chain must then skip it: the head takes over its link to 1023.
TEST_F(TablesTest, RenumberingRemovesVrfsWhenNoIdIsLeftAndStopsAtLoops) {
    std::string text = "store /vorn/store/net/vrf\nrecord 0xfffffffe { 0xfe0005:u32 = 5000 }\n"
                       "record 5000 { 0xfe0005:u32 = 1023 }\n";
    for (u32 id = 1023; id >= 1; id--)
        text += "record " + std::to_string(id) + " { 0xfe0005:u32 = " + std::to_string(id - 1) + " }\n";
    text += "store /vorn/store/net/ipt-filter\nrecord 1 { 0xfe0005:u32 = 1 }\n";
    stores(text);
    db().beginGroup();
    renumberTables();
    db().commitAll();
    EXPECT_FALSE(db().has(path::kVrf, 5000));
    EXPECT_EQ(db().get(path::kVrf, ID_OMAP_HEAD).get<u32>(OBJ_NEXT), 1023u);

    // This store has to replace the first chain, as the ids 1 and 2 must be free for 3000 and
    // 3001.
    stores(R"(
        store /vorn/store/net/vrf
        record 0xfffffffe { 0xfe0005:u32 = 3000 }
        record 3000 { 0xfe0005:u32 = 3001 }
        record 3001 { 0xfe0005:u32 = 3000 }
    )");
    db().beginGroup();
    renumberTables();
    db().commitAll();
    // Searches for the message instead of comparing the whole error text, so other messages from
    // the two passes do not matter.
    EXPECT_NE(takeErr().find("chain loops back to 3000, walk stopped"), std::string::npos);
    EXPECT_EQ(db().get(path::kVrf, ID_OMAP_HEAD).get<u32>(OBJ_NEXT), 1u);
    EXPECT_EQ(db().get(path::kVrf, 1).get<u32>(OBJ_NEXT), 2u);
    // The walk stops when it meets 3000 again, so the link that closes the loop keeps its old
    // value, while the links before it already use the new ids 1 and 2.
    EXPECT_EQ(db().get(path::kVrf, 2).get<u32>(OBJ_NEXT), 3000u);
}
