// Static data in the road of a query: static records of the cache, the
// match list (patterns, names that are not to exist, forwarding to an
// address or to a forward-to name looked up by a child query), and the
// forwarding loops that must end.
#include <gtest/gtest.h>

#include "local_result.h"
#include "resolver_looper.h"
#include "vo/testing/resolver.h"

using namespace rtest;
using vo::message;
using vo::u32;

namespace {

const vo::Path CONFIG = {ResolverLooper::H_CONFIG};

DnsName dn(const char* t) { return *nameFromText(t); }

message named(const std::string& name) {
    message m;
    m.insert<std::string>(localkey::NAME, name);
    return m;
}

StaticData fwd(const char* name, const char* to, const char* addr = "0.0.0.0") {
    StaticData e;
    e.name = name;
    e.type = dns::TYPE_FWD;
    e.data = to;
    e.ipv4 = v4(addr);
    return e;
}

class StaticRoad : public ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        // Short timeouts: 10 ms a server, 100 ms a query.
        message m;
        m.insert<u32>(cfgkey::SERVER_TIMEOUT, 10);
        m.insert<u32>(cfgkey::QUERY_TIMEOUT, 100);
        ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, m)));
        takeLines();
    }
    std::vector<StaticData>& list() { return loop->staticEntries().matchList(); }
    void cacheA(const char* name, const char* addr, bool isStatic = false) {
        DnsRR rr{dn(name), DnsRecord(dns::TYPE_A, dns::CLASS_IN, 3600)};
        rr.record.ipv4() = v4(addr);
        loop->cache().insert(rr, loop->listener().now, false, isStatic);
    }
    // Command 3 for `name`: the reply's error code (0 on success) and its
    // first address.
    std::pair<u32, std::string> resolveA(const std::string& name) {
        message r = call({}, ResolverLooper::CMD_RESOLVE, named(name));
        if (vo::isError(r)) return {vo::getErrorCode(r), ""};
        return {0, vo::IPAddr(r.get<vo::be32>(localkey::ADDRESS).s_addr).str()};
    }
    bool sawLine(const std::string& text) {
        for (const std::string& l : takeLines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

TEST_F(StaticRoad, StaticDataAnswersAloneAndTheMatchListComesFirst) {
    // A static TXT asked as A: no answer, result code 0 (for a bus command
    // "no appropriate record"), and no upstream asked.
    DnsRR txt{dn("txt.zz"), DnsRecord(dns::TYPE_TXT, dns::CLASS_IN, 600)};
    txt.record.txt().push_back("hello");
    loop->cache().insert(txt, loop->listener().now, false, true);
    EXPECT_EQ(resolveA("txt.zz"), (std::pair<u32, std::string>{ERR_DNS_NO_RECORD, ""}));
    EXPECT_FALSE(logged("no dns server"));
    // The same without static data goes upstream (none here).
    EXPECT_EQ(resolveA("other.zz").first, ERR_DNS_SERVER_FAILURE);
    EXPECT_TRUE(sawLine("no dns server"));

    // The match list: a pattern answering with the asked name as owner, a
    // name that is not to exist, entries passed over when disabled or of
    // another type.  Letter case counts.
    StaticData re;
    re.regex = "^r[0-9]+\\.zz$";
    re.type = dns::TYPE_A;
    re.ipv4 = v4("10.1.1.1");
    std::string err = "bad regexp";
    ASSERT_TRUE(re.compile(&err)) << err;
    StaticData off = re;
    off.disabled = true;
    off.ipv4 = v4("10.9.9.9");
    StaticData six = re;
    six.type = dns::TYPE_AAAA;
    StaticData nx;
    nx.name = "blocked.zz";
    nx.type = dns::TYPE_NXDOMAIN;
    list() = {off, six, re, nx};
    cacheA("r7.zz", "10.2.2.2");  // the match list wins over the cache
    struct Case {
        const char* name;
        u32 code;
        const char* addr;
    } cases[] = {
        {"r7.zz", 0, "10.1.1.1"},
        {"r12.zz", 0, "10.1.1.1"},
        {"blocked.zz", ERR_DNS_NO_NAME, ""},
        {"Blocked.zz", ERR_DNS_SERVER_FAILURE, ""},
        {"rx.zz", ERR_DNS_SERVER_FAILURE, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveA(c.name), (std::pair<u32, std::string>{c.code, c.addr})) << c.name;
    EXPECT_EQ(loop->queryCount(), 0u);
}

TEST_F(StaticRoad, ForwardingToAnAddressOrToANameWithACachedAddress) {
    // Nothing answers on these addresses: the attempts go there, port 53.
    list() = {fwd("to-addr.zz", "", "127.83.0.1"), fwd("to-name.zz", "gw.zz")};
    cacheA("gw.zz", "127.83.0.2");
    EXPECT_EQ(resolveA("to-addr.zz").first, ERR_DNS_SERVER_FAILURE);
    EXPECT_TRUE(sawLine("q to-addr.zz.:A:1: send udp:127.83.0.1:53"));
    EXPECT_EQ(resolveA("to-name.zz").first, ERR_DNS_SERVER_FAILURE);
    std::vector<std::string> l = takeLines();
    bool sent = false;
    for (const std::string& s : l)
        sent = sent || (s.find("to-name.zz.:A:") != std::string::npos &&
                        s.find("send udp:127.83.0.2:53") != std::string::npos);
    EXPECT_TRUE(sent);
    // The child lookup of gw.zz asked nobody: it came from the cache.
    for (const std::string& s : l) EXPECT_EQ(s.find("gw.zz.:A:"), std::string::npos) << s;
    EXPECT_EQ(loop->queryCount(), 0u);
}

TEST_F(StaticRoad, ForwardToNamesWithoutAddressOrForwardingToEachOtherFail) {
    // gw.zz is unknown and no server is configured: the lookup fails, so
    // does the query.  a.zz and b.zz forward to each other: the loop is
    // found and both end with a server failure.
    list() = {fwd("x.zz", "gw.zz"), fwd("a.zz", "b.zz"), fwd("b.zz", "a.zz"), fwd("self.zz", "self.zz")};
    for (const char* name : {"x.zz", "a.zz", "b.zz", "self.zz"}) {
        EXPECT_EQ(resolveA(name).first, ERR_DNS_SERVER_FAILURE) << name;
        EXPECT_EQ(loop->queryCount(), 0u) << name;
    }
    unsigned loops = 0;
    for (const std::string& l : takeLines()) loops += l.find(": forwarding loop") != std::string::npos;
    EXPECT_EQ(loops, 3u);  // a.zz, b.zz and self.zz
}

TEST_F(StaticRoad, QueriesForwardingToOneNameWaitForOneLookup) {
    // A server nobody answers: the lookup of gw.zz waits for it, and both
    // queries wait for the lookup; its failure fails both, and nothing is
    // left behind.
    message m;
    m.insert_vector<message>(cfgkey::STATIC_SERVERS, {entry("127.83.0.9").toMessage()});
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, m)));
    list() = {fwd("one.zz", "gw.zz"), fwd("two.zz", "gw.zz")};
    u32 r1 = bus->post({}, ResolverLooper::CMD_RESOLVE, named("one.zz"));
    u32 r2 = bus->post({}, ResolverLooper::CMD_RESOLVE, named("two.zz"));
    bus->settle();
    EXPECT_EQ(loop->queryCount(), 3u);
    ASSERT_TRUE(bus->runUntil([&] { return loop->queryCount() == 0; }, 5000));
    for (u32 r : {r1, r2}) {
        std::optional<message> rep = bus->takeReply(r);
        ASSERT_TRUE(rep.has_value());
        EXPECT_EQ(vo::getErrorCode(*rep), ERR_DNS_SERVER_FAILURE);
    }
    // One lookup went upstream.
    unsigned sends = 0;
    for (const std::string& s : takeLines()) sends += s.find("gw.zz.:A:") != std::string::npos &&
                                                      s.find(": send udp:127.83.0.9:53") != std::string::npos;
    EXPECT_EQ(sends, 5u);
}

