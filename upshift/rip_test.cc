/*
 * Checks the RIP and BFD conversions against records written as text. Two tests call a converter
 * on single records; the others fill the version 6 stores with stores(), run convertRip or
 * convertBfd through run(), and compare the target stores with expectStore() or dump(). Each test
 * supplies all the input it relies on, so the expected record numbers can be traced back to the
 * order of its own source records.
 */
#include "rip.h"

#include "tables.h"
#include "vo/testing/upshift.h"

using namespace upshift;
using namespace vo;
using upshift::test::ConverterTest;

namespace {

using RipTest = ConverterTest;

}  // namespace

// Flags 1, 2, 3 and 13 add 8, 4, 0x40 and 0x100 to one word, so 1, 2 and 13 together give 0x10c.
// Flags that are all false leave the word out. Field 14 is mapped, not copied: 1 becomes 2, 2
// becomes 0, and 0 or 3 writes nothing.
TEST_F(RipTest, InstanceAttributes) {
    struct {
        const char* v6;
        const char* v7;
    } cases[] = {
        {"{ }", "{ }"},
        {"{ 1:bool = 1 }", "{ 0x2c7506:u32 = 8 }"},
        {"{ 1:bool = 1  2:bool = 1  13:bool = 1 }", "{ 0x2c7506:u32 = 0x10c }"},
        {"{ 13:bool = 1 }", "{ 0x2c7506:u32 = 0x100 }"},
        {"{ 3:bool = 1 }", "{ 0x2c7506:u32 = 0x40 }"},
        {"{ 2:bool = 1  3:bool = 1 }", "{ 0x2c7506:u32 = 0x44 }"},
        {"{ 3:bool = 0  1:bool = 0 }", "{ }"},
        {"{ 14:u32 = 1 }", "{ 0x2c750a:u32 = 2 }"},
        {"{ 14:u32 = 2 }", "{ 0x2c750a:u32 = 0 }"},
        {"{ 14:u32 = 0 }", "{ }"},
        {"{ 14:u32 = 3 }", "{ }"},
        {"{ 4:u32 = 30  5:u32 = 180  6:u32 = 120 }", "{ 0x2c7509:u32 = 30  0x2c7507:u32 = 180  0x2c7508:u32 = 120 }"},
    };
    // The expected literal is parsed and printed again, so its spacing cannot cause a mismatch;
    // c.v6 names the failing row.
    for (const auto& c : cases) EXPECT_EQ(text(ripInstanceAttrs(rec(c.v6))), text(rec(c.v7))) << c.v6;
}

// A key time is the start of the day in one field plus the time of day in another. In the second
// row 172899 is cut to 172800 and 90000 wraps to 3600, giving 176400. In the last row the day
// starts at 4294944000, so adding 100 still fits in 32 bits but adding 86399 does not.
TEST_F(RipTest, KeyTimes) {
    struct {
        const char* v6;
        u32 start, end;
    } cases[] = {
        {"{ 5:u32 = 172800  6:u32 = 3600  7:u32 = 259200  8:u32 = 7200 }", 176400, 266400},
        {"{ 5:u32 = 172899  6:u32 = 90000  7:u32 = 0  8:u32 = 86399 }", 172800 + 3600, 86399},  // times of day wrap
        {"{ 5:u32 = 86399  6:u32 = 0  7:u32 = 86400  8:u32 = 1 }", 0, 86401},
        // The last day of the range ends at 0xffffffff rather than wrapping.
        {"{ 5:u32 = 0xffffffff  6:u32 = 100  7:u32 = 0xffffffff  8:u32 = 86399 }", 4294944100u, 0xffffffff},
    };
    // Each row gets a fresh message, so a value left by one row cannot satisfy the next.
    for (const auto& c : cases) {
        message T;
        ASSERT_TRUE(ripKeyRecord(rec(c.v6), T)) << c.v6;
        EXPECT_EQ(T.get<u32>(0x2c7a04), c.start) << c.v6;
        EXPECT_EQ(T.get<u32>(0x2c7a05), c.end) << c.v6;
    }
    // Field 8 is absent here, and one absent time is enough to refuse the key.
    message T;
    EXPECT_FALSE(ripKeyRecord(rec("{ 5:u32 = 1  6:u32 = 2  7:u32 = 3 }"), T));
}

