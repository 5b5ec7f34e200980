// libFuzzer target: the package reader over arbitrary files.  An
// independent walk over the bytes in memory is the oracle: the reader must
// stop at exactly the wanted parts it finds, hand out exactly their bytes,
// end where it ends (cleanly or not), and both reading rules must give what
// the walk gives.  A source that cannot seek must agree with a seekable one
// whenever the header's length is the file's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "package.h"
#include "vo/testing/vpk.h"

using vo::u8;

namespace {

#define CHECK(c)                                                                  \
    do {                                                                          \
        if (!(c)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
            abort();                                                              \
        }                                                                         \
    } while (0)

u32 le32(const std::string& d, size_t at) {
    return u32(u8(d[at])) | u32(u8(d[at + 1])) << 8 | u32(u8(d[at + 2])) << 16 |
           u32(u8(d[at + 3])) << 24;
}

struct RefPart {
    u32 type;
    size_t off;  // payload offset in the file
    u64 len;     // length the part header gives
    bool cut;    // the file ends inside the payload
};

struct Ref {
    bool headerOk = false;
    std::vector<RefPart> parts;  // every part up to the end or the fault
    bool malformed = true;       // the parts end in a fault
};

// The parts as the layout defines them.  `sizeKnown`: the reader can see
// the file's size and holds it against the header's length.
Ref walk(const std::string& d, bool sizeKnown) {
    Ref r;
    if (d.size() < 8) return r;
    if (memcmp(d.data(), "\x1e\xf1\xd0\xba", 4) != 0 &&
        memcmp(d.data(), "\xfb\x0f\x10\xa1", 4) != 0)
        return r;
    u64 rest = le32(d, 4);
    if (sizeKnown && d.size() - 8 != rest) return r;
    r.headerOk = true;
    u64 end = 8 + rest, pos = 8;
    for (;;) {
        if (pos == end) {
            r.malformed = false;
            return r;
        }
        if (end - pos < 6 || pos + 6 > d.size()) return r;
        u32 type = u32(u8(d[pos])) | u32(u8(d[pos + 1])) << 8;
        u64 len = le32(d, size_t(pos + 2));
        pos += 6;
        if (len > end - pos) return r;
        bool cut = pos + len > d.size();
        r.parts.push_back({type, size_t(pos), len, cut});
        if (cut) return r;
        pos += len;
    }
}

// The part types a walk asks for: the three that the rules read, a quarter
// of the other small ones (chosen by `sel`) and 0xffff.
bool wanted(u32 type, u32 sel) {
    if (type == 0xffff) return true;
    return type < 64 && (((type ^ sel) & 3) == 0 || type == 1 || type == 16 || type == 18);
}

// Steps through the reader and checks every part and byte against the walk.
void checkWalk(const std::string& d, std::istream& in, const Ref& ref, u32 sel) {
    PackageReader r(in);
    CHECK(r.fail() == !ref.headerOk);
    for (u32 t = 0; t < 64; t++)
        if (wanted(t, sel)) r.wanted.push_back(t);
    r.wanted.push_back(0xffff);
    size_t k = 0;
    for (size_t i = 0;; i++) {
        while (k < ref.parts.size() && !wanted(ref.parts[k].type, sel)) k++;
        int got = r.nextPart();
        if (k == ref.parts.size()) {
            CHECK(got == -1);
            CHECK(r.fail());
            CHECK(r.malformed() == ref.malformed);
            return;
        }
        const RefPart& p = ref.parts[k++];
        CHECK(got == int(p.type));
        CHECK(r.partType() == p.type && r.partLength() == p.len);
        size_t avail = size_t(std::min<u64>(p.len, d.size() - p.off));
        std::string buf;
        switch ((i + d.size()) % 4) {
            case 0:  // leave it to be skipped
                break;
            case 1: {  // the whole payload
                buf.resize(size_t(std::min<u64>(p.len, 1 << 20)));
                r.read(buf.data(), std::streamsize(buf.size()));
                CHECK(size_t(r.gcount()) == std::min(buf.size(), avail));
                buf.resize(size_t(r.gcount()));
                break;
            }
            case 2:  // a few characters, not past the end
                for (u64 j = 0; j < std::min<u64>(17, p.len); j++) {
                    int c = r.get();
                    if (c == std::char_traits<char>::eof()) break;
                    buf += char(c);
                }
                CHECK(buf.size() == std::min<size_t>(17, avail));
                break;
            case 3: {  // past the end: a short read
                if (p.len >= (1 << 20)) break;
                buf.resize(size_t(p.len) + 1);
                r.read(buf.data(), std::streamsize(buf.size()));
                CHECK(r.fail());
                CHECK(size_t(r.gcount()) == avail);
                buf.resize(avail);
                CHECK(d.compare(p.off, buf.size(), buf) == 0);
                CHECK(r.nextPart() == -1);
                CHECK(r.malformed() == p.cut);
                return;
            }
        }
        CHECK(d.compare(p.off, buf.size(), buf) == 0);
    }
}

// The file-list rule over the walk.
bool refInfo(const std::string& d, const Ref& ref, PackageInfo& out) {
    if (!ref.headerOk) return false;
    bool record = false, newRecord = false, arch = false, stopped = false;
    for (const RefPart& p : ref.parts) {
        size_t avail = size_t(std::min<u64>(p.len, d.size() - p.off));
        if (p.type == 18 || (p.type == 1 && !newRecord)) {
            if (avail < 32) return false;
            size_t n = 0;
            while (n < 16 && d[p.off + n] != 0) n++;
            out.name = d.substr(p.off, n);
            out.version = le32(d, p.off + 16);
            out.versionText = versionText(out.version);
            out.buildTime = le32(d, p.off + 20);
            record = true;
            if (p.type == 18) newRecord = true;
        } else if (p.type == 16 && p.len > 1) {
            if (p.len > kPackageArchMax || avail < p.len) return false;
            std::string a = d.substr(p.off, size_t(p.len));
            out.arch = a.substr(0, strnlen(a.c_str(), a.size()));
            arch = true;
            if (record) {
                stopped = true;
                break;
            }
        }
        if (record && arch) {
            stopped = true;
            break;
        }
    }
    if (!stopped && ref.malformed) return false;
    return record;
}

bool sameInfo(const PackageInfo& a, const PackageInfo& b) {
    return a.name == b.name && a.version == b.version && a.versionText == b.versionText &&
           a.buildTime == b.buildTime && a.arch == b.arch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string d(reinterpret_cast<const char*>(data), size);
    const Ref seek = walk(d, true), noSeek = walk(d, false);
    const bool sizeAgrees = size >= 8 && size - 8 == le32(d, 4);
    const size_t piece = 1 + size % 13;

    // Reading for the file list.
    PackageInfo want, got, gotPipe;
    bool wantOk = refInfo(d, seek, want);
    {
        std::istringstream in(d);
        CHECK(readPackageInfo(in, got) == wantOk);
        if (wantOk) {
            CHECK(sameInfo(got, want));
            CHECK(got.name.size() <= kPackageNameMax && got.arch.size() <= kPackageArchMax);
        }
    }
    {
        pkgtest::NonSeekStream in(d, piece);
        bool ok = readPackageInfo(in, gotPipe);
        PackageInfo ref;
        CHECK(ok == refInfo(d, noSeek, ref));
        if (ok) CHECK(sameInfo(gotPipe, ref));
        if (sizeAgrees) CHECK(ok == wantOk && (!ok || sameInfo(gotPipe, got)));
        if (wantOk) CHECK(ok);
    }

    // Reading for the master-server sync.
    {
        bool refOk = false;
        u32 refVersion = 0;
        for (const RefPart& p : seek.parts)
            if (p.type == 1) {
                refOk = p.len >= 32;
                if (refOk) refVersion = le32(d, p.off + 16);
                break;
            }
        std::istringstream in(d);
        u32 v = 0;
        CHECK(readPackageVersion(in, v) == (seek.headerOk && refOk));
        if (seek.headerOk && refOk) CHECK(v == refVersion);
    }

    // Part by part, from both kinds of source.
    for (u32 sel = 0; sel < 2; sel++) {
        std::istringstream in(d);
        checkWalk(d, in, seek, sel + u32(size));
        pkgtest::NonSeekStream pipe(d, piece);
        checkWalk(d, pipe, noSeek, sel + u32(size));
    }
    return 0;
}
