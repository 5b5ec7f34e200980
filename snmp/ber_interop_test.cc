// Messages written by OutStream, read by decoders nobody here wrote: tshark
// (over a capture file), pyasn1 (with the SNMP ASN.1 types) and net-snmp's
// snmpget (answered by a responder built on the two streams).  Each test is
// skipped when its decoder is not installed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ber.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One message and what the decoders must find in it. The name doubles as a file name in the pyasn1
// test and goes unquoted into a shell command, so it must hold no spaces or shell characters. The
// tshark test searches for the OIDs in names.
struct Sample {
    const char* name;
    bool toManager;  // from port 161 to the manager, else a trap to port 162
    Bytes bytes;
    std::vector<std::string> names;  // the bindings' OIDs
};

// Writes one binding from its text form and records its OID only if the write succeeded.
// ASSERT_TRUE returns from this function alone, so after a refused binding the caller goes on
// building the message, though the test has failed.
void addBinding(OutStream& out, Sample& s, const std::string& oid, unsigned char tag,
          const std::string& value) {
    ASSERT_TRUE(out.addVarBind({OID(oid), tag, value}));
    s.names.push_back(oid);
}

// Leaves two sequences open, the message and the PDU. The caller adds the PDU's own fields and
// opens the binding list, which makes the three that finish() closes. The version is the number on
// the wire: 0 for SNMPv1, 1 for v2c.
void messageHead(OutStream& out, int version, unsigned char pdu) {
    out.startSeq(0x30);
    out.add(version, 2);
    out.add(std::string("public"), 4);
    out.startSeq(pdu);
}

// Needs exactly three open sequences and closes them from the inside out, because a length can
// only be settled once everything inside it is in place. A write that failed earlier in the
// message shows up here through failed().
Bytes finish(OutStream& out) {
    out.endSeq();  // bindings
    out.endSeq();  // PDU
    out.endSeq();  // message
    EXPECT_FALSE(out.failed());
    return out.data();
}

