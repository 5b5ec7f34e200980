/*
 * Checks unit prefixes and the hex dump layout against exact strings, so a change in spacing or
 * rounding shows up here.
 */
#include "vo/core/text.h"

#include <gtest/gtest.h>

using namespace vo;

TEST(Text, Num2unitStr) {
    struct Case {
        double v;
        u32 decimals;
        const char* want;
    } cases[] = {
        {0, 0, "0"},
        {950, 0, "950"},
        {1000, 0, "1k"},
        {1500, 0, "1.5k"},
        {94300000, 0, "94.3M"},
        {999999, 0, "1M"},  // rounding carries into the next step
        {123456789, 0, "123M"},
        {2.5e9, 0, "2.5G"},
        {0.012, 0, "12m"},
        {0.0123, 0, "12.3m"},
        {0.000250, 0, "250u"},
        {0.012345678, 6, "12.345678m"},
        {1500, 2, "1.50k"},
        {-1500, 0, "-1.5k"},
        {5e-13, 0, "0.5p"},  // below the smallest prefix
    };
    // The input is printed on failure, as all cases share this line.
    for (const Case& c : cases)
        EXPECT_EQ(num2unitStr(c.v, c.decimals), c.want) << c.v << " " << c.decimals;
}

TEST(Text, NiceHexDump) {
    // The 20 bytes include the literal's closing zero, which is the last 00 in the dump.
    const char data[] = "M2\x01\x00hello, world!!\x7f";
    std::string d = niceHexDump(data, 20);
    EXPECT_EQ(d,
              "0000: 4d 32 01 00 68 65 6c 6c 6f 2c 20 77 6f 72 6c 64  M2..hello, world\n"
              "0010: 21 21 7f 00                                      !!..\n");
    EXPECT_EQ(niceHexDump(data, 0), "");
}
