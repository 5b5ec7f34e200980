/*
 * Checks parsing and composing against byte counts worked out by hand, and against each other. The
 * parsing tests build their messages with Wire, since many of them are ones that composeMessage
 * would not write, and expect either the exact content or null. The composing tests fix lengths,
 * pointer offsets and printed lines, then usually parse the output again and compare it with the
 * message that went in. Two samples are shared: realAnswer, a compressed reply that has to come
 * back byte for byte, and everyType, with a record of each data form.
 */
#include "dns_message.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "dns_test_wire.h"

using namespace dns;

namespace {

// The result is dereferenced unchecked, so t must be a name that nameFromText accepts.
DnsName N(const char* t) { return *nameFromText(t); }

std::unique_ptr<DnsMessage> parse(const Wire& w) { return parseMessage(w.data(), w.size()); }

// The answer a recursive server gives for www.example.com A: a CNAME, the
// address of its target, the zone's name server and its addresses, every
// name after the first compressed against what came before.
Wire realAnswer() {
    // The question ends at 33 (12, then 17 bytes of name and 4 of type and class). Owner pointer
    // and fixed fields take 12 more, so web lies at 45; by the same count ns1 lies at 79 and the
    // message ends at 129.
    Wire w;
    w.header(0x1a2b, 0x8180, 1, 2, 1, 2);
    w.name("www.example.com").u16(TYPE_A).u16(CLASS_IN);  // www at 12, example at 16
    w.ptr(12).rr(TYPE_CNAME, CLASS_IN, 300);
    // Taken just before the labels are added, this is the offset of the name that the next
    // record's owner points to.
    size_t web = w.size();
    // labels adds no closing zero, so the pointer after it can finish the name.
    w.labels("web").ptr(16).end();
    w.ptr(unsigned(web)).rr(TYPE_A, CLASS_IN, 300).bytes({93, 184, 216, 34}).end();
    w.ptr(16).rr(TYPE_NS, CLASS_IN, 86400);
    size_t ns1 = w.size();
    w.labels("ns1").ptr(16).end();
    w.ptr(unsigned(ns1)).rr(TYPE_A, CLASS_IN, 86400).bytes({192, 0, 2, 53}).end();
    w.ptr(unsigned(ns1)).rr(TYPE_AAAA, CLASS_IN, 86400);
    w.bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}).end();
    return w;
}

// The address is dereferenced unchecked and must be valid IPv4 text.
DnsRR rrA(const char* owner, const char* addr, u32 ttl = 300) {
    DnsRR rr{N(owner), DnsRecord(TYPE_A, CLASS_IN, ttl)};
    rr.record.ipv4() = *vo::IPAddr::parse(addr);
    return rr;
}

// Only for types whose data is a single name, because target() is filled whatever the type is.
DnsRR rrName(const char* owner, u16 type, const char* target) {
    DnsRR rr{N(owner), DnsRecord(type, CLASS_IN, 3600)};
    rr.record.target() = N(target);
    return rr;
}

DnsRR rrTxt(const char* owner, DnsTxt strings) {
    DnsRR rr{N(owner), DnsRecord(TYPE_TXT, CLASS_IN, 60)};
    rr.record.txt() = std::move(strings);
    return rr;
}

// One record of every data form, the names in the data sharing suffixes.
DnsMessage everyType() {
    DnsMessage m;
    m.id = 0x4242;
    m.flags = FLAG_QR | FLAG_RD | FLAG_RA | FLAG_AA;
    m.questions.push_back({N("example.com"), TYPE_ANY, CLASS_IN});
    m.answers.push_back(rrA("example.com", "192.0.2.1"));
    // Eight types with the same data form, a single name. Giving all of them one target lets the
    // round-trip test check that it is written out only once.
    for (u16 t : {TYPE_NS, TYPE_MD, TYPE_MF, TYPE_CNAME, TYPE_MB, TYPE_MG, TYPE_MR, TYPE_PTR})
        m.answers.push_back(rrName("example.com", t, "host.example.com"));
    DnsRR soa{N("example.com"), DnsRecord(TYPE_SOA, CLASS_IN, 3600)};
    soa.record.soa() = {
        N("ns1.example.com"), N("hostmaster.example.com"), 2024010101, 7200, 900, 1209600, 300};
    m.answers.push_back(soa);
    DnsRR minfo{N("example.com"), DnsRecord(TYPE_MINFO, CLASS_IN, 60)};
    minfo.record.minfo() = {N("admin.example.com"), N("errors.example.com")};
    m.answers.push_back(minfo);
    DnsRR mx{N("example.com"), DnsRecord(TYPE_MX, CLASS_IN, 60)};
    mx.record.mx() = {10, N("mail.example.com")};
    m.answers.push_back(mx);
    // The empty string and the one of 255 bytes are the shortest and the longest that a length
    // byte can state.
    m.answers.push_back(rrTxt("example.com", {"v=spf1 -all", "", std::string(255, 'z')}));
    DnsRR aaaa{N("example.com"), DnsRecord(TYPE_AAAA, CLASS_IN, 60)};
    aaaa.record.ipv6() = *vo::IPAddr6::parse("2001:db8::1");
    m.answers.push_back(aaaa);
    DnsRR srv{N("_sip._udp.example.com"), DnsRecord(TYPE_SRV, CLASS_IN, 60)};
    srv.record.srv() = {10, 60, 5060, N("sip.example.com")};
    m.answers.push_back(srv);
    DnsRR hinfo{N("example.com"), DnsRecord(TYPE_HINFO, CLASS_IN, 60)};
    hinfo.record.raw() = {3, 'P', 'C', '1', 2, 'O', 'S'};
    m.answers.push_back(hinfo);
    DnsRR unknown{N("example.com"), DnsRecord(65000, 42, 60)};
    unknown.record.raw() = {0xc0, 0x0c, 0xff};  // raw bytes are never read as a name
    m.answers.push_back(unknown);
    // A record without data, so its RDLENGTH is 0.
    m.answers.push_back({N("example.com"), DnsRecord(TYPE_NONE, CLASS_IN, 0)});
    // The default name is the root, a single zero byte on the wire. 1232 stands in the class field
    // and must come back unchanged like any other class.
    DnsRR opt{DnsName(), DnsRecord(TYPE_OPT, 1232, 0)};
    m.additional.push_back(opt);
    return m;
}

