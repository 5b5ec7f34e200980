// BER streams of the SNMP agent: the writer of every reply, notification
// and client request, and the bounded reader of every received message.
//
//   OutStream out;
//   out.startSeq(0x30);
//   out.add(1, 2);                      // INTEGER 1
//   out.add(std::string("public"), 4);  // OCTET STRING
//   out.endSeq();
//   if (!out.failed()) send(out.data());
//
//   InStream in(buf, len);
//   int version = in.getVersion();      // enters the message SEQUENCE
//   std::string community;
//   if (version < 0 || !in.getString(&community)) drop();
//
// Readers never read outside the received bytes: every element must end
// within the data and within the innermost entered sequence.  Readers skip
// the tag byte without checking it; callers test tags with getType().  Both
// streams log their refusals as single lines on standard output.
//
// This header is exported to MIB plug-ins and includes nothing of the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "oid.h"

// One variable binding given as text (notifications): the value is written
// by OutStream::addByType according to the BER tag in `type`.
struct VariableBinding {
    OID name;
    unsigned char type = 5;
    std::string value;
};

// What both streams have in common: the security level of an SNMPv3
// message (0 noAuthNoPriv, 1 authNoPriv, 2 authPriv) and the bytes.
class UberStream {
public:
    using bytes = std::vector<std::uint8_t>;

    const bytes& data() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    unsigned securityLevel() const { return secLevel_; }
    void setSecurityLevel(unsigned level) { secLevel_ = level; }

    // The bytes as lower-case hex pairs, each followed by a blank; a line
    // break after every 16th byte and one at the end.
    void dump(std::ostream& os) const;

protected:
    // Not deleted through a base pointer.
    UberStream() = default;
    UberStream(const UberStream&) = default;
    UberStream(UberStream&&) = default;
    UberStream& operator=(const UberStream&) = default;
    UberStream& operator=(UberStream&&) = default;
    ~UberStream() = default;

    unsigned secLevel_ = 0;
    bytes bytes_;
};

class OutStream : public UberStream {
public:
    OutStream() = default;
    virtual ~OutStream() = default;

    // Opens a constructed element: the tag and a one-byte length
    // placeholder, patched (and widened when needed) by endSeq.
    void startSeq(unsigned char tag);
    // Closes the innermost open sequence and returns its content length.
    // Content of more than 0xffff bytes is refused: "sequence too long" is
    // logged, the stream fails and 0 is returned.  Without an open sequence
    // the process aborts ("no sequence"): a programming error.
    virtual unsigned endSeq();
    // Appends a definite length (at most 0xffff; longer fails the stream).
    void addLen(unsigned n);

    // Integer-like element: INTEGER (tag 2) in two's complement, the
    // unsigned application types (Counter32 0x41, Gauge32 0x42, TimeTicks
    // 0x43, ...) as unsigned numbers, both in the shortest form.
    // A class deriving from OutStream that overrides this must bring the
    // other overloads in with `using OutStream::add;`.
    virtual void add(unsigned int value, unsigned char tag);
    void add(int value, unsigned char tag) { add(static_cast<unsigned int>(value), tag); }
    // Unsigned 64-bit element (Counter64 0x46).
    void add(unsigned long long value, unsigned char tag);
    void add(unsigned long value, unsigned char tag) {
        if constexpr (sizeof(unsigned long) == sizeof(unsigned int))
            add(static_cast<unsigned int>(value), tag);
        else
            add(static_cast<unsigned long long>(value), tag);
    }
    // Tag, length, bytes (OCTET STRING, IpAddress, Opaque ...).
    void add(const std::string& data, unsigned char tag);
    void add(const unsigned char* data, unsigned len, unsigned char tag);
    void addNull(unsigned char tag);
    // Object identifier: at least two arcs, the first 0, 1 or 2 and, below
    // 2, the second below 40.  Anything else is logged and writes nothing.
    virtual void addOID(const OID& oid, unsigned char tag);
    // BIT STRING whose first byte is the number of unused bits (0 to 7);
    // anything else is logged ("building invalid bitstring") and writes
    // nothing.
    void addBits(const unsigned char* data, unsigned len, unsigned char tag);
    // A value given as text, by tag: INTEGER (2) from its signed decimal
    // value; Counter32 (0x41), Gauge32 (0x42), TimeTicks (0x43) and 0x47
    // from their unsigned decimal value; Counter64 (0x46) from its 64-bit
    // decimal value; OCTET STRING (4) and Opaque (0x44) as bytes; NULL (5);
    // OBJECT IDENTIFIER (6) from dotted text; IpAddress (0x40) from a dotted
    // IPv4 address as four bytes.  Other tags, and OIDs that cannot be
    // encoded, write nothing and give false.
    bool addByType(const std::string& text, unsigned char tag);
    // SEQUENCE { name, value }.  A binding whose name or value cannot be
    // encoded is dropped whole with a log line (false).
    bool addVarBind(const VariableBinding& vb);
    // The PDU's error-status and error-index INTEGERs: the first call
    // appends the field (INTEGER 0), every call sets its value.
    void addErrorStatus(unsigned status);
    void addErrorIndex(unsigned index);

