// The Internet checksum (RFC 1071) in parts.
//
//   u32 s = vo::checksumPart(0, &pseudoHeader, sizeof pseudoHeader);
//   s = vo::checksumPart(s, packet, len);
//   u16 stored = u16(~s);          // written in network order: htons(stored)
//
// checksumPart adds the data, as big-endian 16-bit words, to the running
// ones'-complement sum `sum` and returns the new sum folded to 16 bits (in
// host order).  Every part but the last must have an even length (an odd
// last byte counts as its word's high byte).  A packet whose stored
// checksum is right sums to 0xffff.
#pragma once

#include <cstddef>

#include "vo/core/types.h"

namespace vo {

u32 checksumPart(u32 sum, const void* data, size_t length);

}  // namespace vo
