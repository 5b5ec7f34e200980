// Advertisements and gratuitous ARP as bytes: what an instance puts on the
// wire (whole Ethernet frames behind the u32 interface index the frame
// socket takes), and the checks a received advertisement must pass before
// the state machine hears it.  Pure functions of the instance's fields, so
// each byte can be compared with an independent packet builder.
#pragma once

#include <string>
#include <vector>

#include "instance.h"
#include "vo/core/types.h"

namespace vrrp {

using vo::bytes;

constexpr u32 VRRP_GROUP4 = 0xe0000012;  // 224.0.0.18, host order
constexpr u8 VRRP_PROTO = 112, AH_PROTO = 51;
extern const Addr6 VRRP_GROUP6;  // ff02::12

// The interval byte of a version-2 advertisement: whole seconds, 1 at least.
u8 v2IntervalByte(const VrrpConfig& c);
// The interval field of a version-3 advertisement (12 bits: 4096 goes out
// as 4095).
u32 v3Interval(const VrrpConfig& c);

// Sorting and comparing address lists (IPv4 by value, IPv6 byte-wise).
void sortAddrs(std::vector<u32>& a);
void sortAddrs(std::vector<Addr6>& a);
std::string addrList(const std::vector<u32>& a);   // "[10.0.0.1, 10.0.0.2]"
std::string addrList(const std::vector<Addr6>& a);
bool isLinkLocal(const Addr6& a);

// The VRRP packet (checksum filled): version 2, or version 3 for IPv4
// (source = the primary IPv4) or IPv6 (link-local addresses first).
bytes vrrpPacketV2(const VrrpInstance& in, u32 priority);
bytes vrrpPacketV3(const VrrpInstance& in, u32 priority);
bytes vrrpPacketV6(const VrrpInstance& in, u32 priority);

// The frame-socket buffer of an advertisement: u32 interface index, the
// Ethernet frame.  IPv4 (versions 2 and 3): with AH (version 2, auth 2)
// `ahSeq` is the sequence number it carries.
bytes advertFrame4(const VrrpInstance& in, u32 priority, u32 ahSeq);
bytes advertFrame6(const VrrpInstance& in, u32 priority);
// The 42-byte gratuitous ARP request for one virtual address (host order).
bytes garpFrame(const std::array<u8, 6>& mac, u32 addr);

// The first 12 bytes of HMAC-MD5 under the key over an IPv4 packet whose
// mutable header fields (TOS, flags and offset, TTL, checksum) and ICV are
// zeroed first (the packet itself is left as it is).
std::array<u8, 12> ahIcv(const std::array<u8, 16>& key, const u8* ip, size_t len);

// What a received advertisement comes to.
struct RecvVerdict {
    enum Kind { ACCEPT, DROP, LOG, WARN } kind = DROP;
    std::string text;               // LOG: the line; WARN: the reason
    std::vector<std::string> logs;  // lines logged before the warning (AH)
    u32 priority = 0;
    u32 sender4 = 0;  // host order
    Addr6 sender6{};
    u32 ahSeq = 0;    // AH: the accepted sequence number (stored by the caller)
};

// An IPv4 packet as read from the raw socket (header included).
RecvVerdict checkAdvertV2(const VrrpInstance& in, const u8* p, size_t n);
RecvVerdict checkAdvertV3(const VrrpInstance& in, const u8* p, size_t n);
// An IPv6 VRRP packet (no IP header), its sender and hop limit (-1: none).
RecvVerdict checkAdvert6(const VrrpInstance& in, const u8* p, size_t n, const Addr6& sender,
                         int hoplimit);

}  // namespace vrrp
