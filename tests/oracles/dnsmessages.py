"""dnspython's side of the codec's interoperability test (dns_interop_test.cc).

    dns_interop_helper.py make     messages dnspython writes: for each one a
                                   line "wire <name> <hex>", its content
                                   lines, then "end"
    dns_interop_helper.py parse    reads one hex message a line from standard
                                   input; prints the content lines of each as
                                   dnspython reads it, then "end"

Content lines, the same form the C++ side prints:
    header <id> <flags word, 4 hex digits>
    q <name> <type> <class>
    <an|ns|ar> <owner> <type> <class> <ttl> <data>
Names are their labels joined by dots with a final dot, bytes other than
letters, digits, '-' and '_' written as \\xHH.  Data by type: A dotted,
AAAA 32 hex digits, the one-name types the name, SOA the two names and the
five numbers, MINFO two names, MX preference and name, SRV priority,
weight, port and name, TXT each string in hex between double quotes,
anything else its data bytes in hex.
"""

import struct
import sys

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype

NAME_TYPES = {2, 3, 4, 5, 7, 8, 9, 12}
# Types dnspython keeps as generic data although they hold names.
GENERIC_NAME_TYPES = {3, 4, 7, 8, 9}
MINFO = 14


def label_text(b):
    out = []
    for c in b:
        ch = chr(c)
        if ch.isascii() and (ch.isalnum() or ch in "-_"):
            out.append(ch)
        else:
            out.append("\\x%02x" % c)
    return "".join(out)


def name_text(n):
    labels = [l for l in n.labels if l]
    return "".join(label_text(l) + "." for l in labels) or "."


def data_text(t, rd, wire, off):
    """off: the offset of the record's data in the message (for the types
    whose names dnspython does not decode)."""
    if t == 1:
        return rd.address
    if t == 28:
        return rd.to_digestable().hex()
    if t in GENERIC_NAME_TYPES:
        return name_text(dns.name.from_wire(wire, off)[0])
    if t in NAME_TYPES:
        return name_text(rd.target)
    if t == 6:
        return "%s %s %d %d %d %d %d" % (name_text(rd.mname), name_text(rd.rname), rd.serial,
                                         rd.refresh, rd.retry, rd.expire, rd.minimum)
    if t == MINFO:
        a, used = dns.name.from_wire(wire, off)
        b, _ = dns.name.from_wire(wire, off + used)
        return "%s %s" % (name_text(a), name_text(b))
    if t == 15:
        return "%d %s" % (rd.preference, name_text(rd.exchange))
    if t == 33:
        return "%d %d %d %s" % (rd.priority, rd.weight, rd.port, name_text(rd.target))
    if t == 16:
        return " ".join('"%s"' % s.hex() for s in rd.strings)
    if isinstance(rd, dns.rdata.GenericRdata):
        return rd.data.hex()
    return rd.to_digestable().hex()


def content(wire):
    """The content lines of a message as dnspython reads it.  The whole
    message goes through dns.message.from_wire (which must accept it, and
    whose sections must hold exactly the records listed); the lines follow
    the wire order, each record's data read by dnspython at its place in the
    message (so names compressed against anything before it decode)."""
    m = dns.message.from_wire(wire)
    _id, flags, qd, an, ns, ar = struct.unpack_from("!HHHHHH", wire, 0)
    lines = ["header %d %04x" % (m.id, flags)]
    off = 12
    for _ in range(qd):
        name, used = dns.name.from_wire(wire, off)
        t, c = struct.unpack_from("!HH", wire, off + used)
        off += used + 4
        lines.append("q %s %d %d" % (name_text(name), t, c))
    seen = set()
    for tag, count in (("an", an), ("ns", ns), ("ar", ar)):
        for _ in range(count):
            owner, used = dns.name.from_wire(wire, off)
            off += used
            t, c, ttl, rdlen = struct.unpack_from("!HHIH", wire, off)
            off += 10
            rd = dns.rdata.from_wire(c, t, wire, off, rdlen)
            lines.append("%s %s %d %d %d %s" % (tag, name_text(owner), t, c, ttl,
                                                data_text(t, rd, wire, off)))
            if t != 41:
                seen.add((tag, owner, t, c, rd))
            off += rdlen
    parsed = set()
    for tag, section in (("an", m.answer), ("ns", m.authority), ("ar", m.additional)):
        for rrset in section:
            for rd in rrset:
                parsed.add((tag, rrset.name, rrset.rdtype, rrset.rdclass, rd))
    assert parsed == seen, (parsed ^ seen)
    return lines


# ---------------------------------------------------------------- make

def rr(section, m, owner, ttl, rdtype, *texts, generic=None):
    name = dns.name.from_text(owner)
    if generic is not None:
        rds = [dns.rdata.GenericRdata(dns.rdataclass.IN, rdtype, generic)]
    else:
        rds = [dns.rdata.from_text(dns.rdataclass.IN, rdtype, t) for t in texts]
    rrset = m.find_rrset(section, name, dns.rdataclass.IN, rdtype, create=True)
    for rd in rds:
        rrset.add(rd, ttl)


