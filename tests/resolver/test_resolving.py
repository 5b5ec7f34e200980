"""The resolver answering clients on port 53: the real resolver under the
real loader in one network namespace, a fake upstream in another on a
veth, and real clients (dig, kdig)."""

import subprocess
import time

import dns.message
import dns.rcode
import dns.rrset

from fake_upstream import TEST_SOA, rcode_handler
from resolver_util import client, dig
from votest import U32


def test_forwarded_then_cached(world):
    r, up, ns = world
    out = dig(ns, "fwd.test", "A", "+short")
    assert out.strip() == "10.1.1.1"
    assert up.count("fwd.test") == 1
    # The second answer comes from the cache: the upstream is not asked.
    out = client(ns, "kdig", "@127.0.0.1", "fwd.test", "A", "+short")
    assert out.strip() == "10.1.1.1"
    out = dig(ns, "+tcp", "fwd.test", "A")
    assert "10.1.1.1" in out and "status: NOERROR" in out
    assert up.count("fwd.test") == 1


def test_ids_are_random(world):
    r, up, ns = world
    for i in range(6):
        dig(ns, "n%d.test" % i, "+short")
    assert len(set(up.ids)) >= 5


def test_truncated_then_tcp(world):
    r, up, ns = world
    strings = " ".join('"%s"' % ("x%02d" % i * 20) for i in range(20))

    def big(q, tcp):
        rsp = dns.message.make_response(q)
        if not tcp:
            rsp.flags |= 0x200  # TC, no records
            return [rsp.to_wire()]
        rsp.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "TXT", strings))
        return [rsp.to_wire()]
    up.handlers["big.test"] = big
    # The client gets TC at packet size 512 and retries over TCP itself.
    out = dig(ns, "+ignore", "+noedns", "big.test", "TXT")
    assert " tc" in out.split("flags:")[1].split(";")[0]
    out = dig(ns, "+noedns", "big.test", "TXT")
    assert "x19x19" in out and "status: NOERROR" in out
    # The resolver retried over TCP upstream once.
    assert up.tcp_counts.get("big.test") == 1
    out = client(ns, "kdig", "@127.0.0.1", "+tcp", "big.test", "TXT")
    assert "x19x19" in out


def test_nxdomain_marks_name_and_subdomains(world):
    r, up, ns = world

    nx = rcode_handler(dns.rcode.NXDOMAIN, TEST_SOA)
    up.handlers["nx.test"] = nx
    assert "status: NXDOMAIN" in dig(ns, "nx.test")
    assert "status: NXDOMAIN" in dig(ns, "nx.test")
    assert "status: NXDOMAIN" in dig(ns, "sub.nx.test")
    assert up.count("nx.test") == 1 and up.count("sub.nx.test") == 0


def test_liars_are_ignored(world):
    r, up, ns = world

    def liar(q, tcp):
        good = dns.message.make_response(q)
        good.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "10.7.7.7"))
        wrong_id = dns.message.make_response(q)
        wrong_id.id = (q.id + 1) & 0xffff
        wrong_id.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "6.6.6.6"))
        other = dns.message.make_query("victim.test", "A")
        other.id = q.id
        wrong_q = dns.message.make_response(other)
        wrong_q.answer.append(dns.rrset.from_text("victim.test.", 300, "IN", "A", "6.6.6.6"))
        no_qr = dns.message.make_response(q)
        no_qr.flags &= ~0x8000
        no_qr.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "6.6.6.6"))
        garbage = [b"\x00" * 5, b"\xff" * 40, good.to_wire()[:20]]
        return garbage + [wrong_id.to_wire(), wrong_q.to_wire(), no_qr.to_wire(), good.to_wire()]
    up.handlers["liar.test"] = liar
    assert dig(ns, "liar.test", "+short").strip() == "10.7.7.7"
    assert dig(ns, "liar.test", "+short").strip() == "10.7.7.7"

    # An answer planting an unrelated name (with and without AA) is not
    # cached: the victim is asked of the upstream, which says NXDOMAIN.
    def planter(aa):
        def fn(q, tcp):
            rsp = dns.message.make_response(q)
            if aa:
                rsp.flags |= 0x400
            rsp.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "10.8.8.8"))
            rsp.answer.append(dns.rrset.from_text("victim.zz.", 300, "IN", "A", "6.6.6.6"))
            # A name as long as the one asked.
            rsp.answer.append(dns.rrset.from_text("twin01.test.", 300, "IN", "A", "6.6.6.6"))
            rsp.additional.append(dns.rrset.from_text("victim.zz.", 300, "IN", "A", "6.6.6.6"))
            return [rsp.to_wire()]
        return fn

    nx = rcode_handler(dns.rcode.NXDOMAIN)
    up.handlers["plant1.test"] = planter(False)
    up.handlers["plant2.test"] = planter(True)
    up.handlers["victim.zz"] = nx
    up.handlers["twin01.test"] = nx
    assert dig(ns, "plant1.test", "+short").strip() == "10.8.8.8"
    assert dig(ns, "plant2.test", "+short").strip() == "10.8.8.8"
    for victim in ("victim.zz", "twin01.test"):
        out = dig(ns, victim)
        assert "6.6.6.6" not in out and "status: NXDOMAIN" in out, victim
        assert up.count(victim) == 1


