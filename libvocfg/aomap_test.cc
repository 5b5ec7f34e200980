/*
 * Tests an ordered object map that is held as a ring in memory and as a chain of records on disk,
 * where each record names its successor. Most tests change the map by command or direct call and
 * compare the ring with what chain() reads from the store. Undo messages are fed back as commands
 * to show that they restore order, ids and values. Some tests write a store by hand, with other
 * layouts, damaged links or refused records, and check what init makes of it. Two tests kill a
 * child process during its store writes and reload what it left.
 */
#include "vo/cfg/aomap.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <sstream>

#include "vo/testing/cfg_test_util.h"

using namespace vo;
using cfgtest::SandboxTest;
using probe::Entry;
using probe::Omap;

namespace {

const char* kPath = "/vorn/store/probe-omap";

// An argument left at ID_NONE writes no field, so addReq(60) carries neither OBJ_ID nor OBJ_NEXT
// and asks for a new id at the end. addReq(60, 0) does carry OBJ_NEXT 0, which means the front.
message addReq(u32 num, u32 next = ID_NONE, u32 id = ID_NONE) {
    message m;
    m.insert<u32>(SYS_COMMAND, CMD_ADDOBJ);
    if (id != ID_NONE) m.insert<u32>(OBJ_ID, id);
    if (next != ID_NONE) m.insert<u32>(OBJ_NEXT, next);
    m.insert<u32>(1, num);
    return m;
}

message moveReq(u32 next) {
    message m;
    m.insert<u32>(SYS_COMMAND, CMD_MOVEOBJ);
    if (next != ID_NONE) m.insert<u32>(OBJ_NEXT, next);
    return m;
}

// Builds a stored record for tests that write the store by hand. The value 0x12345678 for next
// leaves OBJ_NEXT out, whereas ID_NONE is written as a field, so both a record without a link and
// the last of a chain can be made. With num 0 the number is id * 10, so rec(3, 5) holds 30.
message rec(u32 id, u32 next, u32 num = 0) {
    message m;
    m.insert<u32>(OBJ_ID, id);
    if (next != 0x12345678) m.insert<u32>(OBJ_NEXT, next);
    m.insert<u32>(1, num ? num : id * 10);
    m.insert<u32>(OBJ_VERSION, 1);
    return m;
}

// The chain of the store from the head record, e.g. "1 3 2"; "!" marks a
// walk that had to stop at a repeated id.
std::string chain(const std::string& path = kPath) {
    Store s(path);
    std::ostringstream os;
    std::set<u32> seen;
    message head;
    if (!s.get(ID_OMAP_HEAD, head) || !head.has<u32>(OBJ_NEXT)) return "no head";
    for (u32 id = head.get<u32>(OBJ_NEXT); id != ID_NONE;) {
        // The ids visited are kept in seen, so links such as 3 to 5 to 3 end as "3 5 !" instead of
        // looping forever.
        if (!seen.insert(id).second) return os.str() + " !";
        message r;
        if (!s.get(id, r)) return os.str() + " missing " + std::to_string(id);
        os << (os.tellp() > 0 ? " " : "") << id;
        id = r.get<u32>(OBJ_NEXT, ID_NONE);
    }
    return os.str();
}

// The ring walked forwards and backwards must agree.
bool ringIntact(AOmap& m) {
    // Corrupt links could loop, so each walk gives up once it holds more ids than the map has
    // objects. Passing nullptr starts at the first or the last object.
    std::vector<u32> fwd, back;
    for (OObject* o = m.getNextObj(nullptr); o; o = m.getNextObj(o)) {
        if (fwd.size() > m.size()) return false;
        fwd.push_back(o->id);
    }
    for (OObject* o = m.getPrevObj(nullptr); o; o = m.getPrevObj(o)) {
        if (back.size() > m.size()) return false;
        back.insert(back.begin(), o->id);
    }
    return fwd == back && fwd.size() == m.size();
}

class OmapTest : public SandboxTest {
protected:
    std::unique_ptr<Omap> open(const std::string& path = kPath, u32 first = 1,
                               u32 last = 0xfffffffd) {
        auto m = std::make_unique<Omap>(path, first, last);
        m->init();
        return m;
    }
    // A map of n objects added at the end (ids 1..n).
    std::unique_ptr<Omap> filled(int n, const std::string& path = kPath) {
        auto m = open(path);
        for (int i = 1; i <= n; ++i) EXPECT_FALSE(isError(m->cmdAddObj(addReq(i * 10))));
        m->trace.clear();
        undos.clear();
        return m;
    }
};

TEST_F(OmapTest, AddAtPositions) {
    auto m = open();
    EXPECT_EQ(m->cmdAddObj(addReq(1)).get<u32>(OBJ_ID), 1u);     // end
    EXPECT_EQ(m->cmdAddObj(addReq(2, 0)).get<u32>(OBJ_ID), 2u);  // front
    EXPECT_EQ(m->cmdAddObj(addReq(3, 1)).get<u32>(OBJ_ID), 3u);  // before 1
    EXPECT_EQ(m->cmdAddObj(addReq(4, ID_NONE)).get<u32>(OBJ_ID), 4u);
    EXPECT_EQ(m->order(), "2 3 1 4");
    EXPECT_EQ(chain(), "2 3 1 4");
    // The second value of doAdd is the resolved successor: the request with OBJ_NEXT 0 reaches the
    // hook as 1, the object then first, and an add at the end reaches it as null.
    EXPECT_EQ(m->trace,
              (std::vector<std::string>{"doAdd 1 null", "onAdded 1", "doAdd 2 1", "onAdded 2",
                                        "doAdd 3 1", "onAdded 3", "doAdd 4 null", "onAdded 4"}));
    ASSERT_EQ(undos.size(), 4u);
    EXPECT_EQ(undos[2].text, "probe added");
    EXPECT_EQ(undos[2].inverse.get<u32>(SYS_COMMAND), CMD_REMOVEOBJ);
    EXPECT_EQ(undos[2].inverse.get<u32>(OBJ_ID), 3u);

    // The position is tested before the id.
    EXPECT_EQ(errCode(m->cmdAddObj(addReq(5, 77, 1))), ERR_BAD_POSITION);
    // With a valid position the taken id 1 is reported; 0xfffffffe lies past the last id of
    // 0xfffffffd given to open() and is refused as no object. None of the three failures adds
    // anything, hence the count of 4.
    EXPECT_EQ(errCode(m->cmdAddObj(addReq(5, ID_NONE, 1))), ERR_EXISTS);
    EXPECT_EQ(errCode(m->cmdAddObj(addReq(5, ID_NONE, 0xfffffffe))), ERR_NO_OBJECT);
    EXPECT_EQ(m->getCount(), 4u);

    // Front of an empty map is its end.
    auto e = open("/vorn/store/probe-omap2");
    EXPECT_FALSE(isError(e->cmdAddObj(addReq(1, 0))));
    EXPECT_EQ(e->order(), "1");
}

TEST_F(OmapTest, MoveTargetsAndUndo) {
    auto m = filled(4);
    struct Case {
        u32 id, next;
        std::string order;
    } cases[] = {
        {1, 3, "2 1 3 4"},   // before 3
        {4, 0, "4 2 1 3"},   // to the front
        {2, 99, "4 1 3 2"},  // unknown target: the end
        {1, ID_NONE, "4 3 2 1"},
    };
    // The cases build on one another: every pass does the move, undoes it and does it again, so
    // the next starts from the order just reached. From 1 2 3 4 the orders run 2 1 3 4, then 4 2 1
    // 3, 4 1 3 2 and 4 3 2 1.
    for (auto& c : cases) {
        SCOPED_TRACE(c.order);
        undos.clear();
        std::string before = m->order();
        ASSERT_FALSE(isError(m->cmdMoveObj(moveReq(c.next), c.id)));
        EXPECT_EQ(m->order(), c.order);
        EXPECT_EQ(chain(), c.order);
        ASSERT_EQ(undos.size(), 1u);
        EXPECT_EQ(undos[0].text, "probe moved");
        // Undo moves it back before its old successor, then redo.
        ASSERT_FALSE(isError(m->cmdMoveObj(undos[0].inverse, c.id)));
        EXPECT_EQ(m->order(), before);
        EXPECT_EQ(chain(), before);
        ASSERT_FALSE(isError(m->cmdMoveObj(moveReq(c.next), c.id)));
    }
    EXPECT_TRUE(ringIntact(*m));

    // The order is now 4 3 2 1, so OBJ_NEXT 0 stands for 4 itself and moving 4 to the front is
    // refused like a move of 3 before 3.
    message r = m->cmdMoveObj(moveReq(3), 3);
    EXPECT_EQ(r, failedMsg("can not move object before itself"));
    EXPECT_EQ(m->cmdMoveObj(moveReq(0), 4),
              failedMsg("can not move object before itself"));  // already first
    EXPECT_EQ(errCode(m->cmdMoveObj(moveReq(0), 42)), ERR_NO_OBJECT);

    // A move to where it already stands runs through the hooks.
    m->trace.clear();
    undos.clear();
    ASSERT_FALSE(isError(m->cmdMoveObj(moveReq(2), 3)));
    EXPECT_EQ(m->trace, (std::vector<std::string>{"doMove 3 2 2", "onMoved 3"}));
    EXPECT_EQ(undos.size(), 1u);
    EXPECT_EQ(m->order(), "4 3 2 1");
}

TEST_F(OmapTest, ChainSkipsObjectsThatAreNotStorable) {
    auto m = filled(3);  // A=1, D=2, B=3
    message hide;
    // Setting field 5 to false takes the object out of the store but not out of the ring, so 1 now
    // links to 3 on disk while 2 keeps its place in memory.
    hide.insert<bool>(5, false);
    ASSERT_FALSE(isError(m->cmdSetObj(hide, 2)));
    EXPECT_EQ(chain(), "1 3");
    EXPECT_FALSE(Store(kPath).has(2));
    // Replies name the successor in the ring, not the one in the store: object 1 answers 2,
    // although its record holds 3.
    EXPECT_EQ(m->cmdGetObj(message{}, 1).get<u32>(OBJ_NEXT), 2u);
    EXPECT_EQ(m->cmdGetObj(message{}, 3).get<u32>(OBJ_NEXT), ID_NONE);
    EXPECT_EQ(m->getObject(2, 5).get<u32>(OBJ_NEXT), 3u);

    message all = m->cmdGetAll(message{}, ID_NONE, 0);
    auto list = all.getVector<message>(OBJ_LIST);
    ASSERT_EQ(list.size(), 3u);
    for (auto& e : list) EXPECT_FALSE(e.has<u32>(OBJ_NEXT));
    EXPECT_EQ(list[1].get<u32>(OBJ_ID), 2u);

    // Added before the dynamic entry, a storable entry joins the chain.
    ASSERT_FALSE(isError(m->cmdAddObj(addReq(9, 2))));
    EXPECT_EQ(m->order(), "1 4 2 3");
    // Object 4 stands before 2 in the ring, but its record must name 3, the next object that has a
    // record.
    EXPECT_EQ(chain(), "1 4 3");
    message show;
    show.insert<bool>(5, true);
    ASSERT_FALSE(isError(m->cmdSetObj(show, 2)));
    EXPECT_EQ(chain(), "1 4 2 3");

    // Get-all walks the ring from the start id, with the limits of a map.
    all = m->cmdGetAll(message{}, 4, 2);
    list = all.getVector<message>(OBJ_LIST);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].get<u32>(OBJ_ID), 4u);
    // From id 4 with a limit of 2 the reply holds 4 and 2, and OBJ_CONTINUE names 3, the id to
    // start the next request from.
    EXPECT_EQ(all.get<u32>(OBJ_CONTINUE), 3u);
    EXPECT_EQ(errCode(m->cmdGetAll(message{}, 77, 0)), ERR_NO_OBJECT);
}

