// The record cache over its own clock (seconds passed in).
#include "dns_cache.h"

#include <gtest/gtest.h>

#include "vo/bus/looper.h"
#include "vo/core/clock.h"
#include "vo/core/log.h"
#include "vo/testing/busdouble.h"

namespace {

// The text must parse, because the result is dereferenced unchecked; pass valid literals only.
DnsName N(const char* t) { return *nameFromText(t); }

// The address goes in raw, in network order, and raw() reads the same number back, so tests
// compare plain integers such as 1 or 7.
DnsRR a(const char* owner, vo::u32 addr, vo::u32 ttl = 300) {
    DnsRR rr{N(owner), DnsRecord(dns::TYPE_A, dns::CLASS_IN, ttl)};
    rr.record.ipv4() = vo::IPAddr(addr);
    return rr;
}

// The target sits in the record data as a name, so following the chain means looking that name up
// in turn.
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
    // Three lookups over three records must put each record first exactly once.
    for (int i = 0; i < 3; i++) {
        auto r = c.lookup(N("WWW.Example.com"), dns::TYPE_A, 100);
        ASSERT_EQ(r.size(), 3u);
        firsts.push_back(r[0].record.ipv4().raw());
    }
    // Sorted first, because the test requires only that every record gets its turn, not which one
    // starts.
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts, (std::vector<vo::u32>{1, 2, 3}));
    // The same data again only moves the expiry on.
    c.insert(a("www.example.com", 2), 100);
    EXPECT_EQ(c.recordCount(), 3u);
}

TEST(DnsCache, TtlCapExpiryAndSweep) {
    DnsCache c;
    // The TTL of 1000000 exceeds the default maximum, so 604800 is what gets stored and returned.
    c.insert(a("big.test", 1, 1000000), 0);
    auto r = c.lookup(N("big.test"), dns::TYPE_A, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].record.ttl(), 604800u);
    // Inserted at 0 with TTL 10, the record expires at 10: it is still returned in second 10 and
    // missing from 11 on.
    c.insert(a("short.test", 1, 10), 0);
    EXPECT_EQ(c.lookup(N("short.test"), dns::TYPE_A, 10).size(), 1u);
    EXPECT_TRUE(c.lookup(N("short.test"), dns::TYPE_A, 11).empty());
    c.sweep(13);  // kept until expiry + 3
    EXPECT_EQ(c.recordCount(), 2u);
    c.sweep(14);
    // The sweep at 14 is the first one past 10 + 3; the record left is big.test.
    EXPECT_EQ(c.recordCount(), 1u);
}

TEST(DnsCache, NegativeMarksHideSubdomains) {
    DnsCache c;
    // Cached before its parent is marked, to show that a mark also hides records that were already
    // below it.
    c.insert(a("x.nx.test", 9), 0);
    c.insertNegative(N("nx.test"), 3600, 0);
    EXPECT_TRUE(c.isNegative(N("nx.test"), 10));
    EXPECT_TRUE(c.isNegative(N("a.b.NX.test"), 10));
    // A mark works downwards only: the parent of the marked name stays usable.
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
    // The link comes first and the address last, since withCnames defaults to true.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].record.type(), dns::TYPE_CNAME);
    EXPECT_EQ(r[1].record.ipv4().raw(), 7u);
    // Each name points at the other, so the lookup has to notice the repeat and give up with
    // nothing, not even the CNAMEs it passed.
    c.insert(cname("l1.test", "l2.test"), 0);
    c.insert(cname("l2.test", "l1.test"), 0);
    EXPECT_TRUE(c.lookup(N("l1.test"), dns::TYPE_A, 0).empty());
    c.insert(cname("dangling.test", "nowhere.test"), 0);
    EXPECT_TRUE(c.lookup(N("dangling.test"), dns::TYPE_A, 0).empty());
    // chainEnd() reports the last target even though nothing is cached for it, while lookup()
    // above treats the same chain as a miss.
    EXPECT_TRUE(c.chainEnd(N("dangling.test"), 0) == N("nowhere.test"));
}

TEST(DnsCache, TwentyOfATypeButEveryA) {
    DnsCache c;
    // The preference and the address change on every pass; equal data would only refresh one
    // record and the limit of 20 would never be reached.
    for (vo::u16 i = 0; i < 21; i++) {
        DnsRR mx{N("m.test"), DnsRecord(dns::TYPE_MX, dns::CLASS_IN, 300)};
        mx.record.mx().preference = i;
        mx.record.mx().exchange = N("mail.test");
        c.insert(mx, 0);
        c.insert(a("m.test", i + 1u), 0);
    }
    // The 21st MX does not raise the count. A records are exempt from the limit, so all 21 stay.
    EXPECT_EQ(c.lookup(N("m.test"), dns::TYPE_MX, 0).size(), 20u);
    EXPECT_EQ(c.lookup(N("m.test"), dns::TYPE_A, 0).size(), 21u);
}

