/*
 * Gets the 32-bit device seed, keeps it scrambled on disk and derives the two key passphrases from
 * it. obtainDeviceSeed tries the file first, asks the device information service when that fails,
 * and stores whatever results, even 0. Scrambling stays inside the file functions, so their
 * callers handle the plain seed.
 */
#include "devseed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "pkimgr_keyconst.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/core/sys.h"

namespace pki {

u32 seedSwap(u32 v) { return ((v & 0x55555555u) << 1) | ((v >> 1) & 0x55555555u); }

u32 scrambleSeed(u32 seed) { return seedSwap(seed - kSeedAddend); }

// Reverses the steps of scrambleSeed: the swap is its own inverse, and u32 wraparound makes the
// addition undo the subtraction for every value.
u32 unscrambleSeed(u32 stored) { return seedSwap(stored) + kSeedAddend; }

std::string formatPassphrase(const char* text, u32 seed) {
    std::string out;
    int n = 0;
    for (const char* p = text; *p; ++p) {
        // After four numbers a further "%d" is copied as text, which keeps the shift and the index
        // into kSeedByteXor in range.
        if (p[0] == '%' && p[1] == 'd' && n < 4) {
            unsigned byte = (seed >> (24 - 8 * n)) & 0xff;
            out += std::to_string(byte ^ kSeedByteXor[n]);
            ++n;
            ++p;
        } else {
            out += *p;
        }
    }
    if (out.size() > 127) out.resize(127);
    return out;
}

std::string currentPassphraseFor(u32 seed) { return formatPassphrase(kCurrentPassText, seed); }
std::string legacyPassphraseFor(u32 seed) { return formatPassphrase(kLegacyPassText, seed); }

bool readSeedFile(u32& seed) {
    int fd = open(vo::sysPath(SEED_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char b[4];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = read(fd, b + got, sizeof b - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    // Fewer than 4 bytes count as no seed; bytes after the fourth are not read.
    if (got != sizeof b) return false;
    seed = unscrambleSeed((u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | u32(b[3]));
    return true;
}

bool writeSeedFile(u32 seed) {
    // Written beside and renamed over the file, so that a reader sees the
    // old 4 bytes or the new ones, never a part.
    const std::string path = vo::sysPath(SEED_FILE);
    const std::string tmp = path + ".new";
    // A temporary file left by an interrupted write would make O_EXCL fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    u32 s = scrambleSeed(seed);
    unsigned char b[4] = {u8(s >> 24), u8(s >> 16), u8(s >> 8), u8(s)};
    // The data is synced before the rename, so the final name does not come to stand for unwritten
    // bytes.
    bool ok = write(fd, b, sizeof b) == ssize_t(sizeof b) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

u32 obtainDeviceSeed(vo::Handler& via) {
    u32 seed = 0;
    if (readSeedFile(seed)) return seed;
    vo::message reply = via.exchangeCmd({vo::ID_DEVICE_INFO}, vo::CMD_GET, {}, SEED_TIMEOUT);
    if (!vo::isError(reply) && reply.has<u32>(DEVINFO_KEY_SEED)) {
        seed = reply.get<u32>(DEVINFO_KEY_SEED);
    } else {
        // Stored all the same: keys protected in this run must stay
        // readable at the next start.
        seed = 0;
        std::cerr << "device seed unavailable" << std::endl;
    }
    // A failed write is not fatal: this run keeps its seed, and the next start asks again.
    writeSeedFile(seed);
    return seed;
}

}  // namespace pki
