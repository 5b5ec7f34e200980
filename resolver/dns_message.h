// DNS messages of the resolver and their wire form (RFC 1035): parsing of
// every message that comes in (client requests, upstream answers, DNS over
// HTTPS bodies) and composing of every message that goes out, with name
// compression and truncation to a size limit.
//
//   std::unique_ptr<DnsMessage> m = parseMessage(buf, n);   // null: refused
//   ...
//   size_t len = composeMessage(*reply, out, limit);        // TC when cut
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dns_name.h"
#include "dns_record.h"

struct DnsQuestion {
    DnsName name;
    u16 type = 0;
    u16 cls = dns::CLASS_IN;
    friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

// A resource record of a message section: the record and its owner.
struct DnsRR {
    DnsName owner;
    DnsRecord record;
    friend bool operator==(const DnsRR&, const DnsRR&) = default;
};

struct DnsMessage {
    // Header.  The four counts are those of the parsed message, or of the
    // last composition (the sections actually written).
    u16 id = 0;
    u16 flags = 0;
    u16 qdCount = 0, anCount = 0, nsCount = 0, arCount = 0;

    std::vector<DnsQuestion> questions;
    std::vector<DnsRR> answers, authority, additional;

    bool flag(u16 bit) const { return (flags & bit) != 0; }
    void setFlag(u16 bit, bool on) { flags = on ? u16(flags | bit) : u16(flags & ~bit); }
    unsigned opcode() const { return (flags & dns::OPCODE_MASK) >> 11; }
    void setOpcode(unsigned op) {
        flags = u16((flags & ~dns::OPCODE_MASK) | ((op << 11) & dns::OPCODE_MASK));
    }
    unsigned rcode() const { return flags & dns::RCODE_MASK; }
    void setRcode(unsigned rc) { flags = u16((flags & ~dns::RCODE_MASK) | (rc & dns::RCODE_MASK)); }

    friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

// Reads the name at `cursor` of the message's `length` bytes into `out`.
// Labels are taken as they are (no case folding); a compression pointer
// continues at its 14-bit offset from the start of the message.  Fails for a
// byte missing at the cursor, a label running past the message, a length
// byte of 64 to 191, a pointer loop (at most 256 pointers per name: one for
// each possible label and one more), or labels summing to 256 bytes or more.
// On success the cursor stands after the name's bytes in place: past the
// first pointer, or past the terminating zero.
bool parseName(const u8* msg, size_t length, size_t& cursor, DnsName& out);

// The message in the bytes, or null when they are not one message that this
// model holds whole: shorter than 12 bytes, more than one question, a section
// running past the end, record data whose form the type fixes not filling its
// RDLENGTH exactly (a short A, AAAA or SRV, a TXT string running over, a
// name ending before or after the data does), a record of one of the types
// that only exist inside the program (FWD, the nonexistence mark), or bytes
// after the last record.
std::unique_ptr<DnsMessage> parseMessage(const u8* bytes, size_t length);

// Writes the message into the buffer, never past `limit` bytes (callers give
// at least 64), and returns the length.  Questions and records are written
// whole or not at all: the first that does not fit is logged on standard
// output ("questions truncated (!!!)", "answers truncated", "authority
// truncated" or "additional truncated"), sets TC in the message's flags, and
// nothing after it is written.  The message's counts become those written.
// A name with labels summing to more than 255 bytes, a TXT string over 255
// bytes and record data over 65535 bytes do not fit anywhere.
size_t composeMessage(DnsMessage& msg, u8* buffer, size_t limit);

// Printers for logs.
std::string questionText(const DnsQuestion& q);  // "www.example.com.:A:IN"
std::string recordText(const DnsRR& rr);         // "<www.example.com.:A:300=1.2.3.4>"
// "id:1a2b rd:1 tc:0 aa:0 qr:1 ra:1 QUERY 'no error'" and a line end, then
// "question: " with the question, and "answer:", "authority:" and
// "additional:" headings each followed by its records, one per line (a
// heading only for a section that is not empty).
std::string messageText(const DnsMessage& m);
