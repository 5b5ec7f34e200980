// The file list at [72]: the scan and its types, get-all batches, moves,
// new contents, removals, policies, inotify refreshes and the idle limit,
// on real files under a sandbox root.
#include "filelist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "vo/testing/shelf.h"
#include "vo/bus/looper.h"
#include "vo/testing/vpk.h"

using namespace shelftest;
using docshelf::FileList;

namespace {

// Plain numbers rather than the program's own constants, so a changed value on the bus makes the
// tests fail.
constexpr u32 KIND_FILE = 1, KIND_DIR = 2, KIND_STORE = 4;

// Builds a file head from byte values, followed by pad bytes of 'z': bytesOf({0xef, 0xa8, 0x91,
// 0x73}, 1) is 5 bytes long.
std::string bytesOf(std::initializer_list<int> b, size_t pad = 0) {
    std::string s;
    for (int c : b) s += char(c);
    s += std::string(pad, 'z');
    return s;
}

// One tree for the scan tests: heads that decide a type, names that contradict their contents,
// hidden names, links and a FIFO. The first test counts the entries, so a visible file added here
// needs a row in its table.
class ScanTest : public ShelfTest {
protected:
    void before() override {
        pkgtest::Vpk pkg;
        // The shift binds tighter than the or, and 'f' is 0x66, so the first version word is
        // 0x07016600. The listing has to take its fields from record 18, not from record 1 in
        // front of it.
        pkg.record(1, "old", 0x07010000 | 'f' << 8, 11)
            .record(18, "routeros", 0x07016603, 1234)
            .arch("x86_64");
        file("pkg.vpk", pkg.bytes());
        file("pkg.rsc", pkg.bytes());  // the magic wins over the extension
        // This head still counts as a package although its fields come out empty. The head of
        // fb.vpk below is not recognised, so that file is typed by its extension.
        file("other.vpk", pkgtest::Vpk::withMagic("\x1e\xf1\x0b\xda").record(18, "x", 1, 2).bytes());
        file("fb.vpk", pkgtest::Vpk::withMagic("\xfb\x0f\x10\xa1").record(18, "y", 1, 2).bytes());
        // Three different heads that all mean a backup. The names b2 and b3.x show that the
        // extension is not needed, and b2 shows that the four bytes alone are enough.
        file("b1.backup", bytesOf({0x88, 0xac, 0xa1, 0xb1}, 10));
        file("b2", bytesOf({0xef, 0xa8, 0x91, 0x72}));
        file("b3.x", bytesOf({0xef, 0xa8, 0x91, 0x73}, 1));
        file("bios.img", "QLFF and more");
        file("ledger.dat", bytesOf({0x6f, 0x1c, 0xfd, 0xdd}, 3));
        file("run.rsc", "/system identity print\n");
        // With X.PUB below: the extension is compared with its case, so only the lower-case name
        // is an ssh key.
        file("x.pub", "abc");
        file("X.PUB", "abc");
        file("README", "read me");
        file("a.b/notes.txt", "notes");
        // The last dot of "a.b/README" is the folder's, and the type text takes what follows it in
        // the full name, hence ".b/README file" in the table.
        file("a.b/README", "inner");
        file(".hidden", "h");
        file(".hiddendir/file", "h");
        // Blanks in front, a second word and a second line: only "userledger" may end up in the
        // type text.
        file("db/.type", "  userledger store\nmore");
        file("db/inside.txt", "not listed: stores are not entered");
        dir("docs/empty");
        // One byte below the contents limit, and in the next line exactly at it.
        file("f4095", std::string(4095, 'a'));
        file("f4096", std::string(4096, 'b'));
        file("hl1", "hard");
        // Two names for one inode share an id. Which of them is read first depends on the folder's
        // order, so the tests accept either.
        fs::create_hard_link(user("hl1"), user("hl2"));
        fs::create_directories(root_ + "/outside/dir");
        put("/outside/dir/secret", "outside");
        put("/outside/file", "outside");
        // The links from here on must not be listed: a folder outside, a file outside, a target
        // that does not exist, and a relative way out.
        fs::create_directory_symlink(root_ + "/outside/dir", user("outdir"));
        fs::create_symlink(root_ + "/outside/file", user("outfile"));
        fs::create_symlink(user("nowhere"), user("dangling"));
        // The user root is flash/rw/user below the sandbox root, so three steps up reach the
        // sandbox root and the link leads outside.
        fs::create_symlink("../../../outside/file", user("relout"));
        // Opening a FIFO for reading can block until a writer comes, so the scan has to leave it
        // out.
        ASSERT_EQ(mkfifo(user("fifo").c_str(), 0644), 0);
        // A past time, to see the time zone added.
        struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
        utimensat(AT_FDCWD, user("README").c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
};

TEST_F(ScanTest, EveryKindOfFileHasItsTypeTextKindSizeAndTime) {
    std::vector<message> all = listAll();
    struct Row {
        const char* name;
        u32 type;
        const char* text;
        u32 kind;
    } rows[] = {
        {"pkg.vpk", 1, "package", KIND_FILE},
        {"pkg.rsc", 1, "package", KIND_FILE},
        {"other.vpk", 1, "package", KIND_FILE},
        {"fb.vpk", 0, ".vpk file", KIND_FILE},
        {"b1.backup", 2, "backup", KIND_FILE},
        {"b2", 2, "backup", KIND_FILE},
        {"b3.x", 2, "backup", KIND_FILE},
        {"bios.img", 7, "bios image", KIND_FILE},
        {"ledger.dat", 8, "userledger backup", KIND_FILE},
        {"run.rsc", 3, "script", KIND_FILE},
        {"x.pub", 6, "ssh key", KIND_FILE},
        {"X.PUB", 0, ".PUB file", KIND_FILE},
        {"README", 0, "file", KIND_FILE},
        {"a.b", 5, "directory", KIND_DIR},
        {"a.b/notes.txt", 0, ".txt file", KIND_FILE},
        {"a.b/README", 0, ".b/README file", KIND_FILE},
        {"db", 9, "userledger store", KIND_STORE},
        {"docs", 5, "directory", KIND_DIR},
        {"docs/empty", 5, "directory", KIND_DIR},
        {"f4095", 0, "file", KIND_FILE},
        {"f4096", 0, "file", KIND_FILE},
    };
    const vo::i32 tz = vo::Looper::getTimezone();
    std::set<std::string> seen;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const message* m = byName(all, r.name);
        ASSERT_NE(m, nullptr);
        seen.insert(r.name);
        // canonical() resolves links on the way, so the lstat below describes the real file, as
        // the scan's own stat does.
        std::string path = fs::canonical(user(r.name)).string();
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(m->get<u32>(vo::OBJ_ID), docshelf::entryId(st));
        EXPECT_EQ(m->get<std::string>(1), r.name);
        EXPECT_EQ(m->get<std::string>(6), fs::path(r.name).filename().string());
        EXPECT_EQ(m->get<u32>(3), r.type);
        EXPECT_EQ(m->get<std::string>(7), r.text);
        EXPECT_EQ(m->get<u32>(15), r.kind);
        // Times are sent as local time: the file's seconds plus the zone offset, cut to 32 bits.
        EXPECT_EQ(m->get<u32>(4), u32(st.st_mtime + tz));
        std::string parent = fs::path(r.name).parent_path().string();
        // An entry directly in the user root has ID_NONE as its parent; deeper ones carry the id
        // of their folder.
        EXPECT_EQ(m->get<u32>(5), parent.empty() ? vo::ID_NONE : idOfUser(parent));
        // A file's size is sent twice, with 64 bits under key 14 and with 32 bits under key 2.
        // Folders and stores have neither.
        if (r.kind == KIND_FILE) {
            EXPECT_EQ(m->get<u64>(14), u64(st.st_size));
            EXPECT_EQ(m->get<u32>(2), u32(st.st_size));
        } else {
            EXPECT_FALSE(m->has<u64>(14));
            EXPECT_FALSE(m->has<u32>(2));
        }
        EXPECT_FALSE(m->has<std::string>(13));  // no contents without bit 0x10000
        // Key 100 marks a package even when its value is empty, as it is for other.vpk.
        EXPECT_EQ(m->has<std::string>(100), r.type == 1);
    }
    // The package fields of the type-18 record and the architecture part;
    // the magic the reader refuses gives empty fields.
    const message* p = byName(all, "pkg.vpk");
    EXPECT_EQ(p->get<std::string>(100), "routeros");
    // The bytes 07, 01 and 03 of the version word 0x07016603 give "7.1.3"; the 0x66 between them
    // does not show in the text.
    EXPECT_EQ(p->get<std::string>(101), "7.1.3");
    EXPECT_EQ(p->get<u32>(102), 1234u);
    EXPECT_EQ(p->get<u32>(103), 0x07016603u);
    EXPECT_EQ(p->get<std::string>(107), "x86_64");
    const message* o = byName(all, "other.vpk");
    EXPECT_EQ(o->get<std::string>(100), "");
    EXPECT_EQ(o->get<u32>(103), 0u);
    // Exactly one of the hard links is listed; the other was dropped.
    int links = (byName(all, "hl1") ? 1 : 0) + (byName(all, "hl2") ? 1 : 0);
    EXPECT_EQ(links, 1);
    // The hard links are the one id clash in this tree, so exactly one such line is logged.
    EXPECT_EQ(countLines("failed to add "), 1u);
    // Hidden names, the store's insides, links out and the FIFO are not
    // listed; nothing else is.
    EXPECT_EQ(all.size(), std::size(rows) + 1);
    for (const message& m : all) {
        std::string n = m.get<std::string>(vo::OBJ_NAME);
        EXPECT_TRUE(seen.count(n) || n == "hl1" || n == "hl2") << n;
    }
}

TEST_F(ScanTest, HardLinkLineNamesBothPaths) {
    listAll();
    std::string a = fs::canonical(user("hl1")).string(), b = fs::canonical(user("hl2")).string();
    // Both names lead to the same inode, so the id of a is the id of b as well.
    u32 id = idOf(a);
    // The line names the dropped path first and the kept one last. Either order is right,
    // depending on which link was read first.
    std::string l1 = "failed to add " + b + ": id " + std::to_string(id) + " used by " + a;
    std::string l2 = "failed to add " + a + ": id " + std::to_string(id) + " used by " + b;
    bool found = false;
    for (const auto& l : lines) found = found || l == l1 || l == l2;
    EXPECT_TRUE(found);
}

TEST_F(ScanTest, ContentsOnlyForSmallFilesWithTheFlagAndTheRightToSeeThem) {
    // Makes everything in a.b sensitive, while README in the user root stays open to anyone.
    rules("/flash/rw/user/a.b/\n");
    // The other listings ask with plain 5, so the contents bit is the only difference.
    const u32 want = 5 | docshelf::FLAG_CONTENTS;
    std::vector<message> all = listAll(want);
    // 4095 bytes are the largest contents that are sent.
    EXPECT_EQ(byName(all, "f4095")->get<std::string>(13), std::string(4095, 'a'));
    EXPECT_FALSE(byName(all, "f4096")->has<std::string>(13));
    EXPECT_EQ(byName(all, "README")->get<std::string>(13), "read me");
    EXPECT_FALSE(byName(all, "docs")->has<std::string>(13));
    EXPECT_FALSE(byName(all, "db")->has<std::string>(13));
    EXPECT_EQ(byName(listAll(5), "README")->has<std::string>(13), false);
    // A sensitive file shows its contents only to a caller with 0x4000.
    std::vector<message> plain = listAll(want, 0, peer(~0x4000u));
    EXPECT_FALSE(byName(plain, "a.b/notes.txt")->has<std::string>(13));
    EXPECT_EQ(byName(plain, "README")->get<std::string>(13), "read me");
    // The sensitive bit alone is enough, since reading asks for no other policy.
    std::vector<message> priv = listAll(want, 0, peer(0x4000));
    EXPECT_EQ(byName(priv, "a.b/notes.txt")->get<std::string>(13), "notes");
    // The same rule for a single get.
    u32 notes = idOfUser("a.b/notes.txt");
    EXPECT_FALSE(getObj(notes, want, peer(0x90)).has<std::string>(13));
    EXPECT_EQ(getObj(notes, want, peer(0xffffffff)).get<std::string>(13), "notes");
    // A file that became a FIFO since it was listed gives no contents and
    // does not block the program.
    fs::remove(user("README"));
    ASSERT_EQ(mkfifo(user("README").c_str(), 0644), 0);
    // The entry is still recorded as a plain file of 7 bytes, so the contents are tried; that the
    // name now leads to a FIFO shows only when it is opened.
    message r = getObj(byName(all, "README")->get<u32>(vo::OBJ_ID), want);
    EXPECT_FALSE(r.has<std::string>(13));
}

TEST_F(ScanTest, LinksInsideTheRootAndToADiskAreFollowedOnce) {
    // A link to a folder inside: the same folder, so the later one is a
    // duplicate; a link to a disk root: listed as a disk and entered.
    fs::create_directories(root_ + "/ram/disks/d1/sub");
    put("/ram/disks/d1/sub/on-disk.txt", "disk");
    fs::create_directory_symlink(root_ + "/ram/disks/d1", user("d1"));
    fs::create_directories(root_ + "/flash/rw/disk");
    fs::create_directory_symlink(root_ + "/flash/rw/disk", user("disk"));
    fs::create_directory_symlink("a.b", user("alias"));
    std::vector<message> all = listAll();
    ASSERT_NE(byName(all, "d1"), nullptr);
    // A disk differs from a folder in its type text only. Its kind is still a folder, and that is
    // why the scan enters it.
    EXPECT_EQ(byName(all, "d1")->get<std::string>(7), "disk");
    EXPECT_EQ(byName(all, "d1")->get<u32>(15), KIND_DIR);
    EXPECT_EQ(byName(all, "disk")->get<std::string>(7), "disk");
    EXPECT_NE(byName(all, "d1/sub/on-disk.txt"), nullptr);
    // The id belongs to the folder the link leads to, not to the link.
    EXPECT_EQ(byName(all, "d1")->get<u32>(vo::OBJ_ID), idOf(root_ + "/ram/disks/d1"));
    // a.b and alias are one folder: listed once, its files once.
    int listed = (byName(all, "a.b") ? 1 : 0) + (byName(all, "alias") ? 1 : 0);
    // Whichever name is read first is kept, so the test counts and does not ask for one of them.
    EXPECT_EQ(listed, 1);
    int notes = (byName(all, "a.b/notes.txt") ? 1 : 0) + (byName(all, "alias/notes.txt") ? 1 : 0);
    // Only the kept name is entered, so the file shows up under that name and not under the other.
    EXPECT_EQ(notes, 1);
}

// ---- get-all ----

class BatchTest : public ShelfTest {
protected:
    void before() override {
        // 25 entries make two full batches of ten and a rest of five.
        for (int i = 0; i < 25; i++) file("f" + std::to_string(i), "x");
    }
};

// A maximum of 0, 10 or 25 falls back to batches of ten. A maximum of 3 gives eight batches of
// three and one of one, 8 * 3 + 1 = 25.
TEST_F(BatchTest, BatchesHoldTenOrTheMaxCountBelowTen) {
    struct Case {
        u32 max;
        std::vector<size_t> batches;
    } cases[] = {
        {0, {10, 10, 5}}, {25, {10, 10, 5}}, {3, {3, 3, 3, 3, 3, 3, 3, 3, 1}}, {9, {9, 9, 7}},
        {10, {10, 10, 5}}, {1, std::vector<size_t>(25, 1)},
    };
    for (const Case& c : cases) {
        // Takes the size of each batch, so the division is checked as well as the total.
        std::vector<size_t> got;
        std::vector<message> all = listAll(5, c.max, vo::test::Sender(), &got);
        EXPECT_EQ(got, c.batches) << "max " << c.max;
        EXPECT_EQ(all.size(), 25u);
        // Ascending ids.
        for (size_t i = 1; i < all.size(); i++)
            EXPECT_LT(all[i - 1].get<u32>(vo::OBJ_ID), all[i].get<u32>(vo::OBJ_ID));
    }
}

TEST_F(BatchTest, AContinuationWhoseEntryVanishedIsRefused) {
    message first;
    first.insert<u32>(vo::OBJ_MAX_COUNT, 3);
    // The empty path addresses the loop itself; the transfer commands further down go to {1}, the
    // handler added in start().
    message r = call({}, vo::CMD_GETALL, first);
    ASSERT_TRUE(r.has<u32>(vo::OBJ_CONTINUE));
    u32 cont = r.get<u32>(vo::OBJ_CONTINUE);
    // The entry named by the continuation goes (removed through the bus).
    ASSERT_TRUE(errOf(removeObj(cont)).ok);
    // A request with a continuation does not rescan, so the id has to be in the list as it stands,
    // and the removal has taken it out.
    message next;
    next.insert<u32>(vo::OBJ_CONTINUE, cont);
    Err e = errOf(call({}, vo::CMD_GETALL, next));
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.code, vo::ERR_NO_OBJECT);
    EXPECT_EQ(e.text, "");
    // An id that was never there either.
    next.insert<u32>(vo::OBJ_CONTINUE, 12345);
    EXPECT_EQ(errOf(call({}, vo::CMD_GETALL, next)).code, vo::ERR_NO_OBJECT);
}

class BigBatchTest : public ShelfTest {
protected:
    void before() override {
        // Ten files of 4095 bytes whose names are near the longest a name
        // may be, with a "." early so the type text is long as well.
        std::string d = "a." + std::string(250, 'd') + "/" + std::string(250, 'e') + "/" +
                        std::string(250, 'f');
        for (int i = 0; i < 10; i++) {
            // The three folders take 754 characters, then come a slash, 230 letters and a digit:
            // 986 in all. Ten contents are 40950 bytes, still below the budget of 49152, so it
            // needs the long names and type texts to go over it.
            std::string name = d + "/" + std::string(230, char('g' + i)) + std::to_string(i);
            ASSERT_LE(name.size(), vo::MAX_USER_NAME);
            file(name, std::string(4095, char('0' + i)));
        }
    }
};

TEST_F(BigBatchTest, ABatchStaysBelowItsByteBudgetSoTheReplyFitsAFrame) {
    // The batches are fetched by hand here because each reply is measured on its own.
    u32 cont = vo::ID_NONE;
    size_t files = 0, batches = 0;
    for (;;) {
        message req;
        req.insert<u32>(vo::OBJ_FLAGS, 5 | docshelf::FLAG_CONTENTS);
        if (cont != vo::ID_NONE) req.insert<u32>(vo::OBJ_CONTINUE, cont);
        message r = call({}, vo::CMD_GETALL, req);
        ASSERT_FALSE(vo::isError(r)) << vo::getError(r);
        EXPECT_LE(r.max_length(), vo::MAX_FRAME);
        auto l = r.getVector<message>(vo::OBJ_LIST);
        // An empty batch that still named a continuation would keep this loop running for ever.
        ASSERT_FALSE(l.empty());
        size_t bytes = 0;
        for (const message& m : l) {
            bytes += m.max_length();
            // The folders above the files are listed too but carry no contents, so just the ten
            // files are counted.
            if (m.has<std::string>(13)) {
                EXPECT_EQ(m.get<std::string>(13).size(), 4095u);
                files++;
            }
        }
        EXPECT_LE(bytes, docshelf::BATCH_BYTES);
        batches++;
        if (!r.has<u32>(vo::OBJ_CONTINUE)) break;
        cont = r.get<u32>(vo::OBJ_CONTINUE);
    }
    EXPECT_EQ(files, 10u);
    EXPECT_GE(batches, 2u);
    // All of them together would not fit a frame.
    size_t total = 0;
    // Adds up the same entries over all batches, to show that the division was needed at all.
    for (const message& m : listAll(5 | docshelf::FLAG_CONTENTS)) total += m.max_length();
    EXPECT_GT(total, vo::MAX_FRAME);
}

// ---- moves and contents ----

class ChangeTest : public ShelfTest {
protected:
    void before() override {
        file("a.txt", "alpha");
        file("b.txt", "beta");
        file("dir/c.txt", "gamma");
        file("dir/sub/d.txt", "delta");
        file("keys/id.key", "private");
        file("secret.backup", "s");
        file("plain", "p");
        dir("dest");
        fs::create_directories(root_ + "/outside");
        // Several tests read this file at their end: a write or a removal that followed a link out
        // would show in it.
        put("/outside/file", "outside");
        // Sensitive are the contents of keys and vault and the .backup files of the user root.
        // vault does not exist yet; the tests that need it make it.
        rules("/flash/rw/user/keys/\n/flash/rw/user/*.backup\n/flash/rw/user/vault/\n");
    }
    // Lists once before the test body. An entry known by id then stays in the list while its file
    // is removed or replaced on disk.
    void SetUp() override {
        ShelfTest::SetUp();
        listAll();
    }
    // Made from the file as it is on disk now, so the id of a file that a test removes must be
    // taken before the removal.
    u32 id(const std::string& rel) { return idOfUser(rel); }
    // Unless told otherwise the caller has every policy except 0x4000, so the checks for sensitive
    // files apply to it.
    message moveTo(const std::string& rel, u32 parent, u32 policy = 0xffffffff & ~0x4000u) {
        message f;
        f.insert<u32>(5, parent);
        return setObj(id(rel), f, peer(policy));
    }
};

TEST_F(ChangeTest, MoveErrorsAsATable) {
    dir("vault");
    // A move looks for the new parent without a rescan, so vault has to be listed before it can be
    // named as a target.
    listAll();
    struct Case {
        const char* what;
        const char* entry;
        u32 parent;  // 0: the id of `parentName`
        const char* parentName;
        u32 policy;
        u32 code;
        const char* text;
    } cases[] = {
        {"unknown parent", "a.txt", 777, nullptr, 0x90, vo::ERR_FAILED, "no directory"},
        {"name taken", "a.txt", 0, "dir", 0x90, 0, nullptr},  // set up below: dir/a.txt exists
        {"into a plain file", "b.txt", 0, "plain", 0x90, vo::ERR_FAILED, ""},
        {"sensitive file", "secret.backup", 0, "dest", 0x90, vo::ERR_DENIED, "permission denied"},
        {"folder holding one", "keys", 0, "dest", 0x90, vo::ERR_DENIED, "permission denied"},
        {"into a sensitive folder", "b.txt", 0, "vault", 0x90, vo::ERR_DENIED,
         "permission denied"},
        {"into itself", "dir", 0, "dir/sub", 0x90, vo::ERR_FAILED, ""},
    };
    // Made after the listing, so the list does not know this file and the refusal has to come from
    // the disk.
    file("dir/a.txt", "other a");
    for (const Case& c : cases) {
        // The row without a text is checked after the loop, where the contents of both files are
        // compared too.
        if (!c.text) continue;
        SCOPED_TRACE(c.what);
        message f;
        // The parent is either a fixed id, as 777 for one that does not exist, or looked up by
        // name.
        f.insert<u32>(5, c.parent ? c.parent : id(c.parentName));
        Err e = errOf(setObj(id(c.entry), f, peer(c.policy)));
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
        // A refused move leaves the file where it was.
        EXPECT_TRUE(exists(c.entry));
    }
    message f;
    f.insert<u32>(5, id("dir"));
    Err taken = errOf(setObj(id("a.txt"), f));
    // The same code as the other failures; only the text tells that the name was taken.
    EXPECT_EQ(taken.code, vo::ERR_FAILED);
    EXPECT_EQ(taken.text, "file already exists");
    EXPECT_EQ(content("dir/a.txt"), "other a");
    EXPECT_EQ(content("a.txt"), "alpha");
    // With 0x4000 the sensitive moves are made.
    f.insert<u32>(5, id("dest"));
    // 0x4090 is the 0x90 that every change needs plus the bit for sensitive files.
    EXPECT_TRUE(errOf(setObj(id("secret.backup"), f, peer(0x4090))).ok);
    EXPECT_EQ(content("dest/secret.backup"), "s");
    EXPECT_TRUE(errOf(setObj(id("keys"), f, peer(0x4090))).ok);
    EXPECT_EQ(content("dest/keys/id.key"), "private");
}

TEST_F(ChangeTest, MovesToFoldersAndTheRootAndRenamesWhatIsBelowAtOnce) {
    // Taken before the move, since afterwards the old paths lead nowhere. The ids themselves
    // survive a rename.
    u32 c = id("dir/c.txt"), d = id("dir/sub/d.txt"), dirId = id("dir");
    ASSERT_TRUE(errOf(moveTo("dir", id("dest"))).ok);
    EXPECT_EQ(content("dest/dir/c.txt"), "gamma");
    EXPECT_FALSE(exists("dir"));
    // The moved folder and what it holds answer to their new names before
    // any refresh.
    EXPECT_EQ(list->find(dirId)->fullName(), "dest/dir");
    EXPECT_EQ(list->find(c)->fullName(), "dest/dir/c.txt");
    EXPECT_EQ(list->find(d)->fullName(), "dest/dir/sub/d.txt");
    // The entry's parent has changed along with its name.
    EXPECT_EQ(getObj(dirId).get<u32>(5), id("dest"));
    // So a removal by id acts on the file where it is now.
    ASSERT_TRUE(errOf(removeObj(c)).ok);
    EXPECT_FALSE(exists("dest/dir/c.txt"));
    // To the root, and a move to the parent it already has is no move.
    ASSERT_TRUE(errOf(moveTo("dest/dir/sub/d.txt", vo::ID_NONE)).ok);
    // Moved to the user root, the file loses the whole folder part of its name.
    EXPECT_EQ(content("d.txt"), "delta");
    EXPECT_EQ(getObj(d).get<std::string>(1), "d.txt");
    // The parent is unchanged, so the move is skipped. If it were tried, the target would be the
    // file itself and the answer "file already exists".
    EXPECT_TRUE(errOf(moveTo("d.txt", vo::ID_NONE)).ok);
}

TEST_F(ChangeTest, MoveAndContentsTogetherWriteTheNewPlace) {
    message f;
    f.insert<u32>(5, id("dest"));
    // One request with both keys. The entry has its new name before the contents are written, so
    // they land in dest and a.txt is not made again.
    f.insert<std::string>(13, "new alpha");
    ASSERT_TRUE(errOf(setObj(id("a.txt"), f)).ok);
    EXPECT_EQ(content("dest/a.txt"), "new alpha");
    EXPECT_FALSE(exists("a.txt"));
}

TEST_F(ChangeTest, ContentsErrorsAsATable) {
    // The ids are taken while the files exist. The entries outlive them in the list, so each
    // request gets as far as the file operation and fails there.
    u32 gone = id("b.txt");
    fs::remove(user("b.txt"));
    u32 fifo = id("plain");
    fs::remove(user("plain"));
    ASSERT_EQ(mkfifo(user("plain").c_str(), 0644), 0);
    u32 linked = id("dir/sub/d.txt");
    fs::remove(user("dir/sub/d.txt"));
    // The entry was listed as a plain file; opening its name for writing must not follow the link
    // now in its place.
    fs::create_symlink(root_ + "/outside/file", user("dir/sub/d.txt"));
    struct Case {
        const char* what;
        u32 id;
        std::string value;
        u32 policy;
        u32 code;
        const char* text;
    } cases[] = {
        {"sensitive", id("secret.backup"), "x", 0x90, vo::ERR_DENIED, "permission denied"},
        {"inside a sensitive folder", id("keys/id.key"), "x", 0x90, vo::ERR_DENIED,
         "permission denied"},
        {"4096 bytes", id("a.txt"), std::string(4096, 'x'), 0x4090, vo::ERR_FAILED,
         "new contents too long"},
        {"a folder", id("dir"), "x", 0x4090, vo::ERR_FAILED, "write failed"},
        {"vanished", gone, "x", 0x4090, vo::ERR_FAILED, "write failed"},
        {"now a FIFO", fifo, "x", 0x4090, vo::ERR_FAILED, "write failed"},
        {"now a link out", linked, "x", 0x4090, vo::ERR_FAILED, "write failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        message f;
        f.insert<std::string>(13, c.value);
        Err e = errOf(setObj(c.id, f, peer(c.policy)));
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
    }
    EXPECT_FALSE(exists("b.txt"));  // never created
    // Shows that nothing was written through the link.
    EXPECT_EQ(slurp("/outside/file"), "outside");
    EXPECT_EQ(content("secret.backup"), "s");
    // The length is checked before the file is opened, so the value that was too long left it as
    // it was.
    EXPECT_EQ(content("a.txt"), "alpha");
}

TEST_F(ChangeTest, ContentsReplaceTheFileInPlace) {
    u32 a = id("a.txt");
    // The order matters: 17 bytes over 5 make the file grow, 2 over 17 need the cut, 4095 is the
    // largest length allowed, and the empty value takes the way without any write.
    for (std::string v : {std::string("longer than alpha"), std::string("ab"),
                          std::string(4095, 'q'), std::string()}) {
        message f;
        f.insert<std::string>(13, v);
        ASSERT_TRUE(errOf(setObj(a, f)).ok) << v.size();
        EXPECT_EQ(content("a.txt"), v);
        EXPECT_EQ(id("a.txt"), a);  // the same file: its id stays
    }
    message f;
    f.insert<std::string>(13, "keys");
    EXPECT_TRUE(errOf(setObj(id("keys/id.key"), f, peer(0x4090))).ok);
    EXPECT_EQ(content("keys/id.key"), "keys");
    // Without key 13 and key 5 a set changes nothing and succeeds.
    EXPECT_TRUE(errOf(setObj(a, message())).ok);
}

TEST_F(ChangeTest, RemovalsAsATable) {
    dir("vault");
    file("vault/inner/deep.txt", "v");
    file("tree/x/y/z", "z");
    // Removing the tree must take away the link and leave the folder it leads to.
    fs::create_directory_symlink(root_ + "/outside", user("tree/x/out"));
    subscribe();  // a full rescan, and no rescans from here on
    // Taken while the file exists, since no id can be made from the disk after the next line.
    u32 vanished = id("b.txt");
    fs::remove(user("b.txt"));
    struct Case {
        const char* what;
        const char* entry;
        u32 id;
        u32 policy;
        bool ok;
        u32 code;
        const char* text;
        bool gone;
    } cases[] = {
        {"sensitive file", "secret.backup", 0, 0x90, false, vo::ERR_DENIED, "permission denied",
         false},
        {"folder holding one", "keys", 0, 0x90, false, vo::ERR_DENIED, "permission denied", false},
        {"sensitive folder", "vault", 0, 0x90, false, vo::ERR_DENIED, "permission denied", false},
        {"vanished file", "b.txt", vanished, 0x90, true, 0, "", true},
        {"plain file", "a.txt", 0, 0x90, true, 0, "", true},
        {"tree with a link out", "tree", 0, 0x90, true, 0, "", true},
        {"sensitive file, 0x4000", "secret.backup", 0, 0x4090, true, 0, "", true},
        {"folder holding one, 0x4000", "keys", 0, 0x4090, true, 0, "", true},
    };
    // The refused rows come before the rows with 0x4090, which then remove the same entries; the
    // order of the table matters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u32 i = c.id ? c.id : id(c.entry);
        // Drops what earlier rows sent, so the notifications looked at below belong to this row.
        bus->takeNotifications();
        Err e = errOf(removeObj(i, peer(c.policy)));
        EXPECT_EQ(e.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.text, c.text);
        }
        EXPECT_EQ(exists(c.entry), !c.gone);
        // The entry leaves the list exactly when the removal succeeds; after a refusal it is still
        // found.
        EXPECT_EQ(list->find(i) == nullptr, c.ok);
        bus->settle();
        auto changes = takeChanges();
        if (c.ok) {
            // The pair is the id and the gone flag: a removal has to be reported as gone, not as a
            // change.
            EXPECT_NE(std::find(changes.begin(), changes.end(), std::make_pair(i, true)),
                      changes.end());
        }
    }
    EXPECT_EQ(slurp("/outside/file"), "outside");
    // With a listener an unknown id is answered at once, without a scan.
    EXPECT_EQ(errOf(removeObj(4242)).code, vo::ERR_NO_OBJECT);
}

