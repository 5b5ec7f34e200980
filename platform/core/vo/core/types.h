// Basic value types shared by every program of the system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vo {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

using std::string;
using std::vector;

// Raw byte string (the `raw` field type of messages, flattened frames).
using bytes = std::vector<u8>;

// A flattened message: moved, not copied, between queues and replies.
using flat_message = bytes;

// A 16-byte IPv6 address in network order, as stored in `addr6` fields.
struct Addr6 {
    std::array<u8, 16> b{};
    friend bool operator==(const Addr6&, const Addr6&) = default;
    friend auto operator<=>(const Addr6&, const Addr6&) = default;
};

}  // namespace vo
