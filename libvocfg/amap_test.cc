/*
 * Drives a store-backed object map through its bus commands and through the calls a daemon makes
 * itself, then compares the reply, the objects in memory, the records in the store and the undo
 * records gathered in the fixture's undos vector. Requests come from addReq, fields and getAll,
 * whose small integer keys are the fields of Item. The probe map logs its hook calls in trace,
 * which lets a test pin their order. Restore cases put records into the store first, because
 * init() is the step that reads them back.
 */
#include "vo/cfg/amap.h"

#include "vo/testing/cfg_test_util.h"

using namespace vo;
using cfgtest::SandboxTest;
using probe::Item;

namespace {

// The expected output in TypedMapWithoutHooks spells this path out, so the two must change
// together.
const char* kPath = "/vorn/store/probe-map";

// A probe map that also notes how many undo records had gone out when each
// after-change hook ran.
class Map : public probe::Map {
public:
    // The vector belongs to the fixture and is merely pointed to, so it has to outlive the map.
    Map(const std::string& path, u32 first, u32 last, std::vector<cfgtest::Undo>* undos)
        : probe::Map(path, first, last), undos_(undos) {}
    // The base hook has to run first: it appends the trace entry that back() then extends, and
    // back() on an empty vector is undefined. A count of 0 in the entry means the hook ran before
    // the undo record went out.
    void onAdded(Item* o) override {
        probe::Map::onAdded(o);
        trace.back() += " undos=" + std::to_string(undos_->size());
    }
    // Needs the same order as onAdded, since the base hook supplies the entry to extend.
    void onRemoved(Item* o) override {
        probe::Map::onRemoved(o);
        trace.back() += " undos=" + std::to_string(undos_->size());
    }

private:
    std::vector<cfgtest::Undo>* undos_;
};

// An id of ID_NONE is left out of the request, which asks the map to allocate one; an empty name
// is left out too. addReq(10, "ten") gives the command, key 1 = 10 and key 2 = "ten".
message addReq(u32 num, const std::string& name = "", u32 id = ID_NONE) {
    message m;
    m.insert<u32>(SYS_COMMAND, CMD_ADDOBJ);
    if (id != ID_NONE) m.insert<u32>(OBJ_ID, id);
    m.insert<u32>(1, num);
    if (!name.empty()) m.insert<std::string>(2, name);
    return m;
}

// Builds bare object fields without command or id; callers add those where a case needs them. A
// non-empty refuse goes in under key 6, which makes the probe hooks answer ERR_BAD_VALUE with that
// text.
message fields(std::initializer_list<std::pair<u32, u32>> u32s, const std::string& refuse = "") {
    message m;
    for (auto& [k, v] : u32s) m.insert<u32>(k, v);
    if (!refuse.empty()) m.insert<std::string>(6, refuse);
    return m;
}

class MapTest : public SandboxTest {
protected:
    // init() is a separate step after construction, so records put into the store before open()
    // are restored here and the hooks of the derived class are reached.
    std::unique_ptr<Map> open(const std::string& path = kPath, u32 first = 1,
                              u32 last = 0xfffffffe) {
        auto m = std::make_unique<Map>(path, first, last, &undos);
        m->init();
        return m;
    }
    // Opens its own Store on the path, so the result is what was written and not what the map
    // holds in memory.
    static message record(const std::string& path, u32 id) { return Store(path).get(id); }
    // Rebuilds the record from the live object in store form; comparing it with record() shows
    // that the stored state matches the object.
    static message expectedRecord(Object* o) {
        message r;
        r.insert<u32>(OBJ_ID, o->id);
        o->saveTo(r, FLAGS_STORE);
        return r;
    }
};

TEST_F(MapTest, AddAllocatesStoresThenHooksThenUndo) {
    auto m = open();
    message r = m->cmdAddObj(addReq(10, "ten"));
    ASSERT_FALSE(isError(r));
    EXPECT_EQ(r.get<u32>(OBJ_ID), 1u);
    Object* o = m->findObject(1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(record(kPath, 1), expectedRecord(o));
    // The object is already indexed and stored when onAdded runs, while undos=0 shows that nothing
    // had been sent yet. The single undo record checked next must therefore have come after the
    // hook.
    EXPECT_EQ(m->trace, (std::vector<std::string>{"doAdd 1", "onAdded 1 indexed stored undos=0"}));
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "probe added");
    message inv;
    inv.insert<u32>(SYS_COMMAND, CMD_REMOVEOBJ);
    inv.insert<u32>(OBJ_ID, 1);
    EXPECT_EQ(undos[0].inverse, inv);
    EXPECT_EQ(m->getCount(), 1u);

    // Replaying the undo record removes the object again.
    EXPECT_FALSE(isError(m->cmdRemoveObj(inv, 1)));
    EXPECT_EQ(m->getCount(), 0u);
    EXPECT_FALSE(Store(kPath).has(1));
}

TEST_F(MapTest, AddIdChecks) {
    auto m = open(kPath, 1, 100);
    ASSERT_FALSE(isError(m->cmdAddObj(addReq(1, "", 5))));
    // With the range 1..100 and id 5 in use, 0 and 101 lie just outside the two ends, 0xfffffffe
    // lies far outside, and 5 is in range but taken, which has its own error code.
    struct Case {
        u32 id;
        u32 code;
    } cases[] = {
        {0, ERR_NO_OBJECT}, {101, ERR_NO_OBJECT}, {0xfffffffe, ERR_NO_OBJECT}, {5, ERR_EXISTS}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        message r = m->cmdAddObj(addReq(1, "", c.id));
        u32 code = 0;
        // Starts non-empty so that the check for "" proves isError() overwrote it.
        std::string text = "x";
        ASSERT_TRUE(isError(r, &code, &text));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, "");
    }
    // The one object and the one undo record both stem from the accepted add of id 5.
    EXPECT_EQ(m->getCount(), 1u);
    EXPECT_EQ(undos.size(), 1u);
}