TEST_F(ChangeTest, ADiskRootThatIsNoImageIsNotRemoved) {
    fs::create_directories(root_ + "/ram/disks/d1");
    put("/ram/disks/d1/f", "on disk");
    fs::create_directory_symlink(root_ + "/ram/disks/d1", user("d1"));
    listAll();
    // The entry carries the id of the disk folder behind the link. That folder is an ordinary
    // directory of the sandbox, not a SquashFS image, so the removal is refused.
    Err e = errOf(removeObj(idOf(root_ + "/ram/disks/d1")));
    EXPECT_EQ(e.code, vo::ERR_DENIED);
    EXPECT_EQ(e.text, "permission denied");
    // Neither the link nor what is on the disk may be touched by the refusal.
    EXPECT_TRUE(exists("d1"));
    EXPECT_EQ(slurp("/ram/disks/d1/f"), "on disk");
}

TEST_F(ChangeTest, ChangesNeedPolicy0x90AndReadsNone) {
    // Both bits of 0x90 are needed: 0x80 and 0x10 are one half each, and 0x50 has 0x10 but lacks
    // 0x80.
    for (u32 policy : {0u, 0x50u, 0x80u, 0x10u}) {
        SCOPED_TRACE(policy);
        message f;
        f.insert<std::string>(13, "overwritten");
        Err s = errOf(setObj(id("a.txt"), f, peer(policy)));
        EXPECT_EQ(s.code, vo::ERR_DENIED);
        // The empty text tells this refusal from the one for sensitive files, which says
        // "permission denied".
        EXPECT_EQ(s.text, "");
        Err r = errOf(removeObj(id("a.txt"), peer(policy)));
        EXPECT_EQ(r.code, vo::ERR_DENIED);
        EXPECT_EQ(r.text, "");
        // Reading goes through with every one of these policies, even 0.
        EXPECT_EQ(listAll(5 | docshelf::FLAG_CONTENTS, 0, peer(policy)).size(), list->size());
        EXPECT_EQ(getObj(id("a.txt"), 5 | docshelf::FLAG_CONTENTS, peer(policy))
                      .get<std::string>(13),
                  "alpha");
    }
    EXPECT_EQ(content("a.txt"), "alpha");
    message f;
    f.insert<std::string>(13, "by 0x90");
    // Exactly the two bits, without 0x4000, are enough for a file that is not sensitive.
    EXPECT_TRUE(errOf(setObj(id("a.txt"), f, peer(0x90))).ok);
    EXPECT_EQ(content("a.txt"), "by 0x90");
}

