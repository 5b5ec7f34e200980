/*
 * Feeds v6 records written as text through the MPLS conversion functions and compares the v7
 * result with expected text. Some tests call a record function on one message and compare both
 * sides with text(). Others fill stores with stores(), run a whole section with run() and check
 * the target with expectStore() or dump(), which also covers numbering, order and skipped records.
 * Where a section reports what it did, takeErr() supplies the log and the test searches it for the
 * exact lines.
 */
#include "mpls.h"

#include "tables.h"
#include "vo/testing/upshift.h"

using namespace upshift;
using namespace vo;
using upshift::test::ConverterTest;

namespace {

using MplsTest = ConverterTest;

// Host prefix and prefix messages as the tables write them.
#define HOST(a) "{ 0xfeff1f:u32 = 1  0xfeff20:u32 = " a "  0xfeff25:u32 = 32 }"
// Both macros expand to adjacent string literals, so a raw string has to be closed before HOST or
// PFX and reopened after it. Inside the raw string the macro name would stay plain text.
#define PFX(a, l) "{ 0xfeff1f:u32 = 1  0xfeff20:u32 = " a "  0xfeff25:u32 = " l " }"

}  // namespace

TEST_F(MplsTest, LdpInstanceIsTheFirstObjectWithIdZero) {
    // The only record has id 3, so the section finds no instance: the target stays empty and the
    // save logs that it had no objects.
    stores(R"(
        store /vorn/store/mpls/instance
        record 3 { 1:bool = 1 }
    )");
    run(convertLdpInstance);
    EXPECT_EQ(dump("/vorn/store/r5/mpls/ldp/instance"), "");
    EXPECT_NE(takeErr().find("objs::save: /vorn/store/r5/mpls/ldp/instance ordered 0\n  no objs\n"),
              std::string::npos);

    // Record 0 is taken and saved as record 1. Field 1 is stored inverted in 0xfe000a, so false
    // becomes true, and the source's own 0xfe000a and 0xfe0009 are ignored. The zero in field 2,
    // the false in field 5 and the 255 in field 8 leave no field behind.
    stores(R"(
        store /vorn/store/mpls/instance
        record 0 { 1:bool = 0  3:u32 = 10.0.0.1  2:u32 = 0  4:bool = 1  5:bool = 0  8:u32 = 255  9:u32 = 3
                   10:bool = 1  0xfe0009:str = "not copied"  0xfe000a:bool = 0 }
    )");
    run(convertLdpInstance);
    expectStore("/vorn/store/r5/mpls/ldp/instance", R"(
        record 1 { 0xfe000a:bool = 1  0x2c9002:msg[] = [ )" HOST("10.0.0.1") R"( ]  0x2c9003:bool = 1
                   0x2c9008:u32 = 3  0x2c9009:bool = 1 }
    )");
    // The inversion also writes its false result: field 1 true gives an explicit 0xfe000a of 0,
    // not an absent field. A nonzero field 2 is copied as a plain u32, while field 3 above became
    // a list of host prefixes.
    EXPECT_EQ(text(ldpInstanceRecord(rec("{ 1:bool = 1  2:u32 = 1.2.3.4 }"))),
              text(rec("{ 0xfe000a:bool = 0  0x2c9001:u32 = 1.2.3.4 }")));
}

