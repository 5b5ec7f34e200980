// Resumable batched get-all.
#include "vo/cfg/getall.h"

#include "vo/testing/cfgman_test_util.h"

using namespace vo;
using cfgmantest::ManagerFixture;

namespace {

constexpr u32 HID = 11;
constexpr u32 K_BLOB = 2;  // string configuration field

struct Feed : GetallState {
    std::function<void(Feed*)> more;
    int asked = 0;
    void requestMore() override {
        ++asked;
        if (more) more(this);
    }
};

flat_message msgOf(u32 k, u32 v, size_t pad = 0) {
    message m;
    m.insert<u32>(k, v);
    if (pad) m.insert<std::string>(9, std::string(pad, 'x'));
    return m.flatten();
}

struct Server : StatefulGetall {
    std::vector<Feed*> states;
    std::function<void(Feed*)> more;
    GetallState* stray = nullptr;  // returned instead of a new state
    GetallState* newState(const message&) override {
        if (stray) return stray;
        auto* f = new Feed;
        f->more = more;
        states.push_back(f);
        return f;
    }
    void decorate(CfgMan*, CfgMan::Item*, message& m) override { m.insert<bool>(30, true); }
};

class GetallTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        cm->configIds.insert(string_id(K_BLOB));
        srv = std::make_unique<Server>();
        srv->setCm(cm.get());
        cm->setHandler(HID);
    }
    void TearDown() override {
        srv.reset();
        ManagerFixture::TearDown();
    }
    void addItems(std::vector<size_t> sizes) {
        for (size_t s : sizes) {
            message c;
            c.insert<u32>(OBJ_GONE, 0);
            c.insert<std::string>(K_BLOB, std::string(s, 'b'));
            cm->scheduleUpdate(ID_NONE, c, {}, {}, {});
        }
        bus().settle();
    }
    message getall(std::vector<u32> from, message f = {}) { return call(HID, CMD_GETALL, std::move(f), from); }
    static std::vector<u32> ids(const message& r) {
        std::vector<u32> v;
        for (const message& m : r.getVector<message>(OBJ_LIST))
            v.push_back(m.has<u32>(OBJ_ID) ? m.get<u32>(OBJ_ID) : m.get<u32>(1));
        return v;
    }

    std::unique_ptr<Server> srv;
};

TEST_F(GetallTest, EverythingFitsAndTheStateIsDoneAtOnce) {
    addItems({10, 10, 10});
    srv->more = [](Feed* f) { f->done(); };
    message r = getall({20});
    EXPECT_EQ(ids(r), (std::vector<u32>{1, 2, 3}));
    EXPECT_FALSE(r.has<u32>(OBJ_CONTINUE));
    EXPECT_TRUE(r.getVector<message>(OBJ_LIST)[0].get<bool>(30));  // decorated
    EXPECT_EQ(srv->sessionCount(), 1u);  // until the next cleanup
}

TEST_F(GetallTest, ItemPhaseLimitsAndContinuation) {
    addItems({40000, 63000, 10, 10, 10});
    srv->more = [](Feed* f) { f->done(); };
    message r = getall({20});
    EXPECT_EQ(ids(r), (std::vector<u32>{1}));
    EXPECT_EQ(r.get<u32>(OBJ_CONTINUE), 2u);
    r = getall({20}, fields({{OBJ_CONTINUE, 2}}));
    EXPECT_EQ(ids(r), (std::vector<u32>{2}));  // alone, whatever its size
    EXPECT_EQ(r.get<u32>(OBJ_CONTINUE), 3u);
    r = getall({20}, fields({{OBJ_CONTINUE, 3}, {OBJ_MAX_COUNT, 2}}));
    EXPECT_EQ(ids(r), (std::vector<u32>{3, 4}));
    EXPECT_EQ(r.get<u32>(OBJ_CONTINUE), 5u);
    r = getall({20}, fields({{OBJ_CONTINUE, 5}, {OBJ_MAX_COUNT, 2}}));
    EXPECT_EQ(ids(r), (std::vector<u32>{5}));
    EXPECT_FALSE(r.has<u32>(OBJ_CONTINUE));
    EXPECT_EQ(errCode(getall({20}, fields({{OBJ_CONTINUE, 99}}))), ERR_NO_OBJECT);
    for (size_t n : bus().frameSizes) EXPECT_LE(n, MAX_FRAME);
}

