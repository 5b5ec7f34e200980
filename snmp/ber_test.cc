/*
 * Tests the BER writer and reader of ber.h against bytes spelled out in hex. Table-driven cases
 * compare the bytes a writer call appends, or the value, return code and out-argument of a reader
 * call, together with the line logged to standard output. The last groups handle whole messages:
 * some are built and read back, others are captured net-snmp packets that are read and written
 * again. Small helpers turn hex text into bytes and back, so that a mismatch prints as readable
 * hex, and stdoutOf() catches the log line of the call it wraps.
 */
#include "ber.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>

namespace {

using Bytes = std::vector<unsigned char>;
using Arcs = std::vector<std::uint32_t>;

// "02 01 ff" -> bytes.
Bytes hex(const std::string& s) {
    Bytes b;
    std::istringstream is(s);
    std::string tok;
    while (is >> tok) b.push_back(static_cast<unsigned char>(std::stoul(tok, nullptr, 16)));
    return b;
}

std::string hexOf(const Bytes& b) {
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        std::snprintf(t, sizeof t, "%02x ", c);
        s += t;
    }
    // Drops the space after the last byte, so the result equals the table entries. An empty string
    // has none, and pop_back on it would be undefined.
    if (!s.empty()) s.pop_back();
    return s;
}

// What a call writes to standard output.
std::string stdoutOf(const std::function<void()>& f) {
    // The capture covers everything printed while f runs, including the failure text of an EXPECT
    // inside it. Captures cannot be nested, so f must not call stdoutOf itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// A writer that can append raw content bytes.
struct RawOut : OutStream {
    // Appends to the buffer without a tag, a length or the size check of add(), so a test can give
    // a sequence an exact content size, even one above the limit.
    void raw(size_t n, unsigned char v = 0xaa) { bytes_.insert(bytes_.end(), n, v); }
};

InStream in(const Bytes& b) { return InStream(b.data(), b.size()); }

// ============================================================ writer

TEST(OutStreamSeq, LengthFormsByContentSize) {
    // The sizes sit on both sides of each change of form. startSeq leaves one length byte; 127
    // fits it, 128 needs 81 80 and 256 needs 82 01 00, so endSeq has to insert one or two bytes
    // and move the contents.
    struct Case {
        size_t content;
        const char* header;
    } cases[] = {
        {0, "30 00"},      {1, "30 01"},         {127, "30 7f"},        {128, "30 81 80"},
        {255, "30 81 ff"}, {256, "30 82 01 00"}, {4660, "30 82 12 34"}, {65535, "30 82 ff ff"},
    };
    for (const auto& c : cases) {
        RawOut out;
        out.startSeq(0x30);
        out.raw(c.content);
        EXPECT_EQ(out.endSeq(), c.content);
        const Bytes h = hex(c.header);
        ASSERT_EQ(out.size(), h.size() + c.content) << c.content;
        EXPECT_EQ(hexOf(Bytes(out.data().begin(), out.data().begin() + long(h.size()))), c.header);
        if (c.content) {
            EXPECT_EQ(out.data().back(), 0xaa) << "content moved intact";
        }
        EXPECT_FALSE(out.failed());
    }
}

// 65536 does not fit the two length bytes the writer allows. endSeq then returns 0 and marks the
// stream as failed, but still takes the sequence off its stack, so later calls stay balanced.
TEST(OutStreamSeq, OverLongSequenceFailsTheStream) {
    RawOut out;
    out.startSeq(0x30);
    out.raw(65536);
    unsigned len = 1;
    std::string log = stdoutOf([&] { len = out.endSeq(); });
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(log, "SNMP OutStream: sequence too long\n");
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.data()[1], 0) << "placeholder left unpatched";
    EXPECT_EQ(out.openSequences(), 0u);
}

// The inner sequence holds 1 + 1 + 198 = 200 bytes when it is closed, so one byte goes in at 7 and
// the offsets move from 8 and 9 to 9 and 10. The outer one then holds 3 + 3 + 200 = 206 bytes
// (ce), and a byte at 2 moves them to 10 and 11. Each run has its own fill value, so an offset
// left behind would find a wrong byte.
TEST(OutStreamSeq, WideningMovesTheRememberedOffsets) {
    RawOut out;
    out.startSeq(0x30);  // message
    out.raw(3, 0x11);
    out.startSeq(0x30);  // at 5, placeholder 6, contents from 7
    out.raw(1, 0x22);
    out.setScopedPduOffset(out.size());
    out.raw(1, 0x33);
    out.setAuthParamsOffset(out.size());
    out.raw(198, 0x44);
    EXPECT_EQ(out.endSeq(), 200u);  // inner: 1 byte inserted at 7
    EXPECT_EQ(out.scopedPduOffset(), 9u);
    EXPECT_EQ(out.data()[out.scopedPduOffset()], 0x33);
    EXPECT_EQ(out.data()[out.authParamsOffset()], 0x44);
    EXPECT_EQ(out.endSeq(), 206u);  // outer: 1 byte inserted at 2
    EXPECT_EQ(out.data()[out.scopedPduOffset()], 0x33);
    EXPECT_EQ(out.data()[out.authParamsOffset()], 0x44);
    EXPECT_EQ(hexOf(Bytes(out.data().begin(), out.data().begin() + 9)),
              "30 81 ce 11 11 11 30 81 c8");

    OutStream untouched;
    untouched.startSeq(0x30);
    untouched.setScopedPduOffset(0);  // 0: not set, never moved
    // The 304 bytes of contents add two length bytes, so an offset that was set would move here.
    untouched.add(std::string(300, 'x'), 4);
    untouched.endSeq();
    EXPECT_EQ(untouched.scopedPduOffset(), 0u);
}

// Closing a sequence that was not opened ends the process; it is not reported through failed().
// dup2 runs in the child process of the death test, so the other tests keep their standard output.
TEST(OutStreamSeq, EndWithoutSequenceAborts) {
    OutStream out;
    // The line goes to standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            out.endSeq();
        },
        "SNMP OutStream: no sequence");
}

// addLen writes the shortest form: one byte up to 127, then 81 or 82 with one or two length bytes.
// 65536 would need three and is refused with nothing written.
TEST(OutStreamLen, DefiniteLengths) {
    struct Case {
        unsigned n;
        const char* bytes;
    } cases[] = {{0, "00"},      {127, "7f"},       {128, "81 80"},
                 {255, "81 ff"}, {256, "82 01 00"}, {65535, "82 ff ff"}};
    for (const auto& c : cases) {
        OutStream out;
        out.addLen(c.n);
        EXPECT_EQ(hexOf(out.data()), c.bytes) << c.n;
    }
    OutStream out;
    EXPECT_EQ(stdoutOf([&] { out.addLen(65536); }), "SNMP OutStream: length too long\n");
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.size(), 0u);
}

