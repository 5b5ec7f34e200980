// Test support for the file manager's unit tests: the program's loop in the
// test's process under a sandbox root with a user root of its own, driven
// through a bus double, with every line of topic 72 caught.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doclog.h"
#include "filelist.h"
#include "vo/bus/error.h"
#include "vo/core/log.h"
#include "vo/core/userfile.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

namespace shelftest {

namespace fs = std::filesystem;
using vo::message;
using vo::u32;
using vo::u64;

inline vo::test::Sender peer(u32 policy, u32 id = 600, const std::string& user = "") {
    vo::test::Sender s;
    s.path = {id};
    s.policy = policy;
    s.user = user;
    return s;
}

struct Err {
    u32 code = 0;
    std::string text;
    bool ok = true;
};
// A reply that is no error gives ok = true; for an error, isError() fills code and text through
// the pointers.
inline Err errOf(const message& m) {
    Err e;
    e.ok = !vo::isError(m, &e.code, &e.text);
    return e;
}

// Fixture that runs the file list and its bus double in one process. SetUp() builds root, log
// sink, list and bus in that order, and the request helpers all go through call(), so they work
// only once SetUp() has made the bus.
class ShelfTest : public votest::TmpRootTest {
protected:
    ShelfTest() : TmpRootTest("vo.shelf.") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        // Links the tests make must lead to the same canonical names the
        // program computes.
        root_ = fs::canonical(root_).string();
        // The base class set VO_ROOT to the path as mkdtemp made it, so it is set again. If /tmp
        // were a link to /var/tmp, both root_ and VO_ROOT would now begin with /var/tmp.
        setenv("VO_ROOT", root_.c_str(), 1);
        fs::create_directories(user());
        vo::setLogSink([this](const vo::LogLine& l) {
            if (l.topic == docshelf::DOCSHELF_TOPIC) lines.push_back(l.text);
        });
        // An override may use file(), dir() and rules() here, but not call(): list and bus are
        // still null.
        before();
        list = std::make_unique<docshelf::FileList>();
        // The double keeps working on *list, so the list must exist first. It is attached before
        // start() so that it is there for what the list sends while starting.
        bus = std::make_unique<vo::test::BusDouble>(*list);
        list->start();
        bus->settle();
    }
    void TearDown() override {
        // Reverse order of SetUp(): the bus goes before the list it was built on. The sink is
        // cleared after both, as it captures this and must not outlive the fixture.
        bus.reset();
        list.reset();
        vo::setLogSink({});
        TmpRootTest::TearDown();
    }
    virtual void before() {}

