/*
 * Ties VRRP instances to the kernel, the message bus and the event loop. Changes to a parent
 * interface or to the address mirrors update an instance and start, stop or restart it. Starting
 * has two halves: startInstance() adds the kernel device and posts a report, and the reply runs
 * initCont(), which opens the receive socket and sets the state machine going. Received packets
 * are checked and then dropped, logged, turned into a warning or passed to the instance. Callbacks
 * hold plain pointers to instances, so pending posts and deferred timers must be cancelled before
 * an instance goes away.
 */
#include "binding.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "configmsg.h"
#include "packets.h"
#include "vo/bus/ids.h"
#include "vo/core/lstream.h"
#include "vo/device/kdev.h"
#include "vo/device/netif.h"
#include "vo/device/vrrpdev.h"

namespace vrrp {

using vo::message;

namespace {

const vo::Path kInterfaces = {20, 0};
const vo::Path kScripts = {48, 2};

// Reads errno, so it must run before any other call that could change it.
std::string err() { return std::strerror(errno); }

}  // namespace

VrrpBinding::VrrpBinding(vo::Handler& bus, vo::ThinRunner& runner) : bus_(bus), runner_(runner) {}

// The timer callbacks hold `this` or entries of this object, so none may fire after it is gone.
VrrpBinding::~VrrpBinding() {
    if (arpFd_ >= 0) close(arpFd_);
    for (ArpRepeat& a : arps_) runner_.removeTimer(a.timer);
    for (auto& [in, h] : deferred_) runner_.removeTimer(h);
}

// Either may be null: without `frames` nothing is sent, and without `vrrpDev` starting and
// stopping log that there is no device and go on.
void VrrpBinding::setDevices(vo::KernelDevice* vrrpDev, vo::KernelDevice* frames) {
    dev_ = vrrpDev;
    frames_ = frames;
}

void VrrpBinding::setMirrors(const Addr4Mirror* m4, const Addr6Mirror* m6) {
    m4_ = m4;
    m6_ = m6;
}

void VrrpBinding::logOut(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void VrrpBinding::logStream(int level, const std::string& line) {
    vo::lstream(TOPIC_VRRP, u32(level)) << line;
}

// ---------------------------------------------------------------- sending

void VrrpBinding::sendFrame(const bytes& frame, const char* what) {
    if (!frames_) return;
    ssize_t n = frames_->write(frame.data(), frame.size());
    if (n != ssize_t(frame.size()))
        logOut(std::string(what) + std::to_string(frame.size()) + " " + err());
}

void VrrpBinding::sendAdvert(VrrpInstance& in, u32 priority) {
    const VrrpConfig& c = in.config();
    if (c.version == 3 && c.v3Family == VRRP_V3_IPV6) {
        if (in.vaddrs6.empty()) return;
        sendFrame(advertFrame6(in, priority), "send6 failed: ");
        return;
    }
    bool ah = c.version == 2 && c.auth == 2;
    // Counted up before use: initCont() sets 0, so the first authenticated advertisement carries
    // 1.
    u32 seq = ah ? ++in.ahSeq : 0;
    bytes frame = advertFrame4(in, priority, seq);
    // The sequence must not wrap to 0. The restart leads to initCont(), which resets it; the frame
    // is already built, so the last number still goes out below.
    if (ah && in.ahSeq == 0xffffffff) {
        in.log("anti-cyctle");
        restart(in, true);
    }
    sendFrame(frame, "send failed: ");
}

void VrrpBinding::announce(VrrpInstance& in) {
    if (in.config().family() != VRRP_V3_IPV4) return;
    for (u32 addr : in.vaddrs4) {
        sendGratuitousArp(in.parentIndex, in.virtualMac, addr);
        // Drops a repeat still waiting for the same interface and address, so at most one is
        // pending for each pair.
        for (auto it = arps_.begin(); it != arps_.end();) {
            if (it->ifindex == in.parentIndex && it->addr == addr) {
                runner_.removeTimer(it->timer);
                it = arps_.erase(it);
            } else {
                ++it;
            }
        }
        arps_.push_back(ArpRepeat{in.parentIndex, in.virtualMac, addr, 0});
        // The timer callback keeps this iterator, so arps_ must be a container such as std::list
        // whose iterators survive changes to other elements.
        auto rec = std::prev(arps_.end());
        // One repeat after 500 ticks. It works from the record's copies and not from the instance,
        // and it erases its own record last because `rec` is dead after that.
        rec->timer = runner_.addTimer(500, [this, rec] {
            sendGratuitousArp(rec->ifindex, rec->mac, rec->addr);
            arps_.erase(rec);
        });
    }
}

void VrrpBinding::sendGratuitousArp(int ifindex, const std::array<u8, 6>& mac, u32 addr) {
    bytes f = garpFrame(mac, addr);
    if (!vo::mayChangeHostNetwork()) {
        // Sandboxed without a namespace of its own: recorded only.
        if (auto rec = vo::openKernelDevice("/dev/vrrp-arp", O_WRONLY)) rec->write(f.data(), f.size());
        return;
    }
    // One packet socket for every announcement: closing one waits for the
    // kernel's network grace period, which would delay the advertisement
    // that follows the announcement.
    if (arpFd_ < 0) {
        arpFd_ = socket(PF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
        if (arpFd_ < 0) {
            logOut("socket(PF_PACKET, ETH_P_ARP): " + err());
            return;
        }
    }
    sockaddr_ll ll{};
    ll.sll_family = PF_PACKET;
    ll.sll_protocol = htons(ETH_P_ARP);
    ll.sll_ifindex = ifindex;
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, f.data(), 6);
    if (sendto(arpFd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll) <
        ssize_t(f.size()))
        logOut("arp send failed: " + err());
}

void VrrpBinding::setKernelFlag(VrrpInstance& in, bool on) {
    vo::kernelModFlags(in.kernelName, on ? 0 : 1, on ? 1 : 0);
}

// ---------------------------------------------------------------- report, scripts

bool VrrpBinding::ready(const VrrpInstance& in) {
    const VrrpConfig& c = in.config();
    if (c.disabled || !in.valid) return false;
    // IPv4 needs a virtual address as well as a primary one. IPv6 tests only the primary, because
    // updateAddrs6() always puts a link-local address in the list.
    if (c.family() == VRRP_V3_IPV4) return in.primary4 != 0 && !in.vaddrs4.empty();
    if (c.family() == VRRP_V3_IPV6) return !isZero(in.primary6);
    return false;
}

message VrrpBinding::report(VrrpInstance& in) {
    const VrrpConfig& c = in.config();
    bool rdy = ready(in);
    vo::bytes mac(in.virtualMac.begin(), in.virtualMac.end());
    message r;
    r.insert<u32>(vo::OBJ_ID, in.ownId());
    r.insert<bool>(vo::OBJ_DISABLED, c.disabled);
    r.insert<bool>(vo::OBJ_INVALID, !rdy);
    r.insert<u32>(IF_TYPE, IF_TYPE_VRRP);
    r.insert<u32>(IF_KEY_KIND, 547);
    message cfg = configMessage(c);
    // A disabled instance carries this flag only at the top level of the report.
    if (!c.disabled) cfg.insert<bool>(vo::OBJ_INVALID, !rdy);
    cfg.insert<vo::bytes>(VRRP_MAC, mac);
    cfg.insert<u32>(VRRP_STATE, rdy ? in.state() : 0);
    r.insert<message>(IF_CONFIG, cfg);
    r.insert<vo::bytes>(VRRP_MAC, mac);
    std::vector<std::string> warnings;
    if (!in.warning().empty()) warnings.push_back(in.warning());
    r.insert_vector<std::string>(vo::OBJ_WARNINGS, warnings);
    r.insert<message>(IF_DEFAULTS, configMessage(VrrpConfig()));
    if (in.ifindex != -1) {
        r.insert<std::string>(IF_KERNEL_NAME, in.kernelName);
        r.insert<u32>(IF_INDEX, u32(in.ifindex));
    }
    // With a device, the link up and arpMode 3 this gives 0x41 | 0x100 | 0x804 = 0x945; arpMode 1
    // gives 0x141. A disabled instance with no device reports 0.
    u32 flags = in.ifindex != -1 ? 0x41 : 0;
    if (!c.disabled) {
        if (c.flag1000d || in.linkUp) flags |= 0x100;
        if (c.arpMode == 3) flags |= 0x804;
        else if (c.arpMode != 1) flags |= 0x4;
    }
    r.insert<u32>(IF_FLAGS, flags);
    return r;
}

void VrrpBinding::sendReport(VrrpInstance& in) {
    message r = report(in);
    r.vec<u32>(vo::SYS_TO) = kInterfaces;
    bus_.sendCmd(r, IM_CMD_REPORT);
}

void VrrpBinding::runScript(VrrpInstance&, const std::string& script) {
    message m;
    m.vec<u32>(vo::SYS_TO) = kScripts;
    m.insert<std::string>(SCRIPT_KEY_TEXT, script);
    bus_.sendCmd(m, SCRIPT_CMD_RUN);
}

void VrrpBinding::defer(VrrpInstance& in, vo::function<void()> fn) {
    // A timer of 0 ticks runs on a later pass of the loop.
    VrrpInstance* p = &in;
    // The callback needs its own handle, which is known only after addTimer() returns, so both
    // share this holder.
    auto h = std::make_shared<vo::TimerHandle>(0);
    *h = runner_.addTimer(0, [this, p, h, fn] {
        // The entry goes before fn() runs, so forget() called from there does not meet a timer
        // that has already fired.
        for (auto it = deferred_.lower_bound(p); it != deferred_.end() && it->first == p; ++it)
            if (it->second == *h) {
                deferred_.erase(it);
                break;
            }
        fn();
    });
    deferred_.emplace(p, *h);
}

// Call before the instance is destroyed; a deferred function may still use it otherwise.
void VrrpBinding::forget(VrrpInstance& in) {
    auto [b, e] = deferred_.equal_range(&in);
    for (auto it = b; it != e; ++it) runner_.removeTimer(it->second);
    deferred_.erase(b, e);
}

// ---------------------------------------------------------------- start, stop

void VrrpBinding::startInstance(VrrpInstance& in) {
    // Starting twice or before the instance is ready does nothing, so callers can try after any
    // change.
    if (in.initialised || !ready(in)) return;
    in.initialised = true;
    in.log("init");
    const VrrpConfig& c = in.config();
    vo::VrrpDevRecord rec =
        vo::vrrpRecord(in.kernelName, u8(c.family()), u8(c.vrid), u32(in.parentIndex));
    if (!dev_ || dev_->ioctl(vo::VRRP_IOCTL_ADD, &rec) < 0)
        in.log("VRRP_IOCTL_ADD failed: " + (dev_ ? err() : std::string("no device")));
    // Looked up after the device is added and before the report is built, because the report
    // includes it.
    in.ifindex = int(vo::kernelGetIfindex(in.kernelName));
    bool arp = c.arpMode == 0 || c.arpMode == 3;
    vo::kernelModFlags(in.kernelName, arp ? 0 : 0x4000, arp ? 0x4000 : 0);
    message r = report(in);
    r.vec<u32>(vo::SYS_TO) = kInterfaces;
    r.insert<u32>(vo::SYS_COMMAND, IM_CMD_REPORT);
    VrrpInstance* p = &in;
    // The handle is kept so that stopInstance() can cancel the reply; otherwise initCont() could
    // run on a stopped instance.
    in.pendingPost = bus_.postMessage(r, [this, p](const message&) { initCont(*p); }, 6000);
}

void VrrpBinding::initCont(VrrpInstance& in) {
    in.pendingPost = 0;
    in.log("init cont");
    int fd = -1;
    // `initialised` stays set after a failure, so another startInstance() does nothing until
    // stopInstance() has cleared it.
    if (!openReceive(in, &fd)) return;
    in.recvFd = fd;
    in.socketOpen = true;
    in.ahSeq = 0;
    in.ahSeen.clear();
    VrrpInstance* p = &in;
    // No descriptor is a valid outcome when the host network may not be changed; the state machine
    // then runs without receiving.
    if (fd >= 0) runner_.addSocket(fd, vo::EV_READ, [this, p](int, u32) { recvDispatch(*p); });
    in.initialState();
}

bool VrrpBinding::openReceive(VrrpInstance& in, int* out) {
    *out = -1;
    if (!vo::mayChangeHostNetwork()) return true;
    const VrrpConfig& c = in.config();
    bool v6 = c.family() == VRRP_V3_IPV6;
    int fd;
    if (v6) {
        fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, VRRP_PROTO);
        if (fd < 0) {
            in.log("could not create vrrp socket6: " + err());
            return false;
        }
    } else {
        int proto = c.auth == 2 ? AH_PROTO : VRRP_PROTO;
        // An auth above 2 never opens a socket; errno is set below so that the log names EINVAL.
        fd = c.auth > 2 ? -1 : socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto);
        if (fd < 0) {
            if (c.auth > 2) errno = EINVAL;
            in.log("could not create vrrp socket: " + err());
            return false;
        }
    }
    // The error text is built before close(), which could change errno.
    auto fail = [&](const char* what) {
        in.log(std::string(what) + err());
        close(fd);
        return false;
    };
    char dev[IFNAMSIZ] = {};
    std::strncpy(dev, in.parentName.c_str(), IFNAMSIZ - 1);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, IFNAMSIZ) < 0)
        return fail("setsockopt SO_BINDTODEVICE: ");
    if (v6) {
        int hops = 255, on = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) < 0)
            return fail("setsockopt IPV6_UNICAST_HOPS: ");
        // Makes the kernel pass each packet's hop limit as control data, which recvDispatch()
        // reads.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) < 0)
            return fail("setsockopt IPV6_RECVHOPLIMIT: ");
        ipv6_mreq m{};
        std::memcpy(&m.ipv6mr_multiaddr, VRRP_GROUP6.data(), 16);
        m.ipv6mr_interface = vo::kernelGetIfindex(in.parentName);
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) < 0)
            return fail("setsockopt IPV6_ADD_MEMBERSHIP: ");
    } else {
        int on = 1;
        if (setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0)
            return fail("setsockopt IP_HDRINCL: ");
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(VRRP_GROUP4);
        m.imr_address.s_addr = htonl(in.primary4);
        m.imr_ifindex = in.parentIndex;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0)
            return fail("setsockopt IP_ADD_MEMBERSHIP: ");
    }
    *out = fd;
    return true;
}

