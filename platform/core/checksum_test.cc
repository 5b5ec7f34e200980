#include "vo/core/checksum.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace vo;

// The example of RFC 1071 section 3 and a real IPv4 header.
TEST(Checksum, KnownSums) {
    const u8 rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(checksumPart(0, rfc, sizeof rfc), 0xddf2u);
    // In parts (even lengths), the same sum.
    EXPECT_EQ(checksumPart(checksumPart(checksumPart(0, rfc, 2), rfc + 2, 4), rfc + 6, 2), 0xddf2u);
    // An IPv4 header with its checksum field zeroed: 0xb861 belongs there.
    u8 ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
               0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    u16 stored = u16(~checksumPart(0, ip, sizeof ip));
    EXPECT_EQ(stored, 0xb861u);
    u16 be = htons(stored);
    memcpy(ip + 10, &be, 2);
    EXPECT_EQ(checksumPart(0, ip, sizeof ip), 0xffffu);  // a right packet sums to all ones
    // An odd last byte is the high byte of its word; carries fold.
    const u8 odd[] = {0xff, 0xff, 0xff, 0xff, 0x01};
    EXPECT_EQ(checksumPart(0, odd, sizeof odd), 0x0100u);
    EXPECT_EQ(checksumPart(0xffff, odd, 0), 0xffffu);
}