TEST_F(OmapTest, RemoveRewritesPredecessorAndUndoPutsBack) {
    auto m = filled(4);
    ASSERT_FALSE(isError(m->cmdRemoveObj(message{}, 1)));  // the first: rewrites the head
    EXPECT_EQ(chain(), "2 3 4");
    EXPECT_FALSE(Store(kPath).has(1));
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "probe removed");
    EXPECT_EQ(undos[0].inverse.get<u32>(SYS_COMMAND), CMD_ADDOBJ);
    // The inverse carries the id, the old successor and the values, so the add that undoes the
    // removal puts 1 back before 2 with the number 10.
    EXPECT_EQ(undos[0].inverse.get<u32>(OBJ_NEXT), 2u);
    EXPECT_EQ(undos[0].inverse.get<u32>(1), 10u);
    ASSERT_FALSE(isError(m->cmdAddObj(undos[0].inverse)));
    EXPECT_EQ(m->order(), "1 2 3 4");
    EXPECT_EQ(chain(), "1 2 3 4");

    undos.clear();
    ASSERT_FALSE(isError(m->cmdRemoveObj(message{}, 4)));  // the last
    EXPECT_EQ(Store(kPath).get(3).get<u32>(OBJ_NEXT), ID_NONE);
    EXPECT_EQ(undos[0].inverse.get<u32>(OBJ_NEXT), ID_NONE);
    ASSERT_FALSE(isError(m->cmdAddObj(undos[0].inverse)));
    EXPECT_EQ(chain(), "1 2 3 4");

    // Refused: nothing changes.
    static_cast<Entry*>(m->findObject(2))->refuse = "in use";
    EXPECT_EQ(m->cmdRemoveObj(message{}, 2), errorMsg(ERR_BAD_VALUE, "in use"));
    EXPECT_EQ(m->order(), "1 2 3 4");
    EXPECT_EQ(m->trace.back(), "doRemove 2 3");
}