void VrrpBinding::stopInstance(VrrpInstance& in, bool shutdown) {
    // The state part (INIT with shutdown, the priority-0 advertisement of a
    // running master, the timers) is VrrpInstance::stop, run before this.
    if (!in.initialised) return;
    in.initialised = false;
    in.log(std::string("uninit ") + (shutdown ? "1" : "0"));
    if (in.recvFd >= 0) {
        // Taken out of the loop before closing, because the kernel may give the same number to the
        // next file opened.
        runner_.removeSocket(in.recvFd);
        close(in.recvFd);
    }
    in.recvFd = -1;
    in.socketOpen = false;
    // The kernel flag is cleared before the device is removed; -1 marks it as gone so that the
    // final report leaves out its name and index.
    if (in.ifindex != -1) {
        setKernelFlag(in, false);
        vo::VrrpDevRecord rec = vo::vrrpRecord(in.kernelName);
        if (!dev_ || dev_->ioctl(vo::VRRP_IOCTL_REMOVE, &rec) < 0)
            in.log("VRRP_IOCTL_REMOVE failed: " + (dev_ ? err() : std::string("no device")));
        in.ifindex = -1;
    }
    if (in.pendingPost) {
        bus_.cancelPost(in.pendingPost);
        in.pendingPost = 0;
    }
    in.resetWarning();
    in.sendReport();
}

