#include "vo/store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "vo/core/log.h"
#include "vo/core/sys.h"
#include "vo/testing/nospace.h"
#include "vo/testing/tmproot.h"

using namespace vo;

namespace {

class StoreTest : public votest::TmpRootTest {
protected:
    bool exists(const std::string& rel) { return access((root_ + rel).c_str(), F_OK) == 0; }
};

// Runs SQL on a store's file behind the store's back.
void rawSql(const std::string& path, const std::string& sql) {
    sqlite3* db;
    ASSERT_EQ(sqlite3_open(sysPath(path).c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// The platform lines logged while it lives.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        setLogSink([this](const LogLine& l) {
            if (l.topic == TOPIC_PLATFORM) lines.push_back(l.text);
        });
    }
    ~LogCapture() { setLogSink(nullptr); }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

message rec(u32 v, const std::string& s = "x") {
    message m;
    m.insert<u32>(1, v);
    m.insert<std::string>(2, s);
    return m;
}

}  // namespace

TEST_F(StoreTest, OpeningCreatesNothing) {
    Store s("/vorn/store/probe");
    EXPECT_TRUE(s.firstTime());
    EXPECT_TRUE(s.isEmpty());
    EXPECT_TRUE(s.get(1).empty());
    EXPECT_FALSE(s.has(1));
    EXPECT_TRUE(s.ids().empty());
    EXPECT_TRUE(s.remove(1));
    EXPECT_TRUE(s.removeAll());
    EXPECT_FALSE(exists("/vorn/store/probe"));
    EXPECT_FALSE(exists("/vorn"));
    EXPECT_EQ(s.path(), "/vorn/store/probe");
}

TEST_F(StoreTest, PersistsAcrossReopenInAscendingOrder) {
    {
        Store s("/vorn/store/cert/crl");
        for (u32 id : {30u, 0xfffffffeu, 1u, 7u, 0u}) ASSERT_TRUE(s.set(id, rec(id)));
        ASSERT_TRUE(s.set(7, rec(70, "new")));  // replaces
        ASSERT_TRUE(s.remove(1));
    }
    EXPECT_TRUE(exists("/vorn/store/cert/crl"));
    Store s("/vorn/store/cert/crl");
    EXPECT_FALSE(s.firstTime());
    EXPECT_EQ(s.ids(), (std::vector<u32>{0, 7, 30, 0xfffffffe}));
    EXPECT_EQ(s.count(), 4u);
    EXPECT_EQ(s.get(7), rec(70, "new"));
    EXPECT_EQ(s.get(0xfffffffe), rec(0xfffffffe));
    std::vector<u32> seen;
    s.forEach([&](u32 id, const message& m) {
        seen.push_back(id);
        EXPECT_EQ(m.get<u32>(1), id == 7 ? 70u : id);
    });
    EXPECT_EQ(seen, s.ids());
    ASSERT_TRUE(s.removeAll());
    EXPECT_TRUE(s.isEmpty());
    EXPECT_TRUE(Store("/vorn/store/cert/crl").isEmpty());
}

