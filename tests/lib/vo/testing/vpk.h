// Test support only: never include this from library or program code.
//
// Builds package files byte by byte, and offers a stream over memory that
// cannot seek (as a pipe), so both ways of skipping a payload are tested.
#pragma once

#include <algorithm>
#include <cstring>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>

#include "package.h"

namespace pkgtest {

inline void putLe16(std::string& s, u32 v) {
    s += char(v & 0xff);
    s += char((v >> 8) & 0xff);
}
inline void putLe32(std::string& s, u32 v) {
    for (int i = 0; i < 4; i++) s += char((v >> (8 * i)) & 0xff);
}

// A package file: magic, length of the rest (the true one unless
// overridden) and parts.
struct Vpk {
    std::string magic = std::string("\x1e\xf1\xd0\xba", 4);
    std::string body;
    std::optional<u32> length;

    static Vpk withMagic(const char (&m)[5]) {
        Vpk v;
        v.magic.assign(m, 4);
        return v;
    }
    // A part whose header gives the payload's true length.
    Vpk& part(u32 type, const std::string& payload) {
        return partLen(type, u32(payload.size()), payload);
    }
    // A part whose header gives `len`, followed by `payload` (of any size).
    Vpk& partLen(u32 type, u32 len, const std::string& payload) {
        putLe16(body, type);
        putLe32(body, len);
        body += payload;
        return *this;
    }
    // A package record part: the 32-byte record, then `extra` bytes.
    Vpk& record(u32 type, const std::string& name, u32 version, u32 build,
                const std::string& extra = "") {
        return part(type, recordBytes(name, version, build) + extra);
    }
    Vpk& arch(const std::string& text) { return part(kPartArch, text); }
    Vpk& raw(const std::string& bytes) {
        body += bytes;
        return *this;
    }
    std::string bytes() const {
        std::string s = magic;
        putLe32(s, length ? *length : u32(body.size()));
        return s + body;
    }

    static std::string recordBytes(const std::string& name, u32 version, u32 build) {
        std::string r(16, '\0');
        memcpy(r.data(), name.data(), std::min<size_t>(name.size(), 16));
        putLe32(r, version);
        putLe32(r, build);
        r += std::string(8, '\x55');
        return r;
    }
};

// A read-only stream buffer over memory without seeking; hands out at
// most `piece` bytes per underflow.
class NonSeekBuf : public std::streambuf {
public:
    explicit NonSeekBuf(std::string data, size_t piece = 7)
        : data_(std::move(data)), piece_(std::clamp<size_t>(piece, 1, sizeof window_)) {}
    size_t taken() const { return pos_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (pos_ >= data_.size()) return traits_type::eof();
        size_t n = std::min(piece_, data_.size() - pos_);
        memcpy(window_, data_.data() + pos_, n);
        pos_ += n;
        setg(window_, window_, window_ + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string data_;
    size_t piece_;
    size_t pos_ = 0;
    char window_[64];
};

struct NonSeekStream : std::istream {
    explicit NonSeekStream(std::string data, size_t piece = 7)
        : std::istream(nullptr), buf(std::move(data), piece) {
        rdbuf(&buf);
    }
    NonSeekBuf buf;
};

}  // namespace pkgtest
