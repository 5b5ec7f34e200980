/*
 * Checks the OSPF conversion at two levels. The first tests hand single records to the conversion
 * functions and compare the result with an expected record; the later ones fill the v6 stores, run
 * the whole conversion and compare the r5 stores it wrote. Records and stores are given as text,
 * where a field left out of an expected record is as much a part of the check as one that is
 * there. The ids expected from a full run depend on the order of conversion, because the counters
 * run on from version 2 into version 3, so a record added to the shared configuration can shift
 * later ids.
 */
#include "ospf.h"

#include "tables.h"
#include "vo/testing/upshift.h"

using namespace upshift;
using namespace vo;
using upshift::test::ConverterTest;

namespace {

// Adds to the converter fixture a full run of the conversion and a text form for comparing
// records.
class OspfTest : public ConverterTest {
protected:
    // The conversion runs inside a group that is opened first and committed before returning, so a
    // test fills its stores before this call and compares them after it.
    void convert() {
        db().beginGroup();
        convertOspf();
        db().commitAll();
    }
    static std::string text(const message& m) { return rectext::dumpMessage(m); }
};

// The arguments must be string literals, because the pieces are joined by literal concatenation,
// also with the raw strings around them. Field 0xfeff1f selects the family: 1 puts the address in
// 0xfeff20, 2 puts it in 0xfeff21. Field 0xfeff25 is the prefix length, so a version-4 host has
// 32.
#define HOST4(a) "{ 0xfeff1f:u32 = 1  0xfeff20:u32 = " a "  0xfeff25:u32 = 32 }"
#define PFX4(a, l) "{ 0xfeff1f:u32 = 1  0xfeff20:u32 = " a "  0xfeff25:u32 = " l " }"
#define PFX6(a, l) "{ 0xfeff1f:u32 = 2  0xfeff21:a6 = " a "  0xfeff25:u32 = " l " }"

}  // namespace

