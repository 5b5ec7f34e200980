// Item manager: items, store load, update procedure, order, task queue.
#include "vo/cfg/cfgman.h"

#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "vo/testing/cfgman_test_util.h"
#include "vo/testing/nospace.h"

using namespace vo;
using cfgmantest::ManagerFixture;

namespace {

constexpr u32 K_NUM = 1;    // u32 configuration field
constexpr u32 K_STATE = 3;  // u32 state field

// Records every observer call.
struct Recorder : CfgMan::Link {
    // The call is kept by id and by message copies, not by item pointer, because tests read it
    // after the item may have been removed from the manager.
    struct Call {
        u32 id;
        message oldConfig, newConfig, oldState, newState;
        CfgMan::IdSet changed;
    };
    std::vector<Call> calls;
    void itemChanged(CfgMan::Item* item, const message& oc, const message& nc, const message& os,
                     const message& ns, CfgMan::IdSet changed) override {
        calls.push_back({item->id, oc, nc, os, ns, changed});
    }
    void describe(std::ostream& os) override { os << "{recorder}"; }
};

bool taskQueueEmpty() { return CfgMan::taskQueue->empty(); }

// Adds to the base fixture one configuration field, one state field, a hook that can refuse an
// update and an observer. They are set on the manager that exists at SetUp, so a test that
// replaces cm gets a manager without the hook and the recorder and has to register K_NUM again.
class ManagerTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        // Registration decides what an update may carry: a field in neither set, such as key 9 in
        // AddSetRemoveWithUndoRoundTrips, is dropped from a bus request.
        cm->configIds.insert(u32_id(K_NUM));
        cm->stateIds.insert(u32_id(K_STATE));
        // The hook notes the item and origin before it decides, so refused updates are in
        // hookCalls too. Writing an error into reply is what refuses the update: a new
        // configuration with K_NUM 13 fails with ERR_BAD_VALUE, and other values leave reply alone
        // and pass. Tests that need a plain success therefore avoid 13.
        cm->doUpdate = [this](CfgMan* m, CfgMan::Item* it, message& nc, CfgMan::IdSet*, message* reply) {
            hookCalls.push_back(it->id);
            origins.push_back(m->updateOrigin);
            if (nc.get<u32>(K_NUM, 0) == 13) *reply = errorMsg(ERR_BAD_VALUE, "unlucky");
        };
        // The manager gets a pointer to a member of this fixture, so rec.calls keeps growing until
        // a test clears it. SetUp does not empty it, which is why some tests compare against a
        // count taken beforehand.
        cm->links().push_back(&rec);
    }
    // A manager with a store (loaded) and a handler.
    void serve(bool ordered, u32 hid = 7) {
        cm->setStore(storePath, ordered);
        cm->setHandler(hid);
        bus().settle();
    }
    // Opens the store afresh on each call, so the result is what was written and not what the
    // manager holds in memory. A missing record is a non-fatal failure and the test goes on with
    // whatever is in m.
    message record(u32 id) {
        message m;
        EXPECT_TRUE(Store(storePath).get(id, m)) << "no record " << id;
        return m;
    }
    // Tests for the presence of a record only. It is also true for a record whose body cannot be
    // decoded, where get() fails.
    bool hasRecord(u32 id) { return Store(storePath).has(id); }
    // Follows the manager's own iteration, so for an ordered manager this is the configured order
    // and not the order of ids.
    std::vector<u32> order() {
        std::vector<u32> v;
        for (CfgMan::Item* it = cm->firstItem(); it; it = cm->nextItem(it)) v.push_back(it->id);
        return v;
    }

    Recorder rec;
    std::vector<u32> hookCalls;
    // The manager's updateOrigin as seen inside each hook call, parallel to hookCalls. The tests
    // expect 3 for items loaded from the store and 0 for updates that come from a followed remote.
    std::vector<u32> origins;
};

// ---------------------------------------------------------------- task queue

TEST(TaskQueue, OneRunTakesOnePendingTaskAndWhatItCaused) {
    // The test steps the queue by hand with runTask(), so the queue must not be run from the event
    // loop as well.
    CfgMan::useBeforeSleep = false;
    CfgMan::initTaskQueue();
    // The queue is shared by the whole process. Tasks left by earlier users would otherwise run in
    // the first step and spoil the expected sequence.
    while (CfgMan::runTask()) {
    }
    std::vector<std::string> ran;
    auto& q = *CfgMan::taskQueue;
    // While "first" runs, the queue already holds "second" and "third", and "fourth" is pushed
    // behind them. It still has to run in the same step as its cause, ahead of both.
    q.push_back([&] {
        ran.push_back("first");
        CfgMan::taskQueue->push_back([&] { ran.push_back("fourth"); });
    });
    q.push_back([&] { ran.push_back("second"); });
    q.push_back([&] { ran.push_back("third"); });
    int between = 0;
    // One step executes "first" and "fourth", and the callback has been called twice by its end.
    // The result is true because "second" and "third" are still waiting.
    EXPECT_TRUE(CfgMan::runTask([&] { ++between; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "fourth"}));
    EXPECT_EQ(between, 2);
    EXPECT_TRUE(CfgMan::runTask());
    EXPECT_EQ(ran.back(), "second");
    // The result tells whether work remains, not whether a task ran: this step runs "third" and
    // returns false because the queue is then empty. A drain loop on runTask() therefore stops
    // right after the last task.
    EXPECT_FALSE(CfgMan::runTask());
    EXPECT_EQ(ran.back(), "third");
    EXPECT_FALSE(CfgMan::runTask());
}

