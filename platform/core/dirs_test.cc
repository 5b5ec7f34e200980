/*
 * Checks getAllDirs on a temporary tree, with and without recursion, and its empty result for a
 * path that is missing, empty or a plain file.
 */
#include "vo/core/dirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

using namespace vo;
using DirsTest = votest::TmpRootTest;

TEST_F(DirsTest, FolderThenSortedSubFolders) {
    for (const char* d : {"/vorn/lib/snmp/b/deep", "/vorn/lib/snmp/a", "/vorn/lib/snmp/c",
                          "/vorn/lib/snmp/.hidden", "/elsewhere"})
        ASSERT_TRUE(makeDirs(d));
    ASSERT_TRUE(writeFile("/vorn/lib/snmp/plugin.so", "x"));
    // The link points to a real folder, yet it must stay out of the lists, as must the plain file
    // and the hidden folder.
    ASSERT_EQ(symlink(sysPath("/elsewhere").c_str(), sysPath("/vorn/lib/snmp/link").c_str()), 0);
    using V = std::vector<std::string>;
    EXPECT_EQ(getAllDirs("/vorn/lib/snmp", true),
              (V{"/vorn/lib/snmp", "/vorn/lib/snmp/a", "/vorn/lib/snmp/b", "/vorn/lib/snmp/b/deep",
                 "/vorn/lib/snmp/c"}));
    // The trailing slash is dropped from the results, and b/deep is absent without recursion.
    EXPECT_EQ(getAllDirs("/vorn/lib/snmp/", false),
              (V{"/vorn/lib/snmp", "/vorn/lib/snmp/a", "/vorn/lib/snmp/b", "/vorn/lib/snmp/c"}));
    EXPECT_TRUE(getAllDirs("/vorn/lib/none", true).empty());
    EXPECT_TRUE(getAllDirs("/vorn/lib/snmp/plugin.so", true).empty());
    EXPECT_TRUE(getAllDirs("", true).empty());
}
