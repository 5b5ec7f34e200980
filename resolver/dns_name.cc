/*
 * Holds a DNS name as one packed buffer of entries, builds it from text or IP addresses, and turns
 * it back into text. An entry is the previous entry's size, its own size, the label bytes and a
 * zero; a two-byte end entry closes the chain. Thus "www" is 0 6 w w w 0, then 6 0, and size_ is
 * 8. The root is the end entry alone, size 2, and may have no buffer. Builders reserve the final
 * size and then call appendLabel from left to right, while readers step with next() until
 * endEntry().
 */
#include "dns_name.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

const u8 DnsName::kRootEntries[2] = {0, 0};

namespace {

constexpr size_t kInitialBuffer = 16;

u8* allocBytes(u8* old, size_t n) {
    void* p = std::realloc(old, n);
    if (!p) throw std::bad_alloc();
    return static_cast<u8*>(p);
}

}  // namespace

DnsName::DnsName(const DnsName& o) {
    // A root source may have no buffer to copy from, so the new name stays unallocated.
    if (o.isRoot()) return;
    cap_ = o.size_ < kInitialBuffer ? u32(kInitialBuffer) : o.size_;
    buf_ = allocBytes(nullptr, cap_);
    std::memcpy(buf_, o.buf_, o.size_);
    size_ = o.size_;
}

DnsName& DnsName::operator=(const DnsName& o) {
    if (this == &o) return *this;
    if (o.isRoot()) {
        clear();
        return *this;
    }
    // An existing buffer that is large enough is reused, so capacity never shrinks here.
    if (cap_ < o.size_) grow(o.size_);
    std::memcpy(buf_, o.buf_, o.size_);
    size_ = o.size_;
    return *this;
}

DnsName& DnsName::operator=(DnsName&& o) noexcept {
    if (this == &o) return *this;
    std::free(buf_);
    buf_ = o.buf_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.buf_ = nullptr;
    // The moved-from name becomes a bufferless root and can be used again.
    o.size_ = 2;
    o.cap_ = 0;
    return *this;
}

DnsName::~DnsName() { std::free(buf_); }

// Grows to the larger of twice the size and what is needed (at least 16).
void DnsName::grow(size_t needed) {
    size_t n = size_t(cap_) * 2;
    if (n < needed) n = needed;
    if (n < kInitialBuffer) n = kInitialBuffer;
    bool fresh = buf_ == nullptr;
    // If allocation throws, buf_ and cap_ are still unchanged and the name stays intact.
    buf_ = allocBytes(buf_, n);
    cap_ = u32(n);
    // appendLabel writes over an existing end entry, so a new buffer must start as a root.
    if (fresh) {
        buf_[0] = 0;
        buf_[1] = 0;
        size_ = 2;
    }
}

void DnsName::reserve(size_t entryBytes) {
    if (entryBytes > cap_) grow(entryBytes);
}

bool DnsName::appendLabel(const void* bytes, size_t len) {
    if (len == 0 || len > kMaxLabel) return false;
    // Three bytes of overhead plus the label; the old end entry is absorbed and a new one added,
    // so "www" takes a root from 2 to 8.
    size_t need = size_t(size_) + len + 3;
    if (need > cap_) grow(need);
    // The end entry's first byte (the size of the last entry) becomes the new
    // entry's first byte; the new end entry follows the label.
    u8* e = buf_ + size_ - 2;
    e[1] = u8(len + 3);
    std::memcpy(e + 2, bytes, len);
    e[2 + len] = 0;
    e[3 + len] = u8(len + 3);
    e[4 + len] = 0;
    size_ = u32(need);
    return true;
}

void DnsName::clear() {
    if (buf_) {
        buf_[0] = 0;
        buf_[1] = 0;
    }
    size_ = 2;
}

// Slides the later entries and the end entry to the front; the ranges can overlap, hence memmove.
// The new first entry has no predecessor, so its first byte is zeroed. Dropping the only label
// leaves a root.
void DnsName::dropFirstLabel() {
    if (isRoot()) return;
    size_t first = buf_[1];
    std::memmove(buf_, buf_ + first, size_ - first);
    size_ -= u32(first);
    buf_[0] = 0;
}

size_t DnsName::labelCount() const {
    size_t n = 0;
    for (size_t e = 0; e != endEntry(); e = next(e)) n++;
    return n;
}

size_t DnsName::labelSum() const {
    // Each entry is its label plus 3 bytes.
    return endEntry() - 3 * labelCount();
}

size_t DnsName::wireLength() const { return labelSum() + labelCount() + 1; }