// The queue and its timer outlive everything: a program that ends with the
// timer armed and tasks queued exits cleanly (nothing touches the runner
// from a static destructor).
TEST(TaskQueue, ExitWithArmedTimerIsClean) {
    // The statement runs in a child process. It ends with exit() and not _exit() because the
    // static destructors are the thing under test, and the manager is allocated with new and not
    // deleted so that it is still there when they run. The queue is scheduled and run twice, with
    // one pass of the runner between, to reach the exit with the timer armed again.
    EXPECT_EXIT(
        {
            CfgMan::useBeforeSleep = true;
            auto* cm = new CfgMan();
            cm->scheduleUpdate(ID_NONE, {}, {}, {}, {});
            CfgMan::runTaskQueue();  // arms the 0-tick timer
            getRunner()->runOnce(0);
            cm->scheduleUpdate(ID_NONE, {}, {}, {}, {});
            CfgMan::runTaskQueue();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- items

TEST_F(ManagerTest, DefaultNames) {
    struct Case {
        std::string prefix;
        std::vector<std::string> names;
        std::string expect;
    };
    // The number is compared as a number and counts on from the highest one in use: eth2 and eth10
    // give eth11, while eth1 and eth3 give eth4 without filling the gap at eth2. Names whose rest
    // is not a number, such as ethx, do not count. For prefix eth9 the name eth99 has the number
    // 9, so the next is eth9 plus 10, which is eth910; adding one to the whole 99 would give
    // eth100 and lose the prefix.
    const std::vector<Case> cases = {
        {"ether", {}, "ether1"},
        {"ether", {"ether9"}, "ether10"},
        {"ether", {"ether99"}, "ether100"},
        {"eth", {"eth1", "eth3"}, "eth4"},
        {"br", {"br1", "br07", "bridge"}, "br108"},
        {"eth", {"eth2", "eth10", "ethx"}, "eth11"},
        // A prefix ending in digits is never carried into.
        {"eth9", {"eth99"}, "eth910"},
        {"eth9", {"eth919"}, "eth920"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix + " -> " + c.expect);
        // A fresh manager for each case keeps the names of earlier cases out of the search.
        CfgMan m;
        m.namePrefix = c.prefix;
        for (const std::string& n : c.names) {
            CfgMan::Iterator it = m.plant(false, nullptr);
            // The name is put straight into the item's configuration, past the update procedure,
            // so no default name is generated while the case is being set up.
            it->config.insert<std::string>(OBJ_NAME, n);
        }
        EXPECT_EQ(m.generateDefaultName(), c.expect);
    }
}

// plant() creates an item at once and queues no task. The item starts as a placeholder, with
// OBJ_GONE 1 and OBJ_INVALID true, and has an id before anything has been configured.
TEST_F(ManagerTest, PlantAndAllocator) {
    int cookie;
    CfgMan::Iterator it = cm->plant(true, &cookie);
    ASSERT_FALSE(it.atEnd());
    EXPECT_EQ(it->id, 1u);
    EXPECT_FALSE(it->store);
    EXPECT_TRUE(it->config.get<bool>(OBJ_DYNAMIC));
    EXPECT_EQ(it->config.get<u32>(OBJ_GONE), 1u);
    EXPECT_TRUE(it->state.get<bool>(OBJ_INVALID));
    EXPECT_TRUE(taskQueueEmpty());

    // A new allocator does not know the existing ids.
    cm->setAllocator(1, 2);
    EXPECT_EQ(cm->plant(false, &cookie)->id, 1u);
    EXPECT_EQ(cm->plant(false, &cookie)->id, 2u);
    EXPECT_TRUE(cm->plant(false, &cookie).atEnd());  // exhausted
}

TEST_F(ManagerTest, ItemMessageFlags) {
    // The two fillers add keys 20 and 21, which no other part of this test uses, so each key in
    // the result shows that its filler ran.
    cm->fillMsg = [](message& m, CfgMan*, u32, u32) { m.insert<u32>(20, 1); };
    cm->fillItemMsg = [](CfgMan*, CfgMan::Item*, message& m, u32) { m.insert<u32>(21, 1); };
    // The arguments used here are the id, the configuration change and the state change. ID_NONE
    // asks for a new id, which is 1 in an empty manager, and OBJ_GONE 0 is what brings the item
    // into being.
    cm->scheduleUpdate(ID_NONE, fields({{OBJ_GONE, 0}, {K_NUM, 4}}), fields({{K_STATE, 8}}), {}, {});
    bus().settle();
    CfgMan::Item* it = cm->find(1);
    ASSERT_NE(it, nullptr);
    // Warnings are held as functions that return text, and getMsg() puts their results into
    // OBJ_WARNINGS.
    it->about = new std::vector<CfgMan::WarningProvider>{[] { return std::string("low"); }};
    message full = cm->getMsg(it, 5);
    EXPECT_EQ(full.get<u32>(K_NUM), 4u);
    EXPECT_EQ(full.get<u32>(K_STATE), 8u);
    EXPECT_EQ(full.get<u32>(20), 1u);
    EXPECT_EQ(full.get<u32>(21), 1u);
    EXPECT_EQ(full.getVector<std::string>(OBJ_WARNINGS), (std::vector<std::string>{"low"}));
    EXPECT_EQ(full.get<u32>(OBJ_ID), 1u);
    // Bit 30: the configuration only.
    message cfg = cm->getMsg(it, 0x40000005);
    message expect = it->config;
    expect.insert<u32>(OBJ_ID, 1);
    EXPECT_EQ(cfg, expect);
}

// ---------------------------------------------------------------- store load

TEST_F(ManagerTest, UnorderedLoadInStoreOrderWritesNothing) {
    {
        // The inner block closes this Store before the manager opens the same path. The records
        // are written as 5, 2, 9, but the load is expected in ascending id order.
        Store s(storePath);
        for (u32 id : {5u, 2u, 9u}) s.set(id, fields({{OBJ_ID, id}, {K_NUM, id * 10}}));
    }
    cm->setStore(storePath, false);
    // setStore() only queues the load. Code that needs the items has to let the tasks run first.
    EXPECT_EQ(cm->itemCount(), 0u);  // loaded later, in tasks
    bus().settle();
    EXPECT_EQ(hookCalls, (std::vector<u32>{2, 5, 9}));
    EXPECT_EQ(origins, (std::vector<u32>{3, 3, 3}));
    for (u32 id : {5u, 2u, 9u}) {
        ASSERT_NE(cm->find(id), nullptr);
        EXPECT_EQ(cm->find(id)->config.get<u32>(K_NUM), id * 10);
        EXPECT_EQ(record(id), fields({{OBJ_ID, id}, {K_NUM, id * 10}}));  // untouched
    }
    EXPECT_TRUE(undos.empty());
}

TEST_F(ManagerTest, OrderedLoadInReverseChainOrder) {
    {
        Store s(storePath);
        // The head record points to the first item and each record to its successor, here head, 4,
        // 7, 2. The last record has no OBJ_NEXT.
        s.set(ID_OMAP_HEAD, fields({{OBJ_NEXT, 4}}));
        s.set(4, fields({{OBJ_ID, 4}, {OBJ_NEXT, 7}}));
        s.set(7, fields({{OBJ_ID, 7}, {OBJ_NEXT, 2}}));
        s.set(2, fields({{OBJ_ID, 2}}));
    }
    cm->setStore(storePath, true);
    bus().settle();
    // The chain is loaded from its end, so when an item is placed its successor already exists: 2
    // first, then 7 before 2, then 4 before 7.
    EXPECT_EQ(hookCalls, (std::vector<u32>{2, 7, 4}));
    EXPECT_EQ(order(), (std::vector<u32>{4, 7, 2}));
    EXPECT_EQ(record(ID_OMAP_HEAD), fields({{OBJ_NEXT, 4}}));
    EXPECT_EQ(record(4), fields({{OBJ_ID, 4}, {OBJ_NEXT, 7}}));
    EXPECT_EQ(record(2), fields({{OBJ_ID, 2}}));
    EXPECT_EQ(cm->getMsg(cm->find(4), 5).get<u32>(OBJ_NEXT), 7u);
}

TEST_F(ManagerTest, OrderedLoadOfDamagedChainsEnds) {
    {
        Store s(storePath);
        // In the cycle 3 and 5 each wait for the other, so a load that insisted on having the
        // successor first would not end. The test asks only that all four items arrive once and
        // that 8 comes first; it leaves the order of the rest open.
        s.set(ID_OMAP_HEAD, fields({{OBJ_NEXT, 3}}));
        s.set(3, fields({{OBJ_ID, 3}, {OBJ_NEXT, 5}}));  // 3 -> 5 -> 3: a cycle
        s.set(5, fields({{OBJ_ID, 5}, {OBJ_NEXT, 3}}));
        s.set(8, fields({{OBJ_ID, 8}, {OBJ_NEXT, 8}}));   // names itself: ready at once
        s.set(6, fields({{OBJ_ID, 6}, {OBJ_NEXT, 99}}));  // dangling: at the end
    }
    cm->setStore(storePath, true);
    bus().settle();
    EXPECT_EQ(cm->itemCount(), 4u);
    std::vector<u32> o = order();
    EXPECT_EQ(o.size(), 4u);
    EXPECT_EQ(hookCalls.front(), 8u);
    // The head's record lives in the same store as the items' records but must not turn into an
    // item.
    EXPECT_EQ(cm->find(ID_OMAP_HEAD), nullptr);
}

// ---------------------------------------------------------------- updates

TEST_F(ManagerTest, AddSetRemoveWithUndoRoundTrips) {
    serve(false);
    // Goes through a full cycle of add, set and remove, and replays the inverse that each one
    // recorded. After each step the item and its stored record must agree.
    message r = call(7, CMD_ADDOBJ, fields({{K_NUM, 5}, {9, 99}}));
    EXPECT_EQ(errCode(r), 0u);
    ASSERT_EQ(r.get<u32>(OBJ_ID), 1u);
    const message added = cm->find(1)->config;
    EXPECT_EQ(added.get<u32>(K_NUM), 5u);
    EXPECT_FALSE(added.has<u32>(9));  // not a configuration field
    EXPECT_EQ(record(1), added);
    EXPECT_EQ(record(1).get<u32>(OBJ_ID), 1u);
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].req.get<u32>(SYS_COMMAND), CMD_ADDOBJ);
    EXPECT_EQ(undos[0].inverse.get<u32>(SYS_COMMAND), CMD_REMOVEOBJ);
    // The inverse names the id that the add allocated, although the request had none. Without it
    // the remove could not find the item.
    EXPECT_EQ(undos[0].inverse.get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(undos[0].text, "");

    r = call(7, CMD_SETOBJ, fields({{OBJ_ID, 1}, {K_NUM, 6}}));
    EXPECT_EQ(errCode(r), 0u);
    EXPECT_EQ(record(1).get<u32>(K_NUM), 6u);
    ASSERT_EQ(undos.size(), 2u);
    EXPECT_EQ(undos[1].inverse.get<u32>(SYS_COMMAND), CMD_SETOBJ);
    // The inverse of a set carries the earlier value: K_NUM went from 5 to 6, so it holds 5.
    EXPECT_EQ(undos[1].inverse.get<u32>(K_NUM), 5u);
    // Replaying the inverse restores the old value.
    EXPECT_EQ(errCode(call(7, CMD_SETOBJ, undos[1].inverse)), 0u);
    EXPECT_EQ(cm->find(1)->config, added);
    EXPECT_EQ(record(1), added);

    r = call(7, CMD_REMOVEOBJ, fields({{OBJ_ID, 1}}));
    EXPECT_EQ(errCode(r), 0u);
    EXPECT_EQ(cm->find(1), nullptr);
    EXPECT_FALSE(hasRecord(1));
    // Copied, because the replays that follow are commands too and append further undo records.
    // For the same reason this reads back(): the replayed set has already put a record between the
    // set and the remove.
    const cfgmantest::Undo rm = undos.back();
    EXPECT_EQ(rm.req.get<u32>(SYS_COMMAND), CMD_REMOVEOBJ);
    EXPECT_EQ(rm.inverse.get<u32>(SYS_COMMAND), CMD_ADDOBJ);
    // Replaying the remove's inverse brings the item back under its id.
    EXPECT_EQ(call(7, CMD_ADDOBJ, rm.inverse).get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(cm->find(1)->config, added);
    EXPECT_EQ(record(1), added);

    // Replaying the add's inverse removes it again.
    EXPECT_EQ(errCode(call(7, CMD_REMOVEOBJ, undos[0].inverse)), 0u);
    EXPECT_EQ(cm->find(1), nullptr);
}

TEST_F(ManagerTest, RefusalsLeaveEverythingAsItWas) {
    serve(false);
    call(7, CMD_ADDOBJ, fields({{K_NUM, 5}}));
    // Copies taken before the refused requests. They have to be values, as references into the
    // item would show any change on both sides of the comparison.
    const message cfg = cm->find(1)->config, st = cm->find(1)->state, recBefore = record(1);
    const size_t undoCount = undos.size(), obsCount = rec.calls.size();

    // A refused set: the hook's error with OBJ_ID; nothing stored or undone.
    message r = call(7, CMD_SETOBJ, fields({{OBJ_ID, 1}, {K_NUM, 13}}));
    EXPECT_EQ(errCode(r), ERR_BAD_VALUE);
    EXPECT_EQ(getError(r), "unlucky");
    EXPECT_EQ(r.get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(cm->find(1)->config, cfg);
    EXPECT_EQ(cm->find(1)->state, st);
    EXPECT_EQ(record(1), recBefore);
    EXPECT_EQ(undos.size(), undoCount);
    EXPECT_EQ(rec.calls.size(), obsCount);

    // A refused add: the item is discarded and its id free again.
    r = call(7, CMD_ADDOBJ, fields({{K_NUM, 13}}));
    EXPECT_EQ(errCode(r), ERR_BAD_VALUE);
    // The reply still names id 2, which the add had been given, although the item is already gone.
    // The next accepted add gets 2 again, which shows that the id was released.
    EXPECT_EQ(r.get<u32>(OBJ_ID), 2u);
    EXPECT_EQ(cm->find(2), nullptr);
    EXPECT_FALSE(hasRecord(2));
    EXPECT_EQ(call(7, CMD_ADDOBJ, fields({{K_NUM, 1}})).get<u32>(OBJ_ID), 2u);

    // Unknown ids: an error to the bus, silence to internal sources.
    r = call(7, CMD_SETOBJ, fields({{OBJ_ID, 42}, {K_NUM, 1}}));
    EXPECT_EQ(errCode(r), ERR_NO_OBJECT);
    EXPECT_FALSE(r.has<u32>(OBJ_ID));
    // The change has no OBJ_GONE 0, so it does not create item 42. Having no requester, it is
    // dropped without any message on the bus.
    cm->scheduleUpdate(42, fields({{K_NUM, 1}}), fields({{K_NUM, 1}}), {}, {});
    bus().settle();
    EXPECT_EQ(cm->find(42), nullptr);
    EXPECT_TRUE(bus().take().empty());
}

TEST_F(ManagerTest, StateOnlyChangeRunsNoHookAndWritesNoRecord) {
    serve(false);
    call(7, CMD_ADDOBJ, fields({{K_NUM, 5}}));
    hookCalls.clear();
    rec.calls.clear();
    const message recBefore = record(1);
    // Only the state argument is filled. The observer is told, with K_STATE as the single changed
    // id, but the hook and the record are for configuration.
    cm->scheduleUpdate(1, {}, fields({{K_STATE, 7}}), {}, {});
    bus().settle();
    EXPECT_TRUE(hookCalls.empty());
    EXPECT_EQ(record(1), recBefore);
    EXPECT_EQ(cm->find(1)->state.get<u32>(K_STATE), 7u);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].changed, (CfgMan::IdSet{u32_id(K_STATE)}));
    // Extra changed ids run the hook even without a configuration change.
    cm->scheduleUpdate(1, {}, {}, {u32_id(77)}, {});
    bus().settle();
    EXPECT_EQ(hookCalls, (std::vector<u32>{1}));
}

// A bus client's command changes configuration only: the state it carries
// is ignored, while the daemon's own updates keep theirs.
TEST_F(ManagerTest, BusCommandCannotWriteState) {
    serve(false);
    call(7, CMD_ADDOBJ, fields({{K_NUM, 5}, {K_STATE, 9}}));
    EXPECT_TRUE(cm->find(1)->state.get<bool>(OBJ_INVALID));
    EXPECT_FALSE(cm->find(1)->state.has<u32>(K_STATE));
    // The set mentions state fields only. It is answered without an error, but both K_STATE and
    // OBJ_INVALID keep what they had.
    message set = fields({{OBJ_ID, 1}, {K_STATE, 9}});
    set.insert<bool>(OBJ_INVALID, false);
    EXPECT_EQ(errCode(call(7, CMD_SETOBJ, set)), 0u);
    EXPECT_TRUE(cm->find(1)->state.get<bool>(OBJ_INVALID));
    EXPECT_FALSE(cm->find(1)->state.has<u32>(K_STATE));
    message internal;
    internal.insert<bool>(OBJ_INVALID, false);
    // The same OBJ_INVALID false as in the bus request, now through scheduleUpdate(), does take
    // effect. The source of the change makes the difference, not the field.
    cm->scheduleUpdate(1, {}, internal, {}, {});
    bus().settle();
    EXPECT_FALSE(cm->find(1)->state.get<bool>(OBJ_INVALID));
}

// An add of an existing item is not a set in disguise.
TEST_F(ManagerTest, BusAddOfExistingItemIsRefused) {
    serve(false);
    call(7, CMD_ADDOBJ, fields({{K_NUM, 5}}));
    const size_t undoCount = undos.size();
    message r = call(7, CMD_ADDOBJ, fields({{OBJ_ID, 1}, {K_NUM, 6}}));
    EXPECT_EQ(errCode(r), ERR_EXISTS);
    EXPECT_EQ(cm->find(1)->config.get<u32>(K_NUM), 5u);
    EXPECT_EQ(undos.size(), undoCount);
    // A planted item that is gone comes back with an add.
    int cookie;
    // A planted item is in the manager but has OBJ_GONE set, so an add with its id is accepted
    // where an add of item 1 was refused. The add clears OBJ_GONE and writes the first record.
    u32 pid = cm->plant(false, &cookie)->id;
    r = call(7, CMD_ADDOBJ, fields({{OBJ_ID, pid}, {K_NUM, 6}}));
    EXPECT_EQ(errCode(r), 0u);
    EXPECT_EQ(cm->find(pid)->config.get<u32>(OBJ_GONE), 0u);
    EXPECT_EQ(record(pid).get<u32>(K_NUM), 6u);
}

// Explicit ids outside the range, and the head record's id always, are
// refused; nothing is stored under 0xfffffffe.
TEST_F(ManagerTest, ExplicitIdsAreRangeChecked) {
    // Two sets of ids are allowed here: 1 to 100 from the allocator, and external ones from 1000
    // up. The manager is ordered because the head's record exists only when a chain is kept.
    cm->setAllocator(1, 100);
    cm->isExternalId = [](u32 id) { return id >= 1000; };
    serve(true);
    struct Case {
        u32 id;
        u32 err;
    };
    // 0 lies below the range and 101 above it but under 1000, so both are refused. 0xfffffffd
    // passes as external. 0xfffffffe passes the same external test and is refused all the same, as
    // it is the head's id.
    for (Case c : {Case{0, ERR_NO_OBJECT}, Case{101, ERR_NO_OBJECT}, Case{0xfffffffd, 0},
                   Case{0xfffffffe, ERR_NO_OBJECT}, Case{50, 0}, Case{2000, 0}}) {
        SCOPED_TRACE(c.id);
        message r = call(7, CMD_ADDOBJ, fields({{OBJ_ID, c.id}, {K_NUM, 1}}));
        EXPECT_EQ(errCode(r), c.err);
        EXPECT_EQ(cm->find(c.id) != nullptr, c.err == 0);
    }
    // 0xfffffffd is external here (>= 1000); 50 and 2000 exist.
    EXPECT_TRUE(cm->allocator()->isAllocated(50));
    EXPECT_FALSE(cm->allocator()->isAllocated(2000));
    // A remote object with the head's id is dropped; the head stays a head.
    cm->scheduleUpdate(ID_OMAP_HEAD, fields({{OBJ_GONE, 0}, {K_NUM, 1}}), {}, {}, {});
    bus().settle();
    EXPECT_EQ(cm->find(ID_OMAP_HEAD), nullptr);
    message head = record(ID_OMAP_HEAD);
    // A single field, OBJ_NEXT, means that K_NUM from the dropped update did not reach the head's
    // record.
    EXPECT_EQ(head.size(), 1u);
    EXPECT_TRUE(head.has<u32>(OBJ_NEXT));
    // A request never names 0xffffffff or the head's id; without OBJ_ID an
    // add gets a new id.
    for (u32 bad : {ID_NONE, ID_OMAP_HEAD})
        for (u32 cmd : {CMD_ADDOBJ, CMD_SETOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ}) {
            message e = call(7, cmd, fields({{OBJ_ID, bad}}));
            u32 code = 0;
            EXPECT_TRUE(isError(e, &code)) << std::hex << cmd << " " << bad;
            EXPECT_EQ(code, ERR_NO_OBJECT);
        }
    // Only 50 has been taken from the range 1 to 100, so the first free id is 1.
    message r = call(7, CMD_ADDOBJ, message());
    EXPECT_EQ(r.get<u32>(OBJ_ID), 1u);
}

TEST_F(ManagerTest, DefaultNameOnAddAndItsChangedKey) {
    serve(false);
    cm->namePrefix = "eth";
    call(7, CMD_ADDOBJ, fields({}, {{OBJ_NAME, "eth1"}}));
    call(7, CMD_ADDOBJ, fields({}, {{OBJ_NAME, "eth3"}}));
    rec.calls.clear();
    call(7, CMD_ADDOBJ, fields({}));
    // The request has no name. The existing eth1 and eth3 lead to eth4, and the observer must see
    // the generated name as a change although the client did not send it.
    EXPECT_EQ(cm->find(3)->config.get<std::string>(OBJ_NAME), "eth4");
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_TRUE(rec.calls[0].changed.contains(OBJ_NAME));  // the bare key
    // With this prefix an add leaves OBJ_NAME unset and does not make up a name.
    cm->namePrefix = "_hidden";
    call(7, CMD_ADDOBJ, fields({}));
    EXPECT_FALSE(cm->find(4)->config.has<std::string>(OBJ_NAME));
}

// A followed remote: its listing becomes local items (configuration and
// state alike), the end of the listing calls onLoaded once, and its later
// changes, removals included, follow.
TEST_F(ManagerTest, RemoteObjectsBecomeItems) {
    int loaded = 0;
    // No real remote exists at 34. The test plays its part, reading what the manager sends and
    // building the answers by hand.
    cm->setRemote(34, ID_NONE, [&] { ++loaded; });
    bus().settle();
    std::optional<message> getall;
    Path follower;
    // Two messages matter: the GETALL, whose request id and sender the listing has to answer, and
    // the SUBSCRIBE, whose sender is the path that later change notifications go to.
    for (const message& m : bus().take()) {
        if (m.getVector<u32>(SYS_TO) != Path{34}) continue;
        if (m.get<u32>(SYS_COMMAND) == CMD_GETALL) getall = m;
        if (m.get<u32>(SYS_COMMAND) == CMD_SUBSCRIBE) follower = m.getVector<u32>(SYS_FROM);
    }
    ASSERT_TRUE(getall.has_value());
    ASSERT_FALSE(follower.empty());
    // A reply is matched by its request id and travels back along the request's sender path, so
    // SYS_TO is the GETALL's SYS_FROM and SYS_FROM is the remote.
    message reply;
    reply.insert<u32>(SYS_KIND, KIND_REPLY);
    reply.insert<u32>(SYS_REQUEST_ID, getall->get<u32>(SYS_REQUEST_ID));
    reply.insert_vector<u32>(SYS_TO, getall->getVector<u32>(SYS_FROM));
    reply.insert_vector<u32>(SYS_FROM, {34});
    // One flat message holds both kinds of field. The registered id sets split it, so K_NUM ends
    // up in the item's configuration and K_STATE in its state.
    message a = fields({{OBJ_ID, 4}, {K_NUM, 40}, {K_STATE, 1}});
    message b = fields({{OBJ_ID, 6}, {K_NUM, 60}});
    reply.insert_vector<message>(OBJ_LIST, {a, b});
    bus().send(reply);
    bus().settle();
    EXPECT_EQ(loaded, 1);
    ASSERT_NE(cm->find(4), nullptr);
    EXPECT_EQ(cm->find(4)->config.get<u32>(K_NUM), 40u);
    EXPECT_EQ(cm->find(4)->state.get<u32>(K_STATE), 1u);
    EXPECT_EQ(cm->find(6)->config.get<u32>(K_NUM), 60u);
    EXPECT_EQ(origins.back(), 0u);  // internal
    // A change notification of the remote: item 4 removed.
    message gone = fields({{OBJ_ID, 4}, {OBJ_GONE, 1}, {SYS_COMMAND, CMD_OBJ_CHANGED}});
    gone.insert_vector<u32>(SYS_TO, follower);
    gone.insert_vector<u32>(SYS_FROM, {34});
    bus().send(gone);
    bus().settle();
    EXPECT_EQ(cm->find(4), nullptr);
    EXPECT_NE(cm->find(6), nullptr);
    EXPECT_EQ(loaded, 1);
    EXPECT_TRUE(undos.empty());
}

// ---------------------------------------------------------------- order

TEST_F(ManagerTest, MoveWritesTheChainAndTellsPredecessors) {
    serve(true);
    // An add without OBJ_NEXT goes to the end, so the chain becomes head, 1, 2, 3.
    for (int i = 0; i < 3; i++) call(7, CMD_ADDOBJ, fields({{K_NUM, u32(i)}}));
    EXPECT_EQ(order(), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(record(ID_OMAP_HEAD), fields({{OBJ_NEXT, 1}}));
    EXPECT_EQ(record(1).get<u32>(OBJ_NEXT), 2u);
    EXPECT_EQ(record(2).get<u32>(OBJ_NEXT), 3u);
    EXPECT_FALSE(record(3).has<u32>(OBJ_NEXT));
    // The successor is part of the item's state and is also written into its record. A change of
    // order thus touches the predecessors' state and records as well as the moved item's.
    EXPECT_EQ(cm->find(2)->state.get<u32>(OBJ_NEXT), 3u);
    EXPECT_TRUE(cm->positionsValid());
    // Taken before the move, because item 3 is then expected exactly two below this position,
    // which sorts it ahead of item 1.
    const u32 pos1 = cm->find(1)->ord->position;

    EXPECT_EQ(errCode(call(7, CMD_MOVEOBJ, fields({{OBJ_ID, 3}, {OBJ_NEXT, 1}}))), 0u);
    EXPECT_EQ(order(), (std::vector<u32>{3, 1, 2}));
    EXPECT_EQ(record(ID_OMAP_HEAD), fields({{OBJ_NEXT, 3}}));
    EXPECT_FALSE(record(2).has<u32>(OBJ_NEXT));
    EXPECT_EQ(record(3).get<u32>(OBJ_NEXT), 1u);
    EXPECT_FALSE(cm->find(2)->state.has<u32>(OBJ_NEXT));
    EXPECT_EQ(cm->find(3)->ord->position, pos1 - 2);
    // A move is undone by a set, as the position is changed through OBJ_NEXT like any other field.
    EXPECT_EQ(undos.back().inverse.get<u32>(SYS_COMMAND), CMD_SETOBJ);

    // A move without OBJ_NEXT goes to the end.
    call(7, CMD_MOVEOBJ, fields({{OBJ_ID, 3}}));
    EXPECT_EQ(order(), (std::vector<u32>{1, 2, 3}));
    // Removing the last item clears its predecessor's successor.
    EXPECT_EQ(cm->find(2)->state.get<u32>(OBJ_NEXT), 3u);
    call(7, CMD_REMOVEOBJ, fields({{OBJ_ID, 3}}));
    EXPECT_FALSE(cm->find(2)->state.has<u32>(OBJ_NEXT));
    EXPECT_FALSE(record(2).has<u32>(OBJ_NEXT));
    EXPECT_FALSE(hasRecord(3));

    // The order survives a restart of the manager.
    cm.reset();
    hookCalls.clear();
    cm = std::make_unique<CfgMan>();
    cm->configIds.insert(u32_id(K_NUM));
    cm->setStore(storePath, true);
    bus().settle();
    EXPECT_EQ(order(), (std::vector<u32>{1, 2}));
}

// ---------------------------------------------------------------- store faults

// Every record of a store, as bytes.
std::string storeBytes(const std::string& path) {
    std::ostringstream os;
    Store(path).forEach([&](u32 id, const message& m) {
        bytes b = m.flatten();
        os << id << ":" << std::string(b.begin(), b.end()) << ";";
    });
    return os.str();
}

// An update from the bus whose store write fails is answered ERR_FAILED
// with a text, and the manager stays as it was: the items, the order, no
// undo record, no observer call.  Once there is space again it goes
// through.
TEST_F(ManagerTest, FailedStoreWriteRefusesTheUpdate) {
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "ordered" : "unordered");
        if (ordered) {  // a fresh manager and store
            // Calling these by hand gives the second pass a new manager. The recorder is not
            // cleared by SetUp, so the checks below use counts taken just before each step.
            TearDown();
            SetUp();
        }
        serve(ordered);
        for (u32 i = 1; i <= 3; i++) call(7, CMD_ADDOBJ, fields({{K_NUM, i}}));
        struct Step {
            const char* name;
            u32 cmd;
            message fields;
        } steps[] = {
            {"add", CMD_ADDOBJ, fields({{K_NUM, 4}})},
            {"set", CMD_SETOBJ, fields({{OBJ_ID, 2}, {K_NUM, 20}})},
            {"move", CMD_MOVEOBJ, fields({{OBJ_ID, 3}, {OBJ_NEXT, 1}})},
            {"remove", CMD_REMOVEOBJ, fields({{OBJ_ID, 1}})},
        };
        for (auto& st : steps) {
            // An unordered manager keeps no chain, so there is nothing to move.
            if (!ordered && st.cmd == CMD_MOVEOBJ) continue;
            SCOPED_TRACE(st.name);
            // Dumps every item's full message in iteration order, so one string comparison covers
            // configuration, state and order.
            auto items = [&] {
                std::ostringstream os;
                for (CfgMan::Item* it = cm->firstItem(); it; it = cm->nextItem(it))
                    os << it->id << "=" << cm->getMsg(it, FLAGS_DEFAULT).dump() << ";";
                return os.str();
            };
            const std::string before = items(), stored = storeBytes(storePath);
            const size_t undoCount = undos.size(), obsCount = rec.calls.size();
            u32 rid = 0;
            {
                // The shortage has to last until settle() has run the update, because posting
                // alone does not write anything. The reply is collected by its id after the block
                // has ended.
                votest::NoSpace full;
                rid = post(7, st.cmd, st.fields);
                bus().settle();
            }
            auto r = bus().takeReply(rid);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(errCode(*r), ERR_FAILED);
            EXPECT_NE(getError(*r), "");
            EXPECT_EQ(items(), before);
            EXPECT_EQ(storeBytes(storePath), stored);
            EXPECT_EQ(undos.size(), undoCount);
            EXPECT_EQ(rec.calls.size(), obsCount);
            // The identical request now succeeds and changes the items. This shows that the
            // failure came from the store and that the failed attempt left nothing behind that
            // blocks a retry.
            EXPECT_EQ(errCode(call(7, st.cmd, st.fields)), 0u);
            EXPECT_NE(items(), before);
        }
    }
}

// The daemon's own update stays made when its write fails; its records are
// written with the next change that reaches the store.
TEST_F(ManagerTest, DaemonUpdateIsWrittenOnceSpaceIsBack) {
    serve(true);
    call(7, CMD_ADDOBJ, fields({{K_NUM, 1}}));
    {
        votest::NoSpace full;
        // OBJ_NEXT 1 puts the new item 2 in front of item 1. Nobody waits for an answer to this
        // update, so the items in memory keep the change although its record is missing.
        cm->scheduleUpdate(ID_NONE, fields({{OBJ_GONE, 0}, {OBJ_NEXT, 1}, {K_NUM, 2}}), {}, {}, {});
        bus().settle();
    }
    EXPECT_EQ(order(), (std::vector<u32>{2, 1}));
    EXPECT_FALSE(hasRecord(2));
    // This add is about item 3, yet it must also write the record of item 2 that is still owed.
    // The reload below gives 2, 1, 3, so the links of the chain were caught up too.
    EXPECT_EQ(errCode(call(7, CMD_ADDOBJ, fields({{K_NUM, 3}}))), 0u);
    EXPECT_EQ(record(2).get<u32>(K_NUM), 2u);
    cm.reset();
    cm = std::make_unique<CfgMan>();
    cm->configIds.insert(u32_id(K_NUM));
    cm->setStore(storePath, true);
    bus().settle();
    EXPECT_EQ(order(), (std::vector<u32>{2, 1, 3}));
}

// SIGKILL at each store write of an ordered change (and before its
// commit): the order reloads as the old one or the new one, never a third.
TEST_F(ManagerTest, EveryCrashPointOfAnOrderedChangeLeavesTheOldOrTheNewOrder) {
    // Each case is one change to the chain 1 to 5, with the order it must lead to. OBJ_NEXT names
    // the item to go in front of, so 6 with OBJ_NEXT 3 gives 1, 2, 6, 3, 4, 5, and ID_NONE as the
    // successor means the end.
    struct Case {
        const char* name;
        message delta;  // the change of item `id`
        u32 id;
        std::vector<u32> after;
    } cases[] = {
        {"add in the middle", fields({{OBJ_GONE, 0}, {OBJ_NEXT, 3}, {K_NUM, 6}}), 6, {1, 2, 6, 3, 4, 5}},
        {"add at the front", fields({{OBJ_GONE, 0}, {OBJ_NEXT, 1}, {K_NUM, 6}}), 6, {6, 1, 2, 3, 4, 5}},
        {"remove in the middle", fields({{OBJ_GONE, 1}}), 3, {1, 2, 4, 5}},
        {"remove the first", fields({{OBJ_GONE, 1}}), 1, {2, 3, 4, 5}},
        {"move to the front", fields({{OBJ_NEXT, 1}}), 4, {4, 1, 2, 3, 5}},
        {"move to the end", fields({{OBJ_NEXT, ID_NONE}}), 2, {1, 3, 4, 5, 2}},
    };
    auto load = [&] {
        cm = std::make_unique<CfgMan>();
        cm->configIds.insert(u32_id(K_NUM));
        cm->setStore(storePath, true);
        bus().settle();
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int killed = 0;
        // n is the write at which the child is killed. It grows until a child completes the change
        // with fewer than n writes, which ends the loop; 20 is only a bound.
        for (int n = 1; n < 20; n++) {
            SCOPED_TRACE(n);
            Store(storePath).removeAll();
            load();
            for (u32 i = 1; i <= 5; i++) cm->scheduleUpdate(i, fields({{OBJ_GONE, 0}, {K_NUM, i}}), {}, {}, {});
            bus().settle();
            ASSERT_EQ(order(), (std::vector<u32>{1, 2, 3, 4, 5}));
            // Closes the store before the fork, because an open SQLite connection must not be
            // carried into a child process.
            cm.reset();
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Loads without the bus (which belongs to the parent).
                cm = std::make_unique<CfgMan>();
                cm->configIds.insert(u32_id(K_NUM));
                cm->setStore(storePath, true);
                while (CfgMan::runTask()) {
                }
                int writes = 0;
                const std::string path = storePath;
                // Installed after the load, so only the writes of the change under test are
                // counted. SIGKILL cannot be caught, so the child ends on the spot with no
                // destructor or commit. The path check leaves out writes to other stores.
                Store::setWriteHook([&](const std::string& p, Store::Write, u32) {
                    if (p == path && ++writes == n) raise(SIGKILL);
                });
                cm->scheduleUpdate(c.id, c.delta, {}, {}, {});
                while (CfgMan::runTask()) {
                }
                // Leaves without running the static destructors or the rest of the test, which
                // belong to the parent.
                _exit(0);
            }
            int st = 0;
            ASSERT_EQ(waitpid(child, &st, 0), child);
            load();
            const std::vector<u32> now = order();
            // A child that was not killed has made the whole change, so here only the new order is
            // accepted. After a kill the old order is accepted as well.
            if (!WIFSIGNALED(st)) {
                EXPECT_EQ(now, c.after);
                break;
            }
            ++killed;
            EXPECT_TRUE(now == (std::vector<u32>{1, 2, 3, 4, 5}) || now == c.after)
                << ::testing::PrintToString(now);
        }
        // If the write hook were not reached, the first child would finish and the loop would end
        // without testing any crash.
        EXPECT_GT(killed, 0);
    }
}

