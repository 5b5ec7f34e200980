"""What the resolver's replies and bus services carry beyond the answer:
the RESOLVE notification, authority and glue from the cache, the listing
of the cache, and the request and session limits.  The real resolver under
the real loader in one namespace, a fake upstream in another."""

import os
import socket
import struct
import time

import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

import pytest

from conftest import ROOT, UPSTREAM_ADDR, Pair, start_resolver
from fake_upstream import TEST_SOA, FakeUpstream, rcode_handler
from resolver_util import (
    CACHE, CMD_RESOLVE, CMD_RESOLVE6, CMD_REVERSE, LOOP, be32, client, dig, server,
)
from votest import (
    ADDR6, BOOL, CMD_GETALL, CMD_GETOBJ, MSGA, OBJ_CONTINUE, OBJ_ID, OBJ_LIST, STR, STRA, U32, ok,
    wait_for,
)

NOTIFY_RESOLVE = 6


def uptime():
    return time.clock_gettime(time.CLOCK_MONOTONIC)


def listing(r):
    """Every record of the cache listing, through get-all batches."""
    out, req = [], {}
    while True:
        m = ok(r.c.request(CACHE, CMD_GETALL, req))
        out += m.msgs(OBJ_LIST, [])
        if m.u32(OBJ_CONTINUE) is None:
            return out
        req = {U32(OBJ_CONTINUE): m.u32(OBJ_CONTINUE)}


def test_resolve_notification_per_requester(world):
    r, up, ns = world
    sub = r.sb.client()
    r.subscribe(sub)
    r.wait_log("1 subscribed to RESOLVE notifies")

    def note():
        m = sub.recv(timeout=5, match=lambda m: m.cmd == NOTIFY_RESOLVE)
        assert m is not None, "no RESOLVE notification"
        return m
    assert dig(ns, "seen.test", "+short").strip() == "10.1.1.1"
    m = note()
    assert m.str(3) == "seen.test" and m.u32(4) == be32("127.0.0.1") and ADDR6(10) not in m
    # From the cache too, and an IPv4 client over the dual-stack TCP
    # listener is keyed by its IPv4 address.
    assert dig(ns, "+tcp", "seen.test", "+short").strip() == "10.1.1.1"
    m = note()
    assert m.u32(4) == be32("127.0.0.1") and ADDR6(10) not in m
    out = client(ns, "dig", "@::1", "+time=3", "+tries=1", "six.test", "AAAA")
    assert "status: NOERROR" in out
    m = note()
    assert m.str(3) == "six.test" and m.get(ADDR6(10)) == socket.inet_pton(socket.AF_INET6, "::1")
    assert U32(4) not in m
    # Only A and AAAA questions are reported.
    dig(ns, "seen.test", "TXT")
    sub.expect_nothing(timeout=0.5, match=lambda m: m.cmd == NOTIFY_RESOLVE)


def test_authority_and_glue_learned_only_for_the_question(world):
    r, up, ns = world

    def zone(q, tcp):
        rsp = dns.message.make_response(q)
        rsp.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "10.3.3.3"))
        rsp.authority.append(dns.rrset.from_text("zone.test.", 300, "IN", "NS", "ns1.zone.test."))
        rsp.authority.append(dns.rrset.from_text("other.zz.", 300, "IN", "NS", "ns.evil.zz."))
        rsp.additional.append(dns.rrset.from_text("ns1.zone.test.", 300, "IN", "A", "10.2.2.2"))
        rsp.additional.append(dns.rrset.from_text("ns.evil.zz.", 300, "IN", "A", "6.6.6.6"))
        return [rsp.to_wire()]
    up.handlers["www.zone.test"] = zone
    up.handlers["mail.zone.test"] = zone
    for _ in range(2):  # from the upstream, then from the cache
        rsp = dns.message.from_wire(bytes.fromhex(client(
            ns, "/usr/bin/python3", "-c",
            "import dns.message, dns.query, sys;"
            "q = dns.message.make_query('www.zone.test', 'A');"
            "sys.stdout.write(dns.query.udp(q, '127.0.0.1', timeout=3).to_wire().hex())")))
        assert rsp.rcode() == dns.rcode.NOERROR
        assert [str(a[0]) for a in rsp.answer] == ["10.3.3.3"]
        assert [(str(a.name), str(a[0])) for a in rsp.authority] == [("zone.test.", "ns1.zone.test.")]
        assert [(str(a.name), str(a[0])) for a in rsp.additional] == [("ns1.zone.test.", "10.2.2.2")]
    assert up.count("www.zone.test") == 1
    # The glue of the question's zone is served; the unrelated NS and its
    # address were never cached.
    assert dig(ns, "ns1.zone.test", "+short").strip() == "10.2.2.2"
    assert up.count("ns1.zone.test") == 0
    assert dig(ns, "ns.evil.zz", "+short").strip() == "10.1.1.1"
    assert up.count("ns.evil.zz") == 1


