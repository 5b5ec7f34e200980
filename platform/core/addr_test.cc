/*
 * Tests parsing, printing and byte order of the address types, and the equality rules of
 * vo::function. Most checks pair a text form with its numeric value, so that a swapped byte order
 * cannot pass unnoticed.
 */
#include "vo/core/addr.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vo/core/function.h"

using namespace vo;

TEST(Addr, IPv4) {
    auto a = IPAddr::parse("10.0.0.1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host(), 0x0a000001u);
    EXPECT_EQ(a->str(), "10.0.0.1");
    // 0xc0, 0xa8, 0x01, 0x01 are 192, 168, 1, 1, most significant byte first.
    EXPECT_EQ(IPAddr::fromHost(0xc0a80101).str(), "192.168.1.1");
    EXPECT_EQ(*a, IPAddr::fromHost(0x0a000001));
    EXPECT_TRUE(IPAddr().isAny());
    for (const char* bad : {"", "10.0.0", "10.0.0.256", "10.0.0.1 ", "a.b.c.d", "::1"})
        EXPECT_FALSE(IPAddr::parse(bad)) << bad;
}

TEST(Addr, IPv6) {
    auto a = IPAddr6::parse("fe80::1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->str(), "fe80::1");
    EXPECT_EQ(a->addr().b[0], 0xfe);
    EXPECT_FALSE(a->isIPv4Mapped());
    IPAddr6 m;
    EXPECT_TRUE(m.isAny());
    m.setIPv4Mapped(IPAddr::fromHost(0x0a000001));
    EXPECT_TRUE(m.isIPv4Mapped());
    EXPECT_EQ(m.str(), "::ffff:10.0.0.1");
    EXPECT_EQ(m.ipv4().str(), "10.0.0.1");
    IPAddr6 b;
    EXPECT_FALSE(b.fromStr("fe80::1::2"));
    EXPECT_TRUE(b.isAny());  // unchanged on failure
    EXPECT_FALSE(IPAddr6::parse("10.0.0.1"));
}

TEST(Addr, Mac) {
    auto m = MacAddr::parse("00:00:5e:00:01:0A");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "00:00:5E:00:01:0A");
    EXPECT_EQ(m->bytes6()[5], 0x0a);
    // Separator and letter case are not kept: both spellings parse to the same six bytes.
    EXPECT_EQ(*MacAddr::parse("00-00-5E-00-01-0A"), *m);
    for (const char* bad : {"", "00:00:5e:00:01", "00:00:5e:00:01:0g", "00:00-5e:00:01:0a",
                            "00:00:5e:00:01:0a:"})
        EXPECT_FALSE(MacAddr::parse(bad)) << bad;
}

TEST(Core, FunctionIdentity) {
    // Two objects and two methods, so that equality is seen to depend on both parts of a binding.
    struct C {
        int n = 0;
        void f() { n++; }
        void g() { n += 10; }
    } c, d;
    vo::function<void()> a = vo::bind(&c, &C::f);
    EXPECT_TRUE(a == vo::bind(&c, &C::f));
    EXPECT_FALSE(a == vo::bind(&c, &C::g));
    EXPECT_FALSE(a == vo::bind(&d, &C::f));
    vo::function<void()> l = [] {};
    vo::function<void()> copy = l;
    EXPECT_TRUE(l == copy);
    // A copy equals its source, but a separately written lambda does not, even with the same empty
    // body.
    EXPECT_FALSE(l == vo::function<void()>([] {}));
    vo::function<int()> empty;
    EXPECT_EQ(empty(), 0);  // calling an empty function is a no-op
    // Runs through the binding to c itself, not a copy, so c.n changes.
    a();
    EXPECT_EQ(c.n, 1);
}
