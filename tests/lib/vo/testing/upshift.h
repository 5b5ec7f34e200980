// Test fixture of the converter's unit tests: a sandbox root with the
// folders the converter uses, its output streams captured, stores written
// from typed-record text and read back as messages or canonical text.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "io.h"
#include "recordtext.h"
#include "state.h"
#include "tables.h"
#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

namespace upshift::test {

class ConverterTest : public votest::TmpRootTest {
protected:
    ConverterTest() : TmpRootTest("upshift-test-") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        vo::makeDirs("/vorn/store");
        vo::makeDirs("/flash");
        vo::makeDirs("/rw");
        db().closeAll();
        resetState();
        setStreams(&out_, &err_);
    }
    void TearDown() override {
        setStreams(nullptr, nullptr);
        db().closeAll();
        db().setWriteHook(nullptr);
        TmpRootTest::TearDown();
    }

    // Writes the stores of a typed-record text.
    void stores(const std::string& text) {
        std::vector<rectext::StoreText> st;
        std::string error;
        ASSERT_TRUE(rectext::parse(text, st, error)) << error;
        db().closeAll();
        ASSERT_TRUE(rectext::load(st));
    }
    // One record parsed from "{ fields }".
    static message rec(const std::string& fields) {
        std::vector<rectext::StoreText> st;
        std::string error;
        EXPECT_TRUE(rectext::parse("store /x record 1 " + fields, st, error)) << error;
        return st.empty() ? message() : st[0].records[1];
    }
    // Canonical text of one store ("" when it holds nothing).
    std::string dump(const std::string& path) {
        db().closeAll();
        std::map<u32, message> recs;
        vo::Store(path).forEach([&](u32 id, const message& m) { recs[id] = m; });
        return recs.empty() ? "" : rectext::dumpStore(vo::Store::resolve(path), recs);
    }
    // The store holds exactly these records (typed-record text of records
    // only); compared as canonical text.
    void expectStore(const std::string& path, const std::string& records) {
        std::vector<rectext::StoreText> st;
        std::string error;
        ASSERT_TRUE(rectext::parse("store " + vo::Store::resolve(path) + "\n" + records, st, error)) << error;
        std::string want = st[0].records.empty() ? "" : rectext::dumpStore(st[0].path, st[0].records);
        EXPECT_EQ(dump(path), want) << path;
    }
    // One converter pass as the converter runs it: the routing VRFs of the
    // store loaded, f's writes in one group committed at the end.
    template <class F>
    void run(F f) {
        state().routingVrfs.loadStore(path::kV6Vrf, 51);
        db().beginGroup();
        f();
        db().commitAll();
    }
    static std::string text(const message& m) { return rectext::dumpMessage(m); }
    std::string takeOut() {
        std::string s = out_.str();
        out_.str("");
        return s;
    }
    std::string takeErr() {
        std::string s = err_.str();
        err_.str("");
        return s;
    }

    std::ostringstream out_, err_;
};

}  // namespace upshift::test
