// Handler 13: the settings' keys and defaults, the CRL store flushed twice
// exactly when key 3 changes, the store record, the undo record and the
// change notification, and the policy of a set.
#include "settings.h"

#include <gtest/gtest.h>

#include "pending.h"
#include "refs.h"
#include "vo/testing/pkistore.h"
#include "vo/bus/error.h"
#include "vo/store/store.h"
#include "vo/testing/busdouble.h"

using namespace pki;
using vo::message;

namespace {

// Runs the real holder on a looper behind a bus double, with PendingCrlStore recording the flushes
// that apply() asks for.
class Settings : public votest::TmpRootTest {
protected:
    Settings() : TmpRootTest("pkiset-") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        // Starts from empty references, so nothing from an earlier test is left; start() adds the
        // holder later.
        refs() = Refs();
        refs().crl = &crl;
    }
    void TearDown() override {
        // The bus double was built on the loop, so it goes first. The references are emptied
        // because settings would otherwise point to a destroyed holder.
        bus.reset();
        holder.reset();
        loop.reset();
        refs() = Refs();
        TmpRootTest::TearDown();
    }
    // Can run again once bus, holder and loop are reset; the new holder then loads what the store
    // contains.
    void start() {
        loop = std::make_unique<vo::Looper>();
        holder = std::make_unique<CertSettingsHolder>();
        refs().settings = holder.get();
        loop->addHandler(SETTINGS_HANDLER, holder.get());
        holder->init();
        bus = std::make_unique<vo::test::BusDouble>(*loop);
        // Subscribes as path 700, so that a set sent from path 500 yields a notification to
        // inspect.
        message sub;
        sub.insert<u32>(vo::SYS_SUBSCRIBE_CMD, vo::CMD_OBJ_CHANGED);
        auto r = bus->call({SETTINGS_HANDLER}, vo::CMD_SUBSCRIBE, sub, {.path = {700}, .policy = vo::POLICY_ALL, .user = ""});
        ASSERT_TRUE(r && !vo::isError(*r));
    }
    message set(std::initializer_list<std::pair<u32, u32>> u32s, std::initializer_list<std::pair<u32, bool>> bools = {},
                u32 policy = vo::POLICY_ALL) {
        message m;
        for (auto [k, v] : u32s) m.insert<u32>(k, v);
        for (auto [k, v] : bools) m.insert<bool>(k, v);
        auto r = bus->call({SETTINGS_HANDLER}, vo::CMD_SET, m, {.path = {500}, .policy = policy, .user = ""});
        // A missing reply becomes an error message, so callers need no separate check for it.
        return r ? *r : vo::failedMsg("no reply");
    }
    message stored() {
        // Reads record 0 through a store object of its own, so the checks see what was written and
        // not the holder's copy.
        vo::Store s(SETTINGS_STORE);
        return s.get(0);
    }

    PendingCrlStore crl;
    std::unique_ptr<vo::Looper> loop;
    std::unique_ptr<CertSettingsHolder> holder;
    std::unique_ptr<vo::test::BusDouble> bus;
};

TEST_F(Settings, DefaultsAndStoredValuesAreServed) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto g = bus->call({SETTINGS_HANDLER}, vo::CMD_GET);
    ASSERT_TRUE(g);
    // The fallback is the opposite of the default, so a key missing from the reply fails too.
    EXPECT_FALSE(g->get<bool>(SET_CRL_SWITCH_1, true));
    EXPECT_FALSE(g->get<bool>(SET_CRL_SWITCH_2, true));
    EXPECT_EQ(g->get<u32>(SET_CRL_IN_RAM), 1u);
    // A record whose key 3 is absent keeps the default; the others load.
    bus.reset();
    // The first holder goes before the record is written, so that the second start() has to load
    // it.
    holder.reset();
    loop.reset();
    {
        vo::Store s(SETTINGS_STORE);
        message rec;
        rec.insert<bool>(SET_CRL_SWITCH_2, true);
        ASSERT_TRUE(s.set(0, rec));
    }
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(holder->get()->crlSwitch2);
    EXPECT_EQ(holder->get()->crlInRam, 1u);
    EXPECT_TRUE(crl.calls().empty());  // loading flushes nothing
}

TEST_F(Settings, KeyThreeChangedFlushesTwiceOtherwiseNever) {
    ASSERT_NO_FATAL_FAILURE(start());
    // 1 -> 0: out of the old place, into the new.
    message r = set({{SET_CRL_IN_RAM, 0}});
    EXPECT_FALSE(vo::isError(r));
    // Each entry shows the value at the time of its call, so this order proves old place first,
    // new place second.
    EXPECT_EQ(crl.calls(), (std::vector<std::string>{"flushCrls crlInRam=1", "flushCrls crlInRam=0"}));
    // The fallback 9 is neither setting, so an absent key cannot pass for 0.
    EXPECT_EQ(stored().get<u32>(SET_CRL_IN_RAM, 9), 0u);
    auto undos = bus->takeUndos();
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "item changed");
    EXPECT_EQ(undos[0].inverse.get<u32>(vo::SYS_COMMAND), vo::CMD_SET);
    // The undo carries the old value 1, while the notification below carries the new value 0.
    EXPECT_EQ(undos[0].inverse.get<u32>(SET_CRL_IN_RAM), 1u);
    auto notes = bus->takeNotifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].get<u32>(SET_CRL_IN_RAM), 0u);

    // The same value, or only keys 1 and 2: stored, nothing flushed.
    crl.clearCalls();
    EXPECT_FALSE(vo::isError(set({{SET_CRL_IN_RAM, 0}})));
    EXPECT_FALSE(vo::isError(set({}, {{SET_CRL_SWITCH_1, true}, {SET_CRL_SWITCH_2, true}})));
    EXPECT_TRUE(crl.calls().empty());
    EXPECT_TRUE(stored().get<bool>(SET_CRL_SWITCH_1));
    EXPECT_TRUE(stored().get<bool>(SET_CRL_SWITCH_2));
    // Both sets leave an undo record, even the first one, which repeats the stored value.
    EXPECT_EQ(bus->takeUndos().size(), 2u);

    // 0 -> 1 flushes twice again.
    EXPECT_FALSE(vo::isError(set({{SET_CRL_IN_RAM, 1}})));
    EXPECT_EQ(crl.calls(), (std::vector<std::string>{"flushCrls crlInRam=0", "flushCrls crlInRam=1"}));
}

TEST_F(Settings, ChangesNeedPolicyBit80ReadsNone) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Policy 0 lacks the needed bit: the set is refused before apply() can flush, and neither a
    // record nor an undo appears.
    message r = set({{SET_CRL_IN_RAM, 0}}, {}, 0);
    EXPECT_EQ(vo::getErrorCode(r), vo::ERR_DENIED);
    EXPECT_EQ(vo::getError(r), "");
    EXPECT_TRUE(crl.calls().empty());
    EXPECT_FALSE(stored().has<u32>(SET_CRL_IN_RAM));
    auto g = bus->call({SETTINGS_HANDLER}, vo::CMD_GET, {}, {.path = {500}, .policy = 0, .user = ""});
    ASSERT_TRUE(g);
    EXPECT_FALSE(vo::isError(*g));
    // The same policy may read, and the default 1 shows that the refused set left the live object
    // alone too.
    EXPECT_EQ(g->get<u32>(SET_CRL_IN_RAM), 1u);
    EXPECT_TRUE(bus->takeUndos().empty());
}

}  // namespace
