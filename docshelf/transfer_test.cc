// Transfer sessions at [72,1]: opens, chunks, cancels, the idle time-out,
// uploads through a temporary file, ownership, the read bound, folders,
// policies and the map's own commands.
#include "transfer.h"

#include <dirent.h>

#include <random>

#include "vo/testing/shelf.h"

using namespace shelftest;
namespace ds = docshelf;

namespace {

const vo::Path H = {1};

class TransferTest : public ShelfTest {
protected:
    // Lays out the user's folder and, beside it, an outside folder that the user's folder reaches
    // only through two links, one to a folder and one to a file. Tests can then tell a refused
    // escape from a missing file, and check that the outside contents did not change.
    void before() override {
        file("old.txt", "the old contents");
        file("keys/id.key", "private");
        dir("docs");
        fs::create_directories(root_ + "/outside/dir");
        put("/outside/dir/secret", "outside");
        put("/outside/file", "outside");
        fs::create_directory_symlink(root_ + "/outside/dir", user("outdir"));
        fs::create_symlink(root_ + "/outside/file", user("outfile"));
        // A fifo is neither a file nor a folder. A plain blocking open of it for reading would
        // wait for a writer, so the handler has to refuse it rather than hang.
        ASSERT_EQ(mkfifo(user("fifo").c_str(), 0644), 0);
        // Makes everything under keys/ sensitive, which the policy bit 0x4000 is needed to open.
        rules("/flash/rw/user/keys/\n");
    }
    message named(const std::string& name) {
        message m;
        m.insert<std::string>(ds::tkey::NAME, name);
        return m;
    }
    message open(u32 cmd, const std::string& name, const vo::test::Sender& from = {}) {
        return call(H, cmd, named(name), from);
    }
    u32 openW(const std::string& name, const vo::test::Sender& from = {}) {
        // EXPECT and not ASSERT, since ASSERT can return only from a void function; the name and
        // the error text are printed to show which open failed.
        message r = open(ds::CMD_OPEN_WRITE, name, from);
        EXPECT_TRUE(r.has<u32>(vo::OBJ_ID)) << name << ": " << vo::getError(r);
        return r.get<u32>(vo::OBJ_ID);
    }
    u32 openR(const std::string& name, const vo::test::Sender& from = {}) {
        message r = open(ds::CMD_OPEN_READ, name, from);
        EXPECT_TRUE(r.has<u32>(vo::OBJ_ID)) << name << ": " << vo::getError(r);
        return r.get<u32>(vo::OBJ_ID);
    }
    message write(u32 id, const std::string& data, bool last,
                  const vo::test::Sender& from = {}) {
        message m;
        m.insert<u32>(vo::OBJ_ID, id);
        m.insert<vo::bytes>(ds::tkey::CHUNK, vo::bytes(data.begin(), data.end()));
        // The flag is left out rather than sent as false, so ordinary chunks also exercise the
        // handler's default for a missing key.
        if (last) m.insert<bool>(ds::tkey::LAST, true);
        return call(H, ds::CMD_WRITE, m, from);
    }
    message read(u32 id, u32 n, const vo::test::Sender& from = {}) {
        message m;
        m.insert<u32>(vo::OBJ_ID, id);
        m.insert<u32>(ds::tkey::SIZE, n);
        return call(H, ds::CMD_READ, m, from);
    }
    message cancel(u32 id, const vo::test::Sender& from = {}) {
        message m;
        m.insert<u32>(vo::OBJ_ID, id);
        return call(H, ds::CMD_CANCEL, m, from);
    }
    static std::string chunk(const message& r) {
        vo::bytes b = r.get<vo::bytes>(ds::tkey::CHUNK);
        return std::string(b.begin(), b.end());
    }
    // Reads a whole file through a session in chunks of n.
    std::string readAll(const std::string& name, u32 n, size_t* calls = nullptr) {
        u32 id = openR(name);
        std::string out;
        // Runs until the end mark or the first error. n must be above 0, because a read of nothing
        // never carries the end mark and the loop would not stop.
        for (size_t i = 0;; i++) {
            message r = read(id, n);
            EXPECT_FALSE(vo::isError(r)) << vo::getError(r);
            if (vo::isError(r)) break;
            out += chunk(r);
            if (r.get<bool>(ds::tkey::LAST)) {
                if (calls) *calls = i + 1;
                break;
            }
        }
        // The read that carries the end mark must also have dropped the session, without a cancel
        // from the client.
        EXPECT_EQ(list->transfers().session(id), nullptr);
        return out;
    }
    // Hidden files beside the targets: upload leftovers.
    std::vector<std::string> hiddenIn(const std::string& rel) {
        std::vector<std::string> v;
        // The iterator leaves out "." and "..", so each name that starts with a dot is a real
        // entry. The fixture makes none itself, and an empty result means no upload left its
        // temporary file.
        for (const auto& e : fs::directory_iterator(user(rel))) {
            std::string n = e.path().filename().string();
            if (n[0] == '.') v.push_back(n);
        }
        return v;
    }
    // The same seed gives the same bytes on each run, so a failure can be repeated. The values
    // cover the whole byte range, zero included, which would expose any handling of chunks as
    // text.
    static std::string data(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s(n, '\0');
        for (char& c : s) c = char(rng());
        return s;
    }
};

TEST_F(TransferTest, OpenErrorsForEveryBadNameAsATable) {
    // A missing name is nullopt, apart from the empty string, because the two give different
    // errors. The expected text tells the stage that refused: empty for the path lookup,
    // "permission denied" for the sensitive test, and the "cannot" texts for opening. Names with a
    // zero byte are built with an explicit length, or they would end at that byte. The policy ~0u
    // & ~0x4000u lacks just the sensitive bit.
    struct Case {
        u32 cmd;
        std::optional<std::string> name;
        u32 policy;
        u32 code;
        const char* text;
    } cases[] = {
        {ds::CMD_OPEN_WRITE, std::nullopt, ~0u, vo::ERR_MISSING_ARG, "no name of file"},
        {ds::CMD_OPEN_READ, std::nullopt, ~0u, vo::ERR_MISSING_ARG, "no name of file"},
        {ds::CMD_OPEN_WRITE, "../x", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_READ, "../../outside/file", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_WRITE, "docs/../../x", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_WRITE, std::string("x\0y", 3), ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_READ, std::string("old.txt\0", 8), ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_WRITE, "", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_WRITE, "outdir/secret", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_READ, "outdir/secret", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_WRITE, "outfile", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_READ, "outfile", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_WRITE, "outdir/new", ~0u, vo::ERR_DENIED, ""},
        {ds::CMD_OPEN_READ, "keys/id.key", ~0u & ~0x4000u, vo::ERR_DENIED, "permission denied"},
        {ds::CMD_OPEN_WRITE, "keys/new.key", ~0u & ~0x4000u, vo::ERR_DENIED, "permission denied"},
        {ds::CMD_OPEN_READ, "fifo", ~0u, vo::ERR_FAILED, "cannot open source file"},
        {ds::CMD_OPEN_WRITE, "fifo", ~0u, vo::ERR_FAILED, "cannot create target file"},
        {ds::CMD_OPEN_READ, "docs", ~0u, vo::ERR_FAILED, "cannot open source file"},
        {ds::CMD_OPEN_WRITE, "docs", ~0u, vo::ERR_FAILED, "cannot create target file"},
        {ds::CMD_OPEN_READ, "none.txt", ~0u, vo::ERR_FAILED, "cannot open source file"},
        {ds::CMD_OPEN_WRITE, "nofolder/x.txt", ~0u, vo::ERR_FAILED, "cannot create target file"},
        {ds::CMD_OPEN_WRITE, "old.txt/x", ~0u, vo::ERR_DENIED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + " " + (c.name ? *c.name : "<none>"));
        message req = c.name ? named(*c.name) : message();
        Err e = errOf(call(H, c.cmd, req, peer(c.policy)));
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
    }
    // None of the refusals may leave a trace: no session, no change outside the user's folder, no
    // temporary file.
    EXPECT_TRUE(list->transfers().empty());
    EXPECT_EQ(slurp("/outside/file"), "outside");
    EXPECT_EQ(slurp("/outside/dir/secret"), "outside");
    EXPECT_FALSE(fs::exists(root_ + "/outside/dir/new"));
    EXPECT_FALSE(fs::exists(root_ + "/x"));
    EXPECT_TRUE(hiddenIn("").empty());
    // With 0x4000 the sensitive ones open.
    EXPECT_NE(openR("keys/id.key", peer(0x4050)), 0u);
    // 0x4090 is the write policy 0x90 with the sensitive bit 0x4000 added; the read above does the
    // same with 0x50.
    EXPECT_NE(openW("keys/new.key", peer(0x4090)), 0u);
}

TEST_F(TransferTest, ChunkErrorsAsATable) {
    // One upload and one download serve all the rows, so each row also relies on the earlier ones
    // not having ended them.
    u32 w = openW("up.txt");
    u32 r = openR("old.txt");
    message noId;
    struct Case {
        const char* what;
        u32 cmd;
        message fields;
        u32 code;
        const char* text;
    };
    // Builds a request from an id and number fields only; key 2 in the rows is the wanted size.
    auto with = [](u32 id, std::initializer_list<std::pair<u32, u32>> u32s) {
        message m;
        m.insert<u32>(vo::OBJ_ID, id);
        for (auto [k, v] : u32s) m.insert<u32>(k, v);
        return m;
    };
    std::vector<Case> cases = {
        {"write without id", ds::CMD_WRITE, noId, vo::ERR_MISSING_ARG, "no session id"},
        {"read without id", ds::CMD_READ, noId, vo::ERR_MISSING_ARG, "no session id"},
        {"write unknown", ds::CMD_WRITE, with(999, {}), vo::ERR_NO_OBJECT, "unknown session id"},
        {"read unknown", ds::CMD_READ, with(999, {{2, 5}}), vo::ERR_NO_OBJECT,
         "unknown session id"},
        {"cancel unknown", ds::CMD_CANCEL, with(999, {}), vo::ERR_NO_OBJECT,
         "unknown session id"},
        {"cancel without id", ds::CMD_CANCEL, noId, vo::ERR_NO_OBJECT, "unknown session id"},
        {"write without chunk", ds::CMD_WRITE, with(w, {}), vo::ERR_MISSING_ARG,
         "cannot write - no data chunk"},
        {"read without size", ds::CMD_READ, with(r, {}), vo::ERR_MISSING_ARG,
         "cannot read - size not known"},
        {"read 0xc001", ds::CMD_READ, with(r, {{2, 0xc001}}), vo::ERR_BAD_VALUE,
         "cannot read - size too large"},
        {"read 0xffffffff", ds::CMD_READ, with(r, {{2, 0xffffffff}}), vo::ERR_BAD_VALUE,
         "cannot read - size too large"},
        {"read on an upload", ds::CMD_READ, with(w, {{2, 5}}), vo::ERR_FAILED, "read failed"},
        {"write on a download", ds::CMD_WRITE, [&] {
             // A chunk is bytes, which the helper cannot add, so this row completes its message in
             // a lambda called on the spot.
             message m = with(r, {});
             m.insert<vo::bytes>(5, vo::bytes{1, 2});
             return m;
         }(), vo::ERR_FAILED, "write failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Err e = errOf(call(H, c.cmd, c.fields));
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
    }
    // Every failed chunk kept its session.
    EXPECT_NE(list->transfers().session(w), nullptr);
    // Checked once after the loop: the table holds no last chunk and no valid cancel, so both
    // sessions must have outlived it.
    EXPECT_NE(list->transfers().session(r), nullptr);
    // The biggest read allowed is served.
    message big = read(r, ds::MAX_READ);
    // The file has 16 bytes, far fewer than the 0xc000 asked for, so this first read is already
    // short and carries the end mark.
    EXPECT_EQ(chunk(big), "the old contents");
    EXPECT_TRUE(big.get<bool>(ds::tkey::LAST));
    // A last chunk without data fails and ends the session all the same.
    message last = with(w, {});
    last.insert<bool>(ds::tkey::LAST, true);
    EXPECT_EQ(errOf(call(H, ds::CMD_WRITE, last)).text, "cannot write - no data chunk");
    EXPECT_EQ(list->transfers().session(w), nullptr);
    // The target did not exist before, and without a completed last chunk it must not appear.
    EXPECT_FALSE(exists("up.txt"));
    EXPECT_TRUE(hiddenIn("").empty());
}

// Both parts of the identity are varied one at a time: bob has another id under the same user
// name, mallory the same id under another name. Matching only one of them must not be enough.
TEST_F(TransferTest, ASessionBelongsToItsOpener) {
    auto alice = peer(~0u, 700, "alice");
    auto bob = peer(~0u, 701, "alice");        // another peer
    auto mallory = peer(~0u, 700, "mallory");  // the same peer, another user
    u32 up = openW("shared.txt", alice);
    u32 down = openR("old.txt", alice);
    for (const auto& other : {bob, mallory}) {
        // Sent as a last chunk on purpose: if it were accepted, it would complete the file and end
        // the session, and alice's own write below would fail.
        EXPECT_EQ(errOf(write(up, "intruder", true, other)).text, "unknown session id");
        EXPECT_EQ(errOf(read(down, 4, other)).text, "unknown session id");
        EXPECT_EQ(errOf(cancel(up, other)).code, vo::ERR_NO_OBJECT);
        EXPECT_EQ(errOf(cancel(down, other)).text, "unknown session id");
    }
    EXPECT_TRUE(errOf(write(up, "mine", true, alice)).ok);
    EXPECT_EQ(content("shared.txt"), "mine");
    // The seven bytes start at the beginning of the file, so the refused reads did not move the
    // position either.
    EXPECT_EQ(chunk(read(down, 7, alice)), "the old");
}

TEST_F(TransferTest, ReadsEndAtTheFirstShortReadAndSizesRoundTrip) {
    // Reading exactly what is left gives no end mark; the next read does.
    file("ten", "0123456789");
    // Ten bytes are read with sizes 0, 10 and 10. The first two replies hold exactly what was
    // asked, so neither is short; the third gets 0 of 10 and ends the session.
    message open = this->open(ds::CMD_OPEN_READ, "ten");
    EXPECT_EQ(open.get<u32>(ds::tkey::SIZE), 10u);
    u32 id = open.get<u32>(vo::OBJ_ID);
    message a = read(id, 0);  // nothing asked, nothing read, not the end
    EXPECT_EQ(chunk(a), "");
    EXPECT_FALSE(a.has<bool>(ds::tkey::LAST));
    message b = read(id, 10);
    EXPECT_EQ(chunk(b), "0123456789");
    EXPECT_FALSE(b.has<bool>(ds::tkey::LAST));
    message c = read(id, 10);
    EXPECT_EQ(chunk(c), "");
    EXPECT_TRUE(c.get<bool>(ds::tkey::LAST));
    EXPECT_EQ(list->transfers().session(id), nullptr);
    // Up and down again, for an empty file and for whole chunks.
    for (size_t size : {size_t(0), size_t(1), size_t(0x8000), size_t(3 * 0x8000),
                        size_t(3 * 0x8000 + 1)}) {
        SCOPED_TRACE(size);
        std::string d = data(size, unsigned(size));
        u32 up = openW("rt.bin");
        // The end is tested after the chunk, so an empty file still sends one empty last chunk.
        // With 3 * 0x8000 bytes the third chunk reaches the end and is the last; no empty one
        // follows.
        for (size_t off = 0;;) {
            size_t n = std::min<size_t>(0x8000, d.size() - off);
            bool last = off + n == d.size();
            ASSERT_TRUE(errOf(write(up, d.substr(off, n), last)).ok);
            off += n;
            if (last) break;
        }
        EXPECT_EQ(content("rt.bin"), d);
        size_t calls = 0;
        EXPECT_EQ(readAll("rt.bin", 0x8000, &calls), d);
        // A size that is a multiple of the chunk needs one more, empty read: 0x8000 bytes take 2
        // calls and 3 * 0x8000 take 4. One byte more than that also takes 4, the last returning a
        // single byte.
        EXPECT_EQ(calls, size / 0x8000 + 1);
    }
    EXPECT_TRUE(hiddenIn("").empty());
}

TEST_F(TransferTest, AnUploadReplacesItsTargetOnlyWithTheLastChunk) {
    const std::string path = fs::canonical(user("old.txt")).string();
    // A mode without group and other bits, which a file created with 0666 under a usual umask
    // would not get, so the check at the end proves that the mode was carried over.
    chmod(path.c_str(), 0600);
    u32 id = openW("old.txt");
    EXPECT_TRUE(errOf(write(id, "new ", false)).ok);
    // Meanwhile the old file is whole, and the chunks sit in a hidden file.
    EXPECT_EQ(content("old.txt"), "the old contents");
    auto hidden = hiddenIn("");
    ASSERT_EQ(hidden.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix; the six
    // characters after it are random.
    EXPECT_EQ(hidden[0].rfind(".old.txt.upload-", 0), 0u) << hidden[0];
    EXPECT_TRUE(errOf(write(id, "contents", true)).ok);
    EXPECT_EQ(content("old.txt"), "new contents");
    EXPECT_TRUE(hiddenIn("").empty());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the permissions of the file it replaced
    // The session's path and bytes were listed while it was open.
    u32 again = openW("docs/new.txt");
    write(again, "12345", false);
    message all = call(H, vo::CMD_GETALL);
    auto l = all.getVector<message>(vo::OBJ_LIST);
    // Only the second upload is listed, since the first ended with its last chunk.
    ASSERT_EQ(l.size(), 1u);
    // The folder is resolved and the name added by hand, because canonical needs an existing path
    // and new.txt has not taken its name yet.
    EXPECT_EQ(l[0].get<std::string>(1), fs::canonical(user("docs")).string() + "/new.txt");
    EXPECT_EQ(l[0].get<u32>(2), 5u);
    EXPECT_EQ(l[0].get<u32>(vo::OBJ_ID), again);
}

TEST_F(TransferTest, CancelTimeOutAndAFailedLastWriteLeaveTheOldFile) {
    // Forgets the lines of the setup, so that the count below covers this test's cancel alone.
    lines.clear();
    // Cancelled.
    u32 a = openW("old.txt");
    write(a, "half", false);
    EXPECT_TRUE(errOf(cancel(a)).ok);
    EXPECT_EQ(content("old.txt"), "the old contents");
    EXPECT_TRUE(hiddenIn("").empty());
    EXPECT_EQ(countLines("canceling transfer"), 1u);
    // Timed out.
    u32 b = openW("old.txt");
    write(b, "half", false);
    // One tick past the limit; the chunk written just before started the count.
    bus->runForTicks(ds::SESSION_IDLE_TICKS + 1);
    EXPECT_EQ(list->transfers().session(b), nullptr);
    EXPECT_EQ(content("old.txt"), "the old contents");
    EXPECT_TRUE(hiddenIn("").empty());
    // The last write fails when the target became a folder meanwhile.
    u32 c = openW("becomes-dir");
    write(c, "data", false);
    // The upload was opened while nothing stood at the target, so the check in open passed. A file
    // cannot be renamed over a folder, so the failure comes from finish, after the chunk itself
    // was written.
    dir("becomes-dir/inner");
    Err e = errOf(write(c, "end", true));
    EXPECT_EQ(e.code, vo::ERR_FAILED);
    EXPECT_EQ(e.text, "write failed");
    EXPECT_EQ(list->transfers().session(c), nullptr);
    EXPECT_TRUE(hiddenIn("").empty());
    // The folder that took the place must survive with its contents.
    EXPECT_TRUE(fs::is_directory(user("becomes-dir/inner")));
    // A cancelled download removes nothing.
    u32 d = openR("old.txt");
    EXPECT_TRUE(errOf(cancel(d)).ok);
    EXPECT_EQ(content("old.txt"), "the old contents");
}

TEST_F(TransferTest, ASessionLivesEighteenThousandIdleTicks) {
    u32 id = openR("old.txt");
    message r = read(id, 4);
    EXPECT_EQ(chunk(r), "the ");
    lines.clear();
    // One tick short of the limit. The second run of 17999 brings the total since the first chunk
    // to 35998, which only a restarted count can survive; the 2 ticks after it pass the limit.
    bus->runForTicks(17999);
    ASSERT_NE(list->transfers().session(id), nullptr);
    // A successful chunk starts the count again.
    EXPECT_EQ(chunk(read(id, 4)), "old ");
    bus->runForTicks(17999);
    ASSERT_NE(list->transfers().session(id), nullptr);
    bus->runForTicks(2);
    EXPECT_EQ(list->transfers().session(id), nullptr);
    std::string path = fs::canonical(user("old.txt")).string();
    // Two chunks of 4 bytes give the 8. Comparing the whole list also shows that the time-out logs
    // one line and the reads none.
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"file " + path + " timeout, 8 bytes completed"}));
    EXPECT_EQ(errOf(read(id, 4)).text, "unknown session id");
    // A failed chunk does not keep a session alive.
    u32 w = openW("slow.txt");
    // 17000 and 1001 ticks make 18001 since the open. Had the failed write restarted the count,
    // the session would still have about 17000 ticks left at the check.
    bus->runForTicks(17000);
    message noChunk;
    noChunk.insert<u32>(vo::OBJ_ID, w);
    EXPECT_FALSE(errOf(call(H, ds::CMD_WRITE, noChunk)).ok);
    bus->runForTicks(1001);
    EXPECT_EQ(list->transfers().session(w), nullptr);
}

