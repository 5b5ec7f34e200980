"""Real UDP tests between two routers (the traffic device's engine on
both): receive, send and both, 1 and 20 connections, paced and unlimited;
each side's figures within 2 % of the other's; a worker without its device
ends the test instead of passing for one at 0 bps."""

import os

import pytest

from runs import RESULT, RX_LOST, RX_SEQ, RX_TOTAL, TX_SEQ, TX_TOTAL, Bench

ATTACH = 0x40207801  # _IOW('x', 1, 32) on this machine


def close(a, b, tol=0.02):
    return a and b and abs(a - b) <= tol * max(a, b)


@pytest.mark.parametrize("direction,conns,speed", [
    ("recv", 1, 100000000), ("send", 1, 0), ("both", 1, 50000000), ("send", 20, 200000000),
])
def test_udp(two_routers, direction, conns, speed):
    b = Bench(two_routers(mode="netns", mtu=9000 if conns == 20 else None)).start()
    client, server, out = b.run(seconds=3, proto="udp", dir=direction, conns=conns,
                                server_speed=speed, client_speed=speed, size1=1500)
    assert client.get(RESULT) == 5, out
    assert server is not None and server[RESULT] == 5, out
    if direction in ("recv", "both"):
        assert server[RX_SEQ] >= 2
        assert close(client[TX_TOTAL], server[RX_TOTAL]), (client, server)
        if speed:
            assert abs(server[RX_TOTAL] - speed) < 0.05 * speed, server
    if direction in ("send", "both"):
        assert close(client[RX_TOTAL], server[TX_TOTAL]), (client, server)
        # Unlimited, the sender runs a tenth above what arrives, so it loses
        # by design; paced, it does not.
        if speed:
            packets = server[TX_TOTAL] / 8 / 1500
            assert client[RX_LOST] < 0.01 * packets, (client, server)


@pytest.mark.parametrize("what,name,text", [
    ("open", "bwprobe.open", "19\n"),
    ("attach", "bwprobe.ioctl-%x" % ATTACH, "-1 22\n"),
])
def test_worker_without_its_device_ends_the_test(two_routers, what, name, text):
    net = two_routers(mode="netns")
    b = Bench(net)
    net.b.write("ram/kdev/" + name, text)
    b.start()
    client, server, out = b.run(seconds=2, proto="udp", dir="send", server_speed=10000000)
    # The server's worker ended with status 1, so its session went, and the
    # client's workers lost their control connection: result 6.
    assert client.get(RESULT) == 6, out
    log = b.log()
    assert ("open /dev/bwprobe " if what == "open" else "attach /dev/bwprobe ") in log, log
    assert "local report rx" not in log