// Gives composeMessage exactly `limit` bytes, cuts out to the length returned, and hands back what
// was printed, so that a test can check the truncation line. m changes as well: it gets the
// written counts, and TC after a cut.
std::string composed(DnsMessage& m, vo::bytes& out, size_t limit) {
    out.assign(limit, 0);
    testing::internal::CaptureStdout();
    out.resize(composeMessage(m, out.data(), limit));
    return testing::internal::GetCapturedStdout();
}

// Tries every position, so overlapping matches count too. Adding the needle's size to i, instead
// of subtracting it from the hay's, keeps the condition right when the hay is the shorter one.
size_t count(const vo::bytes& hay, std::string_view needle) {
    size_t n = 0;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++)
        if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0) n++;
    return n;
}

}  // namespace

// ------------------------------------------------------------------ parsing

TEST(ParseMessage, RealAnswerWithCompression) {
    Wire w = realAnswer();
    auto m = parse(w);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 0x1a2b);
    EXPECT_EQ(m->flags, 0x8180);
    EXPECT_TRUE(m->flag(FLAG_QR));
    EXPECT_TRUE(m->flag(FLAG_RD));
    EXPECT_TRUE(m->flag(FLAG_RA));
    EXPECT_EQ(m->opcode(), 0u);
    EXPECT_EQ(m->rcode(), 0u);
    EXPECT_EQ(m->qdCount, 1);
    EXPECT_EQ(m->anCount, 2);
    EXPECT_EQ(m->nsCount, 1);
    EXPECT_EQ(m->arCount, 2);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0], (DnsQuestion{N("www.example.com"), TYPE_A, CLASS_IN}));
    ASSERT_EQ(m->answers.size(), 2u);
    EXPECT_EQ(m->answers[0].owner, N("www.example.com"));
    EXPECT_EQ(m->answers[0].record.type(), TYPE_CNAME);
    EXPECT_EQ(m->answers[0].record.ttl(), 300u);
    // On the wire this is web and a pointer to 16, so labels before and behind a pointer have to
    // be joined.
    EXPECT_EQ(m->answers[0].record.target(), N("web.example.com"));
    // This owner is a pointer to 45, into the data of the record before it.
    EXPECT_EQ(m->answers[1], rrA("web.example.com", "93.184.216.34"));
    ASSERT_EQ(m->authority.size(), 1u);
    EXPECT_EQ(m->authority[0].owner, N("example.com"));
    EXPECT_EQ(m->authority[0].record.target(), N("ns1.example.com"));
    EXPECT_EQ(m->authority[0].record.ttl(), 86400u);
    ASSERT_EQ(m->additional.size(), 2u);
    EXPECT_EQ(m->additional[0], rrA("ns1.example.com", "192.0.2.53", 86400));
    EXPECT_EQ(m->additional[1].owner, N("ns1.example.com"));
    EXPECT_EQ(m->additional[1].record.ipv6().str(), "2001:db8::53");
}

TEST(ParseMessage, EveryDataForm) {
    DnsMessage want = everyType();
    // Written without any compression, as a plain writer would.
    Wire w;
    // 0x8580 is QR 0x8000, AA 0x0400, RD 0x0100 and RA 0x0080, the flags that everyType sets.
    w.header(0x4242, 0x8580, 1, unsigned(want.answers.size()), 0, 1);
    w.name("example.com").u16(TYPE_ANY).u16(CLASS_IN);
    w.name("example.com").rr(TYPE_A, CLASS_IN, 300).bytes({192, 0, 2, 1}).end();
    for (u16 t : {TYPE_NS, TYPE_MD, TYPE_MF, TYPE_CNAME, TYPE_MB, TYPE_MG, TYPE_MR, TYPE_PTR})
        w.name("example.com").rr(t, CLASS_IN, 3600).name("host.example.com").end();
    w.name("example.com")
        .rr(TYPE_SOA, CLASS_IN, 3600)
        .name("ns1.example.com")
        .name("hostmaster.example.com");
    w.u32(2024010101).u32(7200).u32(900).u32(1209600).u32(300).end();
    w.name("example.com")
        .rr(TYPE_MINFO, CLASS_IN, 60)
        .name("admin.example.com")
        .name("errors.example.com")
        .end();
    w.name("example.com").rr(TYPE_MX, CLASS_IN, 60).u16(10).name("mail.example.com").end();
    w.name("example.com")
        .rr(TYPE_TXT, CLASS_IN, 60)
        .cstr("v=spf1 -all")
        .cstr("")
        .cstr(std::string(255, 'z'))
        .end();
    w.name("example.com").rr(TYPE_AAAA, CLASS_IN, 60);
    w.bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).end();
    w.name("_sip._udp.example.com")
        .rr(TYPE_SRV, CLASS_IN, 60)
        .u16(10)
        .u16(60)
        .u16(5060)
        .name("sip.example.com")
        .end();
    w.name("example.com").rr(TYPE_HINFO, CLASS_IN, 60).bytes({3, 'P', 'C', '1', 2, 'O', 'S'}).end();
    w.name("example.com").rr(65000, 42, 60).bytes({0xc0, 0x0c, 0xff}).end();
    w.name("example.com").rr(TYPE_NONE, CLASS_IN, 0).end();
    // The zero byte is the root owner of the OPT record.
    w.u8(0).rr(TYPE_OPT, 1232, 0).end();
    auto m = parse(w);
    ASSERT_TRUE(m);
    // everyType leaves the counts at 0 while the parser keeps those of the header, so they are set
    // here before whole messages are compared. The authority count is 0 on both sides.
    want.qdCount = 1;
    want.anCount = u16(want.answers.size());
    want.arCount = 1;
    ASSERT_EQ(m->answers.size(), want.answers.size());
    // Compared one at a time so that a failure shows the index of the record; the comparison after
    // it covers the rest of the message.
    for (size_t i = 0; i < want.answers.size(); i++) EXPECT_EQ(m->answers[i], want.answers[i]) << i;
    EXPECT_EQ(*m, want);
}

