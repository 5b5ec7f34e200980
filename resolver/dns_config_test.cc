// The configuration object "dns" and its holder (handler 2): keys and
// defaults, the two checks, what applying puts into effect, the stored
// record, and command 5.
#include "dns_config.h"

#include <gtest/gtest.h>

#include "vo/testing/resolver.h"
#include "vo/store/store.h"

using namespace rtest;
using vo::message;
using vo::u32;

namespace {

const vo::Path CONFIG = {ResolverLooper::H_CONFIG};

// Encodes an element of key 10 through ServerEntry::toMessage(), the same code the resolver uses.
// What the single keys look like is checked separately, in FirstTwoServersAndTheList.
message server(const char* a4, const char* a6 = "::", u32 flags = 0) {
    return entry(a4, a6, flags).toMessage();
}

// Inserts key 10 even for an empty list, which loadFrom() tells apart from a message without the
// key: the first empties the static servers, the second leaves them alone.
message withServers(std::vector<message> list) {
    message m;
    m.insert_vector<message>(cfgkey::STATIC_SERVERS, std::move(list));
    return m;
}

// A change of a single setting; the keys it lacks leave the other settings as they are.
message set1(u32 key, u32 value) {
    message m;
    m.insert<u32>(key, value);
    return m;
}

vo::be32 be(const char* a) { return vo::be32{v4(a).raw()}; }

}  // namespace

// ---------------------------------------------------------------- the object

TEST(DnsConfigObject, DefaultsAndWhatEachFormHolds) {
    DnsConfig c;
    message got;
    c.saveTo(got, vo::FLAGS_DEFAULT);
    // Where a fallback is passed to get(), here and for keys 5, 16 and 17, it differs from the
    // expected value, so that a missing key fails the test instead of matching by chance.
    EXPECT_EQ(got.get<bool>(3, true), false);
    EXPECT_EQ(got.get<u32>(4), 2048u);
    EXPECT_EQ(got.get<u32>(5, 99), 0u);  // nothing counted outside the program
    EXPECT_EQ(got.get<u32>(6), 604800u);
    EXPECT_EQ(got.get<u32>(9), 4096u);
    EXPECT_EQ(got.get<u32>(12), 2000u);
    EXPECT_EQ(got.get<u32>(13), 10000u);
    EXPECT_EQ(got.get<u32>(14), 100u);
    EXPECT_EQ(got.get<u32>(15), 20u);
    EXPECT_EQ(got.get<std::string>(16, "x"), "");
    EXPECT_EQ(got.get<bool>(17, true), false);
    EXPECT_TRUE(got.hasVector<message>(10));
    EXPECT_TRUE(got.hasVector<message>(11));
    // Without static servers none of the four short keys is written, although the empty key 10 is.
    EXPECT_FALSE(got.has<vo::be32>(1) || got.has<vo::Addr6>(7) || got.has<vo::be32>(2) ||
                 got.has<vo::Addr6>(8));

    message stored;
    c.saveTo(stored, vo::FLAGS_STORE);
    EXPECT_FALSE(stored.hasVector<message>(11));
    EXPECT_TRUE(stored.has<u32>(5));
    // With key 11 taken out, the shown and the stored form have to be equal, so the dynamic list
    // is their only difference.
    got.removeVector<message>(11);
    EXPECT_EQ(stored, got);
}

