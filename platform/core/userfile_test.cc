#include "vo/core/userfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

using namespace vo;

namespace {

class UserFileTest : public votest::TmpRootTest {
protected:
    std::string root, disk, usb;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        ASSERT_TRUE(makeDirs(USER_ROOT));
        ASSERT_TRUE(makeDirs("/flash/rw/disk/music"));
        ASSERT_TRUE(makeDirs("/ram/disks/usb1/docs"));
        ASSERT_TRUE(makeDirs(std::string(USER_ROOT) + "/real/sub"));
        ASSERT_TRUE(writeFile(std::string(USER_ROOT) + "/file.txt", "x"));
        root = userRootPath();
        disk = sysPath("/flash/rw/disk");
        usb = sysPath("/ram/disks/usb1");
        link("/etc", "etc");
        link("..", "up");
        link("real", "alias");
        link(disk, "flash");
        link(usb, "usb");
        link(sysPath("/ram/disks"), "alldisks");
        link("loop2", "loop1");
        link("loop1", "loop2");
        link("/etc/newfile", "dangling-out");
        link("made-later", "dangling-in");
        link("real/../../x", "climb");
        ASSERT_EQ(symlink("/etc", (usb + "/evil").c_str()), 0);
        ASSERT_EQ(symlink("../usb1/docs", (usb + "/back").c_str()), 0);
    }
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
    }
};

}  // namespace

TEST_F(UserFileTest, NamesMapUnderTheRoot) {
    struct Case {
        std::string name, want;  // want relative to root ("=" prefix: absolute)
    } cases[] = {
        {"/", ""},
        {"file.txt", "/file.txt"},
        {"/file.txt", "/file.txt"},
        {"real//sub/", "/real/sub"},
        {"new/file", "/new/file"},       // not there yet: kept as given
        {"alias/sub/f", "/real/sub/f"},  // a link that stays inside
        {"dangling-in", "/made-later"},
        {".hidden", "/.hidden"},
        {"a..b", "/a..b"},
    };
    for (const Case& c : cases) EXPECT_EQ(lookupUserFile(c.name), root + c.want) << c.name;
}

TEST_F(UserFileTest, DiskRootsAreReachableThroughTheirLinks) {
    EXPECT_EQ(lookupUserFile("flash"), disk);
    EXPECT_EQ(lookupUserFile("flash/music/a.mp3"), disk + "/music/a.mp3");
    EXPECT_EQ(lookupUserFile("usb/docs"), usb + "/docs");
    EXPECT_EQ(lookupUserFile("usb/back/x"), usb + "/docs/x");
    EXPECT_EQ(lookupUserFile("alldisks/usb1"), usb);
}

TEST_F(UserFileTest, RefusedNames) {
    std::string nul("a");
    nul += '\0';
    nul += "b";
    const std::string refused[] = {
        "",
        "..",
        "../x",
        "a/../../x",
        "real/../file.txt",  // no ".." at all, even one that stays inside
        "./file.txt",
        nul,
        std::string(256, 'n'),  // component too long
        std::string(MAX_USER_NAME + 1, 'a'),
        "etc",  // a link to /etc
        "etc/passwd",
        "up",  // a link to the parent of the root
        "up/x",
        "climb",     // a link whose target climbs out
        "alldisks",  // /ram/disks itself is no disk root
        "usb/evil",  // a link on a disk leading out of it
        "usb/evil/passwd",
        "loop1",         // a loop of links
        "dangling-out",  // a dangling link that would create outside
        "file.txt/x",    // a file is no folder
    };
    for (const std::string& n : refused) EXPECT_EQ(lookupUserFile(n), "") << "name \"" << n << "\"";
    // Long but fine.
    std::string deep;
    for (int i = 0; i < 3; i++) deep += "/" + std::string(255, 'd');
    EXPECT_EQ(lookupUserFile(deep), root + deep);
}