TEST_F(TransferTest, TheMapsOwnCommandsChangeNoSession) {
    // Sizes that are no multiple of the chunk: the first file ends with a piece of 17 bytes, the
    // second with one of 3. Different seeds make any mix-up of the two visible.
    std::string first = data(0x8000 * 2 + 17, 1), second = data(0x8000 + 3, 2);
    u32 a = openW("a.bin");
    ASSERT_TRUE(errOf(write(a, first.substr(0, 0x8000), false)).ok);
    // A refused set works on a copy of the session: the copy is destroyed
    // and must not close the live descriptor.
    message set;
    // The set names another path and a zero byte count, the two fields that a session's copy
    // carries.
    set.insert<u32>(vo::OBJ_ID, a);
    set.insert<std::string>(1, "/etc/passwd");
    set.insert<u32>(2, 0);
    EXPECT_EQ(errOf(call(H, vo::CMD_SETOBJ, set)).code, vo::ERR_NOT_SUPPORTED);
    message add;
    add.insert<std::string>(1, "x");
    EXPECT_EQ(errOf(call(H, vo::CMD_ADDOBJ, add)).code, vo::ERR_NOT_SUPPORTED);
    message rm;
    rm.insert<u32>(vo::OBJ_ID, a);
    EXPECT_EQ(errOf(call(H, vo::CMD_REMOVEOBJ, rm)).code, vo::ERR_NOT_SUPPORTED);
    // A second upload would get the descriptor number a closed one left.
    u32 b = openW("b.bin");
    ASSERT_TRUE(errOf(write(b, second.substr(0, 0x8000), false)).ok);
    // The two uploads take turns, so a chunk sent to the wrong descriptor would spoil at least one
    // of the files compared below.
    ASSERT_TRUE(errOf(write(a, first.substr(0x8000, 0x8000), false)).ok);
    ASSERT_TRUE(errOf(write(b, second.substr(0x8000), true)).ok);
    ASSERT_TRUE(errOf(write(a, first.substr(0x10000), true)).ok);
    EXPECT_EQ(content("a.bin"), first);
    EXPECT_EQ(content("b.bin"), second);
    message get;
    get.insert<u32>(vo::OBJ_ID, a);
    // The id is dead once the last chunk is written, for the standard get as well.
    EXPECT_EQ(errOf(call(H, vo::CMD_GETOBJ, get)).code, vo::ERR_NO_OBJECT);
}