TEST_F(MapTest, RefusedAddLeavesIdFreeAndNothingBehind) {
    auto m = open();
    message bad = addReq(1);
    // Key 6 is inserted by hand because addReq has no parameter for a refusal.
    bad.insert<std::string>(6, "bad item");
    message r = m->cmdAddObj(bad);
    u32 code;
    std::string text;
    ASSERT_TRUE(isError(r, &code, &text));
    EXPECT_EQ(code, ERR_BAD_VALUE);
    EXPECT_EQ(text, "bad item");
    EXPECT_FALSE(r.has<u32>(OBJ_ID));
    EXPECT_EQ(m->getCount(), 0u);
    EXPECT_TRUE(Store(kPath).isEmpty());
    EXPECT_TRUE(undos.empty());
    // Id 1 had been reserved for the refused object. Getting 1 here, and not 2, shows that the
    // refusal released it.
    EXPECT_EQ(m->cmdAddObj(addReq(2)).get<u32>(OBJ_ID), 1u);  // same id again
}

TEST_F(MapTest, ExhaustedRangeNeverGivesIdNone) {
    // Two ids are enough to exhaust the range with the third add, which must fail with an error
    // and not hand out ID_NONE as if it were an id.
    auto m = open(kPath, 1, 2);
    EXPECT_EQ(m->cmdAddObj(addReq(1)).get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(m->cmdAddObj(addReq(2)).get<u32>(OBJ_ID), 2u);
    message r = m->cmdAddObj(addReq(3));
    u32 code;
    std::string text;
    ASSERT_TRUE(isError(r, &code, &text));
    EXPECT_EQ(code, ERR_FAILED);
    EXPECT_EQ(text, "no free id");
    EXPECT_EQ(m->findObject(ID_NONE), nullptr);
    EXPECT_FALSE(Store(kPath).has(ID_NONE));

    // The daemon's own add refuses too, as it does for an id in the map.
    testing::internal::CaptureStdout();
    // An Item without a preset id asks for allocation, so this fails on the full range; dup below
    // asks for id 1 and fails because it is taken. Both answer end() and leave the count at 2.
    EXPECT_EQ(m->add(new Item, true), m->end());
    Item* dup = new Item;
    dup->id = 1;
    EXPECT_EQ(m->add(dup, true), m->end());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no free id"), std::string::npos);
    EXPECT_EQ(m->getCount(), 2u);
}

TEST_F(MapTest, SetAcceptedAndRefused) {
    auto m = open();
    m->cmdAddObj(addReq(1, "one"));
    // Drops what the add left behind, so the counts and traces below belong to the set alone.
    undos.clear();
    m->trace.clear();

    message set = fields({{1, 2}});
    set.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    ASSERT_FALSE(isError(m->cmdSetObj(set, 1)));
    EXPECT_EQ(m->trace, (std::vector<std::string>{"doSet 1 1", "onChanged 1"}));
    EXPECT_EQ(record(kPath, 1).get<u32>(1), 2u);
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "probe changed");
    message inv;
    inv.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    inv.insert<u32>(OBJ_ID, 1);
    // Without merging, the inverse carries the old object's whole field set and not just the
    // changed key. An Item with the old values, num 1 and name "one", is saved to obtain the same
    // fields.
    Item old;
    old.num = 1;
    old.name = "one";
    old.saveTo(inv, FLAGS_DEFAULT);
    EXPECT_EQ(undos[0].inverse, inv);

    // Refused: object and record untouched, the hook's error is the reply.
    bytes before = record(kPath, 1).flatten();
    message bad = fields({{1, 3}}, "nope");
    message r = m->cmdSetObj(bad, 1);
    EXPECT_EQ(r, errorMsg(ERR_BAD_VALUE, "nope"));
    EXPECT_EQ(m->cmdGetObj(message{}, 1).get<u32>(1), 2u);
    // The refused request carried key 6, yet the live object's refuse is still empty, so none of
    // the refused fields stayed in it.
    EXPECT_EQ(static_cast<Item*>(m->findObject(1))->refuse, "");
    EXPECT_EQ(record(kPath, 1).flatten(), before);
    EXPECT_EQ(undos.size(), 1u);

    // The undo record restores the old fields.
    ASSERT_FALSE(isError(m->cmdSetObj(undos[0].inverse, 1)));
    EXPECT_EQ(record(kPath, 1).get<u32>(1), 1u);

    EXPECT_EQ(errCode(m->cmdSetObj(set, 77)), ERR_NO_OBJECT);
}

