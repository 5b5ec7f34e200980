// Handler services: subscriptions, change notifications, undo records and
// follow, over a loop whose loader end is a socket pair.
#include "vo/bus/handler.h"

#include <gtest/gtest.h>

#include "vo/testing/looper_testutil.h"
#include "vo/bus/error.h"
#include "vo/bus/looper.h"

using namespace vo;
using vo::test::FakeLoader;
using vo::test::isCtrlCode;
using vo::test::msgTo;

namespace {

// A handler over objects id -> {1: value, 2: secret only in the store form}.
class Server : public Handler {
public:
    std::map<u32, u32> objs;
    // Flags passed to getObject, in call order, so a test can tell which form was asked for and,
    // by an empty list, that getObject was not called at all.
    std::vector<u32> flagsAsked;
    // Log of the subscription hooks; a "sub" entry holds nullptr because it is recorded before the
    // cookie is chosen.
    std::vector<std::pair<std::string, void*>> hooks;
    // Runs inside getObject before the lookup, so a test can change objs or queue further
    // notifications in the middle of a flush.
    std::function<void(u32)> onGet;
    std::map<std::string, int> cookieFor;  // filter key 3 value -> cookie tag
    // Only the addresses of these elements matter: &tags[n] serves as a cookie and the ints are
    // not read.
    int tags[8] = {};

    message getObject(u32 id, u32 flags) override {
        flagsAsked.push_back(flags);
        if (onGet) onGet(id);
        auto it = objs.find(id);
        if (it == objs.end()) return Handler::getObject(id, flags);
        message m;
        m.insert<u32>(OBJ_ID, id);
        m.insert<u32>(1, it->second);
        // Key 2 marks the store form, so finding it in a frame would show that a subscriber was
        // given stored contents.
        if (flags & FLAG_STORE) m.insert<std::string>(2, "secret");
        return m;
    }
    void* onSubscribe(const message& req, bool follow) override {
        hooks.push_back({follow ? "sub+follow" : "sub", nullptr});
        // The filter's key 3 picks the cookie: with cookieFor {"a", 1}, a filter "a" gives
        // &tags[1]. No key 3 gives nullptr, and a value not in the map gives &tags[0], because
        // operator[] inserts 0.
        std::string k = req.get<std::string>(3);
        if (k.empty()) return nullptr;
        return &tags[cookieFor[k]];
    }
    void onUnsubscribe(const message&, void* cookie) override { hooks.push_back({"unsub", cookie}); }
    void change(u32 id, u32 v) {
        objs[id] = v;
        notifyChange(id);
    }
};

// Drives one Server, registered as handler 2, through a Looper whose other end is the FakeLoader.
// TearDown destroys the loop while srv is still alive, because ~Looper writes to the handlers that
// are still registered.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop = std::make_unique<Looper>();
        loop->addHandler(2, &srv);
        ASSERT_TRUE(loop->attach(fake.programEnd(), true));
        // The undo sink and path are set through free functions and outlive a test, so what an
        // earlier test configured is cleared here.
        setUndoSink(nullptr);
        setUndoPath({});
    }
    void TearDown() override {
        loop.reset();
        // The runner comes from getRunner() and not from the fixture, so a few passes let
        // callbacks that are already due run before the next test.
        for (int i = 0; i < 3; i++) getRunner()->runOnce(0);
    }
    message subscribeMsg(std::vector<u32> from, u32 flags, const char* filter = nullptr, u32 cmd = CMD_OBJ_CHANGED,
                         u32 rid = 0) {
        message m = msgTo({2}, std::move(from), CMD_SUBSCRIBE, rid);
        m.insert<u32>(SYS_SUBSCRIBE_CMD, cmd);
        m.insert<u32>(OBJ_FLAGS, flags);
        if (filter) m.insert<std::string>(3, filter);
        return m;
    }
    void sub(std::vector<u32> from, u32 flags = 5, const char* filter = nullptr, u32 cmd = CMD_OBJ_CHANGED) {
        // Request id 0 asks for no answer, so the tests that count frames see notifications only.
        fake.send(subscribeMsg(from, flags, filter, cmd, 0));
        pump();
    }
    void pump(int ms = 30) { fake.silent(ms); }
    // Every frame the loop wrote, until it is quiet.
    std::vector<message> drain(int ms = 60) {
        std::vector<message> v;
        while (auto m = fake.recv(ms)) v.push_back(*m);
        return v;
    }
    FakeLoader fake;
    std::unique_ptr<Looper> loop;
    Server srv;
};

