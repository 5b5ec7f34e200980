// The codec against a DNS library nobody here wrote, python3-dnspython,
// both ways: messages dnspython writes (compression, every typed record,
// types kept as data, EDNS, NXDOMAIN, queries) parse here to the content
// dnspython itself reads back, and messages composed here (compressed,
// truncated) parse in dnspython to the content they were composed from.
// The dnspython side is tests/oracles/dnsmessages.py; the tests
// are skipped when /usr/bin/python3 lacks dnspython.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dns_message.h"
#include "vo/testing/oracle.h"

namespace {

using vo::u8;

// One path serves the probe and both helper runs, so the interpreter checked for dnspython is also
// the one that runs the helper.
const char* const PYTHON = "/usr/bin/python3";

std::string helperPath() { return vo::test::sourcePath("tests/oracles/dnsmessages.py"); }

// The access() check comes first, so no shell is started when the interpreter is missing. system()
// gives 0 only for a child that exits with status 0, so a failed import makes the tests skip
// rather than fail.
bool haveDnspython() {
    std::string cmd = std::string(PYTHON) + " -c 'import dns.message' >/dev/null 2>&1";
    return access(PYTHON, X_OK) == 0 && system(cmd.c_str()) == 0;
}

// Returns what the command wrote to stdout; its stderr is not captured. A non-zero exit is
// recorded as a test failure, yet the output so far is still returned, and a failed popen gives an
// empty string. The callers turn both into a clear failure by checking the number of blocks.
std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Called after the pipe is read to its end, so the child cannot be stuck on a full pipe while
    // pclose() waits for it.
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

// The newline that ends the text yields no extra entry, while an empty line in the middle is kept
// as an empty string.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Two lower-case digits per byte. The result is compared as text with the helper's lines, so a
// change of case or spacing here breaks the comparison.
std::string hex(const u8* b, size_t n) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += h[b[i] >> 4];
        s += h[b[i] & 15];
    }
    return s;
}

