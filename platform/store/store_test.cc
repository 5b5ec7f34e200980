#include "vo/store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

using namespace vo;

namespace {

class StoreTest : public votest::TmpRootTest {
protected:
    bool exists(const std::string& rel) { return access((root_ + rel).c_str(), F_OK) == 0; }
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