// Four notifications for two objects become two frames, in the order in which the objects were
// first queued. Object 7 was set to 1 and then to 2, and its single frame carries 2.
TEST_F(ServicesTest, ChangesAreCoalescedAndCarryGetObjectContents) {
    sub({1025, 3}, 0x80000005);  // asks for the store form: never honoured
    EXPECT_EQ(srv.subscriberCount(), 1u);
    srv.change(7, 1);
    srv.change(7, 2);
    srv.change(8, 5);
    srv.notifyChange(8);
    auto out = drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].get<u32>(SYS_COMMAND), CMD_OBJ_CHANGED);
    EXPECT_EQ(out[0].getVector<u32>(SYS_TO), (std::vector<u32>{1025, 3}));
    EXPECT_EQ(out[0].getVector<u32>(SYS_FROM), (std::vector<u32>{2}));
    EXPECT_FALSE(out[0].has<u32>(SYS_KIND));
    EXPECT_EQ(out[0].get<u32>(OBJ_ID), 7u);
    EXPECT_EQ(out[0].get<u32>(1), 2u);  // the state at flush time
    EXPECT_EQ(out[1].get<u32>(OBJ_ID), 8u);
    for (auto& m : out) EXPECT_FALSE(m.has<std::string>(2)) << m.dump();
    for (u32 f : srv.flagsAsked) EXPECT_EQ(f & FLAG_STORE, 0u);
    ASSERT_FALSE(srv.flagsAsked.empty());
    // 0x80000005 reaches getObject as 5: the bit that asks for the store form is removed and the
    // other bits are kept.
    EXPECT_EQ(srv.flagsAsked[0], 5u);

    // Gone: {OBJ_ID, OBJ_GONE 1}, without asking getObject.
    srv.flagsAsked.clear();
    srv.objs.erase(7);
    srv.notifyChange(7, true);
    srv.flushNotifies();  // explicit flush sends at once
    auto g = fake.tryRecv();
    if (!g) g = fake.recv();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->get<u32>(OBJ_ID), 7u);
    EXPECT_EQ(g->get<u32>(OBJ_GONE), 1u);
    EXPECT_TRUE(srv.flagsAsked.empty());
}

// Object 2 changes while object 1 is being read for a flush. Exactly two frames must come out: the
// nested flush may neither send object 1 again nor lose the change to 2, which has to show 21 and
// not 20.
TEST_F(ServicesTest, ChangeQueuedDuringFlushIsDelivered) {
    sub({1025});
    srv.objs = {{1, 10}, {2, 20}};
    bool once = false;
    srv.onGet = [&](u32 id) {
        if (id == 1 && !once) {
            once = true;
            srv.objs[2] = 21;
            srv.notifyChange(2);  // from inside the flush
            srv.flushNotifies();  // a nested flush is harmless
        }
    };
    srv.notifyChange(1);
    auto out = drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(out[1].get<u32>(OBJ_ID), 2u);
    EXPECT_EQ(out[1].get<u32>(1), 21u);
}

// A notification reaches the subscriptions whose cookie equals the one it names. &tags[1] selects
// 1026 alone, nullptr selects the plain 1025 and is no wildcard, and 1027 hears nothing.
TEST_F(ServicesTest, CookiesSelectSubscriptions) {
    srv.cookieFor = {{"a", 1}, {"b", 2}};
    sub({1025}, 5);          // plain
    sub({1026}, 5, "a");     // cookie &tags[1]
    sub({1027}, 5, "b");     // cookie &tags[2]
    sub({1026}, 5, "a");     // duplicate: not added again
    EXPECT_EQ(srv.subscriberCount(), 3u);
    srv.objs[4] = 1;
    srv.notifyChange(4, false, &srv.tags[1]);
    srv.notifyChange(4, false, nullptr);
    auto out = drain();
    std::vector<std::vector<u32>> to;
    for (auto& m : out) to.push_back(m.getVector<u32>(SYS_TO));
    EXPECT_EQ(to, (std::vector<std::vector<u32>>{{1026}, {1025}}));
}