// Runs all parts of the RIP conversion together, because instances, neighbours, keys and templates
// are numbered separately but refer to one another by instance number.
TEST_F(RipTest, InstancesNeighboursKeysAndTemplates) {
    // Several records are there to be skipped: neighbour 5 has no address and key 3 lacks a time.
    // The RIPng record names a VRF that must not reach its instance.
    stores(R"(
        store /vorn/store/routing/vrf
        record 3 { 51:str = "red" }
        store /vorn/store/rip/general
        record 0 { 1:bool = 1  16:str = "red" }
        store /vorn/store/ripng/general
        record 0 { 2:bool = 1  16:str = "ignored" }
        store /vorn/store/rip/neigh
        record 4 { 1:u32 = 10.0.0.1  0xfe000a:bool = 1  0xfe0009:str = "n" }
        record 5 { 0xfe0009:str = "no address" }
        record 6 { 1:u32 = 10.0.0.2 }
        store /vorn/store/rip/ripkey
        record 2 { 5:u32 = 172800  6:u32 = 3600  7:u32 = 259200  8:u32 = 7200  4:str = "chain"  2:u32 = 1
                   3:str = "secret" }
        record 3 { 5:u32 = 1  6:u32 = 2  7:u32 = 3 }
        record 4 { 5:u32 = 0  6:u32 = 0  7:u32 = 0  8:u32 = 0  0xfe000a:bool = 0 }
        store /vorn/store/rip/interface
        record 1 { 6:u32 = 9  18:bool = 1  3:u32 = 1  4:str = "pw" }
        record 2 { 6:u32 = 5  18:bool = 1  0xfe0009:str = "five" }
        record 3 { 6:u32 = 0  18:bool = 1  0xfe0009:str = "all, first" }
        record 4 { 6:u32 = 7  18:bool = 1  3:u32 = 4  0xfe0009:str = "seven" }
        record 5 { 6:u32 = 0  3:u32 = 2  13:str = "k"  0xfe0009:str = "all" }
        record 6 { 6:u32 = 8  0xfe000a:bool = 1 }
        record 7 { 6:u32 = 10  3:u32 = 2  13:str = "b" }
        record 8 { 6:u32 = 11  3:u32 = 2  13:str = "a" }
        record 9 { 6:u32 = 12  3:u32 = 1  4:str = "" }
        store /vorn/store/ripng/interface
        record 1 { 6:u32 = 20 }
    )");
    run(convertRip);
    // The VRF "red" is stored as record 3 but written as 1, its position in the VRF store. The
    // fixed instance numbers are 1 for RIP and 2 for RIPng.
    expectStore(path::kRipInstance, R"(
        record 1 { 0x2c7506:u32 = 8  0x2c750b:u32 = 1  0xfe0010:str = "rip-instance-4"  0xfe0001:u32 = 1 }
        record 2 { 0x2c7506:u32 = 4  0x2c7502:u32 = 2  0xfe0010:str = "rip-instance-6"  0xfe0001:u32 = 2 }
    )");
    // Neighbours 4 and 6 become 1 and 2, so a skipped record leaves no gap. The plain address
    // turns into a prefix message of length 32.
    expectStore(path::kRipNeighbor, R"(
        record 1 { 0x2c7901:u32 = 1  0xfe000a:bool = 1  0xfe0009:str = "n"
                   0x2c7902:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.0.0.1  0xfeff25:u32 = 32 }  0xfe0001:u32 = 1 }
        record 2 { 0x2c7901:u32 = 1  0x2c7902:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.0.0.2  0xfeff25:u32 = 32 }
                   0xfe0001:u32 = 2 }
    )");
    // Key 4 shows that zero times count as present and that a false disabled flag is carried over
    // rather than dropped.
    expectStore(path::kRipAuth, R"(
        record 1 { 0x2c7a01:str = "chain"  0x2c7a02:u32 = 1  0x2c7a03:str = "secret"  0x2c7a04:u32 = 176400
                   0x2c7a05:u32 = 266400  0xfe0001:u32 = 1 }
        record 2 { 0xfe000a:bool = 0  0x2c7a04:u32 = 0  0x2c7a05:u32 = 0  0xfe0001:u32 = 2 }
    )");
    // Groups by (disabled, passive, authentication): not passive first
    // (12 with an empty password keeps its group but writes none; keyed
    // "a" before "b"), then passive: 5 and 7 (auth 4 counts as none),
    // then 9 with its password, then disabled 8; then the all-interfaces
    // template of the last interface-0 record; then RIPng.
    expectStore(path::kRipTemplate, R"(
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 0x2c7601:u32 = 1  0x2c7602:msg[] = [ { 0x2c7603:u32 = 12 } ]  0xfe0001:u32 = 1  0xfe0005:u32 = 2 }
        record 2 { 0x2c7601:u32 = 1  0x2c7609:str = "a"  0x2c7602:msg[] = [ { 0x2c7603:u32 = 11 } ]
                   0xfe0001:u32 = 2  0xfe0005:u32 = 3 }
        record 3 { 0x2c7601:u32 = 1  0x2c7609:str = "b"  0x2c7602:msg[] = [ { 0x2c7603:u32 = 10 } ]
                   0xfe0001:u32 = 3  0xfe0005:u32 = 4 }
        record 4 { 0x2c7601:u32 = 1  0x2c760b:u32 = 0  0x2c7602:msg[] = [ { 0x2c7603:u32 = 5 }, { 0x2c7603:u32 = 7 } ]
                   0xfe0009:str = "five\nseven"  0xfe0001:u32 = 4  0xfe0005:u32 = 5 }
        record 5 { 0x2c7601:u32 = 1  0x2c760b:u32 = 0  0x2c760a:str = "pw"  0x2c7602:msg[] = [ { 0x2c7603:u32 = 9 } ]
                   0xfe0001:u32 = 5  0xfe0005:u32 = 6 }
        record 6 { 0x2c7601:u32 = 1  0xfe000a:bool = 1  0x2c7602:msg[] = [ { 0x2c7603:u32 = 8 } ]
                   0xfe0001:u32 = 6  0xfe0005:u32 = 7 }
        record 7 { 0x2c7609:str = "k"  0xfe0009:str = "all"  0xfe0001:u32 = 7  0xfe0005:u32 = 8 }
        record 8 { 0x2c7601:u32 = 2  0x2c7602:msg[] = [ { 0x2c7603:u32 = 20 } ]  0xfe0001:u32 = 8 }
    )");
}

