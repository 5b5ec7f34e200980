// The kernel binding over the bus double: restarts on a parent change,
// the stop's order on the device, and the report.
#include "binding.h"

#include <gtest/gtest.h>

#include "testprogram.h"
#include "vo/device/kdev.h"
#include "vo/device/vrrpdev.h"
#include "vo/testing/tmproot.h"

namespace vrrp {
namespace {

using namespace vrrp::testing;

constexpr size_t PRIO = 4 + 14 + 20 + 2;

message addr4(u32 oid, u32 hostOrder, u32 iface) {
    message m;
    m.insert<u32>(vo::OBJ_ID, oid);
    m.insert<u32>(1, hostOrder);
    m.insert<u32>(5, iface);
    return m;
}

class BindingTest : public votest::TmpRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        vo::standinRecord("/dev/vrrp").clear();
        vo::standinRecord("/dev/vrrp-frames").clear();
        prog_ = std::make_unique<Program>(std::vector<message>{}, false,
                                          std::vector<message>{addr4(1, 0x0a000001, 11)});
        message add = addMsg(11, PARENT, 1);
        add.insert<u32>(VRRP_PRIORITY, 255);
        auto r = prog_->bus.call({H_VRRP}, CMD_DEV_ADD, add);
        ASSERT_TRUE(r && !vo::isError(*r));
        prog_->bus.settle();
        in_ = prog_->loop.handler().service().instances().at(11);
        ASSERT_EQ(in_->state(), STATE_MASTER);
    }
    // What happened on the device and the frame socket, in order:
    // "ADD", "REMOVE", "advert <priority>".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& c : vo::standinRecord("/dev/vrrp").callsOf("ioctl"))
            out.push_back(c.request == vo::VRRP_IOCTL_ADD ? "ADD" : "REMOVE");
        return out;
    }
    std::vector<int> priorities() {
        std::vector<int> p;
        for (auto& c : vo::standinRecord("/dev/vrrp-frames").callsOf("write")) p.push_back(c.data[PRIO]);
        return p;
    }
    std::unique_ptr<Program> prog_;
    VrrpInstance* in_ = nullptr;
};

TEST_F(BindingTest, AParentIndexChangeRestartsWithShutdown) {
    size_t sent = priorities().size();
    message note = parentObject();
    note.insert<u32>(IF_INDEX, 2);
    prog_->bus.deliver({H_VRRP}, NOTIFY_INTERFACE_CHANGE, note);
    prog_->bus.settle();
    // One priority-0 advertisement while still registered, then the
    // interface goes and comes back on the new parent.
    auto p = priorities();
    ASSERT_GT(p.size(), sent);
    EXPECT_EQ(p[sent], 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"ADD", "REMOVE", "ADD"}));
    auto adds = vo::standinRecord("/dev/vrrp").callsOf("ioctl");
    vo::VrrpDevRecord rec;
    std::memcpy(&rec, adds.back().data.data(), sizeof rec);
    EXPECT_EQ(rec.parentIndex, 2u);
    EXPECT_EQ(in_->state(), STATE_MASTER);  // priority 255 again at once
    EXPECT_EQ(in_->parentIndex, 2);
}

TEST_F(BindingTest, AnUnchangedParentRestartsNothing) {
    size_t sent = priorities().size();
    prog_->bus.deliver({H_VRRP}, NOTIFY_INTERFACE_CHANGE, parentObject());
    prog_->bus.settle();
    EXPECT_EQ(events(), (std::vector<std::string>{"ADD"}));
    for (size_t i = sent; i < priorities().size(); i++) EXPECT_NE(priorities()[i], 0);
}

TEST_F(BindingTest, RemovingTheLastAddressStopsWithoutShutdown) {
    size_t sent = priorities().size();
    message gone;
    gone.insert<u32>(vo::OBJ_ID, 1);
    gone.insert<u32>(vo::OBJ_GONE, 1);
    prog_->loop.addr4().onFollow(gone);
    prog_->bus.settle();
    EXPECT_EQ(events(), (std::vector<std::string>{"ADD", "REMOVE"}));
    for (size_t i = sent; i < priorities().size(); i++) EXPECT_NE(priorities()[i], 0);
    EXPECT_FALSE(in_->initialised);
    // The state stays what it was (no shutdown); the report says not ready.
    message r = prog_->loop.handler().binding().report(*in_);
    EXPECT_TRUE(r.get<bool>(vo::OBJ_INVALID));
    EXPECT_EQ(r.get<message>(IF_CONFIG).get<u32>(VRRP_STATE), 0u);
    EXPECT_FALSE(r.has<u32>(IF_INDEX));
}

TEST_F(BindingTest, ADisabledInstanceReportsInvalidOnlyAtTheTop) {
    message set = addMsg(11, PARENT, 1);
    set.insert<u32>(VRRP_PRIORITY, 255);
    set.insert<bool>(vo::OBJ_DISABLED, true);
    auto r = prog_->bus.call({H_VRRP}, CMD_DEV_SET, set);
    ASSERT_TRUE(r && !vo::isError(*r));
    EXPECT_TRUE(r->get<bool>(vo::OBJ_DISABLED));
    EXPECT_TRUE(r->get<bool>(vo::OBJ_INVALID));
    message cfg = r->get<message>(IF_CONFIG);
    EXPECT_FALSE(cfg.has<bool>(vo::OBJ_INVALID));
    EXPECT_EQ(cfg.get<u32>(VRRP_STATE), 0u);
    EXPECT_EQ(r->get<u32>(IF_FLAGS), 0u);
    // The set stopped the master with shutdown: priority 0 went out.
    EXPECT_EQ(priorities().back(), 0);
}

}  // namespace
}  // namespace vrrp
