/*
 * Receives datagrams and answers them from the address they were sent to, which a socket bound to
 * the wildcard address does not do by itself. enablePacketInfo has to run on the socket before the
 * datagrams arrive. udpReceive then stores the peer, the local address and the interface in a
 * UdpRequest, and udpReply turns that record back into control data for the kernel. Without packet
 * info hasLocal stays false and the kernel chooses the source.
 */
#include "vo/core/udp.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>

namespace vo {

namespace {
// Room for either packet info, on any ABI (an IPv6 socket may carry IPv4
// packet info for mapped traffic).
constexpr size_t CTRL_SPACE = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + 64;
}  // namespace

// Asks the socket for its family, so the caller need not pass it. On false, errno tells the
// reason.
bool enablePacketInfo(int fd) {
    int dom = 0;
    socklen_t l = sizeof dom;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &dom, &l) != 0) return false;
    int on = 1;
    if (dom == AF_INET) return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    if (dom != AF_INET6) {
        // No system call has failed at this point, so errno is set by hand.
        errno = EAFNOSUPPORT;
        return false;
    }
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) return false;
    // Mapped IPv4 traffic of a dual-stack socket reports IPv4 packet info;
    // a v6-only socket has none, and refusing the option there is fine.
    int v6only = 0;
    l = sizeof v6only;
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &l) == 0 && !v6only)
        return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    return true;
}

ssize_t udpReceive(int fd, void* buf, size_t cap, UdpRequest& rq) {
    // Clears what an earlier datagram left, so a reused rq can't carry an old local address into
    // the next reply.
    rq = UdpRequest();
    iovec iov{buf, cap};
    // The CMSG macros read this buffer as cmsghdr, which a plain char array is not aligned for.
    alignas(cmsghdr) char ctrl[CTRL_SPACE];
    msghdr mh{};
    mh.msg_name = &rq.peer;
    mh.msg_namelen = sizeof rq.peer;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    // MSG_TRUNC: the result is the datagram's real length.
    ssize_t n = recvmsg(fd, &mh, MSG_TRUNC);
    if (n < 0) return -1;
    rq.peerLen = mh.msg_namelen;
    rq.length = size_t(n);
    // A 3000-byte datagram with cap 512 gives n = 3000: length is 3000, stored is 512 and
    // truncated is set.
    rq.truncated = (mh.msg_flags & MSG_TRUNC) != 0 || size_t(n) > cap;
    rq.stored = rq.truncated ? cap : size_t(n);
    if (mh.msg_flags & MSG_CTRUNC) return ssize_t(rq.stored);  // no trustworthy packet info
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo pi;
            // Copied out because the data after a control header need not be aligned for the
            // structure.
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            // Only family and address are filled in; the port of local stays unset, and udpReply
            // does not need it.
            auto* sin = reinterpret_cast<sockaddr_in*>(&rq.local);
            sin->sin_family = AF_INET;
            // The local address the reply must come from: for a datagram
            // to a broadcast address the interface's own address.
            sin->sin_addr = pi.ipi_spec_dst;
            rq.ifindex = pi.ipi_ifindex;
            rq.hasLocal = true;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&rq.local);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = pi.ipi6_addr;
            rq.ifindex = int(pi.ipi6_ifindex);
            rq.hasLocal = true;
        }
    }
    return ssize_t(rq.stored);
}

ssize_t udpReply(int fd, const UdpRequest& rq, const void* data, size_t len) {
    iovec iov{const_cast<void*>(data), len};
    alignas(cmsghdr) char ctrl[CTRL_SPACE];
    // Zeroed so that padding around the control message holds no leftover stack bytes.
    memset(ctrl, 0, sizeof ctrl);
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_storage*>(&rq.peer);
    mh.msg_namelen = rq.peerLen;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // Otherwise msg_control stays null with length 0, and this is an ordinary send to the peer.
    if (rq.hasLocal) {
        mh.msg_control = ctrl;
        cmsghdr* c;
        if (rq.local.ss_family == AF_INET) {
            // The length must be set before CMSG_FIRSTHDR, which returns null if there is no room
            // for a header.
            mh.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            // The interface index stays 0, so routing chooses the interface and only the source
            // address is fixed.
            in_pktinfo pi{};
            pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&rq.local)->sin_addr;
            memcpy(CMSG_DATA(c), &pi, sizeof pi);
        } else {
            mh.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo pi{};
            const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&rq.local)->sin6_addr;
            // A multicast destination is no source: the kernel picks one.
            if (!IN6_IS_ADDR_MULTICAST(&a)) pi.ipi6_addr = a;
            // A link-local address is unique only on its own link, so the interface goes along
            // with it.
            pi.ipi6_ifindex = unsigned(rq.ifindex);
            memcpy(CMSG_DATA(c), &pi, sizeof pi);
        }
    }
    return sendmsg(fd, &mh, MSG_NOSIGNAL);
}

std::string sockaddrText(const sockaddr_storage& sa) {
    // Sized for the longest IPv6 text, which is enough for IPv4 too.
    char buf[INET6_ADDRSTRLEN];
    if (sa.ss_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(s->sin_port));
    }
    if (sa.ss_family == AF_INET6) {
        auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
        // The brackets keep the colons of the address apart from the port, as in "[::1]:53".
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s->sin6_port));
    }
    return "?";
}

}  // namespace vo
