// The data providers against programs played by the kit's bus double: the
// table walk's positioning, skipping, batch sizes and continuations, the
// several-source table, and the scalar providers.
#include "provider.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "snmplooper.h"
#include "vo/bus/error.h"
#include "vo/core/log.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

using namespace vo;
using vo::test::BusDouble;

namespace {

constexpr u32 NAME = 1;    // string field of the objects
constexpr u32 HIDDEN = 2;  // bool: the module does not list the object
constexpr u32 KEYF = 10;   // u32 index field of the keyed tables
constexpr u32 FILTER = 0x10001;

struct Row : Data {
    u32 id = 0;
    u32 keyf = 0;
    std::string name;
    void reverseBuild(message& m) const override {
        m.insert<u32>(OBJ_ID, id);
        m.insert<std::string>(NAME, name);
    }
};

Row* rowOf(const message& o) {
    auto* r = new Row;
    r->id = o.get<u32>(OBJ_ID, NO_KEY);
    r->keyf = o.get<u32>(KEYF, 0);
    r->name = o.get<std::string>(NAME);
    return r;
}

void appendRow(const message& o, std::vector<Data*>* rows) { rows->push_back(rowOf(o)); }

// Hidden objects become key-only objects.
Data* keyRow(const message& o, std::vector<Data*>* rows) {
    if (o.get<bool>(HIDDEN, false)) return rowOf(o);
    rows->push_back(rowOf(o));
    return nullptr;
}

// A map handler of another program.  Get-all starts at OBJ_CONTINUE (the
// object itself listed; an unknown id: ERR_NO_OBJECT) or, for keyed
// tables, at OBJ_START_KEY (exact, or the first at or after it with
// OBJ_DYNAMIC); objects in index order; OBJ_CONTINUE names the next one.
struct Server {
    std::map<u32, message> objects;
    std::vector<u32> chain;       // OBJ_NEXT order when not empty
    unsigned page = 1000;         // most objects per batch
    bool ignoreMax = false;       // OBJ_MAX_COUNT not looked at
    bool lowerBound = false;      // an unknown OBJ_CONTINUE starts after it
    u32 fail = 0;                 // every command answers this error
    bool refuseSet = false;
    bool refuseCount = false;
    std::set<u32> filteredOut;    // positions, but never listed
    std::vector<message> getalls, stops, sets;

