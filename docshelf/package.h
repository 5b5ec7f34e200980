// Package files (".vpk"): the reader of their parts, the package record and
// the version word with its text form.
//
// Layout, all integers little-endian:
//
//   header   magic[4]        1e f1 d0 ba or fb 0f 10 a1
//            u32 length      of the rest of the file (the file is length + 8)
//   parts    u16 type, u32 payload length, payload; one after another to
//            the end of the file
//
// Part types read: 18 and 1 carry the package record (18 preferred), 16 the
// architecture text; every other part is skipped by its length.  The record
// is the first 32 bytes of its part's payload: name[16] padded with zero
// bytes, u32 version word, u32 build time (seconds), 8 bytes not read.
//
// Package files come from other routers, so the reader trusts nothing in
// them: a part must lie wholly inside the length the header gives, and on a
// stream that can seek, the header's length must be the length of what
// follows it.  Anything else puts the reader into the failed state.
//
//   std::ifstream f(path, std::ios::binary);
//   PackageInfo info;
//   if (readPackageInfo(f, info)) show(info.name, info.versionText);
#pragma once

#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "vo/core/types.h"

using vo::u16;
using vo::u32;
using vo::u64;

// Part types.
constexpr u32 kPartRecord = 1;      // package record
constexpr u32 kPartArch = 16;       // architecture text
constexpr u32 kPartRecordNew = 18;  // package record, preferred over type 1

constexpr size_t kPackageHeaderSize = 8;
constexpr size_t kPartHeaderSize = 6;
constexpr size_t kPackageRecordSize = 32;
constexpr size_t kPackageNameMax = 16;
// Longest architecture part taken; a longer one makes the file unreadable.
constexpr size_t kPackageArchMax = 256;

// The version word: bits 31-24 major, 23-16 minor, 15-8 kind (an ASCII
// letter: 'f' full release, 'a' alpha, 'b' beta, 'c' release candidate),
// 7-0 number.  Compared as unsigned numbers, version words order releases.
inline char versionKind(u32 version) { return char((version >> 8) & 0xff); }

// "7.1.3" and "7.1" for full releases (number 3, number 0); "7.1beta3",
// "7.1rc" and so on for the other kinds; an unknown kind letter gives no
// suffix ("7.12" for 7.1, kind 'z', number 2).
std::string versionText(u32 version);

// An input stream over the parts of a package file.  Its data are the
// current part's payload only: reads, single characters and peeks stop at
// the end of the payload, so a read past it is a short read that fails the
// stream.  The reader reads its source stream's buffer directly; the source
// stream's own state is left alone.
class PackageReader : public std::istream {
public:
    // Reads the 8-byte header from the stream's current position.  A short
    // header, a magic that is not accepted, or (on a stream that can seek) a
    // length unlike the rest of the stream leaves the reader failed.
    explicit PackageReader(std::istream& in);
    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    // The part types that nextPart() stops at; filled before the first call.
    std::vector<u32> wanted;

    // Skips what is left of the current payload and every part that is not
    // wanted, and makes the next wanted part the current one: its type.  At
    // the end of the parts, on a malformed part, or once the reader has
    // failed: -1, and the reader is failed.  A peek that only found the end
    // of the payload (end of file set, no failure) leaves the reader going;
    // a read past the end has failed it.
    int nextPart();

    // The current part (0 before the first part and once failed).
    u32 partType() const { return type_; }
    u32 partLength() const { return length_; }

    // Failed for a reason other than the clean end of the parts: a bad
    // header, a part that crosses the end, or a source that ran short.
    bool malformed() const { return malformed_; }

private:
    // The current payload as a stream buffer over the source's buffer.
    class PartBuf : public std::streambuf {
    public:
        explicit PartBuf(std::streambuf* src) : src_(src) {}
        std::streambuf* source() const { return src_; }
        // Makes the next `length` bytes of the source the payload.
        void start(u64 length);
        // Drops the rest of the payload: seeks past it when the source can
        // seek, else reads it in chunks.  false when the source ran short.
        bool skipRest();
        // The source ended inside the payload.
        bool shortSource() const { return short_; }

    protected:
        int_type underflow() override;
        std::streamsize xsgetn(char* s, std::streamsize n) override;
        std::streamsize showmanyc() override;

    private:
        std::streambuf* src_;
        u64 left_ = 0;  // payload bytes not yet taken from the source
        bool short_ = false;
        char buf_[4096];
    };

    bool readHeader();
    void stop(bool malformed);

    PartBuf buf_;
    u64 rest_ = 0;      // the header's length: bytes after the header
    u64 consumed_ = 0;  // of those, taken up to the end of the current part
    u32 type_ = 0;
    u32 length_ = 0;
    bool malformed_ = false;
    bool done_ = false;
};

// What the file list shows of a package file.
struct PackageInfo {
    std::string name;         // at most 16 characters
    u32 version = 0;          // version word
    std::string versionText;  // versionText(version)
    u32 buildTime = 0;        // seconds
    std::string arch;         // empty when the file names none
};

// Reads a package file for the file list, part by part: a record of type
// 18, or of type 1 while no type-18 record was read, sets name, version and
// build time (a later one replaces an earlier one); a type-16 part longer
// than 1 byte sets the architecture (its text up to the first zero byte).
// Reading stops at an architecture part once a record was read, and once
// both were read.  true when a record was read and every part up to the
// stop was sound; `info` is written only then.
bool readPackageInfo(std::istream& in, PackageInfo& info);

// Reads the version of a package file for the sync with a master server:
// the version word of the first part of type 1 that holds a whole record.
// false when the file gives none; `version` is written only on true.
bool readPackageVersion(std::istream& in, u32& version);
