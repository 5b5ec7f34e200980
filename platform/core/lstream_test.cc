#include "vo/core/lstream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace vo;

namespace {
struct Line {
    u32 topic, level;
    std::string text;
};
std::vector<Line> g_lines;
void sink(u32 t, u32 l, const std::string& s) { g_lines.push_back({t, l, s}); }
}  // namespace

TEST(Lstream, LevelsAndMuting) {
    lstream::setSink(sink);
    unsetenv("VO_LOG_LEVEL");
    unsetenv("VO_LOG_MUTE");
    g_lines.clear();
    lstream(64, LOG_WARN) << "CA not found: " << "root" << ' ' << 3;
    lstream(64, LOG_DEBUG) << "dropped";  // below the default echo level
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "CA not found: root 3");
    EXPECT_EQ(g_lines[0].topic, 64u);
    EXPECT_EQ(g_lines[0].level, u32(LOG_WARN));
    EXPECT_TRUE(lstream::isMuted(64, LOG_DEBUG));
    EXPECT_FALSE(lstream::isMuted(64, LOG_INFO));

    setenv("VO_LOG_LEVEL", "0", 1);
    lstream(5, LOG_DEBUG) << "now shown";
    EXPECT_EQ(g_lines.back().text, "now shown");
    setenv("VO_LOG_MUTE", "64, 65", 1);
    EXPECT_TRUE(lstream::isMuted(64, LOG_CRIT));
    EXPECT_TRUE(lstream::isMuted(65, LOG_CRIT));
    EXPECT_FALSE(lstream::isMuted(6, LOG_CRIT));
    size_t n = g_lines.size();
    lstream(65, LOG_ERROR) << "muted topic";
    EXPECT_EQ(g_lines.size(), n);
    unsetenv("VO_LOG_MUTE");
    unsetenv("VO_LOG_LEVEL");
    lstream::setSink(nullptr);
}