// The state part must come first, while the device still exists. startInstance() then decides by
// ready() whether the instance comes back.
void VrrpBinding::restart(VrrpInstance& in, bool shutdown) {
    in.stop(shutdown);
    stopInstance(in, shutdown);
    startInstance(in);
}

// ---------------------------------------------------------------- parent, addresses

void VrrpBinding::parentChanged(VrrpInstance& in, const message& parent) {
    // A notification may carry only some keys: a missing one keeps its value.
    bool valid = in.valid, link = in.linkUp;
    if (parent.has<u32>(IF_FLAGS)) {
        u32 f = parent.get<u32>(IF_FLAGS);
        valid = (f & 0x40) && parent.get<u32>(IF_TYPE) != IF_TYPE_VRRP;
        link = (f & 0x100) != 0;
    }
    int index = parent.has<u32>(IF_INDEX) ? int(parent.get<u32>(IF_INDEX)) : in.parentIndex;
    std::string name = parent.get<std::string>(IF_KERNEL_NAME, in.parentName);
    u32 primary = vo::kernelGetIPAddr(name).host();
    std::string pname = parent.get<std::string>(IF_NAME, in.parentLabel.empty() ? name : in.parentLabel);
    in.parentLabel = pname;
    // A link change alone is passed to the instance and needs no restart.
    if (link != in.linkUp) {
        in.log(pname + " link " + (link ? "UP" : "DOWN"));
        in.onLinkChange(link);
    }
    if (valid != in.valid || index != in.parentIndex || name != in.parentName || primary != in.primary4) {
        in.log(pname + ": new valid: " + (valid ? "1" : "0") + ", ifindex: " + std::to_string(index) +
               ", ifname: " + name + ", primaryip: " + ip4Text(primary));
        in.valid = valid;
        in.parentIndex = index;
        in.parentName = name;
        in.primary4 = primary;
        in.netmask = vo::kernelGetNetMask(name).host();
        restart(in, true);
    }
}

