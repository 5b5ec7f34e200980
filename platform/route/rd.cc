/*
 * Builds route distinguishers and converts them to and from their eight bytes, with message and
 * text forms on top. The constructor cuts each value to its field, so bytes() can write the parts
 * without checking them, and fromBytes goes back through the same constructor.
 */
#include "vo/route/rd.h"

#include <arpa/inet.h>

namespace vo {

Rd::Rd(u32 type, u32 admin, u32 number) {
    switch (type) {
    case 1:
        type_ = 1, admin_ = admin, number_ = number & 0xffff;
        break;
    case 2:
        type_ = 2, admin_ = admin, number_ = number & 0xffff;
        break;
    default:
        // Catches unknown types as well as 0, so type_ is only ever 0, 1 or 2, which bytes() and
        // str() rely on.
        type_ = 0, admin_ = admin & 0xffff, number_ = number;
        break;
    }
}

Rd Rd::fromParts(bool hasIpv4, u32 ipv4Host, u32 as, u32 number) {
    if (hasIpv4) return ipv4(ipv4Host, number);
    return as < 65536 ? as2(as, number) : as4(as, number);
}

std::array<u8, 8> Rd::bytes() const {
    std::array<u8, 8> b{};
    b[0] = 0;
    b[1] = u8(type_);
    auto put16 = [&](int at, u32 v) {
        b[at] = u8(v >> 8);
        b[at + 1] = u8(v);
    };
    auto put32 = [&](int at, u32 v) {
        put16(at, v >> 16);
        put16(at + 2, v & 0xffff);
    };
    // The six value bytes split as 2 + 4 for type 0 and 4 + 2 for the others.
    if (type_ == 0) {
        put16(2, admin_);
        put32(4, number_);
    } else {
        put32(2, admin_);
        put16(6, number_);
    }
    return b;
}

std::optional<Rd> Rd::fromBytes(const u8* p, size_t n) {
    // The length is tested first, so no byte is read from a buffer of the wrong size.
    if (n != 8 || p[0] != 0 || p[1] > 2) return std::nullopt;
    auto get16 = [&](int at) { return u32(p[at]) << 8 | p[at + 1]; };
    auto get32 = [&](int at) { return get16(at) << 16 | get16(at + 2); };
    if (p[1] == 0) return Rd(0, get16(2), get32(4));
    return Rd(p[1], get32(2), get16(6));
}

std::optional<Rd> Rd::fromMsg(const message& m) {
    const Value* v = m.find(raw_id(0xfeff26));
    if (!v) return std::nullopt;
    const vo::bytes& b = std::get<vo::bytes>(*v);
    return fromBytes(b.data(), b.size());
}

message Rd::msg() const {
    message m;
    auto b = bytes();
    m.insert<vo::bytes>(0xfeff26, vo::bytes(b.begin(), b.end()));
    // The text is extra: fromMsg rebuilds the value from the raw bytes alone.
    m.insert<std::string>(0xfeff27, str());
    return m;
}

std::string Rd::str() const {
    std::string n = std::to_string(number_);
    if (type_ == 1) {
        char buf[INET_ADDRSTRLEN];
        u32 a = htonl(admin_);
        inet_ntop(AF_INET, &a, buf, sizeof buf);
        return std::string(buf) + ":" + n;
    }
    // Without the "0." a type 2 value with AS 100 and number 7 would read as "100:7", the text of
    // type 0.
    if (type_ == 2 && admin_ < 65536) return "0." + std::to_string(admin_) + ":" + n;
    return std::to_string(admin_) + ":" + n;
}

}  // namespace vo
