"""Routers A and B reach each other through their loaders over TCP 3986,
in both modes of the harness."""

import os

import pytest

from votest import (
    ERR_UNREACHABLE, SYS_FROM, SYS_POLICY, SYS_USER, TP_ECHO, TP_INFO, BusClient, ok,
    wait_for,
)

MODES = ["fast", "netns"]


def two_echoes(make, **kw):
    net = make(**kw)
    net.a.program(40, "echo_a")
    net.b.program(40, "echo_b")
    return net.start()


def echo_pid(sb):
    """Pid of router sb's echo program, asked locally."""
    return ok(sb.client().request([40, 1], TP_INFO)).u32(1)


@pytest.mark.parametrize("mode,dial", [("fast", "b"), ("fast", "a"), ("netns", "b"),
                                       ("netns", "a")])
def test_round_trip_both_ways(two_routers, mode, dial):
    net = two_echoes(two_routers, mode=mode, dial=dial)
    dialled = net.a if dial == "b" else net.b
    other = net.b if dial == "b" else net.a
    dialled.must_log("made remote peer from " + other.addr)
    # neither loader listens in the host's network namespace
    host = os.readlink("/proc/self/ns/net")
    spaces = {os.readlink("/proc/%d/ns/net" % sb.pid) for sb in (net.a, net.b)}
    assert host not in spaces and len(spaces) == {"fast": 1, "netns": 2}[mode]
    # only the dialled loader listens in fast mode; both do on their own links
    listeners = {"fast": [dialled], "netns": [net.a, net.b]}[mode]
    for sb in (net.a, net.b):
        assert ("option" in sb.read("var/pckg/installed")) == (sb in listeners)

    ca = net.a.client()
    r = ok(ca.request(net.to_b(40, 1), TP_ECHO))
    assert r.u32(1) == echo_pid(net.b)
    assert r.frm[0] == net.peer_on["a"]
    seen = r.msg(14)
    assert seen.u32s(SYS_FROM) == [net.peer_on["b"], ca.id]
    assert seen.u32(SYS_POLICY) == 0 and seen.str(SYS_USER) is None

    cb = net.b.client()
    r = ok(cb.request(net.to_a(40, 1), TP_ECHO))
    assert r.u32(1) == echo_pid(net.a)
    seen = r.msg(14)
    assert seen.u32s(SYS_FROM) == [net.peer_on["a"], cb.id]
    assert seen.u32(SYS_POLICY) == 0


@pytest.mark.parametrize("mode", MODES)
def test_granted_policy_crosses(two_routers, mode):
    net = two_echoes(two_routers, mode=mode)
    net.grant("b", 0x80000050, "alice")     # what A's messages carry on B
    net.grant("a", 0x40)
    seen = ok(net.a.client().request(net.to_b(40, 1), TP_ECHO)).msg(14)
    assert seen.u32(SYS_POLICY) == 0x80000050 and seen.str(SYS_USER) == "alice"
    seen = ok(net.b.client().request(net.to_a(40, 1), TP_ECHO)).msg(14)
    assert seen.u32(SYS_POLICY) == 0x40


def test_listeners_across_the_link(two_routers):
    """Each loader's TCP 3986 is reached from the other router's namespace
    over the veth pair."""
    net = two_echoes(two_routers, mode="netns")
    for here, there in ((net.a, net.b), (net.b, net.a)):
        at = there.mark()
        c = BusClient.tcp(there.addr, 3986, netns=here.netns, name="cross")
        try:
            assert ok(c.request([40, 1], TP_ECHO)).u32(1) == echo_pid(there)
        finally:
            c.close()
        there.must_log("made remote peer from " + here.addr, after=at)


@pytest.mark.parametrize("mode", MODES)
def test_link_down_is_unreachable(two_routers, mode):
    net = two_echoes(two_routers, mode=mode)
    ca, cb = net.a.client(), net.b.client()
    ok(ca.request(net.to_b(40, 1), TP_ECHO))
    to_b, to_a = net.to_b(40, 1), net.to_a(40, 1)
    net.disconnect()

    def refused(c, path):
        r = c.request(path, TP_ECHO, timeout=5)
        return r.is_error and r.error_code == ERR_UNREACHABLE
    wait_for(lambda: refused(ca, to_b), 5, what="A to refuse the path to B")
    wait_for(lambda: refused(cb, to_a), 5, what="B to refuse the path to A")
    net.connect()                           # a new link, new ids
    ok(ca.request(net.to_b(40, 1), TP_ECHO))
    ok(cb.request(net.to_a(40, 1), TP_ECHO))


def test_two_fast_pairs_side_by_side(two_routers):
    """Two harnesses at once, both listening on 3986: their loopbacks are
    their own."""
    nets = [two_echoes(two_routers, mode="fast") for _ in range(2)]
    assert nets[0].tag != nets[1].tag
    for net in nets:
        assert ok(net.a.client().request(net.to_b(40, 1), TP_ECHO)).u32(1) == echo_pid(net.b)
