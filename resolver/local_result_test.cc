// The replies of commands 3, 6 and 4 built from a query's result records.
#include "local_result.h"

#include <gtest/gtest.h>

#include "vo/bus/error.h"

namespace {

using vo::message;
using vo::u32;

// The optional is dereferenced unchecked, so the text must be a valid name; the address helpers
// below ask the same of theirs.
DnsName N(const char* t) { return *nameFromText(t); }

DnsRR a(const char* owner, const char* addr, u32 ttl) {
    DnsRR rr{N(owner), DnsRecord(dns::TYPE_A, dns::CLASS_IN, ttl)};
    rr.record.ipv4() = *vo::IPAddr::parse(addr);
    return rr;
}

DnsRR aaaa(const char* owner, const char* addr, u32 ttl) {
    DnsRR rr{N(owner), DnsRecord(dns::TYPE_AAAA, dns::CLASS_IN, ttl)};
    rr.record.ipv6() = *vo::IPAddr6::parse(addr);
    return rr;
}

// For types whose data is a single name, here CNAME and PTR.
DnsRR named(const char* owner, vo::u16 type, const char* target, u32 ttl) {
    DnsRR rr{N(owner), DnsRecord(type, dns::CLASS_IN, ttl)};
    rr.record.target() = N(target);
    return rr;
}

message request(const char* name) {
    message m;
    m.insert<std::string>(localkey::NAME, name);
    return m;
}

// Host order, to compare with the address arrays; the single address under key 4 is compared with
// raw() instead.
u32 host(const char* a) { return vo::IPAddr::parse(a)->host(); }
vo::Addr6 six(const char* a) { return vo::IPAddr6::parse(a)->addr(); }

}  // namespace

// One mixed set of four records is asked for twice, as A and as AAAA, so each pass must skip what
// the other counts.
TEST(LocalResult, AddressesOfTheAskedTypeOnly) {
    // The chain as a resolution finds it: the CNAME is not counted, the
    // name stays as the request wrote it.
    std::vector<DnsRR> results = {named("www.Example.com", dns::TYPE_CNAME, "web.example.com", 60),
                                  a("web.example.com", "192.0.2.1", 300),
                                  a("web.example.com", "192.0.2.2", 200),
                                  aaaa("web.example.com", "2001:db8::1", 100)};
    // Two of the four records are A, so the names, addresses and TTLs have two elements each: the
    // CNAME's 60 and the AAAA record's 100 must not show up among 300 and 200.
    message r = localResult(request("www.Example.com"), dns::TYPE_A, N("www.example.com"), 0, results);
    ASSERT_FALSE(vo::isError(r));
    EXPECT_EQ(r.get<std::string>(3), "www.Example.com");
    EXPECT_EQ(r.get<vo::be32>(4).s_addr, vo::IPAddr::parse("192.0.2.1")->raw());
    EXPECT_FALSE(r.has<vo::Addr6>(10));
    EXPECT_EQ(r.getVector<std::string>(5), (std::vector<std::string>{"www.Example.com", "www.Example.com"}));
    EXPECT_EQ(r.getVector<vo::be32>(6), (std::vector<u32>{host("192.0.2.1"), host("192.0.2.2")}));
    // Presence and emptiness are checked apart, because a reader may count on the array being
    // there even when no address of that family was found.
    EXPECT_TRUE(r.hasVector<vo::Addr6>(11));
    EXPECT_TRUE(r.getVector<vo::Addr6>(11).empty());
    EXPECT_EQ(r.getVector<u32>(7), (std::vector<u32>{300, 200}));

    // Now only the last record counts, and the IPv4 side is the empty one: key 4 is absent while
    // array 6 is present with no elements.
    r = localResult(request("web.example.com"), dns::TYPE_AAAA, N("web.example.com"), 0, results);
    ASSERT_FALSE(vo::isError(r));
    EXPECT_FALSE(r.has<vo::be32>(4));
    EXPECT_EQ(r.get<vo::Addr6>(10), six("2001:db8::1"));
    EXPECT_TRUE(r.hasVector<vo::be32>(6));
    EXPECT_TRUE(r.getVector<vo::be32>(6).empty());
    EXPECT_EQ(r.getVector<vo::Addr6>(11), (std::vector<vo::Addr6>{six("2001:db8::1")}));
    EXPECT_EQ(r.getVector<u32>(7), (std::vector<u32>{100}));
}