    // The user root and a path below it.
    std::string user(const std::string& rel = "") const {
        // user("a/b") gives root_ + "/flash/rw/user/a/b"; an empty rel gives the user root without
        // a trailing slash.
        return root_ + "/flash/rw/user" + (rel.empty() ? "" : "/" + rel);
    }
    // Replaces the whole content of an existing file. A failed assertion leaves only this helper,
    // so the test itself goes on.
    void file(const std::string& rel, const std::string& data) {
        fs::create_directories(fs::path(user(rel)).parent_path());
        int fd = ::open(user(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        ::close(fd);
    }
    void dir(const std::string& rel) { fs::create_directories(user(rel)); }
    std::string content(const std::string& rel) {
        std::string out;
        int fd = ::open(user(rel).c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        ::close(fd);
        return out;
    }
    bool exists(const std::string& rel) const {
        // symlink_status() does not follow a final link, so a dangling link counts as existing.
        return fs::exists(fs::symlink_status(user(rel)));
    }
    void rules(const std::string& text) {
        fs::create_directories(root_ + "/vorn/etc");
        std::string f = root_ + "/vorn/etc/sensitive_files";
        ::unlink(f.c_str());
        put("/vorn/etc/sensitive_files", text);
    }
    // The entry id of a path as the program computes it.
    u32 idOf(const std::string& path) const {
        struct stat st;
        // lstat() takes the link itself, not its target; 0 means the path could not be examined.
        if (lstat(path.c_str(), &st) != 0) return 0;
        return docshelf::entryId(st);
    }
    // Here links are resolved first, so a link yields the id of its target. A path that does not
    // exist makes canonical() throw.
    u32 idOfUser(const std::string& rel) const { return idOf(fs::canonical(user(rel)).string()); }

    // A request answered (fails the test when no reply comes).
    message call(const vo::Path& to, u32 cmd, message fields = {},
                 const vo::test::Sender& from = vo::test::Sender()) {
        auto r = bus->call(to, cmd, std::move(fields), from);
        EXPECT_TRUE(r.has_value()) << "no reply to command " << cmd;
        // The expectation above does not stop the test, so the caller gets an ordinary error
        // message to work with.
        return r ? *r : vo::errorMsg(vo::ERR_TIMEOUT, "no reply");
    }
    // Every entry, through get-all batches, in order.
    std::vector<message> listAll(u32 flags = vo::FLAGS_DEFAULT, u32 maxCount = 0,
                                 const vo::test::Sender& from = vo::test::Sender(),
                                 std::vector<size_t>* batches = nullptr) {
        std::vector<message> all;
        // ID_NONE stands for the first request, which carries no OBJ_CONTINUE.
        u32 cont = vo::ID_NONE;
        // The bound ends the loop even if every reply asks to continue.
        for (int guard = 0; guard < 100000; guard++) {
            message req;
            req.insert<u32>(vo::OBJ_FLAGS, flags);
            if (maxCount) req.insert<u32>(vo::OBJ_MAX_COUNT, maxCount);
            if (cont != vo::ID_NONE) req.insert<u32>(vo::OBJ_CONTINUE, cont);
            message r = call({}, vo::CMD_GETALL, req, from);
            EXPECT_FALSE(vo::isError(r)) << vo::getError(r);
            if (vo::isError(r)) break;
            auto l = r.getVector<message>(vo::OBJ_LIST);
            // Replies of 2, 2 and 1 entries add 2, 2, 1 here and leave five messages in `all`.
            if (batches) batches->push_back(l.size());
            all.insert(all.end(), l.begin(), l.end());
            if (!r.has<u32>(vo::OBJ_CONTINUE)) break;
            cont = r.get<u32>(vo::OBJ_CONTINUE);
        }
        return all;
    }
    // The first match, or null. The pointer leads into `all`, so keep that vector alive and
    // unchanged while using it; the result of listAll() needs a variable of its own.
    static const message* byName(const std::vector<message>& all, const std::string& name) {
        for (const message& m : all)
            if (m.get<std::string>(vo::OBJ_NAME) == name) return &m;
        return nullptr;
    }
    message getObj(u32 id, u32 flags = vo::FLAGS_DEFAULT,
                   const vo::test::Sender& from = vo::test::Sender()) {
        message req;
        req.insert<u32>(vo::OBJ_ID, id);
        req.insert<u32>(vo::OBJ_FLAGS, flags);
        return call({}, vo::CMD_GETOBJ, req, from);
    }
    message setObj(u32 id, message fields, const vo::test::Sender& from = vo::test::Sender()) {
        fields.insert<u32>(vo::OBJ_ID, id);
        return call({}, vo::CMD_SETOBJ, fields, from);
    }
    message removeObj(u32 id, const vo::test::Sender& from = vo::test::Sender()) {
        message req;
        req.insert<u32>(vo::OBJ_ID, id);
        return call({}, vo::CMD_REMOVEOBJ, req, from);
    }
    void subscribe(const vo::test::Sender& from = vo::test::Sender(), u32 flags = 5) {
        message m;
        m.insert<u32>(vo::SYS_SUBSCRIBE_CMD, vo::CMD_OBJ_CHANGED);
        m.insert<u32>(vo::OBJ_FLAGS, flags);
        call({}, vo::CMD_SUBSCRIBE, m, from);
    }
    void unsubscribe(const vo::test::Sender& from = vo::test::Sender()) {
        message m;
        m.insert<u32>(vo::SYS_SUBSCRIBE_CMD, vo::CMD_OBJ_CHANGED);
        call({}, vo::CMD_UNSUBSCRIBE, m, from);
    }
    // Runs the loop past the refresh that pending inotify events cause.
    void settleChanges() {
        bus->settle();
        // The 5 extra ticks carry the loop beyond the end of a refresh delay that began during
        // settle().
        bus->runForTicks(docshelf::REFRESH_TICKS + 5);
    }
    // The ids notified since the last take, and whether each said gone.
    std::vector<std::pair<u32, bool>> takeChanges() {
        std::vector<std::pair<u32, bool>> v;
        // Repeated ids are kept in order, so an entry notified twice appears twice.
        for (const message& n : bus->takeNotifications())
            v.push_back({n.get<u32>(vo::OBJ_ID), n.get<u32>(vo::OBJ_GONE) == 1});
        return v;
    }
    // SYS_CTRL_ARG of every SETUP the loop sent, in order.
    std::vector<u32> setups() const {
        std::vector<u32> v;
        for (const message& m : bus->controls())
            if (m.get<u32>(vo::SYS_CTRL) == vo::SETUP) v.push_back(m.get<u32>(vo::SYS_CTRL_ARG));
        return v;
    }
    std::vector<std::string> takeLines() {
        std::vector<std::string> v;
        // The swap leaves `lines` empty, so countLines() afterwards sees only newer lines.
        v.swap(lines);
        return v;
    }
    size_t countLines(const std::string& prefix) const {
        size_t n = 0;
        // Matches at the start only: "scan" counts "scan done" but not "rescan". An empty prefix
        // counts every line.
        for (const auto& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) n++;
        return n;
    }

    std::vector<std::string> lines;
    // Declared between lines and bus on purpose: members are destroyed in reverse, so the bus goes
    // first and lines outlives the list.
    std::unique_ptr<docshelf::FileList> list;
    std::unique_ptr<vo::test::BusDouble> bus;
};

}  // namespace shelftest
