/*
 * Checks names at three levels: the raw entry bytes, the walks in both directions, and the texts
 * and comparisons built on them. Two helpers turn the walks into lists of labels, so a wrong size
 * byte shows up as a wrong label. Names that must exist are made with nameFromText and
 * dereferenced at once, which is valid only for texts it accepts; texts that may be refused are
 * tested with has_value() first.
 */
#include "dns_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Steps by the second byte of each entry until the offset equals endEntry(). For the root that
// offset is 0, so the loop never runs and the list is empty.
std::vector<std::string> forwardLabels(const DnsName& n) {
    std::vector<std::string> v;
    for (size_t e = 0; e != n.endEntry(); e = n.next(e)) v.emplace_back(n.label(e));
    return v;
}

std::vector<std::string> backwardLabels(const DnsName& n) {
    std::vector<std::string> v;
    // The root must leave here: its lastEntry() would be 0, the end entry itself, and label(0)
    // would compute a length of 0 - 3, which wraps around.
    if (n.isRoot()) return v;
    for (size_t e = n.lastEntry();; e = n.prev(e)) {
        v.emplace_back(n.label(e));
        // The exit comes before the step because the first entry's back size is 0: prev(0) would
        // return 0 again and the loop would never end.
        if (e == 0) break;
    }
    return v;
}

// The braces choose the iterator range constructor, since pointers do not convert to u8. The two
// bytes of the end entry are part of the result.
std::vector<vo::u8> entries(const DnsName& n) { return {n.data(), n.data() + n.size()}; }

}  // namespace

TEST(DnsName, LabelEntriesLinkBothWays) {
    DnsName root;
    EXPECT_EQ(entries(root), (std::vector<vo::u8>{0, 0}));
    EXPECT_TRUE(root.isRoot());

    DnsName n = *nameFromText("ab.c");
    // "ab" takes 2 + 3 = 5 bytes and "c" takes 4, so the entries start at 0 and 5 and the end
    // entry is at 9. Backwards, 9 - 4 = 5 and 5 - 5 = 0.
    EXPECT_EQ(entries(n), (std::vector<vo::u8>{0, 5, 'a', 'b', 0, 5, 4, 'c', 0, 4, 0}));
    EXPECT_EQ(n.labelCount(), 2u);
    EXPECT_EQ(n.labelSum(), 3u);
    EXPECT_EQ(n.wireLength(), 6u);  // 2 a b 1 c 0
}

TEST(DnsName, GrowsAndWalksForwardsAndBackwards) {
    // 40 labels take the buffer far past its first 16 bytes.
    DnsName n;
    std::vector<std::string> want;
    // Ten labels of two characters and thirty of three need 10 * 5 + 30 * 6 + 2 = 232 bytes, so
    // growth has to keep the earlier entries and their links.
    for (int i = 0; i < 40; i++) {
        std::string l = "l" + std::to_string(i);
        ASSERT_TRUE(n.appendLabel(l));
        want.push_back(l);
    }
    EXPECT_EQ(forwardLabels(n), want);
    std::vector<std::string> rev(want.rbegin(), want.rend());
    EXPECT_EQ(backwardLabels(n), rev);
    EXPECT_EQ(n.labelCount(), 40u);
}

TEST(DnsName, AppendRefusesLabelsWithoutWireForm) {
    DnsName n = *nameFromText("a");
    EXPECT_FALSE(n.appendLabel(""));
    // 64 is the first length refused and 63 the last one taken. The final count of 2 also shows
    // that the refused calls added nothing.
    EXPECT_FALSE(n.appendLabel(std::string(64, 'x')));
    EXPECT_TRUE(n.appendLabel(std::string(63, 'x')));
    EXPECT_EQ(n.labelCount(), 2u);
}