    // True once a refusal made the output unusable (a sequence or an
    // element over 0xffff bytes); such a stream must not be sent.
    bool failed() const { return failed_; }
    // Number of sequences opened and not yet closed.
    size_t openSequences() const { return open_.size(); }

    // Positions of the SNMPv3 header fields inside the output, kept right
    // when endSeq widens a length in front of them; 0 while not set.
    size_t authParamsOffset() const { return authParamsOffset_; }
    void setAuthParamsOffset(size_t off) { authParamsOffset_ = off; }
    size_t scopedPduOffset() const { return scopedPduOffset_; }
    void setScopedPduOffset(size_t off) { scopedPduOffset_ = off; }

protected:
    // Replaces `count` bytes at `pos` by `with`, moving every remembered
    // position behind `pos`.
    void replaceBytes(size_t pos, size_t count, const bytes& with);
    void fail(const char* why);
    // A one-byte INTEGER field patched later: where its value lies, and the
    // innermost sequence around it (depth and placeholder offset) while its
    // width may still change.
    struct Field {
        size_t pos = 0;
        size_t depth = 0;
        size_t scope = 0;
    };
    void setIntField(Field& f, unsigned value);

    size_t authParamsOffset_ = 0;
    size_t scopedPduOffset_ = 0;
    Field errorStatus_;
    Field errorIndex_;
    std::vector<size_t> open_;  // offset behind each open placeholder
    bool failed_ = false;
};

class InStream : public UberStream {
public:
    // A cursor with the whole stack of entered sequences.
    struct StreamPos {
        size_t pos = 0;
        std::vector<size_t> seqEnds;
    };

    InStream(const unsigned char* data, size_t len);

    // The tag of the next element, 255 at the end of the data.
    unsigned char getType() const;

    // Enters a constructed element: the cursor goes to its first content
    // byte and its end is pushed.  Returns the content length; on failure 0
    // with the current position pushed, so exitSeq still balances.
    int enterSeq();
    // Leaves the innermost sequence, skipping what was not read.
    void exitSeq();

    bool getNull();
    // INTEGER and the 32-bit application types: up to 4 content bytes (5
    // when the first is 0), sign-extended from the first.
    bool getInt(unsigned* value);
    // Counter64: up to 8 content bytes (9 when the first is 0), unsigned.
    bool get64(unsigned long long* value);
    bool getString(std::string* value);
    // Points `data` at the contents inside the stream; returns their length
    // or -1 on failure.
    int getStringBuf(const unsigned char*& data);
    bool getOID(OID* value);
    // BIT STRING contents, the leading unused-bits byte (below 8) included.
    bool getBits(std::vector<unsigned char>* value);
    // The whole next element, tag and length included.
    bool getBlob(std::vector<unsigned char>* value);

    // Reads a definite length at the cursor; -1 when it is missing,
    // indefinite or longer than four bytes.
    int getLen();
    // Whether `len` bytes from the cursor lie within the data and within
    // the innermost entered sequence.
    bool checkLen(int len);

    // The SNMP version: the first call enters the message SEQUENCE and reads
    // the version INTEGER (above 3: -1); later calls return that value.
    int getVersion();

    // Cursor back to the start, no sequence entered.
    void reset();
    void saveSeq(StreamPos& sp) const;
    void restoreSeq(const StreamPos& sp);

    // At the end of the data or of the innermost entered sequence.
    bool atEnd() const;
    size_t pos() const { return pos_; }
    // True once any reader has refused since construction or reset().
    bool failed() const { return failed_; }

protected:
    // Skips the tag and reads and checks the length; -1 on failure.
    int header();
    bool refuse(const char* why = nullptr);
    size_t left() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }

    std::vector<size_t> seqEnds_;
    size_t pos_ = 0;
    int version_ = -1;
    bool versionRead_ = false;
    bool failed_ = false;
    bytes plain_;  // decrypted scoped PDU of an SNMPv3 message
};