// The order of the samples counts: pcap() writes one packet per sample in this order, and the
// tshark test expects frames numbered 1 to 5. A new sample needs that list extended.
std::vector<Sample> samples() {
    std::vector<Sample> all;
    {
        Sample s{"response-types", true, {}, {}};
        OutStream out;
        messageHead(out, 1, 0xa2);
        out.add(0x7fffffffu, 2);
        // The first call of each error function appends its field, so these two have to come after
        // the request id and before the binding list.
        out.addErrorStatus(0);
        out.addErrorIndex(0);
        out.startSeq(0x30);
        // The integers sit on the edges of the shortest form: -1 and -128 take one byte (ff and
        // 80), the two 32-bit extremes take four.
        addBinding(out, s, "1.3.6.1.4.1.40127.9.1", 2, "-1");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.2", 2, "-128");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.3", 2, "-2147483648");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.4", 2, "2147483647");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.5", 4, "eth1 uplink");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.6", 5, "");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.7", 6, "1.3.6.1.4.1.40127.1");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.8", 6, "0.0");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.9", 0x40, "192.168.88.1");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.10", 0x41, "4294967295");
        // 2147483648 has its top bit set, so it is written with a zero byte in front: 42 05 00 80
        // 00 00 00. Without that byte it would decode as a negative number.
        addBinding(out, s, "1.3.6.1.4.1.40127.9.11", 0x42, "2147483648");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.12", 0x43, "3000000000");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.13", 0x44, "opaque");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.14", 0x46, "18446744073709551615");
        addBinding(out, s, "1.3.6.1.4.1.40127.9.15", 0x46, "0");
        // addVarBind refuses these three exception tags, so the binding is put together by hand:
        // sequence, name, then the tag with length zero. The tag is also the last arc, which gives
        // names ending in 16.128, 16.129 and 16.130.
        for (unsigned char ex : {0x80, 0x81, 0x82}) {
            out.startSeq(0x30);
            out.addOID(OID(std::string("1.3.6.1.4.1.40127.9.16")) + ex, 6);
            out.addNull(ex);
            out.endSeq();
            s.names.push_back("1.3.6.1.4.1.40127.9.16." + std::to_string(ex));
        }
        s.bytes = finish(out);
        all.push_back(s);
    }
    {
        Sample s{"response-long", true, {}, {}};
        OutStream out;
        messageHead(out, 1, 0xa2);
        out.add(12345u, 2);
        out.addErrorStatus(0);
        out.addErrorIndex(0);
        out.startSeq(0x30);
        // A binding takes 53 bytes for a one-digit number and 54 for a two-digit one, so the list
        // holds 9 * 53 + 31 * 54 = 2151 bytes. The lengths of list, PDU and message all need two
        // bytes, 82 08 67 for the list.
        for (int i = 1; i <= 40; ++i)
            addBinding(out, s, "1.3.6.1.2.1.2.2.1.2." + std::to_string(i), 4,
                 "interface number " + std::to_string(i) + " of the test router");
        s.bytes = finish(out);
        all.push_back(s);
    }
    {
        Sample s{"response-error", true, {}, {}};
        OutStream out;
        messageHead(out, 0, 0xa2);
        out.add(7u, 2);
        out.addErrorStatus(0);
        out.addErrorIndex(0);
        out.startSeq(0x30);
        addBinding(out, s, "1.3.6.1.2.1.1.5.0", 5, "");
        addBinding(out, s, "1.3.6.1.2.1.99.0", 5, "");
        // These second calls overwrite the fields reserved above. 200 becomes 02 02 00 c8, one
        // byte longer, and the bindings behind it move up. This has to happen before finish(),
        // since a field cannot change its width once its PDU is closed.
        out.addErrorStatus(2);
        out.addErrorIndex(200);
        s.bytes = finish(out);
        all.push_back(s);
    }
    {
        Sample s{"trap-v1", false, {}, {}};
        OutStream out;
        messageHead(out, 0, 0xa4);
        // A v1 trap has a layout of its own: enterprise, agent address, generic and specific trap
        // number, time stamp, bindings. It has no request id and no error fields, so
        // addErrorStatus and addErrorIndex are not called.
        out.addOID(OID(std::string("1.3.6.1.4.1.40127.1.1.9")), 6);
        const unsigned char agent[4] = {10, 0, 0, 1};
        out.add(agent, 4, 0x40);
        out.add(6, 2);
        out.add(1, 2);
        out.add(123456u, 0x43);
        out.startSeq(0x30);
        addBinding(out, s, "1.3.6.1.2.1.1.5.0", 4, "router");
        s.bytes = finish(out);
        all.push_back(s);
    }
    {
        Sample s{"trap-v2c", false, {}, {}};
        OutStream out;
        messageHead(out, 1, 0xa7);
        out.add(99u, 2);
        out.addErrorStatus(0);
        out.addErrorIndex(0);
        out.startSeq(0x30);
        // A v2c trap carries the uptime as its first binding and the trap's OID as its second; the
        // PDU has the same fields as a response.
        addBinding(out, s, "1.3.6.1.2.1.1.3.0", 0x43, "500");
        addBinding(out, s, "1.3.6.1.6.3.1.1.4.1.0", 6, "1.3.6.1.4.1.40127.1.1.9.0.1");
        addBinding(out, s, "1.3.6.1.6.3.18.1.3", 0x40, "127.0.0.1");
        s.bytes = finish(out);
        all.push_back(s);
    }
    return all;
}

// Returns an empty string on failure. Both callers assert on that before they build a path, since
// an empty directory name would put their files in the root directory.
std::string tempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/ber_interop.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

