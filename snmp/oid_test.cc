/*
 * Checks OID parsing and printing, the access word, both comparison functions and the index
 * decoders, largely by looping over tables of inputs and expected results. The tables hold plain
 * arc vectors, which the loops turn into OIDs, so a test can set the access word apart from the
 * arcs. Output variables are often preset to a marker such as 99, 77 or keep, so that an unwanted
 * write on failure shows.
 */
#include "oid.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Arcs = std::vector<std::uint32_t>;

TEST(OidText, ParsesDottedDecimal) {
    struct Case {
        const char* text;
        Arcs arcs;
    } cases[] = {
        {"1.3.6", {1, 3, 6}},
        {".1.3", {1, 3}},
        {"1..3", {1, 3}},
        {"", {}},
        {".", {}},
        {"1.3.", {1, 3}},
        {"1...3", {1, 0, 3}},  // the second "." starts an empty component
        {"0", {0}},
        {"4294967295", {0xffffffff}},
        {"4294967296", {0}},  // digits wrap at 32 bits
        {"4294967297.1", {1, 1}},
        {"1.3a5", {1, 3, 5}},  // any non-digit separates
        {"x", {0}},
        {"1.3.6.1.4.1.40127.1.1.9", {1, 3, 6, 1, 4, 1, 40127, 1, 1, 9}},
    };
    for (const auto& c : cases) {
        OID o{std::string(c.text)};
        EXPECT_EQ(Arcs(o), c.arcs) << '"' << c.text << '"';
        EXPECT_EQ(o.access, 15u);
    }
}

TEST(OidText, PrintsDottedDecimal) {
    EXPECT_EQ(OID().str(), "");
    EXPECT_EQ(OID(7u).str(), "7");
    // The extra parentheses are for the preprocessor, which would take the commas inside the
    // braces as separators of macro arguments.
    EXPECT_EQ((OID{1, 3, 6, 4294967295u}).str(), "1.3.6.4294967295");
    std::ostringstream os;
    os << OID{1, 3, 6, 1};
    EXPECT_EQ(os.str(), "1.3.6.1");
    EXPECT_EQ(ZERO_OID.str(), "0");
    EXPECT_EQ(ZZ_OID.str(), "0.0");
    // Text and value round trip.
    EXPECT_EQ(OID(std::string("1.3.6.1.2.1.1.3.0")).str(), "1.3.6.1.2.1.1.3.0");
}

TEST(OidValue, ConstructorsAppendAndAccessWord) {
    const std::uint32_t a[] = {1, 3, 6, 1};
    OID o(a, a + 4);
    EXPECT_EQ(o, (Arcs{1, 3, 6, 1}));
    EXPECT_EQ(o.access, 15u);

    // The value must differ from the default 15, or a result that lost the word on the way would
    // look the same as one that kept it.
    o.access = 2;
    OID sum = o + OID{2, 1};
    EXPECT_EQ(sum, (Arcs{1, 3, 6, 1, 2, 1}));
    EXPECT_EQ(sum.access, 2u);  // the left operand's
    OID one = o + 9u;
    EXPECT_EQ(one, (Arcs{1, 3, 6, 1, 9}));
    EXPECT_EQ(one.access, 2u);
    o += 5u;
    o += OID{6, 7};
    EXPECT_EQ(o, (Arcs{1, 3, 6, 1, 5, 6, 7}));
    EXPECT_EQ(o.access, 2u);

    OID copy = o;
    EXPECT_EQ(copy.access, 2u);
    OID assigned;
    assigned = o;
    EXPECT_EQ(assigned.access, 2u);

    // Equality looks at the arcs only.
    OID other{1, 3, 6, 1, 5, 6, 7};
    EXPECT_EQ(other.access, 15u);
    EXPECT_TRUE(o == other);
    EXPECT_FALSE(o == (OID{1, 3, 6}));
}

