// The few pieces of the D-Bus wire protocol the loader benchmark's clients
// need to drive a D-Bus message bus with the same traffic as the loader:
// the EXTERNAL authentication, Hello, a method call carrying one string
// and its method return.  Little-endian messages only (what the bench
// sends; both buses answer in the sender's byte order).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dbuswire {

enum : uint8_t { METHOD_CALL = 1, METHOD_RETURN = 2, ERROR = 3, SIGNAL = 4 };
enum : uint8_t { F_PATH = 1, F_INTERFACE = 2, F_MEMBER = 3, F_ERROR_NAME = 4, F_REPLY_SERIAL = 5,
                 F_DESTINATION = 6, F_SENDER = 7, F_SIGNATURE = 8 };
enum : uint8_t { NO_REPLY_EXPECTED = 1 };

inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline size_t pad(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

// Length of the message at p when its fixed header is there (16 bytes), 0
// when more bytes are needed to tell.
inline size_t messageLength(const uint8_t* p, size_t avail) {
    if (avail < 16) return 0;
    return 16 + pad(get32(p + 12), 8) + get32(p + 4);
}

// Builds one message into `out` (appended).
class Builder {
public:
    explicit Builder(std::vector<uint8_t>& out, uint8_t type, uint8_t flags, uint32_t serial) : o_(out), base_(out.size()) {
        o_.insert(o_.end(), {'l', type, flags, 1, 0, 0, 0, 0});
        u32(serial);
        u32(0);  // header field array length, set by body()
    }
    void field(uint8_t code, const std::string& s) {
        fieldStart(code, code == F_PATH ? 'o' : code == F_SIGNATURE ? 'g' : 's');
        if (code == F_SIGNATURE) sig(s);
        else str(s);
    }
    void fieldU32(uint8_t code, uint32_t v) {
        fieldStart(code, 'u');
        u32(v);
    }
    // Ends the header; what follows is the body.
    void body() {
        put32(o_.data() + base_ + 12, uint32_t(o_.size() - base_ - 16));
        align(8);
        bodyAt_ = o_.size();
    }
    void str(const std::string& s) {
        align(4);
        u32(uint32_t(s.size()));
        o_.insert(o_.end(), s.begin(), s.end());
        o_.push_back(0);
    }
    void raw(const uint8_t* p, size_t n) { o_.insert(o_.end(), p, p + n); }
    void finish() { put32(o_.data() + base_ + 4, uint32_t(o_.size() - bodyAt_)); }

private:
    void align(size_t a) { o_.resize(base_ + pad(o_.size() - base_, a), 0); }
    void u32(uint32_t v) {
        align(4);
        size_t at = o_.size();
        o_.resize(at + 4);
        put32(o_.data() + at, v);
    }
    void sig(const std::string& s) {
        o_.push_back(uint8_t(s.size()));
        o_.insert(o_.end(), s.begin(), s.end());
        o_.push_back(0);
    }
    void fieldStart(uint8_t code, char type) {
        align(8);
        o_.push_back(code);
        sig(std::string(1, type));
    }
    std::vector<uint8_t>& o_;
    size_t base_;
    size_t bodyAt_ = 0;
};

// What the clients read from a message's header.
struct Header {
    uint8_t type = 0;
    uint32_t serial = 0;
    uint32_t replySerial = 0;
    std::string sender, errorName;
    const uint8_t* body = nullptr;
    size_t bodyLen = 0;
};

// Parses the header of a complete message (length from messageLength);
// false when it is not one the bench understands.
inline bool parse(const uint8_t* p, size_t n, Header& h) {
    if (n < 16 || p[0] != 'l') return false;
    h.type = p[1];
    h.serial = get32(p + 8);
    const size_t end = 16 + get32(p + 12);
    size_t o = 16;
    while (o < end) {
        o = pad(o, 8);
        if (o + 3 > end) return false;
        const uint8_t code = p[o];
        const uint8_t sigLen = p[o + 1];
        const char t = char(p[o + 2]);
        o += 3 + sigLen;
        if (t == 's' || t == 'o') {
            o = pad(o, 4);
            if (o + 4 > end) return false;
            const uint32_t len = get32(p + o);
            if (o + 4 + len + 1 > end) return false;
            std::string s(reinterpret_cast<const char*>(p + o + 4), len);
            if (code == F_SENDER) h.sender = s;
            if (code == F_ERROR_NAME) h.errorName = s;
            o += 4 + len + 1;
        } else if (t == 'g') {
            if (o >= end) return false;
            o += 1 + p[o] + 1;
        } else if (t == 'u') {
            o = pad(o, 4);
            if (o + 4 > end) return false;
            if (code == F_REPLY_SERIAL) h.replySerial = get32(p + o);
            o += 4;
        } else {
            return false;
        }
    }
    h.body = p + pad(end, 8);
    h.bodyLen = get32(p + 4);
    return pad(end, 8) + h.bodyLen <= n;
}

// The first string of a body (Hello's reply: the unique name).
inline std::string firstString(const Header& h) {
    if (h.bodyLen < 5) return {};
    const uint32_t len = get32(h.body);
    if (4 + size_t(len) + 1 > h.bodyLen) return {};
    return std::string(reinterpret_cast<const char*>(h.body + 4), len);
}

// The EXTERNAL authentication; false when the bus refuses it.
inline bool authenticate(int fd) {
    char uid[32];
    snprintf(uid, sizeof uid, "%u", unsigned(geteuid()));
    std::string line = std::string(1, '\0') + "AUTH EXTERNAL ";
    for (const char* c = uid; *c; c++) {
        char hx[3];
        snprintf(hx, sizeof hx, "%02x", unsigned(uint8_t(*c)));
        line += hx;
    }
    line += "\r\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return false;
    std::string got;
    char c;
    while (got.size() < 512 && ::recv(fd, &c, 1, 0) == 1) {
        got += c;
        if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0) break;
    }
    if (got.compare(0, 3, "OK ") != 0) return false;
    static const char begin[] = "BEGIN\r\n";
    return ::send(fd, begin, sizeof begin - 1, MSG_NOSIGNAL) == ssize_t(sizeof begin - 1);
}

// The method call to the bus that every connection opens with.
inline void hello(std::vector<uint8_t>& out, uint32_t serial) {
    Builder b(out, METHOD_CALL, 0, serial);
    b.field(F_PATH, "/org/freedesktop/DBus");
    b.field(F_INTERFACE, "org.freedesktop.DBus");
    b.field(F_MEMBER, "Hello");
    b.field(F_DESTINATION, "org.freedesktop.DBus");
    b.body();
    b.finish();
}

// A method call to `dest` carrying one string; the serial sits at
// offset 8 of the message (patched per request).
inline void request(std::vector<uint8_t>& out, const std::string& dest, const std::string& payload) {
    Builder b(out, METHOD_CALL, 0, 1);
    b.field(F_PATH, "/bench");
    b.field(F_INTERFACE, "org.example.Bench");
    b.field(F_MEMBER, "Echo");
    b.field(F_DESTINATION, dest);
    b.field(F_SIGNATURE, "s");
    b.body();
    b.str(payload);
    b.finish();
}

// The method return of call `h`, carrying the call's body.
inline void reply(std::vector<uint8_t>& out, const Header& h, uint32_t serial) {
    Builder b(out, METHOD_RETURN, NO_REPLY_EXPECTED, serial);
    b.fieldU32(F_REPLY_SERIAL, h.serial);
    b.field(F_DESTINATION, h.sender);
    b.field(F_SIGNATURE, "s");
    b.body();
    b.raw(h.body, h.bodyLen);
    b.finish();
}

}  // namespace dbuswire