    void add(u32 id, const std::string& name, bool hidden = false) {
        message m;
        m.insert<std::string>(NAME, name);
        m.insert<u32>(KEYF, id * 10);
        if (hidden) m.insert<bool>(HIDDEN, true);
        objects[id] = m;
    }
    std::vector<u32> order() const {
        if (!chain.empty()) return chain;
        std::vector<u32> v;
        for (const auto& [id, o] : objects) v.push_back(id);
        return v;
    }
    std::optional<message> operator()(const message& q) {
        u32 cmd = q.get<u32>(SYS_COMMAND);
        if (fail) return errorMsg(fail, "failing");
        if (cmd == CMD_STOPGETALL) {
            stops.push_back(q);
            return message();
        }
        if (cmd == CMD_GETCOUNT) {
            if (refuseCount) return errorMsg(ERR_NOT_SUPPORTED, "no count");
            message r;
            r.insert<u32>(OBJ_COUNT, u32(objects.size()));
            return r;
        }
        if (cmd == CMD_SETOBJ) {
            sets.push_back(q);
            if (refuseSet) return errorMsg(ERR_FAILED, "refused");
            return message();
        }
        if (cmd != CMD_GETALL) return errorMsg(ERR_NOT_SUPPORTED, "");
        getalls.push_back(q);
        std::vector<u32> ids = order();
        size_t at = 0;
        std::optional<u32> from;
        if (q.has<u32>(OBJ_CONTINUE)) from = q.get<u32>(OBJ_CONTINUE);
        if (q.has<message>(OBJ_START_KEY)) {
            message sk = q.get<message>(OBJ_START_KEY);
            if (sk.has<u32>(OBJ_CONTINUE)) {
                from = sk.get<u32>(OBJ_CONTINUE);
            } else if (sk.has<u32>(KEYF)) {
                u32 k = sk.get<u32>(KEYF);
                bool dyn = sk.get<bool>(OBJ_DYNAMIC, false);
                while (at < ids.size() && objects[ids[at]].get<u32>(KEYF) < k) ++at;
                if (!dyn && (at == ids.size() || objects[ids[at]].get<u32>(KEYF) != k))
                    return errorMsg(ERR_NO_OBJECT, "");
            }
        }
        if (from) {
            auto it = std::find(ids.begin(), ids.end(), *from);
            if (it == ids.end()) {
                if (!lowerBound) return errorMsg(ERR_NO_OBJECT, "");
                at = 0;
                while (at < ids.size() && ids[at] < *from) ++at;
            } else {
                at = size_t(it - ids.begin());
            }
        }
        unsigned max = ignoreMax ? 100000 : q.get<u32>(OBJ_MAX_COUNT, 1000);
        if (max == 0) max = 1000;
        max = std::min(max, page);
        message r;
        auto& list = r.vec<message>(OBJ_LIST);
        for (; at < ids.size() && list.size() < max; ++at) {
            if (filteredOut.count(ids[at])) continue;
            message e = objects[ids[at]];
            e.insert<u32>(OBJ_ID, ids[at]);
            if (!chain.empty()) e.insert<u32>(OBJ_NEXT, at + 1 < ids.size() ? ids[at + 1] : NO_KEY);
            list.push_back(e);
        }
        if (at < ids.size()) r.insert<u32>(OBJ_CONTINUE, ids[at]);
        return r;
    }
};

// Index packers (tables do not own theirs).
DataNumPacker<Row> byId(&Row::id, 2);
DataNumPacker<Row> byKeyField(&Row::keyf, 2);

std::vector<u32> ids(const VData* v) {
    std::vector<u32> out;
    if (!v) return out;
    for (const Data* d : *v) out.push_back(static_cast<const Row*>(d)->id);
    return out;
}

Key at(u32 id, bool skipFirst) {
    Key k;
    k.stdKey = id;
    k.skipFirst = skipFirst;
    return k;
}

class ProviderTest : public votest::TmpRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        setLogSink([this](const LogLine& l) { lines.push_back(l.text); });
        agent = std::make_unique<SnmpLooper>();
        bus = std::make_unique<BusDouble>(*agent, ID_SNMP);
        agent->init();
        bus->settle();
        serve(PATH, server);
        for (u32 id : {3u, 7u, 9u, 12u}) server.add(id, "row" + std::to_string(id));
        provider = std::make_unique<GetAllProvider>(&appendRow, PATH, 5);
        table = std::make_unique<MapTable>(provider.get());
        table->addIndex(&byId, OBJ_ID);
    }
    void TearDown() override {
        bus.reset();
        agent.reset();
        setLogSink(nullptr);
        TmpRootTest::TearDown();
    }
    void serve(const Path& p, Server& s) {
        bus->answer(p, BusDouble::ANY, [&s](const message& q) { return s(q); });
    }
    // Lets the reply cache's entries expire.
    void expire() { bus->clock().advanceTicks(SnmpLooper::CACHE_TICKS + 1); }
    bool logged(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::unique_ptr<VData> next(const Key& k, unsigned n) {
        return std::unique_ptr<VData>(table->getNext(k, n));
    }

    const Path PATH{24, 7};
    Server server;
    std::vector<std::string> lines;
    std::unique_ptr<SnmpLooper> agent;
    std::unique_ptr<BusDouble> bus;
    std::unique_ptr<GetAllProvider> provider;
    std::unique_ptr<MapTable> table;
};

// ---------------------------------------------------------------- one source

