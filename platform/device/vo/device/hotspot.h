// The hotspot module's question: is an IPv4 address a hotspot client?
//
// The kernel answers through IP-level socket option 89 read on any socket
// of the asking program, with the client's address itself (network order)
// in place of the option buffer and a length of 0: a result of 0 means a
// hotspot client.
//
// A development machine's kernel lacks the option (ENOPROTOOPT).  In a
// sandbox (VO_ROOT set) the answer therefore comes from the stand-in file
// <root>/ram/hotspot-clients, one dotted IPv4 address a line (blank lines
// and lines starting with '#' skipped; no file: nobody is a client).
#pragma once

#include "vo/core/types.h"

namespace vo {

constexpr int SO_HOTSPOT_CLIENT = 89;

bool isHotspotClient(int fd, u32 addr);

}  // namespace vo