TEST_F(OspfTest, DomainIdentifiers) {
    struct {
        const char* gen;
        const char* text;
    } cases[] = {
        {R"({ 20:u32 = 5  21:str = "0102aabbccdd" })", "0102:aabbccdd"},
        {R"({ 20:u32 = 261  21:str = "0a0000010102" })", "10.0.0.1/32:0102"},
        {R"({ 20:u32 = 261  21:str = "C0A80A0Bffff" })", "192.168.10.11/32:ffff"},
        {R"({ 20:u32 = 517  21:str = "00000064abcd" })", "00000064L:abcd"},
        {R"({ 20:u32 = 6  21:str = "0a0000010102" })", ""},
        {R"({ 20:u32 = 5  21:str = "0102aabbcc"  19:u32 = 1.1.1.1 })", ""},  // not twelve characters
        {R"({ 21:str = "0102aabbccdd"  19:u32 = 1.1.1.1 })", "1.1.1.1/32:0"},
        {"{ 20:u32 = 5  19:u32 = 2.2.2.2 }", "2.2.2.2/32:0"},
        {"{ }", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ospfDomainId(rec(c.gen)), c.text) << c.gen;
    // None of the cases above may report anything: an unknown type or a wrong length gives an
    // empty text silently.
    EXPECT_EQ(takeOut(), "");
    // Twelve characters that are not all hexadecimal also give an empty text, but here a message
    // is expected, naming the instance by its 0xfe0010 field and quoting the text.
    EXPECT_EQ(ospfDomainId(rec(R"({ 0xfe0010:str = "x"  20:u32 = 261  21:str = "0a00zz010102" })")), "");
    EXPECT_EQ(takeOut(), "ospf instance \"x\": domain id \"0a00zz010102\" is not hexadecimal, not converted\n");
}

// Covers the mapping of one instance record, field by field. Every expected record starts with the
// version code, 0 for version 2 and 1 for version 3, and a name with the version suffix, which is
// added even when the v6 record has no name.
TEST_F(OspfTest, InstanceRecords) {
    stores(R"(
        store /vorn/store/routing/vrf
        record 3 { 51:str = "red" }
    )");
    // The names must be loaded before the cases run, since one of them refers to "red". That case
    // expects 1 in 0x2c6d0c, which is not the record id 3 given here.
    state().routingVrfs.loadStore(path::kV6Vrf, 51);
    // Three situations for field 14: id 4 has an area number, id 5 has a record without one and
    // gives 0, and id 6 is not in the map, so that the field is left out.
    std::map<u32, message> areas = {{4, rec("{ 1:u32 = 0.0.0.4 }")}, {5, rec("{ }")}};
    // In the redistribution cases a present field counts unless its value is 2, so 0 counts and an
    // absent field does not. Fields 2, 3 and 7 together give 0x10070c, field 4 adds 0x10 and field
    // 17 adds 0x40, which makes 0x10075c for all five. Several fields take effect only with a
    // companion flag numbered 1000 higher: 16 needs 1016, 14 needs 1014, the domain id needs 1019,
    // and 25 is copied only when 1025 is set, even if its own value is false.
    struct {
        const char* why;
        u32 version;
        const char* gen;
        const char* inst;
    } cases[] = {
        {"names take the version", 2, R"({ 0xfe0010:str = "core" })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "core-v2" })"},
        {"version 3", 3, R"({ 0xfe0010:str = "core" })", R"({ 0x2c6d04:u32 = 1  0xfe0010:str = "core-v3" })"},
        {"router id, comment, disabled", 2,
         R"({ 1:u32 = 1.1.1.1  0xfe0009:str = "c"  0xfe000a:bool = 0 })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d01:u32 = 1.1.1.1  0xfe0009:str = "c"  0xfe000a:bool = 0 })"},
        {"zero router id, empty comment", 2, R"({ 1:u32 = 0  0xfe0009:str = "" })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2" })"},
        {"redistribution word: each field other than 2", 2, "{ 2:u32 = 1  3:u32 = 0  4:u32 = 2  7:u32 = 3 }",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0b:u32 = 0x10070c })"},
        {"17 alone", 2, "{ 17:u32 = 1  2:u32 = 2 }",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0b:u32 = 0x40 })"},
        {"all five", 2, "{ 2:u32 = 0  3:u32 = 0  4:u32 = 0  7:u32 = 0  17:u32 = 0 }",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0b:u32 = 0x10075c })"},
        {"5: 1 gives 2", 2, "{ 5:u32 = 1 }", R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0d:u32 = 2 })"},
        {"5: 4 gives 0", 2, "{ 5:u32 = 4 }", R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0d:u32 = 0 })"},
        {"5: 7 nothing", 2, "{ 5:u32 = 7 }", R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2" })"},
        {"filters named otherwise; default names without their chains", 2,
         R"({ 23:str = "in-x"  24:str = "ospf-out" })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0e:str = "in-x" })"},
        {"table of a mark, a VRF", 2, R"({ 1016:bool = 1  16:str = "red"  22:u32 = 5  1022:bool = 1  25:bool = 1 })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0c:u32 = 1  0x2c6d09:u32 = 5 })"},
        {"16 without 1016; 25 by 1025", 2, R"({ 16:str = "red"  25:bool = 0  1025:bool = 1 })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0f:bool = 0 })"},
        {"area of 14 by its record", 2, "{ 1014:bool = 1  14:u32 = 4 }",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d06:u32 = 0.0.0.4 })"},
        {"area without field 1 reads 0; a missing area nothing", 2, "{ 1014:bool = 1  14:u32 = 5 }",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d06:u32 = 0 })"},
        {"missing area", 2, "{ 1014:bool = 1  14:u32 = 6 }", R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2" })"},
        {"domain id only with 1019", 2, R"({ 20:u32 = 5  21:str = "0102aabbccdd" })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2" })"},
        {"domain id", 2, R"({ 1019:bool = 1  20:u32 = 261  21:str = "0a0000010102" })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d08:msg = { 0xfeff27:str = "10.0.0.1/32:0102" } })"},
        {"no domain-id text, no message", 2, R"({ 1019:bool = 1  20:u32 = 9  21:str = "0a0000010102" })",
         R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(ospfInstanceRecord(rec(c.gen), c.version, areas)), text(rec(c.inst))) << c.why;
    // The chains "ospf-in" and "ospf-out", once written, are named.
    state().ospfInFilter = state().ospfOutFilter = true;
    // The flags have to be set after the loop. With them set, even an empty record gets both chain
    // names, while the cases above expect no such fields.
    EXPECT_EQ(text(ospfInstanceRecord(rec("{ }"), 2, areas)),
              text(rec(R"({ 0x2c6d04:u32 = 0  0xfe0010:str = "-v2"  0x2c6d0e:str = "ospf-in"  0x2c6d0a:str = "ospf-out" })")));
}