TEST_F(ChangeTest, UnknownIdsRescanOnceWhileNobodyListens) {
    // A file made after the last listing is found by its id.
    file("later.txt", "late");
    // Lies below folders that are listed already, so the rescan has to descend into entries it
    // keeps.
    file("dir/sub/later2.txt", "late too");
    // Forgets what earlier listings logged; the count below concerns the rescans by id.
    lines.clear();
    EXPECT_EQ(getObj(id("later.txt")).get<std::string>(1), "later.txt");
    EXPECT_EQ(getObj(id("dir/sub/later2.txt")).get<std::string>(1), "dir/sub/later2.txt");
    // Entries listed already are kept without a line each.
    EXPECT_EQ(countLines("failed to add"), 0u);
    // With a listener there is no rescan.
    subscribe();
    file("later3.txt", "late");
    // The refresh that would find the file has not run yet, and a lookup does not scan while
    // somebody listens.
    EXPECT_EQ(errOf(getObj(id("later3.txt"))).code, vo::ERR_NO_OBJECT);
}

// ---- inotify ----

class WatchTest : public ShelfTest {
protected:
    void before() override {
        file("sub/deeper/x", "x");
        file("top", "t");
    }
    // The ids alone, for checks where it does not matter whether an entry changed or went.
    std::set<u32> changedIds() {
        std::set<u32> s;
        for (auto& [id, gone] : takeChanges()) s.insert(id);
        return s;
    }
    // Maps each id to its gone flag; if an id is reported more than once, the last report counts.
    std::map<u32, bool> changes() {
        std::map<u32, bool> s;
        for (auto& [id, gone] : takeChanges()) s[id] = gone;
        return s;
    }
    // The cast gives null both for a name that is not listed and for an entry that is no folder.
    // Exactly one holder means that entries replaced by a rescan have let go of the watch.
    void expectWatched(const std::string& rel) {
        const auto* e = dynamic_cast<const docshelf::DirEntry*>(list->findByName(rel));
        ASSERT_NE(e, nullptr) << rel;
        EXPECT_GE(e->watch(), 0) << rel;
        EXPECT_EQ(list->watches().holders(e->watch()), 1u) << rel;
    }
};