// The text goes to a shell, which reports a command it cannot find with a non-zero status, so a
// missing program and a failing check look the same.
bool haveProgram(const std::string& check) {
    return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output and exit status of a shell command.
std::string run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    // Reads until the command closes its output and only then calls pclose; waiting first could
    // hang on a command blocked by a full pipe.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Network byte order, as the IP and UDP headers need it: 161 becomes 00 a1. Bits above the
// sixteenth are dropped without notice.
void put16(std::string& s, unsigned v) {
    s += char(v >> 8);
    s += char(v);
}

void putLe32(std::string& s, unsigned v) {
    for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
}

// A pcap file of raw IPv4 packets (link type 101), one UDP datagram each.
std::string pcap(const std::vector<Sample>& all) {
    std::string f;
    putLe32(f, 0xa1b2c3d4);
    // Format version 2.4 as two 16-bit numbers. The explicit length is needed because the literal
    // holds zero bytes, at which the plain constructor would stop.
    f += std::string("\x02\x00\x04\x00", 4);
    putLe32(f, 0);
    putLe32(f, 0);
    putLe32(f, 65535);
    putLe32(f, 101);
    unsigned t = 1;
    for (const Sample& s : all) {
        std::string ip;
        // IP header, UDP header and payload. The sum goes into a 16-bit field, so a sample may not
        // exceed 65507 bytes.
        const unsigned total = 20 + 8 + unsigned(s.bytes.size());
        ip += std::string("\x45\x00", 2);
        put16(ip, total);
        // Identification 1, no fragmentation, time to live 64, protocol 17 (UDP) and a zero
        // checksum. The checksum has to be zero while the header is summed; the result goes to
        // offsets 10 and 11 afterwards.
        ip += std::string("\x00\x01\x00\x00\x40\x11\x00\x00", 8);
        ip += std::string("\x7f\x00\x00\x01\x7f\x00\x00\x02", 8);
        // The IPv4 header checksum: ten big-endian words are added, the carries are folded back
        // into the low 16 bits, and the complement is stored. For a total length of 100 the sum is
        // 0x18379, folded 0x837a, stored 7c 85.
        unsigned sum = 0;
        for (size_t i = 0; i < 20; i += 2)
            sum += (unsigned char)ip[i] << 8 | (unsigned char)ip[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        sum = ~sum & 0xffff;
        ip[10] = char(sum >> 8);
        ip[11] = char(sum);
        // tshark picks the SNMP dissector by port, so one end has to be 161 or 162.
        put16(ip, s.toManager ? 161 : 50001);
        put16(ip, s.toManager ? 50000 : 162);
        put16(ip, 8 + unsigned(s.bytes.size()));
        put16(ip, 0);  // no UDP checksum
        ip.append(s.bytes.begin(), s.bytes.end());
        putLe32(f, t++);
        putLe32(f, 0);
        putLe32(f, unsigned(ip.size()));
        putLe32(f, unsigned(ip.size()));
        f += ip;
    }
    return f;
}

// Runs tshark three times over one capture. The second run backs up the first: packets that were
// not taken for SNMP would have nothing malformed in them and pass unnoticed.
TEST(BerInterop, TsharkFindsNothingMalformed) {
    if (!haveProgram("tshark -v")) GTEST_SKIP() << "tshark is not installed";
    const std::vector<Sample> all = samples();
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/samples.pcap";
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // and closed before tshark opens it.
    std::ofstream(file, std::ios::binary) << pcap(all);

    // tshark warns on standard error when run as root: keep that apart.
    const std::string tshark = "tshark -n -r " + file + " 2>" + dir + "/err ";
    auto err = [&] {
        std::ifstream f(dir + "/err");
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    int st = 0;
    std::string bad = run(tshark + "-Y '_ws.malformed || _ws.expert.severity >= warning' -V", &st);
    EXPECT_EQ(st, 0) << err();
    EXPECT_EQ(bad, "") << "tshark flags packets";

    std::string count = run(tshark + "-Y snmp -T fields -e frame.number", &st);
    EXPECT_EQ(st, 0) << err();
    EXPECT_EQ(count, "1\n2\n3\n4\n5\n") << "every packet is SNMP";

    std::string names = run(tshark + "-T fields -e snmp.name -E occurrence=a", &st);
    EXPECT_EQ(st, 0) << err();
    for (const Sample& s : all)
        for (const std::string& n : s.names)
            EXPECT_NE(names.find(n), std::string::npos) << s.name << ": " << n << " not in\n"
                                                        << names;
    std::system(("rm -rf " + dir).c_str());
}

// SNMP types for pyasn1 (RFC 1157, RFC 3416), and a line per binding:
// "<sample> <oid> <kind> <value>".
const char* kPyasn1Script = R"PY(
import sys
from pyasn1.type import univ, namedtype, tag, constraint
from pyasn1.codec.ber import decoder

def app(n, base, lo=None, hi=None, size=None):
    spec = base.subtypeSpec
    if lo is not None:
        spec = spec + constraint.ValueRangeConstraint(lo, hi)
    if size is not None:
        spec = spec + constraint.ValueSizeConstraint(size, size)
    return type('App%d' % n, (base.__class__,), {
        'tagSet': base.tagSet.tagImplicitly(tag.Tag(tag.tagClassApplication, tag.tagFormatSimple, n)),
        'subtypeSpec': spec})

IpAddress = app(0, univ.OctetString(), size=4)
Counter32 = app(1, univ.Integer(), 0, 4294967295)
Gauge32 = app(2, univ.Integer(), 0, 4294967295)
TimeTicks = app(3, univ.Integer(), 0, 4294967295)
Opaque = app(4, univ.OctetString())
Counter64 = app(6, univ.Integer(), 0, 18446744073709551615)

def ctxNull(n):
    return type('Ctx%d' % n, (univ.Null,), {
        'tagSet': univ.Null.tagSet.tagImplicitly(tag.Tag(tag.tagClassContext, tag.tagFormatSimple, n))})

class Value(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('integer', univ.Integer().subtype(
            subtypeSpec=constraint.ValueRangeConstraint(-2147483648, 2147483647))),
        namedtype.NamedType('string', univ.OctetString()),
        namedtype.NamedType('oid', univ.ObjectIdentifier()),
        namedtype.NamedType('null', univ.Null()),
        namedtype.NamedType('ipaddress', IpAddress()),
        namedtype.NamedType('counter32', Counter32()),
        namedtype.NamedType('gauge32', Gauge32()),
        namedtype.NamedType('timeticks', TimeTicks()),
        namedtype.NamedType('opaque', Opaque()),
        namedtype.NamedType('counter64', Counter64()),
        namedtype.NamedType('noSuchObject', ctxNull(0)()),
        namedtype.NamedType('noSuchInstance', ctxNull(1)()),
        namedtype.NamedType('endOfMibView', ctxNull(2)()))

class VarBind(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('name', univ.ObjectIdentifier()),
        namedtype.NamedType('value', Value()))

class VarBindList(univ.SequenceOf):
    componentType = VarBind()

def pdu(n):
    return type('Pdu%d' % n, (univ.Sequence,), {
        'tagSet': univ.Sequence.tagSet.tagImplicitly(tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, n)),
        'componentType': namedtype.NamedTypes(
            namedtype.NamedType('request-id', univ.Integer()),
            namedtype.NamedType('error-status', univ.Integer()),
            namedtype.NamedType('error-index', univ.Integer()),
            namedtype.NamedType('variable-bindings', VarBindList()))})

class TrapPdu(univ.Sequence):
    tagSet = univ.Sequence.tagSet.tagImplicitly(tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, 4))
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('enterprise', univ.ObjectIdentifier()),
        namedtype.NamedType('agent-addr', IpAddress()),
        namedtype.NamedType('generic-trap', univ.Integer()),
        namedtype.NamedType('specific-trap', univ.Integer()),
        namedtype.NamedType('time-stamp', TimeTicks()),
        namedtype.NamedType('variable-bindings', VarBindList()))