TEST(ParseMessage, KeepsLabelsAsReceived) {
    Wire w;
    w.header(1, 0, 1, 0, 0, 0).name("WwW.ExAmPlE.cOm").u16(TYPE_A).u16(CLASS_IN);
    auto m = parse(w);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->questions[0].name.text(), "WwW.ExAmPlE.cOm.");
    // Any byte may stand in a label.
    Wire b;
    b.header(1, 0, 1, 0, 0, 0).u8(3).bytes({'a', 0, '.'}).u8(0).u16(TYPE_A).u16(CLASS_IN);
    m = parse(b);
    ASSERT_TRUE(m);
    // The label contains a zero byte, so the expected view needs its length of 3 given; a plain
    // literal would end after the a.
    EXPECT_EQ(m->questions[0].name.label(0), std::string_view("a\0.", 3));
    EXPECT_EQ(m->questions[0].name.text(), "a\\000\\..");
}

TEST(ParseMessage, AcceptedEdgeCases) {
    const std::string l63(63, 'x');
    struct Case {
        const char* what;
        std::function<Wire()> make;
        std::function<void(const DnsMessage&)> check;
    } cases[] = {
        {"header only, no question (the listener answers FORMERR)",
         [] { return Wire().header(7, 0x0100, 0, 0, 0, 0); },
         [](const DnsMessage& m) {
             EXPECT_TRUE(m.questions.empty());
             EXPECT_EQ(m.id, 7);
         }},
        {"labels summing to 255",
         [&] {
             // Four labels of 63 bytes and one of 3 give 4 * 63 + 3 = 255, the largest sum
             // parseName takes. Refused has the same name with one byte more.
             Wire w;
             w.header(1, 0, 1, 0, 0, 0)
                 .labels(l63 + "." + l63 + "." + l63 + "." + l63 + ".abc")
                 .u8(0);
             return w.u16(TYPE_A).u16(CLASS_IN);
         },
         [](const DnsMessage& m) { EXPECT_EQ(m.questions[0].name.labelSum(), 255u); }},
        {"a pointer to a later offset",
         [] {
             // The question is a pointer, a type and a class, 6 bytes from 12, which puts the
             // owner at 18. A parser that allowed only backward pointers would fail here.
             Wire w;
             w.header(1, 0x8180, 1, 1, 0, 0)
                 .ptr(18)
                 .u16(TYPE_A)
                 .u16(CLASS_IN);  // the owner below, at 18
             return w.name("example.com").rr(TYPE_A, CLASS_IN, 60).bytes({1, 2, 3, 4}).end();
         },
         [](const DnsMessage& m) {
             EXPECT_EQ(m.questions[0].name, N("example.com"));
             EXPECT_EQ(m.answers[0].owner, N("example.com"));
         }},
        {"a chain of pointers, each after a label",
         [] {
             Wire w;
             w.header(1, 0x8180, 1, 2, 0, 0)
                 .name("c.d")
                 .u16(TYPE_A)
                 .u16(CLASS_IN);  // c at 12, d at 14
             w.labels("b").ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 1, 1, 1}).end();  // b at 21
             // The owner reads a, jumps to 21 for b and then to 12 for c and d. The position must
             // still go on behind the first pointer, or the type would be read from the wrong
             // bytes.
             return w.labels("a").ptr(21).rr(TYPE_A, CLASS_IN, 1).bytes({2, 2, 2, 2}).end();
         },
         [](const DnsMessage& m) { EXPECT_EQ(m.answers[1].owner, N("a.b.c.d")); }},
        {"a pointer to a pointer",
         [] {
             // The question fills bytes 12 to 20, the owner's pointer 21 and 22, and the fixed
             // fields 23 to 32. The CNAME data at 33 is thus nothing but a pointer, and the second
             // answer's owner points to it.
             Wire w;
             w.header(1, 0x8180, 1, 2, 0, 0).name("e.f").u16(TYPE_A).u16(CLASS_IN);
             w.ptr(12).rr(TYPE_CNAME, CLASS_IN, 1).ptr(12).end();  // the pointer at 33
             return w.ptr(33).rr(TYPE_A, CLASS_IN, 1).bytes({1, 1, 1, 1}).end();
         },
         [](const DnsMessage& m) { EXPECT_EQ(m.answers[1].owner, N("e.f")); }},
        {"TXT of no string",
         [] {
             return Wire().header(1, 0x8180, 0, 1, 0, 0).name("t").rr(TYPE_TXT, CLASS_IN, 1).end();
         },
         [](const DnsMessage& m) { EXPECT_TRUE(m.answers[0].record.txt().empty()); }},
        {"an SOA name pointing into the header",
         [] {
             // Byte 11 is the low half of the additional count, 0 in this message, so it reads as
             // the root name. parseName does not keep pointers out of the header.
             Wire w;
             w.header(1, 0x8180, 0, 1, 0, 0)
                 .name("z")
                 .rr(TYPE_SOA, CLASS_IN, 1)
                 .u8(0)
                 .ptr(11);  // byte 11 is 0
             return w.u32(1).u32(2).u32(3).u32(4).u32(5).end();
         },
         [](const DnsMessage& m) {
             // The five numbers follow a root name of one byte and a pointer of two; a wrong step
             // over either would shift minimum.
             EXPECT_TRUE(m.answers[0].record.soa().rname.isRoot());
             EXPECT_EQ(m.answers[0].record.soa().minimum, 5u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wire w = c.make();
        auto m = parse(w);
        ASSERT_TRUE(m);
        c.check(*m);
    }
}

TEST(ParseMessage, Refused) {
    const std::string l63(63, 'x');
    auto q = [](unsigned an) {  // one question (example.com at 12), `an` answers announced
        Wire w;
        // The question takes 13 + 4 bytes, so whatever a case appends starts at 29, and with a
        // pointer as owner the first record's data starts at 41.
        w.header(1, 0x8180, 1, an, 0, 0).name("example.com").u16(TYPE_A).u16(CLASS_IN);
        return w;
    };
    struct Case {
        const char* what;
        std::function<Wire()> make;
    } cases[] = {
        {"11 bytes",
         [] {
             Wire w = Wire().header(1, 0, 0, 0, 0, 0);
             w.b.pop_back();
             return w;
         }},
        {"a question announced, none there", [] { return Wire().header(1, 0, 1, 0, 0, 0); }},
        {"question without type and class",
         [] { return Wire().header(1, 0, 1, 0, 0, 0).name("a.b"); }},
        {"question with half its type and class",
         [] { return Wire().header(1, 0, 1, 0, 0, 0).name("a.b").u16(1); }},
        {"two questions",
         [] {
             Wire w;
             // Both questions are complete, so the count alone is the ground for refusing.
             w.header(1, 0, 2, 0, 0, 0).name("a.b").u16(1).u16(1);
             return w.name("c.d").u16(1).u16(1);
         }},
        {"two questions announced, one present",
         [] { return Wire().header(1, 0, 2, 0, 0, 0).name("a.b").u16(1).u16(1); }},
        {"length byte 64",
         [] {
             // Values from 64 to 191 are neither a label's length nor the start of a pointer. The
             // 64 bytes that follow would fill such a label, so a parser that took the byte for a
             // length would get through.
             Wire w;
             w.header(1, 0, 1, 0, 0, 0).u8(64).text(std::string(64, 'a')).u8(0);
             return w.u16(1).u16(1);
         }},
        {"length byte 191",
         [] { return Wire().header(1, 0, 1, 0, 0, 0).u8(191).u8(0).u16(1).u16(1); }},
        {"label past the end", [] { return Wire().header(1, 0, 1, 0, 0, 0).u8(10).text("abc"); }},
        {"no terminating zero",
         [] { return Wire().header(1, 0, 1, 0, 0, 0).labels("example.com"); }},
        {"pointer without its second byte",
         [] { return Wire().header(1, 0, 1, 0, 0, 0).u8(0xc0); }},
        {"pointer to itself", [] { return Wire().header(1, 0, 1, 0, 0, 0).ptr(12).u16(1).u16(1); }},
        {"two pointers pointing at each other",
         [] { return Wire().header(1, 0, 1, 0, 0, 0).ptr(14).ptr(12).u16(1).u16(1); }},
        {"a label, then a pointer back to it",
         [] { return Wire().header(1, 0, 1, 0, 0, 0).labels("a").ptr(12).u16(1).u16(1); }},
        {"pointer past the end",
         [] { return Wire().header(1, 0, 1, 0, 0, 0).ptr(0x3fff).u16(1).u16(1); }},
        {"labels summing to 256",
         [&] {
             // 4 * 63 + 4 = 256, one more than parseName takes.
             Wire w;
             w.header(1, 0, 1, 0, 0, 0)
                 .labels(l63 + "." + l63 + "." + l63 + "." + l63 + ".abcd")
                 .u8(0);
             return w.u16(1).u16(1);
         }},
        {"labels summing to 256 across a pointer",
         [&] {
             // The question's name sums to 255 and passes. The answer's owner puts q before a
             // pointer to it, which makes 256, so the sum has to run on across pointers.
             Wire w;
             w.header(1, 0, 1, 1, 0, 0)
                 .labels(l63 + "." + l63 + "." + l63 + "." + l63 + ".abc")
                 .u8(0);
             w.u16(1).u16(1);
             return w.labels("q").ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3, 4}).end();
         }},
        {"one byte after the last record",
         [&] {
             return q(1).ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3, 4}).end().u8(0);
         }},
        {"one byte after the question", [&] { return q(0).u8(0); }},
        {"more answers announced than present",
         [&] {
             // The second owner is looked for at the very end of the message, where parseName
             // finds no byte.
             return q(2).ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3, 4}).end();
         }},
        {"record header cut short", [&] { return q(1).ptr(12).u16(1).u16(1).u32(1).u8(0); }},
        {"RDLENGTH past the end",
         [&] {
             // The data has 2 bytes but RDLENGTH says 4, more than the message has left.
             return q(1).ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2}).rdlength(4);
         }},
        {"A with RDLENGTH 0", [&] { return q(1).ptr(12).rr(TYPE_A, CLASS_IN, 1).end(); }},
        {"A with RDLENGTH 3",
         [&] {
             return q(1).ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3}).end();
         }},
        {"A with RDLENGTH 5",
         [&] {
             // Four bytes are read and one is left over, so the position stops short of the data's
             // end.
             return q(1).ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3, 4, 5}).end();
         }},
        {"AAAA with RDLENGTH 15",
         [&] { return q(1).ptr(12).rr(TYPE_AAAA, CLASS_IN, 1).text(std::string(15, 'a')).end(); }},
        {"AAAA with RDLENGTH 17",
         [&] { return q(1).ptr(12).rr(TYPE_AAAA, CLASS_IN, 1).text(std::string(17, 'a')).end(); }},
        {"SRV with RDLENGTH 5",
         [&] {
             return q(1).ptr(12).rr(TYPE_SRV, CLASS_IN, 1).bytes({0, 1, 0, 2, 0}).end();
         }},
        {"SRV without target",
         [&] { return q(1).ptr(12).rr(TYPE_SRV, CLASS_IN, 1).u16(1).u16(2).u16(3).end(); }},
        {"MX with RDLENGTH 1", [&] { return q(1).ptr(12).rr(TYPE_MX, CLASS_IN, 1).u8(0).end(); }},
        {"TXT string running past RDLENGTH",
         [&] { return q(1).ptr(12).rr(TYPE_TXT, CLASS_IN, 1).u8(5).text("abc").end(); }},
        {"TXT string running past RDLENGTH into the next record",
         [&] {
             // The 5 bytes the string asks for do exist, because another record follows. Only the
             // bound set by RDLENGTH refuses them.
             Wire w = q(2).ptr(12).rr(TYPE_TXT, CLASS_IN, 1).u8(5).text("abc").end();
             return w.ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3, 4}).end();
         }},
        {"NS data longer than its name",
         [&] { return q(1).ptr(12).rr(TYPE_NS, CLASS_IN, 1).name("ns.a").u8(0).end(); }},
        {"a record hidden in the data of another",
         [&] {
             // The name takes 6 of the 22 data bytes and the rest is a complete A record. As two
             // answers are announced, a parser that went on from the end of the name, not from
             // RDLENGTH, would find the message whole.
             Wire w = q(2).ptr(12).rr(TYPE_NS, CLASS_IN, 1).name("ns.a");
             return w.ptr(12).u16(TYPE_A).u16(CLASS_IN).u32(1).u16(4).bytes({1, 2, 3, 4}).end();
         }},
        {"NS name running past RDLENGTH",
         [&] {
             // RDLENGTH 3 ends inside a name of 6 bytes. The name itself reads well, so the
             // refusal has to come from the position having passed the data's end.
             Wire w = q(2).ptr(12).rr(TYPE_NS, CLASS_IN, 1).name("ns.a").rdlength(3);
             return w.ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3, 4}).end();
         }},
        {"NS with RDLENGTH 0 before a record",
         [&] {
             // Without data, parseName reads the next record's owner instead. That is a valid
             // pointer, so the call succeeds and leaves the position 2 bytes past the data's end.
             Wire w = q(2).ptr(12).rr(TYPE_NS, CLASS_IN, 1).end();
             return w.ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3, 4}).end();
         }},
        {"SOA one byte short",
         [&] {
             // After the two pointers come 4 * 4 + 2 + 1 = 19 bytes, where the five numbers need
             // 20.
             Wire w = q(1).ptr(12).rr(TYPE_SOA, CLASS_IN, 1).ptr(12).ptr(12);
             return w.u32(1).u32(2).u32(3).u32(4).u16(5).u8(0).end();
         }},
        {"SOA first name past RDLENGTH",
         [&] {
             // The first name takes 6 bytes against an RDLENGTH of 2. The bytes of a whole SOA are
             // there, so running out of message cannot be what refuses it.
             Wire w = q(1).ptr(12).rr(TYPE_SOA, CLASS_IN, 1).name("ns.a").rdlength(2);
             return w.name("h.a").u32(1).u32(2).u32(3).u32(4).u32(5);
         }},
        {"MINFO with one name",
         [&] { return q(1).ptr(12).rr(TYPE_MINFO, CLASS_IN, 1).ptr(12).end(); }},
        {"length byte 64 inside a data name",
         [&] {
             return q(1)
                 .ptr(12)
                 .rr(TYPE_CNAME, CLASS_IN, 1)
                 .u8(64)
                 .text(std::string(64, 'a'))
                 .u8(0)
                 .end();
         }},
        {"pointer loop inside a data name",
         [&] {
             Wire w = q(1).ptr(12).rr(TYPE_CNAME, CLASS_IN, 1);
             // This is 41, the place where the pointer itself is then written, so it leads to
             // itself.
             unsigned at = unsigned(w.size());
             return w.ptr(at).end();
         }},
        {"type 0 with data", [&] { return q(1).ptr(12).rr(TYPE_NONE, CLASS_IN, 1).u8(0).end(); }},
        {"a forwarding record (only inside the program)",
         [&] { return q(1).ptr(12).rr(TYPE_FWD, CLASS_IN, 1).end(); }},
        {"a nonexistence mark (only inside the program)",
         [&] { return q(1).ptr(12).rr(TYPE_NXDOMAIN, CLASS_IN, 1).end(); }},
        {"a bad record in the additional section",
         [&] {
             Wire w;
             // The question is sound and the fault lies in the last section; even so nothing of
             // the message may be returned.
             w.header(1, 0x8180, 1, 0, 0, 1).name("example.com").u16(TYPE_A).u16(CLASS_IN);
             return w.ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3}).end();
         }},
    };
    for (const Case& c : cases) {
        Wire w = c.make();
        EXPECT_FALSE(parse(w)) << c.what;
    }
    // The same messages made whole parse: the table breaks only what it names.
    EXPECT_TRUE(parse(q(1).ptr(12).rr(TYPE_A, CLASS_IN, 1).bytes({1, 2, 3, 4}).end()));
    EXPECT_TRUE(parse(q(1).ptr(12).rr(TYPE_NS, CLASS_IN, 1).name("ns.a").end()));
    EXPECT_TRUE(parse(q(1).ptr(12).rr(TYPE_NONE, CLASS_IN, 1).end()));
}

