/*
 * Checks path mapping, the file helpers and the text conversions. The SysPath tests set VO_ROOT by
 * hand and unset it at the end, since the environment belongs to the whole process. The RootTest
 * cases run below root_: helpers of the library take names without the root, while direct calls
 * such as symlink and mkdir need root_ put in front. The text cases touch no files.
 */
#include "vo/core/sys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "vo/testing/tmproot.h"

using namespace vo;

using RootTest = votest::TmpRootTest;

// An unset variable, an empty one and a lone slash must all mean no root.
TEST(SysPath, NoRootLeavesPathsAlone) {
    unsetenv("VO_ROOT");
    EXPECT_FALSE(isSandboxed());
    EXPECT_EQ(sysRoot(), "");
    EXPECT_EQ(sysPath("/ram/vornsock"), "/ram/vornsock");
    setenv("VO_ROOT", "", 1);
    EXPECT_FALSE(isSandboxed());
    EXPECT_EQ(sysPath("/vorn/store/x"), "/vorn/store/x");
    setenv("VO_ROOT", "/", 1);
    EXPECT_FALSE(isSandboxed());
    EXPECT_EQ(sysPath("/vorn/store/x"), "/vorn/store/x");
    unsetenv("VO_ROOT");
}

TEST(SysPath, RootPrefix) {
    setenv("VO_ROOT", "/tmp/vo.abc/", 1);  // a trailing slash is dropped
    EXPECT_TRUE(isSandboxed());
    EXPECT_EQ(sysRoot(), "/tmp/vo.abc");
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/vorn/store/flowtally-targets", "/tmp/vo.abc/vorn/store/flowtally-targets"},
        {"/ram/vornsock", "/tmp/vo.abc/ram/vornsock"},
        {"/dev/log3", "/tmp/vo.abc/dev/log3"},
        {"/dev/vrrp", "/tmp/vo.abc/dev/vrrp"},
        {"/var/cm/cert/a", "/tmp/vo.abc/var/cm/cert/a"},
        {"/", "/tmp/vo.abc/"},
        {"/dev/null", "/dev/null"},
        {"/dev/urandom", "/dev/urandom"},
        {"/proc/self/stat", "/proc/self/stat"},
        {"/sys/class/net", "/sys/class/net"},
        {"/system", "/tmp/vo.abc/system"},     // only /sys itself is the machine's
        {"/procfs", "/tmp/vo.abc/procfs"},
        {"relative/x", "relative/x"},
        {"", ""},
        {"/tmp/vo.abc/ram/x", "/tmp/vo.abc/ram/x"},  // already placed: idempotent
        {"/tmp/vo.abcd/x", "/tmp/vo.abc/tmp/vo.abcd/x"},
    };
    // "/tmp/vo.abcd/x" starts with the root's characters, but a "d" follows where a slash is
    // needed, so it is not taken as already placed and gets the prefix.
    for (const auto& c : cases) EXPECT_EQ(sysPath(c.in), c.out) << c.in;
    setenv("VO_ROOT", "/tmp/vo.other", 1);  // picked up without a restart
    EXPECT_EQ(sysPath("/rw/x"), "/tmp/vo.other/rw/x");
    unsetenv("VO_ROOT");
}