def test_listing_shows_records_and_marks(world):
    r, up, ns = world

    nx = rcode_handler(dns.rcode.NXDOMAIN, TEST_SOA)
    up.handlers["gone.test"] = nx
    assert "status: NXDOMAIN" in dig(ns, "gone.test")
    assert dig(ns, "here.test", "+short").strip() == "10.1.1.1"
    recs = listing(r)
    by_name = {m.str(1): m for m in recs}
    mark = by_name["gone.test"]
    assert mark.get(BOOL(20)) is True and U32(2) not in mark
    assert abs(mark.u32(4) - (uptime() + 300)) <= 2
    a = by_name["here.test"]
    assert a.u32(2) == 1 and a.u32(5) == be32("10.1.1.1") and a.get(BOOL(3)) is False
    assert abs(a.u32(4) - (uptime() + 300)) <= 2
    # One record by its id, and the subdomain of the mark answered from it.
    one = ok(r.c.request(CACHE, CMD_GETOBJ, {U32(OBJ_ID): a.u32(OBJ_ID)}))
    assert one.str(1) == "here.test"
    assert "status: NXDOMAIN" in dig(ns, "deeper.gone.test")
    assert up.count("deeper.gone.test") == 0
    # The listing is read-only and the flush empties it.
    ok(r.c.request(CACHE, 1))
    assert listing(r) == []
    assert STR(1) not in ok(r.c.request(CACHE, CMD_GETALL))


def ask_udp(sock, name, rid):
    q = dns.message.make_query(name, "A")
    q.id = rid
    sock.send(q.to_wire())


def test_the_101st_concurrent_request_is_dropped(world):
    r, up, ns = world
    for i in range(101):
        up.handlers["cap%d.test" % i] = lambda q, tcp: []  # never answered

    def run():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect(("127.0.0.1", 53))
        s.settimeout(6)
        for i in range(101):
            ask_udp(s, "cap%d.test" % i, 1000 + i)
        ids = []
        try:
            while len(ids) < 101:
                ids.append(struct.unpack("!H", s.recv(4096)[:2])[0])
        except socket.timeout:
            pass
        # Once the others are answered, new requests are taken again.
        ask_udp(s, "after.test", 7)
        s.settimeout(3)
        later = dns.message.from_wire(s.recv(4096))
        s.close()
        return ids, later
    ids, later = ns.call(run)
    assert sorted(ids) == list(range(1000, 1100))
    assert later.id == 7 and str(later.answer[0][0]) == "10.1.1.1"
    assert "100 requests active, ignoring" in r.log()


def test_the_21st_tcp_session_is_closed(world):
    r, up, ns = world

    def frame(name, rid):
        q = dns.message.make_query(name, "A")
        q.id = rid
        w = q.to_wire()
        return struct.pack("!H", len(w)) + w

    def answer(s):
        n = struct.unpack("!H", s.recv(2))[0]
        data = b""
        while len(data) < n:
            data += s.recv(n - len(data))
        return dns.message.from_wire(data)

    def run():
        held = []
        for i in range(20):
            s = socket.create_connection(("127.0.0.1", 53), timeout=5)
            s.sendall(frame("tcp.test", i))
            assert answer(s).id == i  # taken as a session
            held.append(s)
        extra = socket.create_connection(("127.0.0.1", 53), timeout=5)
        closed = extra.recv(100) == b""
        extra.close()
        # One session ends: room for another.
        held.pop().close()
        time.sleep(0.2)
        s = socket.create_connection(("127.0.0.1", 53), timeout=5)
        s.sendall(frame("tcp.test", 99))
        again = answer(s).id
        for h in held + [s]:
            h.close()
        return closed, again
    closed, again = ns.call(run)
    assert closed
    assert again == 99
    wait_for(lambda: "tcp session limit reached" in r.log(), 5)
    assert up.count("tcp.test") == 1