TEST_F(OmapTest, SetUndoAndRefusal) {
    auto m = filled(2);
    message set;
    set.insert<u32>(1, 55);
    ASSERT_FALSE(isError(m->cmdSetObj(set, 1)));
    EXPECT_EQ(m->trace, (std::vector<std::string>{"doSet 1 2", "onChanged 1"}));
    EXPECT_EQ(Store(kPath).get(1).get<u32>(1), 55u);
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "probe changed");
    EXPECT_EQ(undos[0].inverse.get<u32>(SYS_COMMAND), CMD_SETOBJ);
    ASSERT_FALSE(isError(m->cmdSetObj(undos[0].inverse, 1)));
    EXPECT_EQ(Store(kPath).get(1).get<u32>(1), 10u);

    bytes before = Store(kPath).get(2).flatten();
    message bad;
    bad.insert<u32>(1, 1);
    // Text in field 6 makes the entry refuse the change. Field 1 changes in the same request, so
    // the check on num shows that the object has its old value of 20 again.
    bad.insert<std::string>(6, "refused");
    EXPECT_EQ(errCode(m->cmdSetObj(bad, 2)), ERR_BAD_VALUE);
    EXPECT_EQ(Store(kPath).get(2).flatten(), before);
    EXPECT_EQ(static_cast<Entry*>(m->findObject(2))->num, 20u);
}

