/*
 * Checks distinguishers, prefixes, netmask helpers, pack tables and the prefix trie against values
 * worked out by hand. Many cases spell out field numbers, kinds and families as literals, so a
 * changed constant shows up as a failure. Within a test later checks often build on earlier state,
 * above all in the trie test, so the order of the statements matters.
 */
#include "vo/route/prfx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "vo/route/rd.h"
#include "vo/route/rtrie.h"

using namespace vo;

namespace {

// A literal that does not parse is reported with its text, but the test goes on, since EXPECT_EQ
// is not fatal.
Addr6 a6(const char* s) {
    Addr6 a;
    EXPECT_EQ(inet_pton(AF_INET6, s, a.b.data()), 1) << s;
    return a;
}

// Turns the fixed array into a vector, so it can be compared with a braced list of bytes.
std::vector<u8> vec(const std::array<u8, 8>& a) { return {a.begin(), a.end()}; }

}  // namespace

// RFC 4364 4.2: type (2 bytes), then administrator and assigned number.
TEST(Rd, ByteLayoutOfTheThreeTypes) {
    // 65000 is 0xfde8, which fills the two administrator bytes; the number takes the other four.
    EXPECT_EQ(vec(Rd::as2(65000, 0x01020304).bytes()),
              (std::vector<u8>{0, 0, 0xfd, 0xe8, 1, 2, 3, 4}));
    EXPECT_EQ(vec(Rd::ipv4(0xc0000201, 0x1234).bytes()),
              (std::vector<u8>{0, 1, 192, 0, 2, 1, 0x12, 0x34}));
    // 70000 is 0x00011170, so the administrator needs four bytes and the number is left with two.
    EXPECT_EQ(vec(Rd::as4(70000, 7).bytes()), (std::vector<u8>{0, 2, 0, 1, 0x11, 0x70, 0, 7}));
    // Values wider than their field are cut.
    EXPECT_EQ(Rd::ipv4(1, 0x12345).number(), 0x2345u);
    EXPECT_EQ(Rd::as4(70000, 0x10007).number(), 7u);
    // In type 0 it is the administrator that is narrow: 0x10005 keeps its low 16 bits, 5.
    EXPECT_EQ(Rd::as2(0x10005, 1).admin(), 5u);
}