TEST_F(StoreTest, EmptyRecordIsNotAbsent) {
    Store s("/vorn/store/bserv");
    ASSERT_TRUE(s.set(1, message{}));
    message out = rec(5);
    EXPECT_TRUE(s.get(1, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(s.has(1));
    EXPECT_FALSE(s.get(2, out));
    EXPECT_FALSE(s.has(2));
    EXPECT_EQ(s.ids(), std::vector<u32>{1});
    EXPECT_FALSE(s.isEmpty());
}

TEST_F(StoreTest, SeveralHandlesOnOnePath) {
    Store a("/vorn/store/bserv");
    Store b("/vorn/store/bserv");  // opened before the file exists
    ASSERT_TRUE(a.set(1, rec(1)));
    EXPECT_EQ(b.get(1), rec(1));
    ASSERT_TRUE(b.set(2, rec(2)));
    EXPECT_EQ(a.ids(), (std::vector<u32>{1, 2}));
    // A write from inside forEach sees no half-read state.
    a.forEach([&](u32 id, const message&) { b.set(id + 100, rec(id)); });
    EXPECT_EQ(a.count(), 4u);
}

TEST_F(StoreTest, NotADatabaseIsRefusedNotOverwritten) {
    ASSERT_TRUE(makeDirs("/vorn/store"));
    ASSERT_TRUE(writeFile("/vorn/store/junk", "this is not a database at all, just text.........."));
    Store s("/vorn/store/junk");
    EXPECT_TRUE(s.isEmpty());
    EXPECT_FALSE(s.set(1, rec(1)));
    std::string text;
    ASSERT_TRUE(readFile("/vorn/store/junk", text));
    EXPECT_EQ(text.substr(0, 7), "this is");
}

// A writer is killed with SIGKILL in the middle of a stream of writes.  The
// database must be intact, every acknowledged write present, and every
// record wholly old or wholly new.
TEST_F(StoreTest, CrashOfAWriter) {
    const std::string path = "/vorn/store/crash";
    const u32 kIds = 20;
    // Record content derived from its sequence number, large enough to
    // span several database pages.
    auto body = [](u32 seq) { return std::string(3000 + seq % 5000, char('a' + seq % 26)); };
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ack[0]);
        Store s(path);
        for (u32 seq = 1;; seq++) {
            message m;
            m.insert<u32>(1, seq);
            m.insert<std::string>(2, body(seq));
            if (!s.set(seq % kIds, m)) _exit(2);
            if (write(ack[1], &seq, sizeof seq) != sizeof seq) _exit(3);
        }
    }
    close(ack[1]);
    std::map<u32, u32> acked;  // id -> last acknowledged sequence
    u32 seq = 0;
    while (seq < 300) {
        ASSERT_EQ(read(ack[0], &seq, sizeof seq), ssize_t(sizeof seq));
        acked[seq % kIds] = seq;
    }
    kill(child, SIGKILL);
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st));
    // Acknowledgements written before the kill but not yet read.
    while (read(ack[0], &seq, sizeof seq) == ssize_t(sizeof seq)) acked[seq % kIds] = seq;
    close(ack[0]);

    sqlite3* db;
    ASSERT_EQ(sqlite3_open(sysPath(path).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
    sqlite3_finalize(q);
    sqlite3_close(db);

    Store s(path);
    EXPECT_EQ(s.count(), size_t(kIds));
    for (u32 id = 0; id < kIds; id++) {
        message m;
        ASSERT_TRUE(s.get(id, m)) << id;
        u32 got = m.get<u32>(1);
        EXPECT_EQ(got % kIds, id);
        // Never older than the last acknowledged write; at most the one
        // write in flight newer.
        EXPECT_GE(got, acked[id]) << id;
        EXPECT_LE(got, acked[id] + kIds) << id;
        EXPECT_EQ(m.get<std::string>(2), body(got)) << "torn record " << id;
    }
}

TEST_F(StoreTest, RelativeNameIsAStoreUnderVornStore) {
    {
        Store rel("net/ipt-filter");
        EXPECT_EQ(rel.path(), "/vorn/store/net/ipt-filter");
        ASSERT_TRUE(rel.set(4, rec(4)));
    }
    EXPECT_TRUE(exists("/vorn/store/net/ipt-filter"));
    Store abs("/vorn/store/net/ipt-filter");
    EXPECT_EQ(abs.get(4), rec(4));
    EXPECT_EQ(Store::resolve("/vorn/store/x"), "/vorn/store/x");
    EXPECT_EQ(Store::resolve("r5/routing/rule"), "/vorn/store/r5/routing/rule");
}

TEST_F(StoreTest, BatchCommitsAsOneTransaction) {
    const std::string path = "/vorn/store/batch";
    Store w(path);
    ASSERT_TRUE(w.set(1, rec(1)));
    ASSERT_TRUE(w.begin());
    EXPECT_FALSE(w.begin());
    EXPECT_TRUE(w.inBatch());
    ASSERT_TRUE(w.set(2, rec(2)));
    ASSERT_TRUE(w.remove(1));
    // The writer sees its pending writes; another handle does not.
    EXPECT_EQ(w.ids(), (std::vector<u32>{2}));
    {
        Store r(path);
        EXPECT_EQ(r.ids(), (std::vector<u32>{1}));
    }
    ASSERT_TRUE(w.commit());
    EXPECT_FALSE(w.inBatch());
    Store r(path);
    EXPECT_EQ(r.ids(), (std::vector<u32>{2}));
    EXPECT_FALSE(w.commit());
}

TEST_F(StoreTest, BatchRollbackAndEmptyBatchCreateNothing) {
    {
        Store s("/vorn/store/none");
        ASSERT_TRUE(s.begin());
        ASSERT_TRUE(s.commit());
    }
    EXPECT_FALSE(exists("/vorn/store/none"));
    Store s("/vorn/store/rb");
    ASSERT_TRUE(s.set(1, rec(1)));
    ASSERT_TRUE(s.begin());
    ASSERT_TRUE(s.removeAll());
    ASSERT_TRUE(s.set(9, rec(9)));
    s.rollback();
    EXPECT_EQ(s.ids(), (std::vector<u32>{1}));
}

TEST_F(StoreTest, ProcessEndingInsideABatchLeavesTheStoreAsItWas) {
    const std::string path = "/vorn/store/cut";
    {
        Store s(path);
        ASSERT_TRUE(s.set(1, rec(1)));
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store s(path);
        s.begin();
        s.removeAll();
        for (u32 i = 10; i < 200; i++) s.set(i, rec(i));
        _exit(0);  // no commit, no destructor
    }
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    Store s(path);
    EXPECT_EQ(s.ids(), (std::vector<u32>{1}));
    EXPECT_EQ(s.get(1), rec(1));
}

// The write hook sees every write of every store, in order, before the
// write is made: a writer killed from it has not made that write.
TEST_F(StoreTest, WriteHookRunsBeforeEachWrite) {
    struct Seen {
        std::string path;
        Store::Write kind;
        u32 id;
        bool recordThere;  // the record as the hook found it
    };
    std::vector<Seen> seen;
    Store a("/vorn/store/hook-a");
    Store b("/vorn/store/hook-b");
    Store::setWriteHook([&](const std::string& path, Store::Write kind, u32 id) {
        seen.push_back({path, kind, id, (path == a.path() ? a : b).has(id)});
    });
    a.set(1, rec(1));
    b.set(7, rec(7));
    a.set(1, rec(2));
    a.remove(1);
    b.removeAll();
    Store::setWriteHook(nullptr);
    a.set(2, rec(3));  // no hook any more

    using W = Store::Write;
    const std::vector<std::tuple<std::string, W, u32, bool>> want = {
        {"/vorn/store/hook-a", W::SET, 1, false},   {"/vorn/store/hook-b", W::SET, 7, false},
        {"/vorn/store/hook-a", W::SET, 1, true},    {"/vorn/store/hook-a", W::REMOVE, 1, true},
        {"/vorn/store/hook-b", W::REMOVE_ALL, 0, false},
    };
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].path, std::get<0>(want[i]));
        EXPECT_EQ(seen[i].kind, std::get<1>(want[i]));
        EXPECT_EQ(seen[i].id, std::get<2>(want[i]));
        EXPECT_EQ(seen[i].recordThere, std::get<3>(want[i]));
    }

    // Killed at the remove: the record stays.
    EXPECT_EXIT(
        {
            Store s("/vorn/store/hook-a");
            Store::setWriteHook([](const std::string&, Store::Write kind, u32) {
                if (kind == Store::Write::REMOVE) raise(SIGKILL);
            });
            s.remove(2);
            _exit(0);
        },
        testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(Store("/vorn/store/hook-a").get(2), rec(3));
}