TEST_F(ProviderTest, GetNextAfterAPositionSkipsItAndAsksForOneMore) {
    auto rows = next(at(7, true), 1);
    EXPECT_EQ(ids(rows.get()), (std::vector<u32>{9}));
    ASSERT_EQ(server.getalls.size(), 1u);
    const message& q = server.getalls[0];
    EXPECT_EQ(q.get<u32>(OBJ_CONTINUE), 7u);
    EXPECT_EQ(q.get<u32>(OBJ_MAX_COUNT), 2u);
    EXPECT_EQ(q.get<u32>(OBJ_FLAGS), 5u);
    EXPECT_FALSE(q.has<message>(OBJ_START_KEY));

    // Walks of several rows, from the start and from a position.
    expire();
    EXPECT_EQ(ids(next(at(3, true), 3).get()), (std::vector<u32>{7, 9, 12}));
    std::unique_ptr<VData> first(table->getFirst(2));
    EXPECT_EQ(ids(first.get()), (std::vector<u32>{3, 7}));
    // Past the last row: an empty list, not a failure.
    auto none = next(at(12, true), 2);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(ProviderTest, ExactGetNeedsTheObjectItself) {
    std::unique_ptr<VData> row(table->get(at(9, false)));
    EXPECT_EQ(ids(row.get()), (std::vector<u32>{9}));
    EXPECT_EQ(server.getalls.back().get<u32>(OBJ_MAX_COUNT), 1u);

    // A server whose first object after the position is another one.
    server.lowerBound = true;
    std::unique_ptr<VData> other(table->get(at(8, false)));
    EXPECT_EQ(other, nullptr);
    // A server that does not know the id: null and "bad key".
    server.lowerBound = false;
    expire();
    lines.clear();
    std::unique_ptr<VData> gone(table->get(at(8, false)));
    EXPECT_EQ(gone, nullptr);
    EXPECT_TRUE(logged("bad key"));
}

TEST_F(ProviderTest, ErrorsEndTheWalkWithWhatItHas) {
    // ERR_NO_OBJECT to a walk from the start: the (empty) list, no "bad key".
    server.fail = ERR_NO_OBJECT;
    std::unique_ptr<VData> first(table->getFirst(3));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    EXPECT_FALSE(logged("bad key"));
    // Another error at a position: the list so far, not null.
    server.fail = ERR_FAILED;
    auto rows = next(at(3, true), 2);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

TEST_F(ProviderTest, FreshRepliesWithAContinuationAreReleasedCachedOnesAreNot) {
    server.page = 2;
    EXPECT_EQ(ids(next(at(3, true), 3).get()), (std::vector<u32>{7, 9, 12}));
    bus->settle();
    // Every fresh reply that named a continuation was followed by a stop
    // with that continuation, and only those.
    size_t withContinuation = 0;
    for (const message& q : server.getalls) {
        message r = Server(server)(q).value();
        if (r.has<u32>(OBJ_CONTINUE)) withContinuation++;
    }
    ASSERT_GT(withContinuation, 0u);
    ASSERT_EQ(server.stops.size(), withContinuation);
    EXPECT_EQ(server.stops[0].get<u32>(OBJ_CONTINUE), 9u);
    EXPECT_EQ(server.stops[0].getVector<u32>(SYS_TO), PATH);

    // The same walk again within ten ticks comes from the cache: no
    // get-all reaches the server and nothing more is released.
    size_t asked = server.getalls.size();
    EXPECT_EQ(ids(next(at(3, true), 3).get()), (std::vector<u32>{7, 9, 12}));
    bus->settle();
    EXPECT_EQ(server.getalls.size(), asked);
    EXPECT_EQ(server.stops.size(), withContinuation);
}

TEST_F(ProviderTest, ServersThatIgnoreTheCountOrPageSmall) {
    for (u32 id = 20; id < 60; id++) server.add(id, "more");
    server.ignoreMax = true;
    EXPECT_EQ(ids(next(at(3, true), 3).get()), (std::vector<u32>{7, 9, 12}));
    std::unique_ptr<VData> first(table->getFirst(2));
    EXPECT_EQ(ids(first.get()), (std::vector<u32>{3, 7}));
    std::unique_ptr<VData> one(table->get(at(7, false)));
    EXPECT_EQ(ids(one.get()), (std::vector<u32>{7}));

    // One object per batch: the walk positions each batch itself.
    expire();
    server.ignoreMax = false;
    server.page = 2;
    server.getalls.clear();
    std::unique_ptr<VData> three(table->getFirst(3));
    EXPECT_EQ(ids(three.get()), (std::vector<u32>{3, 7, 9}));
    ASSERT_GE(server.getalls.size(), 2u);
    EXPECT_FALSE(server.getalls[0].has<u32>(OBJ_CONTINUE));
    EXPECT_EQ(server.getalls[1].get<u32>(OBJ_CONTINUE), 7u);
}

TEST_F(ProviderTest, ARowDeletedBetweenRequestsDoesNotEndTheWalk) {
    server.objects.erase(7);
    // The walk's position names nothing any more: it goes on after it.
    EXPECT_EQ(ids(next(at(7, true), 2).get()), (std::vector<u32>{9, 12}));
    EXPECT_FALSE(logged("bad key"));
    // An exact get of it is still nothing.
    std::unique_ptr<VData> gone(table->get(at(7, false)));
    EXPECT_EQ(gone, nullptr);
    // After the last row that went away: the end, not the start again.
    server.objects.erase(12);
    expire();
    auto rows = next(at(12, true), 2);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

TEST_F(ProviderTest, KeyedStartSendsThePositionInsideTheStartKey) {
    table->keyedStart = true;
    EXPECT_EQ(ids(next(at(7, true), 1).get()), (std::vector<u32>{9}));
    const message& q = server.getalls.back();
    EXPECT_FALSE(q.has<u32>(OBJ_CONTINUE));
    ASSERT_TRUE(q.has<message>(OBJ_START_KEY));
    EXPECT_EQ(q.get<message>(OBJ_START_KEY).get<u32>(OBJ_CONTINUE), 7u);
}

TEST_F(ProviderTest, FilterFieldsGoWithEveryGetAll) {
    GetAllProvider::Source s;
    s.path = PATH;
    s.voidBuilder = &appendRow;
    s.extra.insert<u32>(OBJ_FLAGS, 1);
    s.extra.insert<u32>(FILTER, 6);
    GetAllProvider filtered(s);
    MapTable t(&filtered);
    t.addIndex(&byId, OBJ_ID);
    server.page = 2;
    std::unique_ptr<VData> rows(t.getFirst(3));
    EXPECT_EQ(ids(rows.get()), (std::vector<u32>{3, 7, 9}));
    ASSERT_GE(server.getalls.size(), 2u);
    for (const message& q : server.getalls) {
        EXPECT_EQ(q.get<u32>(FILTER), 6u);
        EXPECT_EQ(q.get<u32>(OBJ_FLAGS), 1u);
    }
}

TEST_F(ProviderTest, KeyOnlyObjectsPositionButAreNoRows) {
    server.add(5, "five", true);
    server.add(8, "eight", true);
    provider->setSource(&keyRow, PATH, 5);
    EXPECT_EQ(ids(next(at(3, true), 2).get()), (std::vector<u32>{7, 9}));
    std::unique_ptr<VData> first(table->getFirst(4));
    EXPECT_EQ(ids(first.get()), (std::vector<u32>{3, 7, 9, 12}));
    // An exact get of a key-only object finds no row.
    std::unique_ptr<VData> five(table->get(at(5, false)));
    ASSERT_TRUE(five);
    EXPECT_TRUE(five->empty());
}

TEST_F(ProviderTest, KeyedTablesWalkByIndexFields) {
    auto keyedTable = std::make_unique<MapTable>(provider.get());
    MapTable* keyed = keyedTable.get();
    keyed->addIndex(&byKeyField, KEYF);
    ASSERT_FALSE(keyed->hasStdKey());
    // The row at 70 (index 70): the next is 90.
    Key k = keyed->createKey(OID{70}, false);
    k.skipFirst = true;
    std::unique_ptr<VData> rows(keyed->getNext(k, 2));
    EXPECT_EQ(ids(rows.get()), (std::vector<u32>{9, 12}));
    message sk = server.getalls[0].get<message>(OBJ_START_KEY);
    EXPECT_EQ(sk.get<u32>(KEYF), 70u);
    // The batch after the first starts at the last row's own key.
    server.page = 2;
    expire();
    server.getalls.clear();
    std::unique_ptr<VData> two(keyed->getFirst(3));
    EXPECT_EQ(ids(two.get()), (std::vector<u32>{3, 7, 9}));
    ASSERT_GE(server.getalls.size(), 2u);
    EXPECT_EQ(server.getalls[1].get<message>(OBJ_START_KEY).get<u32>(KEYF), 70u);
    // Exact get by key fields.
    std::unique_ptr<VData> one(keyed->get(keyed->createKey(OID{90}, true)));
    EXPECT_EQ(ids(one.get()), (std::vector<u32>{9}));
}

TEST_F(ProviderTest, APositionTheServerFiltersOutIsNotSkippedTwice) {
    // The server starts at 7 but lists 9 first: 9 is the next row.
    server.filteredOut = {7};
    EXPECT_EQ(ids(next(at(7, true), 1).get()), (std::vector<u32>{9}));
    expire();
    EXPECT_EQ(ids(next(at(3, true), 3).get()), (std::vector<u32>{9, 12}));
}

TEST_F(ProviderTest, AnIndexWithoutARowGoesOnAtTheNextRow) {
    MapTable keyed(provider.get());
    keyed.addIndex(&byKeyField, KEYF);
    // Index 80 names no row (rows at 70 and 90): the walk asks again for
    // the first row at or after it.
    Key k = keyed.createKey(OID{80}, false);
    k.skipFirst = true;
    std::unique_ptr<VData> rows(keyed.getNext(k, 2));
    EXPECT_EQ(ids(rows.get()), (std::vector<u32>{9, 12}));
    ASSERT_EQ(server.getalls.size(), 2u);
    message lower = server.getalls[1].get<message>(OBJ_START_KEY);
    EXPECT_EQ(lower.get<u32>(KEYF), 80u);
    EXPECT_TRUE(lower.get<bool>(OBJ_DYNAMIC));
    EXPECT_FALSE(logged("bad key"));
    // An exact get of it still finds nothing.
    expire();
    std::unique_ptr<VData> none(keyed.get(keyed.createKey(OID{80}, true)));
    EXPECT_TRUE(!none || none->empty());
}

TEST_F(ProviderTest, ScriptSourcesFollowTheChain) {
    const Path scripts{ID_SCRIPTS, 101};
    Server chained;
    for (u32 id : {1u, 2u, 3u, 4u}) chained.add(id, "s" + std::to_string(id));
    chained.chain = {3, 1, 4, 2};
    serve(scripts, chained);
    GetAllProvider p(&appendRow, scripts, 5);
    MapTable t(&p);
    t.addIndex(&byId, OBJ_ID);
    chained.page = 2;
    std::unique_ptr<VData> all(t.getFirst(4));
    EXPECT_EQ(ids(all.get()), (std::vector<u32>{3, 1, 4, 2}));
    // Later batches start at the OBJ_NEXT of the last object seen.
    ASSERT_GE(chained.getalls.size(), 2u);
    EXPECT_EQ(chained.getalls[1].get<u32>(OBJ_CONTINUE), 4u);
}

TEST_F(ProviderTest, SetsAndCounts) {
    Row r;
    r.id = 7;
    r.name = "renamed";
    EXPECT_TRUE(table->set(OID(), &r));
    ASSERT_EQ(server.sets.size(), 1u);
    EXPECT_EQ(server.sets[0].get<u32>(OBJ_ID), 7u);
    EXPECT_EQ(server.sets[0].get<std::string>(NAME), "renamed");
    server.refuseSet = true;
    EXPECT_FALSE(table->set(OID(), &r));

    EXPECT_EQ(table->count(), 4u);
    expire();
    server.refuseCount = true;
    lines.clear();
    EXPECT_EQ(table->count(), 0u);
    EXPECT_TRUE(logged("getCount err: no count"));

    // A count scalar over the table; it cannot be set.
    CountProvider cp(table.get());
    expire();
    server.refuseCount = false;
    std::unique_ptr<Data> c(cp.get());
    EXPECT_EQ(static_cast<CountData*>(c.get())->count, 4u);
    EXPECT_FALSE(cp.set(c.get()));
    EXPECT_TRUE(logged("CountProvider::set"));
    expire();
    server.refuseCount = true;
    std::unique_ptr<Data> zero(cp.get());
    EXPECT_EQ(static_cast<CountData*>(zero.get())->count, 0u);
}

// ---------------------------------------------------------------- several sources

class MultiTest : public ProviderTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProviderTest::SetUp());
        for (u32 id : {1u, 2u}) light.add(id, "light" + std::to_string(id));
        for (u32 id : {1u, 5u}) kvm.add(id, "kvm" + std::to_string(id));
        serve(LIGHT, light);
        serve(KVM, kvm);
        // Added out of mask order: the list is in mask order.
        multi.addSource(&tagKvm, KVM, 5, 0x20000);
        multi.addSource(&tagLight, LIGHT, 5, 0x10000);
        mt = std::make_unique<MapTable>(&multi);
        mt->addIndex(&byId, OBJ_ID);
    }
    static void tagLight(const message& o, std::vector<Data*>* rows) {
        Row* r = rowOf(o);
        r->id |= 0x10000;
        rows->push_back(r);
    }
    static void tagKvm(const message& o, std::vector<Data*>* rows) {
        Row* r = rowOf(o);
        r->id |= 0x20000;
        rows->push_back(r);
    }
    const Path LIGHT{109, 1}, KVM{112, 1};
    Server light, kvm;
    GetAllMultiProvider multi;
    std::unique_ptr<MapTable> mt;
};

