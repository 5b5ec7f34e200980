/*
 * Checks the version text, the two reading functions and PackageReader's behaviour as a stream, on
 * package files built in memory with Vpk. The SourceTest cases run once per kind of source because
 * the reader takes different paths: where it can seek, it compares the header's length with the
 * stream and skips by seeking; elsewhere it meets a wrong length only when it runs into it, and
 * skips by reading. A few expected results therefore depend on seekable(). open() turns the bytes
 * of a case into the stream for the current parameter.
 */
#include "package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "vo/testing/vpk.h"
#include "vo/testing/tmproot.h"

using pkgtest::NonSeekStream;
using pkgtest::Vpk;

namespace {

// Each word splits into four bytes: 0x06146105 is 6, 0x14 = 20, 0x61 = 'a' and 5, hence
// "6.20alpha5". With an unknown kind the number directly follows the minor, so 0xffffffff gives
// "255.255255".
TEST(VersionText, Table) {
    struct {
        u32 version;
        const char* text;
    } cases[] = {
        // clang-format off
        {0x07016600, "7.1"},       // full release, no number
        {0x07016603, "7.1.3"},     // full release
        {0x07016203, "7.1beta3"},  // beta
        {0x07016300, "7.1rc"},     // candidate, no number
        {0x07016301, "7.1rc1"},
        {0x06146105, "6.20alpha5"},
        {0x07016100, "7.1alpha"},
        {0x07017a02, "7.12"},  // unknown kind letter: no suffix
        {0x00000000, "0.0"},   // kind 0 is not a full release
        {0xffff66ff, "255.255.255"},
        {0xffffffff, "255.255255"},
        // clang-format on
    };
    // A failure prints the word in hex, where its four fields can be read off directly.
    for (const auto& c : cases) EXPECT_EQ(versionText(c.version), c.text) << std::hex << c.version;
    EXPECT_EQ(versionKind(0x07016203), 'b');
}

// The ways a package file reaches the reader: from memory (seekable), from
// a real file, and from a source that cannot seek (handed out in pieces).
enum class Source { Memory, File, Pipe, PipeBytewise };

// The result becomes part of the generated test names, which gtest requires to be unique and free
// of spaces and punctuation.
std::string sourceName(Source s) {
    switch (s) {
        case Source::Memory:
            return "Memory";
        case Source::File:
            return "File";
        case Source::Pipe:
            return "Pipe";
        case Source::PipeBytewise:
            return "PipeBytewise";
    }
    return "?";
}

class SourceTest : public votest::TmpRootTest, public ::testing::WithParamInterface<Source> {
protected:
    // Must agree with open(): true for just those sources whose size the reader can measure before
    // it believes any part.
    bool seekable() const { return GetParam() == Source::Memory || GetParam() == Source::File; }

    // A stream positioned at the start of `data` (after `skip` bytes).
    std::unique_ptr<std::istream> open(const std::string& data, size_t skip = 0) {
        std::unique_ptr<std::istream> in;
        switch (GetParam()) {
            case Source::Memory:
                in = std::make_unique<std::istringstream>(data);
                break;
            case Source::File: {
                // The counter gives each call its own path, so a test that opens many cases does
                // not overwrite a file it is still reading.
                std::string path = root_ + "/p" + std::to_string(files_++) + ".vpk";
                // The temporary ofstream is destroyed at the end of this statement, which flushes
                // and closes the file before it is opened for reading.
                std::ofstream(path, std::ios::binary) << data;
                in = std::make_unique<std::ifstream>(path, std::ios::binary);
                break;
            }
            case Source::Pipe:
                in = std::make_unique<NonSeekStream>(data, 7);
                break;
            case Source::PipeBytewise:
                in = std::make_unique<NonSeekStream>(data, 1);
                break;
        }
        // Extracting bytes moves the stream on every kind of source, including those that cannot
        // seek. With skip 0 nothing is extracted.
        in->ignore(std::streamsize(skip));
        return in;
    }

private:
    int files_ = 0;
};

// 131 is odd, so the bytes run through all 256 values before they repeat; seed 3 starts with 3,
// 134, 9. Zero bytes occur as well, so a payload cut at a zero would not compare equal.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + seed) & 0xff);
    return s;
}