TEST_F(TransferTest, SessionsAreNotifiedAsTheyOpenAndEnd) {
    message sub;
    sub.insert<u32>(vo::SYS_SUBSCRIBE_CMD, vo::CMD_OBJ_CHANGED);
    call(H, vo::CMD_SUBSCRIBE, sub);
    u32 id = openR("old.txt");
    // Lets the bus deliver what is pending before the notifications are taken.
    bus->settle();
    auto n = bus->takeNotifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(vo::OBJ_ID), id);
    // Key 2 is the byte count, still 0 because nothing has been read.
    EXPECT_EQ(n[0].get<u32>(2), 0u);
    cancel(id);
    bus->settle();
    n = bus->takeNotifications();
    ASSERT_EQ(n.size(), 1u);
    // The cancel gives exactly one notice, and it marks the session as gone instead of listing its
    // fields.
    EXPECT_EQ(n[0].get<u32>(vo::OBJ_GONE), 1u);
}

TEST_F(TransferTest, FoldersAreMadeWithoutTheSensitiveTest) {
    // The row with policy 0x50 has a good name and fails only for lack of the write policy, so
    // "new" must still be free when it is made below. The row "docs" shows that an existing folder
    // is an error.
    struct Case {
        std::optional<std::string> name;
        u32 policy;
        u32 code;
        const char* text;
    } cases[] = {
        {std::nullopt, ~0u, vo::ERR_MISSING_ARG, "no name of dir"},
        {"../up", ~0u, vo::ERR_DENIED, ""},
        {"outdir/inner", ~0u, vo::ERR_DENIED, ""},
        {"docs", ~0u, vo::ERR_FAILED, ""},
        {"no/such/parent", ~0u, vo::ERR_FAILED, ""},
        {"new", 0x50, vo::ERR_DENIED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? *c.name : "<none>");
        Err e = errOf(call(H, ds::CMD_MKDIR, c.name ? named(*c.name) : message(), peer(c.policy)));
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
    }
    // Where "../up" would have landed, one level above the user's folder.
    EXPECT_FALSE(fs::exists(root_ + "/flash/rw/up"));
    EXPECT_FALSE(fs::exists(root_ + "/outside/dir/inner"));
    // 0x90 lacks the sensitive bit 0x4000, yet the folder under keys/ below is made as well: mkdir
    // asks for the write policy only.
    EXPECT_TRUE(errOf(call(H, ds::CMD_MKDIR, named("new"), peer(0x90))).ok);
    EXPECT_TRUE(fs::is_directory(user("new")));
    EXPECT_TRUE(errOf(call(H, ds::CMD_MKDIR, named("keys/sub"), peer(0x90))).ok);
    EXPECT_TRUE(fs::is_directory(user("keys/sub")));
}

