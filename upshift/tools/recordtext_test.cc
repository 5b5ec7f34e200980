/*
 * Checks the text form both ways: parsing with exact dumps and error texts on strings alone, then
 * load, listing and dumps against real stores under a temporary root. The parsed() helper serves
 * the tests whose text must be accepted; the refusal test calls the parser itself to see the
 * error.
 */
#include "recordtext.h"

#include <gtest/gtest.h>

#include "vo/store/store.h"
#include "vo/testing/tmproot.h"

using namespace vo;

namespace {

// EXPECT is used because a fatal assertion cannot return from a function with a result; a failure
// prints the parser's error.
std::vector<rectext::StoreText> parsed(const std::string& text) {
    std::vector<rectext::StoreText> out;
    std::string error;
    EXPECT_TRUE(rectext::parse(text, out, error)) << error;
    return out;
}

}  // namespace

// Field 5 mixes an escaped quote, backslash, newline and control byte, and 0xfffffffe needs the
// full 32-bit id range. The records stand out of order in the text, so the dump has to sort them.
TEST(RecordText, ParsesEveryTypeAndDumpsCanonically) {
    auto st = parsed(R"(
        # comment
        store /vorn/store/a
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 {
            1:bool = true  2:u32 = 10.0.0.1  3:u64 = 0x100000000  4:a6 = fe80::1  5:str = "q\"\\\n\x01"
            6:raw = <4d32>  7:msg = { 1:u32 = 2 }  8:u32[] = [1, 0x2]  9:str[] = ["a", "b"]
            10:msg[] = [ { 1:bool = 0 }, {} ]  11:bool[] = [1, 0]  12:a6[] = []  13:raw[] = [<>, <01>]
        }
    )");
    // Fatal, because st[0] below needs an element.
    ASSERT_EQ(st.size(), 1u);
    const message& m = st[0].records[1];
    EXPECT_EQ(m.get<u32>(2), 0x0a000001u);
    EXPECT_EQ(m.get<u64>(3), 0x100000000ull);
    EXPECT_EQ(m.get<std::string>(5), "q\"\\\n\x01");
    EXPECT_EQ(m.get<message>(7).get<u32>(1), 2u);
    EXPECT_EQ(m.getVector<message>(10).size(), 2u);
    std::string dump = rectext::dumpStore(st[0].path, st[0].records);
    // Fields follow the typed id, where the type weighs more than the key: 7:msg comes before
    // 6:raw, and 11:bool[] before 8:u32[]. Arrays follow the scalars.
    EXPECT_EQ(dump,
              "store /vorn/store/a\n"
              "record 1 {\n"
              "  1:bool = 1\n"
              "  2:u32 = 167772161\n"
              "  3:u64 = 4294967296\n"
              "  4:a6 = fe80::1\n"
              "  5:str = \"q\\\"\\\\\\n\\x01\"\n"
              "  7:msg = {\n"
              "    1:u32 = 2\n"
              "  }\n"
              "  6:raw = <4d32>\n"
              "  11:bool[] = [1, 0]\n"
              "  8:u32[] = [1, 2]\n"
              "  12:a6[] = []\n"
              "  9:str[] = [\"a\", \"b\"]\n"
              "  10:msg[] = [\n"
              "    {\n"
              "      1:bool = 0\n"
              "    },\n"
              "    {}\n"
              "  ]\n"
              "  13:raw[] = [<>, <01>]\n"
              "}\n"
              "record 0xfffffffe {\n"
              "  0xfe0005:u32 = 1\n"
              "}\n");
    // The dump reads back to the same records.
    auto again = parsed(dump);
    EXPECT_EQ(again[0].records, st[0].records);
}

TEST(RecordText, RefusesMalformedTextWithTheLine) {
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"record 1 { }", "line 1: record before any store line"},
        {"store x", "line 1: store path expected"},
        {"store /a\nrecord 1 {\n 1:u33 = 1 }", "line 3: unknown type 'u33'"},
        {"store /a\nrecord 1 { 1:u32 = 4294967296 }", "line 2: u32 expected, got '4294967296'"},
        {"store /a\nrecord 1 { 1:str = \"open }", "line 2: unterminated string"},
        {"store /a\nrecord 1 { 1:raw = <abc> }", "line 2: bad raw value"},
        {"store /a\nrecord 1 { 0x1000000:u32 = 1 }", "line 2: field key expected, got '0x1000000'"},
        {"store /a\nrecord 1 { 1:u32[] = [1 2] }", "line 2: ',' or ']' expected"},
        {"store /a\nrecord 1 { 1:a6 = 1.2.3.4 }", "line 2: IPv6 address expected, got '1.2.3.4'"},
        {"store /a\nrecord 1 { 1:u32 = 1", "line 2: '}' expected"},
        {"bogus", "line 1: 'store' or 'record' expected, got 'bogus'"},
    };
    for (const auto& c : cases) {
        std::vector<rectext::StoreText> out;
        std::string error;
        EXPECT_FALSE(rectext::parse(c.text, out, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// The fixture gives the test a root of its own, so the listing holds just what the test loaded.
class RecordTextStores : public votest::TmpRootTest {};

TEST_F(RecordTextStores, LoadAndDumpEveryStore) {
    auto st = parsed(R"(
        store /vorn/store/x/y
        record 2 { 1:u32 = 1 }
        store /vorn/store/empty
    )");
    ASSERT_TRUE(rectext::load(st));
    EXPECT_TRUE(Store("/vorn/store/empty").isEmpty());
    EXPECT_EQ(rectext::listStores(), (std::vector<std::string>{"/vorn/store/empty", "/vorn/store/x/y"}));
    // The listing puts empty before x/y although the text names it second; a store without records
    // still gets its line.
    EXPECT_EQ(rectext::dumpAll(), "store /vorn/store/empty\nstore /vorn/store/x/y\nrecord 2 {\n  1:u32 = 1\n}\n");
    EXPECT_EQ(rectext::dumpAll({"/vorn/store/empty"}), "store /vorn/store/x/y\nrecord 2 {\n  1:u32 = 1\n}\n");
}