namespace {

// The information stream shown (level 0): the lines of intake and
// completion are written.
class InfoLines : public StaticRoad {
protected:
    void before() override { setenv("VO_LOG_LEVEL", "0", 1); }
    void TearDown() override {
        StaticRoad::TearDown();
        unsetenv("VO_LOG_LEVEL");
    }
};

}  // namespace

TEST_F(InfoLines, LocalQueriesWriteTheirStartAndCompletion) {
    cacheA("host.zz", "10.0.0.1");
    EXPECT_EQ(resolveA("host.zz"), (std::pair<u32, std::string>{0, "10.0.0.1"}));
    std::vector<std::string> l = takeLines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], "cmd_resolve: host.zz");
    EXPECT_EQ(l[2], "local query: #1 host.zz. A");
    EXPECT_EQ(l[3], "q host.zz.:A:1: done reqs:0 dur:0 " + rcodeName(0));
    EXPECT_EQ(l[4], "done query: #1 host.zz 10.0.0.1");
    // A failure names its error.
    EXPECT_EQ(resolveA("none.zz").first, ERR_DNS_SERVER_FAILURE);
    l = takeLines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "done query: #1 dns server failure");
}

TEST_F(StaticRoad, MutedInformationStreamWritesNoQueryLines) {
    cacheA("host.zz", "10.0.0.1");
    EXPECT_EQ(resolveA("host.zz").first, 0u);
    std::vector<std::string> l = takeLines();
    ASSERT_EQ(l.size(), 2u);  // the command's own lines only
    EXPECT_EQ(l[0], "cmd_resolve: host.zz");
    EXPECT_EQ(l[1].substr(0, 5), "xxx: ");
}