// Requests that reach the manager before it has loaded its store are
// answered once it has.
TEST_F(ManagerTest, RequestsBeforeTheLoadAreAnsweredAfterIt) {
    {
        Store s(storePath);
        for (u32 id : {2u, 5u, 9u}) s.set(id, fields({{OBJ_ID, id}, {K_NUM, id}}));
    }
    cm->setStore(storePath, false);
    // The handler is set while the load is still queued. Going through serve() would settle in
    // between, and the requests would find the items already loaded.
    cm->setHandler(7);
    const u32 all = post(7, CMD_GETALL);
    const u32 one = post(7, CMD_GETOBJ, fields({{OBJ_ID, 5}}));
    const u32 count = post(7, CMD_GETCOUNT);
    getRunner()->runOnce(50);  // the requests are read before any task runs
    bus().settle();
    auto r = bus().takeReply(all);
    ASSERT_TRUE(r.has_value());
    // An answer given too early would list no items. All three stored records have to be in the
    // reply.
    EXPECT_EQ(r->getVector<message>(OBJ_LIST).size(), 3u);
    r = bus().takeReply(one);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(errCode(*r), 0u);
    EXPECT_EQ(r->get<u32>(K_NUM), 5u);
    r = bus().takeReply(count);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get<u32>(OBJ_COUNT), 3u);
}

