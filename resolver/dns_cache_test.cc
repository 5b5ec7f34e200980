// The record cache over its own clock (seconds passed in).
#include "dns_cache.h"

#include <gtest/gtest.h>

namespace {

DnsName N(const char* t) { return *nameFromText(t); }

DnsRR a(const char* owner, vo::u32 addr, vo::u32 ttl = 300) {
    DnsRR rr{N(owner), DnsRecord(dns::TYPE_A, dns::CLASS_IN, ttl)};
    rr.record.ipv4() = vo::IPAddr(addr);
    return rr;
}

DnsRR cname(const char* owner, const char* target, vo::u32 ttl = 300) {
    DnsRR rr{N(owner), DnsRecord(dns::TYPE_CNAME, dns::CLASS_IN, ttl)};
    rr.record.target() = N(target);
    return rr;
}

}  // namespace

TEST(DnsCache, RotationAndCaseInsensitiveNames) {
    DnsCache c;
    for (vo::u32 i = 1; i <= 3; i++) c.insert(a("www.example.com", i), 100);
    std::vector<vo::u32> firsts;
    for (int i = 0; i < 3; i++) {
        auto r = c.lookup(N("WWW.Example.com"), dns::TYPE_A, 100);
        ASSERT_EQ(r.size(), 3u);
        firsts.push_back(r[0].record.ipv4().raw());
    }
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts, (std::vector<vo::u32>{1, 2, 3}));
    // The same data again only moves the expiry on.
    c.insert(a("www.example.com", 2), 100);
    EXPECT_EQ(c.recordCount(), 3u);
}

TEST(DnsCache, TtlCapExpiryAndSweep) {
    DnsCache c;
    c.insert(a("big.test", 1, 1000000), 0);
    auto r = c.lookup(N("big.test"), dns::TYPE_A, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].record.ttl(), 604800u);
    c.insert(a("short.test", 1, 10), 0);
    EXPECT_EQ(c.lookup(N("short.test"), dns::TYPE_A, 10).size(), 1u);
    EXPECT_TRUE(c.lookup(N("short.test"), dns::TYPE_A, 11).empty());
    c.sweep(13);  // kept until expiry + 3
    EXPECT_EQ(c.recordCount(), 2u);
    c.sweep(14);
    EXPECT_EQ(c.recordCount(), 1u);
}

TEST(DnsCache, NegativeMarksHideSubdomains) {
    DnsCache c;
    c.insert(a("x.nx.test", 9), 0);
    c.insertNegative(N("nx.test"), 3600, 0);
    EXPECT_TRUE(c.isNegative(N("nx.test"), 10));
    EXPECT_TRUE(c.isNegative(N("a.b.NX.test"), 10));
    EXPECT_FALSE(c.isNegative(N("test"), 10));
    EXPECT_TRUE(c.lookup(N("x.nx.test"), dns::TYPE_A, 10).empty());
    // Nothing is learned below the mark.
    c.insert(a("y.nx.test", 9), 10);
    EXPECT_TRUE(c.lookup(N("y.nx.test"), dns::TYPE_A, 10).empty());
}

TEST(DnsCache, CnameChainsAndLoops) {
    DnsCache c;
    c.insert(cname("alias.test", "real.test"), 0);
    c.insert(a("real.test", 7), 0);
    auto r = c.lookup(N("alias.test"), dns::TYPE_A, 0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].record.type(), dns::TYPE_CNAME);
    EXPECT_EQ(r[1].record.ipv4().raw(), 7u);
    c.insert(cname("l1.test", "l2.test"), 0);
    c.insert(cname("l2.test", "l1.test"), 0);
    EXPECT_TRUE(c.lookup(N("l1.test"), dns::TYPE_A, 0).empty());
    c.insert(cname("dangling.test", "nowhere.test"), 0);
    EXPECT_TRUE(c.lookup(N("dangling.test"), dns::TYPE_A, 0).empty());
    EXPECT_TRUE(c.chainEnd(N("dangling.test"), 0) == N("nowhere.test"));
}

TEST(DnsCache, TwentyOfATypeButEveryA) {
    DnsCache c;
    for (vo::u16 i = 0; i < 21; i++) {
        DnsRR mx{N("m.test"), DnsRecord(dns::TYPE_MX, dns::CLASS_IN, 300)};
        mx.record.mx().preference = i;
        mx.record.mx().exchange = N("mail.test");
        c.insert(mx, 0);
        c.insert(a("m.test", i + 1u), 0);
    }
    EXPECT_EQ(c.lookup(N("m.test"), dns::TYPE_MX, 0).size(), 20u);
    EXPECT_EQ(c.lookup(N("m.test"), dns::TYPE_A, 0).size(), 21u);
}

TEST(DnsCache, LimitDropsLeastRecentlyUsed) {
    DnsCache c;
    c.setLimit(DnsCache::RECORD_COST * 50);
    for (vo::u32 i = 0; i < 100; i++) {
        std::string n = "h" + std::to_string(i) + ".test";
        c.insert(a(n.c_str(), i + 1), 0);
    }
    c.lookup(N("h0.test"), dns::TYPE_A, 0);  // used again: kept
    c.sweep(0);
    EXPECT_LE(c.recordCount(), 50u);
    EXPECT_EQ(c.lookup(N("h0.test"), dns::TYPE_A, 0).size(), 1u);
    EXPECT_TRUE(c.lookup(N("h1.test"), dns::TYPE_A, 0).empty());
}

TEST(DnsCache, FindAddressAndFlush) {
    DnsCache c;
    c.insert(a("one.test", 0x0100000a, 10), 0);
    ASSERT_NE(c.findAddress(0x0100000a, 5), nullptr);
    EXPECT_EQ(c.findAddress(0x0100000a, 5)->owner.textNoDot(), "one.test");
    EXPECT_EQ(c.findAddress(0x0200000a, 5), nullptr);
    EXPECT_EQ(c.findAddress(0x0100000a, 11), nullptr);  // expired
    c.flush();
    EXPECT_EQ(c.recordCount(), 0u);
    EXPECT_EQ(c.findAddress(0x0100000a, 5), nullptr);
}