// The three servers cover IPv4 with flags, IPv6 only, and both addresses. The last one stands
// third on purpose: the short keys end at the second, so its two addresses can be seen only in key
// 10.
TEST(DnsConfigObject, FirstTwoServersAndTheList) {
    DnsConfig c;
    c.staticServers = {entry("192.0.2.1", "::", 1), entry("0.0.0.0", "2001:db8::2"),
                       entry("192.0.2.3", "2001:db8::3")};
    message m;
    c.saveTo(m, vo::FLAGS_DEFAULT);
    EXPECT_EQ(m.get<vo::be32>(1), be("192.0.2.1"));
    EXPECT_FALSE(m.has<vo::Addr6>(7));
    EXPECT_FALSE(m.has<vo::be32>(2));  // the second has only an IPv6 address
    EXPECT_EQ(m.get<vo::Addr6>(8), v6("2001:db8::2").addr());
    std::vector<message> list = m.getVector<message>(10);
    ASSERT_EQ(list.size(), 3u);
    // Each entry: key 1 unless only IPv6 is set, key 2 when IPv6 is set,
    // key 3 when there are flags.
    EXPECT_EQ(list[0], server("192.0.2.1", "::", 1));
    EXPECT_FALSE(list[1].has<vo::be32>(1));
    EXPECT_EQ(list[2].get<vo::be32>(1), be("192.0.2.3"));
    EXPECT_EQ(list[2].get<vo::Addr6>(2), v6("2001:db8::3").addr());
    EXPECT_FALSE(list[2].has<u32>(3));
    // An entry without any address is written as IPv4 0.0.0.0.
    EXPECT_TRUE(ServerEntry().toMessage().has<vo::be32>(1));
}

// Each case loads one message over the same two servers. The first has flags of 1, which shows
// whether an entry was changed in place, keeping its flags, or built anew.
TEST(DnsConfigObject, ReadingRebuildsTheStaticList) {
    const std::vector<ServerEntry> before = {entry("192.0.2.1", "::", 1), entry("192.0.2.2")};
    auto a6 = [](const char* s) { return v6(s).addr(); };
    struct Case {
        const char* name;
        message in;
        std::vector<ServerEntry> after;
    };
    std::vector<Case> cases;
    {
        message m;
        m.insert<vo::Addr6>(7, a6("2001:db8::7"));
        cases.push_back({"key 7 alone changes nothing", m, before});
    }
    {
        message m;
        m.insert<vo::be32>(1, be("198.51.100.1"));
        m.insert<vo::Addr6>(7, a6("2001:db8::7"));
        cases.push_back({"keys 1 and 7: the first server IPv6 only, its flags kept", m,
                         {entry("0.0.0.0", "2001:db8::7", 1), entry("192.0.2.2")}});
    }
    {
        message m;
        m.insert<vo::be32>(1, be("198.51.100.1"));
        cases.push_back({"key 1: the first server, the second kept", m,
                         {entry("198.51.100.1", "::", 1), entry("192.0.2.2")}});
    }
    {
        message m;
        m.insert<vo::be32>(2, be("0.0.0.0"));
        cases.push_back({"key 2 of 0.0.0.0 drops the second", m, {entry("192.0.2.1", "::", 1)}});
    }
    {
        message m;
        m.insert<vo::be32>(2, be("198.51.100.2"));
        m.insert<vo::Addr6>(8, a6("2001:db8::8"));
        cases.push_back({"keys 2 and 8", m, {entry("192.0.2.1", "::", 1), entry("0.0.0.0", "2001:db8::8")}});
    }
    {
        message m = withServers({server("203.0.113.1"), server("203.0.113.2", "::", 1),
                                 server("203.0.113.3")});
        // The server made from this key is lost when key 10 is read, and the flags of 1 from the
        // old first server go with it.
        m.insert<vo::be32>(1, be("198.51.100.1"));
        cases.push_back({"key 10 replaces the list after keys 1 and 2", m,
                         {entry("203.0.113.1"), entry("203.0.113.2", "::", 1), entry("203.0.113.3")}});
    }
    {
        message m = withServers({});
        cases.push_back({"an empty key 10 empties it", m, {}});
    }
    {
        message m;
        // Both keys carry something the object does not hold, so reading either list would show in
        // the comparison below.
        m.insert_vector<message>(11, {server("203.0.113.9")});
        m.insert<u32>(5, 1);
        cases.push_back({"keys 11 and 5 are never read", m, before});
    }
    for (const Case& c : cases) {
        DnsConfig cfg;
        cfg.staticServers = before;
        cfg.loadFrom(c.in, vo::FLAGS_DEFAULT);
        EXPECT_EQ(cfg.staticServers, c.after) << c.name;
        EXPECT_TRUE(cfg.dynamicServers.empty()) << c.name;
    }
}

