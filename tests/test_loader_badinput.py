"""Bad input from raw sockets on /ram/vornsock: the loader survives, the
offender is refused or closed, every other peer keeps working, and no
descriptor is left behind in the loader."""

import os
import socket
import struct
import time

import pytest

from votest import (
    BOOL, BusClient, ERR_DENIED, ID_LOADER, LCMD_PEER_STATUS, LCMD_SET_PEER_POLICY, Msg, STR,
    SYS_COMMAND, SYS_FROM, SYS_KIND, SYS_POLICY, SYS_REQUEST_ID, SYS_TO, SYS_USER, SYS_USERID,
    SYS_WANTREPLY, TP_ECHO, U32, U32A, flatten, frame, wait_for,
)

ECHO = [40, 1]
SLOW = [U32A(SYS_FROM), U32A(SYS_TO)]  # field order the fast path refuses


def loader_fds(sb):
    return len(os.listdir("/proc/%d/fd" % sb.pid))


def echo_ok(client, text="ping"):
    """A request to the echo program and its answer through the loader."""
    r = client.request(ECHO, TP_ECHO, {STR(1): text}, timeout=10)
    assert not r.is_error, r
    assert r.msg(14).str(1) == text
    return r.msg(14)


def fast_header(to, frm):
    """The leading SYS_TO and SYS_FROM fields of a fast-path frame."""
    b = b"M2" + struct.pack("<IH", U32A(SYS_TO), len(to)) + b"".join(struct.pack("<I", i) for i in to)
    b += struct.pack("<IH", U32A(SYS_FROM), len(frm)) + b"".join(struct.pack("<I", i) for i in frm)
    return b


def request_bytes(fields, order=None):
    m = Msg(fields)
    m.setdefault(U32A(SYS_FROM), [])
    m[U32(SYS_KIND)] = 1
    m[U32(SYS_REQUEST_ID)] = 999  # never one the harness hands out here
    m[BOOL(SYS_WANTREPLY)] = True
    return frame(flatten(m, order))


@pytest.fixture
def sb(sandbox):
    sandbox.program(40, "echo_a")
    sandbox.start()
    return sandbox


# Each case: what the offender sends after its handshake (raw bytes, an
# optional number of descriptors riding along) and whether the loader must
# close the connection.  A case that is not closed must leave the offender
# usable.
CASES = {
    # a length just past the frame limit
    "bad header": dict(data=struct.pack("<I", 0x10000) + b"M2", closed=True, log="Bad message header"),
    # the largest length the prefix can say
    "over-long length": dict(data=b"\xff\xff\xff\xff" + b"x" * 100, closed=True, log="Bad message header"),
    # a frame whose payload does not unflatten
    "garbage payload": dict(data=frame(b"\x00\x01garbage that is not a message"), closed=True),
    "wrong magic": dict(data=frame(b"M3" + b"\x00" * 10), closed=True),
    "empty frame": dict(data=frame(b""), closed=True),
    # a truncated field behind a good fast-path header, to the loader itself
    "truncated field to the loader": dict(
        data=frame(fast_header([ID_LOADER], []) + struct.pack("<I", STR(5)) + b"\xff\xff"), closed=True),
    # garbage with a descriptor: the descriptor must not stay in the loader
    "garbage payload with a descriptor": dict(data=frame(b"junk" * 20), fds=1, closed=True),
    # three descriptors beside one good frame: all but one closed
    "several descriptors on one frame": dict(
        data=request_bytes({U32A(SYS_TO): [ID_LOADER], U32(SYS_COMMAND): 77}), fds=3, closed=False),
    # half a frame and then hang-up
    "half a frame then hang-up": dict(data=frame(b"M2" + b"\x00" * 500)[:200], closed=None, hangup=True),
}


@pytest.mark.parametrize("case", list(CASES))
def test_bad_frame_closes_only_the_offender(sb, case):
    c = CASES[case]
    bystander = sb.client(name="bystander")
    echo_ok(bystander, "before")
    base_fds = loader_fds(sb)

    bad = sb.client(name="offender")
    at = sb.mark()
    fds = []
    if c.get("fds"):
        for _ in range(c["fds"]):
            r, w = os.pipe()
            os.close(r)
            fds.append(w)
        bad.sock.sendmsg([c["data"]], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                        struct.pack("%di" % len(fds), *fds))])
        for f in fds:
            os.close(f)
    else:
        bad.send_raw(c["data"])
    if c.get("hangup"):
        bad.sock.shutdown(socket.SHUT_WR)

    if c["closed"]:
        assert bad.closed_by_peer(5), "the loader kept a connection that sent %s" % case
        if c.get("log"):
            sb.must_log(c["log"], after=at)
    elif c["closed"] is False:
        # still usable
        echo_ok(bad, "offender still served")
    bad.close()

    assert sb.alive(), "loader died on %s" % case
    echo_ok(bystander, "after")
    echo_ok(sb.client(name="newcomer"), "newcomer")
    # Everything of the offender is gone again (its socket and any descriptor
    # it passed); the newcomer's socket is the one extra.
    wait_for(lambda: loader_fds(sb) <= base_fds + 1, 5, what="the loader's descriptors to settle")


