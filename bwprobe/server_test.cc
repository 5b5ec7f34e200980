// Handler 1 in the test's own process (no listener: the server is never
// enabled anew here): the settings, their defaults, store record and undo,
// the write policy, and the answers for sessions that do not exist.
#include "server.h"

#include <gtest/gtest.h>

#include "vo/bus/error.h"
#include "vo/store/store.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

namespace bw {
namespace {

// The server is registered as handler 1 on a real loop, and the tests reach it through the bus
// double, or call it directly where no bus command is wanted.
class ServerTest : public votest::TmpRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        loop = std::make_unique<vo::Looper>();
        server = std::make_unique<BandwidthServer>();
        loop->addHandler(1, server.get());
        bus = std::make_unique<vo::test::BusDouble>(*loop);
    }
    void TearDown() override {
        // Takes things down in the reverse order of set-up: the bus double was built on the loop,
        // and the handler must leave the loop before the server it points to is destroyed.
        bus.reset();
        loop->removeHandler(1);
        server.reset();
        loop.reset();
        TmpRootTest::TearDown();
    }
    std::unique_ptr<vo::Looper> loop;
    std::unique_ptr<BandwidthServer> server;
    std::unique_ptr<vo::test::BusDouble> bus;
};

TEST_F(ServerTest, SettingsUndoStoreAndPolicy) {
    message set;
    // Only two of the four settings are sent, so the stored record checked further down also shows
    // that the ones left out keep their values.
    set.insert<bool>(SET_AUTHENTICATE, false);
    set.insert<u32>(SET_UDP_BASE, 4000);
    // Without the write bit: refused, nothing changes.
    auto r = bus->call({1}, vo::CMD_SET, set, {.path = {500}, .policy = 0x40, .user = ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_DENIED);
    r = bus->call({1}, vo::CMD_REMOVEOBJ, [] {
        message m;
        m.insert<u32>(vo::OBJ_ID, 1);
        return m;
    }(), {.path = {500}, .policy = 0x40, .user = ""});
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_DENIED);
    // Reading works even with policy 0. The value still being true proves that the refused change
    // had no effect, and no defaults come back because no flags were sent.
    r = bus->call({1}, vo::CMD_GET, {}, {.path = {500}, .policy = 0, .user = ""});
    ASSERT_TRUE(r && !vo::isError(*r));
    EXPECT_TRUE(r->get<bool>(SET_AUTHENTICATE));
    EXPECT_FALSE(r->has<message>(vo::OBJ_DEFAULTS));
    // With it: changed, stored, undone by the old values, told.
    message sub;
    sub.insert<u32>(vo::SYS_SUBSCRIBE_CMD, vo::CMD_OBJ_CHANGED);
    ASSERT_TRUE(bus->call({1}, vo::CMD_SUBSCRIBE, sub));
    // Drops what is already queued, so that the loop below sees only notifications caused by the
    // change.
    bus->takeNotifications();
    r = bus->call({1}, vo::CMD_SET, set, {.path = {500}, .policy = vo::POLICY_WRITE, .user = ""});
    ASSERT_TRUE(r && !vo::isError(*r));
    auto undos = bus->takeUndos();
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "bandwidth-server changed");
    // The undo entry is itself a set command holding the old values: undoing 4000 sends 2000.
    EXPECT_EQ(undos[0].inverse.get<u32>(vo::SYS_COMMAND), vo::CMD_SET);
    EXPECT_TRUE(undos[0].inverse.get<bool>(SET_AUTHENTICATE));
    EXPECT_EQ(undos[0].inverse.get<u32>(SET_UDP_BASE), 2000u);
    // A store object of the test's own reads the saved record, not the server's fields. The
    // fallback of true makes a missing key fail the first check.
    vo::Store store(SETTINGS_STORE);
    message rec = store.get(SETTINGS_RECORD);
    EXPECT_FALSE(rec.get<bool>(SET_AUTHENTICATE, true));
    EXPECT_EQ(rec.get<u32>(SET_UDP_BASE), 4000u);
    EXPECT_EQ(rec.get<u32>(SET_MAX_SESSIONS), 100u);
    EXPECT_TRUE(rec.get<bool>(SET_ENABLED));
    bool notified = false;
    bus->settle();
    // One matching notification among several is enough, hence the or-assignment.
    for (auto& n : bus->takeNotifications()) notified |= n.get<u32>(SET_UDP_BASE) == 4000;
    EXPECT_TRUE(notified);
    message flags;
    flags.insert<u32>(vo::OBJ_FLAGS, 0x20000005);
    r = bus->call({1}, vo::CMD_GET, flags);
    // With these flags the defaults come as a nested message beside the current values: 2000
    // inside it, 4000 outside.
    message d = r->get<message>(vo::OBJ_DEFAULTS);
    EXPECT_TRUE(d.get<bool>(SET_AUTHENTICATE));
    EXPECT_EQ(d.get<u32>(SET_UDP_BASE), 2000u);
    EXPECT_EQ(r->get<u32>(SET_UDP_BASE), 4000u);
}

TEST_F(ServerTest, SessionsThatDoNotExist) {
    message id;
    id.insert<u32>(vo::OBJ_ID, 7);
    auto r = bus->call({1}, vo::CMD_GETOBJ, id);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_NO_OBJECT);
    EXPECT_EQ(vo::getError(*r), "");
    // Called directly, the lookup of an unknown id gives a message marked as gone.
    message gone = server->getObject(7, 5);
    EXPECT_EQ(gone.get<u32>(vo::OBJ_GONE), 1u);
    r = bus->call({1}, vo::CMD_GETALL);
    EXPECT_TRUE(r->getVector<message>(vo::OBJ_LIST).empty());
    message cont;
    // Listing from the start with no sessions gives an empty list, but continuing after an id that
    // is unknown is an error.
    cont.insert<u32>(vo::OBJ_CONTINUE, 3);
    r = bus->call({1}, vo::CMD_GETALL, cont);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_NO_OBJECT);
    // Removing a session that is already gone counts as success, so a repeated remove does no
    // harm.
    r = bus->call({1}, vo::CMD_REMOVEOBJ, id);
    EXPECT_FALSE(vo::isError(*r));
}

}  // namespace
}  // namespace bw