struct MergingMap : probe::Map {
    using probe::Map::Map;
    // Turns a set into an update of the fields it names, so fields missing from the request keep
    // their value.
    bool useMerge() override { return true; }
};

TEST_F(MapTest, MergingSetSendsTheInverseDelta) {
    MergingMap m("", 1, 10);
    m.init();
    m.cmdAddObj(addReq(1, "one"));
    undos.clear();
    // Covers three cases at once: key 2 changes from "one" to "two", key 3 gets a value where it
    // had none, and key 1 is sent with the value it already has.
    message set;
    set.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    set.insert<u32>(OBJ_ID, 1);
    set.insert<std::string>(2, "two");
    set.insert<bytes>(3, bytes{7});
    set.insert<u32>(1, 1);  // unchanged
    ASSERT_FALSE(isError(m.cmdSetObj(set, 1)));
    EXPECT_EQ(static_cast<Item*>(m.findObject(1))->name, "two");
    ASSERT_EQ(undos.size(), 1u);
    message inv;
    inv.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    inv.insert<u32>(OBJ_ID, 1);
    inv.insert<std::string>(2, "one");
    // Key 3 had no earlier value to send back, so the inverse lists it as a field to unset. Key 1
    // is absent because it did not change.
    inv.insert_vector<u32>(SYS_UNSET, {raw_id(3)});
    EXPECT_EQ(undos[0].inverse, inv);
}

TEST_F(MapTest, StorabilityChangesWriteOrRemoveTheRecord) {
    auto m = open();
    m->cmdAddObj(addReq(1));
    undos.clear();
    message off;
    // Key 5 switches whether the item is storable. Turning it off has to delete the record, or the
    // object would return at the next restore.
    off.insert<bool>(5, false);
    ASSERT_FALSE(isError(m->cmdSetObj(off, 1)));
    EXPECT_FALSE(Store(kPath).has(1));
    EXPECT_TRUE(undos.empty());  // not undoable any more (isUndoable follows isStorable)
    message on;
    on.insert<bool>(5, true);
    ASSERT_FALSE(isError(m->cmdSetObj(on, 1)));
    EXPECT_TRUE(Store(kPath).has(1));
    EXPECT_TRUE(undos.empty());  // the backup was not undoable
}