TEST_F(WatchTest, ChangesAreNotifiedAsNewChangedOrGoneAlsoDeepAfterRefreshes) {
    subscribe();
    bus->takeNotifications();
    // New, in a subfolder.
    file("sub/deeper/new", "n");
    settleChanges();
    EXPECT_EQ(changes()[idOfUser("sub/deeper/new")], false);
    // Two more refreshes, then a change deep down is still seen.
    for (int i = 0; i < 2; i++) {
        // A new size: the time has whole seconds only.
        file("top", "changed " + std::string(size_t(i) + 1, 'x'));
        settleChanges();
        EXPECT_TRUE(changedIds().count(idOfUser("top")));
    }
    expectWatched("sub");
    expectWatched("sub/deeper");
    u32 x = idOfUser("sub/deeper/x");
    file("sub/deeper/x", "appended and longer");
    settleChanges();
    EXPECT_TRUE(changedIds().count(x));
    // Renamed across folders: the same id under a new name.
    fs::rename(user("sub/deeper/x"), user("x-moved"));
    settleChanges();
    // A rename keeps the inode and with it the id, so this is a change and not one entry gone and
    // another new.
    EXPECT_EQ(changes()[x], false);
    EXPECT_EQ(getObj(x).get<std::string>(1), "x-moved");
    // Deleted: gone.
    fs::remove(user("x-moved"));
    settleChanges();
    EXPECT_EQ(changes()[x], true);
    // A new folder with a file made at once.
    fs::create_directories(user("fresh"));
    // This may happen before the new folder has a watch of its own. The refresh reads the folder
    // anyway, so the file is found without an event for it.
    file("fresh/inside", "i");
    settleChanges();
    auto c = changes();
    EXPECT_EQ(c.count(idOfUser("fresh")), 1u);
    EXPECT_EQ(c.count(idOfUser("fresh/inside")), 1u);
    // This one depends on the watch that the refresh has just put on the new folder.
    file("fresh/second", "s");
    settleChanges();
    EXPECT_EQ(changes().count(idOfUser("fresh/second")), 1u);
    expectWatched("fresh");
}