// A hook that reorders the ring and then refuses: restoring the object from
// its backup must leave the ring as the hook left it.
class Reorderer : public Omap {
public:
    using Omap::Omap;
    // Moving the object to the end and then refusing makes the set command restore an object whose
    // neighbours have changed since the backup was taken.
    message doSet(Entry* old, Entry* o, Entry* next) override {
        move(o, nullptr);
        return errorMsg(ERR_BAD_VALUE, "no");
    }
};

TEST_F(OmapTest, CopiesLeaveRingLinksAlone) {
    Reorderer m(kPath, 1, 100);
    m.init();
    for (int i = 1; i <= 3; ++i) m.cmdAddObj(addReq(i));
    message set;
    set.insert<u32>(1, 9);
    EXPECT_EQ(errCode(m.cmdSetObj(set, 1)), ERR_BAD_VALUE);
    // Starting from 1 2 3, the hook's move stands, giving 2 3 1, while the number is back at 1.
    // Had the old links been restored with the fields, the ring would be broken.
    EXPECT_EQ(m.order(), "2 3 1");
    EXPECT_TRUE(ringIntact(m));
    EXPECT_EQ(static_cast<Entry*>(m.findObject(1))->num, 1u);

    // A copy has no links; destroying it leaves the ring alone.
    Entry* live = static_cast<Entry*>(m.findObject(3));
    {
        Entry copy(*live);
        EXPECT_EQ(copy.prev, nullptr);
        Entry other;
        m.copyObject(&other, live);
        EXPECT_EQ(other.next, nullptr);
        EXPECT_EQ(other.num, 3u);
    }
    EXPECT_TRUE(ringIntact(m));
}

