/*
 * Runs the toolkit against small stores and records written as text, and compares the resulting
 * ids, messages and log lines. Store tests set up their input with stores(), call the helper, and
 * read the log with takeErr(), which returns what was logged since it was last called, so the
 * order of those calls matters. Helpers without a store are mostly driven by tables of cases whose
 * loop prints the failing input.
 */
#include "toolkit.h"

#include "vo/testing/upshift.h"

using namespace upshift;
using namespace vo;
using upshift::test::ConverterTest;

namespace {

class ToolkitTest : public ConverterTest {};

// Flattens a list to its ids in list order, so one comparison covers order, count and repeats.
std::vector<u32> ids(const objs& l) {
    std::vector<u32> v;
    for (const auto& n : l.nodes()) v.push_back(n.id);
    return v;
}

}  // namespace

// Neither call has anything to work on: load returns before it adds a node, and save returns
// before it touches the store.
TEST_F(ToolkitTest, LoadOfAMissingStoreAndSaveOfAnEmptyList) {
    objs l;
    objs::load(l, "/vorn/store/none", true);
    EXPECT_EQ(takeErr(), "objs::load: /vorn/store/none ordered 1\n  does not exist\n");
    EXPECT_EQ(l.size(), 0u);
    objs::save(l, "/vorn/store/target", false);
    EXPECT_EQ(takeErr(), "objs::save: /vorn/store/target ordered 0\n  no objs\n");
    // Saving an empty list must not even create the target.
    EXPECT_FALSE(fileExists("/vorn/store/target"));
}

TEST_F(ToolkitTest, OrderedLoadTakesTheFirstModeThatApplies) {
    // Head with both OBJ_NEXT and field 1: the chain wins and ends at
    // 0xffffffff.
    stores(R"(
        store /vorn/store/chain
        record 0xfffffffe { 0xfe0005:u32 = 5  1:u32[] = [1, 9] }
        record 5 { 0xfe0005:u32 = 2 }
        record 2 { 0xfe0005:u32 = 0xffffffff }
        record 9 { }
        store /vorn/store/list
        record 0xfffffffe { 1:u32[] = [9, 4] }
        record 4 { }
        record 9 { }
        store /vorn/store/plain
        record 8 { }
        record 3 { }
    )");
    // One store per ordering mode, each with the exact log, which also shows which of the three
    // branches loaded the record.
    struct {
        const char* path;
        std::vector<u32> order;
        const char* log;
    } cases[] = {
        // Record 9, which the chain misses, follows it.
        {"/vorn/store/chain", {5, 2, 9},
         "objs::load: /vorn/store/chain ordered 1\n  load odered1 5\n  add allocated existing 5\n"
         "  load odered1 2\n  add allocated existing 2\n  load unchained 9\n  add allocated existing 9\n"},
        {"/vorn/store/list", {9, 4},
         "objs::load: /vorn/store/list ordered 1\n  load odered2 9\n  add allocated existing 9\n"
         "  load odered2 4\n  add allocated existing 4\n"},
        {"/vorn/store/plain", {3, 8},
         "objs::load: /vorn/store/plain ordered 1\n  load odered3 3\n  add allocated existing 3\n"
         "  load odered3 8\n  add allocated existing 8\n"},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, since load appends and ids reserved by one store would carry
        // over to the next.
        objs l;
        objs::load(l, c.path, true);
        EXPECT_EQ(ids(l), c.order) << c.path;
        EXPECT_EQ(takeErr(), c.log);
    }
    objs l;
    objs::load(l, "/vorn/store/list", false);
    // The same store loaded unordered ignores the head's list 9, 4 and goes by id. The head comes
    // in as a node too, and its id lies outside the allocator's range, hence "use existing" in the
    // log.
    EXPECT_EQ(ids(l), (std::vector<u32>{4, 9, 0xfffffffe}));
    EXPECT_EQ(takeErr(), "objs::load: /vorn/store/list ordered 0\n  load unordered 4\n  add allocated existing 4\n"
                         "  load unordered 9\n  add allocated existing 9\n  load unordered 4294967294\n"
                         "  add use existing 4294967294\n");
}