class Pdus(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('response', pdu(2)()),
        namedtype.NamedType('trap', TrapPdu()),
        namedtype.NamedType('trap2', pdu(7)()))

class Message(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('version', univ.Integer()),
        namedtype.NamedType('community', univ.OctetString()),
        namedtype.NamedType('data', Pdus()))

for path in sys.argv[1:]:
    name = path.rsplit('/', 1)[-1]
    data = open(path, 'rb').read()
    msg, rest = decoder.decode(data, asn1Spec=Message())
    if rest:
        print(name, 'trailing bytes', len(rest))
    p = msg['data'].getComponent()
    if msg['data'].getName() != 'trap':
        print(name, 'status', int(p['error-status']), int(p['error-index']))
    for vb in p['variable-bindings']:
        v = vb['value']
        kind = v.getName()
        c = v.getComponent()
        if kind in ('string', 'opaque', 'ipaddress'):
            text = bytes(c).hex()
        elif kind == 'oid':
            text = str(c)
        elif kind in ('null', 'noSuchObject', 'noSuchInstance', 'endOfMibView'):
            text = '-'
        else:
            text = str(int(c))
        print(name, str(vb['name']), kind, text)
)PY";

TEST(BerInterop, Pyasn1DecodesEveryMessage) {
    if (!haveProgram("/usr/bin/python3 -c 'import pyasn1'"))
        GTEST_SKIP() << "python3-pyasn1 is not installed";
    const std::vector<Sample> all = samples();
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/check.py") << kPyasn1Script;
    std::string args;
    for (const Sample& s : all) {
        std::ofstream(dir + "/" + s.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(s.bytes.data()), long(s.bytes.size()));
        args += " " + dir + "/" + s.name;
    }
    int st = 0;
    std::string out = run("/usr/bin/python3 " + dir + "/check.py" + args + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    // Searched for as substrings, so a line may stop early, as the response-long entry does before
    // its value. trap-v1 has no status line because its PDU has no error fields.
    const char* expected[] = {
        "response-types status 0 0",
        "response-types 1.3.6.1.4.1.40127.9.1 integer -1",
        "response-types 1.3.6.1.4.1.40127.9.2 integer -128",
        "response-types 1.3.6.1.4.1.40127.9.3 integer -2147483648",
        "response-types 1.3.6.1.4.1.40127.9.4 integer 2147483647",
        "response-types 1.3.6.1.4.1.40127.9.5 string 657468312075706c696e6b",
        "response-types 1.3.6.1.4.1.40127.9.6 null -",
        "response-types 1.3.6.1.4.1.40127.9.7 oid 1.3.6.1.4.1.40127.1",
        "response-types 1.3.6.1.4.1.40127.9.8 oid 0.0",
        "response-types 1.3.6.1.4.1.40127.9.9 ipaddress c0a85801",
        "response-types 1.3.6.1.4.1.40127.9.10 counter32 4294967295",
        "response-types 1.3.6.1.4.1.40127.9.11 gauge32 2147483648",
        "response-types 1.3.6.1.4.1.40127.9.12 timeticks 3000000000",
        "response-types 1.3.6.1.4.1.40127.9.13 opaque 6f7061717565",
        "response-types 1.3.6.1.4.1.40127.9.14 counter64 18446744073709551615",
        "response-types 1.3.6.1.4.1.40127.9.15 counter64 0",
        "response-types 1.3.6.1.4.1.40127.9.16.128 noSuchObject -",
        "response-types 1.3.6.1.4.1.40127.9.16.129 noSuchInstance -",
        "response-types 1.3.6.1.4.1.40127.9.16.130 endOfMibView -",
        "response-long status 0 0",
        "response-long 1.3.6.1.2.1.2.2.1.2.40 string",
        "response-error status 2 200",
        "trap-v1 1.3.6.1.2.1.1.5.0 string 726f75746572",
        "trap-v2c status 0 0",
        "trap-v2c 1.3.6.1.2.1.1.3.0 timeticks 500",
        "trap-v2c 1.3.6.1.6.3.1.1.4.1.0 oid 1.3.6.1.4.1.40127.1.1.9.0.1",
        "trap-v2c 1.3.6.1.6.3.18.1.3 ipaddress 7f000001",
    };
    for (const std::string line : expected) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
    }
    // The script prints this word when bytes are left behind the decoded message, as happens when
    // the outer length is too small.
    EXPECT_EQ(out.find("trailing"), std::string::npos) << out;
    if (!getenv("KEEP")) std::system(("rm -rf " + dir).c_str());
}

