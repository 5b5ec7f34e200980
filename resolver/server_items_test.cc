// Server items (handler 4), the servers in use and /rw/resolv.conf, and
// the items' way across an idle stop.
#include "server_items.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "resolv_conf.h"
#include "vo/testing/resolver.h"

using namespace rtest;
using vo::message;
using vo::u32;

namespace {

const vo::Path CONFIG = {ResolverLooper::H_CONFIG};
const vo::Path ITEMS = {ResolverLooper::H_SERVERS};

class ItemsTest : public ResolverTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function; the wrapper ends this
        // one too, before it uses a bus that may not exist.
        ASSERT_NO_FATAL_FAILURE(ResolverTest::SetUp());
        // One static server.
        message m;
        m.insert_vector<message>(cfgkey::STATIC_SERVERS, {entry("192.0.2.1").toMessage()});
        ASSERT_FALSE(vo::isError(call(CONFIG, vo::CMD_SET, m)));
    }

    // Adds an item over the bus, as another program would, and returns the id the map gave it. A
    // refusal is reported without ending the test.
    u32 add(const ServerEntry& e) {
        message r = call(ITEMS, vo::CMD_ADDOBJ, e.toMessage());
        EXPECT_FALSE(vo::isError(r)) << vo::getError(r);
        return r.get<u32>(vo::OBJ_ID);
    }
    void remove(u32 id) {
        message m;
        m.insert<u32>(vo::OBJ_ID, id);
        EXPECT_FALSE(vo::isError(call(ITEMS, vo::CMD_REMOVEOBJ, m)));
    }
    // Reads the dynamic list back through the configuration handler, where it sits under key 11,
    // so the tests see what a client sees and not the internal vector.
    std::vector<ServerEntry> dynamicShown() {
        std::vector<ServerEntry> v;
        for (const message& m : call(CONFIG, vo::CMD_GET).getVector<message>(11)) {
            ServerEntry e;
            e.loadFrom(m);
            v.push_back(e);
        }
        return v;
    }
};

}  // namespace

TEST(ResolvConf, OneLinePerAddress) {
    EXPECT_EQ(resolvConfText({entry("192.0.2.1"), entry("192.0.2.2", "2001:db8::2"),
                              entry("0.0.0.0", "2001:db8::3", 1)}),
              "nameserver 192.0.2.1\n"
              "nameserver 192.0.2.2\n"
              "nameserver 2001:db8::2\n"
              "nameserver 2001:db8::3\n");
    EXPECT_EQ(resolvConfText({}), "");
}

