// Kernel network interfaces by name: index, primary IPv4 address and mask,
// and the flags (VRRP sets its interface's flags 1 and 0x4000 with
// kernelModFlags).
//
// The readings are the kernel's, sandboxed or not.  kernelModFlags changes
// the host's network, so where that is not allowed (sandboxed without
// VO_NETNS=1, see mayChangeHostNetwork) it only appends
// "flags <name> clear 0x<clear> set 0x<set>" to <root>/ram/netif.log and
// succeeds.
#pragma once

#include <string>

#include "vo/core/addr.h"
#include "vo/core/types.h"

namespace vo {

// 0 when there is no such interface.
u32 kernelGetIfindex(const std::string& name);
// The interface's primary IPv4 address and its mask; 0.0.0.0 when it has
// none or does not exist.
IPAddr kernelGetIPAddr(const std::string& name);
IPAddr kernelGetNetMask(const std::string& name);
// Clears the flag bits `clear`, then sets `set`; false (errno set, the
// failure logged) when the interface cannot be read or changed.
bool kernelModFlags(const std::string& name, u32 clear, u32 set);

}  // namespace vo