TEST(ParseName, PointersPerNameAreBounded) {
    // The question's name is a pointer into a chain of pointers kept in the
    // raw data of the answer, each to the next, the last to a zero byte.
    auto chain = [](unsigned pointers) {
        Wire w;
        // The question fills 12 to 17, the owner z takes 3 bytes and the fixed fields 10, which
        // gives 31.
        w.header(1, 0x8180, 1, 1, 0, 0).ptr(31).u16(TYPE_A).u16(CLASS_IN);
        w.name("z").rr(99, CLASS_IN, 1);  // the data starts at 31
        // The question's own pointer is the first, so the loop adds one fewer than asked for. For
        // 256 the last one stands at 539 and points to 541, where the zero byte is.
        for (unsigned i = 1; i < pointers; i++) w.ptr(31 + 2 * i);
        return w.u8(0).end();
    };
    // One pointer for each of 255 labels and one more is the most a writer
    // makes; a longer chain is taken for a loop.
    auto m = parse(chain(256));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->questions[0].name.isRoot());
    EXPECT_FALSE(parse(chain(257)));
}

TEST(ParseName, CursorStopsAfterThePointerOrTheZero) {
    Wire w;
    w.header(0, 0, 0, 0, 0, 0).name("a.b");  // 12..16
    w.labels("c").ptr(12).u16(0xbeef);       // 17..20, then two other bytes
    DnsName n;
    size_t cursor = 12;
    ASSERT_TRUE(parseName(w.data(), w.size(), cursor, n));
    EXPECT_EQ(cursor, 17u);
    EXPECT_EQ(n, N("a.b"));
    cursor = 17;
    // n still holds a.b and must be replaced, not added to. The name jumps back to 12, yet the
    // cursor has to end at 21, behind its own pointer, and not at 17, where the bytes it jumped to
    // end.
    ASSERT_TRUE(parseName(w.data(), w.size(), cursor, n));
    EXPECT_EQ(cursor, 21u);
    EXPECT_EQ(n, N("c.a.b"));
    cursor = w.size();  // nothing at the cursor
    EXPECT_FALSE(parseName(w.data(), w.size(), cursor, n));
}

