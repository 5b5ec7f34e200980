/*
 * Answers questions about a network interface from the kernel and changes its flags, or only logs
 * the change where the host's network must stay as it is. Address, mask and flag calls take the
 * same path: fillName checks the name and prepares an ifreq, a short-lived UDP socket carries the
 * ioctls, and the result is read from that ifreq. No state is kept between calls.
 */
#include "vo/device/netif.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vo/core/lstream.h"
#include "vo/core/sys.h"
#include "vo/device/kdev.h"

namespace vo {

namespace {

// IFNAMSIZ (16 on Linux) includes the closing NUL, so 15 characters pass and 16 fail with ENODEV.
bool fillName(ifreq& ifr, const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        errno = ENODEV;
        return false;
    }
    // The zeroing also supplies the NUL after the copied name.
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name.c_str(), name.size());
    return true;
}

IPAddr readAddr(const std::string& name, unsigned long req) {
    ifreq ifr;
    if (!fillName(ifr, name)) return IPAddr();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return IPAddr();
    IPAddr a;
    if (ioctl(s, req, &ifr) == 0 && ifr.ifr_addr.sa_family == AF_INET)
        a = IPAddr(reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr);
    close(s);
    return a;
}

}  // namespace

u32 kernelGetIfindex(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return 0;
    return if_nametoindex(name.c_str());
}

IPAddr kernelGetIPAddr(const std::string& name) { return readAddr(name, SIOCGIFADDR); }

IPAddr kernelGetNetMask(const std::string& name) {
    ifreq ifr;
    if (!fillName(ifr, name)) return IPAddr();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return IPAddr();
    // Both ioctls can use one record because the first leaves ifr_name intact; the mask then
    // overwrites the address, as the two share a union.
    IPAddr a;
    // No address, no mask.
    if (ioctl(s, SIOCGIFADDR, &ifr) == 0 && ioctl(s, SIOCGIFNETMASK, &ifr) == 0)
        a = IPAddr(reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask)->sin_addr.s_addr);
    close(s);
    return a;
}

bool kernelModFlags(const std::string& name, u32 clear, u32 set) {
    if (!mayChangeHostNetwork()) {
        char line[128];
        snprintf(line, sizeof line, "flags %s clear 0x%x set 0x%x\n", name.c_str(), clear, set);
        makeDirs("/ram");  // sysPath()
        int fd = open(sysPath("/ram/netif.log").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t n = write(fd, line, strlen(line));
            (void)n;
            close(fd);
        }
        return true;
    }
    ifreq ifr;
    if (!fillName(ifr, name)) return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        // The u16 step stops a set bit 15 from spreading into the upper half. A bit in both masks
        // ends up set, and 0x1043 with clear 0x1, set 0x4000 becomes 0x5042.
        u32 f = u32(u16(ifr.ifr_flags));
        f = (f & ~clear) | set;
        ifr.ifr_flags = short(f);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    // Logging and close() can change errno, so the ioctl's value is kept for the caller.
    int e = errno;
    if (!ok)
        lstream(TOPIC_PLATFORM, LOG_WARN) << "interface " << name << ": flags: " << strerror(e);
    close(s);
    errno = e;
    return ok;
}

}  // namespace vo