TEST_F(MultiTest, RowsOfTheSourcesInMaskOrder) {
    std::unique_ptr<VData> all(mt->getFirst(10));
    EXPECT_EQ(ids(all.get()), (std::vector<u32>{0x10001, 0x10002, 0x20001, 0x20005}));
    // A position goes to its own source with the tag cleared, and the
    // walk goes on into the next source from its start.
    const size_t from = light.getalls.size();
    std::unique_ptr<VData> after(mt->getNext(at(0x10001, true), 2));
    EXPECT_EQ(ids(after.get()), (std::vector<u32>{0x10002, 0x20001}));
    ASSERT_GT(light.getalls.size(), from);
    EXPECT_EQ(light.getalls[from].get<u32>(OBJ_CONTINUE), 1u);
    EXPECT_FALSE(kvm.getalls.back().has<u32>(OBJ_CONTINUE));
    // A position in the second source never asks the first.
    size_t asked = light.getalls.size();
    std::unique_ptr<VData> last(mt->getNext(at(0x20001, true), 3));
    EXPECT_EQ(ids(last.get()), (std::vector<u32>{0x20005}));
    EXPECT_EQ(light.getalls.size(), asked);
    // Exact gets.
    std::unique_ptr<VData> one(mt->get(at(0x20005, false)));
    EXPECT_EQ(ids(one.get()), (std::vector<u32>{0x20005}));
    std::unique_ptr<VData> none(mt->get(at(0x20002, false)));
    EXPECT_EQ(none, nullptr);
}

