/*
 * Encodes and decodes the BER elements of SNMP messages. The writer appends to bytes_ and leaves a
 * one-byte length for each open sequence, whose offset waits in open_ until endSeq fills it in;
 * when that length needs more bytes, replaceBytes shifts the content and every remembered position
 * behind it. The reader moves pos_ through the received bytes, with the ends of the entered
 * sequences stacked in seqEnds_. Its typed readers go through header(), which bounds the content
 * before it is touched, and they store a result only on success. Refusals that set failed_ stay
 * visible there, so a caller can run several steps and test once.
 */
#include "ber.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

void outLog(const std::string& text) { std::cout << "SNMP OutStream: " << text << std::endl; }
void inLog(const std::string& text) { std::cout << "SNMP InStream: " << text << std::endl; }

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xff);
    return b;
}

// Why an OID cannot be encoded, or null.
const char* oidProblem(const OID& oid) {
    if (oid.size() < 2) return "cannot encode OID shorter that 2";
    // Arcs one and two share a single number, 40 * first + second, so under 0 and 1 the second
    // must stay below 40 to be told apart. Under 2 it is free, since 80 and above can only mean 2.
    if (oid[0] > 2 || (oid[0] < 2 && oid[1] >= 40)) return "encoding invalid OID";
    return nullptr;
}

// One sub-identifier in base 128, most significant group first.
void putSubId(std::vector<u8>& out, u64 v) {
    // Ten groups of 7 bits hold any 64-bit value.
    u8 tmp[10];
    int n = 0;
    // Groups are collected lowest first and written in reverse, all but the last with the top bit
    // set. 311 is 2 * 128 + 55 and becomes 0x82 0x37; zero still gives one byte.
    do {
        tmp[n++] = u8(v & 0x7f);
        v >>= 7;
    } while (v);
    while (n > 1) out.push_back(tmp[--n] | 0x80);
    out.push_back(tmp[0]);
}

// Shortest big-endian form of a value given as `n` (at most 8) bytes:
// leading bytes are dropped while they only repeat the sign (two's
// complement) of the next; an unsigned value with the top bit set gets a
// leading 0.  Returns the length written to `out` (room for n + 1).
unsigned shortest(const u8* b, int n, bool isSigned, u8* out) {
    int i = 0;
    // The last byte is always kept. Signed ff ff ff 80 (-128) shrinks to 80, while unsigned 00 00
    // 00 c8 (200) stops at 00 c8, because a bare c8 would read as negative.
    while (i < n - 1) {
        if (b[i] == 0 && !(b[i + 1] & 0x80)) {
            ++i;
        } else if (isSigned && b[i] == 0xff && (b[i + 1] & 0x80)) {
            ++i;
        } else {
            break;
        }
    }
    unsigned len = 0;
    if (!isSigned && (b[i] & 0x80)) out[len++] = 0;
    while (i < n) out[len++] = b[i++];
    return len;
}

