#include "vo/core/regex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vo;

namespace {
struct Area {
    alignas(8) u8 b[RE_AREA_SIZE];
};
int make(Area& a, const std::string& p, std::string* err = nullptr, u32 flags = 0) {
    return reMake(a.b, p.data(), p.data() + p.size(), err, flags);
}
bool match(const Area& a, const std::string& t) {
    return reMatchChar(a.b, t.data(), t.data() + t.size()) != 0;
}
}  // namespace

TEST(Regex, PatternsAgainstNames) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {".*\\.example\\.com", "www.example.com", true},
        {".*\\.example\\.com", "example.com", false},
        {"example", "www.example.com.evil", true},  // found anywhere
        {"^example$", "www.example.com", false},    // anchored
        {"^(www|mail)\\.lan$", "mail.lan", true},
        {"^(www|mail)\\.lan$", "ftp.lan", false},
        {"^[a-z]+[0-9]{2,3}$", "host12", true},
        {"^[a-z]+[0-9]{2,3}$", "host1234", false},
        {"Example", "example", false},  // letter case counts
        {"a+b?", "xxaaa", true},
        {"[[:digit:]]", "no digits", false},
    };
    for (const Case& c : cases) {
        Area a;
        ASSERT_EQ(make(a, c.pattern), 0) << c.pattern;
        EXPECT_EQ(match(a, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
    Area ic;
    ASSERT_EQ(make(ic, "^example\\.COM$", nullptr, RE_ICASE), 0);
    EXPECT_TRUE(match(ic, "EXAMPLE.com"));
}

TEST(Regex, TheTextIsTheRangeNotTheString) {
    Area a;
    ASSERT_EQ(make(a, "^abc$"), 0);
    const char* t = "abcdef";
    EXPECT_TRUE(reMatchChar(a.b, t, t + 3));
    EXPECT_FALSE(reMatchChar(a.b, t, t + 6));
    std::string p = "^x$garbage";
    ASSERT_EQ(reMake(a.b, p.data(), p.data() + 3, nullptr, 0), 0);
    EXPECT_TRUE(match(a, "x"));
}

TEST(Regex, AreaIsPlainBytesThatCopy) {
    std::vector<Area> entries(1);
    ASSERT_EQ(make(entries[0], "^a[0-9]+$"), 0);
    Area copy;
    memcpy(copy.b, entries[0].b, RE_AREA_SIZE);
    entries.clear();  // the original is gone; the copy works alone
    EXPECT_TRUE(match(copy, "a123"));
    EXPECT_FALSE(match(copy, "b123"));
    Area zero{};
    EXPECT_FALSE(match(zero, "anything"));  // never made
}

TEST(Regex, RefusedPatterns) {
    struct Case {
        std::string pattern;
        const char* error;
    } cases[] = {
        {"(unclosed", "bad regexp"},
        {"[a-", "bad regexp"},
        {"a{2,1}", "bad regexp"},
        {"(a)\\1", "back-references not supported"},
        {std::string(RE_MAX_PATTERN + 1, 'a'), "regexp too long"},
    };
    for (const Case& c : cases) {
        Area a;
        std::string err = "bad regexp";
        EXPECT_NE(make(a, c.pattern, &err), 0) << c.pattern;
        EXPECT_EQ(err, c.error) << c.pattern;
        EXPECT_FALSE(match(a, "a")) << "a refused pattern matches nothing";
    }
    Area a;
    EXPECT_EQ(make(a, std::string(RE_MAX_PATTERN, 'a')), 0);  // the longest that fits
    EXPECT_EQ(make(a, "[\\1]x"), 0);                          // no back-reference in brackets
}

TEST(Regex, HostilePatternStaysPolynomial) {
    Area a;
    ASSERT_EQ(make(a, "^(a+)+$"), 0);
    std::string name(253, 'a');
    name.back() = '!';
    EXPECT_FALSE(match(a, name));  // finishes (backtracking engines take ages)
}