TEST_F(MapTest, RemoveOrderUndoAndReplay) {
    auto m = open();
    m->cmdAddObj(addReq(4, "four"));
    Item* o = static_cast<Item*>(m->findObject(1));
    // Set directly on the object because the secret, key 4, is shown only in store form. changed()
    // with true then brings the record up to date.
    o->secret = "pw";
    m->changed(o, true);
    undos.clear();
    m->trace.clear();

    message r = m->cmdRemoveObj(message{}, 1);
    ASSERT_FALSE(isError(r));
    EXPECT_EQ(m->trace,
              (std::vector<std::string>{"doRemove 1", "onRemoved 1 unindexed unstored undos=0"}));
    EXPECT_FALSE(Store(kPath).has(1));
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "probe removed");
    EXPECT_EQ(undos[0].inverse.get<u32>(SYS_COMMAND), CMD_ADDOBJ);
    EXPECT_EQ(undos[0].inverse.get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(undos[0].inverse.get<u32>(1), 4u);
    EXPECT_FALSE(undos[0].inverse.has<std::string>(4));  // no store form in undo

    // The inverse carries OBJ_ID 1, so replaying it restores the object under its former id and
    // writes its record again.
    ASSERT_FALSE(isError(m->cmdAddObj(undos[0].inverse)));
    EXPECT_EQ(m->cmdGetObj(message{}, 1).get<std::string>(2), "four");
    EXPECT_TRUE(Store(kPath).has(1));

    // Refused removal keeps everything.
    static_cast<Item*>(m->findObject(1))->refuse = "keep me";
    EXPECT_EQ(errCode(m->cmdRemoveObj(message{}, 1)), ERR_BAD_VALUE);
    EXPECT_NE(m->findObject(1), nullptr);
    EXPECT_TRUE(Store(kPath).has(1));
    EXPECT_EQ(errCode(m->cmdRemoveObj(message{}, 9)), ERR_NO_OBJECT);
}

TEST_F(MapTest, GetObjAndGetObject) {
    auto m = open();
    m->cmdAddObj(addReq(3));
    static_cast<Item*>(m->findObject(1))->secret = "pw";
    message q;
    // Asks for more than a single get may give: the store form and the defaults. The reply must
    // drop both, so the secret under key 4 does not reach a bus caller.
    q.insert<u32>(OBJ_FLAGS, FLAGS_STORE | FLAG_DEFAULTS);
    message r = m->cmdGetObj(q, 1);
    EXPECT_EQ(r.get<u32>(OBJ_ID), 1u);
    EXPECT_FALSE(r.has<std::string>(4));
    EXPECT_FALSE(r.has<message>(OBJ_DEFAULTS));
    EXPECT_EQ(errCode(m->cmdGetObj(q, 2)), ERR_NO_OBJECT);

    // getObject passes the caller's flags unchanged.
    EXPECT_EQ(m->getObject(1, FLAGS_STORE).get<std::string>(4), "pw");
    // A missing object is reported by getObject as a message with its id and OBJ_GONE, whereas
    // cmdGetObj answers with an error.
    message gone;
    gone.insert<u32>(OBJ_ID, 2);
    gone.insert<u32>(OBJ_GONE, 1);
    EXPECT_EQ(m->getObject(2, 5), gone);
}

message getAll(u32 flags = FLAGS_DEFAULT) {
    message q;
    q.insert<u32>(SYS_COMMAND, CMD_GETALL);
    q.insert<u32>(OBJ_FLAGS, flags);
    return q;
}

// Keeps the order of the reply, so callers can check both which objects came and in what sequence.
std::vector<u32> idsOf(const message& reply) {
    std::vector<u32> v;
    for (auto& e : reply.getVector<message>(OBJ_LIST)) v.push_back(e.get<u32>(OBJ_ID));
    return v;
}