// Here the order is one list of ids in field 1 of the head record, and the records hold no links.
// Loading has to turn that into a chain at once, without a changing command.
TEST_F(OmapTest, ListLayoutIsReadAndRewritten) {
    Store s(kPath);
    message head;
    head.insert<u32>(OBJ_ID, ID_OMAP_HEAD);
    head.insert_vector<u32>(1, {5, 3, 9});
    s.set(ID_OMAP_HEAD, head);
    for (u32 id : {3u, 5u, 9u}) s.set(id, rec(id, 0x12345678));
    auto m = open();
    EXPECT_EQ(m->order(), "5 3 9");
    EXPECT_EQ(chain(), "5 3 9");
    message h = Store(kPath).get(ID_OMAP_HEAD);
    EXPECT_FALSE(h.hasVector<u32>(1));
    message expect;
    expect.insert<u32>(OBJ_ID, ID_OMAP_HEAD);
    expect.insert<u32>(OBJ_NEXT, 5);
    EXPECT_EQ(h, expect);
    EXPECT_EQ(Store(kPath).get(9).get<u32>(OBJ_NEXT), ID_NONE);
}

TEST_F(OmapTest, LayoutWithoutHeadLoadsAscending) {
    for (bool emptyHead : {false, true}) {
        SCOPED_TRACE(emptyHead);
        std::string path = std::string(kPath) + (emptyHead ? "-e" : "-n");
        Store s(path);
        if (emptyHead) s.set(ID_OMAP_HEAD, message{});
        // The ids are written as 7, 2, 4 and must load as 2 4 7, both with no head record and with
        // an empty one, and the chain is then written out.
        for (u32 id : {7u, 2u, 4u}) s.set(id, rec(id, 0x12345678));
        auto m = open(path);
        EXPECT_EQ(m->order(), "2 4 7");
        EXPECT_EQ(m->getCount(), 3u);  // the head never becomes an object
        EXPECT_EQ(chain(path), "2 4 7");
    }
}

