// Test support for the resolver's unit tests: the whole program's loop in
// the test's process under a sandbox root, driven through a bus double,
// with every line of topic 65 caught.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resolver_looper.h"
#include "vo/bus/error.h"
#include "vo/core/log.h"
#include "vo/core/sys.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

namespace rtest {

using vo::message;
using vo::u32;

inline vo::IPAddr v4(const char* s) { return *vo::IPAddr::parse(s); }
inline vo::IPAddr6 v6(const char* s) { return *vo::IPAddr6::parse(s); }
inline ServerEntry entry(const char* a4, const char* a6 = "::", u32 flags = 0) {
    ServerEntry e;
    e.ipv4 = v4(a4);
    e.ipv6 = v6(a6);
    e.flags = flags;
    return e;
}

// The message without its system keys (0xff00xx): what a reply says.
inline message fields(const message& m) {
    message out;
    for (const auto& [tid, v] : m)
        if ((vo::keyOf(tid) & 0xffff00) != 0xff0000) out.set(tid, v);
    return out;
}

// A sender without any policy bit, and one with exactly `bits`.
inline vo::test::Sender withPolicy(u32 bits) {
    vo::test::Sender s;
    s.path = {600};
    s.policy = bits;
    return s;
}

// The program's loop after its start (ResolverLooper::setup) under a fresh
// root; `before()` may fill the root first (stores).
class ResolverTest : public votest::TmpRootTest {
protected:
    ResolverTest() : TmpRootTest("vo.res.") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        vo::setLogSink([this](const vo::LogLine& l) {
            if (l.topic == RESOLVER_TOPIC) lines.push_back(l.text);
            else vo::printLog(l);
        });
        before();
        loop = std::make_unique<ResolverLooper>();
        bus = std::make_unique<vo::test::BusDouble>(*loop);
        loop->setup();
        bus->settle();
    }
    void TearDown() override {
        bus.reset();
        loop.reset();
        vo::setLogSink({});
        TmpRootTest::TearDown();
    }
    virtual void before() {}

    // A request to the loop ({}) or handler `h`, answered (fails the test
    // when no reply comes).
    message call(const vo::Path& to, u32 cmd, message fields = {},
                 const vo::test::Sender& from = vo::test::Sender()) {
        auto r = bus->call(to, cmd, std::move(fields), from);
        EXPECT_TRUE(r.has_value()) << "no reply to command " << cmd;
        return r ? *r : vo::errorMsg(vo::ERR_TIMEOUT, "no reply");
    }
    // Lines of topic 65 since the last take.
    std::vector<std::string> takeLines() {
        std::vector<std::string> v;
        v.swap(lines);
        return v;
    }
    bool logged(const std::string& text) const {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    // SYS_CTRL_ARG of every SETUP the loop sent, in order.
    std::vector<u32> setups() const {
        std::vector<u32> v;
        for (const message& m : bus->controls())
            if (m.get<u32>(vo::SYS_CTRL) == vo::SETUP) v.push_back(m.get<u32>(vo::SYS_CTRL_ARG));
        return v;
    }
    std::string resolvConf() const {
        std::string t;
        if (!vo::readFile("/rw/resolv.conf", t)) return "<none>";
        return t;
    }

    std::vector<std::string> lines;
    std::unique_ptr<ResolverLooper> loop;
    std::unique_ptr<vo::test::BusDouble> bus;
};

}  // namespace rtest