// Covers the two attribute mappings on their own, above all the enumerations whose numbering
// differs between the versions and the values that are dropped.
TEST_F(OspfTest, AreaAndInterfaceAttributes) {
    // The last argument, 9, comes back as the instance in 0x2c7101. Field 13 changes numbering, 0
    // to 0, 1 to 2 and 2 to 1, while field 12 keeps 0 to 2; a 3 in either is left out. Field 11 is
    // inverted: false is written as 0x2c7104 = 1, and true writes nothing.
    struct {
        const char* area;
        const char* v7;
    } areas[] = {
        {R"({ 2:str = "a"  0xfe0009:str = "c"  0xfe000a:bool = 1  1:u32 = 0.0.0.1  4:u32 = 10  12:u32 = 0  11:bool = 1  13:u32 = 0 })",
         R"({ 0xfe0010:str = "a-v2"  0xfe0009:str = "c"  0xfe000a:bool = 1  0x2c7101:u32 = 9  0x2c7102:u32 = 0.0.0.1
              0x2c7107:u32 = 10  0x2c7103:u32 = 0  0x2c7105:u32 = 0 })"},
        {"{ 12:u32 = 2  11:bool = 0  13:u32 = 1 }",
         R"({ 0xfe0010:str = "-v2"  0x2c7101:u32 = 9  0x2c7103:u32 = 2  0x2c7104:bool = 1  0x2c7105:u32 = 2 })"},
        {"{ 12:u32 = 1  13:u32 = 2 }", R"({ 0xfe0010:str = "-v2"  0x2c7101:u32 = 9  0x2c7103:u32 = 1  0x2c7105:u32 = 1 })"},
        {"{ 12:u32 = 3  13:u32 = 3 }", R"({ 0xfe0010:str = "-v2"  0x2c7101:u32 = 9 })"},
    };
    for (const auto& c : areas) EXPECT_EQ(text(ospfAreaRecord(rec(c.area), 2, 9)), text(rec(c.v7))) << c.area;

    // For field 11 both 0 and 2 become 0, 1 becomes 2, 3 becomes 1, 4 becomes 7, and 5 is dropped.
    // Field 12 is written one lower, 1 as 0 and 2 as 1, and a 0 writes nothing. The long case
    // gives each plain copy its own value, so that two swapped fields would show.
    struct {
        const char* v6;
        const char* attrs;
    } ifaces[] = {
        {"{ 11:u32 = 0 }", "{ 0x2c7006:u32 = 0 }"},
        {"{ 11:u32 = 1 }", "{ 0x2c7006:u32 = 2 }"},
        {"{ 11:u32 = 2 }", "{ 0x2c7006:u32 = 0 }"},
        {"{ 11:u32 = 3 }", "{ 0x2c7006:u32 = 1 }"},
        {"{ 11:u32 = 4 }", "{ 0x2c7006:u32 = 7 }"},
        {"{ 11:u32 = 5 }", "{ }"},
        {R"({ 5:u32 = 1  15:u32 = 2  3:u32 = 3  8:u32 = 4  9:u32 = 5  7:u32 = 6  6:u32 = 7  13:bool = 1  18:bool = 0
              12:u32 = 1  4:str = "key"  16:u32 = 8 })",
         R"({ 0x2c7008:u32 = 1  0x2c7002:u32 = 2  0x2c7007:u32 = 3  0x2c700a:u32 = 4  0x2c700b:u32 = 5  0x2c700c:u32 = 6
              0x2c700d:u32 = 7  0x2c7009:bool = 1  0x2c700e:bool = 0  0x2c7012:u32 = 0  0x2c7013:str = "key"
              0x2c7014:u32 = 8 })"},
        {"{ 12:u32 = 2 }", "{ 0x2c7012:u32 = 1 }"},
        {"{ 12:u32 = 0 }", "{ }"},
    };
    for (const auto& c : ifaces) {
        // The function adds to the message it is given, so each case needs a fresh one; a shared
        // message would carry fields over from the case before.
        message t;
        ospfIfaceAttrs(t, rec(c.v6));
        EXPECT_EQ(text(t), text(rec(c.attrs))) << c.v6;
    }
}