TEST_F(MplsTest, SectionRecords) {
    struct {
        const char* why;
        message (*conv)(const message&);
        const char* v6;
        const char* v7;
    } cases[] = {
        {"LDP interface: 5 and 15 are the defaults", ldpIfaceRecord, "{ 1:u32 = 7  2:u32 = 5  3:u32 = 15 }",
         "{ 0x2c9101:u32 = 7 }"},
        {"LDP interface: other values, transport address, 5 false", ldpIfaceRecord,
         R"({ 2:u32 = 6  3:u32 = 16  4:u32 = 10.0.0.9  5:bool = 0  0xfe000a:bool = 1  0xfe0009:str = "c" })",
         R"({ 0x2c9102:u32 = 6  0x2c9103:u32 = 16  0x2c9104:msg[] = [ )" HOST("10.0.0.9") R"( ]
              0x2c9105:bool = 0  0xfe000a:bool = 1  0xfe0009:str = "c" })"},
        {"LDP interface: a zero transport address", ldpIfaceRecord, "{ 4:u32 = 0  5:bool = 1 }", "{ }"},
        {"local binding", ldpLocalRecord, "{ 1:u32 = 10.1.0.0  2:u32 = 255.255.0.0  3:u32 = 100 }",
         "{ 0x2c9402:msg = " PFX("10.1.0.0", "16") "  0x2c9403:u32 = 100 }"},
        {"remote binding", ldpRemoteRecord, "{ 1:u32 = 10.2.0.0  2:u32 = 255.255.255.0  3:u32 = 17  4:u32 = 1.1.1.1 }",
         "{ 0x2c9304:u32 = 17  0x2c9302:msg = " PFX("10.2.0.0", "24") "  0x2c9303:msg = " HOST("1.1.1.1") " }"},
        {"neighbour: 0x2c9202 always", ldpNeighRecord, "{ 1:u32 = 2.2.2.2 }",
         "{ 0x2c9201:msg = " HOST("2.2.2.2") "  0x2c9202:bool = 0 }"},
        {"filter", ldpFilterRecord, "{ 1:u32 = 10.0.0.0  2:u32 = 255.0.0.0  3:u32 = 3.3.3.3  4:bool = 1 }",
         "{ 0x2c9502:msg = " PFX("10.0.0.0", "8") "  0x2c9503:msg = " HOST("3.3.3.3") "  0x2c9504:bool = 1 }"},
        {"RSVP interface: 25 / 10 is 2, 3 * 100 is 300", rsvpIfaceRecord,
         "{ 1:u32 = 7  3:u32 = 1  4:u32 = 2  7:u32 = 3  8:u32 = 4  12:u64 = 5000000000  5:u32 = 25  6:bool = 0"
         "  9:u32 = 3  10:u32[] = [1, 2]  11:u32[] = [] }",
         "{ 0x2c9b01:u32 = 7  0x2c9b03:u32 = 1  0x2c9b04:u32 = 2  0x2c9b07:u32 = 3  0x2c9b08:u32 = 4"
         "  0x2c9b02:u64 = 5000000000  0x2c9b05:u32 = 2  0x2c9b06:bool = 0  0x2c9b09:u32 = 300"
         "  0x2c9b0a:u32[] = [1, 2]  0x2c9b0b:u32[] = [] }"},
        {"RSVP interface: 9 truncated below 10, 9 * 100 kept within 32 bits", rsvpIfaceRecord,
         "{ 5:u32 = 9  9:u32 = 50000000 }", "{ 0x2c9b05:u32 = 0  0x2c9b09:u32 = 0xffffffff }"},
        {"RSVP path: hops, flags by their enable fields", rsvpPathRecord,
         R"({ 0xfe0010:str = "p"  2:u32[] = [1.1.1.1, 2.2.2.2]  3:bool[] = [1, 0]  1:bool = 1  3004:u32 = 4  3104:bool = 1
              3005:u32 = 5  3105:bool = 0  3001:u32 = 1  3101:bool = 1  3003:bool = 1  3103:bool = 1 })",
         R"({ 0xfe0010:str = "p"  0x2c9e02:msg[] = [ )" HOST("1.1.1.1") ", " HOST("2.2.2.2") R"( ]
              0x2c9e03:bool[] = [1, 0]  0x2c9e01:bool = 1  0x2c9e07:u32 = 4  0x2c9e04:u32 = 1  0x2c9e06:bool = 1 })"},
        {"main settings", mplsMainRecord, R"({ 1:u32 = 16  2:u32 = 1000  3:bool = 0  0xfe0009:str = "x" })",
         "{ 0x2ca101:u32 = 16  0x2ca102:u32 = 1000  0x2ca103:bool = 0 }"},
    };
    // EXPECT lets the remaining rows run after a failure, and the text in why tells which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(text(c.conv(rec(c.v6))), text(rec(c.v7))) << c.why;
}