// Walks one set of items through adds and removals, checking after each step that the
// configuration reply, the active servers and the written file agree.
TEST_F(ItemsTest, ExclusiveItemsPushEverythingElseAside) {
    // The last argument is the flags. B has 1 and D has 3, so both have bit 0 set and are
    // exclusive; A and C are plain. C has only an IPv6 address.
    const ServerEntry S = entry("192.0.2.1"), A = entry("198.51.100.1"),
                      B = entry("198.51.100.2", "2001:db8::b", 1), C = entry("0.0.0.0", "2001:db8::c"),
                      D = entry("198.51.100.4", "::", 3);
    struct Step {
        const char* what;
        std::vector<ServerEntry> dynamic, active;
        const char* conf;
    };
    u32 ida = add(A);
    Step s1{"a plain item follows the static server", {A}, {S, A},
            "nameserver 192.0.2.1\nnameserver 198.51.100.1\n"};
    auto check = [&](const Step& s) {
        EXPECT_EQ(dynamicShown(), s.dynamic) << s.what;
        EXPECT_EQ(loop->activeServers(), s.active) << s.what;
        EXPECT_EQ(resolvConf(), s.conf) << s.what;
    };
    check(s1);
    u32 idb = add(B);
    check({"an exclusive item is all that is used; both its addresses listed", {B}, {B},
           "nameserver 198.51.100.2\nnameserver 2001:db8::b\n"});
    // C is accepted and kept in the map although it is not used now; it shows up once the last
    // exclusive item is gone.
    u32 idc = add(C);
    check({"a plain item after it is left out", {B}, {B},
           "nameserver 198.51.100.2\nnameserver 2001:db8::b\n"});
    u32 idd = add(D);
    check({"a second exclusive item joins it", {B, D}, {B, D},
           "nameserver 198.51.100.2\nnameserver 2001:db8::b\nnameserver 198.51.100.4\n"});
    // Removing one exclusive item must not bring A and C back while D remains.
    remove(idb);
    check({"the other exclusive item stays", {D}, {D}, "nameserver 198.51.100.4\n"});
    // Clears the output so far, so that the line looked for below comes from the removal of D.
    takeLines();
    remove(idd);
    check({"without exclusive items: static, then every item", {A, C}, {S, A, C},
           "nameserver 192.0.2.1\nnameserver 198.51.100.1\nnameserver 2001:db8::c\n"});
    // The 0 says that no exclusive item is left; the static list follows, then the dynamic one,
    // each entry as IPv4, IPv6 and flags. The text has to match what updateServers writes letter
    // for letter.
    EXPECT_TRUE(logged("udpate servers 0 [<192.0.2.1,::,0>] [<198.51.100.1,::,0>, <0.0.0.0,2001:db8::c,0>]"));
    remove(ida);
    remove(idc);
    check({"all gone", {}, {S}, "nameserver 192.0.2.1\n"});
}

// Refused requests must leave both the map and the servers in use as they were.
TEST_F(ItemsTest, AddNeedsAnAddressSetIsRefused) {
    // Flags alone do not make an entry valid: both addresses are the unset ones.
    message r = call(ITEMS, vo::CMD_ADDOBJ, entry("0.0.0.0", "::", 1).toMessage());
    EXPECT_EQ(vo::getErrorCode(r), vo::ERR_FAILED);
    EXPECT_EQ(vo::getError(r), "no server address");
    // An empty message loads as an entry without address and meets the same refusal.
    r = call(ITEMS, vo::CMD_ADDOBJ, message());
    EXPECT_EQ(vo::getError(r), "no server address");
    EXPECT_EQ(loop->serverItems().size(), 0u);

    u32 id = add(entry("198.51.100.1"));
    message set = entry("198.51.100.9").toMessage();
    // The set names an existing item, so the refusal is about the command and not about an unknown
    // id.
    set.insert<u32>(vo::OBJ_ID, id);
    EXPECT_EQ(vo::getErrorCode(call(ITEMS, vo::CMD_SETOBJ, set)), vo::ERR_NOT_SUPPORTED);
    message got;
    got.insert<u32>(vo::OBJ_ID, id);
    EXPECT_EQ(call(ITEMS, vo::CMD_GETOBJ, got).get<vo::be32>(1).s_addr, v4("198.51.100.1").raw());
    // Dynamic entries follow the static ones, so the last active server is the item; it still has
    // its first address.
    EXPECT_EQ(loop->activeServers().back(), entry("198.51.100.1"));

    // Changes need policy bit 0x80.
    EXPECT_EQ(vo::getErrorCode(call(ITEMS, vo::CMD_ADDOBJ, entry("198.51.100.5").toMessage(),
                                    withPolicy(0))),
              vo::ERR_DENIED);
    EXPECT_EQ(loop->serverItems().size(), 1u);
}