TEST_F(WatchTest, WatchesSurviveRescansOfEveryKind) {
    listAll();
    listAll();                // two full rescans
    // Nobody listens, so each unknown id scans into the existing list. The duplicates dropped on
    // the way must not take the watches of the kept entries with them.
    getObj(4242424);          // a lookup with rescan
    getObj(4242425);
    expectWatched("sub");
    expectWatched("sub/deeper");
    // Exactly the folders and the root are watched.
    EXPECT_EQ(list->watches().size(), 3u);
    subscribe();
    bus->takeNotifications();
    file("sub/deeper/after", "a");
    settleChanges();
    EXPECT_EQ(changedIds().count(idOfUser("sub/deeper/after")), 1u);
    // A removed folder's watch is let go with its entry.
    fs::remove_all(user("sub"));
    settleChanges();
    // What is left is the watch on the user root, which start() holds apart from any entry.
    EXPECT_EQ(list->watches().size(), 1u);
}

TEST_F(WatchTest, ABurstOfChangesCostsOneRefresh) {
    subscribe();
    bus->takeNotifications();
    lines.clear();
    // The first events arm the timer; those that follow while it is pending are read and add no
    // second refresh.
    for (int i = 0; i < 1000; i++) file("burst/f" + std::to_string(i), "b");
    settleChanges();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "refresh"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dir changed, lets refresh"), 1);
    EXPECT_EQ(takeChanges().size(), 1001u);  // the files and their folder
}

