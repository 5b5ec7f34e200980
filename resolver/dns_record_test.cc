/*
 * Checks record names, data forms, both kinds of equality, copying and printing. Small builders
 * make one record per form by setting its type first and then filling the data through the
 * matching accessor, the order DnsRecord requires. The tests then run tables of such records
 * against expected forms, results or exact log texts. The TTLs fixed in the builders reappear in
 * the printed texts, so changing one means changing the expected strings too.
 */
#include "dns_record.h"

#include <gtest/gtest.h>

using namespace dns;

namespace {

// The result is dereferenced unchecked, so the text must be one nameFromText accepts. "" and "."
// are not; a test that needs the root uses DnsName().
DnsName N(const char* t) { return *nameFromText(t); }

// The default TTL of 300 shows up in the printer texts; the SOA builder uses 3600 and the others
// 60.
DnsRecord a(const char* addr, u32 ttl = 300) {
    DnsRecord r(TYPE_A, CLASS_IN, ttl);
    r.ipv4() = *vo::IPAddr::parse(addr);
    return r;
}

// For the one-name types only, such as NS, CNAME and PTR. With another type the variant holds no
// DnsName and target() throws std::bad_variant_access.
DnsRecord named(u16 type, const char* target) {
    DnsRecord r(type, CLASS_IN, 60);
    r.target() = N(target);
    return r;
}

// Refresh, retry, expire and minimum stay 0 until a test sets them, and rname is the same for
// every record made here.
DnsRecord soa(const char* mname, u32 serial) {
    DnsRecord r(TYPE_SOA, CLASS_IN, 3600);
    r.soa().mname = N(mname);
    r.soa().rname = N("hostmaster.example.com");
    r.soa().serial = serial;
    return r;
}

DnsRecord mx(u16 pref, const char* exch) {
    DnsRecord r(TYPE_MX, CLASS_IN, 60);
    r.mx().preference = pref;
    r.mx().exchange = N(exch);
    return r;
}

DnsRecord txt(DnsTxt strings) {
    DnsRecord r(TYPE_TXT, CLASS_IN, 60);
    r.txt() = std::move(strings);
    return r;
}

DnsRecord srv(u16 prio, u16 weight, u16 port, const char* target) {
    DnsRecord r(TYPE_SRV, CLASS_IN, 60);
    // The braces fill the fields in the order they are declared. Priority, weight and port are all
    // u16, so a swapped pair would still compile.
    r.srv() = {prio, weight, port, N(target)};
    return r;
}

DnsRecord aaaa(const char* addr) {
    DnsRecord r(TYPE_AAAA, CLASS_IN, 60);
    r.ipv6() = *vo::IPAddr6::parse(addr);
    return r;
}

DnsRecord minfo(const char* resp, const char* err) {
    DnsRecord r(TYPE_MINFO, CLASS_IN, 60);
    r.minfo() = {N(resp), N(err)};
    return r;
}

// For types without a form of their own, such as 99, HINFO or OPT; with TYPE_A, raw() would throw.
DnsRecord raw(u16 type, vo::bytes data) {
    DnsRecord r(type, CLASS_IN, 60);
    r.raw() = std::move(data);
    return r;
}

}  // namespace

TEST(DnsText, Mnemonics) {
    // 17 is the first number past the table of low types. 41 and 65281 have constants in the
    // header but no mnemonic, so they print as numbers.
    const std::pair<u16, const char*> types[] = {
        {0, "NONE"},
        {1, "A"},
        {2, "NS"},
        {3, "MD"},
        {4, "MF"},
        {5, "CNAME"},
        {6, "SOA"},
        {7, "MB"},
        {8, "MG"},
        {9, "MR"},
        {10, "NULL"},
        {11, "WKS"},
        {12, "PTR"},
        {13, "HINFO"},
        {14, "MINFO"},
        {15, "MX"},
        {16, "TXT"},
        {28, "AAAA"},
        {33, "SRV"},
        {252, "AXFR"},
        {253, "MAILB"},
        {254, "MAILA"},
        {255, "ALL"},
        {65280, "FWD"},
        {17, "UNKNOWN (17)"},
        {41, "UNKNOWN (41)"},
        {65281, "UNKNOWN (65281)"},
        {65535, "UNKNOWN (65535)"},
    };
    // The streamed number tells which row failed, since all rows share this one line.
    for (auto [t, name] : types) EXPECT_EQ(typeName(t), name) << t;

    const std::pair<unsigned, const char*> rcodes[] = {
        {0, "no error"},        {1, "format error"}, {2, "server failure"}, {3, "name error"},
        {4, "not implemented"}, {5, "refused"},      {6, "UNKNOWN (6)"},    {15, "UNKNOWN (15)"},
    };
    // 5 and 6 lie on either side of the end of the name table, and 15 is the largest value
    // RCODE_MASK lets through.
    for (auto [c, name] : rcodes) EXPECT_EQ(rcodeName(c), name) << c;

    const std::pair<u16, const char*> classes[] = {
        {1, "IN"}, {2, "CS"}, {3, "CH"}, {4, "HS"}, {0, "UNKNOWN (0)"}, {255, "UNKNOWN (255)"},
    };
    for (auto [c, name] : classes) EXPECT_EQ(className(c), name) << c;

    // Opcodes are given as plain numbers here, not in their place in the flags word; 15 is the
    // largest a four-bit field can hold.
    const std::pair<unsigned, const char*> opcodes[] = {
        {0, "QUERY"}, {1, "IQUERY"}, {2, "STATUS"}, {3, "UNKNOWN (3)"}, {15, "UNKNOWN (15)"},
    };
    for (auto [c, name] : opcodes) EXPECT_EQ(opcodeName(c), name) << c;
}

