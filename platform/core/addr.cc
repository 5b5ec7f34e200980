/*
 * Converts IPv4, IPv6 and MAC addresses between text and stored bytes. An IPAddr keeps its 32 bits
 * in network order, so the IPv4-mapped methods of IPAddr6 copy them without swapping, while
 * fromHost() and host() convert. The IP parsers leave the syntax to inet_pton(); MacAddr checks
 * each character itself.
 */
#include "vo/core/addr.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace vo {

// ---------------------------------------------------------------- IPAddr

std::optional<IPAddr> IPAddr::parse(const std::string& s) {
    in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;  // dotted quad only
    return IPAddr(a.s_addr);
}

IPAddr IPAddr::fromHost(u32 hostOrder) { return IPAddr(htonl(hostOrder)); }

u32 IPAddr::host() const { return ntohl(a_); }

std::string IPAddr::str() const {
    char t[INET_ADDRSTRLEN];
    in_addr a{a_};
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// ---------------------------------------------------------------- IPAddr6

std::optional<IPAddr6> IPAddr6::parse(const std::string& s) {
    IPAddr6 a;
    if (!a.fromStr(s)) return std::nullopt;
    return a;
}

bool IPAddr6::fromStr(const std::string& s) {
    // Parsed into a local so that a_ keeps its old value when the text is bad.
    Addr6 a;
    if (inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return false;
    a_ = a;
    return true;
}

std::string IPAddr6::str() const {
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a_.b.data(), t, sizeof t);
    return t;
}

bool IPAddr6::isIPv4Mapped() const {
    for (int i = 0; i < 10; i++)
        if (a_.b[i]) return false;
    return a_.b[10] == 0xff && a_.b[11] == 0xff;
}

// Takes the last four bytes without looking at the prefix, so call isIPv4Mapped() first if the
// address may be of another kind.
IPAddr IPAddr6::ipv4() const {
    u32 n;
    memcpy(&n, &a_.b[12], 4);
    return IPAddr(n);
}

void IPAddr6::setIPv4Mapped(IPAddr v4) {
    // Bytes 0 to 9 must be zero for isIPv4Mapped() to hold, so any earlier address is cleared
    // first.
    a_ = Addr6{};
    a_.b[10] = 0xff;
    a_.b[11] = 0xff;
    u32 n = v4.raw();
    memcpy(&a_.b[12], &n, 4);
}

bool IPAddr6::isAny() const { return a_ == Addr6{}; }

// ---------------------------------------------------------------- MacAddr

std::optional<MacAddr> MacAddr::parse(const std::string& s) {
    // Six two-digit hex groups separated by ':' (or all by '-').
    if (s.size() != 17) return std::nullopt;
    char sep = s[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    std::array<u8, 6> b{};
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < 6; i++) {
        // Group i starts at 3 * i; the last, i = 5, is s[15] and s[16] with no separator after it.
        // "0A" gives 0 << 4 | 10 = 10.
        int hi = hex(s[i * 3]), lo = hex(s[i * 3 + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        if (i < 5 && s[i * 3 + 2] != sep) return std::nullopt;
        b[i] = u8(hi << 4 | lo);
    }
    return MacAddr(b);
}

std::string MacAddr::str() const {
    char t[18];
    snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", b_[0], b_[1], b_[2], b_[3], b_[4], b_[5]);
    return t;
}

}  // namespace vo