// Counts the subscriptions down from five: the exact unsubscribe leaves four, the death of 1025
// takes two more, and the last unsubscribe leaves only 10250.
TEST_F(ServicesTest, UnsubscribeAndDisconnect) {
    srv.cookieFor = {{"a", 1}};
    sub({1025, 3});
    sub({1025, 3}, 5, "a");
    sub({10250});
    sub({1025});
    sub({1030}, 5, nullptr, 6);
    ASSERT_EQ(srv.subscriberCount(), 5u);
    // Exact match removes only that subscription.
    message u = msgTo({2}, {1025, 3}, CMD_UNSUBSCRIBE, 12);
    u.insert<u32>(SYS_SUBSCRIBE_CMD, CMD_OBJ_CHANGED);
    u.insert<u32>(OBJ_FLAGS, 5);
    u.insert<std::string>(3, "a");
    fake.send(u);
    auto r = fake.recv();
    ASSERT_TRUE(r);
    EXPECT_FALSE(isError(*r));
    EXPECT_EQ(srv.subscriberCount(), 4u);
    ASSERT_FALSE(srv.hooks.empty());
    EXPECT_EQ(srv.hooks.back().first, "unsub");
    EXPECT_EQ(srv.hooks.back().second, &srv.tags[1]);

    // The loader's death notice of 1025 reaches the loop and every handler:
    // [1025, 3] and [1025] go, [10250] stays.
    message dead;
    dead.insert_vector<u32>(SYS_TO, {});
    dead.insert_vector<u32>(SYS_FROM, {1025});
    dead.insert<u32>(SYS_POLICY, POLICY_ALL);
    dead.insert<u32>(SYS_COMMAND, CMD_DISCONNECTED);
    fake.send(dead);
    pump();
    // Two are left, 10250 and 1030: paths are compared by whole ids, so 1025 does not match 10250.
    EXPECT_EQ(srv.subscriberCount(), 2u);
    srv.objs[1] = 1;
    srv.notifyChange(1);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].getVector<u32>(SYS_TO), (std::vector<u32>{10250}));

    // An unsubscribe without filter fields drops every one of path and cmd.
    message all = msgTo({2}, {1030}, CMD_UNSUBSCRIBE);
    all.insert<u32>(SYS_SUBSCRIBE_CMD, 6);
    fake.send(all);
    pump();
    EXPECT_EQ(srv.subscriberCount(), 1u);
}

TEST_F(ServicesTest, SubscribeRequestIsAnsweredAndChecked) {
    fake.send(subscribeMsg({1025}, 5, nullptr, CMD_OBJ_CHANGED, 3));
    auto r = fake.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(SYS_REQUEST_ID), 3u);
    EXPECT_FALSE(isError(*r));
    message bad = msgTo({2}, {1025}, CMD_SUBSCRIBE, 4);  // no SYS_SUBSCRIBE_CMD
    fake.send(bad);
    r = fake.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(getErrorCode(*r), ERR_MISSING_ARG);
    // The policy check applies to subscriptions too.
    srv.getPolicies().set_policy(CMD_SUBSCRIBE, 0x10);
    message denied = subscribeMsg({1026}, 5, nullptr, CMD_OBJ_CHANGED, 5);
    denied.insert<u32>(SYS_POLICY, 0);
    fake.send(denied);
    r = fake.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(getErrorCode(*r), ERR_DENIED);
    EXPECT_EQ(srv.subscriberCount(), 1u);
}

// sendNotify picks its receivers by the message's SYS_COMMAND: 6 reaches 1025, while the
// subscribers to 7 and to object changes get nothing.
TEST_F(ServicesTest, SendNotifyGoesToSubscribersOfThatCommand) {
    sub({1025}, 5, nullptr, 6);
    sub({1026}, 5, nullptr, 7);
    sub({1027});
    message n;
    n.insert<u32>(SYS_COMMAND, 6);
    n.insert<std::string>(3, "example.com");
    srv.sendNotify(n);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].getVector<u32>(SYS_TO), (std::vector<u32>{1025}));
    EXPECT_EQ(out[0].get<std::string>(3), "example.com");
}