// Must list the same tags as the switch in addByType. addVarBind asks here before it writes, so a
// tag missing there would leave a name without a value.
bool knownTextTag(unsigned char tag) {
    switch (tag) {
        case 2:
        case 4:
        case 5:
        case 6:
        case 0x40:
        case 0x41:
        case 0x42:
        case 0x43:
        case 0x44:
        case 0x46:
        case 0x47:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- UberStream

void UberStream::dump(std::ostream& os) const {
    for (size_t i = 0; i < bytes_.size(); ++i) {
        os << hex2(bytes_[i]) << ' ';
        if (i % 16 == 15) os << '\n';
    }
    os << '\n';
}

// ----------------------------------------------------------------- OutStream

void OutStream::fail(const char* why) {
    // No method here clears the flag again; later calls still append, but the result stays marked
    // unusable.
    outLog(why);
    failed_ = true;
}

void OutStream::replaceBytes(size_t pos, size_t count, const bytes& with) {
    bytes_.erase(bytes_.begin() + long(pos), bytes_.begin() + long(pos + count));
    bytes_.insert(bytes_.begin() + long(pos), with.begin(), with.end());
    const long delta = long(with.size()) - long(count);
    if (!delta) return;
    // Zero means not set and is left alone. A position at the end of the replaced range moves too:
    // when endSeq inserts a length byte at p, content that began at p begins at p + 1 afterwards.
    auto move = [&](size_t& p) {
        if (p && p >= pos + count) p = size_t(long(p) + delta);
    };
    move(authParamsOffset_);
    move(scopedPduOffset_);
    move(errorStatus_.pos);
    move(errorIndex_.pos);
    for (size_t& p : open_) move(p);
}

void OutStream::startSeq(unsigned char tag) {
    bytes_.push_back(tag);
    bytes_.push_back(0);
    // The remembered offset is that of the first content byte; the placeholder lies just before
    // it.
    open_.push_back(bytes_.size());
}

unsigned OutStream::endSeq() {
    if (open_.empty()) {
        outLog("no sequence");
        std::abort();
    }
    // Taken off the stack before any widening. The sequences around it start earlier, so their
    // offsets stay right, and their lengths are counted only when they close.
    const size_t p = open_.back();
    open_.pop_back();
    const size_t len = bytes_.size() - p;
    if (len > 0xffff) {
        fail("sequence too long");
        return 0;
    }
    // Below 128 the placeholder itself holds the length. 200 becomes 0x81 0xc8, and 300 becomes
    // 0x82 0x01 0x2c, with the extra bytes inserted in front of the content.
    if (len < 128) {
        bytes_[p - 1] = u8(len);
    } else if (len < 256) {
        bytes_[p - 1] = 0x81;
        replaceBytes(p, 0, {u8(len)});
    } else {
        bytes_[p - 1] = 0x82;
        replaceBytes(p, 0, {u8(len >> 8), u8(len)});
    }
    return unsigned(len);
}

void OutStream::addLen(unsigned n) {
    if (n > 0xffff) {
        fail("length too long");
        return;
    }
    if (n < 128) {
        bytes_.push_back(u8(n));
    } else if (n < 256) {
        bytes_.push_back(0x81);
        bytes_.push_back(u8(n));
    } else {
        bytes_.push_back(0x82);
        bytes_.push_back(u8(n >> 8));
        bytes_.push_back(u8(n));
    }
}

void OutStream::add(unsigned int value, unsigned char tag) {
    const u8 b[4] = {u8(value >> 24), u8(value >> 16), u8(value >> 8), u8(value)};
    // Four value bytes plus the leading 0 that an unsigned value from 0x80000000 up needs. Only
    // tag 2 is treated as signed.
    u8 v[5];
    add(v, shortest(b, 4, tag == 2, v), tag);
}

void OutStream::add(unsigned long long value, unsigned char tag) {
    u8 b[8];
    for (int i = 0; i < 8; ++i) b[i] = u8(value >> (56 - 8 * i));
    // Room for eight bytes and a leading 0.
    u8 v[9];
    add(v, shortest(b, 8, false, v), tag);
}

void OutStream::add(const std::string& data, unsigned char tag) {
    add(reinterpret_cast<const unsigned char*>(data.data()), unsigned(data.size()), tag);
}

void OutStream::add(const unsigned char* data, unsigned len, unsigned char tag) {
    // Tested before the tag is written, so a refused element leaves no partial bytes behind.
    if (len > 0xffff) {
        fail("element too long");
        return;
    }
    bytes_.push_back(tag);
    addLen(len);
    bytes_.insert(bytes_.end(), data, data + len);
}

void OutStream::addNull(unsigned char tag) {
    bytes_.push_back(tag);
    bytes_.push_back(0);
}

void OutStream::addOID(const OID& oid, unsigned char tag) {
    // Logged without failing the stream: output goes on without this element, so callers that need
    // it must check the OID first, as addVarBind does.
    if (const char* why = oidProblem(oid)) {
        outLog(why);
        return;
    }
    std::vector<u8> c;
    c.reserve(oid.size() + 4);
    // 1.3 becomes 43 (0x2b). The sum is made in 64 bits because 2.4294967295 gives 4294967375,
    // which does not fit in 32.
    putSubId(c, u64(oid[0]) * 40 + oid[1]);
    for (size_t i = 2; i < oid.size(); ++i) putSubId(c, oid[i]);
    add(c.data(), unsigned(c.size()), tag);
}

void OutStream::addBits(const unsigned char* data, unsigned len, unsigned char tag) {
    // The length is tested first, so an empty string is never indexed.
    if (len == 0 || data[0] > 7) {
        outLog("building invalid bitstring");
        return;
    }
    add(data, len, tag);
}

bool OutStream::addByType(const std::string& text, unsigned char tag) {
    const char* s = text.c_str();
    switch (tag) {
        case 2: {
            long long v = std::strtoll(s, nullptr, 10);
            // Out-of-range numbers are clamped, not wrapped: "3000000000" is written as
            // 2147483647. Text without a leading number gives 0.
            if (v > INT32_MAX) v = INT32_MAX;
            if (v < INT32_MIN) v = INT32_MIN;
            add(static_cast<unsigned int>(static_cast<std::int32_t>(v)), tag);
            return true;
        }
        case 0x41:
        case 0x42:
        case 0x43:
        case 0x47: {
            unsigned long long v = std::strtoull(s, nullptr, 10);
            // Clamped in the same way, to 4294967295.
            add(static_cast<unsigned int>(v > 0xffffffffULL ? 0xffffffffULL : v), tag);
            return true;
        }
        case 0x46:
            add(static_cast<unsigned long long>(std::strtoull(s, nullptr, 10)), tag);
            return true;
        case 4:
        case 0x44:
            add(text, tag);
            return true;
        case 5:
            addNull(5);
            return true;
        case 6: {
            OID oid(text);
            // Checked here as well because addOID returns nothing, and the caller must learn that
            // no value was written.
            if (const char* why = oidProblem(oid)) {
                outLog(why);
                return false;
            }
            addOID(oid, 6);
            return true;
        }
        case 0x40: {
            const in_addr_t a = inet_addr(s);  // network order
            add(reinterpret_cast<const unsigned char*>(&a), 4, tag);
            return true;
        }
        default:
            outLog("unsupported value type 0x" + hex2(tag));
            return false;
    }
}

bool OutStream::addVarBind(const VariableBinding& vb) {
    // Everything that could be refused is checked before the first byte is written, so a dropped
    // binding leaves the stream as it was.
    const char* why = oidProblem(vb.name);
    if (!why && !knownTextTag(vb.type)) why = "unsupported value type";
    if (!why && vb.type == 6) why = oidProblem(OID(vb.value));
    if (why) {
        outLog(std::string(why) + ": dropping variable binding " + vb.name.str() + " of type 0x" +
               hex2(vb.type));
        return false;
    }
    startSeq(0x30);
    addOID(vb.name, 6);
    // The result needs no test: the tag and an OID value have passed the checks above.
    addByType(vb.value, vb.type);
    endSeq();
    return true;
}

void OutStream::setIntField(Field& f, unsigned value) {
    // Zero can mark a missing field because a tag and a length always precede the value. The
    // enclosing sequence is noted by depth and offset, so a later one at the same depth is not
    // mistaken for it.
    if (!f.pos) {
        bytes_.insert(bytes_.end(), {2, 1, 0});
        f.pos = bytes_.size() - 1;
        f.depth = open_.size();
        f.scope = f.depth ? open_.back() : 0;
    }
    // The shortest positive INTEGER: a leading 0 when the top bit is set.
    bytes v;
    // 200 gives c8 and then 00 c8; zero leaves the loop empty and becomes a single 0 byte.
    for (unsigned x = value; x; x >>= 8) v.insert(v.begin(), u8(x & 0xff));
    if (v.empty() || (v.front() & 0x80)) v.insert(v.begin(), 0);
    const size_t oldLen = bytes_[f.pos - 1];
    // A new value of the same width may be written even after the sequence is closed, since no
    // length around it changes.
    const bool enclosed = !f.depth || (open_.size() >= f.depth && open_[f.depth - 1] == f.scope);
    if (v.size() != oldLen && !enclosed) {
        // The sequence around the field is closed, so its width is fixed.
        fail("error field patched after its PDU was closed");
        return;
    }
    // When error-status grows to two bytes, this also moves the remembered place of an error-index
    // behind it.
    replaceBytes(f.pos, oldLen, v);
    bytes_[f.pos - 1] = u8(v.size());
}

void OutStream::addErrorStatus(unsigned status) { setIntField(errorStatus_, status); }

void OutStream::addErrorIndex(unsigned index) { setIntField(errorIndex_, index); }

// ------------------------------------------------------------------ InStream

InStream::InStream(const unsigned char* data, size_t len) {
    if (len) bytes_.assign(data, data + len);
}

unsigned char InStream::getType() const { return pos_ < bytes_.size() ? bytes_[pos_] : 255; }

// Returns false in every case, so a reader can log, mark the stream and leave in one statement.
// Without a text it stays silent.
bool InStream::refuse(const char* why) {
    if (why) inLog(why);
    failed_ = true;
    return false;
}

int InStream::getLen() {
    if (pos_ >= bytes_.size()) return -1;
    const u8 first = bytes_[pos_++];
    if (first < 0x80) return first;
    if (first == 0x80) {
        inLog("we don't support indefinite lengths");
        return -1;
    }
    if (first > 0x84) {
        inLog("we can't support data lengths that long");
        return -1;
    }
    // The low seven bits count the length bytes that follow: 0x82 0x01 0x2c reads as 300. They are
    // bounds-checked themselves before being read.
    const int n = first & 0x7f;
    if (!checkLen(n)) return -1;
    u32 v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_++];
    // Lengths of 2^31 and more turn negative here and checkLen refuses them.
    return static_cast<int>(v);
}

bool InStream::checkLen(int len) {
    if (len < 0 || pos_ > bytes_.size()) return false;
    // Compared with what is left first, so the sum in the sequence check below cannot overflow.
    if (size_t(len) > left()) {
        std::cout << "asn after end, len " << std::hex << len << std::dec << std::endl;
        return false;
    }
    if (!seqEnds_.empty() && pos_ + size_t(len) > seqEnds_.back()) {
        std::cout << "asn exceeds seq, len " << std::hex << len << std::dec << " at " << pos_
                  << " seq end " << seqEnds_.back() << std::endl;
        return false;
    }
    return true;
}

int InStream::header() {
    if (pos_ >= bytes_.size()) {
        refuse();
        return -1;
    }
    ++pos_;  // the tag, checked by the caller with getType()
    const int len = getLen();
    // A -1 from getLen is refused here as well. On success the cursor stands on the first content
    // byte; on failure it has already moved past the tag, so the same element cannot simply be
    // read again.
    if (!checkLen(len)) {
        refuse();
        return -1;
    }
    return len;
}

int InStream::enterSeq() {
    const int len = header();
    // The pushed end equals the cursor, so atEnd() is true at once and a loop over the contents
    // stops. The 0 looks like an empty sequence; failed() tells them apart.
    if (len < 0) {
        seqEnds_.push_back(pos_);
        return 0;
    }
    seqEnds_.push_back(pos_ + size_t(len));
    return len;
}

void InStream::exitSeq() {
    if (seqEnds_.empty()) {
        inLog("exitSeq when seqEndp is empty!");
        return;
    }
    // Jumps to the recorded end wherever the cursor stands, so unknown trailing elements are
    // skipped.
    pos_ = seqEnds_.back();
    seqEnds_.pop_back();
}

bool InStream::getNull() {
    const int len = header();
    if (len < 0) return false;
    if (len != 0) return refuse("malformed null");
    return true;
}

bool InStream::getInt(unsigned* value) {
    const int len = header();
    if (len < 0) return false;
    if (len > 5) return refuse("I don't support such large integers");
    const u8* p = bytes_.data() + pos_;
    // Five bytes are accepted only as an unsigned value with a leading 0: 00 ff ff ff ff reads as
    // 4294967295.
    if (len == 5 && p[0] != 0) return refuse("I don't support such large integers 2");
    // Starting from all ones extends the sign: ff reads as -1, but 00 ff as 255. Empty content
    // gives 0.
    u32 v = (len > 0 && (p[0] & 0x80)) ? 0xffffffffu : 0;
    for (int i = 0; i < len; ++i) v = (v << 8) | p[i];
    pos_ += size_t(len);
    *value = v;
    return true;
}

bool InStream::get64(unsigned long long* value) {
    const int len = header();
    if (len < 0) return false;
    const u8* p = bytes_.data() + pos_;
    // A value with the top bit set comes with a leading 0 byte.
    if (len > 9 || (len == 9 && p[0] != 0)) return refuse("invalig counter64 size");
    // No sign extension here: a single ff is 255, where getInt would give -1.
    u64 v = 0;
    for (int i = 0; i < len; ++i) v = (v << 8) | p[i];
    pos_ += size_t(len);
    *value = v;
    return true;
}

bool InStream::getString(std::string* value) {
    const int len = header();
    if (len < 0) return false;
    value->assign(reinterpret_cast<const char*>(bytes_.data()) + pos_, size_t(len));
    pos_ += size_t(len);
    return true;
}

int InStream::getStringBuf(const unsigned char*& data) {
    const int len = header();
    if (len < 0) return -1;
    // Points into bytes_, so it holds only while the stream exists and its bytes are left
    // unchanged.
    data = bytes_.data() + pos_;
    pos_ += size_t(len);
    return len;
}

bool InStream::getOID(OID* value) {
    const int len = header();
    if (len < 0) return false;
    if (len == 0) {
        *value = ZZ_OID;
        return true;
    }
    const size_t end = pos_ + size_t(len);
    // Built aside, so the caller's OID is untouched when a later byte is refused. Each content
    // byte ends at most one arc and the first number gives two, hence the reserve of len + 1.
    OID oid;
    oid.reserve(size_t(len) + 1);
    u64 v = 0;
    bool open = false;
    for (; pos_ < end; ++pos_) {
        const u8 b = bytes_[pos_];
        v = (v << 7) | (b & 0x7f);
        // The first sub-identifier carries two arcs (2.x up to x = 2^32-1).
        const u64 limit = oid.empty() ? 0xffffffffULL + 80 : 0xffffffffULL;
        // Checked after every byte, so v stays small enough for the next shift and cannot overflow
        // 64 bits.
        if (v > limit) return refuse("malformed oid");
        if (b & 0x80) {
            open = true;
            continue;
        }
        open = false;
        if (!oid.empty()) {
            oid.push_back(u32(v));
        } else if (v < 40) {
            oid.push_back(0);
            oid.push_back(u32(v));
        } else if (v < 80) {
            oid.push_back(1);
            oid.push_back(u32(v - 40));
        } else {
            oid.push_back(2);
            oid.push_back(u32(v - 80));
        }
        v = 0;
    }
    // The last byte still announced a continuation, so the final number is cut off.
    if (open) return refuse("malformed oid");
    *value = std::move(oid);
    return true;
}

bool InStream::getBits(std::vector<unsigned char>* value) {
    const int len = header();
    if (len < 0) return false;
    // The length test comes first, so an empty element is never indexed.
    if (len == 0 || bytes_[pos_] > 7) return refuse("Invalid bitstring");
    value->assign(bytes_.begin() + long(pos_), bytes_.begin() + long(pos_) + len);
    pos_ += size_t(len);
    return true;
}

bool InStream::getBlob(std::vector<unsigned char>* value) {
    // Kept before the tag is passed, so the copy starts with the element's own header.
    const size_t start = pos_;
    if (pos_ >= bytes_.size()) return refuse();
    ++pos_;
    const int len = getLen();
    if (len < 0) return refuse();
    if (size_t(len) > left()) return refuse("getBlob overflow of message");
    value->assign(bytes_.begin() + long(start), bytes_.begin() + long(pos_) + len);
    pos_ += size_t(len);
    return true;
}

int InStream::getVersion() {
    if (!versionRead_) {
        // Set before reading, so a failed attempt is remembered as -1 and the message sequence is
        // entered only once.
        versionRead_ = true;
        enterSeq();
        unsigned v = 0;
        version_ = (getInt(&v) && v <= 3) ? int(v) : -1;
    }
    return version_;
}

// The version is kept: after a reset, getVersion returns the earlier result without moving the
// cursor, so a caller reading again from the start must enter the message sequence itself.
void InStream::reset() {
    seqEnds_.clear();
    pos_ = 0;
    failed_ = false;
}

// The failure flag is not part of the saved state, so a refusal between saving and restoring stays
// visible.
void InStream::saveSeq(StreamPos& sp) const {
    sp.pos = pos_;
    sp.seqEnds = seqEnds_;
}

void InStream::restoreSeq(const StreamPos& sp) {
    // A position beyond the present data becomes its end.
    pos_ = sp.pos < bytes_.size() ? sp.pos : bytes_.size();
    seqEnds_ = sp.seqEnds;
}

bool InStream::atEnd() const {
    // Holds in an entered sequence even when more of the message follows, which lets loops over
    // its elements stop there.
    return pos_ >= bytes_.size() || (!seqEnds_.empty() && pos_ >= seqEnds_.back());
}