void VrrpBinding::updateAddrs(VrrpInstance& in) {
    updateAddrs4(in);
    updateAddrs6(in);
}

void VrrpBinding::updateAddrs4(VrrpInstance& in) {
    std::vector<u32> list;
    // Mirror entries are in network order, vaddrs4 in host order.
    if (m4_)
        for (auto& [id, e] : m4_->entries())
            if (e.ifId == in.ownId()) list.push_back(ntohl(e.addr));
    // Sorted so that a different order in the mirror does not count as a change.
    sortAddrs(list);
    if (list != in.vaddrs4) {
        in.log("virtual addrs: " + addrList(list));
        in.vaddrs4 = list;
        // The last address is gone, so the instance stops; ready() then keeps startInstance() from
        // bringing it back. With addresses left and the instance already running, startInstance()
        // does nothing and the new list is simply used.
        if (list.empty()) {
            in.stop(false);
            stopInstance(in, false);
        }
        startInstance(in);
    }
    u32 primary = vo::kernelGetIPAddr(in.parentName).host();
    if (primary != in.primary4) {
        in.primary4 = primary;
        in.log("primary ip changed for " + in.parentName + " " + ip4Text(primary));
        restart(in, false);
    }
}

void VrrpBinding::updateAddrs6(VrrpInstance& in) {
    std::vector<Addr6> list;
    Addr6 primary{};
    bool havePrimary = false;
    if (m6_)
        for (auto& [id, e] : m6_->entries()) {
            const Addr6& a = e.addr.b;
            if (e.ifId == in.ownId()) list.push_back(a);
            if (!havePrimary && e.ifId == in.config().parent && isLinkLocal(a)) {
                primary = a;
                havePrimary = true;
            }
        }
    const auto& m = in.virtualMac;
    // Link-local address made from the virtual MAC by the EUI-64 rule, with the bit of value 2 in
    // the first byte flipped and ff:fe put in the middle: 00:00:5e:00:02:07 gives
    // fe80::200:5eff:fe00:207.
    Addr6 ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, u8(m[0] ^ 2), m[1], m[2], 0xff, 0xfe, m[3], m[4], m[5]};
    if (std::find(list.begin(), list.end(), ll) == list.end()) list.push_back(ll);
    sortAddrs(list);
    if (list != in.vaddrs6) {
        in.log("virtual addrs6: " + addrList(list));
        in.vaddrs6 = list;
    }
    // This can be what first starts an IPv6 instance: once a primary appears, restart() reaches
    // startInstance().
    if (primary != in.primary6) {
        in.primary6 = primary;
        in.log("primary ip changed for " + in.parentName + " " + ip6Text(primary));
        restart(in, false);
    }
}