def test_stalling_upstream_gets_servfail_and_loop_stays_free(world):
    r, up, ns = world
    up.handlers["stall.test"] = lambda q, tcp: []
    t0 = time.time()
    p = subprocess.Popen(ns.prefix() + ["dig", "@127.0.0.1", "+time=8", "+tries=1", "stall.test"],
                         stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    # Meanwhile the resolver answers others.
    assert dig(ns, "other.test", "+short").strip() == "10.1.1.1"
    out = p.communicate(timeout=20)[0]
    assert "status: SERVFAIL" in out
    assert time.time() - t0 < 8
    # Five attempts, each with a fresh id.
    assert up.count("stall.test") == 5


def test_bad_requests(world):
    r, up, ns = world
    import socket

    def ask(data):
        def fn():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(0.5)
            s.sendto(data, ("127.0.0.1", 53))
            try:
                return s.recv(4096)
            except socket.timeout:
                return None
            finally:
                s.close()
        return ns.call(fn)
    good = dns.message.make_query("fwd.test", "A").to_wire()
    header = good[:12]

    def with_op(op):
        m = bytearray(good)
        m[2] = (m[2] & 0x87) | (op << 3)
        return bytes(m)
    qr = bytearray(good)
    qr[2] |= 0x80
    two = bytearray(good + good[12:])
    two[5] = 2
    zero = bytearray(header)
    zero[5] = 0
    huge = bytearray(header)
    huge[4:12] = b"\xff" * 8
    NONE, FORMERR, NOTIMP = None, 1, 4
    cases = [
        ("11 bytes", good[:11], NONE),
        ("QR set", bytes(qr), NONE),
        ("opcode 2", with_op(2), NOTIMP),
        ("opcode 4", with_op(4), NOTIMP),
        ("opcode 5", with_op(5), NOTIMP),
        ("class CH", dns.message.make_query("fwd.test", "A", rdclass="CH").to_wire(), NOTIMP),
        ("two questions", bytes(two), FORMERR),
        ("zero questions", bytes(zero), FORMERR),
        ("a trailing byte", good + b"\0", FORMERR),
        ("pointer to itself", header + b"\xc0\x0c\x00\x01\x00\x01", FORMERR),
        ("mutual pointers", header + b"\xc0\x0e\xc0\x0c\x00\x01\x00\x01", FORMERR),
        ("label byte 0x40", header + b"\x40" + b"a" * 64 + b"\x00\x00\x01\x00\x01", FORMERR),
        ("label byte 0x80", header + b"\x80a\x00\x00\x01\x00\x01", FORMERR),
        ("counts 0xffff, 12 bytes", bytes(huge), FORMERR),
    ]
    for what, data, want in cases:
        rsp = ask(data)
        if want is None:
            assert rsp is None, what
        else:
            assert rsp is not None, what
            assert rsp[:2] == data[:2], what                       # the id
            assert rsp[3] & 0xf == want, what
            assert rsp[2] & 0x80, what                             # QR
            assert (rsp[2] >> 3) & 0xf == (data[2] >> 3) & 0xf, what  # opcode copied
            assert rsp[2] & 1 == data[2] & 1, what                 # RD copied
            assert rsp[3] & 0x80, what                             # RA
            if want == FORMERR or what.startswith("opcode"):
                assert rsp[4:12] == b"\0" * 8, what               # no sections
        # Still serving after each.
        assert dig(ns, "fwd.test", "+short").strip() == "10.1.1.1", what


def test_ipv6_client_and_tcp_from_ipv4(world):
    r, up, ns = world
    out = client(ns, "dig", "@::1", "+time=3", "+tries=1", "v6.test", "+short")
    assert out.strip() == "10.1.1.1"
    out = client(ns, "kdig", "@::1", "+tcp", "v6.test", "+short")
    assert out.strip() == "10.1.1.1"
    out = dig(ns, "+tcp", "+keepopen", "v6.test", "v6.test")
    assert out.count("10.1.1.1") >= 2
    assert up.count("v6.test") == 1


def test_many_clients_one_upstream_query(world):
    r, up, ns = world

    def slow(q, tcp):
        time.sleep(0.15)  # under the server timeout: the clients all wait
        return None
    up.handlers["join.test"] = slow
    procs = [subprocess.Popen(ns.prefix() + ["dig", "@127.0.0.1", "+time=5", "+tries=1", "join.test",
                                             "+short"], stdout=subprocess.PIPE, text=True)
             for _ in range(50)]
    outs = [p.communicate(timeout=30)[0].strip() for p in procs]
    assert outs == ["10.1.1.1"] * 50
    assert up.count("join.test") == 1


def test_listing_flush_and_address(world):
    from resolver_util import CACHE, be32
    from votest import ERR_NO_OBJECT, ok
    r, up, ns = world
    assert dig(ns, "list.test", "+short").strip() == "10.1.1.1"
    m = ok(r.c.request(CACHE, 2, {U32(5): be32("10.1.1.1")}))
    assert m.u32(2) == 1 and m.u32(5) == be32("10.1.1.1")
    rsp = r.c.request(CACHE, 2, {U32(5): be32("10.99.99.99")})
    assert rsp.is_error and rsp.error_code == ERR_NO_OBJECT
    ok(r.c.request(CACHE, 1))
    assert dig(ns, "list.test", "+short").strip() == "10.1.1.1"
    assert up.count("list.test") == 2


def test_query_lines_on_the_information_stream(info_world):
    r, up, ns = info_world
    at = r.mark()
    assert dig(ns, "+noedns", "lines.test", "A", "+short").strip() == "10.1.1.1"
    assert dig(ns, "+noedns", "lines.test", "A", "+short").strip() == "10.1.1.1"
    lines = r.lines(at)

    def having(text):
        return [l for l in lines if text in l]
    # Intake: the request with its question, the query with its client.
    new = having(": new request ")
    assert len(new) == 2 and new[0].startswith("udp.127.0.0.1:"), lines
    assert new[0].endswith(": new request 28 lines.test.:A:IN"), new
    started = [l for l in lines if l.startswith("query from ")]
    assert len(started) == 2, lines
    assert started[0].startswith("query from 127.0.0.1: #") and started[0].endswith(" lines.test. A")
    assert len(having("q lines.test.:A:")) >= 6
    assert having("add req udp.127.0.0.1:")
    # The upstream's answer, the completion and the reply.
    assert having("recv <lines.test.:A:")
    done = having("done reqs:1 dur:")
    assert len(done) == 2 and all(l.endswith(" no error") for l in done), lines
    assert len(having("done query: #")) == 2 and having(" lines.test 10.1.1.1")
    replies = having(": reply answs:1 auth:")
    assert len(replies) == 2 and " len:" in replies[0], lines
