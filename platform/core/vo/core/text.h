// Text forms of numbers and bytes for logs and status texts.
#pragma once

#include <string>

#include "vo/core/types.h"

namespace vo {

// value with a unit prefix of steps of 1000: p, n, u, m, (none), k, M, G,
// T, P, E; the number before it is at least 1 and below 1000 (0 is "0").
// decimals 0: as short as it reads well, one decimal at most and none
// when it is .0 ("94.3M", "12m", "1.5k", "950"); decimals n > 0: exactly n
// decimals ("12.345678m").  A unit follows it: num2unitStr(bits, 0) +
// "bps", num2unitStr(us / 1e6, 0) + "s".
std::string num2unitStr(double value, u32 decimals);

// A dump for people: lines of 16 bytes, "0000: 4d 32 ... " followed by the
// printable characters ('.' for the others), as hexdump(data, len) makes.
std::string niceHexDump(const void* data, size_t len);

}  // namespace vo
