// Test fixture of the libvocfg unit tests: a temporary sandbox root (so
// every store lives under it) and a capture of the undo records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vo/testing/busdouble.h"
#include "vo/testing/probe.h"
#include "vo/bus/handler.h"
#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

namespace cfgtest {

using vo::u32;

using Undo = vo::test::UndoRecord;

class SandboxTest : public votest::TmpRootTest {
protected:
    SandboxTest() : TmpRootTest("vocfg-test-") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        vo::makeDirs("/vorn/store");
        undos.clear();
        vo::setUndoSink(
            [this](const vo::message& req, const vo::message& inv, const std::string& text) {
                undos.push_back({req, inv, text});
            });
    }
    void TearDown() override {
        vo::setUndoSink(nullptr);
        TmpRootTest::TearDown();
    }

    static vo::message req(u32 cmd, std::initializer_list<std::pair<u32, u32>> u32s = {}) {
        vo::message m;
        m.insert<u32>(vo::SYS_COMMAND, cmd);
        for (auto& [k, v] : u32s) m.insert<u32>(k, v);
        return m;
    }
    static u32 errCode(const vo::message& m) {
        u32 code = 0;
        return vo::isError(m, &code) ? code : 0;
    }

    std::vector<Undo> undos;
};

}  // namespace cfgtest
