/*
 * Checks the scenario parser from text to directives, then the number and id parsers, then the
 * conversion of arguments to message fields. The tests work on strings in memory, so no scenario
 * file is needed. Most are tables of cases run in a loop, with the case's input printed on
 * failure. Error texts are compared in full, so rewording a message in the parser means changing
 * the tables here too.
 */
#include "scenario.h"

#include <gtest/gtest.h>

#include "vo/bus/ids.h"

namespace {

using scenario::Line;
using vo::message;
using vo::u32;

TEST(Scenario, SplitsLinesIntoDirectives) {
    std::vector<Line> out;
    std::string err;
    ASSERT_TRUE(scenario::parse("# comment\n"
                                "\n"
                                "   \t\n"
                                "ready_delay 1500\r\n"
                                "  # indented comment\n"
                                "reply\t1  0x7f0001 str:2=\"two  words\" str:3=a\"b c\"d\n"
                                "error 1 2 3 \"say \\\"no\\\"\\\\\\n\\t\" \"\"\n"
                                "keep_broadcasts",
                                out, err))
        << err;
    ASSERT_EQ(out.size(), 4u);
    // The comment, the empty line and the line of blanks before it are skipped but counted, hence
    // 4. The \r at its end must not reach the argument.
    EXPECT_EQ(out[0].number, 4);
    EXPECT_EQ(out[0].word, "ready_delay");
    EXPECT_EQ(out[0].args, std::vector<std::string>({"1500"}));
    // A tab and a double blank both separate arguments here, whereas the two blanks inside the
    // quotes are kept.
    EXPECT_EQ(out[1].number, 6);
    EXPECT_EQ(out[1].args,
              std::vector<std::string>({"1", "0x7f0001", "str:2=two  words", "str:3=ab cd"}));
    // The closing "" must survive as a fifth, empty argument.
    EXPECT_EQ(out[2].args, std::vector<std::string>({"1", "2", "3", "say \"no\"\\\n\t", ""}));
    // The last directive has no newline after it and must still be read.
    EXPECT_EQ(out[3].number, 8);
    EXPECT_TRUE(out[3].args.empty());
}

TEST(Scenario, RefusesBadQuotes) {
    // The first text has a good line before the bad one, to show that the error names the second.
    // The last ends right after a backslash, which counts as a missing quote and not as a bad
    // escape.
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"ok\nreply 1 2 \"open", "line 2: unterminated quote"},
        {"reply \"a\\qb\"", "line 1: unknown escape \\q"},
        {"reply \"ends in a backslash\\", "line 1: unterminated quote"},
    };
    for (const auto& c : cases) {
        std::vector<Line> out;
        std::string err;
        EXPECT_FALSE(scenario::parse(c.text, out, err)) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
}

