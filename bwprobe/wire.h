// The bytes both ends of a bandwidth test exchange: the 16-byte test
// command, the OK word, compact speeds and counts, the in-stream status
// record, and the pipe records between a test and its workers.
#pragma once

#include <array>
#include <string>

#include "vo/core/types.h"

namespace bw {

using vo::i32;
using vo::u16;
using vo::u32;
using vo::u64;
using vo::u8;

constexpr u16 CONTROL_PORT = 2000;

// Protocols and directions (directions seen from the side that holds them).
constexpr u32 PROTO_UDP = 0;
constexpr u32 PROTO_TCP = 1;
constexpr u32 DIR_RECEIVE = 0x100;
constexpr u32 DIR_SEND = 0x200;
constexpr u32 DIR_BOTH = 0x300;

// The smallest packet size a test may ask for.
constexpr u32 MIN_PACKET_SIZE = 52;

// Compact speeds (bits per second) and counts (bytes) keep 32 bits.
u32 encodeSpeed(u64 bps);
u64 decodeSpeed(u32 v);
u32 encodeCount(u64 bytes);
u64 decodeCount(u32 v);

// The test command a client sends after the greeting.
struct TestCommand {
    u32 protocol = PROTO_TCP;   // low nibble of byte 0
    u32 direction = 0;          // DIR_* seen from the server
    bool random = true;         // bit 0 of byte 2 clear
    bool additional = false;    // bit 1 of byte 2
    u32 connections = 1;        // byte 3, 0 counts as 1
    u16 size1 = 0, size2 = 0;   // the server's send sizes, smaller first
    u64 serverSpeed = 0, clientSpeed = 0;
    u16 sessionId = 0;          // of an additional connection (bytes 0-1)
};

// Reads a command; false when the server must drop it (reserved bits set,
// unknown protocol or direction, a size below 52).  A reversed size pair
// is put in order.  An additional connection only carries its session id.
bool parseTestCommand(const u8* b, TestCommand& out);
std::array<u8, 16> encodeTestCommand(const TestCommand& c);

constexpr std::array<u8, 4> GREETING = {1, 0, 0, 0};
constexpr std::array<u8, 4> AUTH_WORD = {3, 0, 0, 0};
// The OK word; a TCP test of several connections carries its session id.
std::array<u8, 4> okWord(u32 sessionId, bool withId);

// The UDP port of session `id` above `base` (kept as 16 bits).
u16 sessionUdpPort(u32 base, u32 id);
// The port the other end of a UDP test uses for connection 0 (p + 256,
// wrapping below 65536).
u16 peerPortBase(u16 p);

// The status record carried in the test traffic.
constexpr u8 STATUS_MARKER = 0x07;
constexpr size_t STATUS_RECORD_SIZE = 12;
struct StatusRecord {
    i32 load = -1;  // -1 unknown
    u32 sequence = 0;
    u64 bytes = 0;
};
// The load byte: bit 7 with the load clamped to 0..100, or 0 when the load
// is unknown (negative), so that no unknown load reads as a busy processor.
u8 loadByte(i32 load);
std::array<u8, STATUS_RECORD_SIZE> encodeStatus(const StatusRecord& r);
StatusRecord decodeStatus(const u8* b);

// The 32-byte records between a test and its workers (host order).
constexpr u32 PIPE_REPORT_REQUEST = 0;
constexpr u32 PIPE_RECEIVE_REPORT = 256;
constexpr u32 PIPE_SEND_REPORT = 512;
struct PipeRecord {
    u32 type = 0;
    u32 unused1 = 0;
    u64 bytes = 0;
    u32 sequence = 0;
    u32 lost = 0;
    i32 load = -1;
    u32 unused2 = 0;
};
static_assert(sizeof(PipeRecord) == 32);

// Writes the record with one write(); false unless all 32 bytes went.
bool writePipeRecord(int fd, const PipeRecord& r);
// Reads one record with one read(); false unless 32 bytes came.
bool readPipeRecord(int fd, PipeRecord& r);

// "a.b.c.d" of an IPv4 address in network order.
std::string ipv4Text(u32 networkOrder);
// The text of an errno value.
std::string errText(int e);

// A line of the program's log (standard output).
void say(const std::string& line);

}  // namespace bw
