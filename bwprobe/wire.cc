/*
 * Turns the values of a bandwidth test into the fixed bytes sent between its two ends, and moves
 * records over the pipes between a test and its workers. Network fields are put together byte by
 * byte, low byte first, so the host's byte order does not matter; pipe records are raw memory, as
 * both ends run on one machine. Speeds and counts share a compact 32-bit form that drops low bits
 * from 2^31 up. Decoders take bare pointers, so the caller must supply a whole command or record.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "vo/core/addr.h"
#include "vo/core/log.h"

namespace bw {

namespace {

u16 le16(const u8* b) { return u16(b[0] | (b[1] << 8)); }
u32 le32(const u8* b) { return u32(b[0]) | (u32(b[1]) << 8) | (u32(b[2]) << 16) | (u32(b[3]) << 24); }
void put16(u8* b, u16 v) {
    b[0] = u8(v);
    b[1] = u8(v >> 8);
}
void put32(u8* b, u32 v) {
    for (int i = 0; i < 4; ++i) b[i] = u8(v >> (8 * i));
}

// Below 2^31 as it is, else bit 31 and the value shifted right.
u32 compact(u64 v, int shift) {
    if (v < (u64(1) << 31)) return u32(v);
    u64 c = v >> shift;
    // With shift 16, 10,000,000,000 is kept as 152587 and expands to 9,999,941,632. The clamp
    // keeps a huge value from running into the flag bit.
    return 0x80000000u | u32(c > 0x7fffffff ? 0x7fffffff : c);
}

u64 expand(u32 v, int shift) { return v & 0x80000000u ? u64(v & 0x7fffffff) << shift : v; }

}  // namespace

u32 encodeSpeed(u64 bps) { return compact(bps, 16); }
u64 decodeSpeed(u32 v) { return expand(v, 16); }
u32 encodeCount(u64 bytes) { return compact(bytes, 10); }
u64 decodeCount(u32 v) { return expand(v, 10); }

bool parseTestCommand(const u8* b, TestCommand& c) {
    c = TestCommand();
    // Tested before the reserved bits, whose mask includes this bit and would refuse the command.
    if (b[2] & 0x02) {
        c.additional = true;
        c.sessionId = le16(b);
        return true;
    }
    u32 w = le32(b);
    c.protocol = b[0] & 0x0f;
    c.random = !(b[2] & 0x01);
    c.direction = u32(b[1] & 0x0f) << 8;
    c.connections = b[3] ? b[3] : 1;
    c.size1 = le16(b + 4);
    c.size2 = le16(b + 6);
    if (c.size2 == 0) c.size2 = c.size1;
    c.serverSpeed = decodeSpeed(le32(b + 8));
    c.clientSpeed = decodeSpeed(le32(b + 12));
    // Covers the high nibbles of bytes 0 and 1 and all of byte 2 but the random flag. The fields
    // are already filled in when a command is refused, so callers must go by the result.
    if (w & 0x00fef0f0) return false;
    if (b[0] & 0x0e) return false;
    if (c.direction != DIR_RECEIVE && c.direction != DIR_SEND && c.direction != DIR_BOTH)
        return false;
    if (c.size1 < MIN_PACKET_SIZE || c.size2 < MIN_PACKET_SIZE) return false;
    // The workers draw chunk sizes from the first size up to the second.
    if (c.size1 > c.size2) std::swap(c.size1, c.size2);
    return true;
}

std::array<u8, 16> encodeTestCommand(const TestCommand& c) {
    std::array<u8, 16> b{};
    if (c.additional) {
        put16(b.data(), c.sessionId);
        b[2] = 0x02;
        return b;
    }
    b[0] = u8(c.protocol);
    b[1] = u8(c.direction >> 8);
    b[2] = c.random ? 0 : 1;
    b[3] = u8(c.connections);
    put16(b.data() + 4, c.size1);
    // Equal sizes go out as 0, which parseTestCommand turns back into a copy of the first.
    put16(b.data() + 6, c.size2 == c.size1 ? 0 : c.size2);
    put32(b.data() + 8, encodeSpeed(c.serverSpeed));
    put32(b.data() + 12, encodeSpeed(c.clientSpeed));
    return b;
}

std::array<u8, 4> okWord(u32 sessionId, bool withId) {
    if (!withId) return {1, 0, 0, 0};
    return {1, u8(sessionId), u8(sessionId >> 8), 0};
}

// Runs of 256 ports alternate with gaps of 256: above base 2000, id 255 gives 2255 and id 256
// gives 2512. The gaps are where peerPortBase puts the other end.
u16 sessionUdpPort(u32 base, u32 id) { return u16(base + id % 256 + (id / 256) * 512); }

// For example 2000 gives 2256, and 65300 wraps to 20.
u16 peerPortBase(u16 p) { return u32(p) + 256 > 65535 ? u16(p - 65280) : u16(p + 256); }

u8 loadByte(i32 load) {
    if (load < 0) return 0;
    return u8(0x80 | (load > 100 ? 100 : load));
}

std::array<u8, STATUS_RECORD_SIZE> encodeStatus(const StatusRecord& r) {
    std::array<u8, STATUS_RECORD_SIZE> b{};
    b[0] = STATUS_MARKER;
    b[1] = loadByte(r.load);
    put32(b.data() + 4, r.sequence);
    put32(b.data() + 8, encodeCount(r.bytes));
    return b;
}

StatusRecord decodeStatus(const u8* b) {
    StatusRecord r;
    r.load = b[1] & 0x80 ? i32(b[1] & 0x7f) : -1;
    r.sequence = le32(b + 4);
    r.bytes = decodeCount(le32(b + 8));
    return r;
}

bool writePipeRecord(int fd, const PipeRecord& r) {
    // A record is far below the size up to which pipe writes are atomic, so it is not split or
    // mixed with another.
    return ::write(fd, &r, sizeof r) == ssize_t(sizeof r);
}

bool readPipeRecord(int fd, PipeRecord& r) {
    return ::read(fd, &r, sizeof r) == ssize_t(sizeof r);
}

std::string ipv4Text(u32 networkOrder) { return vo::IPAddr(networkOrder).str(); }

std::string errText(int e) { return strerror(e); }

void say(const std::string& line) { vo::writeLog(29, vo::LOG_INFO, vo::LOG_STDOUT, line); }

}  // namespace bw