// Both versions: shared id counters, the address-to-network match, the
// virtual links, NBMA neighbours, ranges, the template chain and the
// areas no template uses.
const char* kOspfConfig = R"(
    store /vorn/store/ospfconf/gen
    record 1 { 0xfe0010:str = "core" }
    store /vorn/store/ospfconf/area
    record 1 { 2:str = "backbone"  14:u32 = 1  1:u32 = 0.0.0.0 }
    record 5 { 2:str = "a5"  14:u32 = 1  1:u32 = 0.0.0.5 }
    record 6 { 2:str = "orphan"  14:u32 = 9  1:u32 = 0.0.0.6 }
    record 7 { 2:str = "unused"  14:u32 = 1  1:u32 = 0.0.0.7 }
    store /vorn/store/ospfconf/range
    record 1 { 1:u32 = 5  2:u32 = 10.0.0.0  3:u32 = 255.255.0.0  5:bool = 1  4:u32 = 10 }
    record 2 { 1:u32 = 6  2:u32 = 10.9.0.0  3:u32 = 255.255.0.0 }
    record 3 { 1:u32 = 5 }
    store /vorn/store/ospfconf/net
    record 1 { 1:u32 = 10.9.0.0  2:u32 = 255.255.0.0  3:u32 = 6 }
    record 2 { 1:u32 = 10.0.0.0  2:u32 = 255.255.0.0  3:u32 = 5 }
    record 3 { 1:u32 = 10.1.0.0  2:u32 = 255.255.0.0  3:u32 = 1 }
    record 4 { 1:u32 = 10.2.0.0  2:u32 = 255.255.0.0  3:u32 = 1  0xfe000a:bool = 1 }
    store /vorn/store/ospfconf/iface
    record 1 { 10:u32 = 3  11:u32 = 3  5:u32 = 20 }
    record 2 { 10:u32 = 0  11:u32 = 1 }
    record 3 { 10:u32 = 4  11:u32 = 4  0xfe000a:bool = 1 }
    store /vorn/store/net/addrs
    record 1 { 2:u32 = 10.9.0.1  3:u32 = 255.255.255.0  5:u32 = 9 }
    record 2 { 2:u32 = 10.0.0.1  3:u32 = 255.255.255.0  5:u32 = 3 }
    record 3 { 2:u32 = 10.1.0.1  3:u32 = 255.255.255.0  5:u32 = 4 }
    record 4 { 2:u32 = 10.2.0.1  3:u32 = 255.255.255.0  5:u32 = 5 }
    record 5 { 2:u32 = 10.0.1.1  3:u32 = 255.255.255.0  5:u32 = 6  0xfe000a:bool = 1 }
    store /vorn/store/ospfconf/vlink
    record 1 { 1:u32 = 6  2:u32 = 8.8.8.8 }
    record 2 { 1:u32 = 5  2:u32 = 9.9.9.9  11:u32 = 1  0xfe0009:str = "vl" }
    store /vorn/store/ospfconf/nbmanbr
    record 1 { 1:u32 = 10.0.0.9  5:u32 = 1  2:u32 = 50 }
    record 2 { 1:u32 = 10.1.0.9  5:u32 = 1 }
    record 3 { 1:u32 = 10.0.0.10  5:u32 = 2 }
    store /vorn/store/ospfv3/gen
    record 1 { 0xfe0010:str = "core" }
    store /vorn/store/ospfv3/area
    record 1 { 2:str = "backbone"  14:u32 = 1 }
    record 2 { 2:str = "a2"  14:u32 = 1  1:u32 = 0.0.0.2 }
    record 3 { 2:str = "lost"  14:u32 = 8 }
    store /vorn/store/ospfv3/range
    record 1 { 1:u32 = 2  6:a6 = 2001:db8::  7:u32 = 32 }
    store /vorn/store/ospfv3/iface
    record 1 { 10:u32 = 11  17:u32 = 3 }
    record 2 { 10:u32 = 12  17:u32 = 2  11:u32 = 3  0xfe000a:bool = 0 }
    record 3 { 10:u32 = 0  17:u32 = 1 }
    record 4 { 10:u32 = 0  17:u32 = 2  5:u32 = 7 }
    store /vorn/store/net/addrs6
    record 1 { 1:a6 = 2001:db8:1::1  2:u32 = 64  3:u32 = 12 }
    record 2 { 1:a6 = 2001:db8:2::1  2:u32 = 64  3:u32 = 12  5:u32 = 1 }
    store /vorn/store/ospfv3/vlink
    record 1 { 1:u32 = 2  2:u32 = 7.7.7.7 }
    store /vorn/store/ospfv3/nbmanbr
    record 1 { 4:a6 = 2001:db8:1::9  5:u32 = 1 }
    record 2 { 4:a6 = fe80::1  5:u32 = 1 }
    record 3 { 4:a6 = 2001:db8:2::9  5:u32 = 1 }
    record 4 { 4:a6 = 2001:db8:1::7  5:u32 = 3 }
)";