TEST(DnsRecord, TypeFixesTheDataForm) {
    // Expected forms are written out by number, so a type moved to another form by mistake fails
    // even if the record code stays consistent with itself.
    const std::pair<u16, DnsData> forms[] = {
        {0, DnsData::None},    {1, DnsData::Ipv4},    {2, DnsData::Name},   {3, DnsData::Name},
        {4, DnsData::Name},    {5, DnsData::Name},    {6, DnsData::Soa},    {7, DnsData::Name},
        {8, DnsData::Name},    {9, DnsData::Name},    {10, DnsData::Raw},   {11, DnsData::Raw},
        {12, DnsData::Name},   {13, DnsData::Raw},    {14, DnsData::Minfo}, {15, DnsData::Mx},
        {16, DnsData::Txt},    {28, DnsData::Ipv6},   {33, DnsData::Srv},   {41, DnsData::Raw},
        {65280, DnsData::Raw}, {65281, DnsData::Raw},
    };
    for (auto [t, f] : forms) {
        EXPECT_EQ(dataFormOf(t), f) << t;
        // This goes through the variant: form() is its index, so the check fails when the
        // alternatives and the DnsData enumerators are not in the same order, even if dataFormOf
        // is right.
        EXPECT_EQ(DnsRecord(t).form(), f) << t;
    }
    DnsRecord r = mx(10, "mx.example.com");
    r.setType(TYPE_A);
    EXPECT_EQ(r.form(), DnsData::Ipv4);
    // The preference and exchange of the MX record are gone; the record now holds a fresh address.
    EXPECT_TRUE(r.ipv4().isAny());
}

