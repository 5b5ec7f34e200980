/*
 * Splits a package stream into its parts and takes the package record, version and architecture
 * text out of them. PackageReader checks the header when built; nextPart() then walks the part
 * headers, drops unwanted payloads and hands a wanted one to PartBuf, through which the ordinary
 * istream calls read it. PartBuf must not take a byte beyond the payload from the source buffer,
 * because nextPart() reads the next part header straight from there. The two functions at the end
 * each run a reader of their own and write their result only on success.
 */
#include "package.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr unsigned char kMagicA[4] = {0x1e, 0xf1, 0xd0, 0xba};
constexpr unsigned char kMagicB[4] = {0xfb, 0x0f, 0x10, 0xa1};

// Skipped payloads are read and dropped in chunks of this size when the
// source cannot seek.
constexpr size_t kSkipChunk = 16384;

u32 le16(const unsigned char* p) { return u32(p[0]) | u32(p[1]) << 8; }
// Each byte is widened to u32 before its shift; as a plain int, a top byte of 0x80 or more would
// be shifted into the sign bit.
u32 le32(const unsigned char* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

using pos_type = std::streambuf::pos_type;
using off_type = std::streambuf::off_type;
const pos_type kBadPos = pos_type(off_type(-1));

}  // namespace

std::string versionText(u32 version) {
    unsigned major = version >> 24;
    unsigned minor = (version >> 16) & 0xff;
    unsigned kind = (version >> 8) & 0xff;
    unsigned number = version & 0xff;
    char text[80];
    if (kind == 'f') {
        if (number)
            snprintf(text, sizeof text, "%u.%u.%u", major, minor, number);
        else
            snprintf(text, sizeof text, "%u.%u", major, minor);
    } else {
        const char* suffix = kind == 'a' ? "alpha" : kind == 'b' ? "beta" : kind == 'c' ? "rc" : "";
        if (number)
            snprintf(text, sizeof text, "%u.%u%s%u", major, minor, suffix, number);
        else
            snprintf(text, sizeof text, "%u.%u%s", major, minor, suffix);
    }
    return text;
}

// ---- PartBuf ----

void PackageReader::PartBuf::start(u64 length) {
    // An empty get area sends the next read to underflow(), so nothing of the previous payload can
    // be served. short_ is kept: a source that ran out stays that way.
    setg(buf_, buf_, buf_);
    left_ = length;
}

PackageReader::PartBuf::int_type PackageReader::PartBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0) return traits_type::eof();
    std::streamsize want = std::streamsize(std::min<u64>(left_, sizeof buf_));
    std::streamsize got = src_->sgetn(buf_, want);
    if (got < want) {
        // sgetn stops short only at the end of the source.
        short_ = true;
        // The bytes that did arrive are still served below; the zero makes the refill after them
        // report the end.
        left_ = 0;
    } else {
        left_ -= u64(got);
    }
    if (got <= 0) {
        setg(buf_, buf_, buf_);
        return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + got);
    return traits_type::to_int_type(*gptr());
}

std::streamsize PackageReader::PartBuf::xsgetn(char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        std::streamsize avail = egptr() - gptr();
        if (avail > 0) {
            std::streamsize k = std::min(avail, n - done);
            memcpy(s + done, gptr(), size_t(k));
            gbump(int(k));
            done += k;
            continue;
        }
        if (left_ == 0) break;
        std::streamsize want = std::streamsize(std::min<u64>(left_, u64(n - done)));
        // Small requests go through buf_: underflow() fills it and the next round copies from it.
        // From 4096 bytes up the extra copy is avoided.
        if (size_t(want) < sizeof buf_) {
            if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
            continue;
        }
        // Large reads go straight into the caller's memory.
        std::streamsize got = src_->sgetn(s + done, want);
        if (got > 0) done += got;
        if (got < want) {
            short_ = true;
            left_ = 0;
            break;
        }
        left_ -= u64(got);
    }
    return done;
}

std::streamsize PackageReader::PartBuf::showmanyc() { return left_ == 0 ? -1 : 0; }

bool PackageReader::PartBuf::skipRest() {
    // left_ no longer counts the buffered bytes, so dropping them needs no move of the source.
    // After 5 bytes read from a 40000-byte payload, buf_ has taken 4096 and left_ is 35904,
    // exactly the distance still to skip.
    setg(buf_, buf_, buf_);
    if (short_) return false;
    u64 n = left_;
    left_ = 0;
    if (n == 0) return true;
    // A seek can succeed even beyond the end of a file, so this step relies on readHeader() having
    // matched the length with the size and on nextPart() having bounded the part.
    if (n <= u64(std::numeric_limits<off_type>::max()) &&
        src_->pubseekoff(off_type(n), std::ios_base::cur, std::ios_base::in) != kBadPos)
        return true;
    char chunk[kSkipChunk];
    while (n > 0) {
        std::streamsize want = std::streamsize(std::min<u64>(n, sizeof chunk));
        std::streamsize got = src_->sgetn(chunk, want);
        if (got < want) {
            short_ = true;
            return false;
        }
        n -= u64(got);
    }
    return true;
}

// ---- PackageReader ----

PackageReader::PackageReader(std::istream& in) : std::istream(nullptr), buf_(in.rdbuf()) {
    // The base is built before buf_ and so starts with a null buffer, which sets badbit; rdbuf()
    // installs the buffer and clears the state.
    rdbuf(&buf_);
    if (!in || !readHeader()) stop(true);
}

