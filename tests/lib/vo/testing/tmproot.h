// Test support only: never include this from library or program code.
//
// A fresh sandbox root for a test: a new folder /tmp/<prefix>XXXXXX with
// VO_ROOT pointing at it, so that every vo::sysPath() of the code under
// test lands inside it.  Header-only; needs GoogleTest for the fixture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace votest {

// Makes the folder and points VO_ROOT at it; "" when mkdtemp fails.
inline std::string makeTmpRoot(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data())) return "";
    setenv("VO_ROOT", tmpl.c_str(), 1);
    return tmpl;
}

// Unsets VO_ROOT and removes `root` with everything in it; the error, if
// the removal failed.
inline std::error_code removeTmpRoot(const std::string& root) {
    unsetenv("VO_ROOT");
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
    return ec;
}

// A fixture with its own sandbox root in root_.  A fixture that sets up
// more calls TmpRootTest::SetUp() first (ASSERT_NO_FATAL_FAILURE) and
// TmpRootTest::TearDown() last.
class TmpRootTest : public ::testing::Test {
protected:
    explicit TmpRootTest(std::string prefix = "vo.") : prefix_(std::move(prefix)) {}

    void SetUp() override {
        root_ = makeTmpRoot(prefix_);
        ASSERT_FALSE(root_.empty()) << "mkdtemp: " << strerror(errno);
    }
    void TearDown() override {
        std::error_code ec = removeTmpRoot(root_);
        EXPECT_FALSE(ec) << "removing " << root_ << ": " << ec.message();
    }

    // Writes a file under the root, by its path below the root
    // (folders made as needed).
    void put(const std::string& rel, const std::string& text) {
        std::string p = root_ + rel;
        std::error_code ec;
        std::filesystem::create_directories(p.substr(0, p.rfind('/')), ec);
        ASSERT_FALSE(ec) << p << ": " << ec.message();
        FILE* f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr) << p;
        fputs(text.c_str(), f);
        fclose(f);
    }
    // A file under the root, "<missing>" when it cannot be read.
    std::string slurp(const std::string& rel) {
        std::string out;
        FILE* f = fopen((root_ + rel).c_str(), "r");
        if (!f) return "<missing>";
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }

    std::string root_;

private:
    std::string prefix_;
};

}  // namespace votest