TEST(DnsCache, ExpiredRecordsAreSkippedThenSweptThreeSecondsLater) {
    DnsCache c;
    // Inserted at 100 with TTL 10, so expiry is 110; the sweep keeps the record through 113 and
    // removes it at 114.
    c.insert(a("e.test", 1, 10), 100);
    EXPECT_EQ(c.lookup(N("e.test"), dns::TYPE_A, 110).size(), 1u);
    EXPECT_TRUE(c.lookup(N("e.test"), dns::TYPE_A, 111).empty());
    c.sweep(113);
    EXPECT_EQ(c.recordCount(), 1u);
    // The root is not counted, which is why an emptied cache reports 0 nodes below.
    EXPECT_EQ(c.nodeCount(), 2u);  // e and test
    c.sweep(114);
    EXPECT_EQ(c.recordCount(), 0u);
    EXPECT_EQ(c.nodeCount(), 0u);  // emptied nodes go too
}

TEST(DnsCache, StaticRecordsBesideDynamicOnes) {
    DnsCache c;
    DnsRR txt{N("s.test"), DnsRecord(dns::TYPE_TXT, dns::CLASS_IN, 60)};
    txt.record.txt() = {"hello"};
    c.insert(a("s.test", 5), 0);
    // The last argument makes the record static; the one before it, replace, stays false.
    c.insert(txt, 0, false, true);
    // The static record displaces nothing of another type ...
    EXPECT_EQ(c.lookup(N("s.test"), dns::TYPE_A, 0).size(), 1u);
    // ... but a dynamic record beside it is not cached, and it never expires.
    c.insert(a("s.test", 6), 0);
    EXPECT_EQ(c.lookup(N("s.test"), dns::TYPE_A, 0).size(), 1u);
    bool seen = false;
    // Far beyond its TTL of 60 the static record is still returned, and its TTL comes back as 60
    // rather than counted down.
    auto r = c.lookup(N("s.test"), dns::TYPE_TXT, 1000000, true, &seen);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(seen);
    EXPECT_EQ(r[0].record.ttl(), 60u);
    c.flush(0);
    EXPECT_EQ(c.recordCount(), 1u);  // only dynamic records go
    // A static A displaces the dynamic A records of the name.
    c.insert(a("d.test", 1), 0);
    // Same type this time, so the dynamic record with address 1 has to make way for address 2.
    c.insert(a("d.test", 2), 0, false, true);
    r = c.lookup(N("d.test"), dns::TYPE_A, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].record.ipv4().raw(), 2u);
}

TEST(DnsCache, MarksBlockLearningUntilSweptAndStaticEntriesClearThem) {
    DnsCache c;
    c.insertNegative(N("nx.test"), 3600, 0);
    EXPECT_EQ(c.negativeCount(), 1u);
    // The smaller of the TTL and the maximum TTL; refreshed, not doubled.
    c.setMaxTtl(300);
    // min(3600, 300) counted from 10 gives expiry 310, replacing the earlier 3600. The mark
    // therefore survives the sweep at 313 and goes at 314.
    c.insertNegative(N("nx.test"), 3600, 10);
    // A mark is itself a record, so it shows up in recordCount() as well as in negativeCount().
    EXPECT_EQ(c.recordCount(), 1u);
    c.sweep(313);
    EXPECT_TRUE(c.isNegative(N("x.nx.test")));  // until the sweep after expiry + 3
    c.sweep(314);
    EXPECT_FALSE(c.isNegative(N("x.nx.test")));
    c.insertNegative(N("nx.test"), 60, 400);
    // A dynamic record would be refused here; only a static one clears the mark and is then found.
    c.insert(a("nx.test", 3), 400, false, true);
    EXPECT_FALSE(c.isNegative(N("nx.test")));
    EXPECT_EQ(c.lookup(N("nx.test"), dns::TYPE_A, 400).size(), 1u);
    // A name holding records is not marked.
    c.insertNegative(N("nx.test"), 60, 400);
    EXPECT_FALSE(c.isNegative(N("nx.test")));
}