// Takes the state out of a stopping program and hands it to a new one, which must end up with the
// same items, ids and active servers.
TEST_F(ItemsTest, ItemsComeBackAfterAnIdleStopAndTakeEffect) {
    u32 ida = add(entry("198.51.100.1"));
    u32 idb = add(entry("0.0.0.0", "2001:db8::b", 1));
    // Added and removed again at once, so the saved state must hold two items and not three.
    remove(add(entry("198.51.100.3")));
    // Asked to leave, then stopped by the loader: TERMOK carries the state.
    raise(SIGUSR1);
    bus->settle();
    takeLines();
    bus->peer().send(vo::test::ctrlMsg(vo::TERM));
    bus->settle();
    message blob;
    for (const message& m : bus->controls())
        if (m.get<u32>(vo::SYS_CTRL) == vo::TERMOK) blob = m.get<message>(vo::CTRL_KEY_STATE);
    ASSERT_TRUE(blob.has<message>(ResolverLooper::H_CONFIG)) << blob.dump();
    message state = blob.get<message>(ResolverLooper::H_CONFIG);
    // Both items are saved, the plain one too, though the exclusive one keeps it out of use.
    // Saving only the dynamic list would lose it.
    ASSERT_EQ(state.getVector<message>(11).size(), 2u);
    EXPECT_EQ(lines.front(), "save perm data");

    // The next start: a fresh program under the same root, given the state.
    bus.reset();
    // The bus double was built on the loop, so it is destroyed before the loop it refers to.
    loop.reset();
    loop = std::make_unique<ResolverLooper>();
    bus = std::make_unique<vo::test::BusDouble>(*loop);
    loop->setup();
    bus->settle();
    // Before the state is loaded only the static server is there: it came back by itself, the
    // items did not.
    EXPECT_EQ(loop->activeServers(), (std::vector<ServerEntry>{entry("192.0.2.1")}));
    takeLines();
    loop->config().loadPermData(state);
    EXPECT_EQ(lines.front(), "load perm data");
    ASSERT_EQ(loop->serverItems().size(), 2u);
    EXPECT_EQ(loop->serverItems().findT(ida)->entry, entry("198.51.100.1"));
    EXPECT_EQ(loop->serverItems().findT(idb)->entry, entry("0.0.0.0", "2001:db8::b", 1));
    // Applied at once: the exclusive item is the server in use.
    EXPECT_EQ(loop->activeServers(), (std::vector<ServerEntry>{entry("0.0.0.0", "2001:db8::b", 1)}));
    EXPECT_EQ(resolvConf(), "nameserver 2001:db8::b\n");
    // New items get fresh ids, never those restored.
    u32 idc = add(entry("198.51.100.7"));
    // The restored ids are still taken; a new item with one of them would clash with an entry that
    // clients may already refer to.
    EXPECT_NE(idc, ida);
    EXPECT_NE(idc, idb);
}

// One thread rereads the file without pause while the main thread changes the servers, so a file
// emptied or written in pieces would show up as a text that does not match.
TEST_F(ItemsTest, ReadersNeverSeeAHalfWrittenFile) {
    std::atomic<bool> done{false};
    std::atomic<unsigned> reads{0};
    std::string bad;
    const std::string path = vo::sysPath("/rw/resolv.conf");
    std::thread reader([&] {
        // A whole file starts with the static server and goes on with complete IPv4 lines only. An
        // empty or missing file reads as empty text and fails the match.
        static const std::regex whole("^nameserver 192\\.0\\.2\\.1\n(nameserver [0-9.]+\n)*$");
        while (!done) {
            std::ifstream f(path);
            std::stringstream ss;
            ss << f.rdbuf();
            std::string t = ss.str();
            reads++;
            if (!std::regex_match(t, whole)) {
                bad = t.empty() ? "<empty or missing>" : t;
                return;
            }
        }
    });
    for (int i = 1; i <= 150 && bad.empty(); i++) {
        std::string a = "10.0." + std::to_string(i % 200) + "." + std::to_string(i % 250 + 1);
        u32 id = add(entry(a.c_str()));
        // Every third item stays, so the file both grows and shrinks: i = 1 and 2 are added and
        // removed, i = 3 remains, and 50 items are left after 150 rounds.
        if (i % 3) remove(id);
    }
    // Has to come before the join, as a reader that found nothing wrong loops until it sees this
    // flag.
    done = true;
    reader.join();
    EXPECT_EQ(bad, "");
    EXPECT_GT(reads.load(), 0u);
}
