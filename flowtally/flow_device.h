// The flow-accounting device "/dev/flowtally": its request numbers, its
// three records and the one open descriptor of the program.
//
// Records are plain byte arrays written and read at the offsets of the
// device's interface, never through structs, so no compiler layout or
// padding can move a field.  Every integer is in the host's byte order;
// IPv4 addresses are copied as the bus's be32 holds them (network order).
//
//   start record (164 bytes, FLOW_IOCTL_START)
//     0    u8      1 when the interface list is not exactly [all]
//     4    u32     n, the listed ids used (at most 16)
//     8    u32[16] interface ids outside 0x2000000..0x20000ff, list order
//     72   u32[8]  bitmap of the ids 0x2000000..0x20000ff: bit (id & 31) of
//                  word ((id - 0x2000000) >> 5)
//     104  u32     cacheSize          108 activeFlowTimeout
//     112  u32     inactiveFlowTimeout
//     116  u32     sampling value 1   120 sampling value 2 (0 unless sampling)
//     124  u8      packet sampling    125 flag 8
//     126  u8      flags 1001, 1002, 1024, 1003..1022, 1023, 2001..2004,
//                  2007, 2010..2015 (one byte each, 1 or 0, to 160)
//   target record (64 bytes, FLOW_IOCTL_ADD_TARGET / _REMOVE_TARGET)
//     0 source IPv4, 4 destination IPv4, 8 source IPv6, 24 destination
//     IPv6, 40 port, 44 version, 48 parameters 4, 5, 6, 7
//   statistics record (16 bytes, filled by FLOW_IOCTL_GET_STATS): 4 u32
//
// The request numbers are built with the host's macros from the type
// letter 'x', the number and the record size; on the router they are the
// device's documented numbers (checked below against them).
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vo/core/types.h"
#include "vo/device/kdev.h"

namespace flow {

using vo::u32;
using vo::u8;

constexpr size_t START_RECORD_SIZE = 164;
constexpr size_t TARGET_RECORD_SIZE = 64;
constexpr size_t STATS_RECORD_SIZE = 16;
using StartRecord = std::array<u8, START_RECORD_SIZE>;
using TargetRecord = std::array<u8, TARGET_RECORD_SIZE>;
using StatsRecord = std::array<u8, STATS_RECORD_SIZE>;

constexpr unsigned long FLOW_IOCTL_START = _IOC(_IOC_WRITE, 'x', 1, START_RECORD_SIZE);
constexpr unsigned long FLOW_IOCTL_GET_STATS = _IOC(_IOC_READ, 'x', 2, STATS_RECORD_SIZE);
constexpr unsigned long FLOW_IOCTL_ADD_TARGET = _IOC(_IOC_WRITE, 'x', 4, TARGET_RECORD_SIZE);
constexpr unsigned long FLOW_IOCTL_REMOVE_TARGET = _IOC(_IOC_WRITE, 'x', 5, TARGET_RECORD_SIZE);

// The device's documented numbers (the router's encoding).
static_assert(FLOW_IOCTL_START == vo::ioctlFromTarget(0x80a47801));
static_assert(FLOW_IOCTL_GET_STATS == vo::ioctlFromTarget(0x40107802));
static_assert(FLOW_IOCTL_ADD_TARGET == vo::ioctlFromTarget(0x80407804));
static_assert(FLOW_IOCTL_REMOVE_TARGET == vo::ioctlFromTarget(0x80407805));
// The stand-in and the kernel copy exactly the size the number carries.
static_assert(_IOC_SIZE(FLOW_IOCTL_START) == sizeof(StartRecord) && sizeof(StartRecord) == 164);
static_assert(_IOC_SIZE(FLOW_IOCTL_GET_STATS) == sizeof(StatsRecord) && sizeof(StatsRecord) == 16);
static_assert(_IOC_SIZE(FLOW_IOCTL_ADD_TARGET) == sizeof(TargetRecord) &&
              sizeof(TargetRecord) == 64);
static_assert(_IOC_SIZE(FLOW_IOCTL_REMOVE_TARGET) == sizeof(TargetRecord));

constexpr const char* DEVICE_PATH = "/dev/flowtally";  // sysPath() by openKernelDevice

// Record writers and readers: a u8, a host-order u32 or bytes at an
// offset.  A field that would not fit is not written (reads give 0).
template <size_t N>
void put8(std::array<u8, N>& r, size_t off, u8 v) {
    if (off < N) r[off] = v;
}
template <size_t N>
void putBytes(std::array<u8, N>& r, size_t off, const void* p, size_t n) {
    if (off <= N && n <= N - off) memcpy(r.data() + off, p, n);
}
template <size_t N>
void put32(std::array<u8, N>& r, size_t off, u32 v) {
    putBytes(r, off, &v, sizeof v);
}
template <size_t N>
u32 get32(const std::array<u8, N>& r, size_t off) {
    u32 v = 0;
    if (off <= N && sizeof v <= N - off) memcpy(&v, r.data() + off, sizeof v);
    return v;
}

// The four counters of a statistics record.
std::array<u32, 4> statsWords(const StatsRecord& r);

// The program's descriptor of the device (one per process, closed at
// first).  Sandboxed it is the kit's recording stand-in.
class FlowDevice {
public:
    // Opens the device for reading and writing; false with errno.
    bool open();
    void close();
    bool isOpen() const { return dev_ != nullptr; }
    // The ioctl's result; -1 with errno (EBADF while closed).
    int ioctl(unsigned long request, void* arg);

private:
    std::unique_ptr<vo::KernelDevice> dev_;
};

}  // namespace flow