namespace {

// A label as text.  Bytes that would make the text ambiguous or unsafe in a
// log line (a dot or backslash inside the label, blanks, control and
// non-ASCII bytes) are escaped as "\.", "\\" and "\%03d".
void appendLabelText(std::string& s, std::string_view label) {
    bool plain = true;
    // The unsigned type keeps bytes from 0x80 up positive, both for these comparisons and for the
    // decimal escape.
    for (unsigned char c : label)
        if (c <= 0x20 || c >= 0x7f || c == '.' || c == '\\') plain = false;
    if (plain) {
        s += label;
        return;
    }
    for (unsigned char c : label) {
        if (c == '.' || c == '\\') {
            s += '\\';
            s += char(c);
        } else if (c <= 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03d", int(c));
            s += b;
        } else {
            s += char(c);
        }
    }
}

}  // namespace

std::string DnsName::textNoDot() const {
    std::string s;
    s.reserve(size_);
    for (size_t e = 0; e != endEntry(); e = next(e)) {
        if (e) s += '.';
        appendLabelText(s, label(e));
    }
    return s;
}

std::string DnsName::text() const {
    if (isRoot()) return ".";
    std::string s = textNoDot();
    s += '.';
    return s;
}

std::string DnsName::mailboxText() const {
    std::string s;
    s.reserve(size_);
    for (size_t e = 0; e != endEntry(); e = next(e)) {
        if (e) s += e == next(0) ? '@' : '.';
        appendLabelText(s, label(e));
    }
    if (labelCount() == 1) s += '@';
    return s;
}

// Compares case exactly. The size bytes take part, so "ab.c" and "a.bc" differ although both
// occupy 11 bytes.
bool operator==(const DnsName& a, const DnsName& b) {
    return a.size_ == b.size_ && std::memcmp(a.data(), b.data(), a.size_) == 0;
}

bool sameNoCase(const DnsName& a, const DnsName& b) {
    auto lower = [](u8 c) { return c >= 'A' && c <= 'Z' ? u8(c + 32) : c; };
    if (a.size() != b.size()) return false;
    const u8 *p = a.data(), *q = b.data();
    // Folding the size bytes too is harmless: they reach at most 66, and 65 and 66 fold to 97 and
    // 98, which no size byte can equal.
    for (size_t i = 0; i < a.size(); i++)
        if (lower(p[i]) != lower(q[i])) return false;
    return true;
}

// ------------------------------------------------------------------ texts

namespace {

// Splits at every dot; a backslash is an ordinary byte, so escapes are not interpreted. Strict
// mode only adds the limit on total length, which counts a trailing dot.
std::optional<DnsName> fromText(std::string_view text, bool strict) {
    if (text.empty()) return std::nullopt;
    if (strict && text.size() > 255) return std::nullopt;
    // Only one trailing dot is removed: "." yields no name rather than the root, and "a.." fails
    // on its empty label.
    if (text.back() == '.') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    DnsName n;
    // Each label takes 3 bytes more than its text; the end entry 2.
    size_t dots = size_t(std::count(text.begin(), text.end(), '.'));
    // For "a.bc" this is 3 + 6 + 2 = 11, the exact final size, so the appends need no further
    // growth.
    n.reserve(text.size() - dots + 3 * (dots + 1) + 2);
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string_view label =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!n.appendLabel(label)) return std::nullopt;  // empty, or over 63
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return n;
}

}  // namespace

std::optional<DnsName> nameFromText(std::string_view text) { return fromText(text, true); }

std::optional<DnsName> nameFromTextLoose(std::string_view text) { return fromText(text, false); }

DnsName reverseName(vo::IPAddr addr) {
    u32 raw = addr.raw();
    u8 b[4];
    std::memcpy(b, &raw, 4);
    DnsName n;
    // Room for four labels of up to three digits, "in-addr", "arpa" and the end entry.
    n.reserve(4 * 6 + 10 + 7 + 2);
    // Goes from the last byte in memory to the first, so bytes 10, 0, 0, 1 give
    // "1.0.0.10.in-addr.arpa".
    for (int i = 3; i >= 0; i--) {
        char t[4];
        int len = std::snprintf(t, sizeof t, "%u", unsigned(b[i]));
        n.appendLabel(t, size_t(len));
    }
    n.appendLabel("in-addr");
    n.appendLabel("arpa");
    return n;
}

DnsName reverseName(const vo::IPAddr6& addr) {
    static const char kHex[] = "0123456789abcdef";
    const auto& b = addr.addr().b;
    DnsName n;
    n.reserve(32 * 4 + 6 + 7 + 2);
    for (int i = 15; i >= 0; i--) {
        // The low hex digit goes first because the whole address is reversed digit by digit: a
        // last byte of 0x1f starts the name with "f.1".
        n.appendLabel(&kHex[b[i] & 15], 1);
        n.appendLabel(&kHex[b[i] >> 4], 1);
    }
    n.appendLabel("ip6");
    n.appendLabel("arpa");
    return n;
}