// A change from the bus after which the item would no longer fit a reply
// is refused with ERR_FAILED and a text; nothing changes.
TEST_F(ManagerTest, ChangeThatWouldOutgrowAReplyIsRefused) {
    // Keys 2 and 4 must be registered as strings, or the long values would be dropped from the
    // requests and the size limit would not be reached.
    cm->configIds.insert(string_id(2));
    cm->configIds.insert(string_id(4));
    serve(false);
    // 40000 bytes under key 2 are accepted. The set below adds 30000 under key 4, and the 70000
    // together are more than a reply to this item may hold.
    ASSERT_EQ(errCode(call(7, CMD_ADDOBJ, fields({{K_NUM, 1}}, {{2, std::string(40000, 'a')}}))), 0u);
    const message cfg = cm->find(1)->config, recBefore = record(1);
    const size_t undoCount = undos.size();
    message big;  // fits a request, not the item's replies
    big.insert<u32>(OBJ_ID, 1);
    big.insert<std::string>(4, std::string(30000, 'b'));
    message r = call(7, CMD_SETOBJ, big);
    EXPECT_EQ(errCode(r), ERR_FAILED);
    EXPECT_NE(getError(r), "");
    EXPECT_EQ(cm->find(1)->config, cfg);
    EXPECT_EQ(record(1), recBefore);
    EXPECT_EQ(undos.size(), undoCount);
    // Without OBJ_ID the same message can be used for an add. It brings only 30000 bytes itself,
    // and the default configuration supplies the other 40000, so the check has to count the
    // defaults too.
    big.remove<u32>(OBJ_ID);
    cm->defcfg.insert<std::string>(2, std::string(40000, 'd'));  // with the defaults
    EXPECT_EQ(errCode(call(7, CMD_ADDOBJ, big)), ERR_FAILED);
    cm->defcfg.clear();
    EXPECT_EQ(cm->itemCount(), 1u);
    // The refused add has given its id back, so this one gets 2. The large default was cleared
    // first so that it does not become part of this item.
    EXPECT_EQ(call(7, CMD_ADDOBJ, fields({{K_NUM, 2}})).get<u32>(OBJ_ID), 2u);
}