TEST(DnsConfigObject, ChecksAndServerTexts) {
    // A null refusal means that the object passes. The limits themselves are covered: 63 fails and
    // 64 passes, and a timeout of 1 ms is enough. There is no upper limit on the packet size in
    // check().
    struct Case {
        u32 udp, server, query;
        const char* refusal;
    } cases[] = {
        {63, 2000, 10000, "max-udp-packet-size must be >= 64"},
        {0, 2000, 10000, "max-udp-packet-size must be >= 64"},
        {64, 2000, 10000, nullptr},
        {64, 0, 10000, "timeouts have to be > 0"},
        {64, 2000, 0, "timeouts have to be > 0"},
        {65535, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        DnsConfig cfg;
        cfg.maxUdpSize = c.udp;
        cfg.serverTimeout = c.server;
        cfg.queryTimeout = c.query;
        message r = DnsConfigHolder::check(cfg);
        if (c.refusal) {
            EXPECT_EQ(vo::getErrorCode(r), vo::ERR_FAILED) << c.udp;
            EXPECT_EQ(vo::getError(r), c.refusal) << c.udp;
        } else {
            EXPECT_FALSE(vo::isError(r)) << c.udp;
        }
    }
    EXPECT_EQ(serverListText({entry("10.0.0.1"), entry("0.0.0.0", "2001:db8::1", 1)}),
              "[<10.0.0.1,::,0>, <0.0.0.0,2001:db8::1,1>]");
    EXPECT_EQ(serverListText({}), "[]");
}

// ---------------------------------------------------------------- the holder

class HolderTest : public ResolverTest {};

TEST_F(HolderTest, GetShowsUsedAndDynamicKeysTheStoreOnlyUsed) {
    message got = call(CONFIG, vo::CMD_GET);
    EXPECT_TRUE(got.has<u32>(5));
    EXPECT_TRUE(got.hasVector<message>(11));
    EXPECT_EQ(got.get<u32>(9), 4096u);
    // A set writes record 0: with key 5, without key 11.
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, set1(4, 4096))));
    message rec;
    // Read straight from the store under the handler's path, past the handler, to see what the set
    // really wrote.
    ASSERT_TRUE(vo::Store(DnsConfigHolder::PATH).get(0, rec));
    EXPECT_TRUE(rec.has<u32>(5));
    EXPECT_FALSE(rec.hasVector<message>(11));
    EXPECT_EQ(rec.get<u32>(4), 4096u);
    // 4096 KiB are 4194304 bytes; the cache takes its limit in bytes.
    EXPECT_EQ(loop->cache().limit(), 4096u * 1024);
}

TEST_F(HolderTest, RefusedChangesLeaveEverythingAsItWas) {
    // An accepted change comes first, so that record 0 exists and holds 1232. A refusal that fell
    // back to the default would show as 4096 and be told apart from one that keeps the old value.
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, set1(9, 1232))));
    const unsigned openings = loop->listener().openings();
    const message shown = fields(call(CONFIG, vo::CMD_GET));
    struct Case {
        u32 key, value;
        const char* text;
    } cases[] = {
        {9, 63, "max-udp-packet-size must be >= 64"},
        {12, 0, "timeouts have to be > 0"},
        {13, 0, "timeouts have to be > 0"},
    };
    for (const Case& c : cases) {
        message r = call(CONFIG, vo::CMD_SET, set1(c.key, c.value));
        EXPECT_EQ(vo::getError(r), c.text);
        EXPECT_EQ(vo::getErrorCode(r), vo::ERR_FAILED);
    }
    // The check comes before any effect, so the three refused changes must not have reopened the
    // listeners.
    EXPECT_EQ(loop->listener().openings(), openings);
    EXPECT_EQ(loop->listener().lastOpening().packetSize, 1232u);
    EXPECT_EQ(fields(call(CONFIG, vo::CMD_GET)), shown);
    message rec;
    ASSERT_TRUE(vo::Store(DnsConfigHolder::PATH).get(0, rec));
    EXPECT_EQ(rec.get<u32>(9), 1232u);

    // The smallest accepted size, this time through the whole set path and on to the listeners.
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, set1(9, 64))));
    EXPECT_EQ(loop->listener().lastOpening(), (DnsListener::Opening{false, false, 0, 64}));
}

