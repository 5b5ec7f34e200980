// ASecMap over a loop driven by the bus double: reads, batches, sparse ids,
// the refused changes and the notifications.
#include "vo/bus/asecmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vo/bus/looper.h"
#include "vo/testing/busdouble.h"

using namespace vo;

namespace {

// Fields 1 and 2 carry the value and the padding that steers entry sizes. Field 3 appears only if
// FLAG_STORE reaches saveTo(), so a read that passes the flag on is noticed.
struct Item : SecObject {
    explicit Item(u32 v, std::string pad = "") : value(v), pad(std::move(pad)) {}
    std::string objName() const override { return "item"; }
    void saveTo(message& out, u32 flags) const override {
        out.insert<u32>(1, value);
        if (!pad.empty()) out.insert<std::string>(2, pad);
        if (flags & FLAG_STORE) out.insert<std::string>(3, "store only");
    }
    u32 value;
    std::string pad;
};

class ASecMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        map = std::make_unique<ASecMap>("", 1, 0xfffffffd, false);
        loop.addHandler(1, map.get());
        bus = std::make_unique<test::BusDouble>(loop);
        bus->settle();
    }
    // The bus double was built on the loop and goes first; the map is taken off the loop while it
    // still exists.
    void TearDown() override {
        bus.reset();
        loop.removeHandler(1);
    }
    // The new map starts with no ids used. Items are freed only after the old map that pointed to
    // them has been replaced.
    void remap(u32 first, u32 last) {
        loop.removeHandler(1);
        map = std::make_unique<ASecMap>("", first, last, false);
        items.clear();
        loop.addHandler(1, map.get());
    }
    // items keeps the object alive after map->remove(), so a test can still read its id.
    Item* put(u32 v, std::string pad = "") {
        items.push_back(std::make_unique<Item>(v, std::move(pad)));
        map->add(items.back().get(), true);
        return items.back().get();
    }
    message call(u32 cmd, message m = {}) {
        auto r = bus->call({1}, cmd, std::move(m));
        EXPECT_TRUE(r.has_value());
        return r ? *r : message();
    }
    // Every id a get-all walk returns, batch by batch.
    std::vector<std::vector<u32>> walk(u32 maxCount = 0) {
        std::vector<std::vector<u32>> out;
        message req;
        if (maxCount) req.insert<u32>(OBJ_MAX_COUNT, maxCount);
        // Stops after 1000 batches should the continuation never run out.
        for (int guard = 0; guard < 1000; guard++) {
            message r = call(CMD_GETALL, req);
            std::vector<u32> ids;
            for (const message& e : r.getVector<message>(OBJ_LIST)) ids.push_back(e.get<u32>(OBJ_ID));
            out.push_back(ids);
            if (!r.has<u32>(OBJ_CONTINUE)) break;
            // The next batch starts at the first id this one left out; the count limit stays in
            // req.
            req.insert<u32>(OBJ_CONTINUE, r.get<u32>(OBJ_CONTINUE));
        }
        return out;
    }

    Looper loop;
    std::unique_ptr<ASecMap> map;
    std::unique_ptr<test::BusDouble> bus;
    std::vector<std::unique_ptr<Item>> items;
};

// A message without an error code reads as 0, so it matches no nonzero code.
bool isError(const message& m, u32 code) { return m.get<u32>(SYS_ERROR_CODE, 0) == code; }

}  // namespace