// Covers a loop through a second record and a record that links to itself. In both, every record
// is kept once and the walk ends at the first id it meets again.
TEST_F(ToolkitTest, ChainWalkStopsAtARepeatedId) {
    stores(R"(
        store /vorn/store/loop
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 0xfe0005:u32 = 2 }
        record 2 { 0xfe0005:u32 = 1 }
        store /vorn/store/self
        record 0xfffffffe { 0xfe0005:u32 = 3 }
        record 3 { 0xfe0005:u32 = 3 }
    )");
    objs a, b;
    objs::load(a, "/vorn/store/loop", true);
    objs::load(b, "/vorn/store/self", true);
    EXPECT_EQ(ids(a), (std::vector<u32>{1, 2}));
    EXPECT_EQ(ids(b), (std::vector<u32>{3}));
    // Searches for a part of the log because it holds the lines of both loads.
    EXPECT_NE(takeErr().find("  chain loops back to 3, stopped\n"), std::string::npos);
}

// A damaged chain loses no record: those it did not reach follow by id.
TEST_F(ToolkitTest, RecordsAChainMissesFollowIt) {
    // In the first store the chain runs 4, 2 and back to 4, leaving 1 and 7 unreached. In the
    // second, record 3 links to the head's own id.
    stores(R"(
        store /vorn/store/loop
        record 0xfffffffe { 0xfe0005:u32 = 4 }
        record 4 { 0xfe0005:u32 = 2 }
        record 2 { 0xfe0005:u32 = 4 }
        record 1 { }
        record 7 { 0xfe0005:u32 = 1 }
        store /vorn/store/gap
        record 0xfffffffe { 0xfe0005:u32 = 3 }
        record 3 { 0xfe0005:u32 = 0xfffffffe }
        record 5 { }
    )");
    objs a, b;
    objs::load(a, "/vorn/store/loop", true);
    // Record 7 links to 1, but the leftover records are taken by id and their links are not
    // followed, so 1 comes before 7.
    EXPECT_EQ(ids(a), (std::vector<u32>{4, 2, 1, 7}));
    EXPECT_EQ(takeErr(), "objs::load: /vorn/store/loop ordered 1\n  load odered1 4\n  add allocated existing 4\n"
                         "  load odered1 2\n  add allocated existing 2\n  chain loops back to 4, stopped\n"
                         "  load unchained 1\n  add allocated existing 1\n"
                         "  load unchained 7\n  add allocated existing 7\n");
    // A chain naming the head ends there; the head is no object.
    objs::load(b, "/vorn/store/gap", true);
    EXPECT_EQ(ids(b), (std::vector<u32>{3, 5}));
    // The head record does exist here, so only the explicit test on its id ends the walk. The log
    // prints 0xfffffffe in decimal.
    EXPECT_NE(takeErr().find("  chain names missing record 4294967294, stopped\n  load unchained 5\n"),
              std::string::npos);
}

// Ids 0 and 0xfffffffe pass through unchanged, while 7 is reserved before any automatic id is
// asked for.
TEST_F(ToolkitTest, AddKeepsSpecialIdsAndReservesOthers) {
    objs l;
    objs::add(l, message(), 0);
    objs::add(l, message(), 7);
    // Seven fresh ids are just enough to reach the reserved one: 1 to 6 come first, then 7 is
    // passed over and 8 is given.
    for (int i = 0; i < 7; i++) objs::add(l, message(), ID_NONE);
    objs::add(l, message(), ID_OMAP_HEAD);
    EXPECT_EQ(ids(l), (std::vector<u32>{0, 7, 1, 2, 3, 4, 5, 6, 8, 0xfffffffe}));
    std::string log = takeErr();
    // rfind with position 0 matches only at the start, so this checks how the log begins.
    EXPECT_EQ(log.rfind("  add use existing 0\n  add allocated existing 7\n  add allocated 1\n", 0), 0u) << log;
    EXPECT_NE(log.find("  add allocated 8\n  add use existing 4294967294\n"), std::string::npos);
}