TEST(OidOrder, CompareIsTheRegistryOrder) {
    struct Case {
        Arcs a;
        std::uint32_t accA;
        Arcs b;
        std::uint32_t accB;
        // For equal arcs with words 1 and 2, true is expected whichever side asks. With 9 against
        // 10 the shared bit is 8, which the mask 7 removes, so the longer OID still comes first; 3
        // and 2 share bit 2 and give false.
        bool aBeforeB;
    } cases[] = {
        {{1, 3, 6}, 15, {1, 3, 7}, 15, true},
        {{1, 3, 7}, 15, {1, 3, 6}, 15, false},
        {{1, 3, 6}, 15, {1, 3, 6, 1}, 15, true},   // a proper prefix sorts first
        {{1, 3, 6, 1}, 15, {1, 3, 6}, 15, false},  // ...whatever the access words
        {{1, 3, 6}, 15, {1, 3, 6}, 15, false},     // equal: never before
        {{2}, 15, {10}, 15, true},                 // numbers, not text
        {{0xffffffff}, 15, {1}, 15, false},        // unsigned
        {{}, 15, {0}, 15, true},
        {{}, 15, {}, 15, false},
        // equal or longer against a prefix: before only without a common
        // operation bit
        {{1, 3, 6}, 1, {1, 3, 6}, 2, true},
        {{1, 3, 6}, 2, {1, 3, 6}, 1, true},
        {{1, 3, 6}, 3, {1, 3, 6}, 2, false},
        {{1, 3, 6, 1}, 1, {1, 3, 6}, 6, true},
        {{1, 3, 6, 1}, 9, {1, 3, 6}, 8 | 2, true},  // bit 8 is not an operation bit
        {{1, 3, 6, 1}, 15, {1, 3, 6}, 1, false},
        {{1, 3, 5}, 1, {1, 3, 6}, 2, true},  // a difference decides first
        {{1, 3, 7}, 1, {1, 3, 6}, 2, false},
    };
    for (const auto& c : cases) {
        OID a(c.a.data(), c.a.data() + c.a.size());
        OID b(c.b.data(), c.b.data() + c.b.size());
        a.access = c.accA;
        b.access = c.accB;
        EXPECT_EQ(a.compare(&b), c.aBeforeB) << a << "/" << c.accA << " vs " << b << "/" << c.accB;
    }
}

TEST(OidOrder, ComputeComparesAPrefixOfThis) {
    struct Case {
        Arcs a;
        // Cuts the left side and not the right: 1.3.7 cut to two arcs is 1.3 and gives -1 against
        // 1.3.6, although 7 is greater than 6.
        unsigned n;
        Arcs b;
        int result;
    } cases[] = {
        {{1, 3, 6, 1}, 3, {1, 3, 6}, 0},
        {{1, 3, 6, 1}, 4, {1, 3, 6}, 1},
        {{1, 3, 6, 1}, 100, {1, 3, 6, 1}, 0},  // all arcs when shorter than n
        {{1, 3, 6}, 100, {1, 3, 6, 1}, -1},
        {{1, 3, 5, 9}, 4, {1, 3, 6}, -1},
        {{1, 3, 7}, 2, {1, 3, 6}, -1},  // 1.3 is shorter than 1.3.6
        {{1, 4}, 2, {1, 3, 6}, 1},
        {{1, 3, 6}, 0, {}, 0},
        {{1, 3, 6}, 0, {1}, -1},
        {{0xffffffff}, 1, {1}, 1},
    };
    for (const auto& c : cases) {
        OID a(c.a.data(), c.a.data() + c.a.size());
        OID b(c.b.data(), c.b.data() + c.b.size());
        EXPECT_EQ(a.compute(c.n, &b), c.result) << a << " [" << c.n << "] vs " << b;
    }
}

// One pop on an OID: whether it succeeds, what it takes, what is left.
struct PopCase {
    const char* what;
    Arcs start;
    bool ok;
    // Not looked at in a failing case; left then repeats start, because a failed pop must remove
    // nothing.
    Arcs taken;
    Arcs left;
};

