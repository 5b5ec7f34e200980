// "/dev/bwprobe": the traffic device of the bandwidth test.  A descriptor
// of the device takes one connected UDP socket (attach); from then on the
// device sends paced datagrams on it and counts what arrives, while the
// program only asks for the counts (statistics, which also resets them)
// and changes the pace (rate).
//
// Built for the device (VO_TARGET_DEVICES) this is the kernel module's
// device node; on a development machine it is a traffic engine in user
// space with the same requests: a thread of its own (it stands for the
// kernel's context; the program stays single-threaded) sends batches of
// datagrams with sendmmsg, each {u32 magic, u32 sequence, fill} in network
// order, zero-filled or random, and counts the bytes of the datagrams that
// recvmmsg brings and the gaps in their sequence numbers as lost packets.
// Sizes and rates count whole IP packets: a datagram of size s carries
// s - 28 payload bytes (s - 48 over IPv6), so that the default size, the
// path MTU, fills a packet without fragments.
//
// Sandboxed, a test makes the open fail with a file
// <root>/ram/kdev/bwprobe.open holding an errno, and a request fail with
// <root>/ram/kdev/bwprobe.ioctl-<request in lower-case hex> holding
// "<result> <errno>" (the kernel-device stand-ins' convention, kdev.h).
#pragma once

#include <sys/ioctl.h>

#include <memory>

#include "vo/core/types.h"
#include "vo/device/kdev.h"

namespace vo {

struct BwprobeAttach {
    i32 socket = -1;
    u32 mode = 0;  // 1 send, 2 receive, 3 both
    u32 minSize = 0, maxSize = 0;
    u64 rate = 0;  // bytes per second
    u32 random = 0;
    u32 unused = 0;
};
static_assert(sizeof(BwprobeAttach) == 32);

struct BwprobeStats {
    u64 bytes = 0;  // received since the previous request
    u32 lost = 0;   // packets lost since the previous request
    u8 unused[12] = {};
};
static_assert(sizeof(BwprobeStats) == 24);

constexpr unsigned long BWPROBE_IOCTL_ATTACH = _IOW('x', 1, BwprobeAttach);
constexpr unsigned long BWPROBE_IOCTL_STATS = _IOR('x', 2, BwprobeStats);
constexpr unsigned long BWPROBE_IOCTL_RATE = _IOW('x', 3, u64);

constexpr u32 BWPROBE_MAGIC = 0x62777062;

// Opens the device for reading and writing; null with errno on failure.
std::unique_ptr<KernelDevice> openBwprobe();

}  // namespace vo