TEST_F(TransferTest, PoliciesOfTheCommands) {
    struct Case {
        u32 cmd;
        u32 needs;
    } cases[] = {
        {ds::CMD_OPEN_WRITE, 0x90}, {ds::CMD_WRITE, 0x90}, {ds::CMD_CANCEL, 0x90},
        {ds::CMD_MKDIR, 0x90},      {ds::CMD_OPEN_READ, 0x50}, {ds::CMD_READ, 0x50},
    };
    u32 w = openW("p.txt"), r = openR("old.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        // One message carries the name, a live id and a size, so that a refusal cannot be put down
        // to one of these being absent or unknown.
        message m = named("p2.txt");
        m.insert<u32>(vo::OBJ_ID, c.cmd == ds::CMD_READ ? r : w);
        m.insert<u32>(ds::tkey::SIZE, 1);
        // Removes one bit at a time. For 0x90 this gives 0, 0x80, 0x10 and 0x90 again, since 0x40
        // was not in it; the unchanged value is skipped, as it would be allowed. For 0x50 the
        // unchanged one comes from removing 0x80.
        for (u32 lacking : {0u, c.needs & ~0x10u, c.needs & ~0x80u, c.needs & ~0x40u}) {
            if (lacking == c.needs) continue;
            Err e = errOf(call(H, c.cmd, m, peer(lacking)));
            EXPECT_EQ(e.code, vo::ERR_DENIED) << lacking;
            EXPECT_EQ(e.text, "");
        }
    }
    // The denied cancels were sent with this very id and must not have ended it.
    EXPECT_NE(list->transfers().session(w), nullptr);
    // The session was opened by the default sender, so this read succeeds only because 500 is that
    // sender's id too; the policy 0x50 alone would not be enough.
    EXPECT_EQ(chunk(read(r, 3, peer(0x50, 500))), "the");
    EXPECT_NE(openR("old.txt", peer(0x50)), 0u);
}

}  // namespace
