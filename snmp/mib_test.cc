// The packer families the modules use for numbers with an offset, BITS,
// netmasks, IPv6 and Inet addresses, raw and fixed strings and OIDs: what
// each writes, reads back from a Set, gives as an index and puts into a
// key message.
#include "mib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vo/bus/ids.h"

namespace {

using vo::u32;

// One row serves all the packers, which reach their fields through pointers to members; n and a6
// are each shared by two families. SetValues relies on this, as a value stored by one step is what
// the next must leave alone.
struct Row : Data {
    u32 n = 0;
    u32 mask = 0;
    vo::IPAddr6 a6;
    vo::bytes raw;
    char fixed[6] = {};
    OID oid;
};

std::string packed(const Packer& p, const Row& r) {
    OutStream out;
    p.pack(out, &r);
    return std::string(out.data().begin(), out.data().end());
}

// Runs a Set value (one encoded element) through the packer.
bool setFrom(const Packer& p, Row& r, const std::string& element) {
    InStream in(reinterpret_cast<const unsigned char*>(element.data()), element.size());
    return p.unpack(&r, in);
}

vo::IPAddr6 addr(const char* text) { return *vo::IPAddr6::parse(text); }

TEST(MibPackerFamilies, WhatEachWrites) {
    Row r;
    // 501 needs more than one byte, so a single value shows both effects: the offset packer writes
    // 1501, or 0x05dd, and the BITS packer keeps 0xf5 and drops the bit above it.
    r.n = 0x1f5;
    r.mask = 0xffffff80;
    r.a6 = addr("2001:db8::1");
    r.raw = {0, 1, 0xfe};
    std::memcpy(r.fixed, "abcdef", 6);
    r.oid = OID("1.3.6.1.4");
    OffsetNumPacker<Row> offset(&Row::n, 1000);
    BitPacker<Row> bits(&Row::n);
    MaskIPPacker<Row> mask(&Row::mask);
    DataIP6Packer<Row> ip6(&Row::a6, 4);
    DataInetAddressPacker<Row> inet(&Row::a6);
    DataRawPacker<Row> raw(&Row::raw, 4, 0);
    FixedStringPacker<Row, 6> fixed(&Row::fixed, 4);
    DataOIDPacker<Row> oid(&Row::oid, 6);
    struct Case {
        const char* what;
        const Packer& p;
        // Values with zero bytes inside need an explicit length, as a plain literal would end at
        // the first one. The text abcd is a literal of its own because a hex escape would take its
        // letters as digits.
        std::string bytes;
    } cases[] = {
        {"offset", offset, std::string("\x02\x02\x05\xdd", 4)},  // 501 + 1000
        {"bits: the low byte", bits, std::string("\x04\x01\xf5", 3)},
        {"mask", mask, std::string("\x40\x04\xff\xff\xff\x80", 6)},
        {"ipv6", ip6, std::string("\x04\x10\x20\x01\x0d\xb8", 6) + std::string(11, '\0') + "\x01"},
        {"inet v6", inet, std::string("\x04\x10\x20\x01\x0d\xb8", 6) + std::string(11, '\0') + "\x01"},
        {"raw", raw, std::string("\x04\x03\x00\x01\xfe", 5)},
        {"fixed: exactly its length", fixed, std::string("\x04\x04" "abcd", 6)},
        {"oid", oid, std::string("\x06\x04\x2b\x06\x01\x04", 6)},
    };
    for (const Case& c : cases) EXPECT_EQ(packed(c.p, r), c.bytes) << c.what;

    // A v4-mapped address goes out through the same inet packer as its last four bytes, here 0a 01
    // 02 03, and not as sixteen.
    r.a6 = addr("::ffff:10.1.2.3");
    EXPECT_EQ(packed(inet, r), std::string("\x04\x04\x0a\x01\x02\x03", 6));
}

TEST(MibPackerFamilies, SetValues) {
    Row r;
    OffsetNumPacker<Row> offset(&Row::n, 1000);
    // The bytes are an integer tag, a length of 1 and the value 7. Packing the stored 7 again
    // would write 1007, so the two directions are not inverses.
    ASSERT_TRUE(setFrom(offset, r, std::string("\x02\x01\x07", 3)));
    EXPECT_EQ(r.n, 7u);  // no offset on the way in

    BitPacker<Row> bits(&Row::n);
    EXPECT_TRUE(setFrom(bits, r, std::string("\x04\x01\xff", 3)));
    EXPECT_EQ(r.n, 7u);  // read, never stored

    DataIP6Packer<Row> ip6(&Row::a6, 4);
    std::string v6 = std::string("\x04\x10", 2) + std::string(15, '\0') + "\x05";
    ASSERT_TRUE(setFrom(ip6, r, v6));
    EXPECT_EQ(r.a6, addr("::5"));
    EXPECT_FALSE(setFrom(ip6, r, std::string("\x04\x04\x01\x02\x03\x04", 6)));  // bad ipv6 address
    EXPECT_EQ(r.a6, addr("::5"));

    DataInetAddressPacker<Row> inet(&Row::a6);
    ASSERT_TRUE(setFrom(inet, r, std::string("\x04\x04\x0a\x00\x00\x01", 6)));
    EXPECT_EQ(r.a6, addr("::ffff:10.0.0.1"));
    // The inet packer took four bytes just above as a v4-mapped address; five match neither
    // address size, and the row must keep what it had.
    EXPECT_FALSE(setFrom(inet, r, std::string("\x04\x05\x01\x02\x03\x04\x05", 7)));
    EXPECT_EQ(r.a6, addr("::ffff:10.0.0.1"));

    FixedStringPacker<Row, 6> fixed(&Row::fixed, 4);
    ASSERT_TRUE(setFrom(fixed, r, std::string("\x04\x06" "uvwxyz", 8)));
    EXPECT_EQ(std::string(r.fixed, 6), std::string("uvwx\0\0", 6));  // at most 4 stored
    // The row still holds uvwx, so reading back pq and two zeros shows that a shorter value clears
    // the rest of the four instead of leaving wx.
    ASSERT_TRUE(setFrom(fixed, r, std::string("\x04\x02" "pq", 4)));
    EXPECT_EQ(std::string(r.fixed, 4), std::string("pq\0\0", 4));

    DataRawPacker<Row> raw(&Row::raw, 4, 0);
    ASSERT_TRUE(setFrom(raw, r, std::string("\x04\x02\x00\x09", 4)));
    EXPECT_EQ(r.raw, (vo::bytes{0, 9}));

    DataOIDPacker<Row> oid(&Row::oid, 6);
    ASSERT_TRUE(setFrom(oid, r, std::string("\x06\x03\x2b\x06\x01", 5)));
    EXPECT_EQ(r.oid, OID("1.3.6.1"));
    EXPECT_FALSE(setFrom(oid, r, std::string("\x02\x01\x01", 3)));  // not an OID
}

TEST(MibPackerFamilies, IndexAndKeyMessage) {
    Row r;
    r.n = 5;
    r.mask = 0xffffff80;
    r.a6 = addr("fe80::2");
    r.raw = {7, 8};
    std::memcpy(r.fixed, "abcd", 4);
    r.oid = OID("1.3.6");
    OffsetNumPacker<Row> offset(&Row::n, 1000);
    EXPECT_EQ(offset.getAsKey(&r), OID{1005});
    MaskIPPacker<Row> mask(&Row::mask);
    EXPECT_EQ(mask.getAsKey(&r), (OID{255, 255, 255, 128}));
    DataIP6Packer<Row> ip6(&Row::a6, 4);
    EXPECT_EQ(ip6.getAsKey(&r), (OID{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
    DataInetAddressPacker<Row> inet(&Row::a6);
    EXPECT_TRUE(inet.getAsKey(&r).empty());
    DataOIDPacker<Row> oid(&Row::oid, 6);
    // Variable-length values carry their count as the first arc: three arcs for 1.3.6 here, two
    // bytes for raw below. The fixed string, like the netmask and the IPv6 address, goes without
    // one.
    EXPECT_EQ(oid.getAsKey(&r), (OID{3, 1, 3, 6}));
    DataRawPacker<Row> raw(&Row::raw, 4, 0);
    EXPECT_EQ(raw.getAsKey(&r), (OID{2, 7, 8}));
    FixedStringPacker<Row, 6> fixed(&Row::fixed, 4);
    EXPECT_EQ(fixed.getAsKey(&r), (OID{'a', 'b', 'c', 'd'}));

    // From the index: the offset is not taken off, a netmask becomes its
    // prefix length, short addresses are padded and fail.
    struct Case {
        const char* what;
        const Packer& p;
        OID index;
        bool ok;
        // Compared for failing cases too: a short index still leaves a field behind, such as 16
        // for the two mask arcs 255 and 255.
        vo::message want;
        OID rest;
    };
    auto u = [](u32 v) {
        vo::message m;
        m.insert<u32>(9, v);
        return m;
    };
    auto a = [](const char* t) {
        vo::message m;
        m.insert<vo::Addr6>(9, addr(t).addr());
        return m;
    };
    auto b = [](vo::bytes v) {
        vo::message m;
        m.insert<vo::bytes>(9, v);
        return m;
    };
    OID six16{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4};
    Case cases[] = {
        {"offset", offset, OID{1005, 1}, true, u(1005), OID{1}},
        {"mask /25", mask, OID{255, 255, 255, 128}, true, u(25), OID()},
        {"mask with a hole", mask, OID{255, 255, 0, 255}, true, u(16), OID()},
        {"mask all ones", mask, OID{255, 255, 255, 255}, true, u(32), OID()},
        {"mask short", mask, OID{255, 255}, false, u(16), OID()},
        {"ipv6", ip6, six16, true, a("fe80::2"), OID{4}},
        {"ipv6 short", ip6, OID{0xfe, 0x80}, false, a("fe80::"), OID()},
        {"ipv6 arc over 255", ip6, OID{0x100}, false, a("::"), OID()},
        {"raw", raw, OID{2, 7, 8, 1}, true, b({7, 8}), OID{1}},
        {"fixed", fixed, OID{'a', 'b', 'c', 'd'}, true, b({'a', 'b', 'c', 'd'}), OID()},
        {"fixed short", fixed, OID{'a'}, false, b({'a', 0, 0, 0}), OID()},
    };
    for (const Case& c : cases) {
        // addKeyToMessage removes the arcs it decodes from the OID it is given, so it works on a
        // copy.
        OID rest = c.index;
        vo::message m;
        EXPECT_EQ(c.p.addKeyToMessage(rest, m, 9), c.ok) << c.what;
        EXPECT_EQ(m, c.want) << c.what;
        if (c.ok) {
            EXPECT_EQ(rest, c.rest) << c.what;
        }
    }
    OID some{1, 2};
    vo::message none;
    EXPECT_FALSE(inet.addKeyToMessage(some, none, 9));
    EXPECT_FALSE(oid.addKeyToMessage(some, none, 9));
    EXPECT_TRUE(none.empty());

    // From a row: raw and fixed strings as raw fields of their length.
    vo::message m;
    fixed.addKeyToMessage(&r, m, 9);
    EXPECT_EQ(m, b({'a', 'b', 'c', 'd'}));
    vo::message w;
    // With 4 instead of 0 as the last argument, the two stored bytes are filled up with zeros to
    // four.
    DataRawPacker<Row> raw4(&Row::raw, 4, 4);
    raw4.addKeyToMessage(&r, w, 9);
    EXPECT_EQ(w, b({7, 8, 0, 0}));
}

// A table indexed by an address and a netmask builds the same key message
// from an index as from the row it names only where both agree; the std
// key of an offset table drops the offset.
TEST(MibPackerFamilies, TablesOverTheFamilies) {
    struct Route : Data {
        u32 dest = 0, mask = 0, id = 0;
    };
    DataIPPacker<Route> dest(&Route::dest, 0x40);
    MaskIPPacker<Route> mask(&Route::mask);
    OffsetNumPacker<Route> id(&Route::id, 1000);
    MapTable t(nullptr);
    t.addIndex(&dest, 1)->addIndex(&mask, 2);
    Key k = t.createKey(OID{10, 0, 0, 0, 255, 0, 0, 0}, true);
    EXPECT_FALSE(k.invalid);
    EXPECT_EQ(k.fields.get<u32>(1), 0x0a000000u);
    EXPECT_EQ(k.fields.get<u32>(2), 8u);
    Route r;
    r.dest = 0x0a000000;
    r.mask = 0xff000000;
    EXPECT_EQ(t.getKey(&r), (OID{10, 0, 0, 0, 255, 0, 0, 0}));

    OffsetMapTable o(nullptr, 1000);
    o.addIndex(&id, vo::OBJ_ID);
    EXPECT_TRUE(o.hasStdKey());
    EXPECT_EQ(o.createKey(OID{1007}, true).stdKey, 7u);
    // The arc 0 is smaller than the offset 1000, and the expected key is 0 rather than a wrapped
    // difference.
    EXPECT_EQ(o.getStdKey(OID{0}), 0u);
}

}  // namespace