bool PackageReader::readHeader() {
    std::streambuf* src = buf_.source();
    if (!src) return false;
    unsigned char h[kPackageHeaderSize];
    if (src->sgetn(reinterpret_cast<char*>(h), sizeof h) != std::streamsize(sizeof h)) return false;
    if (memcmp(h, kMagicA, 4) != 0 && memcmp(h, kMagicB, 4) != 0) return false;
    rest_ = le32(h + 4);
    // Where the size of the rest can be known, it must be what the header
    // says: a cut-off download or a file with a forged length is refused
    // before any of its parts is believed.
    pos_type here = src->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == kBadPos) return true;
    pos_type end = src->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (end == kBadPos) return true;
    // Measuring the end moved the source, and the first part header must be read from where the
    // file header stopped. A file with one 32-byte record has length 38: from position 8 to the
    // end at 46 the two agree.
    if (src->pubseekpos(here, std::ios_base::in) != here) return false;
    off_type size = end - here;
    return size >= 0 && u64(size) == rest_;
}

void PackageReader::stop(bool malformed) {
    // Set but not reset here, so a later stop(false) from another nextPart() keeps the verdict.
    if (malformed) malformed_ = true;
    done_ = true;
    type_ = 0;
    length_ = 0;
    buf_.start(0);
    setstate(std::ios_base::failbit);
}

int PackageReader::nextPart() {
    if (done_) {
        // Sets failbit again in case the caller has cleared the stream state.
        stop(false);
        return -1;
    }
    if (rdstate() & (std::ios_base::failbit | std::ios_base::badbit)) {
        // Reading past a payload fails the stream but says nothing against the package; only a
        // source that ran short makes it malformed.
        stop(buf_.shortSource());
        return -1;
    }
    clear();
    if (!buf_.skipRest()) {
        stop(true);
        return -1;
    }
    std::streambuf* src = buf_.source();
    for (;;) {
        u64 left = rest_ - consumed_;
        if (left == 0) {
            stop(false);
            return -1;
        }
        if (left < kPartHeaderSize) {
            stop(true);
            return -1;
        }
        unsigned char h[kPartHeaderSize];
        if (src->sgetn(reinterpret_cast<char*>(h), sizeof h) != std::streamsize(sizeof h)) {
            stop(true);
            return -1;
        }
        u32 type = le16(h);
        u32 length = le32(h + 2);
        consumed_ += kPartHeaderSize;
        // consumed_ stays at or below rest_, so the subtraction cannot wrap. With rest_ 38 and 6
        // bytes consumed, a length of 32 fits and 33 is refused.
        if (length > rest_ - consumed_) {
            stop(true);
            return -1;
        }
        consumed_ += length;
        buf_.start(length);
        if (std::find(wanted.begin(), wanted.end(), type) != wanted.end()) {
            type_ = type;
            length_ = length;
            return int(type);
        }
        if (!buf_.skipRest()) {
            stop(true);
            return -1;
        }
    }
}

// ---- reading rules ----

namespace {

// Reads the 32-byte record at the start of the current part.
bool readRecord(PackageReader& r, PackageInfo& out) {
    unsigned char rec[kPackageRecordSize];
    if (!r.read(reinterpret_cast<char*>(rec), sizeof rec)) return false;
    size_t n = 0;
    while (n < kPackageNameMax && rec[n] != 0) n++;
    out.name.assign(reinterpret_cast<const char*>(rec), n);
    out.version = le32(rec + 16);
    out.versionText = versionText(out.version);
    out.buildTime = le32(rec + 20);
    return true;
}

}  // namespace

bool readPackageInfo(std::istream& in, PackageInfo& info) {
    PackageReader r(in);
    r.wanted = {kPartRecordNew, kPartRecord, kPartArch};
    PackageInfo got;
    bool record = false, newRecord = false, arch = false;
    for (;;) {
        int type = r.nextPart();
        if (type < 0) {
            if (r.malformed()) return false;
            break;
        }
        // A type-1 record that follows a type-18 one matches neither branch, and the next
        // nextPart() skips its payload.
        if (u32(type) == kPartRecordNew || (u32(type) == kPartRecord && !newRecord)) {
            if (!readRecord(r, got)) return false;
            record = true;
            if (u32(type) == kPartRecordNew) newRecord = true;
        } else if (u32(type) == kPartArch && r.partLength() > 1) {
            if (r.partLength() > kPackageArchMax) return false;
            char text[kPackageArchMax];
            if (!r.read(text, r.partLength())) return false;
            got.arch.assign(text, strnlen(text, r.partLength()));
            arch = true;
            if (record) break;
        }
        // Ends the loop when the architecture came first: in the order 16, 1, 18 the type-1 record
        // is kept and the type-18 one is not reached.
        if (record && arch) break;
    }
    if (!record) return false;
    info = std::move(got);
    return true;
}

bool readPackageVersion(std::istream& in, u32& version) {
    PackageReader r(in);
    r.wanted = {kPartRecord};
    // Only the first type-1 part is tried: if it holds fewer than 32 bytes the result is false,
    // whatever follows it.
    if (r.nextPart() != int(kPartRecord)) return false;
    unsigned char rec[kPackageRecordSize];
    if (!r.read(reinterpret_cast<char*>(rec), sizeof rec)) return false;
    version = le32(rec + 16);
    return true;
}