TEST_F(OspfTest, BothVersions) {
    stores(kOspfConfig);
    // Version-2 areas 1, 5 and 7 take ids 1 to 3 and version-3 areas 1 and 2 take ids 4 and 5, so
    // the same v6 area id 1 means 1 in one version and 4 in the other. References in ranges,
    // templates and neighbours below use these new ids.
    convert();
    // Both v6 records have id 1 in their own stores, yet they must come out as 1 and 2, because
    // the r5 store holds both versions.
    expectStore(path::kOspfInstance, R"(
        record 1 { 0x2c6d04:u32 = 0  0xfe0010:str = "core-v2" }
        record 2 { 0x2c6d04:u32 = 1  0xfe0010:str = "core-v3" }
    )");
    // Areas of converted instances (not "orphan" and "lost"), ids across
    // both versions; "unused" is on no template and written disabled.
    expectStore(path::kOspfArea, R"(
        record 1 { 0xfe0010:str = "backbone-v2"  0x2c7101:u32 = 1  0x2c7102:u32 = 0.0.0.0 }
        record 2 { 0xfe0010:str = "a5-v2"  0x2c7101:u32 = 1  0x2c7102:u32 = 0.0.0.5 }
        record 3 { 0xfe0010:str = "unused-v2"  0x2c7101:u32 = 1  0x2c7102:u32 = 0.0.0.7  0xfe000a:bool = 1 }
        record 4 { 0xfe0010:str = "backbone-v3"  0x2c7101:u32 = 2 }
        record 5 { 0xfe0010:str = "a2-v3"  0x2c7101:u32 = 2  0x2c7102:u32 = 0.0.0.2 }
    )");
    // Ranges of both versions, ids from 1 across them.
    expectStore(path::kOspfRange, R"(
        record 1 { 0xfe0001:u32 = 1  0x2c7202:msg = )" PFX4("10.0.0.0", "16") R"(  0x2c7201:u32 = 2
                   0x2c7203:bool = 1  0x2c7204:u32 = 10 }
        record 2 { 0xfe0001:u32 = 2  0x2c7202:msg = )" PFX6("2001:db8::", "32") R"(  0x2c7201:u32 = 5 }
    )");
    // Templates:
    //  1: 10.0.0.1/24 in 10.0.0.0/16 (area 5 -> 2), interface 3's record
    //     (NBMA, cost 20); address 1 before it (area 6 unconverted) was
    //     skipped, not the end of the pass;
    //  2: 10.1.0.1/24 (area 1 -> 1) on interface 4, whose record is
    //     disabled: the interface-0 record's attributes, cost 1;
    //  3: the virtual link through area 5 (the one through area 6 skipped);
    //     type 5 although its record says 1;
    //  4: v3 interface 12 in area 2 (-> 5); interface 11 (area 3 not
    //     converted) takes no id;
    //  5: the last v3 interface-0 record, area 2 (-> 5), cost 7;
    //  6: the v3 virtual link, transit 2 (-> 5), backbone 1 (-> 4).
    expectStore(path::kOspfIface, R"(
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 0xfe0001:u32 = 1  0xfe0005:u32 = 2  0x2c7001:u32 = 2
                   0x2c7004:msg[] = [ { 0x2c7005:msg = )" PFX4("10.0.0.1", "24") R"( } ]
                   0x2c7003:msg[] = [ { 0x2c7016:u32 = 3 } ]  0x2c7006:u32 = 1  0x2c7008:u32 = 20 }
        record 2 { 0xfe0001:u32 = 2  0xfe0005:u32 = 3  0x2c7001:u32 = 1
                   0x2c7004:msg[] = [ { 0x2c7005:msg = )" PFX4("10.1.0.1", "24") R"( } ]
                   0x2c7003:msg[] = [ { 0x2c7016:u32 = 4 } ]  0x2c7006:u32 = 2  0x2c7008:u32 = 1 }
        record 3 { 0xfe0001:u32 = 3  0xfe0005:u32 = 4  0xfe0009:str = "vl"  0x2c7010:u32 = 9.9.9.9  0x2c700f:u32 = 2
                   0x2c7001:u32 = 1  0x2c7006:u32 = 5  0x2c7008:u32 = 1 }
        record 4 { 0xfe0001:u32 = 4  0xfe0005:u32 = 5  0x2c7003:msg[] = [ { 0x2c7016:u32 = 12 } ]  0xfe000a:bool = 0
                   0x2c7001:u32 = 5  0x2c7006:u32 = 1  0x2c7008:u32 = 1 }
        record 5 { 0xfe0001:u32 = 5  0xfe0005:u32 = 6  0x2c7001:u32 = 5  0x2c7008:u32 = 7 }
        record 6 { 0xfe0001:u32 = 6  0x2c7010:u32 = 7.7.7.7  0x2c700f:u32 = 5  0x2c7001:u32 = 4  0x2c7006:u32 = 5
                   0x2c7008:u32 = 1 }
    )");
    // Neighbours: v2 10.0.0.9 on NBMA interface 3's network, in area 5 of
    // instance 1 (10.1.0.9 is on no NBMA network; 10.0.0.10 names another
    // instance); v3 2001:db8:1::9 (link-local, a network outside the trie
    // and another instance skipped).
    expectStore(path::kOspfNeighbor, R"(
        record 1 { 0xfe0001:u32 = 1  0x2c7404:u32 = 50  0x2c7401:u32 = 2  0x2c7403:msg = )" HOST4("10.0.0.9") R"( }
        record 2 { 0xfe0001:u32 = 2  0x2c7401:u32 = 5  0x2c7403:msg = )" PFX6("2001:db8:1::9", "128") R"( }
    )");
}