TEST_F(MultiTest, MaskZeroComesFirstAndEqualMasksKeepTheirOrder) {
    GetAllMultiProvider m;
    m.addSource(&appendRow, {1}, 5, 0x1000000);
    m.addSource(&appendRow, {2}, 5, 0);
    m.addSource(&appendRow, {3}, 5, 0x1000000);
    ASSERT_EQ(m.sources.size(), 3u);
    EXPECT_EQ(m.sources[0].src.path, (Path{2}));
    EXPECT_EQ(m.sources[1].src.path, (Path{1}));
    EXPECT_EQ(m.sources[2].src.path, (Path{3}));
}

TEST_F(MultiTest, ObjectsOverlappingASourceTagAreSkipped) {
    light.add(0x10005, "aliased");
    std::unique_ptr<VData> all(mt->getFirst(10));
    EXPECT_EQ(ids(all.get()), (std::vector<u32>{0x10001, 0x10002, 0x20001, 0x20005}));
    EXPECT_TRUE(logged("id overlaps source tag: 65541"));
}

TEST_F(MultiTest, SetsGoToEverySourceAndCountsAreSummed) {
    bool called = false;
    multi.addSource(
        [&called](Key* k, unsigned, VData* rows, Data* row) -> VData* {
            called = k == nullptr && row != nullptr;
            return rows;
        },
        0x40000);
    Row r;
    r.id = 1;
    light.refuseSet = true;
    EXPECT_TRUE(mt->set(OID(), &r));
    EXPECT_EQ(light.sets.size(), 1u);
    EXPECT_EQ(kvm.sets.size(), 1u);
    EXPECT_TRUE(called);
    kvm.refuseSet = true;
    EXPECT_FALSE(mt->set(OID(), &r));

    EXPECT_EQ(mt->count(), 4u);
    kvm.refuseCount = true;
    EXPECT_EQ(mt->count(), 0u);
}

