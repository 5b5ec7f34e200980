// Hex helpers for the cipher tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vo::test {

using Bytes = std::vector<unsigned char>;

// "0123 ab" -> {0x01, 0x23, 0xab}; spaces are ignored.
inline Bytes unhex(const std::string& s) {
    // Setting bit 0x20 folds capitals to lower case: 'B' (0x42) becomes 'b', giving 11.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    Bytes out;
    std::string h;
    for (char c : s)
        if (c != ' ')
            h += c;
    // Spaces are already gone, so pairs may span them; an odd last digit is dropped, "abc" giving
    // {0xab}.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nib(h[i]) << 4 | nib(h[i + 1])));
    return out;
}

inline std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Takes the characters themselves, not hex digits: "01" gives {0x30, 0x31}.
inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace vo::test