TEST(DnsName, DropFirstLabelLeavesTheRest) {
    DnsName n = *nameFromText("www.Example.com");
    n.dropFirstLabel();
    // While "www" stood in front, the entry of "Example" began with 6, the size of the "www"
    // entry. As the first entry it must begin with 0, or the byte comparison fails.
    EXPECT_EQ(n, *nameFromText("Example.com"));  // byte for byte, first byte 0
    n.dropFirstLabel();
    EXPECT_EQ(n, *nameFromText("com"));
    n.dropFirstLabel();
    EXPECT_TRUE(n.isRoot());
    // The end entry must lose its back size of 6 from "com" as well, so that the bytes match a
    // root that never held a label.
    EXPECT_EQ(n, DnsName());
    n.dropFirstLabel();
    EXPECT_TRUE(n.isRoot());
    ASSERT_TRUE(n.appendLabel("again"));  // a dropped-to-root name takes labels
    EXPECT_EQ(n, *nameFromText("again"));
}

// Letter case does not count, every other byte does: names of one length
// that differ anywhere are different names.
TEST(DnsName, SameNoCaseFoldsOnlyLetters) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"www.Example.COM", "WWW.example.com", true},
        {"plant1.test", "twin01.test", false},  // one length
        {"a.b", "a.c", false},
        {"ab.c", "a.bc", false},
        {"a[.b", "a{.b", false},  // '[' and '{' are not a letter pair
        {"example.com", "example.com.x", false},
    };
    // "ab.c" and "a.bc" hold the same letters but differ in their size bytes, 5 and 4 against 4
    // and 5. '[' and '{' are 0x5b and 0x7b, so folding by setting bit 0x20 in every byte would
    // wrongly match them.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(sameNoCase(*nameFromText(c.a), *nameFromText(c.b)), c.same);
    }
    EXPECT_TRUE(sameNoCase(DnsName(), DnsName()));
}

TEST(DnsName, EqualityIsByteExact) {
    EXPECT_EQ(*nameFromText("example.com"), *nameFromText("example.com."));
    EXPECT_NE(*nameFromText("Example.com"), *nameFromText("example.com"));
    EXPECT_NE(*nameFromText("example.co"), *nameFromText("example.com"));
    // Both names take 11 bytes, so comparing sizes alone would not tell them apart.
    EXPECT_NE(*nameFromText("a.bc"), *nameFromText("ab.c"));
}

TEST(DnsName, CopyAndMove) {
    DnsName a = *nameFromText("one.two.three.four.five");
    DnsName b = a;
    EXPECT_EQ(a, b);
    b.dropFirstLabel();
    EXPECT_EQ(a.textNoDot(), "one.two.three.four.five");  // deep copy
    DnsName small = *nameFromText("x");
    small = a;  // grows its own buffer
    EXPECT_EQ(small, a);
    small = DnsName();
    EXPECT_TRUE(small.isRoot());
    DnsName moved = std::move(a);
    EXPECT_EQ(moved.textNoDot(), "one.two.three.four.five");
    EXPECT_TRUE(a.isRoot());  // NOLINT: a moved-from name is the root
    // Assigns the name to itself through a reference. An assignment that released its buffer
    // before copying would lose the labels here.
    DnsName& self = moved;
    moved = self;
    EXPECT_EQ(moved.textNoDot(), "one.two.three.four.five");
}

TEST(NameFromText, Table) {
    const std::string l63(63, 'a'), l64(64, 'a');
    // 255 characters: four labels of 63 bytes and three dots.
    const std::string t255 = l63 + "." + l63 + "." + l63 + "." + l63;
    ASSERT_EQ(t255.size(), 255u);
    struct Case {
        std::string text;
        bool strictOk, looseOk;
        std::string back;  // textNoDot when accepted
    } cases[] = {
        {"www.example.com", true, true, "www.example.com"},
        {"www.example.com.", true, true, "www.example.com"},
        {"WwW.Example.COM", true, true, "WwW.Example.COM"},
        {"localhost", true, true, "localhost"},
        {"", false, false, ""},
        {".", false, false, ""},
        {"..", false, false, ""},
        {".example.com", false, false, ""},
        {"a..b", false, false, ""},
        {"example.com..", false, false, ""},
        {l63 + ".com", true, true, l63 + ".com"},
        {l64 + ".com", false, false, ""},
        {t255, true, true, t255},
        {t255 + ".", false, true, t255},  // 256 characters
        {t255 + ".b", false, true, t255 + ".b"},
    };
    // The strict limit counts characters of the text, the trailing dot included: t255 + "." has
    // 256 and is refused, though the loose converter makes the same name from it as from t255.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = nameFromText(c.text);
        ASSERT_EQ(s.has_value(), c.strictOk);
        if (s) {
            EXPECT_EQ(s->textNoDot(), c.back);
        }
        auto l = nameFromTextLoose(c.text);
        ASSERT_EQ(l.has_value(), c.looseOk);
        if (l) {
            EXPECT_EQ(l->textNoDot(), c.back);
        }
    }
}