// ------------------------------------------------------------------ composing

TEST(ComposeMessage, CompressesLikeARealServer) {
    Wire w = realAnswer();
    auto m = parse(w);
    ASSERT_TRUE(m);
    vo::bytes out;
    // The message has 129 bytes, so the limit of 512 cuts nothing and no line is printed.
    EXPECT_EQ(composed(*m, out, 512), "");
    EXPECT_EQ(out, w.b);  // the same pointers at the same offsets
    EXPECT_FALSE(m->flag(FLAG_TC));
}

TEST(ComposeMessage, EveryDataFormRoundTrips) {
    DnsMessage m = everyType();
    vo::bytes out;
    EXPECT_EQ(composed(m, out, 4096), "");
    // composeMessage has put the written counts into m, which is why the parsed copy can be
    // compared with m itself below.
    EXPECT_EQ(m.qdCount, 1);
    EXPECT_EQ(m.anCount, m.answers.size());
    EXPECT_EQ(m.nsCount, 0);
    EXPECT_EQ(m.arCount, 1);
    auto back = parseMessage(out.data(), out.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    // Names inside record data (NS, PTR, SOA, MINFO, MX, SRV, ...) share the
    // one compression list: "example" stands once, every other example.com
    // is a pointer.
    EXPECT_EQ(count(out,
                    "\x07"
                    "example"),
              1u);
    // The length byte 4 is part of the search, so the label hostmaster in the SOA data, which
    // starts with a 10, does not count.
    EXPECT_EQ(count(out,
                    "\x04"
                    "host"),
              1u);  // eight records name host.example.com
    // Raw data holding what looks like a pointer stays raw.
    EXPECT_EQ(count(out, "\xc0\x0c\xff"), 1u);
}

TEST(ComposeMessage, CompressionIsByteExact) {
    DnsMessage m;
    m.answers.push_back(rrA("WWW.Example.COM", "1.1.1.1"));
    m.answers.push_back(rrA("www.example.com", "2.2.2.2"));
    m.answers.push_back(rrA("www.example.com", "3.3.3.3"));
    m.answers.push_back(rrA("mail.Example.COM", "4.4.4.4"));
    vo::bytes out;
    composed(m, out, 512);
    // Two full names (17 bytes each), then a pointer, then "mail" and a
    // pointer to "Example.COM"; each record 14 bytes more.
    EXPECT_EQ(out.size(), 12u + (17 + 14) * 2 + (2 + 14) + (5 + 2 + 14));
    // The third record starts at 12 + 2 * 31 = 74. Its pointer must lead to 43, the second name,
    // since the first one at 12 has other letter case.
    EXPECT_EQ(out[12 + 31 * 2], 0xc0);
    EXPECT_EQ(out[12 + 31 * 2 + 1], 12 + 31);  // the second name's offset
    auto back = parseMessage(out.data(), out.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answers, m.answers);
}

TEST(ComposeMessage, NoPointersToOffsetsPast3fff) {
    DnsMessage m;
    // 70 strings of 255 bytes: what follows lies past offset 0x4000.
    m.answers.push_back(rrTxt("early.example.com", DnsTxt(70, std::string(255, 't'))));
    m.answers.push_back(rrA("late.test", "1.1.1.1"));
    m.answers.push_back(rrA("late.test", "2.2.2.2"));
    m.answers.push_back(rrA("early.example.com", "3.3.3.3"));
    m.answers.push_back(rrA("x.example.com", "4.4.4.4"));
    vo::bytes out;
    composed(m, out, 0xfffe);
    // The owner takes 6 + 8 + 4 + 1 = 19 bytes, the fixed fields 10, and each string 255 and its
    // length byte. That makes 17961, well past 16384.
    const size_t first = 12 + 19 + 10 + 70 * 256;  // after the TXT record
    ASSERT_GT(first, 0x4000u);
    const size_t late = 11 + 14;             // "late.test" in full and the A record
    EXPECT_EQ(out[first], 4);                // "late" written out
    EXPECT_EQ(out[first + late], 4);         // ... and again: its first place is past 0x3fff
    EXPECT_EQ(out[first + 2 * late], 0xc0);  // early.example.com: a pointer to 12
    EXPECT_EQ(out[first + 2 * late + 1], 12);
    EXPECT_EQ(out[first + 2 * late + 16], 1);  // "x", then a pointer to "example" at 18
    EXPECT_EQ(out[first + 2 * late + 18], 0xc0);
    EXPECT_EQ(out[first + 2 * late + 19], 18);
    EXPECT_EQ(out.size(), first + 2 * late + 16 + 4 + 14);
    auto back = parseMessage(out.data(), out.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answers, m.answers);
}

TEST(ComposeMessage, ManyDistinctNamesStillCompress) {
    // Far more suffixes than the compression list holds at first.
    DnsMessage m;
    // The second round repeats all 300 names, and each must still be found after the table has
    // grown. There are 302 suffixes: the 300 full names, example.com and com. Starting with 64
    // slots, the table doubles four times, to 1024.
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 300; i++)
            m.answers.push_back(rrA(("h" + std::to_string(i) + ".example.com").c_str(), "1.2.3.4"));
    vo::bytes out;
    composed(m, out, 0xfffe);
    // First round: "hN" and a pointer to example.com (the first name in
    // full); second round: one pointer each.
    size_t firstRound = (1 + 2 + 1 + 7 + 1 + 3 + 1 + 14) + 9 * (3 + 2 + 14) + 90 * (4 + 2 + 14) +
                        200 * (5 + 2 + 14);
    // This comes to 11013 bytes, below 0x4000, so a pointer can reach every name in the message.
    EXPECT_EQ(out.size(), 12 + firstRound + 300 * (2 + 14));
    auto back = parseMessage(out.data(), out.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answers, m.answers);
}