TEST_F(MultiTest, SourceFunctionsSupplyRows) {
    multi.addSource(
        [](Key*, unsigned count, VData* rows, Data*) -> VData* {
            for (unsigned i = 0; i < count && i < 2; i++) {
                auto* r = new Row;
                r->id = 0x40000 + i;
                rows->push_back(r);
            }
            return rows;
        },
        0x40000);
    std::unique_ptr<VData> all(mt->getFirst(5));
    EXPECT_EQ(ids(all.get()), (std::vector<u32>{0x10001, 0x10002, 0x20001, 0x20005, 0x40000}));
}

// ---------------------------------------------------------------- scalars

struct Sys : Data {
    u32 up = 0;
    bool empty = false;
    void reverseBuild(message& m) const override { m.insert<u32>(3, up); }
};

TEST_F(ProviderTest, GetProviderReadsThroughTheCacheAndWrites) {
    int asked = 0;
    bool refuse = false;
    std::vector<message> sets;
    bus->answer({24, 2}, CMD_GET, [&](const message& q) -> std::optional<message> {
        asked++;
        if (refuse) return errorMsg(ERR_FAILED, "");
        message r;
        r.insert<u32>(3, 100 + q.get<u32>(OBJ_FLAGS));
        return r;
    });
    bus->answer({24, 2}, CMD_SET, [&](const message& q) -> std::optional<message> {
        sets.push_back(q);
        return refuse ? errorMsg(ERR_FAILED, "") : message();
    });
    GetProvider p(
        [](const message& m) -> Data* {
            auto* s = new Sys;
            s->up = m.get<u32>(3, 0);
            s->empty = m.empty();
            return s;
        },
        {24, 2}, CMD_GET, CMD_SET, 5);
    std::unique_ptr<Data> a(p.get()), b(p.get());
    EXPECT_EQ(static_cast<Sys*>(a.get())->up, 105u);
    EXPECT_EQ(asked, 1);  // the second from the cache
    static_cast<Sys*>(a.get())->up = 9;
    EXPECT_TRUE(p.set(a.get()));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].get<u32>(3), 9u);
    // An error reply: the builder gets an empty message.
    expire();
    refuse = true;
    std::unique_ptr<Data> c(p.get());
    EXPECT_TRUE(static_cast<Sys*>(c.get())->empty);
    EXPECT_FALSE(p.set(a.get()));
}

