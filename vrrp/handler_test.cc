// The program's bus side over the bus double: the start-up read, the
// parent fetch and its failures, and the policy the commands need.
#include "handler.h"

#include <gtest/gtest.h>

#include "configmsg.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/device/vrrpdev.h"
#include "testprogram.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

namespace vrrp {
namespace {

using vo::message;
using vo::test::BusDouble;
using vo::test::Sender;

using namespace vrrp::testing;

class HandlerTest : public votest::TmpRootTest {
protected:
    void SetUp() override {
        // A fatal assertion in the base SetUp only returns from that function; the wrapper makes
        // this one stop as well.
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        vo::standinRecord("/dev/vrrp").clear();
        vo::standinRecord("/dev/vrrp-frames").clear();
    }
};

// The stored object has neither a version nor a command, so it takes the conversion and then the
// report path instead of a reply.
TEST_F(HandlerTest, StartupReadConvertsAnOldObjectAndSendsItsResultWithCommand4) {
    message old;
    old.insert<u32>(vo::OBJ_ID, 50);
    old.insert<u32>(IF_TYPE, IF_TYPE_VRRP);
    old.insert<std::string>(IF_NAME, "vr-old");
    message cfg;
    cfg.insert<u32>(VRRP_PARENT, PARENT);
    cfg.insert<u32>(VRRP_INTERVAL, 3);
    old.insert<message>(IF_CONFIG, cfg);
    Program p({old});
    auto gets = p.bus.requestsTo(IM, IM_CMD_GETALL_TYPE);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].get<u32>(IF_TYPE), IF_TYPE_VRRP);
    bool found = false;
    for (const message& m : p.bus.takeSent()) {
        // Other messages may have been sent too, so only the report for object 50 is examined;
        // `found` keeps the loop from passing without having seen it.
        if (m.get<u32>(vo::SYS_COMMAND) != IM_CMD_REPORT || m.get<u32>(vo::OBJ_ID) != 50) continue;
        EXPECT_EQ(m.getVector<u32>(vo::SYS_TO), (std::vector<u32>{20, 0}));
        message c = m.get<message>(IF_CONFIG);
        EXPECT_EQ(c.get<u32>(VRRP_VERSION), 2u);
        EXPECT_EQ(c.get<u32>(VRRP_INTERVAL), 300u);
        found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(p.names(), (std::vector<std::string>{"vrrp0"}));
}

TEST_F(HandlerTest, AFailedParentFetchIsTheResultAndFreesTheName) {
    {
        Program p;
        // No object has id 4242, so the lookup error itself becomes the reply, and the add ends
        // before any device call.
        auto r = p.bus.call({H_VRRP}, CMD_DEV_ADD, addMsg(11, 4242, 1));
        ASSERT_TRUE(r);
        EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_NO_OBJECT);
        EXPECT_TRUE(p.names().empty());
        EXPECT_TRUE(vo::standinRecord("/dev/vrrp").calls.empty());
    }
    {
        // A silent interface manager: the bus library's time-out reply,
        // after exactly 6000 ticks.
        Program p({}, true);
        // Posted and not called, so the test can move the clock while the request is pending:
        // nothing after 5999 ticks, the time-out after one more.
        u32 rid = p.bus.post({H_VRRP}, CMD_DEV_ADD, addMsg(12, PARENT, 1));
        p.bus.settle();
        p.bus.runForTicks(5999);
        EXPECT_FALSE(p.bus.takeReply(rid));
        p.bus.runForTicks(1);
        auto r = p.bus.takeReply(rid);
        ASSERT_TRUE(r);
        EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_TIMEOUT);
        EXPECT_TRUE(p.names().empty());
        // Once the parent lookup is answered, a new add gets vrrp0, which shows that the timed-out
        // one kept no name.
        p.bus.answer(IM, vo::CMD_GETOBJ, parentObject());
        auto ok = p.bus.call({H_VRRP}, CMD_DEV_ADD, addMsg(13, PARENT, 1));
        ASSERT_TRUE(ok);
        EXPECT_FALSE(vo::isError(*ok));
        EXPECT_EQ(p.names(), (std::vector<std::string>{"vrrp0"}));
    }
}

// The refused add would have an immediate effect if it got through: priority 255 makes an instance
// without a group become master at once, and that runs its VRRP_ON_MASTER script. Sending the same
// message later with the default sender shows that the policy alone made the difference.
TEST_F(HandlerTest, CommandsNeedTheConfigurationPolicy) {
    Program p;
    Sender low;
    low.policy = 0;
    message add = addMsg(21, PARENT, 1);
    add.insert<std::string>(VRRP_ON_MASTER, "reboot");
    add.insert<u32>(VRRP_PRIORITY, 255);
    for (u32 cmd : {CMD_DEV_ADD, CMD_DEV_SET, CMD_DEV_REMOVE}) {
        auto r = p.bus.call({H_VRRP}, cmd, add, low);
        ASSERT_TRUE(r);
        EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_DENIED) << cmd;
    }
    // A notification has no reply to inspect, so its refusal can only be seen from the absence of
    // effects.
    p.bus.deliver({H_VRRP}, NOTIFY_INTERFACE_CHANGE, parentObject(), low);
    p.bus.settle();
    EXPECT_TRUE(p.names().empty());
    EXPECT_TRUE(p.bus.requestsTo({48, 2}).empty());
    for (const message& m : p.bus.takeSent())
        EXPECT_NE(m.getVector<u32>(vo::SYS_TO), (std::vector<u32>{48, 2}));
    // The same add with the policy is made.
    auto r = p.bus.call({H_VRRP}, CMD_DEV_ADD, add);
    ASSERT_TRUE(r);
    EXPECT_FALSE(vo::isError(*r));
    EXPECT_EQ(p.names(), (std::vector<std::string>{"vrrp0"}));
}

}  // namespace
}  // namespace vrrp
