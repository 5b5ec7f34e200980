// Test support only: never include this from library or program code.
//
// Runs an independent reference written in Python (Debian's python3) over
// an input file that a test wrote, and hands back what it printed.  The
// script's path is relative to the source tree (VO_SOURCE_DIR, set by
// CTest, else the tree this header lies in).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vo::test {

inline std::string sourcePath(const std::string& rel) {
    const char* s = std::getenv("VO_SOURCE_DIR");
    std::filesystem::path root = s && *s ? std::filesystem::path(s)
                                         : std::filesystem::path(__FILE__).parent_path() / "../../../..";
    return (root / rel).lexically_normal().string();
}

// Runs `python3 <script> <input>`, removes the input, and expects exit 0
// and "ok" in the output (the output is shown otherwise).
inline void expectOracleAgrees(const std::string& script, const std::string& input) {
    std::string cmd = "/usr/bin/python3 " + sourcePath(script) + " " + input + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) text += buf;
    int st = pclose(p);
    std::filesystem::remove(input);
    ASSERT_TRUE(WIFEXITED(st)) << text;
    EXPECT_EQ(WEXITSTATUS(st), 0) << text;
    EXPECT_NE(text.find("ok"), std::string::npos) << text;
}

}  // namespace vo::test
