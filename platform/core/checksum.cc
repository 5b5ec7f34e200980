/*
 * Adds a buffer to a running ones' complement sum of big-endian 16-bit words; the caller inverts
 * the final result.
 */
#include "vo/core/checksum.h"

namespace vo {

u32 checksumPart(u32 sum, const void* data, size_t length) {
    const u8* p = static_cast<const u8*>(data);
    u64 s = sum;
    while (length >= 2) {
        s += u32(p[0]) << 8 | p[1];
        p += 2;
        length -= 2;
    }
    if (length) s += u32(p[0]) << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return u32(s);
}

}  // namespace vo