TEST(ComposeMessage, TruncatesWholeRecordsAndSetsTc) {
    DnsMessage base;
    base.id = 0x99;
    base.flags = FLAG_QR | FLAG_RD | FLAG_RA;
    base.questions.push_back({N("example.com"), TYPE_A, CLASS_IN});  // 12 + 17 = 29
    for (int i = 1; i <= 5; i++)
        base.answers.push_back(rrA("example.com", ("192.0.2." + std::to_string(i)).c_str()));
    base.authority.push_back(rrName("example.com", TYPE_NS, "ns1.example.com"));  // 18 bytes
    base.authority.push_back(rrName("example.com", TYPE_NS, "ns2.example.com"));
    base.additional.push_back(rrA("ns1.example.com", "192.0.2.53"));  // 16 bytes
    base.additional.push_back(rrA("ns2.example.com", "192.0.2.54"));
    // Whole: 29 + 5 * 16 = 109, + 2 * 18 = 145, + 2 * 16 = 177 bytes.
    struct Case {
        size_t limit;
        u16 qd, an, ns, ar;
        size_t length;
        const char* log;
    } cases[] = {
        {512, 1, 5, 2, 2, 177, ""},
        {177, 1, 5, 2, 2, 177, ""},
        {176, 1, 5, 2, 1, 161, "additional truncated\n"},
        {144, 1, 5, 1, 0, 127, "authority truncated\n"},
        {120, 1, 5, 0, 0, 109, "authority truncated\n"},
        {64, 1, 2, 0, 0, 61, "answers truncated\n"},
        {28, 0, 0, 0, 0, 12, "questions truncated (!!!)\n"},
        {12, 0, 0, 0, 0, 12, "questions truncated (!!!)\n"},
    };
    // The limits sit next to the edges. 177 just holds everything and 176 loses the last record;
    // with 144 the second NS record would end at 145; with 64 a third answer would end at 77; with
    // 28 even the question, which ends at 29, is dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // A fresh copy for each case, as composeMessage changes the counts and may set TC.
        DnsMessage m = base;
        vo::bytes out;
        EXPECT_EQ(composed(m, out, c.limit), c.log);
        EXPECT_EQ(out.size(), c.length);
        // A line is printed exactly when something is cut, so the expected text also tells whether
        // TC must be set.
        bool cut = *c.log != 0;
        EXPECT_EQ(m.flag(FLAG_TC), cut);
        EXPECT_EQ(m.qdCount, c.qd);
        EXPECT_EQ(m.anCount, c.an);
        EXPECT_EQ(m.nsCount, c.ns);
        EXPECT_EQ(m.arCount, c.ar);
        auto back = parseMessage(out.data(), out.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->flags, cut ? (base.flags | FLAG_TC) : base.flags);
        EXPECT_EQ(back->questions.size(), c.qd);
        // What remains of a section is its beginning, in the same order and without gaps.
        EXPECT_EQ(back->answers,
                  std::vector<DnsRR>(base.answers.begin(), base.answers.begin() + c.an));
        EXPECT_EQ(back->authority,
                  std::vector<DnsRR>(base.authority.begin(), base.authority.begin() + c.ns));
        EXPECT_EQ(back->additional,
                  std::vector<DnsRR>(base.additional.begin(), base.additional.begin() + c.ar));
    }
}