TEST_F(ServicesTest, SubscriberSideMessages) {
    message filter;
    filter.insert<u32>(OBJ_FLAGS, 0x80000005);
    filter.insert<u32>(0x10002, 0);
    ASSERT_TRUE(srv.subscribe({20, 0}, 0x10004, filter));
    ASSERT_TRUE(srv.unsubscribe({20, 0}, 0x10004, filter));
    auto s = fake.recvSkipping({READY});
    auto u = fake.recv();
    ASSERT_TRUE(s && u);
    EXPECT_EQ(s->get<u32>(SYS_COMMAND), CMD_SUBSCRIBE);
    EXPECT_EQ(s->get<u32>(SYS_SUBSCRIBE_CMD), 0x10004u);
    EXPECT_EQ(s->get<u32>(OBJ_FLAGS), 5u);
    EXPECT_EQ(s->getVector<u32>(SYS_TO), (std::vector<u32>{20, 0}));
    EXPECT_EQ(s->getVector<u32>(SYS_FROM), (std::vector<u32>{2}));
    EXPECT_FALSE(s->has<u32>(SYS_KIND));
    EXPECT_EQ(u->get<u32>(SYS_COMMAND), CMD_UNSUBSCRIBE);
    // The default 9 tells a key that is present with value 0 from a missing one: zero filter
    // values must be sent too.
    EXPECT_EQ(u->get<u32>(0x10002, 9), 0u);
}

// Stops one loop with TERM, takes the state out of its TERMOK and hands it to a second loop and
// handler, which must end up with the same two subscriptions without any subscriber asking again.
TEST_F(ServicesTest, SubscriptionsSurviveAStopInTheStateBlob) {
    srv.cookieFor = {{"a", 1}};
    sub({1025, 3}, 5, "a");
    sub({1026}, 0x40000005);
    // A non-zero idle time makes the loop agree to TERM; with 0 and no shutdown() it would answer
    // TERMFAILED and run() would go on.
    loop->setupLeave(100);
    fake.send(FakeLoader::ctrl(TERM));
    loop->run();
    std::optional<message> ok;
    while (auto m = fake.tryRecv())
        if (isCtrlCode(m, TERMOK)) ok = m;
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->get<u32>(SYS_CTRL_ARG), 0u);  // broadcasts kept: death notices
    message blob = ok->get<message>(CTRL_KEY_STATE);

    // A new process: fresh loop and handler, the blob in READY_CONFIRM.
    loop.reset();
    FakeLoader fake2;
    Server srv2;
    // The same filter value maps to another tag here. Cookies are addresses and mean nothing in a
    // new process, so they must come from onSubscribe again: the 1025 subscription is reached
    // through &srv2.tags[3] below.
    srv2.cookieFor = {{"a", 3}};
    Looper l2;
    l2.addHandler(2, &srv2);
    ASSERT_TRUE(l2.attach(fake2.programEnd(), true));
    l2.connect();
    message conf = FakeLoader::ctrl(READY_CONFIRM);
    conf.insert<u32>(CTRL_KEY_ID, 40);
    conf.insert<message>(CTRL_KEY_STATE, blob);
    fake2.send(conf);
    fake2.silent(30);
    ASSERT_EQ(srv2.subscriberCount(), 2u);
    ASSERT_EQ(srv2.hooks.size(), 2u);  // onSubscribe ran again for each
    srv2.objs[5] = 1;
    srv2.notifyChange(5, false, &srv2.tags[3]);
    srv2.notifyChange(5);
    std::vector<message> out;
    while (auto m = fake2.recv(60))
        if (!m->has<u32>(SYS_CTRL)) out.push_back(*m);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].getVector<u32>(SYS_TO), (std::vector<u32>{1025, 3}));
    EXPECT_EQ(out[1].getVector<u32>(SYS_TO), (std::vector<u32>{1026}));
    EXPECT_EQ(srv2.flagsAsked.back(), 0x40000005u);
}

// ---------------------------------------------------------------- undo