// Answers one request of snmpget on a local UDP socket: every binding gets
// the value its last arc selects from `values`.
struct Answer {
    unsigned char tag;
    const char* text;
};

std::string snmpgetAgainstResponder(const std::string& options, const std::string& oids,
                                    const std::vector<Answer>& values, unsigned char status = 0,
                                    unsigned char index = 0) {
    // The socket is bound before snmpget starts, so the request cannot arrive too early. The port
    // is left at 0 for the system to choose, and getsockname reads it back for the command line.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        return "no socket";
    // -r 0 turns off retries, because only one request is read here. -On prints OIDs as numbers,
    // the form the tests compare.
    const std::string cmd = "MIBS= snmpget -r 0 -t 5 -On " + options +
                            " 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + oids + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    pollfd pfd{fd, POLLIN, 0};
    unsigned char buf[65536];
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    ssize_t n = poll(&pfd, 1, 5000) == 1
                    ? recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen)
                    : -1;
    if (n > 0) {
        InStream in(buf, size_t(n));
        // getVersion also enters the message sequence, so the community is the next element.
        int version = in.getVersion();
        std::string community;
        unsigned id = 0, x = 0, y = 0;
        in.getString(&community);
        in.enterSeq();
        in.getInt(&id);
        in.getInt(&x);
        in.getInt(&y);
        in.enterSeq();
        OutStream out;
        out.startSeq(0x30);
        // Version, community and request id go back as received; snmpget matches a response to its
        // request by the id.
        out.add(version, 2);
        out.add(community, 4);
        out.startSeq(0xa2);
        out.add(id, 2);
        out.addErrorStatus(0);
        out.addErrorIndex(0);
        out.startSeq(0x30);
        while (!in.atEnd()) {
            in.enterSeq();
            OID name;
            in.getOID(&name);
            in.exitSeq();
            // With 14 values and names ending in 0 to 13 each name gets its own value; with a
            // single value all names share it. The list may not be empty, since its size is the
            // divisor.
            const Answer& v = values.at(name.back() % values.size());
            if (v.tag >= 0x80) {
                out.startSeq(0x30);
                out.addOID(name, 6);
                out.addNull(v.tag);
                out.endSeq();
            } else {
                out.addVarBind({name, v.tag, v.text});
            }
        }
        // Patched after the bindings and before the sequences are closed: an index of 128 needs
        // two content bytes, and only open sequences can still take the extra byte into their
        // length.
        out.addErrorStatus(status);
        out.addErrorIndex(index);
        out.endSeq();
        out.endSeq();
        out.endSeq();
        sendto(fd, out.data().data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
    }
    std::string text;
    char line[4096];
    // snmpget's output is read after the answer is sent. Reading it first would wait for a program
    // that is itself waiting for the answer.
    size_t k;
    while ((k = fread(line, 1, sizeof line, p)) > 0) text.append(line, k);
    pclose(p);
    close(fd);
    return text;
}