TEST(ComposeMessage, NeverWritesPastTheLimit) {
    DnsMessage whole = everyType();
    vo::bytes full;
    composed(whole, full, 4096);
    // Goes through each length from the bare header to the whole message, so the cut falls on
    // every byte of every record once.
    for (size_t limit = 12; limit <= full.size(); limit++) {
        DnsMessage m = everyType();
        // The buffer is 64 bytes longer than the whole message and filled with a pattern, so a
        // write beyond the limit changes a byte that the loop below looks at.
        vo::bytes buf(full.size() + 64, 0xa5);
        testing::internal::CaptureStdout();
        size_t n = composeMessage(m, buf.data(), limit);
        testing::internal::GetCapturedStdout();
        ASSERT_LE(n, limit);
        for (size_t i = limit; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xa5) << "limit " << limit;
        // parseMessage refuses leftover bytes and short records, so this shows that a cut leaves
        // no part of an item behind.
        auto back = parseMessage(buf.data(), n);
        ASSERT_TRUE(back) << "limit " << limit;
        EXPECT_EQ(back->flag(FLAG_TC), limit < full.size()) << "limit " << limit;
        // The flags need no change, because composeMessage has already set TC in m itself. The
        // sections still hold every record and are shortened to the counts written.
        DnsMessage want = m;  // the sections as far as they were written
        want.questions.resize(m.qdCount);
        want.answers.resize(m.anCount);
        want.authority.resize(m.nsCount);
        want.additional.resize(m.arCount);
        EXPECT_EQ(*back, want) << "limit " << limit;
    }
}