TEST_F(ServicesTest, UndoRecordsGoToTheConfiguredDestination) {
    message req = msgTo({2}, {1025}, CMD_SETOBJ, 9);
    req.insert<u32>(OBJ_ID, 4);
    message inv;
    inv.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    inv.insert<u32>(OBJ_ID, 4);
    inv.insert<u32>(1, 3);

    // None configured: dropped, nothing on the bus.
    srv.sendUndo(req, inv, "item changed");
    EXPECT_TRUE(fake.silent(30));

    std::vector<std::tuple<message, message, std::string>> got;
    setUndoSink([&](const message& r, const message& i, const std::string& t) { got.emplace_back(r, i, t); });
    srv.sendUndo(req, inv, "item changed");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<1>(got[0]), inv);
    EXPECT_EQ(std::get<2>(got[0]), "item changed");
    setUndoSink(nullptr);

    setUndoPath({4000, 1});
    srv.sendUndo(req, inv, "item changed");
    auto m = fake.recvSkipping({READY});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getVector<u32>(SYS_TO), (std::vector<u32>{4000, 1}));
    EXPECT_EQ(m->get<u32>(SYS_COMMAND), CMD_UNDO);
    EXPECT_EQ(m->get<message>(1), req);
    EXPECT_EQ(m->get<message>(2), inv);
    EXPECT_EQ(m->get<std::string>(3), "item changed");

    // A record too big for a frame keeps the inverse and drops the
    // request's fields.
    message bigReq = req;
    // 40000 and 30000 bytes together do not fit a frame, while the inverse alone does. The request
    // is reduced but keeps OBJ_ID, so the record still names the object.
    bigReq.insert<bytes>(5, bytes(40000, 'x'));
    message bigInv = inv;
    bigInv.insert<bytes>(5, bytes(30000, 'y'));
    srv.sendUndo(bigReq, bigInv, "item changed");
    m = fake.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get<message>(2), bigInv);
    EXPECT_EQ(m->get<message>(1).get<u32>(OBJ_ID), 4u);
    EXPECT_FALSE(m->get<message>(1).has<bytes>(5));
}

// ---------------------------------------------------------------- follow

message objMsg(u32 id, u32 v) {
    message m;
    m.insert<u32>(OBJ_ID, id);
    m.insert<u32>(1, v);
    return m;
}

