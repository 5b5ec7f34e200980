/*
 * Gives callers a VRRP control device and a socket for sending raw frames, both as KernelDevice.
 * Outside the sandbox, or inside it without leave to change the host network, the control device
 * is whatever openKernelDevice returns. Otherwise it is wrapped, and an add or remove ioctl that
 * succeeded there is carried out as rtnetlink requests on a macvlan link. vrrpRecord builds the
 * record such an ioctl takes, and the link's name, parent and MAC all come from it.
 */
#include "vo/device/vrrpdev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "vo/core/lstream.h"
#include "vo/core/sys.h"

namespace vo {

namespace {

// One rtnetlink request with nested attributes, sent and acknowledged.
class NlRequest {
public:
    NlRequest(u16 type, u16 flags) {
        // resize() zero-fills, so header and ifinfomsg fields left unset, such as the interface
        // index, go out as 0.
        buf_.resize(NLMSG_LENGTH(sizeof(ifinfomsg)));
        hdr()->nlmsg_type = type;
        // NLM_F_ACK makes the kernel answer successes too; without it the recv() in send() would
        // wait forever after a request that worked.
        hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
        hdr()->nlmsg_seq = 1;
        ifi()->ifi_family = AF_UNSPEC;
    }
    // Points into buf_, so it is stale after the next put(), which may reallocate.
    ifinfomsg* ifi() { return static_cast<ifinfomsg*>(NLMSG_DATA(hdr())); }
    void put(u16 type, const void* data, size_t len) {
        // Attributes start on 4-byte boundaries, but rta_len leaves the padding out: a u8 gives
        // rta_len 5, and the next attribute starts 8 bytes after this one.
        size_t at = align(buf_.size());
        buf_.resize(at + RTA_LENGTH(len));
        auto* a = reinterpret_cast<rtattr*>(&buf_[at]);
        a->rta_type = type;
        a->rta_len = u16(RTA_LENGTH(len));
        if (len) std::memcpy(RTA_DATA(a), data, len);
    }
    // The length includes the terminating NUL.
    void putStr(u16 type, const std::string& s) { put(type, s.c_str(), s.size() + 1); }
    template <class T>
    void putVal(u16 type, T v) { put(type, &v, sizeof v); }
    // Starts a nest and returns its offset rather than a pointer, because later puts may move the
    // buffer. Pass the offset to close() once the contents are in and before anything outside the
    // nest is added.
    size_t open(u16 type) {
        size_t at = align(buf_.size());
        put(type, nullptr, 0);
        return at;
    }
    void close(size_t at) {
        reinterpret_cast<rtattr*>(&buf_[at])->rta_len = u16(buf_.size() - at);
    }
    // 0, or the kernel's errno.
    int send() {
        buf_.resize(align(buf_.size()));
        hdr()->nlmsg_len = u32(buf_.size());
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return errno;
        int err = 0;
        // The :: prefix reaches the socket call; a plain send would name this method.
        if (::send(fd, buf_.data(), buf_.size(), 0) < 0) {
            err = errno;
        } else {
            char reply[4096];
            ssize_t n = recv(fd, reply, sizeof reply, 0);
            if (n < 0) {
                err = errno;
            } else {
                auto* h = reinterpret_cast<nlmsghdr*>(reply);
                // The kernel reports 0 for an acknowledgement or a negative errno, so -17 becomes
                // EEXIST.
                if (NLMSG_OK(h, u32(n)) && h->nlmsg_type == NLMSG_ERROR)
                    err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
            }
        }
        ::close(fd);
        return err;
    }

private:
    static size_t align(size_t n) { return (n + 3) & ~size_t(3); }
    nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    std::vector<u8> buf_;
};

// A name that fills all 16 bytes has no NUL, hence the bounded length.
std::string recordName(const VrrpDevRecord& r) { return std::string(r.name, strnlen(r.name, 16)); }

// No IPv6 address generation: the link-local address of the shared MAC
// would be the same on both routers.
void putNoAddrGen(NlRequest& q) {
    size_t spec = q.open(IFLA_AF_SPEC);
    size_t v6 = q.open(AF_INET6);
    q.putVal<u8>(IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    q.close(v6);
    q.close(spec);
}

int addMacvlan(const VrrpDevRecord& r) {
    // Family and vrid form the last two bytes: family 1 with vrid 10 gives 00:00:5e:00:01:0a.
    u8 mac[6] = {0x00, 0x00, 0x5e, 0x00, r.family, r.vrid};
    std::string name = recordName(r);
    // NLM_F_EXCL turns an existing name into EEXIST, which is tolerated below so that the second
    // request can adopt the link.
    NlRequest q(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    q.putStr(IFLA_IFNAME, name);
    q.putVal<u32>(IFLA_LINK, r.parentIndex);
    q.put(IFLA_ADDRESS, mac, 6);
    size_t info = q.open(IFLA_LINKINFO);
    q.putStr(IFLA_INFO_KIND, "macvlan");
    size_t data = q.open(IFLA_INFO_DATA);
    q.putVal<u32>(IFLA_MACVLAN_MODE, MACVLAN_MODE_BRIDGE);
    q.close(data);
    q.close(info);
    int err = q.send();
    if (err != 0 && err != EEXIST) return err;
    // New (its IPv6 settings exist only now) or left over from an earlier
    // run (adopted): down, this MAC, no address generation.
    NlRequest s(RTM_NEWLINK, 0);
    // ifi_change masks which flags are applied: only IFF_UP changes, and with ifi_flags 0 it is
    // cleared.
    s.ifi()->ifi_change = IFF_UP;
    s.ifi()->ifi_flags = 0;
    s.putStr(IFLA_IFNAME, name);
    s.put(IFLA_ADDRESS, mac, 6);
    putNoAddrGen(s);
    return s.send();
}

int removeLink(const VrrpDevRecord& r) {
    // The index stays 0, so the kernel finds the link by its name.
    NlRequest q(RTM_DELLINK, 0);
    q.putStr(IFLA_IFNAME, recordName(r));
    return q.send();
}

// The stand-in, which records every call, acting the module out on the
// namespace's links after the recorded answer succeeded.
class ActingVrrpDevice : public KernelDevice {
public:
    explicit ActingVrrpDevice(std::unique_ptr<KernelDevice> rec)
        : KernelDevice(rec->path()), rec_(std::move(rec)) {}
    int ioctl(unsigned long request, void* arg) override {
        int r = rec_->ioctl(request, arg);
        // A refused call leaves the links alone and keeps its result and errno.
        if (r < 0 || !arg) return r;
        const auto& rec = *static_cast<const VrrpDevRecord*>(arg);
        int err = 0;
        if (request == VRRP_IOCTL_ADD) err = addMacvlan(rec);
        else if (request == VRRP_IOCTL_REMOVE) err = removeLink(rec);
        // The helpers return a positive errno; callers of ioctl expect -1 with errno set.
        if (err) {
            errno = err;
            return -1;
        }
        return r;
    }
    ssize_t write(const void* data, size_t len) override { return rec_->write(data, len); }
    int fd() const override { return -1; }

private:
    std::unique_ptr<KernelDevice> rec_;
};

// Owns fd_ and closes it. In packet mode a write is a 4-byte interface index in host byte order
// followed by an Ethernet frame; otherwise the bytes go out unchanged.
class FrameSocket : public KernelDevice {
public:
    FrameSocket(int fd, bool packet) : KernelDevice("/dev/vrrp-frames"), fd_(fd), packet_(packet) {}
    ~FrameSocket() override { ::close(fd_); }
    int ioctl(unsigned long, void*) override {
        errno = ENOTTY;
        return -1;
    }
    ssize_t write(const void* data, size_t len) override {
        if (!packet_) return ::send(fd_, data, len, 0);
        // 4 bytes of index plus the 14-byte Ethernet header, so the copies below stay within the
        // buffer.
        if (len < 4 + 14) {
            errno = EINVAL;
            return -1;
        }
        const u8* p = static_cast<const u8*>(data);
        u32 idx;
        std::memcpy(&idx, p, 4);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = int(idx);
        to.sll_halen = 6;
        // The frame begins with its destination MAC.
        std::memcpy(to.sll_addr, p + 4, 6);
        ssize_t n = ::sendto(fd_, p + 4, len - 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Counts the index as written, so a full 64-byte write reports 64 although 60 bytes were
        // sent.
        return n < 0 ? n : n + 4;
    }
    int fd() const override { return fd_; }

private:
    int fd_;
    bool packet_;
};

}  // namespace

VrrpDevRecord vrrpRecord(const std::string& name, u8 family, u8 vrid, u32 parentIndex) {
    VrrpDevRecord r{};
    // At most 15 bytes are copied into the zeroed record, so the name stays NUL-terminated; longer
    // names are cut.
    std::memcpy(r.name, name.data(), std::min<size_t>(name.size(), 15));
    r.family = family;
    r.vrid = vrid;
    r.parentIndex = parentIndex;
    return r;
}

std::unique_ptr<KernelDevice> openVrrpDevice() {
    auto d = openKernelDevice("/dev/vrrp", O_RDWR);
    if (!d || !isSandboxed() || !mayChangeHostNetwork()) return d;
    return std::make_unique<ActingVrrpDevice>(std::move(d));
}

std::unique_ptr<KernelDevice> openVrrpFrameSocket() {
    if (isSandboxed() && !mayChangeHostNetwork()) return openKernelDevice("/dev/vrrp-frames", O_WRONLY);
    // A sandboxed process that gets here may change the host network. Protocol 0 makes its packet
    // socket send-only: no frames are queued on it.
    bool packet = isSandboxed();
    int fd = packet ? socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)
                    : socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 27);
    if (fd < 0) return nullptr;
    return std::make_unique<FrameSocket>(fd, packet);
}

}  // namespace vo