def samples():
    out = []

    # A recursive server's answer: every name after the first compressed.
    m = dns.message.make_response(dns.message.make_query("www.example.com.", "A"))
    m.id = 0x1A2B
    m.flags |= dns.flags.RA | dns.flags.AA
    rr(m.answer, m, "www.example.com.", 300, dns.rdatatype.CNAME, "web.example.com.")
    rr(m.answer, m, "web.example.com.", 60, dns.rdatatype.A, "192.0.2.1", "192.0.2.2", "192.0.2.3")
    rr(m.authority, m, "example.com.", 86400, dns.rdatatype.NS, "ns1.example.com.", "ns2.example.net.")
    rr(m.additional, m, "ns1.example.com.", 3600, dns.rdatatype.A, "198.51.100.1")
    rr(m.additional, m, "ns1.example.com.", 3600, dns.rdatatype.AAAA, "2001:db8::53")
    out.append(("answer", m))

    # Every typed record, and types kept as data.
    m = dns.message.Message(id=7)
    m.flags = dns.flags.QR | dns.flags.RD
    m.set_opcode(dns.opcode.QUERY)
    z = "types.example."
    rr(m.answer, m, "ns." + z, 10, dns.rdatatype.NS, "a.ns." + z)
    rr(m.answer, m, "cname." + z, 11, dns.rdatatype.CNAME, "target.Example.ORG.")
    rr(m.answer, m, "ptr." + z, 12, dns.rdatatype.PTR, "host." + z)
    rr(m.answer, m, "soa." + z, 13, dns.rdatatype.SOA,
       "ns1." + z + " hostmaster." + z + " 2024010101 7200 900 1209600 300")
    rr(m.answer, m, "mx." + z, 14, dns.rdatatype.MX, "10 mail." + z, "20 mail2." + z)
    rr(m.answer, m, "txt." + z, 15, dns.rdatatype.TXT,
       '"one" "" "two words"', '"' + "x" * 255 + '"')
    rr(m.answer, m, "aaaa." + z, 16, dns.rdatatype.AAAA, "2001:db8:0:1::1", "::ffff:192.0.2.1")
    rr(m.answer, m, "srv." + z, 17, dns.rdatatype.SRV, "1 2 5060 sip." + z)
    for t in (3, 4, 7, 8, 9):
        rr(m.answer, m, "t%d.%s" % (t, z), 18, t,
           generic=dns.name.from_text("n%d.%s" % (t, z)).to_wire())
    rr(m.answer, m, "minfo." + z, 19, MINFO,
       generic=dns.name.from_text("r." + z).to_wire() + dns.name.from_text("e." + z).to_wire())
    rr(m.answer, m, "hinfo." + z, 20, dns.rdatatype.HINFO, '"cpu" "os"')
    rr(m.answer, m, "caa." + z, 21, dns.rdatatype.CAA, '0 issue "ca.example"')
    rr(m.answer, m, "null." + z, 22, dns.rdatatype.NULL, generic=b"\x00\x01\xfe")
    rr(m.answer, m, "unknown." + z, 23, 65000, generic=b"")
    rr(m.answer, m, "unknown2." + z, 24, 65001, generic=bytes(range(40)))
    out.append(("types", m))

    # A name that does not exist, with the zone's SOA.
    m = dns.message.make_response(dns.message.make_query("nx.example.com.", "AAAA"))
    m.set_rcode(dns.rcode.NXDOMAIN)
    rr(m.authority, m, "example.com.", 300, dns.rdatatype.SOA,
       "ns.example.com. h.example.com. 1 3600 600 86400 300")
    out.append(("nxdomain", m))

    # Queries: mixed case, EDNS, and one without a question.
    m = dns.message.make_query("WwW.Example.COM.", "AAAA", use_edns=0, payload=1232)
    m.id = 0xFFFF
    out.append(("query edns", m))
    m = dns.message.Message(id=0)
    m.flags = dns.flags.RD
    out.append(("no question", m))
    m = dns.message.make_query("1.2.0.192.in-addr.arpa.", "PTR")
    m.id = 1
    m.set_opcode(dns.opcode.STATUS)
    out.append(("status", m))
    return out


def main():
    mode = sys.argv[1]
    if mode == "make":
        for name, m in samples():
            wire = m.to_wire()
            print("wire %s %s" % (name.replace(" ", "_"), wire.hex()))
            for line in content(wire):
                print(line)
            print("end")
    elif mode == "parse":
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            wire = bytes.fromhex(line)
            try:
                for out in content(wire):
                    print(out)
            except Exception as e:  # the C++ side reports it
                print("error %s: %s" % (type(e).__name__, e))
            print("end")
    else:
        sys.exit("mode: make or parse")


if __name__ == "__main__":
    main()