// ---------------------------------------------------------------- receiving

void VrrpBinding::handleVerdict(VrrpInstance& in, const RecvVerdict& v, const std::string& sender) {
    switch (v.kind) {
    case RecvVerdict::DROP: return;
    case RecvVerdict::LOG: in.log(v.text); return;
    case RecvVerdict::WARN:
        for (const std::string& l : v.logs) in.log(l);
        in.setWarning("received packet from " + sender + " " + v.text);
        return;
    case RecvVerdict::ACCEPT:
        // Recorded only for accepted packets, so a refused one cannot move a sender's sequence
        // number.
        if (in.config().version == 2 && in.config().auth == 2) in.ahSeen[v.sender4] = v.ahSeq;
        in.onAdvert(v.priority, v.sender4, v.sender6);
        return;
    }
}

void VrrpBinding::received4(VrrpInstance& in, const u8* p, size_t n) {
    RecvVerdict v = in.config().version == 2 ? checkAdvertV2(in, p, n) : checkAdvertV3(in, p, n);
    // The source address is bytes 12 to 15 of the IPv4 header; 0a 00 00 01 gives 0x0a000001. Fewer
    // than 20 bytes are no full header and give 0.
    u32 src = n >= 20 ? u32(p[12]) << 24 | u32(p[13]) << 16 | u32(p[14]) << 8 | p[15] : 0;
    handleVerdict(in, v, ip4Text(src));
}

void VrrpBinding::received6(VrrpInstance& in, const u8* p, size_t n, const Addr6& sender,
                            int hoplimit) {
    handleVerdict(in, checkAdvert6(in, p, n, sender, hoplimit), ip6Text(sender));
}

// MSG_DONTWAIT keeps an empty socket from blocking the loop. A raw IPv4 socket delivers the IP
// header with the packet, but an IPv6 one does not, so that branch takes the sender from the
// socket address and the hop limit from control data.
void VrrpBinding::recvDispatch(VrrpInstance& in) {
    u8 buf[1024];
    if (in.config().family() == VRRP_V3_IPV6) {
        sockaddr_in6 from{};
        char ctl[256];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(in.recvFd, &mh, MSG_DONTWAIT);
        if (n < 0) return;
        // Stays -1 when the kernel sent no hop limit.
        int hops = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
                std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
        Addr6 sender;
        std::memcpy(sender.data(), &from.sin6_addr, 16);
        received6(in, buf, size_t(n), sender, hops);
        return;
    }
    ssize_t n = recv(in.recvFd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return;
    received4(in, buf, size_t(n));
}

}  // namespace vrrp