// The edge case of the grouping: 5 and 7 passive without authentication
// share a template, 9 (passive, simple) follows, interface 0 last.
TEST_F(RipTest, TemplateGrouping) {
    // Interface 7 comes before 5 in the store, so the result shows whether members keep record
    // order or are sorted by id.
    stores(R"(
        store /vorn/store/rip/interface
        record 1 { 6:u32 = 9  18:bool = 1  3:u32 = 1  4:str = "pw" }
        record 2 { 6:u32 = 7  18:bool = 1 }
        record 3 { 6:u32 = 0 }
        record 4 { 6:u32 = 5  18:bool = 1 }
    )");
    run(convertRip);
    // The shared template lists 7 and then 5, in record order. The template for interface 0 has no
    // interface array and, being last, no next field.
    expectStore(path::kRipTemplate, R"(
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 0x2c7601:u32 = 1  0x2c760b:u32 = 0  0x2c7602:msg[] = [ { 0x2c7603:u32 = 7 }, { 0x2c7603:u32 = 5 } ]
                   0xfe0001:u32 = 1  0xfe0005:u32 = 2 }
        record 2 { 0x2c7601:u32 = 1  0x2c760b:u32 = 0  0x2c760a:str = "pw"  0x2c7602:msg[] = [ { 0x2c7603:u32 = 9 } ]
                   0xfe0001:u32 = 2  0xfe0005:u32 = 3 }
        record 3 { 0xfe0001:u32 = 3 }
    )");
    // Templates are made from the interface store alone; without a general store no instance is
    // written.
    EXPECT_EQ(dump(path::kRipInstance), "");
}

// Only record 0 of a general store makes an instance: RIP has just a record 1 here and is passed
// over. RIPng still gets number 2, with no instance 1 before it.
TEST_F(RipTest, OnlyRipngGivesInstanceTwo) {
    stores(R"(
        store /vorn/store/ripng/general
        record 0 { }
        store /vorn/store/rip/general
        record 1 { 1:bool = 1 }
    )");
    run(convertRip);
    expectStore(path::kRipInstance, R"(record 2 { 0x2c7502:u32 = 2  0xfe0010:str = "rip-instance-6"  0xfe0001:u32 = 2 })");
    // Without interface stores there is not even a chain head in the template store.
    EXPECT_EQ(dump(path::kRipTemplate), "");
}

// Interface 0 is written as 0x2000000 and sorts with the list id 0x2000010, behind 7 and
// 0x2000100. The record without an interface comes last, though it is third in the source.
TEST_F(RipTest, BfdGroupsWithTheHeadFirst) {
    stores(R"(
        store /vorn/store/bfd/iface
        record 1 { 1:u32 = 0  2:u32 = 100 }
        record 2 { 1:u32 = 7  3:u32 = 200  0xfe000a:bool = 1 }
        record 3 { 0xfe0009:str = "none"  4:u32 = 3 }
        record 4 { 1:u32 = 0x2000010 }
        record 5 { 1:u32 = 0x2000100 }
    )");
    run(convertBfd);
    // The head points to record 1 and each record to the next; the last has no next field. Fields
    // 2, 3 and 4 arrive as 603, 604 and 605.
    expectStore(path::kBfd, R"(
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 610:u32 = 7  604:u32 = 200  0xfe000a:bool = 1  0xfe0005:u32 = 2 }
        record 2 { 610:u32 = 0x2000100  0xfe0005:u32 = 3 }
        record 3 { 610:u32 = 0x2000000  603:u32 = 100  0xfe0005:u32 = 4 }
        record 4 { 610:u32 = 0x2000010  0xfe0005:u32 = 5 }
        record 5 { 0xfe0009:str = "none"  605:u32 = 3 }
    )");
}

// The edge case: interfaces 0, 7 and none give 7, 0x2000000, none.
TEST_F(RipTest, BfdEdgeCaseAndNoInterfaces) {
    stores(R"(
        store /vorn/store/bfd/iface
        record 1 { 1:u32 = 0 }
        record 2 { 1:u32 = 7 }
        record 3 { }
    )");
    run(convertBfd);
    expectStore(path::kBfd, R"(
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 610:u32 = 7  0xfe0005:u32 = 2 }
        record 2 { 610:u32 = 0x2000000  0xfe0005:u32 = 3 }
        record 3 { }
    )");
}

// An empty source still leaves a head record in the target, without a next field, unlike the
// template store, which stays empty.
TEST_F(RipTest, NoBfdInterfacesLeaveTheHeadAlone) {
    run(convertBfd);
    expectStore(path::kBfd, "record 0xfffffffe { }");
}