TEST(DnsCache, CnameToANameWithoutRecordsEndsTheChainThere) {
    DnsCache c;
    c.insert(cname("a.test", "b.test"), 0);
    c.insert(cname("b.test", "c.test"), 0);
    // c.test has no node of its own, only a mention as the target of b.test, and is still the end
    // of the chain.
    EXPECT_TRUE(c.chainEnd(N("a.test"), 0) == N("c.test"));
    EXPECT_TRUE(c.lookup(N("a.test"), dns::TYPE_A, 0).empty());
    // CNAME asked for itself: no chasing.
    EXPECT_EQ(c.lookup(N("a.test"), dns::TYPE_CNAME, 0).size(), 1u);
}

TEST(DnsCache, AuthorityAndGlue) {
    DnsCache c;
    auto ns = [](const char* owner, const char* host) {
        DnsRR rr{N(owner), DnsRecord(dns::TYPE_NS, dns::CLASS_IN, 300)};
        rr.record.target() = N(host);
        return rr;
    };
    c.insert(ns("example.test", "ns1.example.test"), 0);
    c.insert(ns("example.test", "ns2.example.test"), 0);
    c.insert(a("ns1.example.test", 1), 0);
    c.insert(a("www.example.test", 9), 0);
    DnsMessage reply;
    reply.answers = c.lookup(N("www.example.test"), dns::TYPE_A, 0);
    c.addAuthority(reply, N("www.example.test"), 0);
    // The answer is an A record, which names no other host, so this pass adds nothing.
    c.addGlue(reply.answers, reply, 0);
    // Runs after addAuthority(), since the glue is derived from the hosts named by the NS records
    // already in the reply.
    c.addGlue(reply.authority, reply, 0);
    ASSERT_EQ(reply.authority.size(), 2u);  // from the nearest ancestor with NS
    ASSERT_EQ(reply.additional.size(), 1u);  // ns2 has no address
    EXPECT_TRUE(reply.additional[0].owner == N("ns1.example.test"));
    // Glue already in the answer is not repeated.
    DnsMessage r2;
    // Here the answer itself is the address of ns1, the only glue available, so the additional
    // section stays empty.
    r2.answers = c.lookup(N("ns1.example.test"), dns::TYPE_A, 0);
    c.addAuthority(r2, N("ns1.example.test"), 0);
    c.addGlue(r2.authority, r2, 0);
    EXPECT_TRUE(r2.additional.empty());
}

namespace {

// A cache whose heap measure the test sets, with every log line caught.
struct TrimFixture : ::testing::Test {
    // The measure must be in place before takeBaseline(), so that 1000000 becomes the zero and a
    // test returning heap + n means n bytes in use. The inserts then leave h0 the least recently
    // used and h999 the most recently used.
    void SetUp() override {
        vo::setLogSink([this](const vo::LogLine& l) { lines.push_back(l.text); });
        c.setHeapMeasure([this] { return heap; });
        c.takeBaseline();
        for (vo::u32 i = 0; i < 1000; i++) c.insert(a(("h" + std::to_string(i) + ".test").c_str(), i + 1), 0);
    }
    // The sink captures this fixture and has to be removed before the fixture is destroyed.
    void TearDown() override { vo::setLogSink({}); }
    // Counts the log lines that start with the deletion prefix, one per trimmed record; rfind()
    // from position 0 can match only at the start of a line.
    size_t deleted() const {
        size_t n = 0;
        for (const auto& l : lines) n += l.rfind("need mem, del: ", 0) == 0;
        return n;
    }
    DnsCache c;
    size_t heap = 1000000;  // the baseline
    std::vector<std::string> lines;
};

}  // namespace

TEST_F(TrimFixture, BatchesOfTenOrExcessOver130FromTheLeastRecentlyUsed) {
    c.setLimit(10000);
    // 500 bytes over: one batch of 10, then within the limit.
    c.lookup(N("h0.test"), dns::TYPE_A, 0);  // used again: the last to go
    size_t calls = 0;
    // The first measurement is 10500 against a limit of 10000; the second is back at the baseline
    // and ends the loop. With h0 moved to the back by its lookup, h1 to h10 are the ten that go.
    c.setHeapMeasure([&] { return ++calls == 1 ? heap + 10500 : heap; });
    c.trim(0);
    EXPECT_EQ(deleted(), 10u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "mem used: 10500"), lines.end());
    EXPECT_TRUE(c.lookup(N("h1.test"), dns::TYPE_A, 0).empty());
    EXPECT_EQ(c.lookup(N("h11.test"), dns::TYPE_A, 0).size(), 1u);
    // 13000 bytes over: 100 records, measured again, 10 more.
    lines.clear();
    calls = 0;
    // The increment happens before the second comparison, so calls == 2 is true on the second
    // measurement. The excesses are 13000, giving 13000 / 130 = 100 records, then 100, giving the
    // minimum batch of 10, and then none.
    c.setHeapMeasure([&] { return calls++ == 0 ? heap + 23000 : calls == 2 ? heap + 10100 : heap; });
    c.trim(0);
    EXPECT_EQ(deleted(), 110u);
    EXPECT_EQ(c.lookup(N("h0.test"), dns::TYPE_A, 0).size(), 1u);
    // Never more than the list holds.
    lines.clear();
    // This measure never drops, so only the empty list can end the trimming. The first batch would
    // be 99990000 / 130 = 769153 records, while 880 are left.
    c.setHeapMeasure([&] { return heap + 100000000; });
    c.trim(0);
    EXPECT_EQ(c.lruCount(), 0u);
    EXPECT_EQ(c.recordCount(), 0u);
}

