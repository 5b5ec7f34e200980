"""The resolver answering clients on port 53: the real resolver under the
real loader in one network namespace, a fake upstream in another on a
veth, and real clients (dig, kdig)."""

import subprocess
import time

import dns.message
import dns.rcode
import dns.rrset
import pytest

from fake_upstream import FakeUpstream
from resolver_util import CONFIG_STORE, Resolver, server, write_store_record  # noqa: F401
from votest import BOOL, MSGA, U32, NetNs, wait_for

RESOLVER_ADDR, UPSTREAM_ADDR = "10.53.0.1", "10.53.0.2"

pytestmark = pytest.mark.skipif(subprocess.run(["id", "-u"], capture_output=True, text=True).stdout.strip()
                                != "0", reason="needs root for the veth pair")


@pytest.fixture
def world(sandbox):
    """(resolver, upstream, namespace of the resolver)."""
    ns = NetNs(lo_up=True)
    up_ns = NetNs(lo_up=True)
    ns.ip("link", "add", "vr", "type", "veth", "peer", "name", "vu", "netns", str(up_ns.holder.pid))
    ns.ip("addr", "add", RESOLVER_ADDR + "/24", "dev", "vr")
    ns.ip("link", "set", "vr", "up")
    up_ns.ip("addr", "add", UPSTREAM_ADDR + "/24", "dev", "vu")
    up_ns.ip("link", "set", "vu", "up")
    up = up_ns.call(lambda: FakeUpstream(UPSTREAM_ADDR))
    write_store_record(sandbox, {BOOL(3): True, MSGA(10): [server(UPSTREAM_ADDR)], U32(9): 512,
                                 U32(12): 300, U32(13): 3000})
    r = Resolver(sandbox)
    sandbox.start(netns=ns)
    r.c = sandbox.client()
    r.get()
    r.wait_log("run\n")
    yield r, up, ns
    up.close()
    up_ns.close()


def client(ns, *args):
    out = subprocess.run(ns.prefix() + list(args), capture_output=True, text=True, timeout=30)
    return out.stdout


def dig(ns, *args):
    return client(ns, "dig", "@127.0.0.1", "+time=3", "+tries=1", *args)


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

    def nx(q, tcp):
        rsp = dns.message.make_response(q)
        rsp.set_rcode(dns.rcode.NXDOMAIN)
        rsp.authority.append(dns.rrset.from_text("test.", 3600, "IN", "SOA",
                                                 "ns.test. host.test. 1 7200 900 1209600 300"))
        return [rsp.to_wire()]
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
            rsp.additional.append(dns.rrset.from_text("victim.zz.", 300, "IN", "A", "6.6.6.6"))
            return [rsp.to_wire()]
        return fn

    def nx(q, tcp):
        rsp = dns.message.make_response(q)
        rsp.set_rcode(dns.rcode.NXDOMAIN)
        return [rsp.to_wire()]
    up.handlers["plant1.test"] = planter(False)
    up.handlers["plant2.test"] = planter(True)
    up.handlers["victim.zz"] = nx
    assert dig(ns, "plant1.test", "+short").strip() == "10.8.8.8"
    assert dig(ns, "plant2.test", "+short").strip() == "10.8.8.8"
    out = dig(ns, "victim.zz")
    assert "6.6.6.6" not in out and "status: NXDOMAIN" in out
    assert up.count("victim.zz") == 1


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
    assert ask(good[:11]) is None                          # too small
    qr = bytearray(good)
    qr[2] |= 0x80
    assert ask(bytes(qr)) is None                          # QR set
    assert ask(good + b"\0")[3] & 0xf == 1                 # trailing byte: FORMERR
    op2 = bytearray(good)
    op2[2] = (op2[2] & 0x87) | (2 << 3)
    rsp = ask(bytes(op2))
    assert rsp[3] & 0xf == 4 and (rsp[2] >> 3) & 0xf == 2   # NOTIMP, opcode copied
    ch = dns.message.make_query("fwd.test", "A", rdclass="CH").to_wire()
    assert ask(ch)[3] & 0xf == 4                           # class CH: NOTIMP
    zero = bytearray(good[:12])
    zero[5] = 0
    assert ask(bytes(zero))[3] & 0xf == 1                  # no question: FORMERR
    loop = good[:12] + b"\xc0\x0c\x00\x01\x00\x01"
    assert ask(loop)[3] & 0xf == 1                         # pointer loop
    huge = bytearray(good[:12])
    huge[4:12] = b"\xff" * 8
    assert ask(bytes(huge))[3] & 0xf == 1
    # Still serving.
    assert dig(ns, "fwd.test", "+short").strip() == "10.1.1.1"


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