TEST(ComposeMessage, Txt256IsNeverWritten) {
    DnsMessage m;
    m.answers.push_back(rrA("example.com", "192.0.2.1"));
    // The first string would fit, but a record is written whole or not at all, so "fine" must not
    // remain in the output either.
    m.answers.push_back(rrTxt("example.com", {"fine", std::string(256, 'x')}));
    m.answers.push_back(rrA("example.com", "192.0.2.2"));
    m.additional.push_back(rrA("other.example.com", "192.0.2.3"));
    vo::bytes out;
    EXPECT_EQ(composed(m, out, 4096), "answers truncated\n");
    EXPECT_EQ(m.anCount, 1);
    EXPECT_EQ(m.arCount, 0);
    EXPECT_TRUE(m.flag(FLAG_TC));
    // The header, an owner of 13 bytes and 14 more for the first A record. The records after the
    // TXT would fit but are left out, since writing stops at the first failure.
    EXPECT_EQ(out.size(), 12u + 13 + 14);
}

TEST(ComposeMessage, NamesWithoutWireFormAreNotWritten) {
    // A loose text name may hold more label bytes than a wire name can.
    std::string longText;
    // Five labels of 60 bytes: each is short enough by itself, and only their sum of 300 goes over
    // 255.
    for (int i = 0; i < 5; i++) longText += std::string(60, 'a' + i) + ".";
    auto longName = nameFromTextLoose(longText);
    ASSERT_TRUE(longName);
    ASSERT_EQ(longName->labelSum(), 300u);
    DnsMessage m;
    m.answers.push_back(rrA("example.com", "192.0.2.1"));
    m.answers.push_back({N("example.com"), DnsRecord(TYPE_CNAME, CLASS_IN, 60)});
    m.answers.back().record.target() = *longName;
    vo::bytes out;
    EXPECT_EQ(composed(m, out, 4096), "answers truncated\n");
    EXPECT_EQ(m.anCount, 1);
    // The owner and the fixed fields were already written when the target failed. The message
    // parses only if the position was set back to where that record began.
    EXPECT_TRUE(parseMessage(out.data(), out.size()));
}

TEST(ComposeMessage, RawDataOver65535IsNotWritten) {
    DnsMessage m;
    m.answers.push_back({N("big"), DnsRecord(99, CLASS_IN, 1)});
    m.answers.back().record.raw().assign(65536, 0);
    vo::bytes out;
    // The record would end at 12 + 5 + 10 + 65536 = 65563, inside the limit of 70000. So it is the
    // 16-bit RDLENGTH that refuses it, at one byte too many.
    EXPECT_EQ(composed(m, out, 70000), "answers truncated\n");
    EXPECT_EQ(out.size(), 12u);
}

TEST(ComposeMessageDeathTest, LimitBelowTheHeaderEndsTheProgram) {
    // In this style the death test runs in a newly started copy of the test program, not just in a
    // forked child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DnsMessage m;
    vo::bytes buf(12, 0);
    // The writing position starts at 12, already above the limit of 8, and there is nothing to
    // write. The program's message goes to standard output while EXPECT_EXIT looks at standard
    // error, hence the empty pattern.
    EXPECT_EXIT(composeMessage(m, buf.data(), 8), testing::KilledBySignal(SIGABRT), "");
}

// ------------------------------------------------------------------ printers

TEST(MessageText, Printer) {
    Wire w = realAnswer();
    auto m = parse(w);
    ASSERT_TRUE(m);
    EXPECT_EQ(questionText(m->questions[0]), "www.example.com.:A:IN");
    EXPECT_EQ(recordText(m->answers[1]), "<web.example.com.:A:300=93.184.216.34>");
    EXPECT_EQ(messageText(*m),
              "id:1a2b rd:1 tc:0 aa:0 qr:1 ra:1 QUERY 'no error'\n"
              "question: www.example.com.:A:IN\n"
              "answer:\n"
              "<www.example.com.:CNAME:300=web.example.com.>\n"
              "<web.example.com.:A:300=93.184.216.34>\n"
              "authority:\n"
              "<example.com.:NS:86400=ns1.example.com.>\n"
              "additional:\n"
              "<ns1.example.com.:A:86400=192.0.2.53>\n"
              "<ns1.example.com.:AAAA:86400=2001:db8::53>\n");

    DnsMessage odd;
    odd.id = 7;
    // The Z bits lie just above the four rcode bits, so 0x50 is printed as 5 at the end of the
    // line.
    odd.flags = FLAG_AA | FLAG_TC | 0x50;  // Z bits 5
    odd.setOpcode(OPCODE_STATUS);
    odd.setRcode(RCODE_REFUSED);
    EXPECT_EQ(odd.opcode(), 2u);
    EXPECT_EQ(odd.rcode(), 5u);
    EXPECT_EQ(messageText(odd), "id:7 rd:0 tc:1 aa:1 qr:0 ra:0 STATUS 'refused' 5\n");
    // 9 and 11 have no name and are printed as numbers. Setting them must replace the old opcode
    // and rcode and leave TC and AA alone; once the Z bits are cleared, the number at the end of
    // the line goes too.
    odd.setOpcode(9);
    odd.setRcode(11);
    odd.flags &= u16(~Z_MASK);
    EXPECT_EQ(messageText(odd), "id:7 rd:0 tc:1 aa:1 qr:0 ra:0 UNKNOWN (9) 'UNKNOWN (11)'\n");
}