def test_servfail_rotates_the_servers_then_reaches_the_client(sandbox):
    if not ROOT:
        pytest.skip("needs root for the veth pair")
    pair = Pair()
    pair.up.ip("addr", "add", "10.53.0.3/24", "dev", "vu")
    first = pair.up.call(lambda: FakeUpstream("10.53.0.2"))
    second = pair.up.call(lambda: FakeUpstream("10.53.0.3"))
    try:
        start_resolver(sandbox, pair.ns, {MSGA(10): [server("10.53.0.2"), server("10.53.0.3")]})

        servfail = rcode_handler(dns.rcode.SERVFAIL)
        first.handlers["sf.test"] = servfail
        # The first server fails, the second answers; the first moved to
        # the end of the list, so the next question goes to the second.
        assert dig(pair.ns, "sf.test", "+short").strip() == "10.1.1.1"
        assert (first.count("sf.test"), second.count("sf.test")) == (1, 1)
        assert dig(pair.ns, "next.test", "+short").strip() == "10.1.1.1"
        assert (first.count("next.test"), second.count("next.test")) == (0, 1)
        # Both failing: five attempts, alternating, then SERVFAIL.
        first.handlers["bad.test"] = second.handlers["bad.test"] = servfail
        assert "status: SERVFAIL" in dig(pair.ns, "bad.test")
        assert first.count("bad.test") + second.count("bad.test") == 5
        assert abs(first.count("bad.test") - second.count("bad.test")) == 1
    finally:
        first.close()
        second.close()
        pair.close()


def test_truncated_answer_retried_over_tcp_with_the_same_id(world):
    r, up, ns = world

    def tc(q, tcp):
        rsp = dns.message.make_response(q)
        if not tcp:
            rsp.flags |= 0x200
            return [rsp.to_wire()]
        rsp.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "10.4.4.4"))
        return [b"short", rsp.to_wire()]  # a frame under 12 bytes first
    up.handlers["tc.test"] = tc
    up.tcp_piece = 1  # and the answers in 1-byte pieces
    assert dig(ns, "tc.test", "+short").strip() == "10.4.4.4"
    seen = [(tcp, i) for n, tcp, i in up.seen if n == "tc.test"]
    assert len(seen) == 2 and [t for t, _ in seen] == [False, True]
    assert seen[0][1] == seen[1][1]


def test_commands_resolve_through_the_road(world):
    r, up, ns = world

    def rr(rtype, *data):
        def fn(q, tcp):
            rsp = dns.message.make_response(q)
            if q.question[0].rdtype == dns.rdatatype.from_text(rtype):
                rsp.answer.append(dns.rrset.from_text(q.question[0].name, 120, "IN", rtype, *data))
            return [rsp.to_wire()]
        return fn

    nx = rcode_handler(dns.rcode.NXDOMAIN)

    servfail = rcode_handler(dns.rcode.SERVFAIL)
    up.handlers["two.test"] = rr("A", "10.5.5.1", "10.5.5.2")
    up.handlers["six.test"] = rr("AAAA", "2001:db8::6")
    up.handlers["7.2.0.192.in-addr.arpa"] = rr("PTR", "host.example.")
    up.handlers["nx.test"] = nx
    up.handlers["sf.test"] = servfail

    m = ok(r.c.request(LOOP, CMD_RESOLVE, {STR(3): "two.test"}))
    assert m.str(3) == "two.test" and m.u32(4) in (be32("10.5.5.1"), be32("10.5.5.2"))
    assert sorted(m.u32s(6)) == sorted([be32("10.5.5.1"), be32("10.5.5.2")])
    assert m.get(STRA(5)) == ["two.test"] * 2 and all(0 < t <= 120 for t in m.u32s(7))
    m = ok(r.c.request(LOOP, CMD_RESOLVE6, {STR(3): "six.test"}))
    assert m.get(ADDR6(10)) == socket.inet_pton(socket.AF_INET6, "2001:db8::6")
    m = ok(r.c.request(LOOP, CMD_REVERSE, {U32(4): be32("192.0.2.7")}))
    assert m.str(3) == "host.example" and m.u32(4) == be32("192.0.2.7")
    # A name served from the cache for a command too.
    assert up.count("two.test") == 1
    ok(r.c.request(LOOP, CMD_RESOLVE, {STR(3): "two.test"}))
    assert up.count("two.test") == 1
    for name, cmd, want in [("nx.test", CMD_RESOLVE, (2, "dns name does not exist")),
                            ("six.test", CMD_RESOLVE, (3, "dns name exists, but no appropriate record")),
                            ("sf.test", CMD_RESOLVE, (1, "dns server failure"))]:
        m = r.c.request(LOOP, cmd, {STR(3): name})
        assert m.is_error and (m.error_code, m.error_text) == want, name