// Lambdas without captures convert to this plain function pointer, so one checker serves pops with
// different arguments; a count is fixed inside the lambda.
void checkPops(const std::vector<PopCase>& cases, bool (*pop)(OID&, OID*)) {
    for (const auto& c : cases) {
        OID o(c.start.data(), c.start.data() + c.start.size());
        // 5 differs from the constructors' 15, so finding it in the output shows that the pop
        // passed the word on.
        o.access = 5;
        OID out{99};
        EXPECT_EQ(pop(o, &out), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(Arcs(out), c.taken) << c.what;
            EXPECT_EQ(out.access, 5u) << c.what;
        } else {
            EXPECT_EQ(Arcs(out), Arcs{99}) << c.what << ": out-argument changed";
        }
        EXPECT_EQ(Arcs(o), c.left) << c.what;
    }
}

TEST(OidIndex, PopTakesArcsOffTheFront) {
    checkPops(
        {
            {"3 of 4", {1, 2, 3, 4}, true, {1, 2, 3}, {4}},
            {"all", {1, 2, 3}, true, {1, 2, 3}, {}},
            {"too few", {1, 2}, false, {}, {1, 2}},
        },
        [](OID& o, OID* out) { return o.popOID(3, out); });
    checkPops(
        {
            {"one", {7, 8}, true, {7}, {8}},
            {"empty", {}, false, {}, {}},
        },
        [](OID& o, OID* out) { return o.popUnsigned(out); });
    // popIP takes what is there and leaves judging it to asIP: three arcs and the arc 300 both
    // succeed here, though the reader returns false for either.
    checkPops(
        {
            {"ip of 1.3.6.1.2.1", {1, 3, 6, 1, 2, 1}, true, {1, 3, 6, 1}, {2, 1}},
            {"short ip", {10, 0, 0}, true, {10, 0, 0}, {}},
            {"large arcs are the reader's concern", {300, 1, 1, 1}, true, {300, 1, 1, 1}, {}},
        },
        [](OID& o, OID* out) { return o.popIP(out); });
    // Parentheses make seventeen arcs of value 1; braces would make the two arcs 17 and 1.
    Arcs seventeen(17, 1);
    Arcs sixteen(16, 1);
    checkPops(
        {
            {"ip6 of 17", seventeen, true, sixteen, {1}},
            {"short ip6", {32, 1}, true, {32, 1}, {}},
        },
        [](OID& o, OID* out) { return o.popIP6(out); });
    // The byte limit covers just the arcs taken, so 256 fails in second place but may stay behind
    // as the fourth arc.
    checkPops(
        {
            {"fixed 3", {97, 98, 99, 100}, true, {97, 98, 99}, {100}},
            {"fixed 3 short", {97}, true, {97}, {}},
            {"fixed 3 with 256", {97, 256, 99}, false, {}, {97, 256, 99}},
            {"fixed 3, 256 beyond", {97, 98, 99, 256}, true, {97, 98, 99}, {256}},
        },
        [](OID& o, OID* out) { return o.popString(3, out); });
    checkPops(
        {
            {"prefixed", {2, 97, 98, 5}, true, {2, 97, 98}, {5}},
            {"prefixed empty", {0, 5}, true, {0}, {5}},
            {"length = count", {3, 97, 98}, false, {}, {3, 97, 98}},
            {"length over 255 arc", {2, 97, 300}, false, {}, {2, 97, 300}},
            {"nothing", {}, false, {}, {}},
        },
        [](OID& o, OID* out) { return o.popString(out); });
    // Arcs of a nested OID may exceed 255, unlike string characters. The length 0xffffffff is
    // refused by comparing it with the arc count before 1 is added to it.
    checkPops(
        {
            {"prefixed oid", {3, 1, 3, 300, 9}, true, {3, 1, 3, 300}, {9}},
            {"too short", {4, 1, 3, 6}, false, {}, {4, 1, 3, 6}},
            {"huge length", {0xffffffff}, false, {}, {0xffffffff}},
            {"nothing", {}, false, {}, {}},
        },
        [](OID& o, OID* out) { return o.popOID(out); });
}