TEST_F(ProviderTest, GetFirstProviderTakesTheFirstObjectTheBuilderTakes) {
    server.add(4, "skip me");
    GetFirstProvider p(
        [](const message& m) -> Data* {
            if (m.get<std::string>(NAME) == "skip me" || m.get<std::string>(NAME) == "row3")
                return nullptr;
            return rowOf(m);
        },
        PATH, FILTER, 6);
    std::unique_ptr<Data> row(p.get());
    ASSERT_TRUE(row);
    EXPECT_EQ(static_cast<Row*>(row.get())->id, 7u);
    EXPECT_EQ(p.lastId, 7u);
    // One object per request, the continuation of the previous reply
    // followed, the filter in each; every fresh reply released.
    ASSERT_EQ(server.getalls.size(), 3u);
    for (const message& q : server.getalls) {
        EXPECT_EQ(q.get<u32>(OBJ_MAX_COUNT), 1u);
        EXPECT_EQ(q.get<u32>(FILTER), 6u);
    }
    EXPECT_FALSE(server.getalls[0].has<u32>(OBJ_CONTINUE));
    EXPECT_EQ(server.getalls[1].get<u32>(OBJ_CONTINUE), 4u);
    bus->settle();
    EXPECT_EQ(server.stops.size(), 3u);
    EXPECT_FALSE(p.set(row.get()));

    EXPECT_EQ(p.getFirstObjId(), 7u);
    // Nothing the builder takes, or an error: none.
    GetFirstProvider nothing([](const message&) -> Data* { return nullptr; }, PATH);
    EXPECT_EQ(nothing.getFirstObjId(), NO_KEY);
    server.fail = ERR_FAILED;
    expire();
    EXPECT_EQ(p.getFirstObjId(), NO_KEY);
}

}  // namespace