// Shows the usual conversion path: load in chain order, add copies under new ids, save with new
// links. Source ids 30 and 10 become 1 and 2 because numbering follows the chain, not the old ids.
TEST_F(ToolkitTest, OrderedRoundTripNumbersAndChainsTheObjects) {
    stores(R"(
        store /vorn/store/src
        record 0xfffffffe { 0xfe0005:u32 = 30 }
        record 30 { 0xfe0005:u32 = 10  1:str = "x" }
        record 10 { 1:str = "y" }
    )");
    objs in, conv;
    objs::load(in, "/vorn/store/src", true);
    for (const auto& n : in.nodes()) {
        message r = n.rec;
        // The old link names a source id. Save would overwrite it on every node but the last,
        // where it would be written out as it is.
        r.remove<u32>(OBJ_NEXT);
        objs::add(conv, r, ID_NONE);
    }
    // Drops the lines of the load and the adds, so the next check sees those of the save alone.
    takeErr();
    objs::save(conv, "/vorn/store/dst", true);
    EXPECT_EQ(takeErr(), "objs::save: /vorn/store/dst ordered 1\n  use nextid 2 for 1\n  save 1\n  save 2\n");
    // Record 2 is last and has no link, and save writes no head record of its own.
    expectStore("/vorn/store/dst", R"(
        record 1 { 1:str = "x"  0xfe0005:u32 = 2 }
        record 2 { 1:str = "y" }
    )");
}

// One store for each kind of damage: a chain that loops, a chain that names a missing record, and
// a head list with a repeat and an id that has no record.
TEST_F(ToolkitTest, OrderedIdsRepairDamagedChains) {
    stores(R"(
        store /vorn/store/a
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 0xfe0005:u32 = 2 }
        record 2 { 0xfe0005:u32 = 1 }
        record 3 { 0xfe0005:u32 = 3 }
        store /vorn/store/b
        record 0xfffffffe { 0xfe0005:u32 = 4 }
        record 4 { 0xfe0005:u32 = 6 }
        record 5 { }
        store /vorn/store/c
        record 0xfffffffe { 1:u32[] = [5, 9, 5] }
        record 5 { }
        record 2 { }
    )");
    // Record 3 links to itself, but it is appended as a leftover and its link is never read.
    EXPECT_EQ(orderedIds("/vorn/store/a"), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(takeErr(), "/vorn/store/a: chain loops back to 1, walk stopped\n"
                         "/vorn/store/a: record 3 not in the chain, appended\n");
    EXPECT_EQ(orderedIds("/vorn/store/b"), (std::vector<u32>{4, 5}));
    EXPECT_EQ(takeErr(), "/vorn/store/b: chain names missing record 6, walk stopped\n"
                         "/vorn/store/b: record 5 not in the chain, appended\n");
    // From the list 5, 9, 5 only the first 5 counts; record 2, which the list does not name,
    // follows.
    EXPECT_EQ(orderedIds("/vorn/store/c"), (std::vector<u32>{5, 2}));
    // A missing store gives an empty result, not an error.
    EXPECT_EQ(orderedIds("/vorn/store/none"), std::vector<u32>{});
}