TEST_F(TrimFixture, UnderTheLimitNothingGoes) {
    c.setLimit(10000);
    // Exactly at the limit is still within it: trimming starts only when the use exceeds 10000.
    // The measure reads this member on each call, so changing it is enough.
    heap += 10000;
    c.trim(0);
    EXPECT_EQ(deleted(), 0u);
    EXPECT_EQ(c.recordCount(), 1000u);
}

// ---------------------------------------------------------------- the listing

namespace {

struct ListingFixture : ::testing::Test {
    // The listing is attached before the first insert, because records are entered in it as they
    // are created.
    void SetUp() override {
        listing = std::make_unique<CacheListing>(&cache);
        cache.setListing(listing.get());
        cache.setClock([this] { return now; });
        loop.addHandler(1, listing.get());
        bus = std::make_unique<vo::test::BusDouble>(loop);
        bus->settle();
    }
    // Order matters: the bus goes before the loop loses its handler, and the cache is cleared
    // while the listing still exists, because its records are entered there. Only then is the
    // pointer dropped.
    void TearDown() override {
        bus.reset();
        loop.removeHandler(1);
        cache.clear();
        cache.setListing(nullptr);
    }
    // Sends one command to handler 1 as a sender holding the given policy bits. A call without a
    // reply fails the test but yields an empty message, so the caller can go on.
    vo::message call(vo::u32 cmd, vo::message m = {}, vo::u32 policy = vo::POLICY_ALL) {
        vo::test::Sender s;
        s.policy = policy;
        auto r = bus->call({1}, cmd, std::move(m), s);
        EXPECT_TRUE(r.has_value());
        return r ? *r : vo::message();
    }
    std::vector<vo::message> all() {
        return call(vo::CMD_GETALL).getVector<vo::message>(vo::OBJ_LIST);
    }
    std::time_t now = 1000;
    DnsCache cache;
    std::unique_ptr<CacheListing> listing;
    vo::Looper loop;
    std::unique_ptr<vo::test::BusDouble> bus;
};

// Yields 0 when the reply carries no error code, so 0 stands for success.
vo::u32 code(const vo::message& m) { return m.get<vo::u32>(vo::SYS_ERROR_CODE, 0); }

}  // namespace

TEST_F(ListingFixture, EachRecordDescribesItself) {
    cache.insert(a("One.test", 0x0100000a, 60), now);
    DnsRR mx{N("m.test"), DnsRecord(dns::TYPE_MX, dns::CLASS_IN, 60)};
    mx.record.mx().preference = 7;
    mx.record.mx().exchange = N("mail.test");
    cache.insert(mx, now);
    DnsRR txt{N("t.test"), DnsRecord(dns::TYPE_TXT, dns::CLASS_IN, 60)};
    txt.record.txt() = {"ab", "c"};
    cache.insert(txt, now, false, true);
    cache.insertNegative(N("nx.test"), 300, now);
    // The checks below index the list in insertion order: address, MX, static TXT, then the mark.
    auto list = all();
    ASSERT_EQ(list.size(), 4u);
    // The cache runs on the fixture's clock, but the listing gives expiries as uptime: the seconds
    // left are added to the current uptime. The tolerance of 1 allows for a second passing between
    // the two readings.
    vo::u32 up = vo::getUptime();
    const vo::message& m0 = list[0];
    // The owner keeps the capital letter it was inserted with, although lookups ignore case.
    EXPECT_EQ(m0.get<std::string>(1), "One.test");
    EXPECT_EQ(m0.get<vo::u32>(2), 1u);
    EXPECT_FALSE(m0.get<bool>(3));
    EXPECT_EQ(m0.get<vo::be32>(5).s_addr, 0x0100000au);
    EXPECT_NEAR(double(m0.get<vo::u32>(4)), double(up + 60), 1.0);
    EXPECT_EQ(list[1].get<vo::u32>(9), 7u);
    EXPECT_EQ(list[1].get<std::string>(10), "mail.test.");
    EXPECT_TRUE(list[2].get<bool>(3));
    // Each TXT string is preceded by its length: 2 for "ab", 1 for "c".
    EXPECT_EQ(list[2].get<vo::bytes>(18), (vo::bytes{2, 'a', 'b', 1, 'c'}));
    // The mark: keys 1, 4 and 20 only.
    EXPECT_TRUE(list[3].get<bool>(20));
    EXPECT_EQ(list[3].get<std::string>(1), "nx.test");
    EXPECT_FALSE(list[3].has<vo::u32>(2));
    EXPECT_NEAR(double(list[3].get<vo::u32>(4)), double(up + 300), 1.0);
    // Expired: the seconds left are not below 0.
    now += 100;
    EXPECT_NEAR(double(all()[0].get<vo::u32>(4)), double(up), 1.0);
}