// An object without fields: its get-all entry is {OBJ_ID} alone.
struct Tiny : Object {};
struct TinyMap : TypedMap<Tiny> {
    using TypedMap::TypedMap;
};

TEST_F(MapTest, GetAllCountLimits) {
    // Tiny entries are small enough that the limit on the number of entries is reached before the
    // limit on bytes.
    auto m = std::make_unique<TinyMap>("", 1, 0xfffffffe);
    for (int i = 0; i < 1500; ++i) m->add(new Tiny, false);
    // A count of 0 sets no limit of its own, yet the reply stops at 1000 of the 1500 objects.
    // OBJ_CONTINUE names the first id not sent, 1001.
    message r = m->cmdGetAll(getAll(), ID_NONE, 0);
    EXPECT_EQ(idsOf(r).size(), 1000u);
    EXPECT_EQ(r.get<u32>(OBJ_CONTINUE), 1001u);
    // Starting at 1001 leaves 500 objects, ids 1001 to 1500. The reply is complete, so it has no
    // OBJ_CONTINUE, which is how a caller knows to stop.
    r = m->cmdGetAll(getAll(), 1001, 5000);
    EXPECT_EQ(idsOf(r).size(), 500u);
    EXPECT_EQ(idsOf(r).front(), 1001u);
    EXPECT_FALSE(r.has<u32>(OBJ_CONTINUE));

    auto five = open("", 1, 100);
    for (int i = 0; i < 5; ++i) five->add(new Item, false);
    r = five->cmdGetAll(getAll(), ID_NONE, 2);
    EXPECT_EQ(idsOf(r), (std::vector<u32>{1, 2}));
    EXPECT_EQ(r.get<u32>(OBJ_CONTINUE), 3u);
    EXPECT_FALSE(r.has<message>(OBJ_DEFAULTS));
    // Defaults are sent because the flag asks for them, but the store part of the flags is
    // dropped: no entry may show key 4.
    r = five->cmdGetAll(getAll(FLAG_DEFAULTS | FLAGS_STORE), 3, 0);
    EXPECT_EQ(idsOf(r), (std::vector<u32>{3, 4, 5}));
    EXPECT_TRUE(r.has<message>(OBJ_DEFAULTS));
    for (auto& e : r.getVector<message>(OBJ_LIST)) EXPECT_FALSE(e.has<std::string>(4));
    // A start id must name an existing object; 9 is within the range but unused.
    EXPECT_EQ(errCode(five->cmdGetAll(getAll(), 9, 0)), ERR_NO_OBJECT);

    auto empty = open("");
    r = empty->cmdGetAll(getAll(), ID_NONE, 0);
    // An empty map still answers with the list, just without entries, and not with an error.
    EXPECT_TRUE(r.hasVector<message>(OBJ_LIST));
    EXPECT_TRUE(idsOf(r).empty());
    EXPECT_FALSE(r.has<u32>(OBJ_CONTINUE));
}

// The payload size that makes an entry's flattened message `len` bytes.
size_t payloadFor(size_t len) {
    Item probe;
    probe.id = 1;
    // One byte of payload is measured and then taken off again, which leaves the fixed overhead of
    // an entry. If the entry measured 40 bytes, the overhead would be 39 and a length of 0x1000
    // would need 4096 - 39 = 4057 payload bytes. This relies on the overhead not growing with the
    // payload; the test asserts the resulting size.
    probe.payload = bytes(1, 0);
    message e;
    e.insert<u32>(OBJ_ID, 1);
    probe.saveTo(e, FLAGS_DEFAULT);
    return len - (e.max_length() - 1);
}