// A write that fails for want of space fails alone: the store is not given
// up, and once there is space again the same handle writes.  Whether the
// failed write was the one that would have created the file or one into a
// store that exists.
TEST_F(StoreTest, FailedWriteIsTriedAgainOnceSpaceIsBack) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing store" : "first write");
        const std::string path = existing ? "/vorn/store/full-old" : "/vorn/store/full-new";
        Store s(path);
        if (existing) {
            ASSERT_TRUE(s.set(1, rec(1)));
        }
        {
            votest::NoSpace full;
            EXPECT_FALSE(s.set(2, rec(2, std::string(6000, 'f'))));
            if (existing) {
                EXPECT_FALSE(s.remove(1));
            }
        }
        EXPECT_TRUE(s.set(3, rec(3)));
        Store other(path);
        EXPECT_EQ(other.ids(), existing ? (std::vector<u32>{1, 3}) : (std::vector<u32>{3}));
        EXPECT_EQ(other.get(3), rec(3));
    }
}

// Once a write of a batch has failed the batch is lost as a whole: later
// writes of it are refused, commit() fails and the store stays as it was.
TEST_F(StoreTest, BatchWithAFailedWriteCommitsNothing) {
    const std::string path = "/vorn/store/half";
    Store s(path);
    ASSERT_TRUE(s.set(1, rec(1)));
    ASSERT_TRUE(s.begin());
    {
        votest::NoSpace full;
        EXPECT_FALSE(s.set(2, rec(2)));
    }
    EXPECT_FALSE(s.set(3, rec(3)));
    EXPECT_FALSE(s.remove(1));
    EXPECT_FALSE(s.commit());
    EXPECT_FALSE(s.inBatch());
    EXPECT_EQ(Store(path).ids(), std::vector<u32>{1});
    EXPECT_EQ(s.ids(), std::vector<u32>{1});
    // The next batch is a fresh one.
    ASSERT_TRUE(s.begin());
    ASSERT_TRUE(s.set(4, rec(4)));
    ASSERT_TRUE(s.commit());
    EXPECT_EQ(Store(path).ids(), (std::vector<u32>{1, 4}));
}

