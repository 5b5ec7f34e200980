// The kernel VRRP module's two ends: the device "/dev/vrrp", which
// registers a VRRP interface (named by the service, carrying the virtual
// MAC) on its parent, and the frame socket, which puts a whole Ethernet
// frame on the wire of the interface whose index leads the buffer.
//
//   auto dev = vo::openVrrpDevice();          // null with errno
//   vo::VrrpDevRecord r = vo::vrrpRecord("vrrp0", 1, 51, parentIndex);
//   dev->ioctl(vo::VRRP_IOCTL_ADD, &r);
//   auto frames = vo::openVrrpFrameSocket();  // null with errno
//   frames->write(buf, len);                  // u32 ifindex (native), frame
//
// On the router both are the module's (netlink protocol 27 for frames).
// Sandboxed (VO_ROOT), "/dev/vrrp" is the recording stand-in of
// vo/device/kdev.h; with VO_NETNS=1 (the program runs in a network
// namespace of its own) it also acts the module out: ADD makes a macvlan
// (bridge mode) named as the record on the parent, with the virtual MAC
// 00:00:5e:00:<family>:<vrid>, down and without IPv6 address generation
// (both routers' VRRP interfaces share the MAC and so its EUI-64
// link-local address), adopting one of that name that exists; REMOVE
// deletes it.  The frame socket is then a raw packet socket that sends the
// frame on the named interface; sandboxed without VO_NETNS=1 it is the
// recording stand-in "/dev/vrrp-frames" (every buffer a "write" line).
//
// Assumptions about the module, written down here because nothing else
// says them: interface flag 1 (vo::kernelModFlags) is the up flag, so the
// interface answers for its addresses only while it is up; flag 0x4000 is
// kept by the kernel without effect.
#pragma once

#include <sys/ioctl.h>

#include <memory>
#include <string>

#include "vo/core/types.h"
#include "vo/device/kdev.h"

namespace vo {

struct VrrpDevRecord {
    char name[16];    // kernel name, NUL-padded
    u8 family;        // 1 IPv4, 2 IPv6
    u8 vrid;
    u8 pad[2];
    u32 parentIndex;  // native order
};
static_assert(sizeof(VrrpDevRecord) == 24);

constexpr unsigned long VRRP_IOCTL_ADD = _IOW('x', 1, VrrpDevRecord);
constexpr unsigned long VRRP_IOCTL_REMOVE = _IOW('x', 2, VrrpDevRecord);

// The ADD record; REMOVE takes one with only the name (family 0).
VrrpDevRecord vrrpRecord(const std::string& name, u8 family = 0, u8 vrid = 0,
                         u32 parentIndex = 0);

std::unique_ptr<KernelDevice> openVrrpDevice();
std::unique_ptr<KernelDevice> openVrrpFrameSocket();

}  // namespace vo