// Six inserts leave five entries, as only the record with a non-zero 0xfe0013 is dropped; the one
// where that field is 0 stays. The record without a name is listed and can be found by id only.
TEST_F(ToolkitTest, ObjSetIndexesFirstEntriesAndSkipsGoneRecords) {
    ObjSet s;
    s.insert(1, rec(R"({ 51:str = "a" })"), 51);
    s.insert(2, rec(R"({ 51:str = "b"  0xfe0001:u32 = 40 })"), 51);
    s.insert(3, rec(R"({ 51:str = "a"  0xfe0001:u32 = 1 })"), 51);  // both taken: only listed
    s.insert(4, rec(R"({ 51:str = "c"  0xfe0013:u32 = 1 })"), 51);
    s.insert(5, rec(R"({ 51:str = "d"  0xfe0013:u32 = 0 })"), 51);
    s.insert(6, rec("{ }"), 51);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.findById(40)->get<std::string>(51), "b");
    // Two entries claim id 1. The one found has no OBJ_ID field, so it is the first, which took
    // its id from the record number.
    EXPECT_EQ(s.findById(1)->has<u32>(OBJ_ID), false);
    // The second record carries its own id 40, so its record number 2 is not indexed.
    EXPECT_EQ(s.findById(2), nullptr);
    EXPECT_EQ(s.findByName("c"), nullptr);
    EXPECT_EQ(s.positionByName("a"), 1u);
    // "d" was the fifth insert but is in position 4, because the dropped record took no place.
    EXPECT_EQ(s.positionByName("d"), 4u);
    EXPECT_EQ(s.positionByName("x"), 0u);
}

TEST_F(ToolkitTest, FieldCopiesCopyOnlyUnderTheirCondition) {
    // The fields come in pairs that fall on either side of a condition: 1 and 2 are a filled and
    // an empty string, 5 and 6 true and false, 3 and 4 the values 30 and 7 to hold against a
    // default. The disabled field is present but false, which separates copyDisabled from
    // copyDisabledIfTrue.
    message S = rec(R"({
        1:str = "s"  2:str = ""  3:u32 = 30  4:u32 = 7  5:bool = 1  6:bool = 0
        0xfe000a:bool = 0  0xfe0009:str = "c"  8:u32[] = [1, 2]  9:u64 = 5  10:bool = 1
    })");
    // Each case wraps one call, and result is everything that call should add to the target.
    struct Case {
        const char* name;
        std::function<void(message&)> copy;
        const char* result;
    } cases[] = {
        {"present string", [&](message& T) { copyIfPresent(T, S, 1); }, R"({ 1:str = "s" })"},
        {"present absent", [&](message& T) { copyIfPresent(T, S, 77); }, "{ }"},
        {"present u32", [&](message& T) { copyIfPresent(T, S, u32_id(3), 33); }, "{ 33:u32 = 30 }"},
        {"present array", [&](message& T) { copyIfPresent(T, S, u32_array_id(8), 88); }, "{ 88:u32[] = [1, 2] }"},
        {"present u64", [&](message& T) { copyIfPresent(T, S, u64_id(9), 9); }, "{ 9:u64 = 5 }"},
        {"disabled false", [&](message& T) { copyDisabled(T, S); }, "{ 0xfe000a:bool = 0 }"},
        {"disabled if true", [&](message& T) { copyDisabledIfTrue(T, S); }, "{ }"},
        {"if true", [&](message& T) { copyIfTrue(T, S, 5, 50); }, "{ 50:bool = 1 }"},
        {"if true false", [&](message& T) { copyIfTrue(T, S, 6, 60); }, "{ }"},
        {"non-empty", [&](message& T) { copyIfNonEmpty(T, S, 1, 11); }, R"({ 11:str = "s" })"},
        {"empty", [&](message& T) { copyIfNonEmpty(T, S, 2, 22); }, "{ }"},
        {"comment", [&](message& T) { copyCommentIfNonEmpty(T, S); }, R"({ 0xfe0009:str = "c" })"},
        {"not default", [&](message& T) { copyIfNotDefault(T, S, u32_id(3), 3, 30); }, "{ }"},
        {"not default differs", [&](message& T) { copyIfNotDefault(T, S, u32_id(4), 4, 30); }, "{ 4:u32 = 7 }"},
        {"not default bool", [&](message& T) { copyIfNotDefault(T, S, bool_id(5), 5, 0); }, "{ 5:bool = 1 }"},
        {"flag", [&](message& T) { copyIfFlag(T, S, 10, u32_id(4), 40); }, "{ 40:u32 = 7 }"},
        {"flag off", [&](message& T) { copyIfFlag(T, S, 6, u32_id(4), 40); }, "{ }"},
        {"flag not default", [&](message& T) { copyIfFlagNotDefault(T, S, 10, 4, 44, 7); }, "{ }"},
        {"flag not default differs", [&](message& T) { copyIfFlagNotDefault(T, S, 10, 3, 44, 7); }, "{ 44:u32 = 30 }"},
    };
    for (const auto& c : cases) {
        // The target starts with a field of its own, which is taken out again before the
        // comparison. As whole messages are compared, an extra field or a wrong type fails as
        // well.
        message T = rec("{ 99:str = \"kept\" }");
        c.copy(T);
        T.remove<std::string>(99);
        EXPECT_EQ(T, rec(c.result)) << c.name;
    }
}