TEST_F(HolderTest, ChangesNeedPolicyBit0x80) {
    // The requests below are valid in themselves, so a denial can come only from the policy. The
    // count of openings shows that a denied command did not run.
    const unsigned openings = loop->listener().openings();
    message hotspot;
    hotspot.insert<bool>(vo::OBJ_DISABLED, false);
    hotspot.insert<u32>(8, 5300);
    EXPECT_EQ(vo::getErrorCode(call(CONFIG, vo::CMD_SET, set1(9, 512), withPolicy(0))), vo::ERR_DENIED);
    // 0x7f has the seven lower bits set and lacks only 0x80, so no other bit can stand in for it.
    EXPECT_EQ(vo::getErrorCode(call(CONFIG, cfgkey::CMD_HOTSPOT, hotspot, withPolicy(0x7f))),
              vo::ERR_DENIED);
    EXPECT_EQ(loop->listener().openings(), openings);
    // Reads need nothing.
    EXPECT_FALSE(vo::isError(call(CONFIG, vo::CMD_GET, {}, withPolicy(0))));
}

TEST_F(HolderTest, ApplyingPutsTheObjectIntoEffect) {
    message m = withServers({server("192.0.2.53")});
    m.insert<bool>(3, true);
    m.insert<u32>(4, 100);
    m.insert<u32>(9, 1400);
    m.insert<std::string>(16, "https://doh.example/dns-query");
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, m)));
    EXPECT_EQ(loop->listener().lastOpening(), (DnsListener::Opening{true, false, 0, 1400}));
    EXPECT_EQ(setups().back(), 0u);
    // 100 KiB, that is 102400 bytes.
    EXPECT_EQ(loop->cache().limit(), 100u * 1024);
    EXPECT_EQ(loop->activeServers(), (std::vector<ServerEntry>{entry("192.0.2.53")}));
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.53\n");
    EXPECT_EQ(loop->doh().url(), "https://doh.example/dns-query");
    EXPECT_FALSE(loop->doh().verify());
    // The count to compare with: changing the TTL must leave it alone, and changing the verify
    // flag must raise it by exactly one, with the URL staying the same.
    const unsigned dohChanges = loop->doh().changes();
    // The DoH client hears only of changes of the URL or the flag.
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, set1(6, 3600))));
    EXPECT_EQ(loop->doh().changes(), dohChanges);
    message verify;
    verify.insert<bool>(17, true);
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, verify)));
    EXPECT_EQ(loop->doh().changes(), dohChanges + 1);
    EXPECT_TRUE(loop->doh().verify());
}

TEST_F(HolderTest, HotspotCommandReopensAndSurvivesChanges) {
    message on;
    on.insert<bool>(vo::OBJ_DISABLED, false);
    // In this command key 8 is the port; in the configuration object the same number is the IPv6
    // address of the second server.
    on.insert<u32>(8, 5300);
    message r = call(CONFIG, cfgkey::CMD_HOTSPOT, on);
    EXPECT_FALSE(vo::isError(r));
    EXPECT_EQ(loop->listener().lastOpening(), (DnsListener::Opening{false, true, 5300, 4096}));
    // A configuration change keeps the hotspot (the object copies it).
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, set1(9, 1000))));
    // The hotspot flag and port 5300 come from the live object that the command changed, the
    // packet size of 1000 from the set.
    EXPECT_EQ(loop->listener().lastOpening(), (DnsListener::Opening{false, true, 5300, 1000}));
    // Nothing of it is stored or shown.
    message rec;
    ASSERT_TRUE(vo::Store(DnsConfigHolder::PATH).get(0, rec));
    message plain;
    DnsConfig().saveTo(plain, vo::FLAGS_STORE);
    // Sizes are compared rather than contents, because key 9 differs: 1000 in the record, 4096 in
    // a default object.
    EXPECT_EQ(rec.size(), plain.size());
    // OBJ_DISABLED absent means disabled.
    call(CONFIG, cfgkey::CMD_HOTSPOT, {});
    // An empty command also takes the port back to 0, while the packet size of the last set stays.
    EXPECT_EQ(loop->listener().lastOpening(), (DnsListener::Opening{false, false, 0, 1000}));
    // Other unknown commands stay unknown.
    EXPECT_EQ(vo::getErrorCode(call(CONFIG, 77)), vo::ERR_NOT_SUPPORTED);
}