// ---- reading for the file list ----

const u32 kV18 = 0x07016603, kV1 = 0x07016203;

// The cases fill this by position, so a new field belongs at the end, with a default. Refused
// files can leave out everything after ok.
struct InfoCase {
    const char* what;
    std::string file;
    // Expected on each source, except that okWithoutSeek can turn a refusal into success where the
    // size is hidden.
    bool ok;
    std::string name = "";
    u32 version = 0;
    u32 build = 0;
    std::string arch = "";
    // Refused only where the reader can see the size of the file; a source
    // that cannot seek reads as far as the parts take it.
    bool okWithoutSeek = false;
};

// Name, version (7.1.3) and build time all differ from those of the usual type-1 record (7.1beta3,
// 100), so a result shows which of the two was taken.
Vpk r18() { return Vpk().record(kPartRecordNew, "sys18", kV18, 1800); }

// Texts with a zero byte inside are built with an explicit length, because a string made from a
// plain literal ends at its first zero.
std::vector<InfoCase> infoCases() {
    // Longer than the reader's buffer and its skip chunk: a source that cannot seek is skipped in
    // rounds of 16384, 16384 and 7232 bytes. Two of these in one part make 80000, a length that
    // needs more than 16 bits.
    std::string big = pattern(40000, 3);
    return {
        {"type 18 alone", r18().bytes(), true, "sys18", kV18, 1800},
        {"order 1, 18, 16: the type-18 record",
         Vpk().record(1, "sys1", kV1, 100).record(18, "sys18", kV18, 1800).arch("mipsbe\0").bytes(),
         true, "sys18", kV18, 1800, "mipsbe"},
        {"order 1, 16, 18: stops at the architecture",
         Vpk().record(1, "sys1", kV1, 100).arch("mipsbe").record(18, "sys18", kV18, 1800).bytes(),
         true, "sys1", kV1, 100, "mipsbe"},
        {"order 18, 1, 16: type 1 ignored after 18",
         Vpk().record(18, "sys18", kV18, 1800).record(1, "sys1", kV1, 100).arch("arm").bytes(),
         true, "sys18", kV18, 1800, "arm"},
        {"order 16, 1: architecture first", Vpk().arch("arm64").record(1, "sys1", kV1, 100).bytes(),
         true, "sys1", kV1, 100, "arm64"},
        {"a later type-1 record replaces an earlier one",
         Vpk().record(1, "old", 1, 1).record(1, "new", kV1, 100).bytes(), true, "new", kV1, 100},
        {"architecture parts of 0 and 1 bytes ignored",
         Vpk().record(1, "sys1", kV1, 100).arch("").arch(std::string(1, '\0')).arch("x").bytes(),
         true, "sys1", kV1, 100},
        {"after a 1-byte architecture part the next one counts",
         Vpk().record(1, "sys1", kV1, 100).arch("x").arch(std::string("tile\0", 5)).bytes(), true,
         "sys1", kV1, 100, "tile"},
        {"architecture text up to its first zero byte",
         Vpk().record(1, "sys1", kV1, 100).arch(std::string("x86_64\0junk", 11)).bytes(), true,
         "sys1", kV1, 100, "x86_64"},
        {"architecture of 256 bytes",
         Vpk().record(1, "sys1", kV1, 100).arch(std::string(256, 'a')).bytes(), true, "sys1", kV1,
         100, std::string(256, 'a')},
        {"architecture of 257 bytes refused",
         Vpk().record(1, "sys1", kV1, 100).arch(std::string(257, 'a')).bytes(), false},
        {"other parts skipped by their length",
         Vpk()
             .part(2, "abc")
             .part(0, "")
             .part(0xffff, big)
             .record(1, "sys1", kV1, 100)
             .part(17, big + big)
             .arch("ppc")
             .bytes(),
         true, "sys1", kV1, 100, "ppc"},
        {"record part longer than 32 bytes",
         Vpk().record(1, "sys1", kV1, 100, pattern(5000, 9)).arch("ppc").bytes(), true, "sys1", kV1,
         100, "ppc"},
        {"name of 16 characters", Vpk().record(18, "abcdefghijklmnop", kV18, 1).bytes(), true,
         "abcdefghijklmnop", kV18, 1},
        {"name ends at its first zero byte",
         Vpk().record(18, std::string("ab\0cd", 5), kV18, 1).bytes(), true, "ab", kV18, 1},
        {"magic fb 0f 10 a1",
         Vpk::withMagic("\xfb\x0f\x10\xa1").record(1, "sys1", kV1, 100).bytes(), true, "sys1", kV1,
         100},
        {"magic 1e f1 0b da refused",
         Vpk::withMagic("\x1e\xf1\x0b\xda").record(1, "sys1", kV1, 100).bytes(), false},
        {"magic of a backup refused",
         Vpk::withMagic("\x88\xac\xa1\xb1").record(1, "sys1", kV1, 100).bytes(), false},
        {"empty file", "", false},
        {"header cut to 7 bytes", r18().bytes().substr(0, 7), false},
        {"header without parts", Vpk().bytes(), false},
        {"architecture without a record", Vpk().arch("mipsbe").part(2, "x").bytes(), false},
        {"record of 31 bytes",
         Vpk().part(1, Vpk::recordBytes("sys1", kV1, 100).substr(0, 31)).bytes(), false},
        {"record of 0 bytes", Vpk().part(18, "").bytes(), false},
        {"short type-18 record after a good type-1 one",
         Vpk().record(1, "sys1", kV1, 100).part(18, std::string(20, 'x')).bytes(), false},
        {"record part length 0xffffffff",
         Vpk().partLen(1, 0xffffffff, Vpk::recordBytes("sys1", kV1, 100)).bytes(), false},
        {"skipped part length 0xffffffff",
         Vpk().partLen(2, 0xffffffff, "abc").record(1, "sys1", kV1, 100).bytes(), false},
        {"part length one past the end",
         Vpk().record(1, "sys1", kV1, 100).partLen(16, 7, "mipsbe").bytes(), false},
        {"part header cut off", Vpk().record(1, "sys1", kV1, 100).raw("\x02\x00\x01").bytes(),
         false},
        {"header length longer than the file",
         [] {
             Vpk v = Vpk().record(1, "sys1", kV1, 100);
             // Ten bytes too many leave room for one more part header. Without seeking, the reader
             // takes the record, sees 10 bytes left and then fails to read the next 6, so the file
             // is refused on all sources.
             v.length = u32(v.body.size() + 10);
             return v.bytes();
         }(),
         false},
        {"header length longer than the file, reading stops before the end",
         [] {
             Vpk v = Vpk().record(1, "sys1", kV1, 100).arch("arm");
             // Without seeking, reading stops at the architecture part and never gets to the
             // absent 1000 bytes, so only a source of known size refuses this file.
             v.length = u32(v.body.size() + 1000);
             return v.bytes();
         }(),
         false, "sys1", kV1, 100, "arm", true},
        {"header length shorter than the file",
         [] {
             Vpk v = Vpk().record(1, "sys1", kV1, 100).arch("arm");
             // The length is right for the parts, but 8 more bytes follow them. A seekable source
             // shows the difference; the others stop at the architecture before it could matter.
             v.length = u32(v.body.size());
             return v.bytes() + "trailing";
         }(),
         false, "sys1", kV1, 100, "arm", true},
        {"part header crossing the header's end",
         [] {
             // Five of the six bytes of an architecture part's header lie inside the stated
             // length. The sixth and the text "arm" do follow in the file, so a reader that looked
             // only at the source would accept the part; the 5 bytes left by the header's count
             // must make it malformed.
             Vpk v = Vpk().record(1, "sys1", kV1, 100).raw(std::string("\x10\x00\x03\x00\x00", 5));
             v.length = u32(v.body.size());
             return v.bytes() + std::string(1, '\0') + "arm";
         }(),
         false},
        {"header length cuts a part",
         [] {
             Vpk v = Vpk().record(1, "sys1", kV1, 100).arch("arm");
             // One byte short: after the record part (38 bytes) and the next part header (6), a
             // length of 46 leaves 2 bytes for a payload of 3.
             v.length = u32(v.body.size() - 1);
             return v.bytes();
         }(),
         false},
    };
}

