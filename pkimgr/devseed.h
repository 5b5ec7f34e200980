// The device seed and the two key passphrases made from it.
//
// /var/cm/seed holds the seed scrambled, as exactly 4 bytes (a big-endian
// u32):  stored = swap(seed - K),  seed = swap(stored) + K  (mod 2^32),
// where swap exchanges every even-numbered bit with the odd one above it
// and K is the build-time constant kSeedAddend.  A missing or short file
// makes the daemon ask the device information service [65] (CMD_GET, key
// 5) and write the file again.
//
// The passphrases are the build-time texts kCurrentPassText and
// kLegacyPassText with their four "%d" replaced by the numbers
// seed byte i XOR kSeedByteXor[i] (byte 0 the most significant).  The
// seed, the passphrases and the constants are never logged.
#pragma once

#include <string>

#include "vo/bus/handler.h"
#include "vo/core/types.h"

namespace pki {

using vo::u32;
using vo::u8;

constexpr u32 DEVINFO_KEY_SEED = 5;            // u32 in [65]'s CMD_GET answer
constexpr const char* SEED_FILE = "/var/cm/seed";  // sysPath()
constexpr u32 SEED_TIMEOUT = 6000;             // ticks of the exchange with [65]

u32 seedSwap(u32 v);
u32 scrambleSeed(u32 seed);
u32 unscrambleSeed(u32 stored);

// `text` with each "%d" replaced by the next of the four seed numbers, at
// most 127 bytes (what a 128-byte buffer holds).
std::string formatPassphrase(const char* text, u32 seed);
std::string currentPassphraseFor(u32 seed);
std::string legacyPassphraseFor(u32 seed);

// The seed from the seed file: true when it opened and gave 4 bytes.
bool readSeedFile(u32& seed);
// Writes the scrambled seed (4 bytes, mode 0600, replacing the file
// whole); false when it cannot be written.
bool writeSeedFile(u32 seed);

// The device seed for this run: from the seed file, else asked of [65]
// through `via` (0 when [65] gives none, with the line "device seed
// unavailable"), then stored in the seed file.
u32 obtainDeviceSeed(vo::Handler& via);

}  // namespace pki