TEST_F(WatchTest, AFolderThatCannotBeWatchedIsStillListed) {
    // Watches that the kernel refuses (as when the user's limit is
    // reached) are logged; the folders stay in the list.
    int notInotify = ::open("/dev/null", O_RDONLY);
    // The kernel refuses to add a watch through a descriptor that is not an inotify one, so each
    // attempt of the next scan fails.
    list->watches().setFd(notInotify);
    lines.clear();
    std::vector<message> all = listAll();
    EXPECT_NE(byName(all, "sub"), nullptr);
    EXPECT_NE(byName(all, "sub/deeper/x"), nullptr);
    // One line for sub and one for sub/deeper. The root's watch was taken at the start and is not
    // asked for again.
    EXPECT_EQ(countLines("cannot watch "), 2u);
    // The real descriptor goes back before the other one is closed, so the table never holds a
    // closed one.
    list->watches().setFd(list->inotifyFd());
    ::close(notInotify);
}

TEST_F(WatchTest, NotificationsCarryContentsOnlyOfFilesAnyoneMaySee) {
    rules("/flash/rw/user/*.key\n");
    // The subscriber asks for contents and gives no policy of its own; notifications are built
    // with policy 0 whoever listens.
    subscribe(vo::test::Sender(), 5 | docshelf::FLAG_CONTENTS);
    bus->takeNotifications();
    file("open.txt", "open");
    file("id.key", "secret");
    settleChanges();
    std::map<std::string, message> by;
    for (const message& n : bus->takeNotifications()) by[n.get<std::string>(1)] = n;
    EXPECT_EQ(by["open.txt"].get<std::string>(13), "open");
    // The file is still announced, just without its contents. This must come before the next line,
    // as operator[] would create an empty message that passes the check.
    ASSERT_EQ(by.count("id.key"), 1u);
    EXPECT_FALSE(by["id.key"].has<std::string>(13));
}