TEST_F(RootTest, StartedProgramsInheritTheRoot) {
    pid_t pid = fork();
    if (pid == 0) {
        // The second "sh" fills $0, which makes root_ arrive as $1 without being pasted into the
        // script, so its characters need no quoting.
        execl("/bin/sh", "sh", "-c", "test \"$VO_ROOT\" = \"$1\"", "sh", root_.c_str(), nullptr);
        // Reached only when execl fails. The status 127 fails the check in the parent, and _exit
        // keeps the child from running the exit handlers it inherited.
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(RootTest, FileHelpers) {
    // writeFile creates the file but not its folder.
    EXPECT_FALSE(writeFile("/rw/a/b.txt", "x"));  // no folder
    ASSERT_TRUE(makeDirs("/rw/a"));
    // A folder that is already there counts as success.
    EXPECT_TRUE(makeDirs("/rw/a"));
    ASSERT_TRUE(writeFile("/rw/a/b.txt", "hello"));
    EXPECT_EQ(slurp("/rw/a/b.txt"), "hello");
    ASSERT_TRUE(writeFile("/rw/a/b.txt", "hi"));  // truncates
    EXPECT_EQ(slurp("/rw/a/b.txt"), "hi");
    std::string got;
    EXPECT_TRUE(readFile("/rw/a/b.txt", got));
    EXPECT_EQ(got, "hi");
    EXPECT_TRUE(fileExists("/rw/a/b.txt"));
    EXPECT_TRUE(fileExists("/rw/a/b.txt", R_OK));
    EXPECT_FALSE(fileExists("/rw/a/none"));
    // A final symlink is not followed by writeFile.
    ASSERT_EQ(symlink((root_ + "/rw/a/b.txt").c_str(), (root_ + "/rw/a/link").c_str()), 0);
    // The open itself fails on the link, before anything is truncated, so the target must still
    // hold "hi".
    EXPECT_FALSE(writeFile("/rw/a/link", "evil"));
    EXPECT_EQ(slurp("/rw/a/b.txt"), "hi");
    put("/vorn/bin/prog", "#!");
    // The first folder has no such file and is passed over; the result is the name without root_.
    EXPECT_EQ(findFile("prog", {"/vorn/lib", "/vorn/bin"}), "/vorn/bin/prog");
    EXPECT_EQ(findFile("prog", {"/vorn/lib"}), "");
    EXPECT_EQ(findFile("/vorn/bin/prog", {}), "/vorn/bin/prog");
}

TEST_F(RootTest, LsdirListsEntriesBelowAFolderWithoutFollowingLinks) {
    put("/var/x/a", "1");
    put("/var/x/sub/b", "22");
    put("/var/x/sub/deeper/c", "");
    ASSERT_EQ(mkdir((root_ + "/var/x/empty").c_str(), 0700), 0);
    ASSERT_EQ(symlink((root_ + "/var/x/sub").c_str(), (root_ + "/var/x/linkdir").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", (root_ + "/var/x/dangling").c_str()), 0);
    // readdir promises no order, so results are sorted before they are compared.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    using V = std::vector<std::string>;
    // Both links are listed as files, the dangling one too, and nothing shows up below linkdir
    // although its target holds entries.
    EXPECT_EQ(sorted(lsdir("/var/x", true, false)),
              (V{"/var/x/a", "/var/x/dangling", "/var/x/linkdir", "/var/x/sub/b", "/var/x/sub/deeper/c"}));
    EXPECT_EQ(sorted(lsdir("/var/x/", false, true)),
              (V{"/var/x/empty", "/var/x/sub", "/var/x/sub/deeper"}));
    // Five files and links plus three folders.
    EXPECT_EQ(sorted(lsdir("/var/x", true, true)).size(), 8u);
    // A plain file can't be opened as a folder, so it gives the same empty list as a missing path.
    EXPECT_TRUE(lsdir("/var/x/a", true, true).empty());  // no folder
    EXPECT_TRUE(lsdir("/var/none", true, true).empty());
}

TEST(Text, U2hex) {
    EXPECT_EQ(u2hex(0), "0");
    EXPECT_EQ(u2hex(10), "a");
    EXPECT_EQ(u2hex(255), "ff");
    EXPECT_EQ(u2hex(0x1000), "1000");
    // The highest bit is set here: the value must print as unsigned, with eight digits and no
    // sign.
    EXPECT_EQ(u2hex(0xfffffff6), "fffffff6");
}

TEST(Text, Hexdump) {
    const unsigned char d[] = {0x4d, 0x32, 0x00, 0xff};
    EXPECT_EQ(hexdump(d, 4, 0x20000000), "4d3200ff");
    EXPECT_EQ(hexdump(bytes{}, 0x20000000), "");
    std::string h = hexdump(d, 4);
    // 17 characters are the five of "0000:" and three for each of the four bytes.
    EXPECT_EQ(h.substr(0, 17), "0000: 4d 32 00 ff");
    EXPECT_NE(h.find("M2.."), std::string::npos);
    // 33 bytes fill two lines and put one byte on a third, whose offset is 32, printed as 0020.
    bytes big(33, 'a');
    std::string hb = hexdump(big);
    EXPECT_EQ(std::count(hb.begin(), hb.end(), '\n'), 3);
    EXPECT_NE(hb.find("0020: 61"), std::string::npos);
}

// The last case has a zero byte, hence the explicit length 3, and its groups 0, 15, 63 and 62
// reach the final two characters of the alphabet.
TEST(Text, Base64) {
    struct {
        std::string plain, enc;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.plain), c.enc);
        bytes out;
        ASSERT_TRUE(base64Decode(c.enc, out)) << c.enc;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
    }
    bytes out;
    EXPECT_TRUE(base64Decode("Zm9v\nYmFy\r\n", out));  // line breaks are skipped
    EXPECT_EQ(std::string(out.begin(), out.end()), "foobar");
    // In order: a length that is no multiple of four, a character outside the alphabet, padding in
    // second place, padding before the last group, and padding followed by a character.
    for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zg==Zg==", "Zm=v"}) {
        EXPECT_FALSE(base64Decode(bad, out)) << bad;
        EXPECT_TRUE(out.empty());
    }
}