// Route distinguishers and targets in RFC 4364 layout: type 0 AS:N,
// type 1 IPv4:N, type 2 AS:N for a 4-byte AS.
TEST_F(MplsTest, VplsOfBothKinds) {
    // Field 10 enables the distinguisher: 65000 is 0xfde8 and fits two bytes, so type 0 is used
    // with a four-byte 7. Field 20 enables the target list in 21, where 70000 is 0x11170 and takes
    // the four-byte form. The entry of type 5 yields no target, and the list in 23 is dropped
    // because 22 is false.
    message bgp = vplsRecord(rec(R"({ 0xfe0010:str = "v"  10:bool = 1  13:u32 = 65000  14:u32 = 7
        20:bool = 1  21:msg[] = [ { 4000:u32 = 2  4002:u32 = 70000  4003:u32 = 9 }, { 4000:u32 = 1  4001:u32 = 1.2.3.4
        4003:u32 = 3 }, { 4000:u32 = 5 } ]  22:bool = 0  23:msg[] = [ { 4000:u32 = 1 } ]  5:u32 = 0xffffffff
        6:u32 = 1500  8:u32 = 12  24:bool = 0  25:u32 = 1 })"), false);
    // The 0xffffffff in field 5 is left out, where the next case shows a 4 being copied to
    // 0x2c9a07. Field 24 false gives 0x2c9a06 the value 1.
    EXPECT_EQ(text(bgp), text(rec(R"({ 0xfe0010:str = "v"
        0x2ca002:msg = { 0xfeff26:raw = <0000fde800000007>  0xfeff27:str = "65000:7" }
        0x2ca005:msg[] = [ { 0xfeff26:raw = <0002000111700009>  0xfeff27:str = "70000:9" },
                           { 0xfeff26:raw = <0001010203040003>  0xfeff27:str = "1.2.3.4:3" } ]
        0x2c9a08:u32 = 1500  0x2ca003:u32 = 12  0x2c9a06:u32 = 1  0x2c9a04:u32 = 1 })")));
    // With field 11 false the distinguisher is built from the IPv4 address in 12. That layout
    // leaves two bytes for the number, so 70000 is cut to its low 16 bits: 70000 - 65536 = 4464,
    // or 0x1170.
    message none = vplsRecord(rec("{ 10:bool = 1  11:bool = 0  12:u32 = 10.0.0.1  14:u32 = 70000  5:u32 = 4 }"), false);
    // Missing fields still produce values here: without field 8, 0x2ca003 is 0, and without field
    // 24, 0x2c9a06 is 2.
    EXPECT_EQ(text(none), text(rec(R"({
        0x2ca002:msg = { 0xfeff26:raw = <00010a0000011170>  0xfeff27:str = "10.0.0.1:4464" }
        0x2c9a07:u32 = 4  0x2ca003:u32 = 0  0x2c9a06:u32 = 2 })")));
    // DECISION: the Cisco-style prefix is the distinguisher's family-4
    // message with length 32 and the IPv4 address of field 40.
    message cisco = vplsRecord(rec(R"({ 41:bool = 0  42:u32 = 5  40:u32 = 9.9.9.9  30:bool = 1  33:u32 = 100
        34:u32 = 2  8:u32 = 3  25:u32 = 4 })"), true);
    // Fields 8 and 25 are set in the input but leave nothing in the Cisco record, which takes
    // 0x2c9a04 from field 42 instead.
    EXPECT_EQ(text(cisco), text(rec(R"({ 0x2c9a06:u32 = 1  0x2c9a04:u32 = 5
        0x2ca004:msg = { 0xfeff1f:u32 = 4  0xfeff26:raw = <0000006400000002>  0xfeff27:str = "100:2"
                         0xfeff20:u32 = 9.9.9.9  0xfeff25:u32 = 32 } })")));
    // Field 30 is the enable flag of this distinguisher. Without it the 100 in field 33 is not
    // used and the value is 0:0, but the prefix message with the address of field 40 is still
    // written.
    message plain = vplsRecord(rec("{ 40:u32 = 9.9.9.9  33:u32 = 100 }"), true);
    EXPECT_EQ(text(plain.get<message>(0x2ca004)),
              text(rec(R"({ 0xfeff1f:u32 = 4  0xfeff26:raw = <0000000000000000>  0xfeff27:str = "0:0"
                            0xfeff20:u32 = 9.9.9.9  0xfeff25:u32 = 32 })")));
    EXPECT_EQ(plain.get<u32>(0x2c9a06), 2u);

    // Both v6 stores go into one target, numbered together from 1 with the BGP store first. Record
    // 4 therefore becomes 1, and the Cisco record, which had id 1, becomes 2.
    stores(R"(
        store /vorn/store/mpls/bgpvpls
        record 4 { 0xfe0010:str = "b4" }
        store /vorn/store/mpls/ciscobgpvpls
        record 1 { 0xfe0010:str = "c1" }
    )");
    run(convertVpls);
    expectStore("/vorn/store/r5/mpls/bgpvpls", R"(
        record 1 { 0xfe0010:str = "b4"  0x2ca003:u32 = 0  0x2c9a06:u32 = 2 }
        record 2 { 0xfe0010:str = "c1"  0x2c9a06:u32 = 2  0x2ca004:msg = { 0xfeff1f:u32 = 4
                   0xfeff26:raw = <0000000000000000>  0xfeff27:str = "0:0"  0xfeff20:u32 = 0  0xfeff25:u32 = 32 } }
    )");
}

// Filters are loaded and saved ordered: ids 1..n in chain order, OBJ_NEXT
// to the next, no head (the ordered map reads ascending ids then).
TEST_F(MplsTest, FiltersKeepTheirOrderAndALoopEndsTheWalk) {
    // Record 0xfffffffe is the chain head and points to 9. The chain runs 9, 4 and back to 9, so
    // the walk has to stop at an id it has already loaded. Record 2 is on no chain and must still
    // be kept.
    stores(R"(
        store /vorn/store/mpls/filterin
        record 0xfffffffe { 0xfe0005:u32 = 9 }
        record 9 { 0xfe0005:u32 = 4  1:u32 = 10.9.0.0  2:u32 = 255.255.0.0 }
        record 4 { 0xfe0005:u32 = 9  1:u32 = 10.4.0.0  2:u32 = 255.255.0.0 }
        record 2 { 1:u32 = 10.2.0.0  2:u32 = 255.255.0.0 }
    )");
    run([] { convertLdpFilter("/vorn/store/mpls/filterin", "/vorn/store/r5/mpls/ldp/filterin"); });
    expectStore("/vorn/store/r5/mpls/ldp/filterin", R"(
        record 1 { 0xfe0005:u32 = 2  0x2c9502:msg = )" PFX("10.9.0.0", "16") "  0x2c9503:msg = " HOST("0.0.0.0") R"( }
        record 2 { 0xfe0005:u32 = 3  0x2c9502:msg = )" PFX("10.4.0.0", "16") "  0x2c9503:msg = " HOST("0.0.0.0") R"( }
        record 3 { 0x2c9502:msg = )" PFX("10.2.0.0", "16") "  0x2c9503:msg = " HOST("0.0.0.0") R"( }
    )");
    std::string log = takeErr();
    // The log is matched letter for letter, spelling included, so rewording the loader's messages
    // breaks this test.
    EXPECT_NE(log.find("  load odered1 4\n  add allocated existing 4\n  chain loops back to 9, stopped\n"
                       "  load unchained 2\n"),
              std::string::npos)
        << log;
    // Each next id is worked out before its record is saved. The last record has none, so its save
    // line follows directly.
    EXPECT_NE(log.find("  use nextid 2 for 1\n  save 1\n  use nextid 3 for 2\n  save 2\n  save 3\n"), std::string::npos)
        << log;
}

TEST_F(MplsTest, RsvpPathsKeepTheirIds) {
    // Record 13 carries its own id 30 in 0xfe0001, which wins over the store's id. Record 12 has
    // no such field and keeps its record id.
    stores(R"(
        store /vorn/store/mpls/rsvppath
        record 12 { 0xfe0010:str = "twelve"  1:bool = 1  2:u32[] = [1.1.1.1] }
        record 13 { 0xfe0001:u32 = 30  0xfe0010:str = "own id" }
    )");
    run(convertRsvpPaths);
    expectStore("/vorn/store/r5/mpls/rsvp/path", R"(
        record 12 { 0xfe0010:str = "twelve"  0x2c9e01:bool = 1  0x2c9e02:msg[] = [ )" HOST("1.1.1.1") R"( ] }
        record 30 { 0xfe0010:str = "own id" }
    )");
}

TEST_F(MplsTest, MplsInterfacesMergeTheAllInterfacesObjects) {
    // Field 1 zero (record 1) and field 1 absent (record 2) both mean all interfaces, so the two
    // are merged into one record. It is saved after interface 7, although its sources come first.
    stores(R"(
        store /vorn/store/mpls/rsvppath
        record 1 { 1:u32 = 0  2:u32 = 1500  0xfe0009:str = "first" }
        record 2 { 2:u32 = 9000  0xfe000a:bool = 1 }
        record 3 { 1:u32 = 7 }
    )");
    // The merge works field by field: 9000 replaces 1500, while the text "first" survives because
    // record 2 has no 0xfe0009.
    run(convertMplsIfaces);
    // Later all-interfaces objects overwrite earlier ones.
    expectStore("/vorn/store/r5/mpls/iface", R"(
        record 1 { 0x2c9701:u32 = 7  0x2c9703:bool = 1  0xfe0005:u32 = 2 }
        record 2 { 0x2c9701:u32 = 0x2000000  0x2c9702:u32 = 9000  0x2c9703:bool = 1  0xfe0009:str = "first"
                   0xfe000a:bool = 1 }
    )");
}

// DECISION: the MPLS interfaces are read where the conversion names them,
// the RSVP-path store; a path (bool 1, address array 2) holds neither u32
// 1 nor u32 2 and is no interface.
TEST_F(MplsTest, RsvpPathsAloneMakeNoMplsInterface) {
    // Field 2 is present in record 12, but as a u32 array. Lookup goes by type as well as number,
    // so it does not count as u32 2.
    stores(R"(
        store /vorn/store/mpls/rsvppath
        record 12 { 0xfe0010:str = "path"  1:bool = 1  2:u32[] = [1.1.1.1] }
        record 13 { 0xfe0010:str = "path2" }
    )");
    run(convertMplsIfaces);
    EXPECT_EQ(dump("/vorn/store/r5/mpls/iface"), "");
}

TEST_F(MplsTest, DevicesRewriteVplsInterfacesAndAddTunnels) {
    // The devices cover each way into the section: a type in 0x10001, a type taken from the record
    // id (0x2f in bits 16-23 is 47), tunnels with full, empty and missing settings, and a device
    // of another type. The VRF ids 3 and 7 are chosen to differ from their v7 positions 1 and 2.
    stores(R"(
        store /vorn/store/routing/vrf
        record 3 { 51:str = "red" }
        record 7 { 51:str = "blue" }
        store /vorn/store/net/devices
        record 1 { 0x10001:u32 = 47  0x10006:str = "vpls1"  0x10008:msg = { 2001:u32 = 10.0.0.2  2008:u32 = 2
                   2006:u32 = 1500  2004:bool = 1  2005:u32 = 77 } }
        record 0x2f0002 { 0x10006:str = "vpls2"  0x10008:msg = { 2001:u32 = 10.0.0.3  2008:u32 = 3  3112:u32 = 65000
                          3114:u32 = 5  9:u32 = 1 } }
        record 3 { 0x10001:u32 = 48  0x10006:str = "te1"  0xfe0009:str = "tunnel"  0xfe000a:bool = 1  0x10066:u32 = 7
                   0x10008:msg = { 2002:u32 = 1.1.1.1  2001:u32 = 2.2.2.2  2007:u64 = 100  2004:u32 = 4  2005:u32[] = [1]
                                   2006:u32 = 2  2014:u32 = 3  1:bool = 0  3001:u32 = 8  3101:bool = 1 } }
        record 4 { 0x10001:u32 = 48  0x10066:u32 = 3  0x10008:msg = { } }
        record 5 { 0x10001:u32 = 48  0x10066:u32 = 4 }
        record 6 { 0x10001:u32 = 1  0x10008:msg = { 2001:u32 = 1 } }
    )");
    // One call does both jobs: it rewrites VPLS settings inside the device store itself and writes
    // the tunnels to a store of their own. In the rewritten settings a 2008 of 2 is carried over
    // but a 3 is not. In the tunnels 2006 and 2014 are multiplied by 100, so 2 and 3 become 200
    // and 300. Device 5 has an unknown VRF and no settings, yet still takes tunnel id 3 with an
    // empty record.
    run(convertTeTunnels);
    // Type 47 (also from bits 16-23 of the record id): the settings
    // replaced; other types unchanged.
    expectStore(path::kV6Devices, R"(
        record 1 { 0x10001:u32 = 47  0x10006:str = "vpls1"  0x10008:msg = { 0x2c9a01:msg = )" HOST("10.0.0.2") R"(
                   0x2c9a06:u32 = 2  0x2c9a04:u32 = 1500  0x2c9a03:u32 = 77 } }
        record 0x2f0002 { 0x10006:str = "vpls2"  0x10008:msg = { 0x2c9a01:msg = )" HOST("10.0.0.3") R"(
                          0x2c9a02:msg = { 0xfeff26:raw = <0000fde800000005>  0xfeff27:str = "65000:5" } } }
        record 3 { 0x10001:u32 = 48  0x10006:str = "te1"  0xfe0009:str = "tunnel"  0xfe000a:bool = 1  0x10066:u32 = 7
                   0x10008:msg = { 2002:u32 = 1.1.1.1  2001:u32 = 2.2.2.2  2007:u64 = 100  2004:u32 = 4  2005:u32[] = [1]
                                   2006:u32 = 2  2014:u32 = 3  1:bool = 0  3001:u32 = 8  3101:bool = 1 } }
        record 4 { 0x10001:u32 = 48  0x10066:u32 = 3  0x10008:msg = { } }
        record 5 { 0x10001:u32 = 48  0x10066:u32 = 4 }
        record 6 { 0x10001:u32 = 1  0x10008:msg = { 2001:u32 = 1 } }
    )");
    // Tunnels: no disabled copy; the VRF of v6 id 7 is the second VRF (v7
    // id 2), of v6 id 3 the first; an unknown VRF gives nothing.
    expectStore("/vorn/store/r5/mpls/rsvp/tun", R"(
        record 1 { 0xfe0009:str = "tunnel"  0xfe0010:str = "te1"  0x2c9d0e:u32 = 2  0x2c9d02:msg = )" HOST("1.1.1.1") R"(
                   0x2c9d01:msg = )" HOST("2.2.2.2") R"(  0x2c9d07:u64 = 100  0x2c9d03:u32 = 4  0x2c9d04:u32[] = [1]
                   0x2c9d05:u32 = 200  0x2c9d0c:u32 = 300  0x2c9e01:bool = 0  0x2c9e04:u32 = 8 }
        record 2 { 0x2c9d0e:u32 = 1 }
        record 3 { }
    )");
}

TEST_F(MplsTest, MainSettingsUnderIdZero) {
    // Only the record with id 0 counts. It stays under id 0, unlike the LDP instance, which moves
    // to 1, and the 99 in record 1 must not appear.
    stores(R"(
        store /vorn/store/mpls/main
        record 0 { 1:u32 = 16 }
        record 1 { 1:u32 = 99 }
    )");
    run(convertMplsMain);
    expectStore("/vorn/store/r5/mpls/main", "record 0 { 0x2ca101:u32 = 16 }");
}
