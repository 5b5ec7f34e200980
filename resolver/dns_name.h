// Domain names of the resolver.
//
// A DnsName is one heap buffer of label entries, first label first:
//
//   entry      [size of the previous entry (0 for the first)]
//              [size of this entry = label length + 3]
//              [label bytes] [0]
//   end entry  [size of the last label entry] [0]
//
// so a name can be walked forwards (by the second byte of an entry) and
// backwards from its end (by the first byte).  The root has no label entry,
// only the end entry [0, 0].  Labels are 1 to 63 bytes, kept as received
// (no case folding); equality is byte for byte, so letter case counts.
//
//   DnsName n = *nameFromText("www.example.com");
//   for (size_t e = n.lastEntry(); ; e = n.prev(e)) {   // "com" first
//       use(n.label(e));
//       if (e == 0) break;
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vo/core/addr.h"
#include "vo/core/types.h"

using vo::u16;
using vo::u32;
using vo::u8;

class DnsName {
public:
    static constexpr size_t kMaxLabel = 63;
    // Most label bytes a name may hold (the sum of its label lengths).
    static constexpr size_t kMaxLabelSum = 255;

    DnsName() = default;  // the root
    DnsName(const DnsName& o);
    DnsName(DnsName&& o) noexcept : buf_(o.buf_), size_(o.size_), cap_(o.cap_) {
        o.buf_ = nullptr;
        o.size_ = 2;
        o.cap_ = 0;
    }
    DnsName& operator=(const DnsName& o);
    DnsName& operator=(DnsName&& o) noexcept;
    ~DnsName();

    // Appends a label after the last one.  False (the name unchanged) for an
    // empty label or one longer than 63 bytes: neither has a wire form.
    bool appendLabel(const void* bytes, size_t len);
    bool appendLabel(std::string_view label) { return appendLabel(label.data(), label.size()); }
    // Makes room for `entryBytes` bytes of entries without changing the name.
    void reserve(size_t entryBytes);
    void clear();  // back to the root
    // Drops the first label; what is left is the rest of the name (the root
    // stays the root).
    void dropFirstLabel();

    bool isRoot() const { return size_ == 2; }
    size_t labelCount() const;
    size_t labelSum() const;    // the sum of the label lengths
    size_t wireLength() const;  // uncompressed: length bytes, labels, final 0

    // The label entries, end entry included (size() >= 2).
    const u8* data() const { return buf_ ? buf_ : kRootEntries; }
    size_t size() const { return size_; }

    // Walking: entries are named by their offset in data().  The first label
    // entry is at 0; endEntry() is the end entry (== 0 for the root).
    size_t endEntry() const { return size_ - 2; }
    size_t lastEntry() const { return endEntry() - data()[endEntry()]; }  // not for the root
    size_t next(size_t entry) const { return entry + data()[entry + 1]; }
    size_t prev(size_t entry) const { return entry - data()[entry]; }  // entry > 0
    std::string_view label(size_t entry) const {
        return {reinterpret_cast<const char*>(data()) + entry + 2, size_t(data()[entry + 1]) - 3u};
    }
    std::string_view firstLabel() const { return isRoot() ? std::string_view() : label(0); }

    // Texts: the labels joined by dots with a trailing dot (the root is "."),
    // the same without the trailing dot (the root is ""), and the mailbox form
    // of SOA rname and MINFO names: the first label, "@", the other labels
    // joined by dots ("hostmaster@example.com").  A label byte that is a dot
    // or a backslash is written after a backslash, and a blank, control or
    // non-ASCII byte as a backslash and three decimal digits ("a\.b",
    // "x\010y"): names from the network cannot pass for other names or
    // break log lines.
    std::string text() const;
    std::string textNoDot() const;
    std::string mailboxText() const;

    friend bool operator==(const DnsName& a, const DnsName& b);

private:
    static const u8 kRootEntries[2];
    void grow(size_t needed);

    u8* buf_ = nullptr;  // null for a root that never held a label
    u32 size_ = 2;
    u32 cap_ = 0;
};

// Equal but for the letter case of ASCII letters (how DNS compares names);
// every byte counts, length and offset bytes included.
bool sameNoCase(const DnsName& a, const DnsName& b);

// Converts a dotted text: each text between dots is one label; one trailing
// dot adds nothing.  Fails for an empty text, a text over 255 characters, a
// label of 64 or more characters and an empty label (a leading dot, two dots
// in a row, a lone dot): an empty label would end the name early on the wire.
std::optional<DnsName> nameFromText(std::string_view text);
// The same without the limit on the length of the whole text (data names of
// static entries).  Labels still have at most 63 bytes.
std::optional<DnsName> nameFromTextLoose(std::string_view text);

// d.c.b.a.in-addr.arpa for a.b.c.d.
DnsName reverseName(vo::IPAddr addr);
// The 32 hexadecimal digits of the address, last byte first and the low digit
// of each byte first, then ip6.arpa.
DnsName reverseName(const vo::IPAddr6& addr);
