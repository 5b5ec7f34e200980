// Item manager's bus face: gets, subscriptions, notifications, NotifyGuard.
#include <algorithm>

#include "vo/cfg/cfgman.h"
#include "vo/testing/cfgman_test_util.h"

using namespace vo;
using cfgmantest::ManagerFixture;

namespace {

// Drives the item manager through a simulated bus and checks replies, paging, subscriptions,
// notifications and access policy. The fixture registers one configuration and one state field and
// installs the handler; each test then sends commands with call() or post() and reads back what
// the bus captured. Captured notifications are taken out when read, so the order of calls and
// checks matters.
constexpr u32 HID = 9;
constexpr u32 K_NUM = 1;
constexpr u32 K_STATE = 3;

// Interested only in items named eth*.
struct EthOnly : CfgMan::Subscription {
    using Subscription::Subscription;
    // The position argument 0 makes rfind test the start of the name only: eth1 matches, lan1 does
    // not.
    bool interesting(u32, const message& m) override {
        return m.get<std::string>(OBJ_NAME).rfind("eth", 0) == 0;
    }
};

class BusFaceTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        cm->configIds.insert(u32_id(K_NUM));
        cm->stateIds.insert(u32_id(K_STATE));
        cm->setHandler(HID);
    }
    u32 add(message f) { return call(HID, CMD_ADDOBJ, std::move(f)).get<u32>(OBJ_ID); }
    // Posts the subscription on behalf of the given senders. The captured traffic is discarded at
    // the end, so a test sees only what follows.
    void subscribe(u32 flags, std::vector<u32> from) {
        message s;
        s.insert<u32>(SYS_SUBSCRIBE_CMD, CMD_OBJ_CHANGED);
        s.insert<u32>(OBJ_FLAGS, flags);
        post(HID, CMD_SUBSCRIBE, s, from);
        bus().settle();
        bus().take();
    }
    // Notifications received, as (destination, id, gone).
    std::vector<std::tuple<u32, u32, bool>> notes() {
        std::vector<std::tuple<u32, u32, bool>> v;
        // Only the first destination of each notification is kept, and at(0) throws if there is
        // none.
        for (const message& n : bus().takeNotifications())
            v.emplace_back(n.getVector<u32>(SYS_TO).at(0), n.get<u32>(OBJ_ID), n.get<u32>(OBJ_GONE, 0) != 0);
        return v;
    }
};

// The adds get ids 1 to 3 with K_NUM 0 to 2, so id 2 holds K_NUM 1. The planted item is the fourth
// in the count but is missing from the list.
TEST_F(BusFaceTest, GetsCountsAndLists) {
    for (u32 i = 0; i < 3; i++) add(fields({{K_NUM, i}}));
    int cookie;
    u32 planted = cm->plant(false, &cookie)->id;  // gone: never listed
    EXPECT_EQ(call(HID, CMD_GETCOUNT).get<u32>(OBJ_COUNT), 4u);

    message all = call(HID, CMD_GETALL);
    EXPECT_EQ(all.get<u32>(OBJ_COUNT), 4u);
    EXPECT_EQ(all.getVector<message>(OBJ_LIST).size(), 3u);
    EXPECT_FALSE(all.has<u32>(OBJ_CONTINUE));

    message two = call(HID, CMD_GETALL, fields({{OBJ_MAX_COUNT, 2}}));
    ASSERT_EQ(two.getVector<message>(OBJ_LIST).size(), 2u);
    // Item 3 is the first one left out, and the next request starts with it, not after it.
    EXPECT_EQ(two.get<u32>(OBJ_CONTINUE), 3u);
    message rest = call(HID, CMD_GETALL, fields({{OBJ_CONTINUE, 3}}));
    ASSERT_EQ(rest.getVector<message>(OBJ_LIST).size(), 1u);
    EXPECT_EQ(rest.getVector<message>(OBJ_LIST)[0].get<u32>(OBJ_ID), 3u);

    EXPECT_EQ(errCode(call(HID, CMD_GETALL, fields({{OBJ_CONTINUE, 77}}))), ERR_BAD_POSITION);
    message one = call(HID, CMD_GETOBJ, fields({{OBJ_ID, 2}}));
    EXPECT_EQ(one.get<u32>(K_NUM), 1u);
    EXPECT_EQ(one.get<u32>(OBJ_ID), 2u);
    EXPECT_EQ(errCode(call(HID, CMD_GETOBJ, fields({{OBJ_ID, 77}}))), 0xfe0001u);
    // A planted item exceeds the list's filter but can still be fetched by id, with its gone mark;
    // the unknown id 77 above is an error.
    EXPECT_EQ(call(HID, CMD_GETOBJ, fields({{OBJ_ID, planted}})).get<u32>(OBJ_GONE), 1u);
    // The library's own get of a missing id: the gone message.
    message gone = cm->handler()->getObject(77, 5);
    EXPECT_EQ(gone.get<u32>(OBJ_GONE), 1u);
    EXPECT_EQ(cm->handler()->getCount(), 4u);
}

