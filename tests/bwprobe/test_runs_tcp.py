"""Real TCP tests between two routers: the server on B through its loader,
the client side on A; receive, send and both, 1 and 20 connections; each
side's figures within 2 % of the other's."""

import pytest

from runs import RX_SEQ, RX_TOTAL, TX_SEQ, TX_TOTAL, Bench


def close(a, b, tol=0.02):
    return a and b and abs(a - b) <= tol * max(a, b)


@pytest.mark.parametrize("direction,conns", [
    ("recv", 1), ("send", 1), ("both", 1), ("recv", 20), ("send", 20),
])
def test_tcp(two_routers, direction, conns):
    b = Bench(two_routers(mode="netns")).start()
    client, server, out = b.run(seconds=3, proto="tcp", dir=direction, conns=conns)
    assert client.get(20) == 5, out
    assert server is not None and server[20] == 5, out
    if direction in ("recv", "both"):     # the client sends
        assert client[TX_SEQ] >= 2 and server[RX_SEQ] >= 2
        assert close(client[TX_TOTAL], server[RX_TOTAL]), (client, server)
    if direction in ("send", "both"):     # the server sends
        assert close(client[RX_TOTAL], server[TX_TOTAL]), (client, server)
