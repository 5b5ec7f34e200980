// Stamping on the flat frame against the tree path: the same bytes for
// every frame the scan takes, and the tree path for every frame it leaves.
#include "stamp.h"

#include <gtest/gtest.h>

#include "bufops.h"
#include "loader.h"
#include "vo/core/log.h"
#include "vo/testing/loader_testutil.h"

using namespace loader;
using namespace loadertest;
using vo::bytes;
using vo::message;
using vo::MessageBuf;

namespace {

// Shapes of frames: every field type, the touched fields present or not,
// fields on both sides of them, nesting.
message shape(int i) {
    message m;
    m.insert_vector<u32>(vo::SYS_TO, {50, 3});
    m.insert_vector<u32>(vo::SYS_FROM, {});
    switch (i) {
    case 0: break;  // the leading fields alone
    case 1:
        m.insert<u32>(vo::SYS_KIND, vo::KIND_REQUEST);
        m.insert<u32>(vo::SYS_REQUEST_ID, 77);
        m.insert<u32>(vo::SYS_COMMAND, 0x7001);
        m.insert<std::string>(1, "xxxxxxxxxxxxx");
        break;
    case 2:
        m.insert<u32>(vo::SYS_POLICY, 0x80000fff);
        m.insert<std::string>(vo::SYS_USER, "bob");
        m.insert<u32>(vo::SYS_USERID, 7);
        break;
    case 3:
        m.insert<u32>(vo::SYS_CTRL, 9);
        m.insert<u32>(vo::SYS_CTRL_ARG, 1);
        m.insert<u32>(vo::SYS_POLICY, 0x40);
        m.insert<u32>(vo::SYS_CRASHED, 1);
        break;
    case 4: {
        // Every type, keys below and above the touched ones.
        m.insert<bool>(2, true);
        m.insert<vo::u64>(3, 0x1122334455667788ull);
        vo::Addr6 a;
        a.b[15] = 1;
        m.insert<vo::Addr6>(4, a);
        m.insert<bytes>(5, bytes{0, 1, 2, 0xff});
        m.insert_vector<bool>(6, {true, false, true});
        m.insert_vector<vo::u64>(7, {1, 2});
        m.insert_vector<vo::Addr6>(8, {a, a});
        m.insert_vector<std::string>(9, {"a", "", "ccc"});
        m.insert_vector<bytes>(10, {bytes{1}, bytes{}});
        m.insert<std::string>(0xff0030, "behind");
        m.insert<u32>(0xfe0001, 5);
        break;
    }
    case 5: {
        // Nested messages with leading fields of their own.
        message inner = msgTo({9, 8});
        inner.insert_vector<u32>(vo::SYS_FROM, {1});
        inner.insert<std::string>(vo::SYS_USER, "inner");
        message deeper;
        deeper.insert<u32>(1, 2);
        inner.insert<message>(3, deeper);
        m.insert<message>(0x100, inner);
        m.insert_vector<message>(0x101, {inner, message{}});
        m.insert<std::string>(vo::SYS_USER, "carol");
        break;
    }
    case 6:
        // A long path each way, and the same keys under other types.
        m.insert_vector<u32>(vo::SYS_TO, {50, 1, 2, 3, 4, 5, 6, 7});
        m.insert_vector<u32>(vo::SYS_FROM, {10, 11, 12});
        m.insert<u32>(vo::SYS_USER, 1234);               // u32, not the user name
        m.insert<std::string>(vo::SYS_POLICY, "text");  // string, not the policy
        m.insert<u32>(vo::SYS_USERID, 0);
        break;
    case 7:
        // SYS_TO ending at the destination; a descriptor key that names none.
        m.insert_vector<u32>(vo::SYS_TO, {50});
        m.insert<u32>(vo::SYS_FD, 12);
        m.insert<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
        break;
    case 8:
        // Large values near the frame limit.
        m.insert<bytes>(0x200, bytes(60000, 0x5a));
        m.insert<std::string>(vo::SYS_USER, std::string(100, 'u'));
        break;
    }
    return m;
}

class StampTest : public ::testing::Test {
protected:
    void SetUp() override {
        vo::setLogSink([this](const vo::LogLine& l) {
            if (l.topic == vo::TOPIC_LOADER) logs.push_back(l.text);
        });
        loader = std::make_unique<Loader>();
        loader->drainEvents();
        dst = new CapturePeer(50);
        loader->addPeer(dst);
        loader->drainEvents();
    }
    void TearDown() override {
        loader.reset();
        vo::setLogSink({});
    }
    // The tree path of a frame read without a descriptor: unflattened,
    // routed, flattened again by the destination.
    bool treePath(const bytes& flat, u32 source, const Creds& c, bytes& out) {
        dst->got.clear();
        loader->routeBuf(MessageBuf::fromBytes(flat.data(), u32(flat.size())), source, &c);
        loader->drainEvents();
        if (dst->got.size() != 1) return false;
        out = dst->got[0].flatten();
        return true;
    }
    std::unique_ptr<Loader> loader;
    CapturePeer* dst = nullptr;
    std::vector<std::string> logs;
};

TEST_F(StampTest, FlatAndTreeGiveTheSameBytes) {
    const Creds senders[] = {
        credsOf(vo::POLICY_ALL),
        credsOf(0),
        credsOf(0x7fffffff),
        credsOf(0x80000040, "alice"),
        credsOf(0x40, "", 5),
        credsOf(0x80000000, "root", 0),
        Creds{},  // no longer registered
    };
    int n = 0;
    for (int s = 0; s <= 8; s++) {
        for (const Creds& c : senders) {
            SCOPED_TRACE("shape " + std::to_string(s) + ", policy " + hex(c.policy) + ", user " + c.user);
            const bytes flat = shape(s).flatten();
            ASSERT_TRUE(FlatStamp::canonical(flat.data(), u32(flat.size())));
            FlatStamp st;
            bytes tree;
            const bool treeOk = treePath(flat, 3000, c, tree);
            if (!st.plan(flat.data(), u32(flat.size()), 3000, c)) {
                // Left to the tree path only when it is too long afterwards.
                EXPECT_FALSE(treeOk);
                continue;
            }
            ASSERT_TRUE(treeOk);
            EXPECT_EQ(st.destination(), 50u);
            bytes out(st.length());
            st.write(out.data());
            EXPECT_EQ(tree, out);
            n++;
        }
    }
    EXPECT_GE(n, 50);
}

// Frames that unflatten but that flatten() would not give back (or that do
// not unflatten at all) are left to the tree path.
TEST_F(StampTest, NonCanonicalPayloadsAreLeftToTheTreePath) {
    auto field = [](bytes& b, u32 tid, std::initializer_list<vo::u8> v) {
        for (int i = 0; i < 4; i++) b.push_back(vo::u8(tid >> (8 * i)));
        b.insert(b.end(), v);
    };
    auto lead = [&]() {
        bytes b{'M', '2'};
        field(b, vo::TID_SYS_TO, {1, 0, 50, 0, 0, 0});
        field(b, vo::TID_SYS_FROM, {0, 0});
        return b;
    };
    struct Case {
        const char* what;
        bytes payload;
        bool unflattens;
    };
    std::vector<Case> cases;
    {
        bytes b = lead();
        field(b, vo::u32_id(2), {1, 0, 0, 0});
        field(b, vo::u32_id(1), {1, 0, 0, 0});
        cases.push_back({"fields out of order", b, true});
    }
    {
        bytes b = lead();
        field(b, vo::u32_id(1), {1, 0, 0, 0});
        field(b, vo::u32_id(1), {2, 0, 0, 0});
        cases.push_back({"a field twice", b, false});
    }
    {
        bytes b = lead();
        field(b, vo::bool_id(1), {2});
        cases.push_back({"bool other than 0 or 1", b, false});
    }
    {
        bytes b = lead();
        field(b, vo::u32_id(1), {1, 0});
        cases.push_back({"value cut short", b, false});
    }
    {
        bytes inner{'M', '2'};
        field(inner, vo::u32_id(2), {1, 0, 0, 0});
        field(inner, vo::u32_id(1), {1, 0, 0, 0});
        bytes b = lead();
        field(b, vo::message_id(1), {vo::u8(inner.size()), 0, 0, 0});
        b.insert(b.end(), inner.begin(), inner.end());
        cases.push_back({"nested fields out of order", b, true});
    }
    {
        bytes b = lead();
        field(b, vo::TID_SYS_TO, {0, 0});
        cases.push_back({"SYS_TO again behind", b, false});
    }
    {
        bytes b = lead();
        field(b, 0x07000001, {});
        cases.push_back({"invalid typed id", b, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        message m;
        EXPECT_EQ(c.unflattens, m.unflatten(c.payload));
        EXPECT_FALSE(FlatStamp::canonical(c.payload.data(), u32(c.payload.size())));
        FlatStamp st;
        EXPECT_FALSE(st.plan(c.payload.data(), u32(c.payload.size()), 3000, credsOf(0)));
        // Routed as a frame, such a payload still arrives stamped (or is
        // dropped when it does not unflatten), as on the tree path.
        dst->got.clear();
        auto* e = new MessageBufEvent(MessageBuf::fromBytes(c.payload.data(), u32(c.payload.size())), 3000,
                                      credsOf(0));
        loader->postEvent(e);
        loader->drainEvents();
        ASSERT_EQ(c.unflattens ? 1u : 0u, dst->got.size());
        if (c.unflattens) {
            EXPECT_EQ(0u, dst->got[0].get<u32>(vo::SYS_POLICY, vo::POLICY_ALL));
            EXPECT_EQ((std::vector<u32>{3000}), dst->got[0].getVector<u32>(vo::SYS_FROM));
        }
    }
}

}  // namespace