TEST_F(ToolkitTest, MaskToLenAndPrefixFromMask) {
    struct {
        // Includes masks with no set bit, with all bits set and with a hole. 0xff00ff00 gives 24
        // because its lowest set bit is bit 8; 0xfffffffe gives 31 because its lowest is bit 1.
        u32 mask, len;
    } cases[] = {{0xffffff00, 24}, {0xffffffff, 32}, {0, 0}, {0xff00ff00, 24}, {0x80000000, 1}, {0xfffffffe, 31}};
    for (auto c : cases) EXPECT_EQ(maskToLen(c.mask), c.len) << std::hex << c.mask;
    EXPECT_EQ(prefixFromMask(0x0a000001, 0xffffffff), rec(R"({
        0xfeff1f:u32 = 1  0xfeff20:u32 = 10.0.0.1  0xfeff25:u32 = 32 })"));
}

TEST_F(ToolkitTest, PrefixKeptOnlyInTheNestedDefaultsIsFound) {
    message r = rec(R"({ 7:u32 = 1  0xfe001d:msg = { 0xfe001d:msg = { 1:u32 = 10.1.0.0  2:u32 = 255.255.0.0 } } })");
    EXPECT_TRUE(hasPrefixDeep(kRulePrefix12, r));
    EXPECT_EQ(unpackPrefix(kRulePrefix12, r).str(), "10.1.0.0/16");
    message own = rec(R"({ 1:u32 = 10.2.0.0  0xfe001d:msg = { 1:u32 = 10.1.0.0 } })");
    EXPECT_EQ(unpackPrefix(kRulePrefix12, own).str(), "10.2.0.0/0");
    // The nested message has neither a field of the table nor further defaults, so the search ends
    // with false.
    EXPECT_FALSE(hasPrefixDeep(kRulePrefix12, rec("{ 0xfe001d:msg = { 9:u32 = 1 } }")));
}

TEST_F(ToolkitTest, RouteDistinguishersFromFields) {
    // The first two cases leave the flag out and so take the AS form. 65535 is the largest AS for
    // type 0, whose number keeps all its bits: 0x12345 prints as 74565. In the IPv4 form the
    // number is cut to 16 bits, so 0x10009 prints as 9, and the AS is ignored.
    struct {
        const char* fields;
        u32 type;
        const char* text;
    } cases[] = {
        {"{ 2:u32 = 65000  4:u32 = 7 }", 0, "65000:7"},
        {"{ 2:u32 = 70000  4:u32 = 7 }", 2, "70000:7"},
        {"{ 1:bool = 1  2:u32 = 65535  4:u32 = 0x12345 }", 0, "65535:74565"},
        {"{ 1:bool = 0  2:u32 = 70000  3:u32 = 10.0.0.1  4:u32 = 0x10009 }", 1, "10.0.0.1:9"},
        {"{ 1:bool = 0 }", 1, "0.0.0.0:0"},
    };
    for (const auto& c : cases) {
        Rd rd = rdFromFields(rec(c.fields), 1, 2, 3, 4);
        EXPECT_EQ(rd.type(), c.type) << c.fields;
        EXPECT_EQ(rd.str(), c.text) << c.fields;
    }
    message T;
    rdFieldMsg(T, rec("{ 2:u32 = 1  4:u32 = 2 }"), 9, 1, 2, 3, 4);
    EXPECT_EQ(T.get<message>(9), Rd::as2(1, 2).msg());
}