TEST(Scenario, Numbers) {
    // The value column counts only where ok is true. 4294967295 and 4294967296 lie on either side
    // of the 32-bit limit, and "012" is refused because it could be read as octal.
    struct Case {
        const char* text;
        bool ok;
        u32 value;
    } cases[] = {
        {"0", true, 0},          {"42", true, 42},       {"0x7e0001", true, 0x7e0001},
        {"0XFF", true, 255},     {"4294967295", true, 0xffffffff},
        {"4294967296", false, 0}, {"-1", false, 0},     {"+1", false, 0},
        {" 1", false, 0},        {"1 ", false, 0},       {"012", false, 0},
        {"", false, 0},          {"0x", false, 0},       {"ten", false, 0},
    };
    for (const auto& c : cases) {
        u32 v = 12345;
        EXPECT_EQ(scenario::parseU32(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    vo::u64 big = 0;
    // One more than the largest u32, so it passes only if all 64 bits are kept.
    EXPECT_TRUE(scenario::parseU64("0x100000000", big));
    EXPECT_EQ(big, 0x100000000ULL);
}

TEST(Scenario, Ids) {
    struct Case {
        const char* text;
        std::vector<u32> ids;  // empty: refused
    } cases[] = {
        {"20", {20}},     {"20,0", {20, 0}},     {"0x7,1,2", {7, 1, 2}},
        {"", {}},         {",", {}},             {"1,", {}},
        {",1", {}},       {"1,,2", {}},          {"1, 2", {}},
        {"4294967296", {}},
    };
    for (const auto& c : cases) {
        // Starts with a stale id, so the comparison below also shows that out is replaced on
        // success and emptied on refusal.
        std::vector<u32> out = {99};
        EXPECT_EQ(scenario::parseIds(c.text, out), !c.ids.empty()) << c.text;
        EXPECT_EQ(out, c.ids) << c.text;
    }
}

TEST(Scenario, FieldsOfEveryType) {
    // The first two arguments have no '=' and would fail as fields, so success shows that parsing
    // starts at index 2. The field after the two closing "}" must land in the outer message again.
    std::vector<std::string> args = {
        "skipped", "7",           "u32:1=5",  "2=0x10",  "u64:3=0x100000000", "bool:4=true",
        "bool:5=0", "str:6=a b", "str:7=",   "raw:8=00ff10", "u32[]:9=1,2,0x3", "u32[]:10=",
        "u64[]:11=4", "bool[]:12=1,false", "str[]:13=x,,y", "msg:14={", "str:1=in",
        "msg:2={", "u32:3=9", "}", "}", "u32:15=1"};
    message m;
    std::string err;
    ASSERT_TRUE(scenario::parseFields(args, 2, m, err)) << err;
    // The expected messages are built from the innermost outwards, as each is inserted into the
    // one around it.
    message inner2;
    inner2.insert<u32>(3, 9);
    message inner;
    inner.insert<std::string>(1, "in");
    inner.insert<message>(2, inner2);
    message want;
    want.insert<u32>(1, 5);
    want.insert<u32>(2, 0x10);
    want.insert<vo::u64>(3, 0x100000000ULL);
    want.insert<bool>(4, true);
    want.insert<bool>(5, false);
    want.insert<std::string>(6, "a b");
    want.insert<std::string>(7, "");
    want.insert<vo::bytes>(8, vo::bytes{0x00, 0xff, 0x10});
    want.insert_vector<u32>(9, {1, 2, 3});
    // An empty list is still a field of its own and must be present with no elements.
    want.insert_vector<u32>(10, {});
    want.insert_vector<vo::u64>(11, {4});
    want.insert_vector<bool>(12, {true, false});
    want.insert_vector<std::string>(13, {"x", "", "y"});
    want.insert<message>(14, inner);
    want.insert<u32>(15, 1);
    // Compares the flattened forms, which covers the nested messages in a single check.
    EXPECT_EQ(m.flatten(), want.flatten()) << m.size();
}

TEST(Scenario, RefusesBadFields) {
    // 0x1000000 is one above the largest bare key. In "1=2" the type defaults to u32, so it
    // collides with "u32:1=1". Where a field inside msg:1={ is bad, the error names that inner
    // field and not the one that opened the message.
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"u32:1"}, "field u32:1: no '='"},
        {{"u32:x=1"}, "field u32:x=1: bad key"},
        {{"0x1000000=1"}, "field 0x1000000=1: bad key"},
        {{"u32:1=-1"}, "field u32:1=-1: bad u32 value"},
        {{"bool:1=yes"}, "field bool:1=yes: bad bool value"},
        {{"raw:1=abc"}, "field raw:1=abc: bad raw value"},
        {{"raw:1=zz"}, "field raw:1=zz: bad raw value"},
        {{"u32[]:1=1,,2"}, "field u32[]:1=1,,2: bad u32[] value"},
        {{"addr6:1=::1"}, "field addr6:1=::1: unknown type addr6"},
        {{"msg:1=x"}, "field msg:1=x: bad msg value"},
        {{"msg:1={", "u32:2=1"}, "field msg:1={: no closing }"},
        {{"msg:1={", "u32:2"}, "field u32:2: no '='"},
        {{"}"}, "a } without a nested message"},
        {{"u32:1=1", "1=2"}, "field 1=2: given twice"},
    };
    for (const auto& c : cases) {
        // A new message for each case, so that "given twice" can only come from the case's own
        // arguments.
        message m;
        std::string err;
        EXPECT_FALSE(scenario::parseFields(c.args, 0, m, err)) << c.args[0];
        EXPECT_EQ(err, c.err) << c.args[0];
    }
}

}  // namespace