TEST_F(MapTest, GetAllByteLimits) {
    struct Case {
        size_t entry;
        // Number of entries expected in each successive reply. The figures fit a budget of 0x4000
        // bytes: four entries of 0x1000 fill it exactly, two of 0x2001 make 0x4002 and no longer
        // fit, and four of 0x0fff make 0x3ffc with no room for a fifth.
        std::vector<size_t> batches;
    } cases[] = {
        {0x1000, {4, 4, 2}},  // exactly a quarter: four per batch
        {0x2001, {1, 1, 1}},  // over half: one per batch
        {0x4100, {1, 1, 1}},  // larger than a batch: still sent, alone
        {0x0fff, {4, 4, 2}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto m = open("", 1, 100);
        // The batch sizes add up to the number of objects, for example 4 + 4 + 2 = 10, so the last
        // reply has to end the list.
        size_t n = 0;
        for (size_t b : c.batches) n += b;
        for (size_t i = 0; i < n; ++i) {
            Item* it = new Item;
            it->payload = bytes(payloadFor(c.entry), 0xab);
            m->add(it, false);
        }
        // Confirms that payloadFor hit the wanted size; otherwise the batch counts would prove
        // nothing.
        message e = m->getObject(1, FLAGS_DEFAULT);
        ASSERT_EQ(e.max_length(), c.entry);
        std::vector<size_t> got;
        u32 start = ID_NONE;
        std::vector<u32> seen;
        // Pages as a client would: start with ID_NONE, then pass on the OBJ_CONTINUE of the last
        // reply until one comes without it.
        for (;;) {
            message r = m->cmdGetAll(getAll(), start, 0);
            auto ids = idsOf(r);
            got.push_back(ids.size());
            seen.insert(seen.end(), ids.begin(), ids.end());
            // Has to hold even for the entry that is larger than a whole batch.
            EXPECT_LE(r.max_length(), MAX_FRAME);
            if (!r.has<u32>(OBJ_CONTINUE)) break;
            start = r.get<u32>(OBJ_CONTINUE);
            // Ids run from 1 without gaps, so the next page must begin right after the last id
            // seen. A failure here also ends the loop when a reply makes no progress.
            ASSERT_EQ(start, seen.back() + 1);
        }
        EXPECT_EQ(got, c.batches);
        EXPECT_EQ(seen.size(), n);
    }
}

TEST_F(MapTest, AutoStoreOffCollectsIdsUntilFlush) {
    auto m = open();
    m->setAutoStore(false);
    m->cmdAddObj(addReq(1));        // id 1
    m->cmdRemoveObj(message{}, 1);  // gone before the flush
    m->cmdAddObj(addReq(2));        // id 1 again
    m->cmdSetObj(fields({{1, 22}}), 1);
    m->cmdAddObj(addReq(3));  // id 2
    EXPECT_TRUE(Store(kPath).isEmpty());
    // The flush writes the state of this moment: id 1 is stored once, with the 22 from the later
    // set, and its earlier add and removal leave no trace.
    m->flushConfig();
    EXPECT_EQ(Store(kPath).ids(), (std::vector<u32>{1, 2}));
    EXPECT_EQ(record(kPath, 1).get<u32>(1), 22u);
    m->cmdRemoveObj(message{}, 2);
    // The removal waits like the writes do, and switching automatic storing back on carries it
    // out.
    EXPECT_TRUE(Store(kPath).has(2));
    m->setAutoStore(true);
    EXPECT_FALSE(Store(kPath).has(2));
}

TEST_F(MapTest, InitRestoresAscendingAndRemovesRefusedRecords) {
    Store s(kPath);
    message good = fields({{1, 1}});
    good.insert<u32>(OBJ_ID, 3);
    good.insert<u32>(OBJ_VERSION, 1);
    message bad = fields({{1, 2}}, "stale");
    bad.insert<u32>(OBJ_ID, 2);
    message old = fields({{1, 3}, {7, 70}});  // old layout: no OBJ_VERSION
    old.insert<u32>(OBJ_ID, 9);
    // Written out of order on purpose; the trace below must still show 2, 3, 9.
    s.set(3, good);
    s.set(2, bad);
    s.set(9, old);
    testing::internal::CaptureStdout();
    auto m = open();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "AMap: load from store error: stale (" + std::to_string(ERR_BAD_VALUE) + ")\n");
    // Record 2 has a doRestore entry but no onAdded, as its restore was refused. Its record is
    // deleted and its id becomes free again.
    EXPECT_EQ(m->trace, (std::vector<std::string>{"doRestore 2", "doRestore 3",
                                                  "onAdded 3 indexed stored undos=0", "doRestore 9",
                                                  "onAdded 9 indexed stored undos=0"}));
    EXPECT_EQ(Store(kPath).ids(), (std::vector<u32>{3, 9}));
    EXPECT_FALSE(m->allocator().isAllocated(2));
    EXPECT_EQ(static_cast<Item*>(m->findObject(9))->value, 70u);  // migrated in memory
    EXPECT_EQ(record(kPath, 9), old);                             // the restore writes nothing
    EXPECT_TRUE(undos.empty());
}

