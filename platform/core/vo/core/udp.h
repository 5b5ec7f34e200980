// UDP services that answer from the address they were asked on (SNMP,
// DNS): on a host with several addresses a reply must leave from the one
// the request was sent to, or the client drops it.
//
//   int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
//   bind(...); vo::enablePacketInfo(fd);
//   vo::UdpRequest rq;
//   ssize_t n = vo::udpReceive(fd, buf, sizeof buf, rq);
//   if (n >= 0 && !rq.truncated) vo::udpReply(fd, rq, answer, len);
//
// enablePacketInfo turns on IP_PKTINFO (IPv4 sockets, and IPv4 traffic of
// a dual-stack IPv6 socket) and IPV6_RECVPKTINFO (IPv6 sockets).  Each
// received datagram then carries the address it was sent to and the
// interface it came in on; udpReply sends from that address (IPv6: also on
// that interface, which link-local peers need).  Without that information
// (the options off, or the control data cut short) the reply goes out as
// the kernel routes it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "vo/core/types.h"

namespace vo {

struct UdpRequest {
    sockaddr_storage peer{};  // who asked
    socklen_t peerLen = 0;
    // Where the datagram was sent to (port: 0; from the packet info).
    sockaddr_storage local{};
    bool hasLocal = false;
    int ifindex = 0;  // interface it arrived on (0: unknown)
    // The datagram was longer than the buffer: `stored` bytes were kept
    // of `length`.  A service drops such a request (or answers that it was
    // too big); it never parses the cut bytes as a whole request.
    bool truncated = false;
    size_t length = 0;
    size_t stored = 0;
};

// false (errno set) when an option could not be set.
bool enablePacketInfo(int fd);
// Receives one datagram (non-blocking or not, as the socket is): the bytes
// stored, -1 with errno on failure (EAGAIN when none is waiting).
ssize_t udpReceive(int fd, void* buf, size_t cap, UdpRequest& rq);
// Sends data to rq.peer from the address rq was received on; the bytes
// sent or -1 with errno.
ssize_t udpReply(int fd, const UdpRequest& rq, const void* data, size_t len);

// "addr" of a socket address (IPv6 in brackets with the port: "[::1]:53",
// IPv4 "127.0.0.1:53").
std::string sockaddrText(const sockaddr_storage& sa);

}  // namespace vo