// An add takes its missing comment from defcfg, and the list reply carries defcfg itself only when
// the flags ask for it.
TEST_F(BusFaceTest, DefaultsAndDefcfg) {
    cm->defcfg = fields({}, {{OBJ_COMMENT, "default comment"}});
    u32 id = add(fields({{K_NUM, 1}}));
    EXPECT_EQ(cm->find(id)->config.get<std::string>(OBJ_COMMENT), "default comment");
    message all = call(HID, CMD_GETALL, fields({{OBJ_FLAGS, 0x20000005}}));
    EXPECT_EQ(all.get<message>(OBJ_DEFAULTS), cm->defcfg);
    EXPECT_FALSE(call(HID, CMD_GETALL).has<message>(OBJ_DEFAULTS));
}

// Every item-phase reply fits one bus frame, however small the items.
TEST_F(BusFaceTest, GetAllRepliesFitAFrame) {
    // Adds the items straight through scheduleUpdate with an empty request, so no replies pile up,
    // and settles once for all of them.
    for (int i = 0; i < 4000; i++) cm->scheduleUpdate(ID_NONE, fields({{OBJ_GONE, 0}}), {}, {}, {});
    bus().settle();
    ASSERT_EQ(cm->itemCount(), 4000u);
    std::vector<u32> seen;
    u32 cont = ID_NONE;
    // The bound stops the test if the continue id never advances; the size check below then fails
    // instead of the loop hanging.
    for (int round = 0; round < 10; round++) {
        message f;
        if (cont != ID_NONE) f.insert<u32>(OBJ_CONTINUE, cont);
        message r = call(HID, CMD_GETALL, f);
        ASSERT_EQ(errCode(r), 0u) << getError(r);
        EXPECT_LE(r.max_length(), MAX_FRAME);
        for (const message& m : r.getVector<message>(OBJ_LIST)) seen.push_back(m.get<u32>(OBJ_ID));
        if (!r.has<u32>(OBJ_CONTINUE)) break;
        cont = r.get<u32>(OBJ_CONTINUE);
    }
    // An entry lost or sent twice where two pages meet would change this count.
    ASSERT_EQ(seen.size(), 4000u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(BusFaceTest, NotificationsFollowInterest) {
    // The factory has to be in place before the subscriptions arrive, since it is consulted at
    // that moment. Flags 0x77 serve only as the test's mark for EthOnly, which is itself given
    // flags 5.
    cm->makeSubscription = [](const message& req, bool) -> CfgMan::Subscription* {
        if (req.get<u32>(OBJ_FLAGS) == 0x77) return new EthOnly(5, req);
        return mkSubscrBasic(req, false);
    };
    subscribe(0x77, {601});  // eth* only
    subscribe(5, {602});     // everything
    EXPECT_EQ(cm->handler()->subscriptions().size(), 2u);

    u32 id = add(fields({}, {{OBJ_NAME, "eth1"}}));
    EXPECT_EQ(notes(), (std::vector<std::tuple<u32, u32, bool>>{{601, id, false}, {602, id, false}}));
    call(HID, CMD_SETOBJ, fields({{OBJ_ID, id}}, {{OBJ_NAME, "lan1"}}));  // leaves the interest
    // The old name eth1 still matches, so 601 hears about the rename too.
    EXPECT_EQ(notes().size(), 2u);
    call(HID, CMD_SETOBJ, fields({{OBJ_ID, id}}, {{OBJ_NAME, "lan2"}}));  // outside it
    EXPECT_EQ(notes(), (std::vector<std::tuple<u32, u32, bool>>{{602, id, false}}));
    // A refused or empty change notifies nobody.
    cm->doUpdate = [](CfgMan*, CfgMan::Item*, message&, CfgMan::IdSet*, message* r) {
        *r = errorMsg(ERR_BAD_VALUE, "no");
    };
    call(HID, CMD_SETOBJ, fields({{OBJ_ID, id}, {K_NUM, 5}}));
    // The hook is removed so that the next call tests the other case, an accepted update that
    // changes nothing because the name is already lan2.
    cm->doUpdate = {};
    call(HID, CMD_SETOBJ, fields({{OBJ_ID, id}}, {{OBJ_NAME, "lan2"}}));
    EXPECT_TRUE(notes().empty());
    // Removal: gone.
    call(HID, CMD_REMOVEOBJ, fields({{OBJ_ID, id}}));
    // The item was last called lan2, so 601 is not told of its removal.
    EXPECT_EQ(notes(), (std::vector<std::tuple<u32, u32, bool>>{{602, id, true}}));

    // The death notice of a subscriber ends its subscription.
    message dead;
    dead.insert<u32>(SYS_COMMAND, CMD_DISCONNECTED);
    // The sender list names the peer that died; the subscription of 601 must survive.
    dead.insert_vector<u32>(SYS_FROM, {602});
    bus().send(dead);
    bus().settle();
    EXPECT_EQ(cm->handler()->subscriptions().size(), 1u);
}

// No factory is set here, so the subscriber is counted as plain and has no subscription object.
TEST_F(BusFaceTest, PlainSubscribersAndNotifyGuard) {
    u32 id = add(fields({{K_NUM, 1}}));
    subscribe(5, {603});
    ASSERT_EQ(cm->handler()->plainSubscribers(), 1u);
    {
        // A state change the subscriber sees.
        NotifyGuard g(cm.get(), id);
        CfgMan::IdSet ch;
        cm->directUpdateState(cm->find(id), fields({{K_STATE, 4}}), &ch);
    }
    bus().settle();
    std::vector<message> n = bus().takeNotifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(K_STATE), 4u);
    {
        // No visible change: nothing.
        NotifyGuard g(cm.get(), id);
        CfgMan::IdSet ch;
        cm->directUpdateState(cm->find(id), fields({{K_STATE, 4}}), &ch);
        EXPECT_TRUE(ch.empty());
    }
    bus().settle();
    EXPECT_TRUE(bus().takeNotifications().empty());
    // A bus command notifies through the update procedure.
    call(HID, CMD_SETOBJ, fields({{OBJ_ID, id}, {K_NUM, 2}}));
    n = bus().takeNotifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(K_NUM), 2u);
}

TEST_F(BusFaceTest, SuppressedGetsAndPolicies) {
    cm->doGet = [](CfgMan*, u32, u32, const message&) { return CfgMan::suppressReply(); };
    // Uses post() because no reply is expected; the request id is then used to show that none
    // arrived.
    u32 rid = post(HID, CMD_GETALL);
    bus().settle();
    EXPECT_FALSE(bus().takeReply(rid).has_value());
    // Puts the default back, as the count request below goes through doGet again.
    cm->doGet = defGetAll;

    // Changes need policy bit 0x80; reads need none.
    message denied = call(HID, CMD_ADDOBJ, fields({{SYS_POLICY, 0x40}}));
    EXPECT_EQ(errCode(denied), ERR_DENIED);
    // The refusal comes before any update, so no item is created.
    EXPECT_EQ(cm->itemCount(), 0u);
    EXPECT_EQ(errCode(call(HID, CMD_GETCOUNT, fields({{SYS_POLICY, 0}}))), 0u);
    EXPECT_EQ(errCode(call(HID, CMD_ADDOBJ, fields({{SYS_POLICY, 0x80}}))), 0u);
}

}  // namespace