TEST(BerInterop, SnmpgetReadsEveryValueType) {
    if (!haveProgram("snmpget --version")) GTEST_SKIP() << "net-snmp's snmpget is not installed";
    const std::vector<Answer> values = {
        {2, "-1"},
        {2, "-128"},
        {2, "-2147483648"},
        {4, "eth1 uplink"},
        {6, "1.3.6.1.4.1.40127.1"},
        {0x40, "192.168.88.1"},
        {0x41, "4294967295"},
        {0x42, "2147483648"},
        {0x43, "3000000000"},
        {0x46, "18446744073709551615"},
        {0x80, ""},
        {0x81, ""},
        {0x82, ""},
        {5, ""},
    };
    std::string oids;
    for (unsigned i = 0; i < values.size(); ++i)
        oids += " 1.3.6.1.4.1.40127.9." + std::to_string(i);
    const std::string out = snmpgetAgainstResponder("-v2c -c public", oids, values);
    const char* expected[] = {
        ".1.3.6.1.4.1.40127.9.0 = INTEGER: -1\n",
        ".1.3.6.1.4.1.40127.9.1 = INTEGER: -128\n",
        ".1.3.6.1.4.1.40127.9.2 = INTEGER: -2147483648\n",
        ".1.3.6.1.4.1.40127.9.3 = STRING: \"eth1 uplink\"\n",
        ".1.3.6.1.4.1.40127.9.4 = OID: .1.3.6.1.4.1.40127.1\n",
        ".1.3.6.1.4.1.40127.9.5 = IpAddress: 192.168.88.1\n",
        ".1.3.6.1.4.1.40127.9.6 = Counter32: 4294967295\n",
        ".1.3.6.1.4.1.40127.9.7 = Gauge32: 2147483648\n",
        ".1.3.6.1.4.1.40127.9.8 = Timeticks: (3000000000)",
        ".1.3.6.1.4.1.40127.9.9 = Counter64: 18446744073709551615\n",
        ".1.3.6.1.4.1.40127.9.10 = No Such Object available on this agent at this OID\n",
        ".1.3.6.1.4.1.40127.9.11 = No Such Instance currently exists at this OID\n",
        ".1.3.6.1.4.1.40127.9.12 = No more variables left in this MIB View",
        ".1.3.6.1.4.1.40127.9.13 = NULL\n",
    };
    for (const char* e : expected)
        EXPECT_NE(out.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << out;
}

TEST(BerInterop, SnmpgetReadsAnErrorIndexAbove127) {
    if (!haveProgram("snmpget --version")) GTEST_SKIP() << "net-snmp's snmpget is not installed";
    // 128 names (snmpget's limit); the last is reported as unknown (v1
    // noSuchName), an index that needs a two-byte INTEGER.
    std::string oids;
    for (unsigned i = 1; i <= 128; ++i) oids += " 1.3.6.1.4.1.40127.9." + std::to_string(i);
    // -Cf keeps snmpget from dropping the failing name and asking again, which the responder would
    // not answer. The single value serves all 128 names.
    const std::string out = snmpgetAgainstResponder("-v1 -c public -Cf", oids, {{2, "1"}}, 2, 128);
    EXPECT_NE(out.find("(noSuchName)"), std::string::npos) << out;
    // snmpget finds the failed name by counting to the index, so arc 128 shows that 00 80 was read
    // as 128 and not as a negative number.
    EXPECT_NE(out.find("Failed object: .1.3.6.1.4.1.40127.9.128\n"), std::string::npos) << out;
}

}  // namespace