TEST_F(MapTest, RestoreKeepsRecordsItCannotPlace) {
    Store s(kPath);
    s.set(500, fields({{1, 1}}));  // outside the range 1..100
    testing::internal::CaptureStdout();
    auto m = open(kPath, 1, 100);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("load from store error"),
              std::string::npos);
    EXPECT_EQ(m->getCount(), 0u);
    // A record that has no place in the range is kept, unlike one that the restore hook refuses.
    EXPECT_TRUE(Store(kPath).has(500));

    // A refused record of another store (a migration) never touches this
    // map's own records.
    m->cmdAddObj(addReq(1, "", 5));
    testing::internal::CaptureStdout();
    m->restoreObj(fields({{1, 9}}, "refused"), 5, FLAGS_STORE);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Store(kPath).has(5));
    EXPECT_EQ(m->cmdGetObj(message{}, 5).get<u32>(1), 1u);
    // An accepted foreign record whose id is taken gets a fresh id.
    m->restoreObj(fields({{1, 8}}), 5, FLAGS_STORE);
    EXPECT_EQ(m->getCount(), 2u);
    EXPECT_EQ(m->cmdGetObj(message{}, 1).get<u32>(1), 8u);
}

// A map whose daemon reserves an id before the store is restored.
struct Reserving : probe::Map {
    using probe::Map::Map;
    void init() override {
        // Has to come before the base init(), so that record 2 finds its id already in use when it
        // is read.
        allocateId(2);
        probe::Map::init();
    }
};

TEST_F(MapTest, RestoreUnderTakenIdTouchesOnlyTheRecordRead) {
    {
        Store s(kPath);
        s.set(1, fields({{1, 10}}));
        s.set(2, fields({{1, 20}}, "refused"));
        s.set(3, fields({{1, 30}}));
    }
    testing::internal::CaptureStdout();
    Reserving m(kPath, 1, 100);
    m.init();
    testing::internal::GetCapturedStdout();
    // Record 2 got the fresh id 3 and was refused: record 2 goes, record 3
    // (another object's) stays.
    EXPECT_EQ(Store(kPath).ids(), (std::vector<u32>{1, 3}));
    EXPECT_EQ(m.cmdGetObj(message{}, 3).get<u32>(1), 30u);

    // Accepted under a fresh id: the record moves to the object's id.
    Store(kPath).removeAll();
    Store(kPath).set(1, fields({{1, 10}}));
    Store(kPath).set(2, fields({{1, 20}}));
    Reserving again(kPath, 1, 100);
    // Record 2 gets the fresh id 3 again, but is accepted this time. Its value 20 must now sit
    // under key 3 of the store, with OBJ_ID changed to match, and record 2 must be gone.
    again.init();
    EXPECT_EQ(Store(kPath).ids(), (std::vector<u32>{1, 3}));
    EXPECT_EQ(again.cmdGetObj(message{}, 3).get<u32>(1), 20u);
    EXPECT_EQ(record(kPath, 3).get<u32>(OBJ_ID), 3u);
}

// Overrides no hooks, so the defaults of TypedMap decide.
struct Plain : TypedMap<Item> {
    using TypedMap::TypedMap;
};