// Expects pairs of hex digits: "00ff" gives the bytes 0 and 255. An odd last digit is dropped, and
// a pair that does not start with a number makes std::stoul throw.
std::vector<u8> unhex(const std::string& s) {
    std::vector<u8> b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(u8(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

// ---- the content lines (the same form as the helper's)

std::string labelText(std::string_view l) {
    std::string s;
    char t[8];
    // The unsigned type matters for bytes from 0x80 up: as a signed char 0xff would be widened and
    // printed as ffffffff instead of ff. A dot inside a label becomes \x2e, so it cannot be
    // mistaken for the dot between labels.
    for (unsigned char c : l) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
            c == '_') {
            s += char(c);
        } else {
            snprintf(t, sizeof t, "\\x%02x", c);
            s += t;
        }
    }
    return s;
}

std::string nameText(const DnsName& n) {
    if (n.isRoot()) return ".";
    std::string s;
    for (size_t e = 0; e != n.endEntry(); e = n.next(e)) s += labelText(n.label(e)) + ".";
    return s;
}

// The layout follows form(), not the type number, so all types that hold a single name share one
// case and a type kept as data prints as hex.
std::string dataText(const DnsRecord& r) {
    switch (r.form()) {
    // An empty result still leaves the space that content() puts before the data, so such a line
    // ends in a space. Raw data of length zero does the same.
    case DnsData::None: return "";
    case DnsData::Ipv4: return r.ipv4().str();
    // All 16 bytes in hex, which avoids depending on how each library shortens an IPv6 address.
    case DnsData::Ipv6: return hex(r.ipv6().addr().b.data(), 16);
    case DnsData::Name: return nameText(r.target());
    case DnsData::Soa: {
        const DnsSoa& s = r.soa();
        return nameText(s.mname) + " " + nameText(s.rname) + " " + std::to_string(s.serial) + " " +
               std::to_string(s.refresh) + " " + std::to_string(s.retry) + " " +
               std::to_string(s.expire) + " " + std::to_string(s.minimum);
    }
    case DnsData::Minfo: return nameText(r.minfo().rmailbx) + " " + nameText(r.minfo().emailbx);
    case DnsData::Mx: return std::to_string(r.mx().preference) + " " + nameText(r.mx().exchange);
    case DnsData::Srv: {
        const DnsSrv& s = r.srv();
        return std::to_string(s.priority) + " " + std::to_string(s.weight) + " " +
               std::to_string(s.port) + " " + nameText(s.target);
    }
    case DnsData::Txt: {
        std::string t;
        for (const std::string& s : r.txt()) {
            // A string adds at least its two quotes, so a non-empty t means that one was already
            // written, even when that string was empty: {"one", ""} gives "6f6e65" "".
            if (!t.empty()) t += ' ';
            t += "\"" + hex(reinterpret_cast<const u8*>(s.data()), s.size()) + "\"";
        }
        return t;
    }
    case DnsData::Raw: return hex(r.raw().data(), r.raw().size());
    }
    return "?";
}

// The content lines of a message, of its sections only as far as its
// counts go (after a composition: what was written).
std::vector<std::string> content(const DnsMessage& m) {
    char t[32];
    // The flags word includes the rcode in its low bits, so TC, AA and the rcode are all compared
    // through this one line.
    snprintf(t, sizeof t, "header %u %04x", unsigned(m.id), unsigned(m.flags));
    std::vector<std::string> v{t};
    // Both bounds are needed: a cut message has a count below the size of its vector, and a count
    // above the size must not read past the end.
    for (size_t i = 0; i < m.qdCount && i < m.questions.size(); i++) {
        const DnsQuestion& q = m.questions[i];
        v.push_back("q " + nameText(q.name) + " " + std::to_string(q.type) + " " + std::to_string(q.cls));
    }
    const std::pair<const char*, const std::vector<DnsRR>*> sections[] = {
        {"an", &m.answers}, {"ns", &m.authority}, {"ar", &m.additional}};
    const size_t counts[] = {m.anCount, m.nsCount, m.arCount};
    for (int s = 0; s < 3; s++) {
        const std::vector<DnsRR>& rrs = *sections[s].second;
        for (size_t i = 0; i < counts[s] && i < rrs.size(); i++) {
            const DnsRecord& r = rrs[i].record;
            v.push_back(std::string(sections[s].first) + " " + nameText(rrs[i].owner) + " " +
                        std::to_string(r.type()) + " " + std::to_string(r.cls()) + " " +
                        std::to_string(r.ttl()) + " " + dataText(r));
        }
    }
    return v;
}

// ---- messages composed here

DnsName N(const char* t) { return *nameFromText(t); }

// Sets everything but the data, which the caller fills through the accessor that fits the type.
DnsRR rec(const char* owner, vo::u16 type, vo::u32 ttl) {
    return DnsRR{N(owner), DnsRecord(type, dns::CLASS_IN, ttl)};
}

DnsRR a(const char* owner, const char* addr, vo::u32 ttl = 60) {
    DnsRR r = rec(owner, dns::TYPE_A, ttl);
    r.record.ipv4() = *vo::IPAddr::parse(addr);
    return r;
}

DnsRR named(const char* owner, vo::u16 type, const char* target, vo::u32 ttl = 60) {
    DnsRR r = rec(owner, type, ttl);
    r.record.target() = N(target);
    return r;
}

// The bytes are the record data exactly as on the wire, including any inner length bytes.
DnsRR raw(const char* owner, vo::u16 type, std::vector<u8> data) {
    DnsRR r = rec(owner, type, 30);
    r.record.raw() = std::move(data);
    return r;
}

// The limit is the room given to composeMessage. The message is not const because composing
// rewrites its counts and may set TC.
struct Sample {
    const char* name;
    DnsMessage msg;
    size_t limit;
};

// The order is part of the contract: the test takes the first sample as the compressed answer and
// the last as the truncated one. New samples belong between them.
std::vector<Sample> composedSamples() {
    std::vector<Sample> out;
    {
        DnsMessage m;
        m.id = 0xbeef;
        m.flags = dns::FLAG_QR | dns::FLAG_RD | dns::FLAG_RA;
        m.questions.push_back({N("www.example.com"), dns::TYPE_A, dns::CLASS_IN});
        m.answers.push_back(named("www.example.com", dns::TYPE_CNAME, "web.example.com", 300));
        for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) m.answers.push_back(a("web.example.com", ip));
        m.authority.push_back(named("example.com", dns::TYPE_NS, "ns1.example.com", 86400));
        m.authority.push_back(named("example.com", dns::TYPE_NS, "ns.other.example", 86400));
        m.additional.push_back(a("ns1.example.com", "198.51.100.1", 3600));
        out.push_back({"answer", m, 512});
    }
    {
        const char* z = "types.example";
        // Returns a string by value. The c_str() calls below stay valid because such a temporary
        // lives until the end of the full expression, after named() or rec() has returned.
        auto at = [&](const char* label) { return std::string(label) + "." + z; };
        DnsMessage m;
        m.id = 7;
        m.flags = dns::FLAG_QR | dns::FLAG_AA;
        m.answers.push_back(named(at("ns").c_str(), dns::TYPE_NS, at("a.ns").c_str()));
        for (vo::u16 t : {dns::TYPE_MD, dns::TYPE_MF, dns::TYPE_MB, dns::TYPE_MG, dns::TYPE_MR})
            m.answers.push_back(named(at(("t" + std::to_string(t)).c_str()).c_str(), t,
                                      at(("n" + std::to_string(t)).c_str()).c_str()));
        // The mixed case is deliberate data: pointing this name at the lower-case "types.example"
        // written earlier would lose its case, and the content lines would differ.
        m.answers.push_back(named(at("ptr").c_str(), dns::TYPE_PTR, "Host.Types.Example"));
        DnsRR soa = rec(at("soa").c_str(), dns::TYPE_SOA, 13);
        soa.record.soa() = DnsSoa{N("ns1.types.example"), N("hostmaster.types.example"), 2024010101,
                                  7200, 900, 1209600, 300};
        m.answers.push_back(soa);
        DnsRR minfo = rec(at("minfo").c_str(), dns::TYPE_MINFO, 14);
        minfo.record.minfo() = DnsMinfo{N("r.types.example"), N("e.types.example")};
        m.answers.push_back(minfo);
        DnsRR mx = rec(at("mx").c_str(), dns::TYPE_MX, 15);
        mx.record.mx() = DnsMx{10, N("mail.types.example")};
        m.answers.push_back(mx);
        DnsRR txt = rec(at("txt").c_str(), dns::TYPE_TXT, 16);
        // Covers an empty string, the longest one a single length byte can describe (255), and
        // bytes that are not text. The explicit length 2 keeps the NUL, which would otherwise end
        // the literal.
        txt.record.txt() = {"one", "", std::string(255, 'x'), std::string("\0\xff", 2)};
        m.answers.push_back(txt);
        DnsRR aaaa = rec(at("aaaa").c_str(), dns::TYPE_AAAA, 17);
        aaaa.record.ipv6() = *vo::IPAddr6::parse("2001:db8::1");
        m.answers.push_back(aaaa);
        DnsRR srv = rec(at("srv").c_str(), dns::TYPE_SRV, 18);
        srv.record.srv() = DnsSrv{1, 2, 5060, N("sip.types.example")};
        m.answers.push_back(srv);
        // Two strings, each after its length byte: 3 "cpu" and 2 "os".
        m.answers.push_back(raw(at("hinfo").c_str(), dns::TYPE_HINFO, {3, 'c', 'p', 'u', 2, 'o', 's'}));
        // A flags byte 0, the tag length 5, the tag "issue", then the value "ca" up to the end of
        // the data.
        m.answers.push_back(raw(at("caa").c_str(), 257, {0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a'}));
        m.answers.push_back(raw(at("null").c_str(), dns::TYPE_NULL, {0, 1, 0xfe}));
        // A record with no data at all, so its data length on the wire is 0.
        m.answers.push_back(raw(at("unknown").c_str(), 65000, {}));
        // EDNS last, as it goes on the wire; its owner is the root.
        DnsRR opt{DnsName(), DnsRecord(dns::TYPE_OPT, 1232, 0)};
        // No options. For OPT the class field carries the UDP payload size, here 1232, and
        // content() prints it as any other class.
        opt.record.raw() = {};
        m.additional.push_back(opt);
        out.push_back({"types", m, 0xffff});
    }
    {
        DnsMessage m;
        m.id = 40000;
        m.flags = dns::FLAG_QR | dns::FLAG_RD | dns::FLAG_RA;
        // Must follow the assignment of flags, which would wipe the rcode. With QR, RD, RA and
        // rcode 3 the header line reads "header 40000 8183".
        m.setRcode(dns::RCODE_NXDOMAIN);
        m.questions.push_back({N("nx.Example.com"), dns::TYPE_AAAA, dns::CLASS_IN});
        DnsRR soa = rec("example.com", dns::TYPE_SOA, 300);
        soa.record.soa() = DnsSoa{N("ns.example.com"), N("h.example.com"), 1, 3600, 600, 86400, 300};
        m.authority.push_back(soa);
        out.push_back({"nxdomain", m, 512});
    }
    {
        DnsMessage m;
        // With no question and no records the message is the bare 12-byte header.
        m.id = 0;
        m.flags = dns::FLAG_RD;
        out.push_back({"no question", m, 512});
    }
    {
        // Cut at 512 bytes: whole records only, TC set, counts rewritten.
        DnsMessage m;
        m.id = 99;
        m.flags = dns::FLAG_QR | dns::FLAG_RD | dns::FLAG_RA;
        m.questions.push_back({N("big.example"), dns::TYPE_TXT, dns::CLASS_IN});
        for (int i = 0; i < 6; i++) {
            DnsRR t = rec("big.example", dns::TYPE_TXT, 60);
            // One string of 100 bytes per record, a different letter in each, so a lost or swapped
            // record shows up in the content lines.
            t.record.txt() = {std::string(100, char('a' + i))};
            m.answers.push_back(t);
        }
        m.additional.push_back(a("ns.example", "192.0.2.53"));
        out.push_back({"truncated", m, 512});
    }
    return out;
}

// What the helper prints for one message. In parse mode name and wire stay empty, and the caller
// matches blocks to samples by position.
struct Block {
    std::string name;
    std::vector<u8> wire;
    std::vector<std::string> lines;
};

// "wire <name> <hex>" / content lines / "end" blocks; parse-mode blocks
// have no wire line.
std::vector<Block> blocks(const std::string& out) {
    std::vector<Block> v;
    Block cur;
    for (const std::string& l : splitLines(out)) {
        if (l.rfind("wire ", 0) == 0) {
            // The search starts after "wire ": in "wire abc 00ff" the space is at 8, the name is
            // the 3 characters from 5 and the hex starts at 9. A name therefore cannot contain a
            // space.
            size_t sp = l.find(' ', 5);
            cur.name = l.substr(5, sp - 5);
            cur.wire = unhex(l.substr(sp + 1));
        } else if (l == "end") {
            // Only "end" stores a block, so output that stops in the middle of a message yields
            // one block fewer. The moved-from block is then replaced, which clears name, wire and
            // lines for the next one.
            v.push_back(std::move(cur));
            cur = Block();
        } else {
            cur.lines.push_back(l);
        }
    }
    return v;
}

}  // namespace

TEST(DnspythonInterop, MessagesDnspythonWritesParseToTheSameContent) {
    if (!haveDnspython()) GTEST_SKIP() << "no dnspython for " << PYTHON;
    std::vector<Block> bs = blocks(run(std::string(PYTHON) + " " + helperPath() + " make"));
    // Without this floor an empty output would pass, since the loop below would have nothing to
    // check.
    ASSERT_GE(bs.size(), 6u);
    for (const Block& b : bs) {
        std::unique_ptr<DnsMessage> m = parseMessage(b.wire.data(), b.wire.size());
        ASSERT_TRUE(m) << b.name << " refused: " << hex(b.wire.data(), b.wire.size());
        EXPECT_EQ(content(*m), b.lines) << b.name;
        // Composed again it still says the same (here the composition's
        // own compression, checked again in the other direction below).
        u8 out[0xffff];
        // The second parse is compared with the helper's lines, not with *m, whose counts the
        // composition may have rewritten.
        size_t n = composeMessage(*m, out, sizeof out);
        std::unique_ptr<DnsMessage> back = parseMessage(out, n);
        ASSERT_TRUE(back) << b.name;
        EXPECT_EQ(content(*back), b.lines) << b.name;
    }
}

TEST(DnspythonInterop, MessagesComposedHereParseInDnspythonToTheSameContent) {
    if (!haveDnspython()) GTEST_SKIP() << "no dnspython for " << PYTHON;
    std::vector<Sample> samples = composedSamples();
    // A writable array, because mkstemp() puts the real name in place of the X's.
    char tmpl[] = "/tmp/vo.dnsinterop.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<std::vector<std::string>> expected;
    std::vector<size_t> lengths;
    {
        // The inner scope closes the stream, so all lines have reached the file before the helper
        // reads it.
        std::ofstream f(tmpl);
        for (Sample& s : samples) {
            std::vector<u8> buf(s.limit);
            size_t n = composeMessage(s.msg, buf.data(), s.limit);
            lengths.push_back(n);
            f << hex(buf.data(), n) << "\n";
            // Has to come after composeMessage, which sets the counts that content() goes by and
            // the TC flag.
            expected.push_back(content(s.msg));
        }
    }
    std::string out = run(std::string(PYTHON) + " " + helperPath() + " parse < " + tmpl);
    // Removed before the assertions, so a failing ASSERT leaves no file behind.
    unlink(tmpl);
    std::vector<Block> bs = blocks(out);
    ASSERT_EQ(bs.size(), samples.size()) << out;
    for (size_t i = 0; i < samples.size(); i++) EXPECT_EQ(bs[i].lines, expected[i]) << samples[i].name;

    // The composition really compressed and really cut.
    const Sample& answer = samples[0];
    // Header 12, question name 17, its type and class 4, and 30 for each of the 7 records make 243
    // bytes. Written without compression the message takes 282, so it cannot pass this bound.
    EXPECT_LT(lengths[0], 12 + 17 + 4 + 7 * 30u) << answer.name;
    const Sample& cut = samples.back();
    EXPECT_TRUE(cut.msg.flag(dns::FLAG_TC));
    // Header and question take 12 + 17 = 29 bytes and each record 2 + 10 + 1 + 100 = 113 with its
    // owner compressed. Four records reach 481 and a fifth would reach 594. With the owner written
    // out (124 each) only three would fit.
    EXPECT_EQ(cut.msg.anCount, 4u);
    // The address record is small enough for the room left after 481 bytes, so a zero here shows
    // that nothing more is written once a record did not fit.
    EXPECT_EQ(cut.msg.arCount, 0u);
    EXPECT_LE(lengths.back(), 512u);
}