TEST(OidIndex, WholeOidReaders) {
    unsigned u = 77;
    EXPECT_TRUE(OID(5u).asUnsigned(&u));
    EXPECT_EQ(u, 5u);
    u = 77;
    EXPECT_FALSE((OID{5, 6}).asUnsigned(&u));
    EXPECT_FALSE(OID().asUnsigned(&u));
    EXPECT_EQ(u, 77u);

    struct IpCase {
        Arcs arcs;
        bool ok;
        // The two kinds of failure differ: a short address still stores what it has, 10.0.0
        // becoming 0x0a000000, while an arc over 255 among the first four leaves the 77.
        unsigned value;  // 77 when untouched
    } ips[] = {
        {{10, 0, 0, 1}, true, 0x0a000001},
        {{192, 168, 1, 254, 7}, true, 0xc0a801fe},  // the first four
        {{10, 0, 0}, false, 0x0a000000},            // short: zero-filled, false
        {{}, false, 0},
        {{10, 256, 0, 1}, false, 77},  // not an octet
        {{10, 0, 0, 1, 256}, true, 0x0a000001},
    };
    for (const auto& c : ips) {
        unsigned v = 77;
        OID o(c.arcs.data(), c.arcs.data() + c.arcs.size());
        EXPECT_EQ(o.asIP(&v), c.ok) << o;
        EXPECT_EQ(v, c.value) << o;
    }

    vo::IPAddr6 a6;
    Arcs v6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_TRUE(OID(v6.data(), v6.data() + 16).asIP6(&a6));
    EXPECT_EQ(a6.str(), "fd00::5");
    EXPECT_FALSE((OID{0xfe, 0x80}).asIP6(&a6));
    EXPECT_EQ(a6.str(), "fe80::");
    // An arc inside the sixteen turns invalid, so the read must fail and keep fe80::, which the
    // short read above stored in spite of returning false.
    v6[3] = 256;
    EXPECT_FALSE(OID(v6.data(), v6.data() + 16).asIP6(&a6));
    EXPECT_EQ(a6.str(), "fe80::");

    std::string s;
    EXPECT_TRUE((OID{97, 98, 99}).asString(3, &s));
    EXPECT_EQ(s, "abc");
    EXPECT_FALSE((OID{97, 98, 99, 100}).asString(3, &s));  // 4 arcs, n = 3
    EXPECT_FALSE((OID{97, 98}).asString(3, &s));
    // Both failing reads above still stored their text; this is the second one's, which replaced
    // abc.
    EXPECT_EQ(s, "ab");
    s = "keep";
    EXPECT_FALSE((OID{97, 256, 99}).asString(3, &s));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE((OID{0, 255, 0}).asString(3, &s));
    EXPECT_EQ(s, std::string("\0\xff\0", 3));

    EXPECT_TRUE((OID{3, 97, 98, 99}).asString(&s));
    EXPECT_EQ(s, "abc");
    EXPECT_TRUE((OID{0}).asString(&s));
    EXPECT_EQ(s, "");
    s = "keep";
    EXPECT_FALSE((OID{3, 97, 98}).asString(&s));
    EXPECT_FALSE((OID{1, 300}).asString(&s));
    EXPECT_FALSE(OID().asString(&s));
    EXPECT_EQ(s, "keep");
}

TEST(OidIndex, PopThenReadGivesTheIndexParts) {
    // An index of a length-prefixed name, an address and a number.
    OID idx{3, 101, 116, 104, 10, 1, 2, 3, 42};
    OID name, ip, num;
    std::string s;
    unsigned a = 0, n = 0;
    ASSERT_TRUE(idx.popString(&name));
    ASSERT_TRUE(idx.popIP(&ip));
    ASSERT_TRUE(idx.popUnsigned(&num));
    EXPECT_TRUE(idx.empty());
    // The popped name still starts with its length arc 3, so the asString without a count is the
    // one that fits.
    EXPECT_TRUE(name.asString(&s));
    EXPECT_EQ(s, "eth");
    EXPECT_TRUE(ip.asIP(&a));
    EXPECT_EQ(a, 0x0a010203u);
    EXPECT_TRUE(num.asUnsigned(&n));
    EXPECT_EQ(n, 42u);
}

}  // namespace
