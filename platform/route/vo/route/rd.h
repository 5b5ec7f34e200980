// Route distinguishers (RFC 4364 section 4.2): a 16-bit type, then
//   type 0: 16-bit AS number, 32-bit assigned number
//   type 1: 32-bit IPv4 address, 16-bit assigned number
//   type 2: 32-bit AS number, 16-bit assigned number
// all in network byte order.  Route targets use the same values.
//
// Text (Rd::str): type 0 "AS:N"; type 1 "a.b.c.d:N"; type 2 "AS:N" for an
// AS of 65536 or more and, below that, the AS in asdot+ form "0.AS:N"
// (RFC 5396), so that every text names one type: "65000:7" is type 0,
// "70000:7" and "0.100:7" are type 2.
//
// Message form (Rd::msg): {0xfeff26 raw: the 8 bytes, 0xfeff27 string: the
// text}.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "vo/bus/message.h"

namespace vo {

class Rd {
public:
    Rd() = default;
    // Values are cut to the widths of the type (type 0: AS to 16 bits;
    // types 1 and 2: number to 16 bits).  Types other than 0, 1, 2 give
    // type 0.
    Rd(u32 type, u32 admin, u32 number);
    static Rd as2(u32 as, u32 number) { return Rd(0, as, number); }
    static Rd ipv4(u32 addrHost, u32 number) { return Rd(1, addrHost, number); }
    static Rd as4(u32 as, u32 number) { return Rd(2, as, number); }
    // The parts of a record: an IPv4 administrator makes type 1; otherwise
    // an AS below 65536 makes type 0 and a larger one type 2.
    static Rd fromParts(bool hasIpv4, u32 ipv4Host, u32 as, u32 number);
    // nullopt for a length other than 8 or an unknown type.
    static std::optional<Rd> fromBytes(const u8* p, size_t n);
    static std::optional<Rd> fromMsg(const message& m);

    u32 type() const { return type_; }
    // AS number (types 0, 2) or IPv4 address in host order (type 1).
    u32 admin() const { return admin_; }
    u32 number() const { return number_; }

    std::array<u8, 8> bytes() const;
    message msg() const;
    std::string str() const;

    friend bool operator==(const Rd&, const Rd&) = default;

private:
    u32 type_ = 0, admin_ = 0, number_ = 0;
};

}  // namespace vo