def test_fast_path_frame_with_garbage_behind_the_header(sb):
    """A frame of an all-ones sender is routed without unflattening, so it
    reaches the program as it is; the program's bus library refuses it on
    its own, and the loader and the program stay usable."""
    a = sb.client()
    echo_ok(a)
    bad = sb.client(name="offender")
    bad.send_raw(frame(fast_header(ECHO, []) + b"\x07\x00\x00\x00" * 3 + b"\xff"))
    bad.send_raw(frame(fast_header(ECHO, [5]) + struct.pack("<I", STR(5)) + b"\xff\xff\xff\x7f"))
    time.sleep(0.3)
    assert sb.alive()
    echo_ok(a, "program still answers")
    echo_ok(bad, "sender still served")


@pytest.mark.parametrize("order", [None, SLOW], ids=["fast", "slow"])
def test_forged_policy_from_a_restricted_peer(sb, order):
    """A local client whose policy was lowered cannot raise it by writing
    SYS_POLICY, SYS_USER or SYS_USERID itself, nor through the loader's
    commands."""
    admin = sb.client(name="admin")
    low = sb.client(name="restricted")
    r = admin.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [low.id], U32(2): 0x10})
    assert not r.is_error, r

    forged = {STR(1): "forged", U32(SYS_POLICY): 0xffffffff, STR(SYS_USER): "root",
              U32(SYS_USERID): 0}
    r = low.request(ECHO, TP_ECHO, forged, order=order)
    seen = r.msg(14)
    assert seen.str(1) == "forged"
    assert seen.u32(SYS_POLICY) == 0x10
    assert seen.str(SYS_USER) is None
    assert seen.u32(SYS_USERID) is None
    assert seen.u32s(SYS_FROM)[0] == low.id

    # a forged sender path is kept behind the real sender, never in front
    r = low.request(ECHO, TP_ECHO, {STR(1): "x"}, frm=[ID_LOADER], order=order)
    assert r.msg(14).u32s(SYS_FROM) == [low.id, ID_LOADER]

    # the loader's own commands stay closed to it
    for cmd, fields in ((LCMD_SET_PEER_POLICY, {U32A(3): [low.id], U32(2): 0xffffffff}),
                        (LCMD_PEER_STATUS, {U32A(3): [40]})):
        r = low.request([ID_LOADER], cmd, fields, order=order)
        assert r.is_error and r.error_code == ERR_DENIED, (cmd, r)
    r = low.request(ECHO, TP_ECHO, {U32(SYS_POLICY): 0xffffffff}, order=order)
    assert r.msg(14).u32(SYS_POLICY) == 0x10
    # the others are untouched: an all-ones sender keeps its own fields
    r = admin.request(ECHO, TP_ECHO, {U32(SYS_POLICY): 0x1234, STR(SYS_USER): "alice"}, order=order)
    assert r.msg(14).u32(SYS_POLICY) == 0x1234 and r.msg(14).str(SYS_USER) == "alice"


def test_connection_flood(sb):
    """Hundreds of connections that never speak, or speak and vanish: the
    loader keeps serving, and gives every descriptor back."""
    a = sb.client()
    echo_ok(a)
    base_fds = loader_fds(sb)
    silent = []
    for _ in range(400):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sb.sockpath)
        silent.append(s)
    # half of them send a READY and a partial frame and then leave
    for s in silent[::2]:
        s.sendall(frame(flatten(Msg({U32(0xff000d): 5}))) + b"\x10\x00")
    echo_ok(a, "during the flood")
    echo_ok(sb.client(name="late"), "newcomer during the flood")
    for s in silent:
        s.close()
    echo_ok(a, "after the flood")
    wait_for(lambda: loader_fds(sb) <= base_fds + 1, 10, what="the flood's descriptors to be closed")
    assert sb.alive()
