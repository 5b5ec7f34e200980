// The leave rule over a recording loop: what the listener asks the loader
// after each opening and each change of the may-leave flag.
#include "dns_listener.h"

#include <gtest/gtest.h>

#include <vector>

#include "vo/core/log.h"

namespace {

using vo::u32;

struct Recording {
    std::vector<u32> asked;
    DnsListener listener{[this](u32 idle) { asked.push_back(idle); }};
    Recording() { vo::setLogSink([](const vo::LogLine&) {}); }
    ~Recording() { vo::setLogSink({}); }
};

}  // namespace

TEST(LeaveRule, AfterEveryOpening) {
    struct Case {
        bool mayLeave, port53, hotspot;
        u32 asked;
    } cases[] = {
        {false, false, false, 0},    // no static entry ever allowed it
        {false, true, false, 0},
        {true, false, false, 1000},  // nothing listens: idle stop allowed
        {true, true, false, 0},      // port 53 listens
        {true, false, true, 0},      // the hotspot listens
        {true, true, true, 0},
    };
    for (const Case& c : cases) {
        Recording r;
        r.listener.start();
        if (c.mayLeave) r.listener.setLeave(true);
        r.asked.clear();
        r.listener.openListeners(c.port53, c.hotspot, 5300, 512);
        EXPECT_EQ(r.asked, (std::vector<u32>{c.asked}))
            << c.mayLeave << c.port53 << c.hotspot;
    }
}

TEST(LeaveRule, SettingTheFlagAsksOnlyWhileNothingListens) {
    Recording r;
    r.listener.start();
    r.listener.openListeners(false, false, 0, 4096);  // nothing open
    r.asked.clear();
    r.listener.setLeave(true);  // a plain static entry: the program may go
    r.listener.setLeave(false); // a dynamic one: it stays
    EXPECT_EQ(r.asked, (std::vector<u32>{1000, 0}));

    r.listener.openListeners(true, false, 0, 4096);
    r.asked.clear();
    r.listener.setLeave(true);  // port 53 listens: the flag is only kept
    EXPECT_TRUE(r.asked.empty());
    EXPECT_TRUE(r.listener.mayLeave());
    r.listener.openListeners(false, false, 0, 4096);
    EXPECT_EQ(r.asked, (std::vector<u32>{1000}));  // the kept flag counts now
}

TEST(LeaveRule, SizesFollowThePacketSize) {
    Recording r;
    struct Case {
        u32 packet, limit, buffer;
    } cases[] = {{512, 512, 4096}, {4096, 4096, 4096}, {9000, 9000, 9000}, {100000, 0xffff, 0xffff}};
    for (const Case& c : cases) {
        r.listener.openListeners(true, false, 0, c.packet);
        EXPECT_EQ(r.listener.udpLimit(), c.limit) << c.packet;
        EXPECT_EQ(r.listener.bufferSize(), c.buffer) << c.packet;
    }
}