// A stored record that does not decode keeps its id: no item is made of
// it, its id is never handed out and its bytes stay.
TEST_F(ManagerTest, UndecodableRecordKeepsItsId) {
    {
        Store s(storePath);
        for (u32 id : {1u, 2u, 3u}) s.set(id, fields({{OBJ_ID, id}, {K_NUM, id}}));
    }
    sqlite3* db;
    ASSERT_EQ(sqlite3_open(sysPath(storePath).c_str(), &db), SQLITE_OK);
    // The record is damaged directly in the database, after the block above has closed the Store
    // and before the manager opens it. The row keeps its id and only the body changes.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE rec SET body = x'4d32ff' WHERE id = 2", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    serve(false);
    EXPECT_EQ(cm->itemCount(), 2u);
    EXPECT_EQ(cm->find(2), nullptr);
    // Item 2 is absent from the manager, but its id counts as used, so the next id after 3 is 4.
    // Naming 2 explicitly fails with ERR_EXISTS, which keeps the unreadable record from being
    // overwritten.
    EXPECT_EQ(call(7, CMD_ADDOBJ, fields({{K_NUM, 4}})).get<u32>(OBJ_ID), 4u);
    EXPECT_EQ(errCode(call(7, CMD_ADDOBJ, fields({{OBJ_ID, 2}, {K_NUM, 5}}))), ERR_EXISTS);
    message m;
    EXPECT_FALSE(Store(storePath).get(2, m));
    EXPECT_TRUE(Store(storePath).has(2));
}

