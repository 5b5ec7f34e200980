/*
 * Feeds an AMapMirror hand-built messages and checks the entries it keeps. obj builds a full
 * object message, load copies message fields into an Entry, and the fixture counts the change
 * callbacks. Objects of the first walk stay unseen until an empty message ends it; after that,
 * changes show at once.
 */
#include "vo/bus/amapmirror.h"

#include <gtest/gtest.h>

namespace vo {
namespace {

struct Entry {
    u32 addr = 0;
    u32 ifId = 0;
};

// A missing addr keeps its old value, and ifId comes from field 5, else field 10, else stays as it
// was, so a partial change can be loaded over an existing entry.
void load(Entry& e, const message& m) {
    e.addr = m.get<u32>(1, e.addr);
    if (m.has<u32>(5)) e.ifId = m.get<u32>(5);
    else if (m.has<u32>(10)) e.ifId = m.get<u32>(10);
}

message obj(u32 id, u32 addr, u32 ifId, bool disabled = false) {
    message m;
    m.insert<u32>(OBJ_ID, id);
    m.insert<u32>(1, addr);
    m.insert<u32>(5, ifId);
    if (disabled) m.insert<bool>(OBJ_DISABLED, true);
    return m;
}

struct MirrorTest : ::testing::Test {
    AMapMirror<Entry> mirror{{20, 1}, load, [](const message& m) { return m.get<bool>(OBJ_DISABLED); }};
    int changes = 0;
    void SetUp() override { mirror.setOnChange([this] { changes++; }); }
};

TEST_F(MirrorTest, WalkIsPublishedWholeAtTheMarker) {
    mirror.onFollow(obj(1, 100, 7));
    mirror.onFollow(obj(2, 200, 8, true));  // disabled: no entry
    EXPECT_TRUE(mirror.entries().empty());
    EXPECT_EQ(changes, 0);
    mirror.onFollow(message());
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(mirror.entries().size(), 1u);
    EXPECT_EQ(mirror.entries().at(1).ifId, 7u);
}

TEST_F(MirrorTest, ChangesKeepFieldsTheyLeaveOutAndFollowDisabling) {
    mirror.onFollow(obj(1, 100, 7));
    mirror.onFollow(obj(2, 200, 8, true));
    mirror.onFollow(message());
    message ch;
    ch.insert<u32>(OBJ_ID, 1);
    ch.insert<u32>(1, 101);
    mirror.onFollow(ch);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(mirror.entries().at(1).addr, 101u);
    EXPECT_EQ(mirror.entries().at(1).ifId, 7u);
    // Enabling the disabled one loads it with every field it had.
    message en;
    en.insert<u32>(OBJ_ID, 2);
    en.insert<bool>(OBJ_DISABLED, false);
    mirror.onFollow(en);
    ASSERT_EQ(mirror.entries().count(2), 1u);
    EXPECT_EQ(mirror.entries().at(2).addr, 200u);
    EXPECT_EQ(mirror.entries().at(2).ifId, 8u);
    // Disabled again, then gone.
    en.insert<bool>(OBJ_DISABLED, true);
    mirror.onFollow(en);
    EXPECT_EQ(mirror.entries().count(2), 0u);
    message gone;
    gone.insert<u32>(OBJ_ID, 1);
    gone.insert<u32>(OBJ_GONE, 1);
    mirror.onFollow(gone);
    EXPECT_TRUE(mirror.entries().empty());
    // One callback each for the marker, the address change, the enabling, the disabling and the
    // removal.
    EXPECT_EQ(changes, 5);
}

TEST_F(MirrorTest, CleanupDropsEntries) {
    mirror.onFollow(obj(1, 100, 7));
    mirror.onFollow(message());
    mirror.cleanup();
    EXPECT_TRUE(mirror.entries().empty());
    EXPECT_FALSE(mirror.subscribed());
}

}  // namespace
}  // namespace vo
