/*
 * Builds the advertisements and gratuitous ARP frames of an instance and judges the advertisements
 * it receives. Sending works from the inside out: a vrrpPacket function makes the VRRP packet with
 * its checksum, and an advertFrame function puts the headers and the interface index in front. The
 * checkAdvert functions run their tests in a fixed order, and the first one that fails decides the
 * RecvVerdict. The instance is only read here, so the caller supplies the AH number to send and
 * has to store the one that an accepted packet returns. The virtual address lists must be sorted,
 * because received lists are sorted before the two are compared.
 */
#include "packets.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "vo/cipher/hmac.h"
#include "vo/cipher/md5.h"
#include "vo/core/checksum.h"

namespace vrrp {

const Addr6 VRRP_GROUP6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12};

namespace {

// Ethernet multicast addresses derived from the groups: 01:00:5e with the low 23 bits of the IPv4
// group, and 33:33 with the last four bytes of ff02::12.
constexpr u8 kMac4[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12};
constexpr u8 kMac6[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x12};
// The AH header is 12 fixed bytes plus a 12-byte integrity value.
constexpr size_t kIp4 = 20, kIp6 = 40, kAh = 24, kEth = 14;

// Writes network byte order and keeps only the low 16 bits of the value.
void put16(u8* p, u32 v) {
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
void put32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
// Neither reader checks a length; the caller must know that the bytes are there.
u32 get16(const u8* p) { return u32(p[0]) << 8 | p[1]; }
u32 get32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// Keeps 16 bits only, so the carries have to be folded into `sum` before this call.
u32 finish(u32 sum) { return ~sum & 0xffff; }

// The checksum of a VRRP packet with its checksum field taken as 0, after
// the pseudo-header sum `pre`.
u32 packetSum(u32 pre, const u8* p, size_t n) {
    // Works on a copy so that a received packet stays as it came. Sender and receiver can then use
    // the same function, whatever the field holds.
    bytes copy(p, p + n);
    if (n >= 8) copy[6] = copy[7] = 0;
    return finish(vo::checksumPart(pre, copy.data(), copy.size()));
}

u32 pseudo4(u32 src, u32 dst, u32 proto, size_t len) {
    u8 ph[12];
    put32(ph, src);
    put32(ph + 4, dst);
    // The length stands before the protocol here, while the standard pseudo-header has them the
    // other way round. The sum of 16-bit words does not depend on their order, so the result is
    // the same.
    put16(ph + 8, u32(len));
    put16(ph + 10, proto);
    return vo::checksumPart(0, ph, sizeof ph);
}

u32 pseudo6(const Addr6& src, const Addr6& dst, size_t len) {
    u8 ph[40];
    std::memcpy(ph, src.data(), 16);
    std::memcpy(ph + 16, dst.data(), 16);
    put32(ph + 32, u32(len));
    put32(ph + 36, VRRP_PROTO);
    return vo::checksumPart(0, ph, sizeof ph);
}

// The format may use at most two unsigned values; one that uses a single value ignores `b`. Longer
// text is cut at 95 characters.
std::string fmt(const char* f, u32 a, u32 b = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

RecvVerdict drop() { return RecvVerdict{}; }
RecvVerdict logged(std::string t) {
    RecvVerdict v;
    v.kind = RecvVerdict::LOG;
    v.text = std::move(t);
    return v;
}
RecvVerdict warned(std::string t) {
    RecvVerdict v;
    v.kind = RecvVerdict::WARN;
    v.text = std::move(t);
    return v;
}

// `total` counts this header too. The addresses and the zeroed checksum field must be in place
// before the sum is taken, so the checksum is written last.
void putIp4(u8* ip, size_t total, u8 proto, u32 src) {
    ip[0] = 0x45;
    ip[1] = 0;
    put16(ip + 2, u32(total));
    put16(ip + 4, 0x1234);
    put16(ip + 6, 0);
    // Receivers accept nothing but 255, which a packet that has passed a router cannot have any
    // more; see ip4Prologue.
    ip[8] = 255;
    ip[9] = proto;
    put16(ip + 10, 0);
    put32(ip + 12, src);
    put32(ip + 16, VRRP_GROUP4);
    put16(ip + 10, finish(vo::checksumPart(0, ip, kIp4)));
}

void putEth(u8* eth, const u8* dst, const std::array<u8, 6>& src, u32 type) {
    std::memcpy(eth, dst, 6);
    std::memcpy(eth + 6, src.data(), 6);
    put16(eth + 12, type);
}

// The buffer starts with the 4-byte interface index, so the Ethernet header begins at offset 4 and
// the callers write from there.
bytes withIndex(const VrrpInstance& in, size_t frameLen) {
    bytes b(4 + frameLen);
    u32 idx = u32(in.ifindex);
    std::memcpy(b.data(), &idx, 4);  // native order
    return b;
}

// Sets only what every accepted packet has; the IPv6 sender and the AH number are added by the
// checks that know them.
RecvVerdict accepted(u32 priority, u32 sender4) {
    RecvVerdict v;
    v.kind = RecvVerdict::ACCEPT;
    v.priority = priority;
    v.sender4 = sender4;
    return v;
}

// The IPv4 addresses of a received packet, sorted.
std::vector<u32> received4(const u8* p, u32 count) {
    std::vector<u32> v;
    // Reads 4 bytes for each address without a bound, so the packet length must have been checked
    // against `count` first.
    for (u32 i = 0; i < count; i++) v.push_back(get32(p + 8 + 4 * i));
    sortAddrs(v);
    return v;
}

std::string misconfigured(const std::string& mine, const std::string& theirs) {
    return "misconfigured IP addresses " + mine + "(my) != " + theirs + "(received)";
}

}  // namespace

// The version 2 field holds whole seconds: 250 ticks give 2, and 50 ticks give 1 because 0 is not
// sent.
u8 v2IntervalByte(const VrrpConfig& c) {
    u32 s = c.interval / 100;
    return s == 0 ? 1 : u8(s);
}

// The field on the wire has 12 bits. Without the limit 4096 (0x1000) would leave those bits at 0
// and set a reserved one.
u32 v3Interval(const VrrpConfig& c) { return std::min<u32>(c.interval, 4095); }

void sortAddrs(std::vector<u32>& a) { std::sort(a.begin(), a.end()); }
void sortAddrs(std::vector<Addr6>& a) { std::sort(a.begin(), a.end()); }

std::string addrList(const std::vector<u32>& a) {
    std::string s = "[";
    for (size_t i = 0; i < a.size(); i++) s += (i ? ", " : "") + ip4Text(a[i]);
    return s + "]";
}

std::string addrList(const std::vector<Addr6>& a) {
    std::string s = "[";
    for (size_t i = 0; i < a.size(); i++) s += (i ? ", " : "") + ip6Text(a[i]);
    return s + "]";
}

// Tests the prefix fe80::/10. The mask keeps the top two bits of the second byte, so fe80 to febf
// pass and fec0 does not.
bool isLinkLocal(const Addr6& a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

bytes vrrpPacketV2(const VrrpInstance& in, u32 priority) {
    const VrrpConfig& c = in.config();
    // 8 bytes of header, 4 for each address and 8 of authentication data, which are present for
    // every authentication type. Two addresses give 24 bytes, the length checkAdvertV2 demands.
    bytes b(16 + 4 * in.vaddrs4.size());
    b[0] = 0x21;
    b[1] = u8(c.vrid);
    b[2] = u8(priority);
    b[3] = u8(in.vaddrs4.size());
    b[4] = u8(c.auth);
    b[5] = v2IntervalByte(c);
    for (size_t i = 0; i < in.vaddrs4.size(); i++) put32(&b[8 + 4 * i], in.vaddrs4[i]);
    // The first 8 bytes of the key travel as the password. They must be in place before the
    // checksum below, which covers them.
    if (c.auth == 1) std::memcpy(&b[8 + 4 * in.vaddrs4.size()], in.authKey.data(), 8);
    put16(&b[6], packetSum(0, b.data(), b.size()));
    return b;
}

bytes vrrpPacketV3(const VrrpInstance& in, u32 priority) {
    const VrrpConfig& c = in.config();
    bytes b(8 + 4 * in.vaddrs4.size());
    b[0] = 0x31;
    b[1] = u8(c.vrid);
    b[2] = u8(priority);
    b[3] = u8(in.vaddrs4.size());
    put16(&b[4], v3Interval(c));
    for (size_t i = 0; i < in.vaddrs4.size(); i++) put32(&b[8 + 4 * i], in.vaddrs4[i]);
    // Version 3 adds the pseudo-header, so the sum depends on primary4 and the packet must be
    // built again when that address changes.
    put16(&b[6], packetSum(pseudo4(in.primary4, VRRP_GROUP4, VRRP_PROTO, b.size()), b.data(),
                           b.size()));
    return b;
}

bytes vrrpPacketV6(const VrrpInstance& in, u32 priority) {
    const VrrpConfig& c = in.config();
    std::vector<Addr6> order;
    // Two passes put the link-local addresses first and keep the sorted order within each part.
    // The receiver sorts the list again, so this order does not disturb its comparison.
    for (const Addr6& a : in.vaddrs6)
        if (isLinkLocal(a)) order.push_back(a);
    for (const Addr6& a : in.vaddrs6)
        if (!isLinkLocal(a)) order.push_back(a);
    bytes b(8 + 16 * order.size());
    b[0] = 0x31;
    b[1] = u8(c.vrid);
    b[2] = u8(priority);
    b[3] = u8(order.size());
    put16(&b[4], v3Interval(c));
    for (size_t i = 0; i < order.size(); i++) std::memcpy(&b[8 + 16 * i], order[i].data(), 16);
    put16(&b[6], packetSum(pseudo6(in.primary6, VRRP_GROUP6, b.size()), b.data(), b.size()));
    return b;
}

// HMAC-MD5 over the whole IP packet, cut to 96 bits. Sender and receiver both call this, so they
// have to blank the same bytes.
std::array<u8, 12> ahIcv(const std::array<u8, 16>& key, const u8* ip, size_t len) {
    bytes z(ip, ip + len);
    if (len >= kIp4 + kAh) {
        // These are the header fields that may change on the way (type of service, flags and
        // fragment offset, TTL, header checksum), so they count as 0 on both sides.
        z[1] = 0;
        z[6] = z[7] = 0;
        z[8] = 0;
        z[10] = z[11] = 0;
        size_t ihl = (z[0] & 0xf) * 4u;
        // The integrity value cannot cover itself. It lies 12 bytes into the AH header, at offset
        // 32 after a plain 20-byte IP header; longer headers move it, and the test keeps the write
        // inside the copy.
        if (ihl + kAh <= len) std::memset(&z[ihl + 12], 0, 12);
    }
    vo::MD5 md5;
    vo::HMAC mac(md5, key.data(), key.size());
    u8 d[16] = {};
    mac.update(z.data(), z.size());
    mac.digest(d);
    std::array<u8, 12> icv;
    std::memcpy(icv.data(), d, 12);
    return icv;
}

bytes advertFrame4(const VrrpInstance& in, u32 priority, u32 ahSeq) {
    const VrrpConfig& c = in.config();
    bytes v = c.version == 2 ? vrrpPacketV2(in, priority) : vrrpPacketV3(in, priority);
    // AH exists only in version 2; a version 3 instance sends plain VRRP whatever `auth` says.
    bool ah = c.version == 2 && c.auth == 2;
    // With AH and one virtual address this is 20 + 24 + 20 = 64.
    size_t total = kIp4 + (ah ? kAh : 0) + v.size();
    bytes b = withIndex(in, kEth + total);
    u8* eth = b.data() + 4;
    putEth(eth, kMac4, in.virtualMac, 0x0800);
    u8* ip = eth + kEth;
    putIp4(ip, total, ah ? AH_PROTO : VRRP_PROTO, in.primary4);
    u8* rest = ip + kIp4;
    if (ah) {
        rest[0] = VRRP_PROTO;
        // AH gives its length in 32-bit words minus 2: 24 / 4 - 2 = 4.
        rest[1] = 4;
        // The SPI is the sender's own address; checkAdvertV2 refuses a packet where the two
        // differ.
        put32(rest + 4, in.primary4);
        put32(rest + 8, ahSeq);
        std::memcpy(rest + kAh, v.data(), v.size());
        // Has to come after the IP header, the AH fields and the VRRP packet are complete, since
        // the value covers them all.
        std::array<u8, 12> icv = ahIcv(in.authKey, ip, total);
        std::memcpy(rest + 12, icv.data(), 12);
    } else {
        std::memcpy(rest, v.data(), v.size());
    }
    return b;
}

bytes advertFrame6(const VrrpInstance& in, u32 priority) {
    bytes v = vrrpPacketV6(in, priority);
    bytes b = withIndex(in, kEth + kIp6 + v.size());
    u8* eth = b.data() + 4;
    putEth(eth, kMac6, in.virtualMac, 0x86dd);
    u8* ip = eth + kEth;
    put32(ip, 0x60000000);
    // The IPv6 payload length leaves out the 40 bytes of this header, unlike the IPv4 total
    // length.
    put16(ip + 4, u32(v.size()));
    ip[6] = VRRP_PROTO;
    ip[7] = 255;
    std::memcpy(ip + 8, in.primary6.data(), 16);
    std::memcpy(ip + 24, VRRP_GROUP6.data(), 16);
    std::memcpy(ip + kIp6, v.data(), v.size());
    return b;
}

bytes garpFrame(const std::array<u8, 6>& mac, u32 addr) {
    static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // 14 bytes of Ethernet and 28 of ARP. There is no interface index in front, unlike in the
    // advertisement frames.
    bytes b(42);
    putEth(b.data(), bcast, mac, 0x0806);
    u8* a = b.data() + kEth;
    put16(a, 1);
    put16(a + 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, 1);
    std::memcpy(a + 8, mac.data(), 6);
    // Sender and target address are the same, which makes the request gratuitous: neighbours
    // update their entry for `addr` to `mac`.
    put32(a + 14, addr);
    put32(a + 24, addr);
    return b;
}

// The checks both IPv4 versions start with: size, own packet, TTL.  True
// when `out` is the verdict; else v and rl are the part after the IP header.
static bool ip4Prologue(const VrrpInstance& in, const u8* p, size_t n, RecvVerdict& out,
                        const u8*& v, size_t& rl) {
    if (n < kIp4) {
        out = logged("recv: packet too small");
        return true;
    }
    // The multicast can bring back the instance's own packets; they are recognised by the source
    // address and dropped without a log line.
    if (get32(p + 12) == in.primary4) {
        out = drop();
        return true;
    }
    if (p[8] != 255) {
        out = warned(fmt("ttl not 255 (%u)", p[8]));
        return true;
    }
    size_t ihl = (p[0] & 0xf) * 4u;
    // A header length beyond the packet leaves `rl` at 0 and `v` at the end, so the caller's
    // minimum size check stops there before anything is read.
    rl = ihl <= n ? n - ihl : 0;
    v = p + std::min(ihl, n);
    return false;
}

RecvVerdict checkAdvertV2(const VrrpInstance& in, const u8* p, size_t n) {
    const VrrpConfig& c = in.config();
    RecvVerdict early;
    const u8* v = nullptr;
    size_t rl = 0;
    if (ip4Prologue(in, p, n, early, v, rl)) return early;
    u32 src = get32(p + 12);
    const u8* ah = nullptr;
    if (c.auth == 2) {
        if (p[9] != AH_PROTO) return logged("recv: not ah protocol");
        if (rl < kAh) return logged("recv: ah packet too small");
        // `ah` keeps the header for the checks at the end, while `v` and `rl` move on to the VRRP
        // packet behind it.
        ah = v;
        v += kAh;
        rl -= kAh;
    } else if (p[9] != VRRP_PROTO) {
        return logged("recv: not vrrp protocol");
    }
    if (rl < 8) return warned(fmt("too small (%u)", u32(rl)));
    if ((v[0] >> 4) != 2) return drop();
    u32 computed = packetSum(0, v, rl), got = get16(v + 6);
    if (computed != got) return warned(fmt("bad checksum (%04x != %04x)", computed, got));
    u32 count = v[3];
    // Must match exactly: with 2 addresses `rl` has to be 24. The reads of the addresses and the
    // password below rely on it.
    if (rl != 16 + 4 * count) return warned("bad format");
    // Other virtual routers share the multicast group, so a different id is normal and gives no
    // warning.
    if (v[1] != (c.vrid & 0xff)) return drop();
    std::vector<u32> theirs = received4(v, count);
    if (theirs != in.vaddrs4) return warned(misconfigured(addrList(in.vaddrs4), addrList(theirs)));
    if (v[5] != v2IntervalByte(c))
        return warned(fmt("misconfigured interval (%u != %u)", v[5], v2IntervalByte(c)));
    if (v[4] != c.auth) return warned("misconfigured authentication type");
    if (c.auth == 1 && std::memcmp(v + 8 + 4 * count, in.authKey.data(), 8) != 0)
        return warned("simple authentication failed");
    // Prepared here but returned only after the AH checks, when those apply.
    RecvVerdict ok = accepted(v[2], src);
    if (c.auth == 2) {
        RecvVerdict bad = warned("AH authentication failed");
        u32 spi = get32(ah + 4), seq = get32(ah + 8);
        if (ah[0] != VRRP_PROTO) {
            bad.logs.push_back("recv ah: bad nextproto: " + std::to_string(ah[0]));
            return bad;
        }
        if (ah[1] != 4) {
            bad.logs.push_back("recv ah: bad len: " + std::to_string(ah[1]) + " != 4");
            return bad;
        }
        if (spi != src) {
            bad.logs.push_back("recv ah: bad spi: " + ip4Text(spi) + " != " + ip4Text(src));
            return bad;
        }
        auto seen = in.ahSeen.find(spi);
        // An unknown sender counts as 0, which lets its first packet pass with any number. After 7
        // has been stored, 7 is refused and 8 goes on.
        u32 stored = seen == in.ahSeen.end() ? 0 : seen->second;
        if (stored != 0 && stored >= seq) {
            bad.logs.push_back("recv ah: bad seq num: " + std::to_string(seq) +
                               " <= " + std::to_string(stored));
            return bad;
        }
        // The length from the IP header leaves out padding behind the packet, which the sender did
        // not hash; the limit keeps it inside the received bytes.
        size_t total = std::min<size_t>(get16(p + 2), n);
        std::array<u8, 12> icv = ahIcv(in.authKey, p, total);
        if (std::memcmp(icv.data(), ah + 12, 12) != 0) {
            bad.logs.push_back("recv ah: bad digest");
            return bad;
        }
        // Set only once the digest matches, so a forged packet cannot push the stored number
        // forward.
        ok.ahSeq = seq;
    }
    return ok;
}

RecvVerdict checkAdvertV3(const VrrpInstance& in, const u8* p, size_t n) {
    const VrrpConfig& c = in.config();
    RecvVerdict early;
    const u8* v = nullptr;
    size_t rl = 0;
    if (ip4Prologue(in, p, n, early, v, rl)) return early;
    u32 src = get32(p + 12);
    if (rl < 8) return warned(fmt("too small (%u)", u32(rl)));
    if ((v[0] >> 4) != 3) return drop();
    u32 got = get16(v + 6);
    // Source, destination and protocol come from the received header, so a change to one of them
    // on the way shows up as a bad checksum.
    u32 computed = packetSum(pseudo4(src, get32(p + 16), p[9], rl), v, rl);
    if (computed != got) return warned(fmt("bad checksum (%04x != %04x)", got, computed));
    u32 count = v[3];
    if (rl != 8 + 4 * count) return warned("bad format");
    if (v[1] != (c.vrid & 0xff)) return drop();
    std::vector<u32> theirs = received4(v, count);
    if (theirs != in.vaddrs4) return warned(misconfigured(addrList(in.vaddrs4), addrList(theirs)));
    // Unlike version 2, a different advertisement interval does not lead to a warning here.
    return accepted(v[2], src);
}

// `v` starts at the VRRP packet, without the IPv6 header, so the sender and the hop limit have to
// come from the caller. A negative hop limit is refused and shown as 0.
RecvVerdict checkAdvert6(const VrrpInstance& in, const u8* v, size_t n, const Addr6& sender,
                         int hoplimit) {
    const VrrpConfig& c = in.config();
    if (hoplimit != 255) return warned(fmt("hoplimit not 255 (%u)", hoplimit < 0 ? 0 : hoplimit));
    if (n < 8) return warned(fmt("too small (%u)", u32(n)));
    if ((v[0] >> 4) != 3) return drop();
    u32 got = get16(v + 6);
    u32 computed = packetSum(pseudo6(sender, VRRP_GROUP6, n), v, n);
    if (computed != got) return warned(fmt("bad checksum (%04x != %04x)", got, computed));
    u32 count = v[3];
    if (n != 8 + 16 * count)
        return logged("recv: bad vrrp format " + std::to_string(n) + " " + std::to_string(count));
    if (v[1] != (c.vrid & 0xff)) return drop();
    std::vector<Addr6> theirs(count);
    for (u32 i = 0; i < count; i++) std::memcpy(theirs[i].data(), v + 8 + 16 * i, 16);
    // Undoes the link-local-first order of vrrpPacketV6, so that the list can be compared with the
    // sorted vaddrs6.
    sortAddrs(theirs);
    if (theirs != in.vaddrs6) return warned(misconfigured(addrList(in.vaddrs6), addrList(theirs)));
    RecvVerdict ok = accepted(v[2], 0);
    ok.sender6 = sender;
    return ok;
}

}  // namespace vrrp