TEST_F(GetallTest, SessionsPerRequesterAndBatches) {
    // Batch count 1 and two messages per request: every reply is full.
    srv->more = [](Feed* f) {
        f->add(msgOf(1, 1));
        f->add(msgOf(1, 2));
    };
    message a = getall({12}, fields({{OBJ_BATCH_COUNT, 1}}));
    message b = getall({13}, fields({{OBJ_BATCH_COUNT, 1}}));
    message c = getall({12}, fields({{OBJ_BATCH_COUNT, 1}}));
    EXPECT_EQ(a.get<u32>(OBJ_CONTINUE), 0xfffff001u);
    EXPECT_EQ(b.get<u32>(OBJ_CONTINUE), 0xfffff001u);
    EXPECT_EQ(c.get<u32>(OBJ_CONTINUE), 0xfffff002u);
    EXPECT_EQ(ids(a), (std::vector<u32>{1}));

    // Batch count 3 with five pending: three go, the rest with the next one.
    srv->more = [](Feed* f) {
        if (f->asked == 1) {
            for (u32 i = 1; i <= 5; i++) f->add(msgOf(1, i));
        } else {
            f->done();
        }
    };
    message r = getall({14}, fields({{OBJ_BATCH_COUNT, 3}}));
    EXPECT_EQ(ids(r), (std::vector<u32>{1, 2, 3}));
    const u32 sid = r.get<u32>(OBJ_CONTINUE);
    r = getall({14}, fields({{OBJ_CONTINUE, sid}, {OBJ_BATCH_COUNT, 3}}));
    EXPECT_EQ(ids(r), (std::vector<u32>{4, 5}));
    EXPECT_FALSE(r.has<u32>(OBJ_CONTINUE));
}