TEST_F(ASecMapTest, ReadsOneObjectAndCountsThem) {
    Item* a = put(7);
    put(8);
    EXPECT_EQ(a->id, 1u);
    message req;
    req.insert<u32>(OBJ_ID, a->id);
    message r = call(CMD_GETOBJ, req);
    EXPECT_EQ(r.get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(r.get<u32>(1), 7u);
    // The store form is never given out on the bus.
    req.insert<u32>(OBJ_FLAGS, FLAGS_STORE);
    EXPECT_FALSE(call(CMD_GETOBJ, req).has<std::string>(3));
    message none;
    none.insert<u32>(OBJ_ID, 99);
    EXPECT_TRUE(isError(call(CMD_GETOBJ, none), ERR_NO_OBJECT));
    EXPECT_EQ(call(CMD_GETCOUNT).get<u32>(OBJ_COUNT), 2u);
}

TEST_F(ASecMapTest, GetAllBatchesByCountAndBytesAndSkipsGoneObjects) {
    for (u32 i = 0; i < 2500; i++) put(i);
    // Every object once, in id order, in batches cut by bytes.
    auto batches = walk();
    std::vector<u32> all;
    for (auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    ASSERT_EQ(all.size(), 2500u);
    for (u32 i = 0; i < 2500; i++) ASSERT_EQ(all[i], i + 1);
    EXPECT_GT(batches.size(), 2u);
    EXPECT_EQ(walk(7).size(), 358u);  // 2500 / 7, rounded up

    // Large entries: each batch stays within 0x4000 bytes of entries.
    remap(1, 0xfffffffd);
    for (u32 i = 0; i < 10; i++) put(i, std::string(3000, 'x'));
    batches = walk();
    // Five entries of a little over 3000 bytes fit in 0x4000 (16384), a sixth would pass 18000, so
    // ten items need two batches.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 5u);
    // One entry larger than a batch still goes.
    put(99, std::string(20000, 'y'));
    batches = walk();
    // Ids 1 to 5 and 6 to 10 fill the first two batches; 11 would take the second past the limit
    // and so travels alone.
    EXPECT_EQ(batches.back(), std::vector<u32>{11});

    // An object removed between two batches: the walk goes on after it.
    message req;
    req.insert<u32>(OBJ_MAX_COUNT, 3);
    message r = call(CMD_GETALL, req);
    u32 next = r.get<u32>(OBJ_CONTINUE);
    // Ids 1 to 3 were sent, so the walk is to resume at 4, which is then removed.
    EXPECT_EQ(next, 4u);
    map->remove(map->find(4));
    req.insert<u32>(OBJ_CONTINUE, next);
    r = call(CMD_GETALL, req);
    EXPECT_EQ(r.getVector<message>(OBJ_LIST).front().get<u32>(OBJ_ID), 5u);
}

TEST_F(ASecMapTest, SparseIdsRiseAndWrapPastTakenOnes) {
    // Only three ids exist: 0xfffffffb, 0xfffffffc and 0xfffffffd. After c takes the last, the
    // search start is back at the first.
    remap(0xfffffffb, 0xfffffffd);
    Item *a = put(1), *b = put(2), *c = put(3);
    EXPECT_EQ(a->id, 0xfffffffbu);
    EXPECT_EQ(c->id, 0xfffffffdu);
    Item d(4);
    EXPECT_EQ(map->add(&d, false), ID_NONE);  // full
    EXPECT_EQ(d.id, ID_NONE);
    // Frees 0xfffffffc. The next search begins at a's id, finds it taken and stops one further.
    map->remove(b);
    EXPECT_EQ(b->id, ID_NONE);
    EXPECT_EQ(map->add(&d, false), 0xfffffffcu);  // wrapped, a and c stepped over
    map->remove(&d);
}

// The fixture builds its maps with busChanges false, so handleCmd() answers before the request's
// content is looked at.
TEST_F(ASecMapTest, ChangesFromTheBusAreRefused) {
    put(1);
    message req;
    req.insert<u32>(OBJ_ID, 1);
    for (u32 cmd : {CMD_ADDOBJ, CMD_SETOBJ, CMD_REMOVEOBJ})
        EXPECT_TRUE(isError(call(cmd, req), ERR_NOT_SUPPORTED)) << cmd;
    EXPECT_EQ(map->size(), 1u);
}

TEST_F(ASecMapTest, NotificationsOnlyForSubscribers) {
    put(1);
    // Without a subscriber notifyChange() queues nothing, so the first item stays silent even
    // after the subscription below.
    bus->settle();
    EXPECT_TRUE(bus->takeNotifications().empty());

    message sub;
    sub.insert<u32>(SYS_SUBSCRIBE_CMD, CMD_OBJ_CHANGED);
    call(CMD_SUBSCRIBE, sub);
    Item* b = put(2);
    u32 id = b->id;
    bus->settle();
    auto n = bus->takeNotifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(OBJ_ID), id);
    EXPECT_EQ(n[0].get<u32>(1), 2u);
    map->remove(b);
    bus->settle();
    n = bus->takeNotifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(OBJ_GONE), 1u);
    // Added without notice: nothing.
    Item c(3);
    // The check comes before c is removed, because remove() queues a notification of its own.
    map->add(&c, false);
    bus->settle();
    EXPECT_TRUE(bus->takeNotifications().empty());
    map->remove(&c);
}