TEST_F(OmapTest, DamagedChainsNeverHangNorInventObjects) {
    // Each expected order is the chain as far as it can be followed from the head, then the
    // remaining records by ascending id. In "missing record" 4 names 6, which has no record, so 3
    // and 8 follow 4. In "cycle" 5 leads back to 3, so only 7 is left to append.
    struct Case {
        const char* name;
        u32 first;
        std::vector<std::pair<u32, u32>> records;  // id, OBJ_NEXT
        std::string order;
    } cases[] = {
        {"good", 1, {{1, 2}, {2, 3}, {3, ID_NONE}}, "1 2 3"},
        {"cycle", 3, {{3, 5}, {5, 3}, {7, ID_NONE}}, "3 5 7"},
        {"cycle alone", 3, {{3, 5}, {5, 3}}, "3 5"},
        {"self", 2, {{2, 2}, {4, ID_NONE}}, "2 4"},
        {"names the head", 1, {{1, ID_OMAP_HEAD}, {2, ID_NONE}}, "1 2"},
        {"ends at 0", 1, {{1, 0}, {2, ID_NONE}}, "1 2"},
        {"out of range", 1, {{1, 0xfffffff0}, {2, ID_NONE}}, "1 2"},
        {"missing record", 4, {{4, 6}, {8, ID_NONE}, {3, 8}}, "4 3 8"},
        {"head names nothing", ID_NONE, {{6, ID_NONE}, {2, 6}}, "2 6"},
        {"repeat in the middle", 1, {{1, 2}, {2, 1}, {3, 1}}, "1 2 3"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string(kPath) + "-" + std::to_string(&c - cases);
        {
            Store s(path);
            message head;
            head.insert<u32>(OBJ_ID, ID_OMAP_HEAD);
            head.insert<u32>(OBJ_NEXT, c.first);
            s.set(ID_OMAP_HEAD, head);
            for (auto& [id, next] : c.records) s.set(id, rec(id, next));
        }
        testing::internal::CaptureStdout();
        auto m = std::make_unique<Omap>(path, 1, 1000);
        m->init();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(m->order(), c.order);
        EXPECT_EQ(m->getCount(), c.records.size());
        EXPECT_TRUE(ringIntact(*m));
        EXPECT_EQ(chain(path), c.order);
        for (auto& [id, next] : c.records)
            EXPECT_EQ(static_cast<Entry*>(m->findObject(id))->num, id * 10);
        // Loads the same again.
        m.reset();
        Omap again(path, 1, 1000);
        again.init();
        EXPECT_EQ(again.order(), c.order);
    }
}

TEST_F(OmapTest, RefusedRecordIsSkippedAndKept) {
    {
        Store s(kPath);
        message head;
        head.insert<u32>(OBJ_ID, ID_OMAP_HEAD);
        head.insert<u32>(OBJ_NEXT, 1);
        s.set(ID_OMAP_HEAD, head);
        s.set(1, rec(1, 2));
        message bad = rec(2, 3);
        bad.insert<std::string>(6, "bad entry");
        s.set(2, bad);
        s.set(3, rec(3, ID_NONE));
    }
    testing::internal::CaptureStdout();
    auto m = open();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AOmap::init error:bad entry\n");
    EXPECT_EQ(m->order(), "1 3");
    EXPECT_TRUE(Store(kPath).has(2));
    EXPECT_FALSE(m->allocator().isAllocated(2));
}

TEST_F(OmapTest, TypedOmapWithoutHooksKeepsRefusedRecords) {
    // Plain overrides none of the hooks. The defaults refuse without a text, so init prints an
    // error line with nothing after the colon, the object is not loaded and an add fails with
    // ERR_NOT_SUPPORTED.
    struct Plain : TypedOmap<Entry> {
        using TypedOmap::TypedOmap;
    };
    {
        Store s(kPath);
        s.set(1, rec(1, ID_NONE));
    }
    Plain m(kPath, 1, 100);
    testing::internal::CaptureStdout();
    m.init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AOmap::init error:\n");
    EXPECT_EQ(m.getCount(), 0u);
    EXPECT_TRUE(Store(kPath).has(1));
    EXPECT_EQ(errCode(m.cmdAddObj(addReq(1))), ERR_NOT_SUPPORTED);
}

TEST_F(OmapTest, OrderSurvivesRestart) {
    {
        auto m = filled(5);
        m->cmdMoveObj(moveReq(1), 5);
        m->cmdRemoveObj(message{}, 3);
        m->cmdAddObj(addReq(60, 2));  // id 3 again, before 2
        message hide;
        hide.insert<bool>(5, false);
        m->cmdSetObj(hide, 4);
        // Step by step: 5 before 1 gives 5 1 2 3 4, removing 3 gives 5 1 2 4, and the add before 2
        // takes the free id 3 again, giving 5 1 3 2 4.
        EXPECT_EQ(m->order(), "5 1 3 2 4");
    }
    EXPECT_EQ(chain(), "5 1 3 2");
    std::map<u32, bytes> before;
    Store(kPath).forEach([&](u32 id, const message& r) { before[id] = r.flatten(); });
    auto m = open();
    EXPECT_EQ(m->order(), "5 1 3 2");
    EXPECT_EQ(static_cast<Entry*>(m->findObject(3))->num, 60u);
    std::map<u32, bytes> after;
    Store(kPath).forEach([&](u32 id, const message& r) { after[id] = r.flatten(); });
    EXPECT_EQ(after, before);  // loading a chain writes nothing
}

TEST_F(OmapTest, DestructorLeavesRecordsByteIdentical) {
    std::map<u32, bytes> before;
    {
        auto m = filled(4);
        message hide;
        hide.insert<bool>(5, false);
        m->cmdSetObj(hide, 2);
        // The snapshot is taken while the map is alive. At the end of the block the destructor
        // takes down the whole ring, including object 2, which has no record, and may not let any
        // of that reach the store.
        Store(kPath).forEach([&](u32 id, const message& r) { before[id] = r.flatten(); });
    }
    std::map<u32, bytes> after;
    Store(kPath).forEach([&](u32 id, const message& r) { after[id] = r.flatten(); });
    EXPECT_EQ(after, before);
}

TEST_F(OmapTest, DaemonSideChangesStoreWithoutUndo) {
    auto m = open();
    auto a = m->add(new Entry, nullptr);
    // The result of add() has the new object as its second; passed as successor, it puts the next
    // object in front of it. Ids follow the order of adding: a is 1, b is 2 and dyn is 3.
    auto b = m->add(new Entry, a->second);  // before a
    Entry* dyn = new Entry;
    dyn->storable = false;
    m->add(dyn, nullptr);
    EXPECT_EQ(m->order(), "2 1 3");
    EXPECT_EQ(chain(), "2 1");
    m->move(b->second, nullptr);
    EXPECT_EQ(m->order(), "1 3 2");
    EXPECT_EQ(chain(), "1 2");
    m->move(m->findObject(3), m->findObject(2));  // already there: nothing
    m->remove(m->find(1));
    EXPECT_EQ(chain(), "2");
    EXPECT_FALSE(Store(kPath).has(1));
    static_cast<Entry*>(m->findObject(2))->num = 4;
    m->changed(m->findObject(2), true);
    EXPECT_EQ(Store(kPath).get(2).get<u32>(1), 4u);
    EXPECT_TRUE(undos.empty());
    EXPECT_TRUE(m->trace.empty());
    EXPECT_TRUE(ringIntact(*m));
}

TEST_F(OmapTest, AutoStoreOffWritesBeforeItRemoves) {
    auto m = filled(3);
    m->setAutoStore(false);
    ASSERT_FALSE(isError(m->cmdRemoveObj(message{}, 2)));
    EXPECT_EQ(chain(), "1 2 3");  // nothing written yet
    m->flushConfig();
    EXPECT_EQ(chain(), "1 3");
    EXPECT_FALSE(Store(kPath).has(2));
}

// Kills the writer between the two store writes of a removal; the store
// must reload with nothing lost.
TEST_F(OmapTest, CrashInTheMiddleOfRemovalLosesNothing) {
    // In the threadsafe style the child starts the test program anew and runs this test up to the
    // EXPECT_EXIT, so the code in front of it runs there as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(Omap&)> act;
    } cases[] = {
        {"remove command", [](Omap& m) { m.cmdRemoveObj(message{}, 2); }},
        {"remove of the first", [](Omap& m) { m.cmdRemoveObj(message{}, 1); }},
        {"daemon remove", [](Omap& m) { m.remove(m.find(3)); }},
        {"set to not storable",
         [](Omap& m) {
             message hide;
             hide.insert<bool>(5, false);
             m.cmdSetObj(hide, 2);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store(kPath).removeAll();
        filled(4);
        // The hook kills the child when the removal of a record is due; by then the predecessor no
        // longer names it. Reaching _exit(0) would mean that no removal was written, and the
        // expected signal would be missing.
        EXPECT_EXIT(
            {
                Omap m(kPath, 1, 0xfffffffd);
                m.init();
                // The removal of a record: its predecessor is rewritten.
                Store::setWriteHook([](const std::string& path, Store::Write kind, u32) {
                    if (path == kPath && kind == Store::Write::REMOVE) raise(SIGKILL);
                });
                c.act(m);
                _exit(0);
            },
            testing::KilledBySignal(SIGKILL), "");
        testing::internal::CaptureStdout();
        auto m = open();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(m->getCount(), 4u);  // the object whose record stayed is back
        for (u32 id = 1; id <= 4; ++id) EXPECT_NE(m->findObject(id), nullptr);
        EXPECT_TRUE(ringIntact(*m));
        EXPECT_EQ(chain(), m->order());
    }
}

// Kills the writer at each store write of a change of the ordered map (and
// at the commit that ends it): the list reloads either as it was before the
// change or as the change made it, never in a third order, and never needs
// repairing.
TEST_F(OmapTest, EveryCrashPointLeavesTheOldOrTheNewOrder) {
    struct Case {
        const char* name;
        bool reversed;  // the list starts as 5 4 3 2 1 instead of 1 2 3 4 5
        std::function<void(Omap&)> act;
        std::string after;  // the stored order the change makes
    } cases[] = {
        {"add at the front", false, [](Omap& m) { m.cmdAddObj(addReq(60, 0)); }, "6 1 2 3 4 5"},
        {"add in the middle", false, [](Omap& m) { m.cmdAddObj(addReq(60, 3)); }, "1 2 6 3 4 5"},
        {"add at the end", false, [](Omap& m) { m.cmdAddObj(addReq(60)); }, "1 2 3 4 5 6"},
        {"remove the first", false, [](Omap& m) { m.cmdRemoveObj(message{}, 1); }, "2 3 4 5"},
        {"remove in the middle", false, [](Omap& m) { m.cmdRemoveObj(message{}, 3); }, "1 2 4 5"},
        {"remove the last", false, [](Omap& m) { m.cmdRemoveObj(message{}, 5); }, "1 2 3 4"},
        {"move to the front", false, [](Omap& m) { m.cmdMoveObj(moveReq(1), 4); }, "4 1 2 3 5"},
        {"move further down", false, [](Omap& m) { m.cmdMoveObj(moveReq(5), 2); }, "1 3 4 2 5"},
        {"move the first to the end", true, [](Omap& m) { m.cmdMoveObj(moveReq(ID_NONE), 5); },
         "4 3 2 1 5"},
        {"set leaving the store", false,
         [](Omap& m) {
             message hide;
             hide.insert<bool>(5, false);
             m.cmdSetObj(hide, 3);
         },
         "1 2 4 5"},
        {"daemon add", false, [](Omap& m) { m.add(new Entry, m.findObject(3)); }, "1 2 6 3 4 5"},
        {"daemon move", false, [](Omap& m) { m.move(m.findObject(1), nullptr); }, "2 3 4 5 1"},
        {"daemon remove", false, [](Omap& m) { m.remove(m.find(2)); }, "1 3 4 5"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int killed = 0;
        // The child is killed at its nth write, with n growing by one per pass, until a child gets
        // through the whole change. The bound of 20 keeps the loop finite.
        for (int n = 1; n < 20; n++) {
            SCOPED_TRACE(n);
            Store(kPath).removeAll();
            {
                auto m = open();
                for (u32 i = 1; i <= 5; i++)
                    ASSERT_FALSE(isError(m->cmdAddObj(addReq(i * 10, c.reversed ? 0 : ID_NONE))));
            }
            const std::string before = chain();
            // Using fork() without exec lets the child call the closure in c directly. The map
            // that built the list is already destroyed, so the child opens its own.
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Omap m(kPath, 1, 0xfffffffd);
                m.init();
                int writes = 0;
                Store::setWriteHook([&](const std::string& path, Store::Write, u32) {
                    // The path is tested first, so writes to other stores do not count towards n.
                    if (path == kPath && ++writes == n) raise(SIGKILL);
                });
                c.act(m);
                _exit(0);
            }
            int st = 0;
            ASSERT_EQ(waitpid(child, &st, 0), child);
            testing::internal::CaptureStdout();
            auto m = open();
            std::string log = testing::internal::GetCapturedStdout();
            // Silence during init means the chain could be used as found. The order alone would
            // not prove that, as a repaired list may look the same.
            EXPECT_EQ(log, "") << "the store needed repairing";
            const std::string now = m->order();
            EXPECT_EQ(chain(), now);
            // Not killed means fewer than n writes took place, so the change is complete and only
            // the new order is accepted; a larger n would repeat this.
            if (!WIFSIGNALED(st)) {
                EXPECT_EQ(now, c.after);  // the change was made whole
                break;
            }
            ++killed;
            EXPECT_TRUE(now == before || now == c.after) << now;
        }
        // If the hook never fired, the loop would end after one pass with no crash tried; this
        // makes that fail.
        EXPECT_GT(killed, 0);
    }
}

TEST_F(OmapTest, ChangingCommandsNeedWriteBit) {
    auto m = open("");
    for (u32 cmd : {CMD_SETOBJ, CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ})
        EXPECT_EQ(m->getPolicies().needed(cmd), POLICY_WRITE);
    EXPECT_EQ(m->getPolicies().needed(CMD_GETALL), 0u);
}

}  // namespace