TEST_F(GetallTest, DoneWithBacklogAndOlderRequestFirst) {
    // Five messages of 20000 bytes: a batch stays below 65535 bytes.
    srv->more = [](Feed* f) {
        if (f->asked == 1) {
            for (u32 i = 1; i <= 5; i++) f->add(msgOf(1, i, 20000));
            f->done();
        }
    };
    message r = getall({15});
    EXPECT_EQ(ids(r), (std::vector<u32>{1, 2, 3}));
    const u32 sid = r.get<u32>(OBJ_CONTINUE);
    ASSERT_EQ(sid, 0xfffff001u);
    r = getall({15}, fields({{OBJ_CONTINUE, sid}}));
    EXPECT_EQ(ids(r), (std::vector<u32>{4, 5}));
    EXPECT_FALSE(r.has<u32>(OBJ_CONTINUE));

    // A waiting request is answered first when the next one comes.
    srv->more = [](Feed* f) {
        if (f->asked == 1) {
            f->add(msgOf(1, 1));
            f->add(msgOf(1, 2));
        }
    };
    r = getall({16}, fields({{OBJ_BATCH_COUNT, 1}}));
    const u32 s2 = r.get<u32>(OBJ_CONTINUE);
    u32 r1 = post(HID, CMD_GETALL, fields({{OBJ_CONTINUE, s2}, {OBJ_BATCH_COUNT, 5}}), {16});
    bus().settle();
    EXPECT_FALSE(bus().takeReply(r1).has_value());  // waits (pending 1 < batch 5)
    u32 r2 = post(HID, CMD_GETALL, fields({{OBJ_CONTINUE, s2}}), {16});
    bus().settle();
    auto first = bus().takeReply(r1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(ids(*first), (std::vector<u32>{2}));
    EXPECT_FALSE(bus().takeReply(r2).has_value());
    // CMD_STOPGETALL drops only that session; its waiting request gets nothing.
    const size_t before = srv->sessionCount();
    call(HID, CMD_STOPGETALL, fields({{OBJ_CONTINUE, s2}}), {16});
    EXPECT_EQ(srv->sessionCount(), before - 1);
    bus().runFor(150);
    EXPECT_FALSE(bus().takeReply(r2).has_value());
}

TEST_F(GetallTest, DisconnectDropsSessionsOfThePathAndBelow) {
    srv->more = [](Feed* f) {
        f->add(msgOf(1, 1));
        f->add(msgOf(1, 2));
    };
    for (std::vector<u32> p : {std::vector<u32>{12}, {12, 3}, {120}})
        getall(p, fields({{OBJ_BATCH_COUNT, 1}}));
    ASSERT_EQ(srv->sessionCount(), 3u);
    message dead;
    dead.insert<u32>(SYS_COMMAND, CMD_DISCONNECTED);
    dead.insert_vector<u32>(SYS_FROM, {12});
    bus().send(dead);  // the loader's death notice, to the program's loop
    bus().settle();
    EXPECT_EQ(srv->sessionCount(), 1u);
    // The remaining one is [120]'s.
    message r = getall({120}, fields({{OBJ_CONTINUE, 0xfffff001}, {OBJ_BATCH_COUNT, 1}}));
    EXPECT_EQ(ids(r), (std::vector<u32>{2}));
}

TEST_F(GetallTest, GetObjAndCount) {
    addItems({5});
    message r = call(HID, CMD_GETOBJ, fields({{OBJ_ID, 1}}));
    EXPECT_EQ(r.get<u32>(OBJ_ID), 1u);
    EXPECT_TRUE(r.get<bool>(30));
    EXPECT_FALSE(call(HID, CMD_GETOBJ, fields({{OBJ_ID, 1}, {OBJ_FLAGS, 0x40000005}})).has<bool>(30));
    EXPECT_EQ(errCode(call(HID, CMD_GETOBJ, fields({{OBJ_ID, 9}}))), ERR_NO_OBJECT);
    EXPECT_EQ(call(HID, CMD_GETCOUNT).get<u32>(OBJ_COUNT), 0xffffffffu);
    EXPECT_EQ(cm->handler()->getObject(1, 5).get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(cm->doGet(cm.get(), 1, 5, fields({{SYS_COMMAND, CMD_NONE}})), errorMsg(ERR_FAILED, ""));
}

// A requester cannot pile up sessions or pending data without bound.
TEST_F(GetallTest, BoundsPerRequester) {
    srv->maxSessionsPerRequester = 2;
    srv->more = [](Feed* f) {
        f->add(msgOf(1, 1));
        f->add(msgOf(1, 2));
    };
    getall({21}, fields({{OBJ_BATCH_COUNT, 1}}));
    getall({21, 4}, fields({{OBJ_BATCH_COUNT, 1}}));
    EXPECT_EQ(errCode(getall({21, 5}, fields({{OBJ_BATCH_COUNT, 1}}))), ERR_BUSY);
    EXPECT_EQ(errCode(getall({22}, fields({{OBJ_BATCH_COUNT, 1}}))), 0u);  // another requester

    // Past maxPendingBytes the session fails instead of growing.
    srv->maxPendingBytes = 5000;
    Feed* feed = nullptr;
    srv->more = [&](Feed* f) {
        feed = f;
        f->add(msgOf(1, 1));
        f->add(msgOf(1, 2));
    };
    message r = getall({23}, fields({{OBJ_BATCH_COUNT, 1}}));
    const u32 sid = r.get<u32>(OBJ_CONTINUE);
    ASSERT_NE(feed, nullptr);
    for (u32 i = 0; i < 10; i++) feed->add(msgOf(1, i, 1000));  // idle: queued up to the bound
    r = getall({23}, fields({{OBJ_CONTINUE, sid}}));
    EXPECT_EQ(errCode(r), ERR_FAILED);
    EXPECT_EQ(getError(r), "get-all session overflow");
}

// A state object that did not take its record through GetallState's
// constructor is refused, and the record does not leak into the next one.
TEST_F(GetallTest, StateNotBuiltThroughItsConstructor) {
    Feed outside;  // built while no session was being started
    EXPECT_EQ(outside.impl(), nullptr);
    srv->stray = &outside;
    message r = getall({24});
    EXPECT_EQ(errCode(r), ERR_FAILED);
    EXPECT_EQ(srv->sessionCount(), 0u);
    EXPECT_EQ(GetallState::Impl::backdoorCtorArg, nullptr);
    Feed later;
    EXPECT_EQ(later.impl(), nullptr);
    srv->stray = nullptr;
    outside.add(msgOf(1, 1));  // ignored without a record
    EXPECT_TRUE(outside.full());
}

// The tick-driven paths: 10 ticks after a message queued for a waiting
// request, 100 ticks after a request nothing satisfied, cleanup of done and
// of idle sessions.
TEST_F(GetallTest, FlushTimersAndCleanup) {
    srv->maxIdleCleanups = 0;
    Feed* feed = nullptr;
    srv->more = [&](Feed* f) { feed = f; };
    u32 rid = post(HID, CMD_GETALL, {}, {25});
    bus().settle();
    ASSERT_NE(feed, nullptr);
    EXPECT_FALSE(bus().takeReply(rid).has_value());
    auto t0 = std::chrono::steady_clock::now();
    feed->add(msgOf(1, 7));
    std::optional<message> r;
    while (!(r = bus().takeReply(rid)) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        bus().runFor(5);
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(ids(*r), (std::vector<u32>{7}));
    const u32 sid = r->get<u32>(OBJ_CONTINUE);

    // Nothing comes: after 100 ticks an empty batch with the session id.
    t0 = std::chrono::steady_clock::now();
    rid = post(HID, CMD_GETALL, fields({{OBJ_CONTINUE, sid}}), {25});
    r.reset();
    while (!(r = bus().takeReply(rid)) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        bus().runFor(10);
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_TRUE(ids(*r).empty());
    EXPECT_TRUE(r->hasVector<message>(OBJ_LIST));
    EXPECT_EQ(r->get<u32>(OBJ_CONTINUE), sid);

    // A done session and an idle unfinished one both go at the cleanup.
    srv->more = [](Feed* f) { f->done(); };
    getall({26});
    EXPECT_EQ(srv->sessionCount(), 2u);
    bus().runFor(1300);
    EXPECT_EQ(srv->sessionCount(), 0u);
}

}  // namespace
