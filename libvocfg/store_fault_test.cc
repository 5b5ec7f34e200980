// What the containers do when their store fails them: a change whose write
// fails is refused and leaves nothing behind; a store that cannot be
// written refuses changes but serves what it has; a record that does not
// decode keeps its id.
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <sstream>

#include "vo/cfg/aholder.h"
#include "vo/cfg/amap.h"
#include "vo/cfg/aomap.h"
#include "vo/testing/cfg_test_util.h"
#include "vo/testing/nospace.h"

using namespace vo;
using cfgtest::SandboxTest;

namespace {

// A handler whose notifications are captured (subscriber {77}).
template <class H>
struct Watched : H {
    using H::H;
    std::vector<message> sent;
    bool sendMessage(message m) override {
        sent.push_back(std::move(m));
        return true;
    }
    void subscribe() {
        message s;
        s.insert<u32>(SYS_COMMAND, CMD_SUBSCRIBE);
        s.insert_vector<u32>(SYS_FROM, {77});
        s.insert<u32>(SYS_SUBSCRIBE_CMD, CMD_OBJ_CHANGED);
        EXPECT_FALSE(isError(this->handle(s)));
    }
    size_t notifications() {
        this->flushNotifies();
        size_t n = 0;
        for (auto& m : sent) n += m.template get<u32>(SYS_COMMAND) == CMD_OBJ_CHANGED;
        sent.clear();
        return n;
    }
};

message fields(u32 num, const std::string& name = "") {
    message m;
    m.insert<u32>(1, num);
    if (!name.empty()) m.insert<std::string>(2, name);
    return m;
}

message withCmd(u32 cmd, message m) {
    m.insert<u32>(SYS_COMMAND, cmd);
    return m;
}

// Every record of a store, as bytes.
std::string records(const std::string& path) {
    std::ostringstream os;
    Store(path).forEach([&](u32 id, const message& m) {
        bytes b = m.flatten();
        os << id << ":" << std::string(b.begin(), b.end()) << ";";
    });
    return os.str();
}

// The after-change hooks in a trace ("onAdded 3", ...).
std::string afterHooks(const probe::Trace& t) {
    std::string s;
    for (const auto& l : t.lines)
        if (l.rfind("on", 0) == 0) s += "[" + l + "]";
    return s;
}

template <class M>
std::string mapView(M& m) {
    std::ostringstream os;
    message all = m.cmdGetAll(withCmd(CMD_GETALL, {}), ID_NONE, 0);
    for (const message& e : all.template getVector<message>(OBJ_LIST)) os << e.dump() << "|";
    for (const auto& [id, o] : m.objects()) os << id << "=" << m.getObject(id, FLAGS_DEFAULT).dump();
    return os.str();
}

// One handler under test, with what a client and the store see of it.
struct Rig {
    std::function<message()> act;
    std::function<std::string()> view;  // replies and store records
    std::function<size_t()> notifications;
    std::function<std::string()> afterHooks;
};

const char* kPath = "/vorn/store/fault";

Rig holderRig(message change) {
    auto h = std::make_shared<Watched<probe::Holder>>(kPath);
    h->init();
    EXPECT_FALSE(isError(h->cmdSet(fields(1, "one"))));
    h->subscribe();
    return {[h, change] { return h->cmdSet(change); },
            [h] { return h->cmdGet(message{}).dump() + records(kPath); },
            [h] { return h->notifications(); },
            [h] {
                std::string s = afterHooks(h->trace);
                h->trace.clear();
                return s;
            }};
}

template <class M>
Rig mapRig(std::function<message(M&)> act) {
    auto m = std::make_shared<Watched<M>>(kPath, 1, 1000);
    m->init();
    for (u32 i = 1; i <= 3; i++)
        EXPECT_FALSE(isError(m->cmdAddObj(withCmd(CMD_ADDOBJ, fields(i * 10)))));
    m->subscribe();
    return {[m, act] { return act(*m); }, [m] { return mapView(*m) + records(kPath); },
            [m] { return m->notifications(); },
            [m] {
                std::string s = afterHooks(m->trace);
                m->trace.clear();
                return s;
            }};
}

message hidden() {
    message m;
    m.insert<bool>(5, false);
    return m;
}

message movedBefore(u32 next) {
    message m;
    m.insert<u32>(OBJ_NEXT, next);
    return m;
}

class StoreFaultTest : public SandboxTest {};

// A change whose write fails is answered ERR_FAILED with a text, and the
// handler and its store stay exactly as before the change: no object, no
// notification, no undo record, no after-change hook.  Once there is space
// again the same change goes through.
TEST_F(StoreFaultTest, FailedWriteRefusesTheChange) {
    using Map = probe::Map;
    using Omap = probe::Omap;
    auto add = [](auto& m) { return m.cmdAddObj(withCmd(CMD_ADDOBJ, fields(4))); };
    auto addFront = [](Omap& m) {
        message a = withCmd(CMD_ADDOBJ, fields(4));
        a.insert<u32>(OBJ_NEXT, 0);
        return m.cmdAddObj(a);
    };
    auto set = [](auto& m) { return m.cmdSetObj(fields(5), 2); };
    auto hide = [](auto& m) { return m.cmdSetObj(hidden(), 2); };
    auto remove = [](auto& m) { return m.cmdRemoveObj(message{}, 2); };
    struct Case {
        const char* name;
        std::function<Rig()> make;
        size_t undos;      // undo records of the change once it goes through
        bool afterHooks;   // it has after-change hooks
    } cases[] = {
        {"holder set", [] { return holderRig(fields(2, "two")); }, 1, false},
        {"map add", [=] { return mapRig<Map>(add); }, 1, true},
        {"map set", [=] { return mapRig<Map>(set); }, 1, true},
        {"map set leaving the store", [=] { return mapRig<Map>(hide); }, 0, true},
        {"map remove", [=] { return mapRig<Map>(remove); }, 1, true},
        {"omap add at the end", [=] { return mapRig<Omap>(add); }, 1, true},
        {"omap add at the front", [=] { return mapRig<Omap>(addFront); }, 1, true},
        {"omap set", [=] { return mapRig<Omap>(set); }, 1, true},
        {"omap set leaving the store", [=] { return mapRig<Omap>(hide); }, 0, true},
        {"omap remove", [=] { return mapRig<Omap>(remove); }, 1, true},
        {"omap move",
         [] { return mapRig<Omap>([](Omap& m) { return m.cmdMoveObj(movedBefore(1), 3); }); }, 1,
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store(kPath).removeAll();
        Rig rig = c.make();
        const std::string before = rig.view();
        rig.notifications();
        rig.afterHooks();
        undos.clear();
        message r;
        {
            votest::NoSpace full;
            r = rig.act();
        }
        u32 code = 0;
        std::string text;
        ASSERT_TRUE(isError(r, &code, &text));
        EXPECT_EQ(code, ERR_FAILED);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(rig.view(), before);
        EXPECT_EQ(rig.notifications(), 0u);
        EXPECT_TRUE(undos.empty());
        EXPECT_EQ(rig.afterHooks(), "");

        // Space is back: the change goes through, and is written.
        EXPECT_FALSE(isError(rig.act()));
        EXPECT_NE(rig.view(), before);
        EXPECT_EQ(rig.notifications(), 1u);
        EXPECT_EQ(undos.size(), c.undos);
        EXPECT_EQ(rig.afterHooks() != "", c.afterHooks);
    }
}

// The daemon's own changes stay made when their write fails (the daemon
// decided them); their records are written with the next change that
// reaches the store.
TEST_F(StoreFaultTest, DaemonSideChangeIsWrittenOnceSpaceIsBack) {
    {
        probe::Map m(kPath, 1, 100);
        m.init();
        {
            votest::NoSpace full;
            auto it = m.add(new probe::Item, true);
            ASSERT_NE(it, m.end());
        }
        EXPECT_FALSE(Store(kPath).has(1));
        ASSERT_FALSE(isError(m.cmdAddObj(withCmd(CMD_ADDOBJ, fields(2)))));
        EXPECT_TRUE(Store(kPath).has(1));
        EXPECT_TRUE(Store(kPath).has(2));
        {
            votest::NoSpace full;
            m.remove(m.find(1));
        }
        ASSERT_FALSE(isError(m.cmdSetObj(fields(3), 2)));
        EXPECT_EQ(Store(kPath).ids(), std::vector<u32>{2});
    }
    const char* opath = "/vorn/store/fault-o";
    probe::Omap o(opath, 1, 100);
    o.init();
    ASSERT_FALSE(isError(o.cmdAddObj(withCmd(CMD_ADDOBJ, fields(1)))));
    {
        votest::NoSpace full;
        o.add(new probe::Entry, o.findObject(1));  // 2 before 1
    }
    ASSERT_FALSE(isError(o.cmdAddObj(withCmd(CMD_ADDOBJ, fields(3)))));
    probe::Omap again(opath, 1, 100);
    again.init();
    EXPECT_EQ(again.order(), "2 1 3");
}

// Writes a file that is not a store where the store is.
void garbage(const std::string& path) {
    ASSERT_TRUE(makeDirs("/vorn/store"));
    ASSERT_TRUE(writeFile(path, std::string(8192, 'g')));
}

// A store that cannot be written (not a database, or damaged) makes every
// change fail with ERR_FAILED; what the handler could read is still served,
// and the file is left as it is.
TEST_F(StoreFaultTest, UnwritableStoreRefusesChangesAndServesReads) {
    // Not a database.
    garbage("/vorn/store/g-holder");
    garbage("/vorn/store/g-map");
    garbage("/vorn/store/g-omap");
    probe::Holder h("/vorn/store/g-holder");
    h.init();
    probe::Map m("/vorn/store/g-map", 1, 100);
    m.init();
    probe::Omap o("/vorn/store/g-omap", 1, 100);
    o.init();
    EXPECT_EQ(errCode(h.cmdSet(fields(2))), ERR_FAILED);
    EXPECT_EQ(errCode(m.cmdAddObj(withCmd(CMD_ADDOBJ, fields(2)))), ERR_FAILED);
    EXPECT_EQ(errCode(o.cmdAddObj(withCmd(CMD_ADDOBJ, fields(2)))), ERR_FAILED);
    EXPECT_EQ(h.cmdGet(message{}).get<u32>(1), 0u);
    EXPECT_EQ(m.getCount(), 0u);
    EXPECT_EQ(o.getCount(), 0u);
    for (const char* p : {"/vorn/store/g-holder", "/vorn/store/g-map", "/vorn/store/g-omap"}) {
        std::string now;
        ASSERT_TRUE(readFile(p, now));
        EXPECT_EQ(now, std::string(8192, 'g')) << p;
    }

    // A store that SQLite finds damaged: a page of it overwritten.
    const std::string dpath = "/vorn/store/d-map";
    {
        probe::Map w(dpath, 1, 100);
        w.init();
        for (u32 i = 1; i <= 60; i++) {
            message a = withCmd(CMD_ADDOBJ, fields(i, std::string(900, 'n')));
            ASSERT_FALSE(isError(w.cmdAddObj(a)));
        }
    }
    std::string file;
    ASSERT_TRUE(readFile(dpath, file));
    size_t page = (file.size() / 4096) / 2 * 4096;
    for (size_t i = page; i < page + 4096; i++) file[i] = char(0xff);
    ASSERT_TRUE(writeFile(dpath, file));
    probe::Map d(dpath, 1, 100);
    d.init();
    const u32 served = d.getCount();
    EXPECT_GT(served, 0u);
    EXPECT_LT(served, 60u);
    Object* first = d.firstObject();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(errCode(d.cmdSetObj(fields(7), first->id)), ERR_FAILED);
    EXPECT_EQ(errCode(d.cmdRemoveObj(message{}, first->id)), ERR_FAILED);
    EXPECT_EQ(errCode(d.cmdAddObj(withCmd(CMD_ADDOBJ, fields(7)))), ERR_FAILED);
    EXPECT_EQ(d.getCount(), served);
    EXPECT_FALSE(isError(d.cmdGetObj(message{}, first->id)));
    std::string now;
    ASSERT_TRUE(readFile(dpath, now));
    EXPECT_TRUE(now == file) << "the damaged store was written";
}

// Overwrites record `id` of a store with bytes that do not decode.
void spoil(const std::string& path, u32 id) {
    sqlite3* db;
    ASSERT_EQ(sqlite3_open(sysPath(path).c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE rec SET body = x'4d32ff' WHERE id = " + std::to_string(id);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

std::string rawBody(const std::string& path, u32 id) {
    sqlite3* db;
    std::string out = "<none>";
    if (sqlite3_open(sysPath(path).c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* q;
    sqlite3_prepare_v2(db, "SELECT hex(body) FROM rec WHERE id = ?", -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, id);
    if (sqlite3_step(q) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    sqlite3_close(db);
    return out;
}

// A stored record that does not decode keeps its id: it is never handed
// out again, an add that names it is refused, and its bytes stay.
TEST_F(StoreFaultTest, UndecodableRecordKeepsItsId) {
    const std::string mpath = "/vorn/store/u-map", opath = "/vorn/store/u-omap";
    {
        probe::Map m(mpath, 1, 100);
        m.init();
        probe::Omap o(opath, 1, 100);
        o.init();
        for (u32 i = 1; i <= 3; i++) {
            ASSERT_FALSE(isError(m.cmdAddObj(withCmd(CMD_ADDOBJ, fields(i)))));
            ASSERT_FALSE(isError(o.cmdAddObj(withCmd(CMD_ADDOBJ, fields(i)))));
        }
    }
    spoil(mpath, 2);
    spoil(opath, 2);
    probe::Map m(mpath, 1, 100);
    m.init();
    probe::Omap o(opath, 1, 100);
    o.init();
    EXPECT_EQ(m.getCount(), 2u);
    EXPECT_EQ(o.order(), "1 3");
    EXPECT_EQ(m.cmdAddObj(withCmd(CMD_ADDOBJ, fields(4))).get<u32>(OBJ_ID), 4u);
    EXPECT_EQ(o.cmdAddObj(withCmd(CMD_ADDOBJ, fields(4))).get<u32>(OBJ_ID), 4u);
    message named = withCmd(CMD_ADDOBJ, fields(5));
    named.insert<u32>(OBJ_ID, 2);
    EXPECT_EQ(errCode(m.cmdAddObj(named)), ERR_EXISTS);
    EXPECT_EQ(errCode(o.cmdAddObj(named)), ERR_EXISTS);
    auto* own = new probe::Item;  // ... and so is the daemon's own add of it
    own->id = 2;
    EXPECT_EQ(m.add(own, true), m.end());
    EXPECT_EQ(rawBody(mpath, 2), "4D32FF");
    EXPECT_EQ(rawBody(opath, 2), "4D32FF");
}

}  // namespace
