/*
 * Runs Reget and FullReget against an in-memory server that hands out its objects ten at a time.
 * The bus double passes each request for path {20, 0} to the server, which records it, so a test
 * can check both the objects that came out and the requests that were made for them. A hook that
 * runs before each page lets a test remove an object or start failing in the middle of a walk.
 */
#include "vo/bus/reget.h"

#include <gtest/gtest.h>

#include <map>

#include "vo/bus/error.h"
#include "vo/bus/looper.h"
#include "vo/testing/busdouble.h"

using namespace vo;
using vo::test::BusDouble;

namespace {

constexpr u32 IF_TYPE = 0x10005;

// A remote map handler: objects by id, pages of 10, OBJ_CONTINUE naming
// the first object of the next page (inclusive).
struct MapServer {
    std::map<u32, message> objs;
    // Every request in order, failed ones included; its size is the page number given to
    // beforePage. The count runs on across restarts.
    std::vector<message> asked;
    std::function<void(u32 page)> beforePage;  // may change the map or fail
    // Once set it stays set, so every later request fails too.
    std::optional<message> failWith;
    bool stuck = false;  // names the continuation it was asked for

    // Ids are 3, 6, 9 and so on, so an id is never equal to its position in the list.
    explicit MapServer(u32 n) {
        for (u32 id = 1; id <= n; id++) {
            message o;
            o.insert<u32>(OBJ_ID, id * 3);
            o.insert<std::string>(OBJ_NAME, "if" + std::to_string(id));
            objs[id * 3] = o;
        }
    }
    std::optional<message> operator()(const message& req) {
        asked.push_back(req);
        if (beforePage) beforePage(u32(asked.size()));
        if (failWith) return failWith;
        auto it = objs.begin();
        if (req.has<u32>(OBJ_CONTINUE)) {
            // Needs an exact match: an erased start object gives an error instead of the next
            // object, which is what makes FullReget start over.
            it = objs.find(req.get<u32>(OBJ_CONTINUE));
            if (it == objs.end()) return errorMsg(ERR_NO_OBJECT, "");
        }
        message r;
        auto& list = r.vec<message>(OBJ_LIST);
        // Leaves the iterator at the first object not sent, which becomes the continuation. With
        // 11 objects, page 1 holds ids 3 to 30 and names 33; page 2 holds 33 and names nothing.
        for (int k = 0; k < 10 && it != objs.end(); k++, ++it) list.push_back(it->second);
        // The first page carries no continuation and is answered normally, so the repeat shows up
        // on page 2.
        if (stuck && req.has<u32>(OBJ_CONTINUE))
            r.insert<u32>(OBJ_CONTINUE, req.get<u32>(OBJ_CONTINUE));
        else if (it != objs.end())
            r.insert<u32>(OBJ_CONTINUE, it->first);
        return r;
    }
};

message request() {
    message m;
    m.insert_vector<u32>(SYS_TO, {20, 0});
    m.insert<u32>(SYS_COMMAND, 6);
    m.insert<u32>(IF_TYPE, 3);
    return m;
}

// Also ends on a failed walk, so callers check failed() afterwards. On a plain Reget this is what
// triggers the later page reads.
std::vector<u32> drain(Reget& r) {
    std::vector<u32> ids;
    while (!r.isEmpty()) ids.push_back(r.pop().get<u32>(OBJ_ID));
    return ids;
}

std::vector<u32> idsOf(const MapServer& s) {
    std::vector<u32> v;
    for (auto& [id, o] : s.objs) v.push_back(id);
    return v;
}

class RegetTest : public ::testing::Test {
protected:
    Looper loop;
    // The callback keeps a reference to s, so s must live for as long as requests are made.
    void serve(BusDouble& bus, MapServer& s) {
        bus.answer({20, 0}, 6, [&s](const message& q) { return s(q); });
    }
};

}  // namespace

TEST_F(RegetTest, FullRegetReadsEveryPageInOrder) {
    // An empty list still costs one request, and exactly 10 objects fit one page with no
    // continuation.
    struct Case {
        u32 objects, pages;
    } cases[] = {{0, 1}, {1, 1}, {10, 1}, {11, 2}, {250, 25}};
    for (const Case& c : cases) {
        BusDouble bus(loop);
        MapServer s(c.objects);
        serve(bus, s);
        FullReget all;
        all.setBase(request());
        EXPECT_EQ(all.pages(), c.pages) << c.objects;
        EXPECT_EQ(s.asked.size(), c.pages);  // all read before the first pop
        EXPECT_EQ(drain(all), idsOf(s)) << c.objects;
        EXPECT_FALSE(all.failed());
        EXPECT_TRUE(all.pop().empty());
        // Every page asked with the request's own fields; pages after the
        // first name their continuation.
        for (size_t i = 0; i < s.asked.size(); i++) {
            EXPECT_EQ(s.asked[i].get<u32>(IF_TYPE), 3u);
            EXPECT_EQ(s.asked[i].get<u32>(SYS_COMMAND), 6u);
            EXPECT_EQ(s.asked[i].has<u32>(OBJ_CONTINUE), i > 0);
            if (i > 0) {
                // Page 2 (i = 1) starts at the 11th object, id 33.
                EXPECT_EQ(s.asked[i].get<u32>(OBJ_CONTINUE), (i * 10 + 1) * 3);
            }
        }
    }
}