// The request carries an address and no name, so the name in the reply can come only from the
// records.
TEST(LocalResult, ReverseGivesTheNamesFound) {
    message req;
    req.insert<vo::be32>(4, vo::be32{vo::IPAddr::parse("192.0.2.7")->raw()});
    DnsName q = reverseName(*vo::IPAddr::parse("192.0.2.7"));
    // The first target is written with a final dot and the second without; both must come back
    // without one.
    std::vector<DnsRR> results = {named("7.2.0.192.in-addr.arpa", dns::TYPE_PTR, "host.example.", 3600),
                                  named("7.2.0.192.in-addr.arpa", dns::TYPE_PTR, "alias.example", 60)};
    message r = localResult(req, dns::TYPE_PTR, q, 0, results);
    ASSERT_FALSE(vo::isError(r));
    EXPECT_EQ(r.get<std::string>(3), "host.example");
    EXPECT_EQ(r.get<vo::be32>(4).s_addr, vo::IPAddr::parse("192.0.2.7")->raw());
    EXPECT_EQ(r.getVector<std::string>(5), (std::vector<std::string>{"host.example", "alias.example"}));
    // One address was asked about and two names were found, so it appears twice and stays in step
    // with the names and TTLs.
    EXPECT_EQ(r.getVector<vo::be32>(6), (std::vector<u32>{host("192.0.2.7"), host("192.0.2.7")}));
    EXPECT_EQ(r.getVector<u32>(7), (std::vector<u32>{3600, 60}));
}

// Each row gives a result code and records, then the error code and text expected for a question
// of type A. The row with code 5 carries a matching A record, which shows that the result code is
// judged before the records. The last row holds only an AAAA record and must end like the empty
// one above it.
TEST(LocalResult, Errors) {
    struct Case {
        unsigned rcode;
        std::vector<DnsRR> results;
        u32 code;
        const char* text;
    } cases[] = {
        {2, {}, 1, "dns server failure"},
        {5, {a("x.example", "192.0.2.1", 1)}, 1, "dns server failure"},
        {3, {}, 2, "dns name does not exist"},
        {0, {}, 3, "dns name exists, but no appropriate record"},
        {0, {aaaa("x.example", "2001:db8::2", 5)}, 3, "dns name exists, but no appropriate record"},
    };
    for (const Case& c : cases) {
        message r = localResult(request("x.example"), dns::TYPE_A, N("x.example"), c.rcode, c.results);
        u32 code = 0;
        std::string text;
        // A reply that is no error ends the whole test here, since the code and text compared
        // below would be meaningless; the result code is printed to tell the rows apart.
        ASSERT_TRUE(vo::isError(r, &code, &text)) << c.rcode;
        EXPECT_EQ(code, c.code) << c.rcode;
        EXPECT_EQ(text, c.text) << c.rcode;
    }
}

// An empty request stands for a lookup with no bus command behind it, as when a forward-to name is
// resolved. The query's name then fills both key 3 and the array, without its final dot.
TEST(LocalResult, NameFromTheQueryWhenTheRequestHasNone) {
    message r = localResult(message(), dns::TYPE_A, N("www.example.com."), 0,
                            {a("www.example.com", "192.0.2.9", 30)});
    EXPECT_EQ(r.get<std::string>(3), "www.example.com");
    EXPECT_EQ(r.getVector<std::string>(5), (std::vector<std::string>{"www.example.com"}));
}
