/*
 * Checks the field operations against a sample message with one field of each of the fourteen
 * types, under keys 1 to 14. The first test walks kAll over that sample, so the two must list the
 * same keys and types. The other tests cover type codes that name nothing, copying a missing
 * field, copying over a nested message, and the printed form.
 */
#include "vo/cfg/fields.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vo/bus/ids.h"

using namespace vo;

namespace {

message sample() {
    message m;
    m.insert<bool>(1, true);
    m.insert<u32>(2, 7);
    m.insert<u64>(3, 0x100000002ull);
    m.insert<Addr6>(4, Addr6{{1, 2, 3}});
    m.insert<std::string>(5, "five");
    // One nested message serves both the single field 6 and the array field 13.
    message inner;
    inner.insert<u32>(1, 1);
    inner.insert<u32>(2, 2);
    m.insert<message>(6, inner);
    m.insert<bytes>(7, bytes{1, 2, 3});
    m.insert_vector<bool>(8, {true, false});
    m.insert_vector<u32>(9, {1, 2});
    m.insert_vector<u64>(10, {3});
    m.insert_vector<Addr6>(11, {Addr6{}});
    m.insert_vector<std::string>(12, {"a", "b"});
    m.insert_vector<message>(13, {inner});
    m.insert_vector<bytes>(14, {bytes{9}});
    return m;
}

const u32 kAll[] = {bool_id(1),           u32_id(2),        u64_id(3),          addr6_id(4),
                    string_id(5),         message_id(6),    raw_id(7),          bool_array_id(8),
                    u32_array_id(9),      u64_array_id(10), addr6_array_id(11), string_array_id(12),
                    message_array_id(13), raw_array_id(14)};

TEST(Fields, HasRemoveCopyOnEveryType) {
    message src = sample();
    for (u32 uid : kAll) {
        SCOPED_TRACE(uid);
        EXPECT_TRUE(vo::has(src, uid));
        // Same key under another type is another field.
        EXPECT_FALSE(
            vo::has(src, typedId(typeCode(uid) == CODE_BOOL ? CODE_U32 : CODE_BOOL, keyOf(uid))));

        message dst;
        vo::copy(&dst, src, uid);
        ASSERT_TRUE(dst.hasId(uid));
        EXPECT_EQ(*dst.find(uid), *src.find(uid));

        message rest = src;
        vo::remove(&rest, uid);
        EXPECT_FALSE(vo::has(rest, uid));
        // A drop of exactly one shows that no other field went with the removed one.
        EXPECT_EQ(rest.size(), src.size() - 1);
    }
}

TEST(Fields, CodesThatAreNoTypeNameNothing) {
    message m = sample();
    // 7, 8 and 15 lie in the gap between the scalar codes 0 to 6 and the array codes 16 to 22; 23
    // and 31 lie above both ranges.
    for (u32 code : {7u, 8u, 15u, 23u, 31u}) {
        SCOPED_TRACE(code);
        for (u32 key = 1; key <= 14; ++key) EXPECT_FALSE(vo::has(m, typedId(code, key)));
        message before = m;
        vo::remove(&m, typedId(code, 2));
        // With an empty source, copy() would reach its erase branch if it accepted the code.
        vo::copy(&m, message{}, typedId(code, 2));
        EXPECT_EQ(m, before);
        std::ostringstream os;
        vo::dumpUId(os, typedId(code, 0xfe0001));
        EXPECT_EQ(os.str(), "");
    }
}

TEST(Fields, CopyFromMissingFieldRemovesIt) {
    message dst = sample();
    message src;
    src.insert<u32>(2, 99);
    // The source holds only the first of these ids, so the other three go through the erase branch
    // of copy().
    for (u32 uid : {u32_id(2), string_id(5), message_id(6), u32_array_id(9)})
        vo::copy(&dst, src, uid);
    EXPECT_EQ(dst.get<u32>(2), 99u);
    EXPECT_FALSE(dst.has<std::string>(5));
    EXPECT_FALSE(dst.has<message>(6));
    EXPECT_FALSE(dst.hasVector<u32>(9));
    EXPECT_TRUE(dst.has<bool>(1));  // fields not named stay
}

TEST(Fields, CopyReplacesNestedMessageWhole) {
    message dst;
    message old;
    // Key 1 is in both nested messages with different values, key 3 only in the old one: a merge
    // would leave 3 behind.
    old.insert<u32>(1, 10);
    old.insert<u32>(3, 30);
    dst.insert<message>(6, old);
    vo::copy(&dst, sample(), message_id(6));
    message got = dst.get<message>(6);
    EXPECT_EQ(got.get<u32>(1), 1u);
    EXPECT_EQ(got.get<u32>(2), 2u);
    EXPECT_FALSE(got.has<u32>(3));  // not merged
}

TEST(Fields, DumpUIdPrintsKeyAndSuffix) {
    struct Case {
        u32 uid;
        std::string dec;
    } cases[] = {
        {u32_array_id(OBJ_ID), "16646145_ua"},
        {u32_id(OBJ_ID), "16646145_u"},
        {bool_id(1), "1_b"},
        {u64_id(2), "2_q"},
        {addr6_id(3), "3_a"},
        {string_id(4), "4_s"},
        {message_id(5), "5_m"},
        {raw_id(6), "6_r"},
        {bool_array_id(7), "7_ba"},
        {u64_array_id(8), "8_qa"},
        {addr6_array_id(9), "9_aa"},
        {string_array_id(10), "10_sa"},
        {message_array_id(11), "11_ma"},
        {raw_array_id(12), "12_ra"},
    };
    for (auto& c : cases) {
        std::ostringstream os;
        vo::dumpUId(os, c.uid);
        EXPECT_EQ(os.str(), c.dec);
    }
    // The key follows the stream's own number base: 16646145 in decimal is fe0001 in hex. The
    // appended "!" checks that the same stream is returned.
    std::ostringstream hex;
    hex << std::hex;
    vo::dumpUId(hex, u32_id(OBJ_ID)) << "!";
    EXPECT_EQ(hex.str(), "fe0001_u!");
}

}  // namespace