TEST_F(ListingFixture, FlushAddressLookupAndPolicies) {
    cache.insert(a("one.test", 0x0100000a), now);
    cache.insert(a("two.test", 0x0200000a), now);
    vo::message q;
    q.insert<vo::be32>(5, vo::be32{0x0200000a});
    vo::message r = call(CacheListing::CMD_FIND_ADDRESS, q);
    EXPECT_EQ(r.get<std::string>(1), "two.test");
    // Without any policy bits even the read-only address search is denied.
    EXPECT_EQ(code(call(CacheListing::CMD_FIND_ADDRESS, q, 0)), vo::ERR_DENIED);
    // The bit that permits the address search, 0x40, does not permit a flush, which needs 0x200.
    EXPECT_EQ(code(call(CacheListing::CMD_FLUSH, {}, 0x40)), vo::ERR_DENIED);
    EXPECT_EQ(code(call(CacheListing::CMD_FLUSH, {}, 0x200)), 0u);
    EXPECT_EQ(cache.recordCount(), 0u);
    EXPECT_TRUE(all().empty());
    r = call(CacheListing::CMD_FIND_ADDRESS, q);
    EXPECT_EQ(code(r), vo::ERR_NO_OBJECT);
    // The default "x" would show up if the reply had no text key, so this checks that the key is
    // there and empty.
    EXPECT_EQ(r.get<std::string>(vo::SYS_ERROR_TEXT, "x"), "");
    // Read-only on the bus.
    EXPECT_EQ(code(call(vo::CMD_ADDOBJ)), vo::ERR_NOT_SUPPORTED);
}

TEST_F(ListingFixture, SubscribersSeeRecordsComeAndGo) {
    vo::message sub;
    sub.insert<vo::u32>(vo::SYS_SUBSCRIBE_CMD, vo::CMD_OBJ_CHANGED);
    // Subscribed before the insert, so that the arrival of the record is reported as well as its
    // removal.
    call(vo::CMD_SUBSCRIBE, sub);
    cache.insert(a("n.test", 1, 10), now);
    bus->settle();
    auto n = bus->takeNotifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<std::string>(1), "n.test");
    // Expiry is now + 10 and the sweep waits 3 s more, so now + 14 is the first second that
    // removes it. The time is passed in, so the fixture's clock need not move.
    cache.sweep(now + 14);
    bus->settle();
    n = bus->takeNotifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<vo::u32>(vo::OBJ_GONE), 1u);
}

TEST_F(ListingFixture, TeardownOfAPopulatedCacheFreesEachRecordOnce) {
    for (vo::u32 i = 0; i < 300; i++) {
        // 30 and 7 share no factor, so the names repeat only after 210 passes: 300 inserts give
        // 210 names, 90 of them with two addresses. The tree thus has shared parents as well as
        // nodes with several records.
        std::string n = "x" + std::to_string(i % 30) + ".y" + std::to_string(i % 7) + ".test";
        cache.insert(a(n.c_str(), i + 1), now);
        if (i % 50 == 0) cache.insertNegative(N(("gone" + std::to_string(i) + ".test").c_str()), 60, now);
    }
    // Marks are entered in the listing too: 300 addresses and 6 marks on both sides.
    EXPECT_EQ(listing->size(), cache.recordCount());
    // Clearing must also take every record out of the listing, or it would keep pointing at freed
    // objects.
    cache.clear();
    EXPECT_EQ(listing->size(), 0u);
    EXPECT_EQ(cache.nodeCount(), 0u);
    cache.insert(a("again.test", 1), now);  // left for the destructor
}