TEST_P(SourceTest, ReadPackageInfo) {
    for (const InfoCase& c : infoCases()) {
        SCOPED_TRACE(c.what);
        auto in = open(c.file);
        PackageInfo info;
        // A marker that no case expects, to show whether a refused file has touched the result.
        info.name = "before";
        bool ok = readPackageInfo(*in, info);
        // The second half applies to files whose header length is wrong but whose parts are sound
        // up to where reading stops.
        bool want = c.ok || (c.okWithoutSeek && !seekable());
        ASSERT_EQ(ok, want);
        if (!ok) {
            // Nothing of a refused file is taken.
            EXPECT_EQ(info.name, "before");
            EXPECT_EQ(info.version, 0u);
            EXPECT_EQ(info.arch, "");
            continue;
        }
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.versionText, versionText(c.version));
        EXPECT_EQ(info.buildTime, c.build);
        EXPECT_EQ(info.arch, c.arch);
    }
}

// ---- reading for the master-server sync ----

TEST_P(SourceTest, ReadPackageVersion) {
    // Here type 18 does not count, unlike in the file list: a file with only that record gives no
    // version, and of two type-1 records the first wins rather than the last.
    struct {
        const char* what;
        std::string file;
        bool ok;
        u32 version;
    } cases[] = {
        {"type-1 record", Vpk().part(2, "x").record(1, "sys1", kV1, 100).bytes(), true, kV1},
        {"the type-1 record after a type-18 one",
         Vpk().record(18, "s", kV18, 1).record(1, "s", kV1, 1).bytes(), true, kV1},
        {"the first type-1 record", Vpk().record(1, "s", kV1, 1).record(1, "s", kV18, 1).bytes(),
         true, kV1},
        {"magic fb 0f 10 a1", Vpk::withMagic("\xfb\x0f\x10\xa1").record(1, "s", kV1, 1).bytes(),
         true, kV1},
        {"type 18 only", Vpk().record(18, "s", kV18, 1).bytes(), false, 0},
        {"type-1 record of 20 bytes", Vpk().part(1, std::string(20, 'v')).bytes(), false, 0},
        {"magic 1e f1 0b da", Vpk::withMagic("\x1e\xf1\x0b\xda").record(1, "s", kV1, 1).bytes(),
         false, 0},
        {"no parts", Vpk().bytes(), false, 0},
        {"type-1 record crossing the end",
         Vpk().partLen(1, 33, Vpk::recordBytes("s", kV1, 1)).bytes(), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = open(c.file);
        // Differs from the versions in the table, so the check below also proves that a failed
        // call leaves the argument alone.
        u32 version = 77;
        ASSERT_EQ(readPackageVersion(*in, version), c.ok);
        EXPECT_EQ(version, c.ok ? c.version : 77u);
    }
    // A download cut off inside its last part holds no version where the
    // size can be seen.
    std::string whole = Vpk().record(1, "s", kV1, 1).part(3, pattern(1000, 1)).bytes();
    u32 version = 0;
    // The header promises 1044 bytes (38 for the record part, 1006 for the other) and 944 are
    // there. A source that cannot seek still gives the version, because the record comes before
    // the cut and nothing after it is read.
    EXPECT_EQ(readPackageVersion(*open(whole.substr(0, whole.size() - 100)), version), !seekable());
}

// ---- the reader as a stream ----

TEST_P(SourceTest, ReadsStopAtThePayloadEnd) {
    // Large parts stand between the small ones, so a skip that is off by even one byte would make
    // the next part header nonsense.
    std::string big = pattern(40000, 5);
    std::string file =
        Vpk().part(5, "hello").part(6, big).part(7, "z").part(8, big).part(9, "ab").bytes();
    {
        // A read past the payload is short and fails the reader.
        auto in = open(file);
        PackageReader r(*in);
        r.wanted = {5, 6, 7};
        ASSERT_EQ(r.nextPart(), 5);
        EXPECT_EQ(r.partType(), 5u);
        EXPECT_EQ(r.partLength(), 5u);
        // Zero-filled, so the 5 bytes read are followed by a terminator and can be compared as a
        // string.
        char b[32] = {};
        r.read(b, sizeof b);
        EXPECT_EQ(r.gcount(), 5);
        EXPECT_EQ(std::string(b), "hello");
        EXPECT_TRUE(r.fail());
        // The short read has set failbit, so part 6 is not delivered although it is wanted. The
        // source itself did not run short, which is why malformed() stays false.
        EXPECT_EQ(r.nextPart(), -1);
        EXPECT_FALSE(r.malformed());
        EXPECT_EQ(r.nextPart(), -1);
        EXPECT_TRUE(r.fail());
    }
    {
        // Part of a payload read, the rest skipped; single characters and
        // peeks; a large payload read whole; unwanted parts skipped.
        auto in = open(file);
        PackageReader r(*in);
        r.wanted = {6, 7, 9};
        ASSERT_EQ(r.nextPart(), 6);
        char b[5];
        // This small read pulls 4096 bytes into the reader's buffer. The next nextPart() must drop
        // the 4091 unused ones and skip only the remaining 35904 in the source.
        ASSERT_TRUE(r.read(b, 5));
        EXPECT_EQ(std::string(b, 5), big.substr(0, 5));
        ASSERT_EQ(r.nextPart(), 7);
        EXPECT_EQ(r.peek(), 'z');
        EXPECT_EQ(r.get(), 'z');
        // Peeking at the end only reaches it: the reader goes on.
        EXPECT_EQ(r.peek(), std::char_traits<char>::eof());
        EXPECT_TRUE(r.eof());
        EXPECT_FALSE(r.fail());
        // Needs the end-of-file state from the peek to be cleared, and part 8 to be skipped on the
        // way.
        ASSERT_EQ(r.nextPart(), 9);
        EXPECT_EQ(r.get(), 'a');
        EXPECT_EQ(r.get(), 'b');
        // A character past the end fails it.
        EXPECT_EQ(r.get(), std::char_traits<char>::eof());
        EXPECT_TRUE(r.fail());
        EXPECT_EQ(r.nextPart(), -1);
        EXPECT_FALSE(r.malformed());
    }
}

TEST_P(SourceTest, StreamSemantics) {
    std::string big = pattern(40000, 5);
    std::string file = Vpk().part(6, big).part(7, "z").part(8, big).part(9, "ab").bytes();

    {  // a whole large payload in one read, then by iterator
        auto in = open(file);
        PackageReader r(*in);
        r.wanted = {6, 9};
        ASSERT_EQ(r.nextPart(), 6);
        std::string got(big.size(), '\0');
        // At 40000 bytes the request is large enough to be read straight into the string, past the
        // reader's own buffer.
        ASSERT_TRUE(r.read(got.data(), std::streamsize(got.size())));
        EXPECT_EQ(got, big);
        ASSERT_EQ(r.nextPart(), 9);
        // These iterators work on the stream buffer and leave the stream's state alone, so no
        // failure is set at the end of the payload. The -1 below thus comes from the end of the
        // parts, not from a failed read.
        std::string rest((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rest, "ab");
        EXPECT_EQ(r.nextPart(), -1);
        EXPECT_FALSE(r.malformed());
    }
    {  // nothing wanted: every part skipped to a clean end
        // With wanted left empty no type matches, so a single call runs through all four parts.
        auto in = open(file);
        PackageReader r(*in);
        EXPECT_EQ(r.nextPart(), -1);
        EXPECT_TRUE(r.fail());
        EXPECT_FALSE(r.malformed());
        EXPECT_EQ(r.partType(), 0u);
    }
    {  // the reader starts at the stream's current position
        // The length check must count from the current position: measured from the start of the
        // stream, the 4 extra bytes would make a sound file look too long.
        std::string prefixed = "JUNK" + Vpk().record(1, "late", kV1, 5).bytes();
        auto in = open(prefixed, 4);
        PackageInfo info;
        ASSERT_TRUE(readPackageInfo(*in, info));
        EXPECT_EQ(info.name, "late");
    }
    {  // reading an empty payload
        auto in = open(Vpk().part(3, "").part(4, "q").bytes());
        PackageReader r(*in);
        r.wanted = {3, 4};
        ASSERT_EQ(r.nextPart(), 3);
        EXPECT_EQ(r.partLength(), 0u);
        // The peek sets only the end-of-file state; an empty payload must not keep the next part
        // from being reached.
        EXPECT_EQ(r.peek(), std::char_traits<char>::eof());
        ASSERT_EQ(r.nextPart(), 4);
        EXPECT_EQ(r.get(), 'q');
    }
}

// The constructor alone must detect each of these, so failure and malformed() are checked before
// the first nextPart().
TEST_P(SourceTest, BadHeaders) {
    struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"empty", ""},
        {"magic only", std::string("\x1e\xf1\xd0\xba", 4)},
        {"7 bytes", std::string("\x1e\xf1\xd0\xba\x00\x00\x00", 7)},
        {"list magic", Vpk::withMagic("\x1e\xf1\x0b\xda").bytes()},
        {"zero magic", Vpk::withMagic("\0\0\0\0").bytes()},
        {"byte-swapped magic", Vpk::withMagic("\xba\xd0\xf1\x1e").bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = open(c.file);
        PackageReader r(*in);
        r.wanted = {1, 16, 18};
        EXPECT_TRUE(r.fail());
        EXPECT_TRUE(r.malformed());
        EXPECT_EQ(r.nextPart(), -1);
        // A failed reader yields no characters, not even the source bytes that follow the bad
        // header.
        EXPECT_EQ(r.get(), std::char_traits<char>::eof());
    }
    // A header of length 0 is a package without parts.
    auto in = open(Vpk().bytes());
    PackageReader r(*in);
    r.wanted = {1};
    // The constructor accepts this file; the reader fails at the first nextPart(), as a clean end.
    // readPackageInfo() still refuses the same bytes, because they hold no record.
    EXPECT_FALSE(r.fail());
    EXPECT_EQ(r.nextPart(), -1);
    EXPECT_FALSE(r.malformed());
}

// Runs each TEST_P above on all four sources. A new Source value has to be added here as well as
// in sourceName(), seekable() and open().
INSTANTIATE_TEST_SUITE_P(Sources, SourceTest,
                         ::testing::Values(Source::Memory, Source::File, Source::Pipe,
                                           Source::PipeBytewise),
                         [](const auto& info) { return sourceName(info.param); });

// Opening a missing file sets failbit on the stream, and the constructor tests that before it
// reads anything, so the reader starts out failed and malformed.
TEST(PackageReader, SourceThatDidNotOpen) {
    std::ifstream in("/nonexistent/dir/x.vpk", std::ios::binary);
    PackageReader r(in);
    EXPECT_TRUE(r.fail());
    EXPECT_EQ(r.nextPart(), -1);
    PackageInfo info;
    EXPECT_FALSE(readPackageInfo(in, info));
}

}  // namespace