TEST_F(RegetTest, VanishedContinuationStartsTheWalkOver) {
    BusDouble bus(loop);
    MapServer s(250);
    // While the walk is at page 6, the object page 6 starts at goes away.
    s.beforePage = [&s](u32 page) {
        // Page 5 named id 153, and the hook runs before the lookup, so request 6 gets
        // ERR_NO_OBJECT. The new walk begins with request 7, so this happens only once.
        if (page == 6) s.objs.erase(51 * 3);
    };
    serve(bus, s);
    FullReget all;
    all.setBase(request());
    EXPECT_FALSE(all.failed());
    EXPECT_EQ(all.restarts(), 1u);
    std::vector<u32> ids = drain(all);
    // The 50 objects read before the restart must be dropped; keeping them would give 299.
    EXPECT_EQ(ids.size(), 249u);
    EXPECT_EQ(ids, idsOf(s));  // one consistent walk: nothing twice
}

TEST_F(RegetTest, ErrorsEndTheWalk) {
    struct Case {
        const char* what;
        u32 failAtPage;  // 0: never
        bool stuck;
        u32 code;
        // Failing on page 3 leaves two pages of 10. Without progress, page 2 is queued before its
        // repeated continuation is noticed, which also makes 20.
        size_t lazyObjects;  // what a Reget handed out before the error
    } cases[] = {
        {"error on the first page", 1, false, ERR_NOT_SUPPORTED, 0},
        {"error on page 3", 3, false, ERR_FAILED, 20},
        {"no progress", 0, true, ERR_FAILED, 20},
    };
    for (const Case& c : cases) {
        for (bool full : {true, false}) {
            BusDouble bus(loop);
            MapServer s(100);
            s.stuck = c.stuck;
            s.beforePage = [&s, &c](u32 page) {
                if (page == c.failAtPage) s.failWith = errorMsg(c.code, "broken");
            };
            serve(bus, s);
            std::unique_ptr<Reget> r =
                full ? std::make_unique<FullReget>() : std::make_unique<Reget>();
            r->setBase(request());
            // Drained before failed() is checked, because a plain Reget meets a later page's error
            // only when it reads that far.
            std::vector<u32> ids = drain(*r);
            EXPECT_TRUE(r->failed()) << c.what;
            EXPECT_EQ(getErrorCode(r->error()), c.code) << c.what;
            EXPECT_EQ(ids.size(), full ? 0 : c.lazyObjects) << c.what << (full ? " full" : " lazy");
        }
    }
}

TEST_F(RegetTest, TimeOutOnTheClock) {
    BusDouble bus(loop);
    bus.silence({20, 0});
    FullReget all(nullptr, 300);
    u64 t0 = bus.clock().now();
    all.setBase(request());
    EXPECT_TRUE(all.failed());
    EXPECT_EQ(getErrorCode(all.error()), ERR_TIMEOUT);
    // 300 ticks of 10 ms are one time-out; a restart would have taken longer.
    EXPECT_EQ(bus.clock().now() - t0, 3000u);
    EXPECT_TRUE(all.isEmpty());
}

TEST_F(RegetTest, RegetReadsLazilyAndStopsAnAbandonedWalk) {
    BusDouble bus(loop);
    MapServer s(35);
    serve(bus, s);
    {
        Reget r;
        message q = request();
        q.remove<u32>(SYS_COMMAND);  // a plain get-all
        bus.answer({20, 0}, CMD_GETALL, [&s](const message& m) { return s(m); });
        r.setBase(q);
        EXPECT_EQ(s.asked.size(), 1u);
        // Taking the tenth object does not read ahead: pop looks for a further page only before it
        // takes an object.
        for (int i = 0; i < 10; i++) EXPECT_EQ(r.pop().get<u32>(OBJ_ID), u32(i + 1) * 3);
        EXPECT_EQ(s.asked.size(), 1u);
        EXPECT_FALSE(r.isEmpty());  // reads page 2 now
        EXPECT_EQ(s.asked.size(), 2u);
        EXPECT_EQ(s.asked[1].get<u32>(SYS_COMMAND), CMD_GETALL);
    }
    bus.settle();
    auto sent = bus.takeSent();
    // Two of four pages were read when r went out of scope, so its destructor sent the stop.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get<u32>(SYS_COMMAND), CMD_STOPGETALL);
    EXPECT_EQ(sent[0].getVector<u32>(SYS_TO), (Path{20, 0}));
    // A walk read to its end leaves nothing to stop; no destination is an error.
    {
        Reget r;
        r.setBase(request());
        EXPECT_EQ(drain(r).size(), 35u);
        Reget none;
        // Has no SYS_TO, so setBase fails before it sends anything.
        none.setBase(message());
        EXPECT_TRUE(none.failed());
        EXPECT_TRUE(none.isEmpty());
    }
    bus.settle();
    EXPECT_TRUE(bus.takeSent().empty());
}
