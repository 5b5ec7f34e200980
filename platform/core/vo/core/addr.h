// IP and MAC address values of the runtime library.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "vo/core/types.h"

namespace vo {

// IPv4 address in network order.
class IPAddr {
public:
    IPAddr() = default;
    explicit IPAddr(u32 networkOrder) : a_(networkOrder) {}
    static std::optional<IPAddr> parse(const std::string& s);
    static IPAddr fromHost(u32 hostOrder);
    u32 raw() const { return a_; }   // network order
    u32 host() const;                // host order
    std::string str() const;
    bool isAny() const { return a_ == 0; }
    friend bool operator==(const IPAddr&, const IPAddr&) = default;

private:
    // Zero by default, so a default-constructed address satisfies isAny() and equals 0.0.0.0.
    u32 a_ = 0;
};

class IPAddr6 {
public:
    IPAddr6() = default;
    explicit IPAddr6(const Addr6& a) : a_(a) {}
    static std::optional<IPAddr6> parse(const std::string& s);
    bool fromStr(const std::string& s);
    std::string str() const;
    // Refers into this object, so the reference must not outlive it; the same holds for
    // MacAddr::bytes6().
    const Addr6& addr() const { return a_; }
    bool isIPv4Mapped() const;
    IPAddr ipv4() const;             // of a mapped address
    void setIPv4Mapped(IPAddr v4);
    bool isAny() const;
    friend bool operator==(const IPAddr6&, const IPAddr6&) = default;

private:
    Addr6 a_{};
};

class MacAddr {
public:
    MacAddr() = default;
    explicit MacAddr(const std::array<u8, 6>& b) : b_(b) {}
    static std::optional<MacAddr> parse(const std::string& s);  // "00:00:5E:00:01:01"
    std::string str() const;                                     // upper-case, colons
    const std::array<u8, 6>& bytes6() const { return b_; }
    friend bool operator==(const MacAddr&, const MacAddr&) = default;

private:
    // The braces zero all six bytes; without them a default-constructed MacAddr would hold
    // indeterminate values and comparing it would be meaningless.
    std::array<u8, 6> b_{};
};

}  // namespace vo
