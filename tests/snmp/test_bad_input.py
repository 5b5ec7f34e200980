"""Malformed and hostile v1/v2c datagrams sent raw over UDP: none gets a
reply where none is due, and the agent answers the next valid request
after each; many varbinds keep their order and error index."""

import pytest

from test_requests import BASE, mib  # noqa: F401
from test_socket import ask, get_request, integer, oid, parse_message, tlv

NAME = BASE + ".1.0"


def message(pdu_tag, a, b, names, version=1, community=b"public", request_id=9):
    binds = b"".join(tlv(0x30, oid(n) + b"\x05\x00") for n in names)
    pdu = tlv(pdu_tag, integer(request_id) + integer(a) + integer(b) + tlv(0x30, binds))
    return tlv(0x30, integer(version) + tlv(4, community) + pdu)


def raw_varbinds(vbs, version=1):
    pdu = tlv(0xa0, integer(9) + integer(0) + integer(0) + tlv(0x30, vbs))
    return tlv(0x30, integer(version) + tlv(4, b"public") + pdu)


GOOD = get_request(1, NAME)
VB = tlv(0x30, oid(NAME) + b"\x05\x00")

DROPPED = [
    ("empty datagram", b""),
    ("one byte", b"\x30"),
    ("indefinite length", b"\x30\x80" + GOOD[2:] + b"\x00\x00"),
    ("outer length past the datagram", b"\x30\x82\xff\xff" + GOOD[2:]),
    ("length of four octets", b"\x30\x84\xff\xff\xff\xff" + GOOD[2:]),
    ("length of five octets", b"\x30\x85\x00\x00\x00\x00\x10" + GOOD[2:]),
    ("inner element longer than its sequence",
     tlv(0x30, integer(1) + b"\x04\x7f" + b"public" + GOOD[13:])),
    ("version 4", get_request(1, NAME, version=4)),
    ("version -1", tlv(0x30, b"\x02\x01\xff" + tlv(4, b"public") + GOOD[13:])),
    ("request id of six octets",
     tlv(0x30, integer(1) + tlv(4, b"public") +
         tlv(0xa0, b"\x02\x06\x01\x02\x03\x04\x05\x06" + integer(0) + integer(0) +
             tlv(0x30, VB)))),
    ("unterminated arc", raw_varbinds(tlv(0x30, b"\x06\x02\x2b\x86" + b"\x05\x00"))),
    ("unknown pdu", message(0xa7, 0, 0, [NAME])),
    ("wrong community", get_request(1, NAME, community=b"wrong")),
    ("response pdu", message(0xa2, 0, 0, [NAME])),
]


@pytest.mark.parametrize("what,data", DROPPED, ids=[w for w, _ in DROPPED])
def test_no_reply_and_the_agent_goes_on(mib, what, data):  # noqa: F811
    assert ask(mib, "127.0.0.1", data, timeout=1.0) is None, what
    reply = ask(mib, "127.0.0.1", GOOD)
    assert reply is not None, "no answer after " + what
    assert parse_message(reply)[2][1] == 1


def test_answered_edges(mib):  # noqa: F811
    # Version 2 is answered as a community version.
    version, _, (tag, rid, st, ix, vbs) = parse_message(ask(mib, "127.0.0.1",
                                                            get_request(3, NAME, version=2)))
    assert (version, tag, rid, st, len(vbs)) == (2, 0xa2, 3, 0, 1)
    # The largest repetition count: tooBig, no varbinds.
    data = message(0xa5, 0, 0x7fffffff, [BASE])
    _, _, (tag, rid, st, ix, vbs) = parse_message(ask(mib, "127.0.0.1", data))
    assert (st, vbs) == (1, [])

    # 300 GetNext varbinds are answered in order.
    names = [BASE + ".1", BASE + ".2"] * 150
    _, _, (tag, rid, st, ix, vbs) = parse_message(ask(mib, "127.0.0.1", message(0xa1, 0, 0, names)))
    assert st == 0 and len(vbs) == 300
    assert [v[0] for v in vbs] == [oid(BASE + ".1.0")[2:], oid(BASE + ".2.0")[2:]] * 150
    # A v1 error at the 300th has index 300.
    names = [NAME] * 299 + [BASE + ".9.0"]
    _, _, (tag, rid, st, ix, vbs) = parse_message(
        ask(mib, "127.0.0.1", message(0xa0, 0, 0, names, version=0)))
    assert (st, len(vbs)) == (2, 300)
    index = parse_index(ask(mib, "127.0.0.1", message(0xa0, 0, 0, names, version=0)))
    assert index == 300


def parse_index(data):
    """The error index of a reply (it may take two octets)."""
    from test_socket import elements, read_tlv
    _, content, _ = read_tlv(data)
    _, _, (pt, pdu) = elements(content)
    (_, rid), (_, st), (_, ix), _ = elements(pdu)
    return int.from_bytes(ix, "big")