TEST_F(WatchTest, AnEndOfTheInotifyStreamEndsTheProgram) {
    int p[2];
    // With its writing end closed, the pipe reads as end of file at once, which an inotify
    // descriptor does not do in normal use.
    ASSERT_EQ(pipe(p), 0);
    ::close(p[1]);
    // The call runs in a child process, so the abort ends the child and the test goes on. The
    // empty pattern accepts whatever it printed.
    EXPECT_DEATH(list->onInotify(p[0]), "");
    ::close(p[0]);
}

// ---- idle ----

TEST_F(ShelfTest, IdleLimitFollowsListenersAndOpenSessions) {
    // One report from start(), when neither a listener nor a transfer holds the program.
    EXPECT_EQ(setups(), (std::vector<u32>{1000}));
    subscribe(peer(0xffffffff, 700));
    subscribe(peer(0xffffffff, 701));
    EXPECT_EQ(list->listeners(), 2u);
    unsubscribe(peer(0xffffffff, 700));
    // The second subscription and the first unsubscription leave no trace here, because a limit
    // equal to the last one is not sent again.
    EXPECT_EQ(setups(), (std::vector<u32>{1000, 0}));
    unsubscribe(peer(0xffffffff, 701));
    EXPECT_EQ(setups(), (std::vector<u32>{1000, 0, 1000}));
    // An open transfer holds the program as a listener does.
    file("f", "data");
    message open;
    open.insert<std::string>(1, "f");
    message r = call({1}, docshelf::CMD_OPEN_READ, open);
    ASSERT_TRUE(r.has<u32>(vo::OBJ_ID));
    EXPECT_EQ(setups().back(), 0u);
    message cancel;
    cancel.insert<u32>(vo::OBJ_ID, r.get<u32>(vo::OBJ_ID));
    // Cancelling the transfer takes away the last hold, so the limit goes back to 1000 without any
    // listener being involved.
    call({1}, docshelf::CMD_CANCEL, cancel);
    EXPECT_EQ(setups().back(), 1000u);
    // A listener that dies is an unsubscription too.
    subscribe(peer(0xffffffff, 702));
    EXPECT_EQ(setups().back(), 0u);
    message death;
    // Comes from the same sender as the subscription, which is how the loop can tell whose
    // subscription ends.
    bus->deliver({}, vo::CMD_DISCONNECTED, death, peer(0xffffffff, 702));
    bus->settle();
    EXPECT_EQ(list->listeners(), 0u);
    EXPECT_EQ(setups().back(), 1000u);
}

TEST(DiskRoot, PathsUnderTheSandboxRoot) {
    std::string root = votest::makeTmpRoot("vo.disk.");
    ASSERT_FALSE(root.empty());
    struct Case {
        // The paths starting with the root test the depth: the folder of the disks is no disk, a
        // folder in it is, and what lies below that is not. The bare "/ram/disks/a" lies outside
        // the sandbox root and so does not count.
        std::string path;
        bool disk;
    } cases[] = {
        {root + "/flash/rw/disk", true},    {root + "/flash/rw/disk/x", false},
        {root + "/ram/disks/a", true},      {root + "/ram/disks/a/b", false},
        {root + "/ram/disks/", false},      {root + "/ram/disks", false},
        {root + "/flash/rw/user", false},   {"/ram/disks/a", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FileList::isDiskRoot(c.path), c.disk) << c.path;
    EXPECT_FALSE(votest::removeTmpRoot(root));
}

}  // namespace
