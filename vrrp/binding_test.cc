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

// Offsets in a frame on the frame socket (u32 interface index, Ethernet
// header, then the IP packet).
constexpr size_t IP = 4 + 14;
constexpr size_t PRIO = IP + 20 + 2;
constexpr size_t AH_SEQ = IP + 20 + 8, AH_PRIO = IP + 20 + 24 + 2;
constexpr size_t SRC6 = IP + 8, PRIO6 = IP + 40 + 2;

message addr4(u32 oid, u32 hostOrder, u32 iface) {
    message m;
    m.insert<u32>(vo::OBJ_ID, oid);
    m.insert<u32>(1, hostOrder);
    m.insert<u32>(5, iface);
    return m;
}

vo::Addr6 linkLocal(u8 last) {
    vo::Addr6 a;
    a.b[0] = 0xfe;
    a.b[1] = 0x80;
    a.b[15] = last;
    return a;
}

// The parent's link-local address in the IPv6 address table.
message parentAddr6(u8 last) {
    message m;
    m.insert<u32>(vo::OBJ_ID, 1);
    m.insert<vo::Addr6>(1, linkLocal(last));
    m.insert<u32>(7, PARENT);
    return m;
}

u32 get32(const vo::bytes& f, size_t at) {
    return u32(f[at]) << 24 | u32(f[at + 1]) << 16 | u32(f[at + 2]) << 8 | f[at + 3];
}

// One instance (object 11, priority 255, so MASTER at once) on the
// parent; `extra` are further configuration fields.
class BindingTest : public votest::TmpRootTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp()); }
    void start(message extra = {}, std::vector<message> addrs6 = {}) {
        vo::standinRecord("/dev/vrrp").clear();
        vo::standinRecord("/dev/vrrp-frames").clear();
        prog_ = std::make_unique<Program>(std::vector<message>{}, false,
                                          std::vector<message>{addr4(1, 0x0a000001, 11)},
                                          std::move(addrs6));
        message add = addMsg(11, PARENT, 1);
        add.insert<u32>(VRRP_PRIORITY, 255);
        for (auto& [id, v] : extra.fields()) add.set(id, v);
        auto r = prog_->bus.call({H_VRRP}, CMD_DEV_ADD, add);
        ASSERT_TRUE(r && !vo::isError(*r));
        prog_->bus.settle();
        in_ = prog_->loop.handler().service().instances().at(11);
        ASSERT_EQ(in_->state(), STATE_MASTER);
    }
    // What happened on the device, in order: "ADD", "REMOVE".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& c : vo::standinRecord("/dev/vrrp").callsOf("ioctl"))
            out.push_back(c.request == vo::VRRP_IOCTL_ADD ? "ADD" : "REMOVE");
        return out;
    }
    std::vector<vo::bytes> frames() {
        std::vector<vo::bytes> f;
        for (auto& c : vo::standinRecord("/dev/vrrp-frames").callsOf("write")) f.push_back(c.data);
        return f;
    }
    std::vector<int> priorities(size_t at = PRIO) {
        std::vector<int> p;
        for (auto& f : frames()) p.push_back(f[at]);
        return p;
    }
    std::unique_ptr<Program> prog_;
    VrrpInstance* in_ = nullptr;
};

TEST_F(BindingTest, AParentIndexChangeRestartsWithShutdown) {
    start();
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

// A new kernel name of the parent: stopped with shutdown (priority 0
// while still registered); the name has no address here, so the instance
// is not ready and stays down.
TEST_F(BindingTest, AParentNameChangeRestartsWithShutdown) {
    start();
    size_t sent = priorities().size();
    message note = parentObject();
    note.insert<std::string>(IF_KERNEL_NAME, "vo-none0");
    prog_->bus.deliver({H_VRRP}, NOTIFY_INTERFACE_CHANGE, note);
    prog_->bus.settle();
    auto p = priorities();
    ASSERT_EQ(p.size(), sent + 1);
    EXPECT_EQ(p[sent], 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"ADD", "REMOVE"}));
    EXPECT_EQ(in_->parentName, "vo-none0");
    EXPECT_EQ(in_->state(), STATE_INIT);
    EXPECT_FALSE(in_->initialised);
}

TEST_F(BindingTest, AnUnchangedParentRestartsNothing) {
    start();
    size_t sent = priorities().size();
    prog_->bus.deliver({H_VRRP}, NOTIFY_INTERFACE_CHANGE, parentObject());
    prog_->bus.settle();
    EXPECT_EQ(events(), (std::vector<std::string>{"ADD"}));
    for (size_t i = sent; i < priorities().size(); i++) EXPECT_NE(priorities()[i], 0);
}