TEST(Rd, BytesAndMessageRoundTrip) {
    for (const Rd& rd : {Rd::as2(1, 0xffffffff), Rd::ipv4(0x0a000001, 9), Rd::as4(0xffffffff, 65535)}) {
        auto b = rd.bytes();
        EXPECT_EQ(Rd::fromBytes(b.data(), b.size()), rd);
        EXPECT_EQ(Rd::fromMsg(rd.msg()), rd);
    }
    // Type 3 is the first value past the known types.
    u8 bad[8] = {0, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(Rd::fromBytes(bad, 8));
    EXPECT_FALSE(Rd::fromBytes(bad, 7));
}

TEST(Rd, TextNamesOneType) {
    struct Case {
        Rd rd;
        const char* text;
    } cases[] = {
        {Rd::as2(65000, 7), "65000:7"},
        {Rd::as2(0, 4294967295u), "0:4294967295"},
        {Rd::ipv4(0x0a000001, 5), "10.0.0.1:5"},
        {Rd::as4(70000, 7), "70000:7"},
        {Rd::as4(100, 7), "0.100:7"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rd.str(), c.text);
    // 65535 and 65536 sit on either side of the limit between types 0 and 2.
    EXPECT_EQ(Rd::fromParts(false, 0, 65535, 1).type(), 0u);
    EXPECT_EQ(Rd::fromParts(false, 0, 65536, 1).type(), 2u);
    // With an IPv4 administrator the AS argument is ignored, however large.
    EXPECT_EQ(Rd::fromParts(true, 5, 65536, 1).type(), 1u);
}

TEST(Prfx, TextAndMessageForms) {
    EXPECT_EQ(Prfx::v4(0x0a000000, 8).str(), "10.0.0.0/8");
    // htonl gives the value the order of s_addr, so the check holds on hosts of either byte order.
    EXPECT_EQ(prefix4n(htonl(0xc0a80101), 32).str(), "192.168.1.1/32");
    EXPECT_EQ(Prfx::v6(a6("2001:db8::1"), 64).str(), "2001:db8::1/64");
    EXPECT_EQ(Prfx::v6(a6("::ffff:1.2.3.4"), 128).str(), "::ffff:1.2.3.4/128");
    EXPECT_EQ(Prfx::fromRd(Rd::as2(1, 2)).str(), "1:2");
    EXPECT_EQ(Prfx().str(), "");

    Prfx p = Prfx::v4(0x0a000001, 24);
    message m = p.prfxMsg();
    EXPECT_EQ(m.get<u32>(PRFX_FAMILY), 1u);
    EXPECT_EQ(m.get<u32>(PRFX_ADDR4), 0x0a000001u);
    EXPECT_EQ(m.get<u32>(PRFX_LEN), 24u);
    // Exactly family, address and length: the exact size catches any stray key.
    EXPECT_EQ(m.size(), 3u);
    p.hasIface = true, p.iface = 7;
    EXPECT_EQ(p.msg().get<u32>(PRFX_IFACE), 7u);
    EXPECT_FALSE(p.prfxMsg().has<u32>(PRFX_IFACE));
    // Equality covers the flags too, so the interface must survive the round trip.
    EXPECT_EQ(Prfx::fromMsg(p.msg()), p);

    Prfx r = Prfx::fromRd(Rd::as4(70000, 3));
    message rm = r.msg();
    EXPECT_EQ(rm.get<u32>(PRFX_FAMILY), 4u);
    EXPECT_EQ(rm.get<u32>(PRFX_LEN), 64u);
    EXPECT_EQ(rm.get<std::string>(PRFX_TEXT), "70000:3");
    EXPECT_EQ(Prfx::fromMsg(rm), r);
    // An empty message has no family, which gives nullopt.
    EXPECT_FALSE(Prfx::fromMsg(message()));
}

TEST(Prfx, MaskLengths) {
    struct {
        // 0xff00ff00 has its lowest set bit at 8, hence 24; mask 1 has no trailing zeros, hence
        // 32.
        u32 mask, len;
    } cases[] = {{0, 0}, {0xffffffff, 32}, {0xffffff00, 24}, {0xff00ff00, 24}, {0x80000000, 1}, {1, 32}};
    for (auto c : cases) EXPECT_EQ(maskLength(c.mask), c.len) << std::hex << c.mask;
    EXPECT_EQ(lengthMask(0), 0u);
    EXPECT_EQ(lengthMask(8), 0xff000000u);
    EXPECT_EQ(lengthMask(40), 0xffffffffu);
}

TEST(PackSpec, UnpackAppliesPairsInOrderAndPackWritesTheFamilysFields) {
    // The lengths are listed apart from their addresses, and IPv4 and IPv6 share the table: pairs
    // whose field is absent are skipped, so each message yields its own family.
    static const PackPair route[] = {{6, 38}, {2, 2}, {1, 1}, {5, 37}, {0, 0}};
    message v4;
    v4.insert<u32>(1, 0x0a010000);
    v4.insert<u32>(2, 0xffff0000);
    EXPECT_TRUE(prfxMsgHas(route, v4));
    EXPECT_EQ(prefixUnpack(route, v4).str(), "10.1.0.0/16");
    message v6;
    v6.insert<Addr6>(37, a6("2001:db8::"));
    v6.insert<u32>(38, 32);
    EXPECT_EQ(prefixUnpack(route, v6).str(), "2001:db8::/32");
    EXPECT_FALSE(prfxMsgHas(route, message()));

    static const PackPair entry[] = {{3, 3}, {4, 4}, {5, 6}, {6, 7}, {12, 8}, {13, 9}, {18, 10}, {0, 0}};
    message out;
    // The host bits 0xff are there to show that kind 3 masks them off.
    Prfx p = Prfx::v4(0x0a0101ff, 24);
    p.hasTable = true, p.table = 1024;
    prefixPack(entry, p, &out);
    EXPECT_EQ(out.get<u32>(3), 0x0a010100u);  // network address
    EXPECT_EQ(out.get<u32>(4), 24u);
    EXPECT_EQ(out.get<u32>(9), 1024u);
    EXPECT_FALSE(out.has<u32>(8));
    EXPECT_FALSE(out.has<u32>(10));  // kind 18 is read only
    EXPECT_FALSE(out.has<u32>(7));
    message back;
    // Only the read-only address is present, so the length stays 0 from the default base.
    back.insert<u32>(10, 0x01020304);
    EXPECT_EQ(prefixUnpack(entry, back).str(), "1.2.3.4/0");

    static const PackPair rdSpec[] = {{14, 53}, {15, 54}, {16, 55}, {0, 0}};
    message vrf;
    vrf.insert<u32>(54, 70000);
    vrf.insert<u32>(55, 9);
    Prfx rd = prefixUnpack(rdSpec, vrf);
    EXPECT_EQ(rd.family, FAMILY_RD);
    // AS 70000 is above 65535, so the parts combine to type 2.
    EXPECT_EQ(rd.rd, Rd::as4(70000, 9));
    message packed;
    prefixPack(rdSpec, rd, &packed);
    EXPECT_EQ(packed.get<u32>(54), 70000u);
    EXPECT_FALSE(packed.has<u32>(53));
    vrf.insert<u32>(53, 0x0a000001);
    // The AS pair comes after the IPv4 pair in the table, so if field 54 stayed it would switch
    // the result back to an AS type.
    vrf.remove<u32>(54);
    EXPECT_EQ(prefixUnpack(rdSpec, vrf).rd, Rd::ipv4(0x0a000001, 9));
}

TEST(RTrie, LongestMatchAndReplacement) {
    RTrie<int> t;
    // Length 0 takes no steps, so this data sits in the IPv4 root itself.
    EXPECT_TRUE(t.insert(Prfx::v4(0, 0), 0));
    EXPECT_TRUE(t.insert(Prfx::v4(0x0a000000, 8), 8));
    EXPECT_TRUE(t.insert(Prfx::v4(0x0a010000, 16), 16));
    EXPECT_TRUE(t.insert(Prfx::v4(0x0a01ffff, 16), 17));  // same prefix, host bits ignored
    EXPECT_FALSE(t.insert(Prfx::fromRd(Rd()), 1));
    // Three, not five: the second /16 replaced the data of the first and the distinguisher was
    // refused.
    EXPECT_EQ(t.size(), 3u);
    // Starts at a value no prefix here has, to prove that match() writes it.
    u32 len = 99;
    EXPECT_EQ(*t.match(Prfx::v4(0x0a010203, 32), &len), 17);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(*t.match(Prfx::v4(0x0a020304, 32)), 8);
    EXPECT_EQ(*t.match(Prfx::v4(0x0b000000, 32)), 0);
    // The IPv4 default entry must not answer for IPv6, whose root is still empty.
    EXPECT_EQ(t.match(Prfx::v6(a6("::1"), 128)), nullptr);
    EXPECT_TRUE(t.insert(Prfx::v6(a6("2001:db8::"), 32), 32));
    EXPECT_EQ(*t.match(Prfx::v6(a6("2001:db8:1::1"), 128)), 32);
}