def test_hotspot_port_answers_listed_clients_only(world):
    from resolver_util import CMD_HOTSPOT, CONFIG
    from votest import OBJ_DISABLED
    r, up, ns = world
    for a in ("127.0.0.5", "127.0.0.6"):
        ns.ip("addr", "add", a + "/32", "dev", "lo")
    r.sb.write("ram/hotspot-clients", "# clients of the hotspot\n127.0.0.5\n")
    ok(r.c.request(CONFIG, CMD_HOTSPOT, {BOOL(OBJ_DISABLED): False, U32(8): 5300}))
    r.wait_log("hotspot port:5300")

    def hot(src, *args):
        return client(ns, "dig", "@127.0.0.1", "-p", "5300", "-b", src, "+time=1", "+tries=1",
                      "hot.test", "+short", *args).strip()
    assert hot("127.0.0.5") == "10.1.1.1"
    assert hot("127.0.0.5", "+tcp") == "10.1.1.1"
    assert "10.1.1.1" not in hot("127.0.0.6")
    r.wait_log("request not from hotspot 127.0.0.6")
    assert "10.1.1.1" not in hot("127.0.0.6", "+tcp")
    r.wait_log("connect not from hotspot 127.0.0.6")
    # Port 53 answers everyone as before.
    assert client(ns, "dig", "@127.0.0.1", "-b", "127.0.0.6", "+time=1", "+tries=1", "hot.test",
                  "+short").strip() == "10.1.1.1"


def test_two_resolvers_started_together_send_different_ids(sandbox):
    from votest import Sandbox
    if not ROOT:
        pytest.skip("needs root for the veth pair")
    other = Sandbox()
    pairs = [Pair(), Pair()]
    ups = [p.up.call(lambda: FakeUpstream(UPSTREAM_ADDR)) for p in pairs]
    try:
        # Started within the same second (their clocks cannot tell them apart).
        for sb, p in zip((sandbox, other), pairs):
            start_resolver(sb, p.ns)
        seqs = []
        for p, up in zip(pairs, ups):
            for i in range(6):
                assert dig(p.ns, "id%d.test" % i, "+short").strip() == "10.1.1.1"
            seqs.append([i for n, tcp, i in up.seen])
        assert seqs[0] != seqs[1]
        assert len(set(seqs[0])) == 6
    finally:
        for up in ups:
            up.close()
        for p in pairs:
            p.close()
        other.close()


FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


@pytest.mark.skipif(not os.path.exists(FAKETIME), reason="needs libfaketime")
def test_a_wall_clock_step_neither_expires_nor_prolongs(sandbox):
    if not ROOT:
        pytest.skip("needs root for the veth pair")
    stamp = os.path.join(sandbox.root, "faketime")
    with open(stamp, "w") as f:
        f.write("+0\n")
    # Only the wall clock is faked; the file is read again on every call.
    env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": stamp, "FAKETIME_NO_CACHE": "1",
           "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    pair = Pair()
    up = pair.up.call(lambda: FakeUpstream(UPSTREAM_ADDR))
    try:
        start_resolver(sandbox, pair.ns, env=env)
        assert dig(pair.ns, "wall.test", "+short").strip() == "10.1.1.1"
        for step in ("+30d", "-30d"):
            with open(stamp, "w") as f:
                f.write(step + "\n")
            time.sleep(1.5)  # the clock tick (1 s) has seen the step
            out = dig(pair.ns, "wall.test")
            assert "10.1.1.1" in out
            ttl = int([ln for ln in out.splitlines() if ln.startswith("wall.test.")][0].split()[1])
            assert 290 <= ttl <= 300, step   # neither expired nor prolonged
        assert up.count("wall.test") == 1
    finally:
        up.close()
        pair.close()
