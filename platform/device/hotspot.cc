/*
 * Tells whether an IPv4 address belongs to a hotspot client: outside a sandbox by a socket option
 * of the kernel, in one by a text file of addresses.
 */
#include "vo/device/hotspot.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "vo/core/addr.h"
#include "vo/core/sys.h"

namespace vo {

namespace {

bool listed(u32 addr) {
    std::string text;
    // No file means no clients.
    if (!readFile(sysPath("/ram/hotspot-clients"), text)) return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Lines that do not parse as an address are skipped, and the rest still count.
        auto a = IPAddr::parse(line);
        if (a && a->raw() == addr) return true;
    }
    return false;
}

}  // namespace

bool isHotspotClient(int fd, u32 addr) {
    if (isSandboxed()) return listed(addr);
    // No value is read back; the call's success is itself the yes, and any error means no.
    socklen_t len = 0;
    // The address travels in the pointer itself (the module's convention).
    return getsockopt(fd, SOL_IP, SO_HOTSPOT_CLIENT, reinterpret_cast<void*>(uintptr_t(addr)), &len) == 0;
}

}  // namespace vo