TEST_F(ManagerTest, DumpText) {
    cm->namePrefix = "br";
    cm->defcfg = fields({}, {{OBJ_COMMENT, "c"}});
    serve(true);
    call(7, CMD_ADDOBJ, fields({{K_NUM, 1}}));
    call(7, CMD_ADDOBJ, fields({{K_NUM, 2}}));
    std::ostringstream os;
    CfgMan::dump(os, 1);
    std::string d = os.str();
    std::ostringstream head;
    // The header contains the manager's address, so the expected text has to be built at run time.
    // The checks search for parts of the dump and do not compare all of it, which leaves room for
    // other text in the output.
    head << "CfgMan { *" << static_cast<const void*>(cm.get()) << " ordered \"br\"\n";
    EXPECT_NE(d.find(head.str()), std::string::npos) << d;
    EXPECT_NE(d.find("    store: firstTime \n"), std::string::npos) << d;
    EXPECT_NE(d.find("    handler: \n"), std::string::npos);
    // The range 1 to 0xfffffffd has 4294967293 ids, and the two items use two of them, which
    // leaves 4294967291.
    EXPECT_NE(d.find("    alloc: 1-2 unused=4294967291 min=1 max=fffffffd\n"), std::string::npos) << d;
    EXPECT_NE(d.find("    links:\n{recorder}\n{handler subscription link type}\n"), std::string::npos) << d;
    EXPECT_NE(d.find("    config ids:\n        id=16646151_b\n"), std::string::npos) << d;
    EXPECT_NE(d.find("    state ids:\n        id=16646152_b\n"), std::string::npos) << d;
    EXPECT_NE(d.find("    defcfg: "), std::string::npos);
    // Empty columns matter here. Item 1 has next 2 and no predecessor, item 2 has prev 1 and no
    // successor, and the snext and sprev columns repeat the same links.
    EXPECT_NE(d.find("    ~US\tid\tcookie\tnlinks\tnext\tprev\tsnext\tsprev\n     S\t1\t0\t\t2\t\t2\t\n"
                     "     S\t2\t0\t\t\t1\t\t1\n};\n"),
              std::string::npos)
        << d;
    std::ostringstream it;
    // Three forms of an iterator: on an item it prints prefix and id, with a manager but no item
    // it prints END, and without a manager it prints (null).
    it << CfgMan::Iterator{cm.get(), cm->find(2)} << " " << CfgMan::Iterator{cm.get(), nullptr} << " "
       << CfgMan::Iterator{};
    EXPECT_EQ(it.str(), "*br:2 *br:END (null)");
}

}  // namespace