// A file that is a store but damaged is read as far as it can be and
// never written, so that nothing more of it is lost; the damage is logged
// once.  Cut short, SQLite reads none of it; with a page overwritten, the
// records before that page.
TEST_F(StoreTest, DamagedStoreIsReadButNeverWritten) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        bool someRead;
    } cases[] = {
        {"cut short", [](const std::string& f) { return f.substr(0, f.size() / 2); }, false},
        {"page overwritten",
         [](const std::string& f) {
             std::string d = f;
             size_t page = (f.size() / 4096) / 2 * 4096;
             for (size_t i = page; i < page + 4096; i++) d[i] = char(0xff);
             return d;
         },
         true},
    };
    const std::string body(900, 'a');
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/vorn/store/damaged-") + (c.someRead ? "p" : "c");
        {
            Store s(path);
            ASSERT_TRUE(s.begin());
            for (u32 id = 1; id <= 60; id++) ASSERT_TRUE(s.set(id, rec(id, body)));
            ASSERT_TRUE(s.commit());
        }
        std::string whole;
        ASSERT_TRUE(readFile(path, whole));
        ASSERT_GT(whole.size(), 16u * 4096);
        const std::string damaged = c.damage(whole);
        ASSERT_TRUE(writeFile(path, damaged));

        LogCapture log;
        Store s(path);
        std::vector<u32> seen;
        s.forEach([&](u32 id, const message& m) {
            EXPECT_EQ(m, rec(id, body));
            seen.push_back(id);
        });
        EXPECT_LT(seen.size(), 60u);
        EXPECT_EQ(!seen.empty(), c.someRead);
        if (!seen.empty()) {
            EXPECT_EQ(s.get(seen.front()), rec(seen.front(), body));
        }
        EXPECT_FALSE(s.set(1, rec(1)));
        EXPECT_FALSE(s.set(99, rec(99)));
        EXPECT_FALSE(s.remove(2));
        EXPECT_FALSE(s.removeAll());
        ASSERT_TRUE(s.begin());
        EXPECT_FALSE(s.set(3, rec(3)));
        EXPECT_FALSE(s.commit());
        std::string now;
        ASSERT_TRUE(readFile(path, now));
        EXPECT_TRUE(now == damaged) << "the damaged file was written";
        EXPECT_EQ(log.count("store " + path + ": damaged"), 1u);
    }
}

// A record that does not decode is reported to forEach's caller (who keeps
// its id from being handed out again), left as it is, and logged once.
TEST_F(StoreTest, MalformedRecordsAreReportedAndLoggedOnce) {
    const std::string path = "/vorn/store/bent";
    {
        Store s(path);
        for (u32 id = 1; id <= 4; id++) ASSERT_TRUE(s.set(id, rec(id)));
    }
    rawSql(path, "UPDATE rec SET body = x'4d3201' WHERE id IN (2, 4)");
    LogCapture log;
    Store s(path);
    for (int pass = 0; pass < 2; pass++) {
        std::vector<u32> good, bad;
        s.forEach([&](u32 id, const message&) { good.push_back(id); }, &bad);
        EXPECT_EQ(good, (std::vector<u32>{1, 3}));
        EXPECT_EQ(bad, (std::vector<u32>{2, 4}));
    }
    message m;
    EXPECT_FALSE(s.get(2, m));
    EXPECT_TRUE(s.has(2));
    EXPECT_EQ(s.ids(), (std::vector<u32>{1, 2, 3, 4}));
    EXPECT_EQ(log.count("record 2 is malformed"), 1u);
    EXPECT_EQ(log.count("record 4 is malformed"), 1u);
}