TEST_F(MapTest, TypedMapWithoutHooks) {
    Store s(kPath);
    s.set(1, fields({{1, 1}}));
    s.set(2, fields({{1, 2}}));
    Plain m(kPath, 1, 100);
    testing::internal::CaptureStdout();
    m.init();
    std::string out = testing::internal::GetCapturedStdout();
    std::string line =
        "AMap: load from store error:  (" + std::to_string(ERR_NOT_SUPPORTED) + ")\n";
    // Both restores are refused with an empty text, giving two identical lines, and a summary
    // follows because no record survived.
    EXPECT_EQ(out, line + line +
                       "AMap: every stored record of /vorn/store/probe-map was refused; removed 2 "
                       "record(s)\n");
    EXPECT_TRUE(Store(kPath).isEmpty());

    EXPECT_EQ(errCode(m.cmdAddObj(addReq(1))), ERR_NOT_SUPPORTED);
    // The daemon's own add does not ask the hooks, so it works where cmdAddObj is refused. Reading
    // commands work as well.
    m.add(new Item, true);
    EXPECT_EQ(errCode(m.cmdSetObj(fields({{1, 5}}), 1)), ERR_NOT_SUPPORTED);
    EXPECT_EQ(errCode(m.cmdRemoveObj(message{}, 1)), ERR_NOT_SUPPORTED);
    EXPECT_EQ(m.cmdGetObj(message{}, 1).get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(idsOf(m.cmdGetAll(getAll(), ID_NONE, 0)), (std::vector<u32>{1}));
    EXPECT_TRUE(undos.empty());
}

TEST_F(MapTest, DaemonSideChangesStoreWithoutUndoAndWalkById) {
    auto m = open();
    for (int i = 0; i < 4; ++i) m->add(new Item, true);
    Item* three = new Item;
    three->id = 10;
    // Passing false leaves the object out of the store until changed() is called with true, which
    // writes record 10.
    m->add(three, false);
    EXPECT_EQ(Store(kPath).ids(), (std::vector<u32>{1, 2, 3, 4}));
    three->num = 5;
    m->changed(three, true);
    EXPECT_EQ(record(kPath, 10).get<u32>(1), 5u);

    // Walk by id, removing as we go.
    std::vector<u32> walked;
    for (Object* o = m->firstObject(); o;) {
        // The id is copied first because o must not be used after the removal. nextObject() takes
        // an id and not a pointer, so it finds the successor even when that id is gone.
        u32 id = o->id;
        walked.push_back(id);
        if (id % 2 == 0) m->remove(m->find(id));
        o = m->nextObject(id);
    }
    EXPECT_EQ(walked, (std::vector<u32>{1, 2, 3, 4, 10}));
    EXPECT_EQ(Store(kPath).ids(), (std::vector<u32>{1, 3}));
    // Id 2 was removed, so objectFrom() moves on to the next higher id, 3.
    EXPECT_EQ(m->objectFrom(2)->id, 3u);
    EXPECT_TRUE(undos.empty());
    EXPECT_TRUE(m->trace.empty());
}

TEST_F(MapTest, RestartBringsBackExactlyWhatWasStored) {
    {
        auto m = open();
        m->cmdAddObj(addReq(1, "a"));
        m->cmdAddObj(addReq(2, "b"));
        Item* b = static_cast<Item*>(m->findObject(2));
        // The secret exists in store form alone, so finding it after the restart shows that the
        // store form was both written and read.
        b->secret = "pw";
        m->changed(b, true);
        message hide;
        hide.insert<bool>(5, false);
        m->cmdAddObj(addReq(3, "c"));
        // Object 3 stops being storable, which takes its record away, so it must not come back.
        m->cmdSetObj(hide, 3);
    }
    auto m = open();
    EXPECT_EQ(m->getCount(), 2u);
    EXPECT_EQ(m->cmdGetObj(message{}, 1).get<std::string>(2), "a");
    EXPECT_EQ(static_cast<Item*>(m->findObject(2))->secret, "pw");
    EXPECT_EQ(m->findObject(3), nullptr);
}

TEST_F(MapTest, ChangingCommandsNeedWriteBit) {
    auto m = open("");
    // Adding, setting, removing and moving need the write bit; the reading commands below need no
    // bit.
    for (u32 cmd : {CMD_SETOBJ, CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ})
        EXPECT_EQ(m->getPolicies().needed(cmd), POLICY_WRITE);
    for (u32 cmd : {CMD_GETOBJ, CMD_GETALL, CMD_GETCOUNT})
        EXPECT_EQ(m->getPolicies().needed(cmd), 0u);
}

}  // namespace
