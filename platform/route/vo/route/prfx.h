// Prefix values of the routing support library: IPv4 and IPv6 prefixes and
// route distinguishers, their message form, their text, and the pack
// tables (PackSpec) that read and write them from and to record fields.
//
// Message form of a prefix (keys of the prefix messages):
//   0xfeff1f u32    family: 1 IPv4, 2 IPv6, 4 route distinguisher
//   0xfeff20 be32   IPv4 address (family 1)
//   0xfeff21 addr6  IPv6 address (family 2)
//   0xfeff22 u32    interface id (when set)
//   0xfeff23 u32    routing table id (when set)
//   0xfeff25 u32    length (64 for a route distinguisher)
//   0xfeff26 raw    the 8 bytes of a route distinguisher (family 4)
//   0xfeff27 string text (family 4: the distinguisher's text)
//
// Text: IPv4 "a.b.c.d/len"; IPv6 "addr/len" with the address as inet_ntop
// writes it (RFC 5952: lower case, longest zero run shortened, embedded
// IPv4 in mapped addresses); a route distinguisher as Rd::str.  The address
// is kept as given, never masked to the length.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "vo/bus/message.h"
#include "vo/route/rd.h"

namespace vo {

constexpr u32 PRFX_FAMILY = 0xfeff1f;
constexpr u32 PRFX_ADDR4 = 0xfeff20;
constexpr u32 PRFX_ADDR6 = 0xfeff21;
constexpr u32 PRFX_IFACE = 0xfeff22;
constexpr u32 PRFX_TABLE = 0xfeff23;
constexpr u32 PRFX_LEN = 0xfeff25;
constexpr u32 PRFX_RD = 0xfeff26;
constexpr u32 PRFX_TEXT = 0xfeff27;

constexpr u32 FAMILY_NONE = 0;
constexpr u32 FAMILY_IPV4 = 1;
constexpr u32 FAMILY_IPV6 = 2;
constexpr u32 FAMILY_RD = 4;

class Prfx {
public:
    Prfx() = default;
    // addr in host order (10.0.0.0 is 0x0a000000).
    static Prfx v4(u32 addr, u32 len);
    static Prfx v6(const Addr6& addr, u32 len);
    static Prfx fromRd(const Rd& rd);
    // The prefix of a message in the form above; nullopt when the family
    // is missing or unknown or the family's address field is malformed.
    static std::optional<Prfx> fromMsg(const message& m);

    u32 family = FAMILY_NONE;
    u32 addr4 = 0;  // host order
    Addr6 addr6{};
    u32 len = 0;
    Rd rd;
    bool hasIface = false;
    u32 iface = 0;
    bool hasTable = false;
    u32 table = 0;

    // Family, address and length (family 4: distinguisher and text).
    message prfxMsg() const;
    // prfxMsg plus interface and table when set.
    message msg() const;
    std::string str() const;

    // Whether every address of `o` lies in this prefix (same family; a
    // length above the family's width counts as the width).
    bool contains(const Prfx& o) const;
    // Bit i (0 = most significant) of the address.
    bool bit(u32 i) const;
    // Address bits of the family (32, 128; 0 for others).
    u32 width() const;
    // The length, capped at width().
    u32 effectiveLen() const;

    friend bool operator==(const Prfx&, const Prfx&) = default;
};

std::ostream& operator<<(std::ostream& os, const Prfx& p);

// The IPv4 prefix of an address in network order (s_addr order).
Prfx prefix4n(u32 addrNetworkOrder, u32 len);

// Length of an IPv4 netmask: 32 minus the number of trailing zero bits
// (0 for 0), so a mask whose ones do not run contiguously counts from its
// lowest set bit.
u32 maskLength(u32 mask);
// The netmask of a length (host order); lengths above 32 give all ones.
u32 lengthMask(u32 len);

// ---- pack tables ----
// A pack table (PackSpec) lists (kind, field) pairs and ends with (0, 0).
// prefixUnpack applies the pairs in order to the fields a record holds
// (later pairs override earlier ones); prefixPack writes the fields that
// fit the prefix's family.  Kinds:
//   1  be32   IPv4 address                      (family 1)
//   2  be32   IPv4 netmask, length by maskLength (family 1)
//   3  be32   IPv4 network: read as the address; written as the address
//             masked to the length              (family 1)
//   4  u32    IPv4 prefix length                (family 1)
//   5  addr6  IPv6 address                      (family 2)
//   6  u32    IPv6 prefix length                (family 2)
//   12 u32    interface id (any family)
//   13 u32    routing table id (any family)
//   14 be32   distinguisher IPv4 administrator  (family 4, type 1)
//   15 u32    distinguisher AS administrator    (family 4, type 0 below
//             65536, else type 2)
//   16 u32    distinguisher assigned number     (family 4)
//   18 be32   IPv4 address read only: taken by prefixUnpack like kind 1,
//             never written by prefixPack (an address that a later pair
//             of the same table may replace)
// The three distinguisher kinds combine as Rd::fromParts does.
struct PackPair {
    u32 kind;
    u32 field;
};
using PackSpec = const PackPair*;

enum PackKind : u32 {
    PK_ADDR4 = 1,
    PK_MASK4 = 2,
    PK_NET4 = 3,
    PK_LEN4 = 4,
    PK_ADDR6 = 5,
    PK_LEN6 = 6,
    PK_IFACE = 12,
    PK_TABLE = 13,
    PK_RD_IPV4 = 14,
    PK_RD_AS = 15,
    PK_RD_NUMBER = 16,
    PK_ADDR4_READ = 18,
};

// Whether the record holds at least one of the pack table's fields.
bool prfxMsgHas(PackSpec spec, const message& record);
// The prefix read from the record's fields, starting from `base`.
Prfx prefixUnpack(PackSpec spec, const message& record, Prfx base = Prfx());
// Writes the prefix into the pack table's fields of the record.
void prefixPack(PackSpec spec, const Prfx& p, message* record);

}  // namespace vo