// The tag decides how the 32 bits are taken. Under tag 2 they are signed and written in the fewest
// bytes: 0xffffff7f is -129, its two leading ff bytes are redundant, and ff 7f remains. Under the
// application tags the number is unsigned, so 0xffffffff gets a zero byte in front and takes five.
TEST(OutStreamInt, IntegerLikeElements) {
    struct Case {
        unsigned value;
        unsigned char tag;
        const char* bytes;
    } cases[] = {
        {0, 2, "02 01 00"},
        {127, 2, "02 01 7f"},
        {128, 2, "02 02 00 80"},
        {256, 2, "02 02 01 00"},
        {0x7fffff, 2, "02 03 7f ff ff"},
        {0x800000, 2, "02 04 00 80 00 00"},
        {0x7fffffff, 2, "02 04 7f ff ff ff"},
        // negative INTEGERs in the shortest two's complement form
        {0xffffffff, 2, "02 01 ff"},
        {0xfffffffe, 2, "02 01 fe"},
        {0xffffff80, 2, "02 01 80"},
        {0xffffff7f, 2, "02 02 ff 7f"},
        {0xffff8000, 2, "02 02 80 00"},
        {0x80000000, 2, "02 04 80 00 00 00"},
        // unsigned application types
        {0xffffffff, 0x41, "41 05 00 ff ff ff ff"},
        {0x80000000, 0x43, "43 05 00 80 00 00 00"},
        {0, 0x43, "43 01 00"},
        {0x80, 0x42, "42 02 00 80"},
        {0x12345678, 0x41, "41 04 12 34 56 78"},
        {5, 0x47, "47 01 05"},
    };
    for (const auto& c : cases) {
        OutStream out;
        out.add(c.value, c.tag);
        EXPECT_EQ(hexOf(out.data()), c.bytes) << std::hex << c.value << " tag " << int(c.tag);
        // The reader gives the value back.
        InStream r = in(out.data());
        // No case has the value 1, so a reader that returned true without storing anything would
        // be caught.
        unsigned back = 1;
        EXPECT_TRUE(r.getInt(&back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(OutStreamInt, Unsigned64) {
    struct Case {
        unsigned long long value;
        const char* bytes;
    } cases[] = {
        {0, "46 01 00"},
        {0x80, "46 02 00 80"},
        {0x100000000ULL, "46 05 01 00 00 00 00"},
        {0x7fffffffffffffffULL, "46 08 7f ff ff ff ff ff ff ff"},
        {0xffffffffffffffffULL, "46 09 00 ff ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        OutStream out;
        out.add(c.value, 0x46);
        EXPECT_EQ(hexOf(out.data()), c.bytes);
        InStream r = in(out.data());
        unsigned long long back = 1;
        EXPECT_TRUE(r.get64(&back)) << c.bytes;
        EXPECT_EQ(back, c.value);
    }
}

// A 64-bit argument must not be cut to 32 bits, or 1 << 32 would come out as 0. The unsigned char
// 200 is written as a positive number, which needs the leading zero of 02 02 00 c8.
TEST(OutStreamInt, OverloadsPickTheWidthOfTheArgument) {
    OutStream out;
    out.add(-1, 2);                         // int
    out.add(std::uint64_t(1) << 32, 0x46);  // 64-bit
    out.add(std::size_t(7), 0x46);
    out.add(static_cast<unsigned char>(200), 2);
    EXPECT_EQ(hexOf(out.data()), "02 01 ff 46 05 01 00 00 00 00 46 01 07 02 02 00 c8");
}

// The address goes in by pointer and count, so the zeros in it do not end it. 300 is 0x12c and
// gives the length 82 01 2c, which makes four header bytes and 304 in all.
TEST(OutStreamString, BytesNullAndLongStrings) {
    OutStream out;
    out.add(std::string("public"), 4);
    out.add(std::string(), 4);
    const unsigned char ip[] = {10, 0, 0, 1};
    out.add(ip, 4, 0x40);
    out.addNull(5);
    out.addNull(0x82);
    EXPECT_EQ(hexOf(out.data()), "04 06 70 75 62 6c 69 63 04 00 40 04 0a 00 00 01 05 00 82 00");

    OutStream big;
    big.add(std::string(300, 'a'), 4);
    EXPECT_EQ(hexOf(Bytes(big.data().begin(), big.data().begin() + 5)), "04 82 01 2c 61");
    EXPECT_EQ(big.size(), 304u);

    OutStream tooBig;
    EXPECT_EQ(stdoutOf([&] { tooBig.add(std::string(65536, 'a'), 4); }),
              "SNMP OutStream: element too long\n");
    EXPECT_TRUE(tooBig.failed());
    EXPECT_EQ(tooBig.size(), 0u);
}

// The first two arcs share one number, 40 * first + second, and numbers are written in groups of
// seven bits, with the top bit set on all but the last byte. 2.999 gives 80 + 999 = 1079 = 8 * 128
// + 55, so 88 37. Under 0 and 1 the second arc must stay below 40, because 1.40 would give 80, the
// number of 2.0. For 2.4294967295 the shared number no longer fits 32 bits.
TEST(OutStreamOid, Encodings) {
    struct Case {
        Arcs arcs;
        const char* bytes;  // empty: refused
        const char* log;
    } cases[] = {
        {{1, 3, 6, 1, 2, 1, 1, 3, 0}, "06 08 2b 06 01 02 01 01 03 00", ""},
        {{1, 3, 127}, "06 02 2b 7f", ""},
        {{1, 3, 128}, "06 03 2b 81 00", ""},
        {{1, 3, 16383}, "06 03 2b ff 7f", ""},
        {{1, 3, 16384}, "06 04 2b 81 80 00", ""},
        {{1, 3, 4294967295u}, "06 06 2b 8f ff ff ff 7f", ""},
        {{0, 0}, "06 01 00", ""},
        {{0, 39}, "06 01 27", ""},
        {{1, 39}, "06 01 4f", ""},
        {{2, 0}, "06 01 50", ""},
        {{2, 40}, "06 01 78", ""},
        {{2, 999, 3}, "06 03 88 37 03", ""},  // the X.690 example
        {{2, 100, 3}, "06 03 81 34 03", ""},
        {{2, 4294967295u}, "06 05 90 80 80 80 4f", ""},
        {{}, "", "SNMP OutStream: cannot encode OID shorter that 2\n"},
        {{1}, "", "SNMP OutStream: cannot encode OID shorter that 2\n"},
        {{3, 1}, "", "SNMP OutStream: encoding invalid OID\n"},
        {{1, 40}, "", "SNMP OutStream: encoding invalid OID\n"},
        {{0, 40}, "", "SNMP OutStream: encoding invalid OID\n"},
    };
    for (const auto& c : cases) {
        OID oid(c.arcs.data(), c.arcs.data() + c.arcs.size());
        OutStream out;
        EXPECT_EQ(stdoutOf([&] { out.addOID(oid, 6); }), c.log) << oid;
        EXPECT_EQ(hexOf(out.data()), c.bytes) << oid;
        if (*c.bytes) {
            InStream r = in(out.data());
            OID back;
            EXPECT_TRUE(r.getOID(&back)) << oid;
            EXPECT_EQ(back, oid);
        }
    }
    // A long OID: the contents length widens.
    OID longOid{1, 3};
    // 200 takes two bytes (81 48), so the contents are 1 + 200 * 2 = 401 bytes, 0x191.
    for (int i = 0; i < 200; ++i) longOid += 200u;
    OutStream out;
    out.addOID(longOid, 6);
    EXPECT_EQ(hexOf(Bytes(out.data().begin(), out.data().begin() + 4)), "06 82 01 91");
    InStream r = in(out.data());
    OID back;
    EXPECT_TRUE(r.getOID(&back));
    EXPECT_EQ(back, longOid);
}

// The first data byte counts the unused bits of the last one and must be 0 to 7. A count of 8 is
// refused, and so is empty data, which lacks that byte.
TEST(OutStreamBits, UnusedBitsByteIsChecked) {
    struct Case {
        Bytes data;
        const char* bytes;
    } cases[] = {
        {{0x00, 0xff}, "03 02 00 ff"},
        {{0x07, 0x80}, "03 02 07 80"},
        {{0x00}, "03 01 00"},
        {{0x08, 0x00}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        OutStream out;
        std::string log = stdoutOf([&] { out.addBits(c.data.data(), unsigned(c.data.size()), 3); });
        EXPECT_EQ(hexOf(out.data()), c.bytes);
        EXPECT_EQ(log, *c.bytes ? "" : "SNMP OutStream: building invalid bitstring\n");
    }
}

// addByType parses the text according to the tag. Numbers out of range are clamped to the nearest
// limit: 99999999999 becomes 2147483647 under tag 2, and 4294967296 becomes 4294967295 under 0x41.
// Text that is no number counts as 0 and still succeeds. Unsupported tags and an OID with a single
// arc return false, log a line and leave the stream empty.
TEST(OutStreamText, AddByType) {
    struct Case {
        const char* text;
        unsigned char tag;
        const char* bytes;  // empty: nothing written, false
    } cases[] = {
        {"5", 2, "02 01 05"},
        {"-1", 2, "02 01 ff"},
        {"-300", 2, "02 02 fe d4"},
        {"abc", 2, "02 01 00"},
        {"99999999999", 2, "02 04 7f ff ff ff"},  // clamped, not wrapped
        {"-99999999999", 2, "02 04 80 00 00 00"},
        {"4294967295", 0x41, "41 05 00 ff ff ff ff"},  // the full unsigned range
        {"4294967296", 0x41, "41 05 00 ff ff ff ff"},
        {"100", 0x42, "42 01 64"},                     // Gauge32
        {"3000000000", 0x43, "43 05 00 b2 d0 5e 00"},  // TimeTicks past 2^31
        {"7", 0x47, "47 01 07"},
        {"18446744073709551615", 0x46, "46 09 00 ff ff ff ff ff ff ff ff"},
        {"hello", 4, "04 05 68 65 6c 6c 6f"},
        {"", 4, "04 00"},
        {"xy", 0x44, "44 02 78 79"},  // Opaque
        {"ignored", 5, "05 00"},
        {"1.3.6.1", 6, "06 03 2b 06 01"},
        {"1", 6, ""},
        {"10.1.2.3", 0x40, "40 04 0a 01 02 03"},
        {"x", 0x80, ""},
        {"x", 0x45, ""},
        {"x", 0x30, ""},
    };
    for (const auto& c : cases) {
        OutStream out;
        bool ok = false;
        std::string log = stdoutOf([&] { ok = out.addByType(c.text, c.tag); });
        EXPECT_EQ(ok, *c.bytes != 0) << c.text << " tag " << int(c.tag);
        EXPECT_EQ(hexOf(out.data()), c.bytes) << c.text << " tag " << int(c.tag);
        if (*c.bytes) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log, "");
        }
    }
    OutStream out;
    EXPECT_EQ(stdoutOf([&] { out.addByType("x", 0x80); }),
              "SNMP OutStream: unsupported value type 0x80\n");
}

// A binding is a sequence of name and value, 10 + 8 = 18 (0x12) bytes in the good case. Three of
// the bad cases have a valid name and a refused value, yet no tag, length or name may stay behind,
// since half a binding would spoil the message around it. The log line names the binding's own
// OID, even where the value is the bad OID.
TEST(OutStreamText, VarBindIsWrittenWholeOrNotAtAll) {
    OutStream out;
    EXPECT_TRUE(out.addVarBind({OID(std::string("1.3.6.1.2.1.1.5.0")), 4, "router"}));
    EXPECT_EQ(hexOf(out.data()), "30 12 06 08 2b 06 01 02 01 01 05 00 04 06 72 6f 75 74 65 72");

    struct Bad {
        VariableBinding vb;
        const char* log;
    } bad[] = {
        {{OID(std::string("1.3.6.1.2.1.1.5.0")), 0x80, "x"},
         "SNMP OutStream: unsupported value type: dropping variable binding 1.3.6.1.2.1.1.5.0 of "
         "type 0x80\n"},
        {{OID(1u), 4, "x"},
         "SNMP OutStream: cannot encode OID shorter that 2: dropping variable binding 1 of type "
         "0x04\n"},
        {{OID(std::string("1.3.6")), 6, "7"},
         "SNMP OutStream: cannot encode OID shorter that 2: dropping variable binding 1.3.6 of "
         "type 0x06\n"},
        {{OID(std::string("1.3.6")), 6, "4.1"},
         "SNMP OutStream: encoding invalid OID: dropping variable binding 1.3.6 of type 0x06\n"},
    };
    for (const auto& b : bad) {
        OutStream o;
        bool ok = true;
        EXPECT_EQ(stdoutOf([&] { ok = o.addVarBind(b.vb); }), b.log);
        EXPECT_FALSE(ok);
        EXPECT_EQ(o.size(), 0u);
    }
}

// The first call of each error function appends the field, the second overwrites it where it
// stands, in front of the bindings written in between. That lets a responder settle the status
// after it has gone through the bindings.
TEST(OutStreamPdu, ErrorFieldsAreReservedThenPatched) {
    OutStream out;
    out.startSeq(0xa2);
    out.add(0x1234u, 2);
    out.addErrorStatus(0);
    out.addErrorIndex(0);
    out.startSeq(0x30);
    out.addVarBind({OID(std::string("1.3.6.1")), 5, ""});
    out.endSeq();
    out.addErrorStatus(2);
    out.addErrorIndex(1);
    out.endSeq();
    EXPECT_EQ(hexOf(out.data()),
              "a2 15 02 02 12 34 02 01 02 02 01 01 30 09 30 07 06 03 2b 06 01 05 00");
}

// Turning index 0 into 200 makes the field one byte longer, 02 02 00 c8. The binding list is still
// open and starts behind the field, so its remembered position has to move too, or endSeq would
// patch the wrong bytes.
TEST(OutStreamPdu, ErrorIndexAbove127IsWidened) {
    OutStream out;
    out.startSeq(0x30);
    out.startSeq(0xa2);
    out.add(7u, 2);
    out.addErrorStatus(0);
    out.addErrorIndex(0);
    out.startSeq(0x30);
    for (int i = 0; i < 20; ++i)
        out.addVarBind({OID(std::string("1.3.6.1.4.1.40127")), 4, "value"});
    out.setScopedPduOffset(out.size());  // a remembered offset behind the fields
    out.add(std::string("tail"), 4);
    out.addErrorStatus(5);
    out.addErrorIndex(200);
    out.endSeq();
    out.endSeq();
    out.endSeq();
    ASSERT_FALSE(out.failed());
    // The offset was taken where the tail element starts, so it must still find that element's tag
    // after the index and all three lengths have grown.
    EXPECT_EQ(out.data()[out.scopedPduOffset()], 4);

    InStream r = in(out.data());
    unsigned id = 0, status = 0, index = 0;
    EXPECT_GT(r.enterSeq(), 0);
    EXPECT_GT(r.enterSeq(), 0);
    EXPECT_TRUE(r.getInt(&id));
    EXPECT_TRUE(r.getInt(&status));
    EXPECT_TRUE(r.getInt(&index));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(index, 200u);
    EXPECT_GT(r.enterSeq(), 0);
    int binds = 0;
    // Each binding is stepped over unread, as exitSeq jumps to its end. The loop stops at the
    // tail, whose tag is 4; a damaged length would spoil the count.
    while (r.getType() == 0x30) {
        r.enterSeq();
        r.exitSeq();
        ++binds;
    }
    EXPECT_EQ(binds, 20);
    std::string tail;
    EXPECT_TRUE(r.getString(&tail));
    EXPECT_EQ(tail, "tail");
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.failed());

    // Back to one byte.
    OutStream again;
    // Here the first call already writes a two-byte value and the second takes a byte out again,
    // so a patch can shrink a field as well as widen it.
    again.startSeq(0xa2);
    again.addErrorIndex(200);
    again.addErrorIndex(3);
    again.endSeq();
    EXPECT_EQ(hexOf(again.data()), "a2 03 02 01 03");
}

// Once the PDU is closed its length is fixed. Writing 9 over 0 keeps the width and is allowed; 200
// would need a byte that the closed length does not count, so the call logs, fails the stream and
// leaves the 9.
TEST(OutStreamPdu, ErrorFieldWidthIsFixedOnceItsPduIsClosed) {
    OutStream out;
    out.startSeq(0x30);
    out.startSeq(0xa2);
    out.addErrorStatus(0);
    out.addErrorIndex(0);
    out.endSeq();
    out.addErrorIndex(9);  // same width: still fine
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(stdoutOf([&] { out.addErrorIndex(200); }),
              "SNMP OutStream: error field patched after its PDU was closed\n");
    EXPECT_TRUE(out.failed());
    out.endSeq();
    EXPECT_EQ(hexOf(out.data()), "30 08 a2 06 02 01 00 02 01 09");
}

// A line break follows every sixteenth byte and one more ends the dump, so 16 bytes end in an
// empty line. Reader and writer share the format.
TEST(UberStreamDump, SixteenBytesPerLine) {
    struct Case {
        size_t n;
        const char* text;
    } cases[] = {
        {0, "\n"},
        {3, "00 01 02 \n"},
        {16, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n\n"},
        {17, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 \n"},
    };
    for (const auto& c : cases) {
        Bytes b;
        for (size_t i = 0; i < c.n; ++i) b.push_back(static_cast<unsigned char>(i));
        InStream s = in(b);
        std::ostringstream os;
        s.dump(os);
        EXPECT_EQ(os.str(), c.text);
    }
    RawOut out;
    out.raw(2, 0xab);
    std::ostringstream os;
    out.dump(os);
    EXPECT_EQ(os.str(), "ab ab \n");
}

// ============================================================ reader

TEST(InStreamLen, LengthForms) {
    // getLen reads a length alone, without a tag. It takes forms the writer does not produce:
    // three and four length bytes, and padded ones such as 84 00 00 01 00 for 256. The indefinite
    // form 80 and more than four length bytes are refused with -1.
    struct Case {
        const char* bytes;
        int len;
        const char* log;
    } cases[] = {
        {"05", 5, ""},
        {"7f", 127, ""},
        {"81 80", 128, ""},
        {"82 01 00", 256, ""},
        {"83 01 00 00", 65536, ""},
        {"84 00 00 01 00", 256, ""},
        {"84 ff ff ff ff", -1, ""},  // negative: refused by every reader
        {"80", -1, "SNMP InStream: we don't support indefinite lengths\n"},
        {"85 00 00 00 00 01", -1, "SNMP InStream: we can't support data lengths that long\n"},
        {"ff", -1, "SNMP InStream: we can't support data lengths that long\n"},
        {"82 01", -1, "asn after end, len 2\n"},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        InStream r = in(b);
        int len = 0;
        EXPECT_EQ(stdoutOf([&] { len = r.getLen(); }), c.log) << c.bytes;
        EXPECT_EQ(len, c.len) << c.bytes;
    }
}

// An element has to end inside the data and inside the innermost open sequence. In 30 03 04 05 61
// 62 63 64 65 the sequence ends at 5; the string starts at 4 and would end at 9, which the data
// allows but the sequence does not. In the last case the sequence ends before the second byte of
// the length.
TEST(InStreamLen, ElementsMustEndInsideDataAndSequence) {
    struct Case {
        const char* bytes;
        const char* log;
    } cases[] = {
        {"04 05 61 62", "asn after end, len 5\n"},
        {"04 84 7f ff ff ff 00", "asn after end, len 7fffffff\n"},
        {"04 84 ff ff ff ff 00", ""},
        {"04 84 80 00 00 00 00", ""},
        {"04", ""},
        {"", ""},
        {"30 03 04 05 61 62 63 64 65", "asn exceeds seq, len 5 at 4 seq end 5\n"},
        {"30 84 00 00 00 09 00", "asn after end, len 9\n"},
        {"30 02 04 81 05 00", "asn exceeds seq, len 1 at 4 seq end 4\n"},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        InStream r = in(b);
        std::string s = "unchanged";
        bool ok = true;
        std::string log = stdoutOf([&] {
            if (r.getType() == 0x30) r.enterSeq();
            ok = r.getString(&s);
        });
        EXPECT_FALSE(ok) << c.bytes;
        EXPECT_EQ(s, "unchanged");
        EXPECT_TRUE(r.failed());
        EXPECT_EQ(log, c.log) << c.bytes;
    }
}

// getInt accepts up to four bytes and extends the sign, so 02 01 ff reads as 0xffffffff. Five
// bytes are taken only with a zero in front, the form large unsigned values need. No content at
// all reads as 0. The tag is not checked, so a caller that cares has to look at it first with
// getType.
TEST(InStreamInt, Integers) {
    struct Case {
        const char* bytes;
        bool ok;
        unsigned value;
        const char* log;
    } cases[] = {
        {"02 01 00", true, 0, ""},
        {"02 00", true, 0, ""},
        {"02 01 7f", true, 127, ""},
        {"02 01 ff", true, 0xffffffff, ""},
        {"02 01 80", true, 0xffffff80, ""},
        {"02 02 ff 7f", true, 0xffffff7f, ""},
        {"02 02 00 80", true, 128, ""},
        {"02 04 80 00 00 00", true, 0x80000000, ""},
        {"02 05 00 ff ff ff ff", true, 0xffffffff, ""},
        {"41 05 00 80 00 00 00", true, 0x80000000, ""},  // tags are the caller's
        {"02 05 01 00 00 00 00", false, 0,
         "SNMP InStream: I don't support such large integers 2\n"},
        {"02 05 ff ff ff ff ff", false, 0,
         "SNMP InStream: I don't support such large integers 2\n"},
        {"02 06 00 00 00 00 00 01", false, 0,
         "SNMP InStream: I don't support such large integers\n"},
        {"02 02 ff", false, 0, "asn after end, len 2\n"},
        {"02", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        InStream r = in(b);
        unsigned v = 12345;
        bool ok = false;
        EXPECT_EQ(stdoutOf([&] { ok = r.getInt(&v); }), c.log) << c.bytes;
        EXPECT_EQ(ok, c.ok) << c.bytes;
        // 12345 marks an untouched out-argument: a refused read must leave it.
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.bytes;
        if (c.ok) {
            EXPECT_TRUE(r.atEnd());
        }
    }
}

// Counter64 is unsigned, so a lone ff is 255 here and not -1 as in getInt. Eight bytes are the
// limit, with a ninth allowed only as a leading zero; ten bytes are refused even when all are
// zero.
TEST(InStreamInt, Counter64) {
    struct Case {
        const char* bytes;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"46 00", true, 0},
        {"46 01 05", true, 5},
        {"46 01 ff", true, 255},  // unsigned, no sign extension
        {"46 08 ff ff ff ff ff ff ff ff", true, 0xffffffffffffffffULL},
        {"46 09 00 ff ff ff ff ff ff ff ff", true, 0xffffffffffffffffULL},
        {"46 09 00 80 00 00 00 00 00 00 00", true, 0x8000000000000000ULL},
        {"46 09 01 00 00 00 00 00 00 00 00", false, 0},
        {"46 0a 00 00 00 00 00 00 00 00 00 00", false, 0},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        InStream r = in(b);
        unsigned long long v = 12345;
        bool ok = false;
        std::string log = stdoutOf([&] { ok = r.get64(&v); });
        EXPECT_EQ(ok, c.ok) << c.bytes;
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.bytes;
        EXPECT_EQ(log, c.ok ? "" : "SNMP InStream: invalig counter64 size\n");
    }
}

// The first number is split again: below 40 the root is 0, below 80 it is 1, and from 80 on it is
// 2 with 80 taken off. An arc may reach 4294967295; in 90 80 80 80 50 the second arc is one more
// and is refused instead of wrapping to 0. An arc whose last byte has the top bit set is still
// open, and bytes behind the element may not complete it, as 06 02 2b 86 00 checks.
TEST(InStreamOid, Decodings) {
    struct Case {
        const char* bytes;
        bool ok;
        const char* oid;
    } cases[] = {
        {"06 00", true, "0.0"},
        {"06 08 2b 06 01 02 01 01 03 00", true, "1.3.6.1.2.1.1.3.0"},
        {"06 03 2b 81 00", true, "1.3.128"},
        {"06 03 2b 80 01", true, "1.3.1"},  // padded sub-identifier
        {"06 01 00", true, "0.0"},
        {"06 01 27", true, "0.39"},
        {"06 01 4f", true, "1.39"},
        {"06 01 50", true, "2.0"},
        {"06 02 88 37", true, "2.999"},
        {"06 03 81 34 03", true, "2.100.3"},
        {"06 06 2b 8f ff ff ff 7f", true, "1.3.4294967295"},
        {"06 05 90 80 80 80 4f", true, "2.4294967295"},
        {"06 02 2b 86", false, ""},              // open arc at the end of the data
        {"06 02 2b 86 00", false, ""},           // ...or of the element
        {"06 01 80", false, ""},                 // open first sub-identifier
        {"06 06 2b 90 80 80 80 00", false, ""},  // arc of 2^32
        {"06 05 90 80 80 80 50", false, ""},     // 2.2^32
        {"06 0c 2b ff ff ff ff ff ff ff ff ff ff 7f", false, ""},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        InStream r = in(b);
        OID v{9, 9};
        bool ok = false;
        std::string log = stdoutOf([&] { ok = r.getOID(&v); });
        EXPECT_EQ(ok, c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(v.str(), c.oid) << c.bytes;
            EXPECT_EQ(v.access, 15u);
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(v.str(), "9.9") << "out-argument changed: " << c.bytes;
            EXPECT_EQ(log, "SNMP InStream: malformed oid\n") << c.bytes;
        }
    }
    // The OID must end within its sequence.
    Bytes b = hex("30 03 06 03 2b 06 01");
    InStream r = in(b);
    OID v;
    // The contents start at 4 and take 3 bytes, up to 7, where the data ends; only the sequence's
    // end at 5 stops the read.
    r.enterSeq();
    EXPECT_EQ(stdoutOf([&] { EXPECT_FALSE(r.getOID(&v)); }),
              "asn exceeds seq, len 3 at 4 seq end 5\n");
}

TEST(InStreamOther, NullBitsStringsAndBlobs) {
    {
        Bytes b = hex("05 00 05 01 00");
        InStream r = in(b);
        EXPECT_TRUE(r.getNull());
        EXPECT_EQ(stdoutOf([&] { EXPECT_FALSE(r.getNull()); }), "SNMP InStream: malformed null\n");
    }
    struct BitCase {
        const char* bytes;
        bool ok;
        const char* value;
    } bits[] = {
        {"03 02 00 ff", true, "00 ff"},
        {"03 01 07", true, "07"},
        {"03 02 08 00", false, ""},
        {"03 00", false, ""},
    };
    // The reader keeps the rule of addBits: a first byte from 0 to 7, and no empty contents. The
    // result includes that byte.
    for (const auto& c : bits) {
        Bytes b = hex(c.bytes);
        InStream r = in(b);
        Bytes v{1};
        bool ok = false;
        std::string log = stdoutOf([&] { ok = r.getBits(&v); });
        EXPECT_EQ(ok, c.ok) << c.bytes;
        EXPECT_EQ(hexOf(v), c.ok ? c.value : "01");
        EXPECT_EQ(log, c.ok ? "" : "SNMP InStream: Invalid bitstring\n");
    }
    {
        Bytes b = hex("04 03 61 62 63 04 00 04 02 00 ff");
        InStream r = in(b);
        std::string s;
        EXPECT_TRUE(r.getString(&s));
        EXPECT_EQ(s, "abc");
        EXPECT_TRUE(r.getString(&s));
        EXPECT_EQ(s, "");
        // getStringBuf sets a pointer to the contents and returns their length, or returns -1 with
        // the pointer unchanged when no element is left.
        const unsigned char* p = nullptr;
        EXPECT_EQ(r.getStringBuf(p), 2);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0x00);
        EXPECT_EQ(p[1], 0xff);
        EXPECT_TRUE(r.atEnd());
        p = nullptr;
        EXPECT_EQ(r.getStringBuf(p), -1);
        EXPECT_EQ(p, nullptr);
    }
    {
        // getBlob returns an element whole, with tag and length, and does not look inside: the
        // sequence comes back as five bytes.
        Bytes b = hex("30 03 02 01 05 04 00");
        InStream r = in(b);
        Bytes blob;
        EXPECT_TRUE(r.getBlob(&blob));
        EXPECT_EQ(hexOf(blob), "30 03 02 01 05");
        EXPECT_TRUE(r.getBlob(&blob));
        EXPECT_EQ(hexOf(blob), "04 00");
        EXPECT_TRUE(r.atEnd());
        EXPECT_FALSE(r.getBlob(&blob));
    }
    {
        Bytes b = hex("04 05 61 62");
        InStream r = in(b);
        Bytes blob{7};
        EXPECT_EQ(stdoutOf([&] { EXPECT_FALSE(r.getBlob(&blob)); }),
                  "SNMP InStream: getBlob overflow of message\n");
        EXPECT_EQ(hexOf(blob), "07");
    }
    {
        // getBlob bounds the element by the data only, not by the sequence.
        Bytes b = hex("30 02 04 05 61 62 63 64 65");
        InStream r = in(b);
        Bytes blob;
        // The blob starts at 2 and runs for 7 bytes to 9, beyond the sequence's end at 4, so atEnd
        // cannot be a plain test for equality.
        r.enterSeq();
        EXPECT_TRUE(r.getBlob(&blob));
        EXPECT_EQ(blob.size(), 7u);
        EXPECT_TRUE(r.atEnd());  // past the sequence's end counts as its end
    }
}

// exitSeq goes to the end of a sequence however much of it was read. The getInt refused at the end
// of the outer sequence does no lasting harm: once that sequence is left, the same INTEGER can be
// read.
TEST(InStreamSeq, EnterExitAndAtEnd) {
    // SEQUENCE { SEQUENCE { INTEGER 1, INTEGER 2 }, OCTET STRING "x" }, INTEGER 9
    Bytes b = hex("30 0b 30 06 02 01 01 02 01 02 04 01 78 02 01 09");
    InStream r = in(b);
    EXPECT_EQ(r.getType(), 0x30);
    EXPECT_EQ(r.enterSeq(), 11);
    EXPECT_EQ(r.enterSeq(), 6);
    unsigned v = 0;
    EXPECT_TRUE(r.getInt(&v));
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(r.atEnd());
    r.exitSeq();  // skips INTEGER 2
    EXPECT_EQ(r.getType(), 0x04);
    std::string s;
    EXPECT_TRUE(r.getString(&s));
    EXPECT_TRUE(r.atEnd());
    // getType only peeks and pays no heed to sequence ends, so atEnd is the test for a finished
    // sequence. At the end of the data getType returns 255.
    EXPECT_EQ(r.getType(), 0x02) << "the next byte, even outside the sequence";
    EXPECT_FALSE(r.getInt(&v)) << "an element behind the sequence's end";
    r.exitSeq();
    EXPECT_FALSE(r.atEnd());
    EXPECT_TRUE(r.getInt(&v));
    EXPECT_EQ(v, 9u);
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(r.getType(), 255);
    EXPECT_EQ(stdoutOf([&] { r.exitSeq(); }), "SNMP InStream: exitSeq when seqEndp is empty!\n");
    EXPECT_EQ(r.pos(), b.size());
}

// The outer sequence ends at 6, while the inner one starts its contents at 4 and claims 5, up to
// 9. The data holds 10 bytes, so only the outer limit can catch this.
TEST(InStreamSeq, InnerSequenceLongerThanOuterIsRefused) {
    Bytes b = hex("30 04 30 05 02 01 01 02 01 02");
    InStream r = in(b);
    EXPECT_EQ(r.enterSeq(), 4);
    int len = -1;
    EXPECT_EQ(stdoutOf([&] { len = r.enterSeq(); }), "asn exceeds seq, len 5 at 4 seq end 6\n");
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(r.failed());
    // The failed sequence is still on the stack, empty: nothing can be read
    // from it and leaving it balances.
    EXPECT_TRUE(r.atEnd());
    unsigned v;
    EXPECT_FALSE(r.getInt(&v));
    r.exitSeq();
    r.exitSeq();
    EXPECT_EQ(r.pos(), 6u);
}

// The saved position includes the ends of both open sequences. Restoring it after they were left
// must bring them back, or atEnd and the two exitSeq calls that follow would not fit.
TEST(InStreamSeq, SaveAndRestoreTheWholeStack) {
    Bytes b = hex("30 08 30 06 02 01 01 02 01 02");
    InStream r = in(b);
    r.enterSeq();
    r.enterSeq();
    InStream::StreamPos sp;
    r.saveSeq(sp);
    unsigned v = 0;
    EXPECT_TRUE(r.getInt(&v));
    r.exitSeq();
    r.exitSeq();
    EXPECT_TRUE(r.atEnd());
    r.restoreSeq(sp);
    EXPECT_TRUE(r.getInt(&v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(r.getInt(&v));
    EXPECT_EQ(v, 2u);
    EXPECT_TRUE(r.atEnd());
    r.exitSeq();
    EXPECT_TRUE(r.atEnd());
    r.exitSeq();
    EXPECT_EQ(r.pos(), b.size());

    // A position beyond the data is clamped to its end.
    sp.pos = 1000;
    // Both numbers lie far behind the 10 bytes of data; used as they are, they would let the
    // reader run outside its buffer.
    sp.seqEnds = {2000};
    r.restoreSeq(sp);
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.getInt(&v));
    std::string s;
    EXPECT_FALSE(r.getString(&s));

    // reset clears the failure, the position and the open sequences, so the message can be read
    // again from its first byte.
    r.reset();
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.pos(), 0u);
    EXPECT_EQ(r.enterSeq(), 8);
}

// getVersion enters the message sequence, reads the INTEGER and remembers the answer, even when it
// is -1, so a second call does not lose the place. Of the numbers tried, 0, 1 and 3 pass. An
// INTEGER that runs past its sequence, an indefinite length and empty data all give -1.
TEST(InStreamVersion, ReadOnceFromTheMessageHeader) {
    struct Case {
        const char* bytes;
        int version;
    } cases[] = {
        {"30 03 02 01 00", 0},
        {"30 03 02 01 01", 1},
        {"30 03 02 01 03", 3},
        {"30 03 02 01 04", -1},
        {"30 03 02 01 ff", -1},
        {"30 03 02 04 00 00 00 01", -1},  // the INTEGER runs past the SEQUENCE
        {"30 80 02 01 01 00 00", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        InStream r = in(b);
        int v = 0;
        stdoutOf([&] { v = r.getVersion(); });
        EXPECT_EQ(v, c.version) << c.bytes;
        const size_t pos = r.pos();
        EXPECT_EQ(r.getVersion(), c.version);
        EXPECT_EQ(r.pos(), pos) << "a second call reads nothing";
    }
}

// ============================================================ whole messages

// snmpget -v2c -c public 127.0.0.1 1.3.6.1.2.1.1.1.0, request id 0x2b5d3f19.
const char* kGetRequest =
    "30 29 02 01 01 04 06 70 75 62 6c 69 63 a0 1c 02 04 2b 5d 3f 19 02 01 00 02 01 00 30 0e 30 0c "
    "06 08 2b 06 01 02 01 01 01 00 05 00";

// Follows the order in which an agent reads a request: version, which enters the message, then
// community, PDU tag, id and the two error fields, then bindings until atEnd.
TEST(SnmpMessage, DecodesARequestAndBuildsItsResponse) {
    Bytes req = hex(kGetRequest);
    InStream r = in(req);
    ASSERT_EQ(r.getVersion(), 1);
    std::string community;
    ASSERT_TRUE(r.getString(&community));
    EXPECT_EQ(community, "public");
    ASSERT_EQ(r.getType(), 0xa0);
    EXPECT_EQ(r.enterSeq(), 0x1c);
    unsigned id = 0, status = 1, index = 1;
    ASSERT_TRUE(r.getInt(&id));
    ASSERT_TRUE(r.getInt(&status));
    ASSERT_TRUE(r.getInt(&index));
    EXPECT_EQ(id, 0x2b5d3f19u);
    EXPECT_EQ(r.enterSeq(), 14);
    std::vector<OID> names;
    while (!r.atEnd()) {
        ASSERT_GT(r.enterSeq(), 0);
        OID name;
        ASSERT_TRUE(r.getOID(&name));
        EXPECT_EQ(r.getType(), 5);
        EXPECT_TRUE(r.getNull());
        r.exitSeq();
        names.push_back(name);
    }
    // Leaves the binding list and the PDU. The message sequence stays open, so atEnd compares with
    // its end.
    r.exitSeq();
    r.exitSeq();
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.failed());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].str(), "1.3.6.1.2.1.1.1.0");

    // The new value takes 8 bytes where the NULL took 2, so each length around it is 6 higher than
    // in the request: 29 becomes 2f, 1c becomes 22, 0e becomes 14 and 0c becomes 12.
    OutStream out;
    out.startSeq(0x30);
    out.add(1, 2);
    out.add(community, 4);
    out.startSeq(0xa2);
    out.add(id, 2);
    out.addErrorStatus(0);
    out.addErrorIndex(0);
    out.startSeq(0x30);
    out.addVarBind({names[0], 4, "router"});
    out.endSeq();
    out.endSeq();
    out.endSeq();
    EXPECT_EQ(hexOf(out.data()),
              "30 2f 02 01 01 04 06 70 75 62 6c 69 63 a2 22 02 04 2b 5d 3f 19 02 01 00 02 01 00 30 "
              "14 30 12 06 08 2b 06 01 02 01 01 01 00 04 06 72 6f 75 74 65 72");
}

TEST(SnmpMessage, LargeResponseWithEveryValueTypeRoundTrips) {
    // A v2c response of 60 bindings, long enough to widen all three
    // sequence lengths to two bytes.
    struct Value {
        unsigned char tag;
        std::string text;
    };
    // Ten values for 60 bindings, so each type occurs six times. The two loops below use i % 10,
    // which has to match the size of this list.
    const Value values[] = {
        {2, "-42"},
        {4, "eth1 uplink"},
        {5, ""},
        {6, "1.3.6.1.4.1.40127.1"},
        {0x40, "10.0.0.1"},
        {0x41, "4294967295"},
        {0x42, "1000000000"},
        {0x43, "360000"},
        {0x44, "op"},
        {0x46, "18446744073709551615"},
    };
    OutStream out;
    out.startSeq(0x30);
    out.add(1, 2);
    out.add(std::string("public"), 4);
    out.startSeq(0xa2);
    out.add(0x7fffffffu, 2);
    out.addErrorStatus(0);
    out.addErrorIndex(0);
    out.startSeq(0x30);
    for (unsigned i = 0; i < 60; ++i) {
        const Value& v = values[i % 10];
        ASSERT_TRUE(
            out.addVarBind({OID(std::string("1.3.6.1.2.1.2.2.1")) + (i + 1), v.tag, v.text}));
    }
    out.endSeq();
    out.endSeq();
    out.endSeq();
    ASSERT_FALSE(out.failed());
    EXPECT_EQ(out.data()[1], 0x82);
    // The two length bytes count everything behind the four header bytes, so length plus 4 is the
    // size of the message.
    EXPECT_EQ(size_t(out.data()[2]) * 256 + out.data()[3] + 4, out.size());

    InStream r = in(out.data());
    ASSERT_EQ(r.getVersion(), 1);
    std::string community;
    ASSERT_TRUE(r.getString(&community));
    ASSERT_GT(r.enterSeq(), 255);
    unsigned id, st, ix;
    ASSERT_TRUE(r.getInt(&id) && r.getInt(&st) && r.getInt(&ix));
    ASSERT_GT(r.enterSeq(), 255);
    for (unsigned i = 0; i < 60; ++i) {
        const Value& v = values[i % 10];
        ASSERT_GT(r.enterSeq(), 0);
        OID name;
        ASSERT_TRUE(r.getOID(&name));
        EXPECT_EQ(name.back(), i + 1);
        ASSERT_EQ(r.getType(), v.tag);
        unsigned u = 0;
        unsigned long long u64 = 0;
        std::string s;
        OID o;
        // The 32-bit types share getInt, whose unsigned result is cast back for the negative
        // INTEGER; strings and Opaque share getString in the default case. The IpAddress comes
        // back as four raw bytes, not as the dotted text it was written from.
        switch (v.tag) {
            case 2:
                ASSERT_TRUE(r.getInt(&u));
                EXPECT_EQ(int(u), -42);
                break;
            case 0x41:
            case 0x42:
            case 0x43:
                ASSERT_TRUE(r.getInt(&u));
                EXPECT_EQ(std::to_string(u), v.text);
                break;
            case 0x46:
                ASSERT_TRUE(r.get64(&u64));
                EXPECT_EQ(std::to_string(u64), v.text);
                break;
            case 5:
                ASSERT_TRUE(r.getNull());
                break;
            case 6:
                ASSERT_TRUE(r.getOID(&o));
                EXPECT_EQ(o.str(), v.text);
                break;
            case 0x40:
                ASSERT_TRUE(r.getString(&s));
                EXPECT_EQ(s, std::string("\x0a\x00\x00\x01", 4));
                break;
            default:
                ASSERT_TRUE(r.getString(&s));
                EXPECT_EQ(s, v.text);
        }
        // Checked before exitSeq, which would step over leftover bytes without a word.
        EXPECT_TRUE(r.atEnd());
        r.exitSeq();
    }
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.failed());
}

// Requests as net-snmp 5.9.3 sends them (captured from the tools, sent to a
// UDP socket): each is read element by element through the typed reader of
// its tag and written again; the writer must give the same bytes.
struct Capture {
    const char* what;
    const char* bytes;
} const kNetSnmp[] = {
    {"snmpget -v1 -c public 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.5.0",
     "303702010004067075626c6963a02a020474fd5d13020100020100301c300c06082b060102010101000500300c060"
     "8"
     "2b060102010105000500"},
    {"snmpgetnext -v2c 1.3.6.1.2.1.2.2.1.10.4294967295",
     "302f02010104067075626c6963a12202042e890e3502010002010030143012060e2b060102010202010a8fffffff7"
     "f"
     "0500"},
    {"snmpbulkget -v2c -Cn1 -Cr3 1.3.6.1.2.1.1.1 1.3.6.1.2.1.2.2.1.2",
     "303702010104067075626c6963a52a020447431654020101020103301c300b06072b0601020101010500300d06092"
     "b"
     "06010201020201020500"},
    {"snmpset -v2c -c private: s, i -2, a, o 2.999.3, u 4294967295, t 3000000000, i -2147483648",
     "3081a8020101040770726976617465a3819902047290a7d002010002010030818a301206082b0601020101050004"
     "06726f75746572300f060a2b0601020102020107030201fe3012060a2b0601040182b93f090140040a0102033011"
     "060a2b0601040182b93f090206038837033013060a2b0601040182b93f0903420500ffffffff3013060a2b060104"
     "0182b93f0904430500b2d05e003012060a2b0601040182b93f0905020480000000"},
    {"snmpget -v3 discovery probe",
     "303e0201033011020461676029020300ffe30401040201030410300e0400020100020100040004000400301404000"
     "400"
     "a00e02045b0c5b160201000201003000"},
    {"snmptrap -v2c",
     "305c02010104067075626c6963a74f020456f440830201000201003041300e06082b0601020101030043"
     "023039301b060a2b060106030101040100060d2b0601040182b93f0101090001301206082b060102"
     "010105000406726f75746572"},
    {"snmptrap -v1",
     "304002010004067075626c6963a433060b2b0601040182b93f01010940040a00000102010602010143"
     "0230393014301206082b060102010105000406726f75746572"},
};

Bytes unhex(const std::string& s) {
    Bytes b;
    // Written as i + 1 < size so that an empty string does not make the unsigned size wrap; a lone
    // last digit is left out.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Reads the elements up to the end of the current sequence and writes each
// with the writer that matches its tag; the values read are listed.
bool copyElements(InStream& in, OutStream& out, std::vector<std::string>& values) {
    while (!in.atEnd()) {
        const unsigned char tag = in.getType();
        // Bit 0x20 marks a constructed element, such as 0x30 and the PDU tags. It is copied by a
        // recursive call, and then both streams leave it: exitSeq moves the reader on, endSeq
        // settles the written length. The calls must pair up, because atEnd refers to the
        // innermost open sequence.
        if (tag & 0x20) {
            // enterSeq returns 0 for an empty sequence as well as for a failure, so failed() has
            // to decide. The v3 probe ends in an empty binding list, 30 00.
            if (in.enterSeq() == 0 && in.failed()) return false;
            out.startSeq(tag);
            if (!copyElements(in, out, values)) return false;
            in.exitSeq();
            out.endSeq();
            continue;
        }
        unsigned u;
        OID oid;
        std::string s;
        switch (tag) {
            case 0x02:
            case 0x41:
            case 0x42:
            case 0x43:
                if (!in.getInt(&u)) return false;
                out.add(u, tag);
                // getInt delivers the bits unsigned, and only INTEGER is signed: 0x80000000 is
                // listed as -2147483648 there, while 0xffffffff stays 4294967295 for a Gauge32.
                values.push_back(tag == 2 ? std::to_string(int(u)) : std::to_string(u));
                break;
            case 0x06:
                if (!in.getOID(&oid)) return false;
                out.addOID(oid, tag);
                values.push_back(oid.str());
                break;
            case 0x05:
                if (!in.getNull()) return false;
                out.addNull(tag);
                break;
            // Other primitive tags are copied as plain bytes, among them the v3 security
            // parameters and the v1 trap's agent address.
            default:
                if (!in.getString(&s)) return false;
                out.add(s, tag);
                values.push_back(tag == 0x40 ? hexOf(Bytes(s.begin(), s.end())) : s);
        }
    }
    return true;
}

// Equal bytes are possible because the captured packets use the shortest encodings; a padded
// length or arc would be read and then written back shorter. The set request also covers lengths
// of the 81 form.
TEST(NetSnmpEncodings, ReadAndWrittenAgainByteForByte) {
    for (const Capture& c : kNetSnmp) {
        const Bytes wire = unhex(c.bytes);
        InStream r = in(wire);
        OutStream out;
        std::vector<std::string> values;
        ASSERT_TRUE(copyElements(r, out, values)) << c.what;
        EXPECT_FALSE(r.failed()) << c.what;
        EXPECT_EQ(hexOf(out.data()), hexOf(wire)) << c.what;
    }
}

TEST(NetSnmpEncodings, ValuesOfTheSetRequest) {
    // Index 3 is the snmpset entry; a capture added before it shifts the index.
    const Bytes wire = unhex(kNetSnmp[3].bytes);
    InStream r = in(wire);
    OutStream out;
    std::vector<std::string> values;
    ASSERT_TRUE(copyElements(r, out, values));
    // In wire order: version, community, request id, the two error fields, then a name and a value
    // for each of the seven bindings.
    const std::vector<std::string> expected = {
        "1",           "private",
        "1922082768",  "0",
        "0",           "1.3.6.1.2.1.1.5.0",
        "router",      "1.3.6.1.2.1.2.2.1.7.3",
        "-2",          "1.3.6.1.4.1.40127.9.1",
        "0a 01 02 03", "1.3.6.1.4.1.40127.9.2",
        "2.999.3",     "1.3.6.1.4.1.40127.9.3",
        "4294967295",  "1.3.6.1.4.1.40127.9.4",
        "3000000000",  "1.3.6.1.4.1.40127.9.5",
        "-2147483648",
    };
    EXPECT_EQ(values, expected);
}

}  // namespace
