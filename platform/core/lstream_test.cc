#include "vo/core/lstream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace vo;

namespace {
std::vector<LogLine> g_lines;
void sink(const LogLine& l) { g_lines.push_back(l); }
}  // namespace

TEST(Lstream, LevelsAndMuting) {
    setLogSink(sink);
    unsetenv("VO_LOG_LEVEL");
    unsetenv("VO_LOG_MUTE");
    g_lines.clear();
    lstream(64, LOG_WARN) << "CA not found: " << "root" << ' ' << 3;
    lstream(64, LOG_DEBUG) << "dropped";  // below the default echo level
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "CA not found: root 3");
    EXPECT_EQ(g_lines[0].topic, 64u);
    EXPECT_EQ(g_lines[0].level, u32(LOG_WARN));
    EXPECT_EQ(g_lines[0].stream, LOG_STDERR);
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
    setLogSink(nullptr);
}
