"""Faults on the link between routers A and B (netns mode): added delay,
packet loss, a cut cable; the MTU and the second segment with a client."""

import os
import time

import pytest

from votest import RAW, TP_ECHO, BusClient, ok

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")

SAMPLES = 10


def echoes(make, **kw):
    net = make(mode="netns", **kw)
    net.a.program(40, "echo_a")
    net.b.program(40, "echo_b")
    net.start()
    return net, net.a.client()


def round_trips(c, path, n=SAMPLES):
    """Milliseconds of n bus round trips, one after the other."""
    out = []
    for _ in range(n):
        t = time.monotonic()
        ok(c.request(path, TP_ECHO, timeout=30))
        out.append((time.monotonic() - t) * 1000.0)
    return out


def test_delay_is_seen_in_the_round_trip(two_routers):
    net, c = echoes(two_routers)
    path = net.to_b(40, 1)
    round_trips(c, path, 3)                  # connections and caches warm
    plain = round_trips(c, path)
    net.delay(20)                            # each way, on A's cable
    delayed = round_trips(c, path)
    net.delay(0)
    after = round_trips(c, path)
    print("bus round trip ms, min/median/max: 0 ms %s, 20 ms %s, removed %s" % tuple(
        "%.1f/%.1f/%.1f" % (min(x), sorted(x)[len(x) // 2], max(x))
        for x in (plain, delayed, after)))
    # The request and the reply each cross the delayed cable once.
    # wirefilter keeps time in whole milliseconds, so a packet may leave
    # up to 1 ms early in each direction.
    assert sorted(delayed)[len(delayed) // 2] >= 40.0, delayed
    assert min(delayed) >= 38.0, delayed
    # and the cable is back on the bridge without the delay
    assert min(after) < 40.0, after
    assert net.pids() and not net.delayed and not net.vde


def test_round_trips_complete_under_loss(two_routers):
    net, c = echoes(two_routers)
    path = net.to_b(40, 1)
    round_trips(c, path, 2)
    net.loss(10)
    times = round_trips(c, path, 40)         # TCP retransmits what is lost
    print("bus round trip ms under 10%% loss: median %.1f, max %.1f, %d packets dropped"
          % (sorted(times)[20], max(times), net.dropped()))
    assert len(times) == 40
    assert net.dropped() > 0
    net.loss(0)
    assert net.dropped() == 0                # the rules are gone
    round_trips(c, path, 2)


def test_cut_cable_holds_the_request_until_restored(two_routers):
    net, c = echoes(two_routers)
    path = net.to_b(40, 1)
    ok(c.request(path, TP_ECHO))
    net.cut("b")
    rid = c.post(path, TP_ECHO)
    assert c.wait_reply(rid, 1.5) is None, "a reply crossed the cut cable"
    net.restore("b")
    r = c.wait_reply(rid, 30)
    assert r is not None and not r.is_error, r
    ok(c.request(path, TP_ECHO))


def test_mtu_and_client_segment(two_routers):
    net, c = echoes(two_routers, mtu=1280, client=True)
    for sb in (net.a, net.b):
        assert "mtu 1280" in sb.netns.ip("link", "show", "dev", "eth0")
        assert "mtu 1500" in sb.netns.ip("link", "show", "dev", "eth1")
    # a large message crosses the small MTU intact, in both directions
    blob = bytes(range(256)) * 160
    r = ok(c.request(net.to_b(40, 1), TP_ECHO, {RAW(9): blob}))
    assert r.msg(14).raw(9) == blob
    r = ok(net.b.client().request(net.to_a(40, 1), TP_ECHO, {RAW(9): blob}))
    assert r.msg(14).raw(9) == blob
    # the client reaches both routers over the second segment
    for sb in (net.a, net.b):
        lan = "10.99.1." + ("1" if sb is net.a else "2")
        at = sb.mark()
        k = BusClient.tcp(lan, 3986, netns=net.client, name="lan-client")
        try:
            ok(k.request([40, 1], TP_ECHO))
        finally:
            k.close()
        sb.must_log("made remote peer from " + net.client.addr, after=at)