TEST_F(ServicesTest, FollowListsEverythingThenMarkerThenChanges) {
    std::vector<message> seen;
    FollowHandle h = follow([&](const message& m) { seen.push_back(m); }, {50, 2}, true);
    ASSERT_NE(h, 0u);
    auto s = fake.recvSkipping({READY});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get<u32>(SYS_COMMAND), CMD_SUBSCRIBE);
    EXPECT_EQ(s->get<u32>(SYS_SUBSCRIBE_CMD), CMD_OBJ_CHANGED);
    EXPECT_EQ(s->get<u32>(OBJ_FLAGS), FLAGS_DEFAULT | FLAG_STORED_ONLY);
    // The path the follow subscribed from; replies and notifications have to be sent back to it.
    std::vector<u32> me = s->getVector<u32>(SYS_FROM);
    ASSERT_EQ(me.size(), 1u);

    auto reply = [&](const message& req, std::vector<message> list, u32 cont) {
        message r;
        r.insert_vector<u32>(SYS_TO, me);
        r.insert_vector<u32>(SYS_FROM, {50, 2});
        r.insert<u32>(SYS_KIND, KIND_REPLY);
        r.insert<u32>(SYS_REQUEST_ID, req.get<u32>(SYS_REQUEST_ID));
        r.insert_vector<message>(OBJ_LIST, std::move(list));
        // OBJ_CONTINUE says where the next page starts; leaving it out ends the listing.
        if (cont != ID_NONE) r.insert<u32>(OBJ_CONTINUE, cont);
        fake.send(r);
    };
    auto notify = [&](message m, std::vector<u32> from) {
        m.insert_vector<u32>(SYS_TO, me);
        m.insert_vector<u32>(SYS_FROM, from);
        m.insert<u32>(SYS_COMMAND, CMD_OBJ_CHANGED);
        m.insert<u32>(SYS_POLICY, POLICY_ALL);
        fake.send(m);
    };
    auto g1 = fake.recv();
    ASSERT_TRUE(g1);
    EXPECT_EQ(g1->get<u32>(SYS_COMMAND), CMD_GETALL);
    EXPECT_FALSE(g1->has<u32>(OBJ_CONTINUE));
    reply(*g1, {objMsg(1, 10), objMsg(2, 20)}, 3);
    notify(objMsg(1, 11), {50, 2});  // during the walk: held back
    notify(objMsg(9, 99), {60});     // not from the followed handler
    auto g2 = fake.recv();
    ASSERT_TRUE(g2);
    EXPECT_EQ(g2->get<u32>(OBJ_CONTINUE), 3u);
    // The first page is delivered at once, but the change to object 1 sent during the walk is not
    // among the two messages.
    EXPECT_EQ(seen.size(), 2u);
    reply(*g2, {objMsg(3, 30)}, ID_NONE);
    fake.silent(30);
    message gone;
    gone.insert<u32>(OBJ_ID, 2);
    gone.insert<u32>(OBJ_GONE, 1);
    notify(gone, {50, 2});
    fake.silent(30);
    // Three listed objects, the empty marker, the held change of object 1 and the gone notice make
    // six; the notice from 60 was dropped.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], objMsg(1, 10));
    EXPECT_EQ(seen[1], objMsg(2, 20));
    EXPECT_EQ(seen[2], objMsg(3, 30));
    EXPECT_TRUE(seen[3].empty());
    EXPECT_EQ(seen[4], objMsg(1, 11));  // system keys stripped
    EXPECT_EQ(seen[5], gone);

    stopFollow(h);
    auto u = fake.recv();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->get<u32>(SYS_COMMAND), CMD_UNSUBSCRIBE);
    // A change that arrives after the follow has stopped must not reach the callback, so the count
    // stays at six.
    notify(objMsg(1, 12), {50, 2});
    fake.silent(30);
    EXPECT_EQ(seen.size(), 6u);
}

TEST_F(ServicesTest, FollowStoppedFromItsOwnCallback) {
    FollowHandle h = 0;
    int calls = 0;
    h = follow(
        [&](const message&) {
            calls++;
            stopFollow(h);
        },
        {50});
    auto s = fake.recvSkipping({READY});
    auto g = fake.recv();
    ASSERT_TRUE(s && g);
    message r;
    r.insert_vector<u32>(SYS_TO, s->getVector<u32>(SYS_FROM));
    r.insert<u32>(SYS_KIND, KIND_REPLY);
    r.insert<u32>(SYS_REQUEST_ID, g->get<u32>(SYS_REQUEST_ID));
    r.insert_vector<message>(OBJ_LIST, {objMsg(1, 1), objMsg(2, 2)});
    fake.send(r);
    fake.silent(50);
    // The page holds two objects and no OBJ_CONTINUE, yet only the first is delivered: after
    // stopFollow neither the second object nor the end marker may follow.
    EXPECT_EQ(calls, 1);
}

}  // namespace

// Ids are read like C integers: 0x28 is 40, and 010 is octal, so 8. Spaces around an id are
// accepted but not inside one. Empty parts, signs and values above 32 bits, such as 4294967296,
// are refused.
TEST(Paths, ParsePath) {
    struct {
        const char* text;
        bool ok;
        Path path;
    } cases[] = {
        {"40", true, {40}},
        {"40,1", true, {40, 1}},
        {" 0x28 , 010,1 ", true, {40, 8, 1}},
        {"4294967295", true, {0xffffffff}},
        {"", false, {}},
        {"40,", false, {}},
        {",40", false, {}},
        {"40,,1", false, {}},
        {"4294967296", false, {}},
        {"-1", false, {}},
        {"40;1", false, {}},
        {"4 0", false, {}},
        {"0x", false, {}},
    };
    for (const auto& c : cases) {
        // Starts non-empty, so the failing cases also prove that parsePath empties its output.
        Path p{7};
        EXPECT_EQ(parsePath(c.text, p), c.ok) << c.text;
        EXPECT_EQ(p, c.path) << c.text;
    }
}