TEST_F(HolderTest, SubscribersHearOfChanges) {
    vo::test::Sender s;
    s.path = {800};
    message sub;
    sub.insert<u32>(vo::SYS_SUBSCRIBE_CMD, vo::CMD_OBJ_CHANGED);
    call(CONFIG, vo::CMD_SUBSCRIBE, sub, s);
    // Takes away what has gathered so far, so that the notifications read below come from the set.
    bus->takeNotifications();
    ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, set1(14, 50))));
    bus->settle();
    auto notes = bus->takeNotifications();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().get<u32>(14), 50u);
    // Subscribers get the shown form of the object, which has key 11, and not the stored one.
    EXPECT_TRUE(notes.back().hasVector<message>(11));
}

// ---------------------------------------------------------------- stored configurations

class StoredRefusedTest : public ResolverTest {
protected:
    // The record has to be in the store before the resolver loads its configuration. Remote access
    // and a server are set besides the bad packet size, so that taking over even a part of the
    // refused object would show in the test.
    void before() override {
        message rec;
        DnsConfig bad;
        bad.allowRemote = true;
        bad.maxUdpSize = 63;
        bad.staticServers = {entry("192.0.2.99")};
        bad.saveTo(rec, vo::FLAGS_STORE);
        stored = rec;
        ASSERT_TRUE(vo::Store(DnsConfigHolder::PATH).set(0, rec));
        // Starts here to catch what the load prints; the test ends the capture with
        // GetCapturedStdout().
        testing::internal::CaptureStdout();
    }
    message stored;
};

TEST_F(StoredRefusedTest, DefaultsReplaceItAndAreApplied) {
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error: while loading config from store: max-udp-packet-size must be >= 64 (" +
                       std::to_string(vo::ERR_FAILED) + ")"),
              std::string::npos)
        << out;
    // Opened for port 53 by the start, then closed by the defaults.
    EXPECT_EQ(loop->listener().openings(), 2u);
    EXPECT_EQ(loop->listener().lastOpening(), (DnsListener::Opening{false, false, 0, 4096}));
    EXPECT_TRUE(loop->activeServers().empty());
    EXPECT_EQ(resolvConf(), "");
    message got = call(CONFIG, vo::CMD_GET);
    EXPECT_EQ(got.get<u32>(9), 4096u);
    EXPECT_FALSE(got.get<bool>(3));
    // The record stays for the user to see and mend.
    message rec;
    ASSERT_TRUE(vo::Store(DnsConfigHolder::PATH).get(0, rec));
    // Applying the defaults at start does not write them: the record still equals what before()
    // stored, packet size 63 included.
    EXPECT_EQ(rec, stored);
}

class StoredTest : public ResolverTest {
protected:
    void before() override {
        DnsConfig cfg;
        cfg.allowRemote = true;
        cfg.maxUdpSize = 1232;
        // One server of each address family, to follow both through the stored record into the
        // active list and the resolv.conf text.
        cfg.staticServers = {entry("192.0.2.1"), entry("0.0.0.0", "2001:db8::53")};
        message rec;
        cfg.saveTo(rec, vo::FLAGS_STORE);
        ASSERT_TRUE(vo::Store(DnsConfigHolder::PATH).set(0, rec));
    }
};

TEST_F(StoredTest, LoadedAndApplied) {
    EXPECT_EQ(loop->listener().lastOpening(), (DnsListener::Opening{true, false, 0, 1232}));
    // The servers appear in the order of the static list, whatever their address family.
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\nnameserver 2001:db8::53\n");
    EXPECT_EQ(loop->activeServers().size(), 2u);
    // Each server is written as serverText() does it: IPv4 address, IPv6 address, flags. The unset
    // address shows as :: or 0.0.0.0.
    EXPECT_TRUE(logged("udpate servers 0 [<192.0.2.1,::,0>, <0.0.0.0,2001:db8::53,0>] []"));
}
