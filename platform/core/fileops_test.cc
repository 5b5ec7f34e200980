#include "vo/core/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

namespace fs = std::filesystem;

namespace {

class FileOpsTest : public votest::TmpRootTest {
protected:
    FileOpsTest() : TmpRootTest("vo.fops.") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        fs::create_directories(root_ + "/u/d");
        fs::create_directories(root_ + "/outside");
        put("/u/a.txt", "alpha");
        put("/outside/secret", "outside");
    }
    std::string p(const std::string& rel) { return root_ + rel; }
    void rules(const std::string& text) {
        // A new inode each time, as an editor writes it.
        std::string f = root_ + "/vorn/etc/sensitive_files";
        fs::create_directories(root_ + "/vorn/etc");
        ::unlink(f.c_str());
        put("/vorn/etc/sensitive_files", text);
    }
};

TEST_F(FileOpsTest, OpenRefusesLinksAnywhereOnThePath) {
    fs::create_directory_symlink(root_ + "/outside", root_ + "/u/out");
    fs::create_symlink(root_ + "/outside/secret", root_ + "/u/link");
    int fd = vo::openNoLinks(p("/u/a.txt"), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const char* rel : {"/u/out/secret", "/u/link"}) {
        errno = 0;
        EXPECT_EQ(vo::openNoLinks(p(rel), O_RDONLY), -1) << rel;
        EXPECT_EQ(errno, ELOOP) << rel;
    }
    // Creating through a link fails too and creates nothing.
    EXPECT_EQ(vo::openNoLinks(p("/u/out/new"), O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_FALSE(fs::exists(root_ + "/outside/new"));
    // Relative paths are refused outright.
    EXPECT_EQ(vo::openNoLinks("u/a.txt", O_RDONLY), -1);
}

TEST_F(FileOpsTest, OpenRegularRefusesFifosFoldersAndLinksWithoutBlocking) {
    ASSERT_EQ(mkfifo(p("/u/fifo").c_str(), 0644), 0);
    fs::create_symlink(root_ + "/u/a.txt", root_ + "/u/alias");
    for (const char* rel : {"/u/fifo", "/u/d", "/u/alias", "/u/none"})
        for (int flags : {O_RDONLY, O_WRONLY}) {
            if (std::string(rel) == "/u/d" && flags == O_WRONLY) continue;  // EISDIR anyway
            EXPECT_EQ(vo::openRegular(p(rel), flags), -1) << rel << " " << flags;
        }
    int fd = vo::openRegular(p("/u/a.txt"), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

TEST_F(FileOpsTest, RenameNeverReplaces) {
    put("/u/b.txt", "beta");
    fs::create_symlink(root_ + "/nowhere", root_ + "/u/dangling");
    for (const char* target : {"/u/b.txt", "/u/d", "/u/dangling"}) {
        EXPECT_EQ(vo::renameNoReplace(p("/u/a.txt"), p(target)), -1) << target;
        EXPECT_EQ(errno, EEXIST) << target;
    }
    EXPECT_EQ(slurp("/u/b.txt"), "beta");
    EXPECT_EQ(vo::renameNoReplace(p("/u/a.txt"), p("/u/d/a.txt")), 0);
    EXPECT_EQ(slurp("/u/d/a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(root_ + "/u/a.txt"));
    // A folder on the way to the target that is a link is refused.
    fs::create_directory_symlink(root_ + "/outside", root_ + "/u/out");
    EXPECT_EQ(vo::renameNoReplace(p("/u/d/a.txt"), p("/u/out/a.txt")), -1);
    EXPECT_FALSE(fs::exists(root_ + "/outside/a.txt"));
}

TEST_F(FileOpsTest, CopyCreatesExclusivelyAndKeepsTheMode) {
    chmod(p("/u/a.txt").c_str(), 0640);
    ASSERT_TRUE(vo::copyFile(p("/u/a.txt"), p("/u/d/c.txt")));
    EXPECT_EQ(slurp("/u/d/c.txt"), "alpha");
    struct stat st;
    ASSERT_EQ(stat(p("/u/d/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // An existing target is left as it is.
    put("/u/b.txt", "beta");
    EXPECT_FALSE(vo::copyFile(p("/u/a.txt"), p("/u/b.txt")));
    EXPECT_EQ(slurp("/u/b.txt"), "beta");
    // A link as target (even dangling) is not written through.
    fs::create_symlink(root_ + "/outside/made", root_ + "/u/trap");
    EXPECT_FALSE(vo::copyFile(p("/u/a.txt"), p("/u/trap")));
    EXPECT_FALSE(fs::exists(root_ + "/outside/made"));
    // Sources that are not regular files, or links, are refused and leave
    // no target behind.
    ASSERT_EQ(mkfifo(p("/u/fifo").c_str(), 0644), 0);
    fs::create_symlink(root_ + "/outside/secret", root_ + "/u/link");
    for (const char* src : {"/u/fifo", "/u/d", "/u/link", "/u/none"}) {
        EXPECT_FALSE(vo::copyFile(p(src), p("/u/copy"))) << src;
        EXPECT_FALSE(fs::exists(root_ + "/u/copy")) << src;
    }
    // A large file comes over whole.
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); i += 4099) big[i] = char('a' + i % 26);
    put("/u/big", big);
    ASSERT_TRUE(vo::copyFile(p("/u/big"), p("/u/big2")));
    EXPECT_EQ(slurp("/u/big2"), big);
}

TEST_F(FileOpsTest, DeleteNodeNeverFollowsLinks) {
    fs::create_directories(root_ + "/u/tree/x/y");
    put("/u/tree/x/y/f", "f");
    put("/u/tree/g", "g");
    fs::create_directory_symlink(root_ + "/outside", root_ + "/u/tree/x/out");
    fs::create_symlink(root_ + "/outside/secret", root_ + "/u/tree/filelink");
    ASSERT_EQ(mkfifo(p("/u/tree/fifo").c_str(), 0644), 0);
    EXPECT_TRUE(vo::deleteNode(p("/u/tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/u/tree")));
    EXPECT_EQ(slurp("/outside/secret"), "outside");
    // A link given as the path: the link goes, its target stays.
    fs::create_directory_symlink(root_ + "/outside", root_ + "/u/out");
    EXPECT_TRUE(vo::deleteNode(p("/u/out")));
    EXPECT_EQ(slurp("/outside/secret"), "outside");
    // A plain file; a path that is not there.
    EXPECT_TRUE(vo::deleteNode(p("/u/a.txt")));
    EXPECT_FALSE(vo::deleteNode(p("/u/a.txt")));
}

TEST_F(FileOpsTest, SensitiveRulesMatchCanonicalPaths) {
    EXPECT_FALSE(vo::isSensitiveFile(p("/u/a.txt")));  // no rules file
    rules("# sensitive files\n"
          "\n"
          "  /u/*.backup  \n"
          "/u/keys/\n"
          "/u/exact.txt\n"
          "relative/ignored\n");
    struct Case {
        const char* rel;
        bool sensitive;
    } cases[] = {
        {"/u/x.backup", true},      {"/u/d/deep/x.backup", true}, {"/u/x.backup.txt", false},
        {"/u/keys", true},          {"/u/keys/a", true},          {"/u/keys/a/b", true},
        {"/u/keysx", false},        {"/u/exact.txt", true},       {"/u/exact.txt2", false},
        {"/u/d/exact.txt", false},  {"/u/a.txt", false},          {"/relative/ignored", false},
    };
    for (const Case& c : cases) EXPECT_EQ(vo::isSensitiveFile(p(c.rel)), c.sensitive) << c.rel;
    // The same rule matches the path as a system path, and wildcard folder
    // rules cover what is below.
    EXPECT_TRUE(vo::isSensitiveFile("/u/keys/a"));
    rules("/u/*/private/\n");
    EXPECT_TRUE(vo::isSensitiveFile(p("/u/d/private/file")));
    EXPECT_FALSE(vo::isSensitiveFile(p("/u/keys/a")));  // the new rules replaced the old
    rules("");
    EXPECT_FALSE(vo::isSensitiveFile(p("/u/d/private/file")));
}

TEST_F(FileOpsTest, RulesBehindALinkedRootMatchTheCanonicalPath) {
    // The rule names the user root through a link; paths arrive resolved.
    fs::create_directory_symlink(root_ + "/u", root_ + "/user");
    rules("/user/*.key\n");
    EXPECT_TRUE(vo::isSensitiveFile(p("/u/d/id.key")));
}

TEST_F(FileOpsTest, HoldsSensitiveLooksBelowFoldersButNotThroughLinks) {
    fs::create_directories(root_ + "/u/t/inner");
    put("/u/t/inner/k.backup", "k");
    fs::create_directories(root_ + "/u/clean");
    put("/u/clean/plain", "p");
    put("/outside/o.backup", "o");
    fs::create_directory_symlink(root_ + "/outside", root_ + "/u/clean/out");
    rules("/u/*.backup\n/outside/*.backup\n");
    EXPECT_TRUE(vo::holdsSensitiveFile(p("/u/t")));
    EXPECT_TRUE(vo::holdsSensitiveFile(p("/u/t/inner/k.backup")));
    EXPECT_FALSE(vo::holdsSensitiveFile(p("/u/clean")));
    EXPECT_FALSE(vo::holdsSensitiveFile(p("/u/clean/plain")));
}

}  // namespace