TEST(DnsRecord, SameDataComparesByType) {
    // Each row is meant to differ in one respect only. The NS and CNAME row has the same form and
    // the same name, so just the type check can tell the two apart, and "ab" against "a", "b" has
    // the same letters split differently.
    struct Case {
        DnsRecord x, y;
        bool same;
        const char* what;
    } cases[] = {
        {a("1.2.3.4"), a("1.2.3.4", 5), true, "A: TTL does not count"},
        {a("1.2.3.4"), a("1.2.3.5"), false, "A: address"},
        {aaaa("2001:db8::1"), aaaa("2001:db8::1"), true, "AAAA"},
        {aaaa("2001:db8::1"), aaaa("2001:db8::2"), false, "AAAA: address"},
        {named(TYPE_NS, "ns1.example.com"), named(TYPE_NS, "ns1.example.com"), true, "NS"},
        {named(TYPE_NS, "ns1.example.com"), named(TYPE_NS, "NS1.example.com"), false,
         "NS: letter case counts"},
        {named(TYPE_NS, "ns1.example.com"), named(TYPE_CNAME, "ns1.example.com"), false,
         "types differ"},
        {soa("ns1.example.com", 1), soa("other.example.net", 2), true, "SOA: always equal"},
        {DnsRecord(TYPE_NONE), DnsRecord(TYPE_NONE, CLASS_CH, 9), true, "type 0: always equal"},
        {minfo("a.b", "c.d"), minfo("a.b", "c.d"), true, "MINFO"},
        {minfo("a.b", "c.d"), minfo("a.b", "c.e"), false, "MINFO: second name"},
        {mx(10, "mx.example.com"), mx(10, "mx.example.com"), true, "MX"},
        {mx(10, "mx.example.com"), mx(20, "mx.example.com"), false, "MX: preference"},
        {mx(10, "mx.example.com"), mx(10, "mx2.example.com"), false, "MX: exchange"},
        {txt({"a", "b"}), txt({"a", "b"}), true, "TXT"},
        {txt({"a", "b"}), txt({"a"}), false, "TXT: number of strings"},
        {txt({"ab"}), txt({"a", "b"}), false, "TXT: strings"},
        {srv(1, 2, 3, "t.example.com"), srv(1, 2, 3, "t.example.com"), true, "SRV"},
        {srv(1, 2, 3, "t.example.com"), srv(1, 2, 4, "t.example.com"), false, "SRV: port"},
        {srv(1, 2, 3, "t.example.com"), srv(1, 9, 3, "t.example.com"), false, "SRV: weight"},
        {raw(99, {1, 2}), raw(99, {1, 2}), true, "raw"},
        {raw(99, {1, 2}), raw(99, {1, 3}), false, "raw: bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.x.sameData(c.y), c.same) << c.what;
        // The swapped call checks that the order of the two records does not matter.
        EXPECT_EQ(c.y.sameData(c.x), c.same) << c.what;
    }
    // Full equality still sees every field.
    EXPECT_FALSE(soa("ns1.example.com", 1) == soa("ns1.example.com", 2));
    // sameData accepts this very pair in the first row of the table; operator== also sees the
    // TTLs, 300 against 5.
    EXPECT_FALSE(a("1.2.3.4") == a("1.2.3.4", 5));
}

TEST(DnsRecord, CopiesAreDeep) {
    DnsRecord s = soa("ns1.example.com", 7);
    DnsRecord c = s;
    // If the copy shared its name buffer with the original, dropping "ns1" here would also change
    // the text of s checked below.
    c.soa().mname.dropFirstLabel();
    c.soa().serial = 8;
    EXPECT_EQ(s.soa().mname.text(), "ns1.example.com.");
    EXPECT_EQ(s.soa().serial, 7u);
    DnsRecord t = txt({"one", "two"});
    DnsRecord u = t;
    // The same check for the list of strings: t must keep "one".
    u.txt()[0] = "changed";
    EXPECT_EQ(t.txt()[0], "one");
}

TEST(DnsRecord, Printer) {
    DnsRecord full = soa("ns1.example.com", 2024010101);
    // The four times all differ, so a printer that swapped two of them would give a wrong text.
    full.soa().refresh = 7200;
    full.soa().retry = 900;
    full.soa().expire = 1209600;
    full.soa().minimum = 300;
    struct Case {
        DnsRecord r;
        const char* text;
    } cases[] = {
        {a("93.184.216.34"), "<A:300=93.184.216.34>"},
        {named(TYPE_CNAME, "web.example.com"), "<CNAME:60=web.example.com.>"},
        {named(TYPE_PTR, "host.example.com"), "<PTR:60=host.example.com.>"},
        {full,
         "<SOA:3600=mname:ns1.example.com. rname:hostmaster.example.com. serial:2024010101 "
         "refresh:7200 "
         "retry:900 expire:1209600 min:300>"},
        {minfo("admin.example.com", "errors.example.com"),
         "<MINFO:60=resp:admin.example.com. err:errors.example.com.>"},
        {mx(10, "mx.example.com"), "<MX:60=pref:10 exch:mx.example.com.>"},
        {txt({"v=spf1 -all", "say \"hi\"", "back\\slash", std::string("\x01\x7f\xff", 3), ""}),
         "<TXT:60=text:\"v=spf1 -all\" \"say \\\"hi\\\"\" \"back\\\\slash\" \"\\001\\127\\255\" "
         "\"\">"},
        {txt({}), "<TXT:60=text:>"},
        {aaaa("2001:db8::1"), "<AAAA:60=2001:db8::1>"},
        {srv(10, 60, 5060, "sip.example.com"),
         "<SRV:60=priority: 10 weight: 60 port: 5060 target: sip.example.com.>"},
        {raw(99, {1, 2, 3, 4, 5}), "<UNKNOWN (99):60=rawbytes:5>"},
        {raw(TYPE_HINFO, {}), "<HINFO:60=rawbytes:0>"},
        {DnsRecord(TYPE_NONE, CLASS_IN, 30), "<NONE:30=>"},
    };
    // In the TXT row, byte 0x7f becomes \127 because plain characters end at 0x7e, blanks stay as
    // they are between the quotes, and the last, empty string still prints its quotes. Raw data of
    // no bytes prints as "rawbytes:0", while type 0 prints nothing after "=".
    for (const Case& c : cases) EXPECT_EQ(recordText(c.r), c.text);
    EXPECT_EQ(recordText(N("www.example.com"), a("1.2.3.4")), "<www.example.com.:A:300=1.2.3.4>");
    // A root owner prints as ".", so the owner field is never blank, and OPT appears as "UNKNOWN
    // (41)".
    EXPECT_EQ(recordText(DnsName(), raw(TYPE_OPT, {})), "<.:UNKNOWN (41):60=rawbytes:0>");
}