TEST_F(ToolkitTest, RouteTargets) {
    // The fourth entry has type 0, which the list form skips although routeTargetMsg accepts it,
    // so three results are expected.
    message S = rec(R"({ 56:msg[] = [
        { 4000:u32 = 1  4001:u32 = 1.2.3.4  4003:u32 = 0x10005 },
        { 4000:u32 = 2  4002:u32 = 65000  4003:u32 = 100000 },
        { 4000:u32 = 2  4002:u32 = 65536  4003:u32 = 3 },
        { 4000:u32 = 0  4002:u32 = 1 } ] })");
    message T;
    routeTargetList(T, S, 5, 56);
    std::vector<message> got = T.getVector<message>(5);
    ASSERT_EQ(got.size(), 3u);
    // The number 0x10005 loses its upper bits in the IPv4 form and equals 5.
    EXPECT_EQ(got[0], Rd::ipv4(0x01020304, 5).msg());
    EXPECT_EQ(got[1], Rd::as2(65000, 100000).msg());
    EXPECT_EQ(got[2], Rd::as4(65536, 3).msg());

    // One record: type 0 counts as type 2; the sizes decide, else the
    // stored type stays.
    struct {
        // The first two cases have one value too large for 16 bits, which overrides the stored
        // type. The next two differ only in the stored type, 0 or 2, and keep it.
        const char* fields;
        std::optional<Rd> rd;
    } cases[] = {
        {"{ 4000:u32 = 2  4002:u32 = 100  4003:u32 = 65536 }", Rd::as2(100, 65536)},
        {"{ 4000:u32 = 0  4002:u32 = 65536  4003:u32 = 9 }", Rd::as4(65536, 9)},
        {"{ 4000:u32 = 0  4002:u32 = 100  4003:u32 = 9 }", Rd::as2(100, 9)},
        {"{ 4000:u32 = 2  4002:u32 = 100  4003:u32 = 9 }", Rd::as4(100, 9)},
        {"{ 4000:u32 = 1  4001:u32 = 10.0.0.1  4003:u32 = 9 }", Rd::ipv4(0x0a000001, 9)},
        {"{ 4000:u32 = 3 }", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = routeTargetMsg(rec(c.fields));
        ASSERT_EQ(m.has_value(), c.rd.has_value()) << c.fields;
        // The case with type 3 ends here, as it has no message to read back.
        if (!m) continue;
        // Reads the prefix back from the message, so the check compares the route distinguisher
        // itself and its family.
        auto p = Prfx::fromMsg(m->get<message>(0x2c2c01));
        ASSERT_TRUE(p) << c.fields;
        EXPECT_EQ(p->family, FAMILY_RD);
        EXPECT_EQ(p->rd, *c.rd) << c.fields;
    }
}

// The word goes from 0 to 8, to 0x80000008, and to 0x80000000 once bit 3 is cleared; bit 40 is out
// of range and changes nothing.
TEST_F(ToolkitTest, SetBit) {
    u32 w = 0;
    setBit(w, 3, true);
    setBit(w, 31, true);
    setBit(w, 3, false);
    setBit(w, 40, true);
    EXPECT_EQ(w, 0x80000000u);
}