TEST_F(BindingTest, RemovingTheLastAddressStopsWithoutShutdown) {
    start();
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
    start();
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

// A new primary address of the parent restarts the instance without a
// shutdown: the master stays MASTER, says nothing with priority 0, and
// goes on from the new address on the re-registered interface.
TEST_F(BindingTest, ANewPrimaryIPv4RestartsWithoutShutdown) {
    start();
    // The kernel's reading (lo: 127.0.0.1) differs from the one the
    // instance holds, as after an address change on the parent; any change
    // of the address tables makes the instance read it again.
    in_->primary4 = 0x0a000063;
    size_t sent = frames().size();
    ::testing::internal::CaptureStdout();
    prog_->loop.addr4().onFollow(addr4(2, 0x0a000002, 99));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("primary ip changed for lo 127.0.0.1"), std::string::npos) << out;
    EXPECT_EQ(in_->state(), STATE_MASTER);  // not INIT while the start is pending
    prog_->bus.settle();
    EXPECT_EQ(events(), (std::vector<std::string>{"ADD", "REMOVE", "ADD"}));
    auto f = frames();
    ASSERT_GT(f.size(), sent);
    for (size_t i = sent; i < f.size(); i++) {
        EXPECT_NE(f[i][PRIO], 0);
        EXPECT_EQ(get32(f[i], IP + 12), 0x7f000001u);
    }
    EXPECT_EQ(in_->state(), STATE_MASTER);
}

TEST_F(BindingTest, ANewPrimaryIPv6RestartsWithoutShutdown) {
    message v6;
    v6.insert<u32>(VRRP_V3_FAMILY, 2);
    start(v6, {parentAddr6(1)});
    size_t sent = frames().size();
    ::testing::internal::CaptureStdout();
    prog_->loop.addr6().onFollow(parentAddr6(2));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("primary ip changed for lo fe80::2"), std::string::npos) << out;
    EXPECT_EQ(in_->state(), STATE_MASTER);
    prog_->bus.settle();
    EXPECT_EQ(events(), (std::vector<std::string>{"ADD", "REMOVE", "ADD"}));
    auto f = frames();
    ASSERT_GT(f.size(), sent);
    vo::Addr6 now = linkLocal(2);
    for (size_t i = sent; i < f.size(); i++) {
        EXPECT_NE(f[i][PRIO6], 0);
        EXPECT_EQ(vo::bytes(f[i].begin() + SRC6, f[i].begin() + SRC6 + 16),
                  vo::bytes(now.b.begin(), now.b.end()));
    }
}

// The AH sequence number reaching 0xffffffff restarts the instance with a
// shutdown; the advertisement that reached it still goes out, and the
// counter starts again at 1 with one advertisement per interval.
TEST_F(BindingTest, TheLastAhSequenceNumberRestartsTheInstance) {
    message ah;
    ah.insert<u32>(VRRP_VERSION, 2);
    ah.insert<u32>(VRRP_AUTH, 2);
    ah.insert<std::string>(VRRP_PASSWORD, "ahkey");
    start(ah);
    in_->ahSeq = 0xfffffffe;
    size_t sent = frames().size();
    ::testing::internal::CaptureStdout();
    prog_->bus.runForTicks(100);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("anti-cyctle"), std::string::npos) << out;
    EXPECT_EQ(events(), (std::vector<std::string>{"ADD", "REMOVE", "ADD"}));
    auto f = frames();
    ASSERT_EQ(f.size(), sent + 3);
    // The shutdown's priority 0, the frame with the last number, then the
    // restarted master's first advertisement.
    EXPECT_EQ(f[sent][AH_PRIO], 0);
    EXPECT_EQ(f[sent + 1][AH_PRIO], 255);
    EXPECT_EQ(get32(f[sent + 1], AH_SEQ), 0xffffffffu);
    EXPECT_EQ(f[sent + 2][AH_PRIO], 255);
    EXPECT_EQ(get32(f[sent + 2], AH_SEQ), 1u);
    EXPECT_EQ(in_->state(), STATE_MASTER);
    // One advertisement timer, not one left over from before the restart.
    prog_->bus.runForTicks(300);
    f = frames();
    ASSERT_EQ(f.size(), sent + 6);
    for (size_t i = 3; i < 6; i++) EXPECT_EQ(get32(f[sent + i], AH_SEQ), u32(i - 1));
}

}  // namespace
}  // namespace vrrp