TEST(DnsNameText, Forms) {
    struct Case {
        const char* in;
        const char* text;
        const char* noDot;
        const char* mailbox;
    } cases[] = {
        {"hostmaster.example.com", "hostmaster.example.com.", "hostmaster.example.com",
         "hostmaster@example.com"},
        {"a.b", "a.b.", "a.b", "a@b"},
        {"tld", "tld.", "tld", "tld@"},
    };
    for (const Case& c : cases) {
        DnsName n = *nameFromText(c.in);
        EXPECT_EQ(n.text(), c.text);
        EXPECT_EQ(n.textNoDot(), c.noDot);
        EXPECT_EQ(n.mailboxText(), c.mailbox);
    }
    DnsName root;
    EXPECT_EQ(root.text(), ".");
    EXPECT_EQ(root.textNoDot(), "");
    // The root has no first label and gets no "@", while the one-label name "tld" keeps it and
    // gives "tld@".
    EXPECT_EQ(root.mailboxText(), "");
}

TEST(DnsNameText, EscapesBytesThatWouldMislead) {
    // Labels from the network may hold any byte.
    DnsName n;
    ASSERT_TRUE(n.appendLabel(std::string_view("a.b", 3)));
    // The 12 bytes include a newline, two blanks, a backslash and 0xff. The digits of an escape
    // are decimal: newline is \010, a blank \032 and 0xff \255.
    ASSERT_TRUE(n.appendLabel(std::string_view("new\nline \\ \xff", 12)));
    ASSERT_TRUE(n.appendLabel("com"));
    EXPECT_EQ(n.text(), "a\\.b.new\\010line\\032\\\\\\032\\255.com.");
    EXPECT_EQ(n.textNoDot(), "a\\.b.new\\010line\\032\\\\\\032\\255.com");
    // Only the separator after the first label becomes "@"; the dot inside that label stays
    // escaped.
    EXPECT_EQ(n.mailboxText(), "a\\.b@new\\010line\\032\\\\\\032\\255.com");
    // A one-label name "a.b" does not read as the two-label name a.b.
    DnsName one;
    ASSERT_TRUE(one.appendLabel("a.b"));
    EXPECT_EQ(one.textNoDot(), "a\\.b");
    EXPECT_NE(one.textNoDot(), nameFromText("a.b")->textNoDot());
}

TEST(ReverseName, Ipv4AndIpv6) {
    EXPECT_EQ(reverseName(*vo::IPAddr::parse("192.0.2.1")).text(), "1.2.0.192.in-addr.arpa.");
    EXPECT_EQ(reverseName(*vo::IPAddr::parse("10.0.0.255")).text(), "255.0.0.10.in-addr.arpa.");
    // Each 16-bit group gives four labels, leading zeros included: 567 becomes 7.6.5.0.
    EXPECT_EQ(reverseName(*vo::IPAddr6::parse("4321:0:1:2:3:4:567:89ab")).text(),
              "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa.");
    // 32 digits plus "ip6" and "arpa"; the zeros that "::" leaves out of the text still count.
    EXPECT_EQ(reverseName(*vo::IPAddr6::parse("::1")).labelCount(), 34u);
    // The same name the text converter makes: the cache finds either.
    EXPECT_EQ(reverseName(*vo::IPAddr::parse("192.0.2.1")),
              *nameFromText("1.2.0.192.in-addr.arpa"));
}