// With empty stores even the head of the template chain must be missing, which is why the whole
// dump is compared with an empty text.
TEST_F(OspfTest, NothingConfiguredWritesNothing) {
    convert();
    for (const char* p : {path::kOspfInstance, path::kOspfArea, path::kOspfRange, path::kOspfIface, path::kOspfNeighbor})
        EXPECT_EQ(dump(p), "") << p;
}

// An area that no template uses is written disabled; a v3 interface in an
// unconverted area takes no template id.
TEST_F(OspfTest, ChainStaysUnbrokenWhenAnInterfaceIsLeftOut) {
    // The interface in area 9 stands between two good ones on purpose: an id used up by it would
    // leave a gap in the middle of the chain, which a skipped last record would not show. Instance
    // 4 checks that references follow the new id, 1, and not the v6 one.
    stores(R"(
        store /vorn/store/ospfv3/gen
        record 4 { 0xfe0001:u32 = 4 }
        store /vorn/store/ospfv3/area
        record 1 { 14:u32 = 4 }
        store /vorn/store/ospfv3/iface
        record 1 { 10:u32 = 5  17:u32 = 1 }
        record 2 { 10:u32 = 6  17:u32 = 9 }
        record 3 { 10:u32 = 7  17:u32 = 1 }
    )");
    convert();
    // Interface 7 takes id 2 right after interface 5, and the next field of template 1 points to
    // it. The last template has no next field, and both have cost 1 because their records give
    // none.
    expectStore(path::kOspfIface, R"(
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 0xfe0001:u32 = 1  0xfe0005:u32 = 2  0x2c7003:msg[] = [ { 0x2c7016:u32 = 5 } ]  0x2c7001:u32 = 1
                   0x2c7008:u32 = 1 }
        record 2 { 0xfe0001:u32 = 2  0x2c7003:msg[] = [ { 0x2c7016:u32 = 7 } ]  0x2c7001:u32 = 1  0x2c7008:u32 = 1 }
    )");
    // Both templates use this area, so it has no disabled field. Its name is the bare suffix
    // because the v6 record has no name.
    expectStore(path::kOspfArea, R"(record 1 { 0xfe0010:str = "-v3"  0x2c7101:u32 = 1 })");
}
