"""Routing through the real loader: local clients, broadcast, multicast,
death notices, the loader's own commands and the local socket's mode."""

import os
import stat
import subprocess
import sys
import json

import pytest

from votest import (
    BOOL, CMD_DISCONNECTED, CMD_GETPOLICIES, ERR_BUSY, ERR_DENIED, ERR_FAILED, ERR_MISSING_ARG,
    ERR_NO_OBJECT, ERR_UNREACHABLE, ID_BROADCAST, ID_LOADER, ID_MULTICAST, LCMD_CHANGE_ID,
    LCMD_DUMP_STATE, LCMD_PEER_STATUS, LCMD_ROUTE_INNER, LCMD_SET_PEER_POLICY, MSG, MSGA, Msg,
    RAW, STR, SYS_COMMAND, SYS_CRASHED, SYS_FD, SYS_FROM, SYS_KIND, SYS_POLICY, SYS_REQUEST_ID,
    SYS_TO, SYS_USER, SYS_USERID, TESTS_DIR, TP_ECHO, TP_EVENTS, TP_INFO, TP_KEY_FD_INODE, U32,
    U32A, U64, wait_for,
)

SLOW = [U32A(SYS_FROM), U32A(SYS_TO)]   # field order that the fast path refuses
PATHS = {"fast": None, "slow": SLOW}


def events(client, prog, cmd=None, frm=None):
    """Messages recorded by test program `prog` (optionally filtered)."""
    r = client.request([prog, 1], TP_EVENTS)
    out = r.msgs(20) or []
    if cmd is not None:
        out = [m for m in out if m.u32(SYS_COMMAND) == cmd]
    if frm is not None:
        out = [m for m in out if (m.u32s(SYS_FROM) or [None])[0] == frm]
    return out


@pytest.mark.parametrize("path", ["fast", "slow"])
def test_two_clients_exchange_requests_and_replies(sandbox, path):
    sandbox.start()
    a = sandbox.client()
    b = sandbox.client()
    assert a.id != b.id
    assert 1024 <= a.id <= 65535 and 1024 <= b.id <= 65535

    order = PATHS[path]
    fields = {STR(1): "hello", U32(SYS_POLICY): 0x12345678, STR(SYS_USER): "bob",
              U32(SYS_USERID): 77}
    rid = a.post([b.id, 5, 6], 0x123456, fields, frm=[9], order=order)
    req = b.recv(5, lambda m: m.u32(SYS_KIND) == 1)
    assert req is not None, "request not delivered to the second client"
    assert req.to == [5, 6]
    assert req.frm == [a.id, 9]
    assert req.str(1) == "hello"
    assert req.u32(SYS_COMMAND) == 0x123456
    # an all-ones sender keeps its own user, user id and policy
    assert req.u32(SYS_POLICY) == 0x12345678
    assert req.str(SYS_USER) == "bob"
    assert req.u32(SYS_USERID) == 77

    b.reply_to(req, {STR(2): "world"})
    rep = a.wait_reply(rid)
    assert rep is not None, "reply not delivered"
    assert rep.to in ([9],)
    assert rep.frm == [b.id]
    assert rep.str(2) == "world"

    # many requests in flight, answered out of order, all arrive
    rids = [a.post([b.id], 0x123457, {U32(1): i}, order=order) for i in range(50)]
    reqs = [b.recv(5, lambda m: m.u32(SYS_KIND) == 1) for _ in rids]
    assert all(reqs)
    assert [r.u32(1) for r in reqs] == list(range(50)), "requests reordered"
    for r in reversed(reqs):
        b.reply_to(r, {U32(2): r.u32(1) * 2})
    for i, rid in enumerate(rids):
        rep = a.wait_reply(rid)
        assert rep is not None and rep.u32(2) == 2 * i


@pytest.mark.parametrize("path", ["fast", "slow"])
def test_error_replies(sandbox, path):
    sandbox.start()
    a = sandbox.client()
    order = PATHS[path]

    # unknown destination: the error comes back from that id
    at = sandbox.mark()
    r = a.request([4242, 3], 0x100, frm=[7], order=order)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    assert r.frm[0] == 4242
    assert r.to == [7]
    sandbox.must_log("could not find destination 4242", after=at)

    # no request id: nothing comes back, only the log line
    at = sandbox.mark()
    a.message([4243], 0x100, order=order)
    sandbox.must_log("could not find destination 4243", after=at)
    a.expect_nothing(0.3)

    # a handler inside the loader
    at = sandbox.mark()
    r = a.request([ID_LOADER, 5], LCMD_PEER_STATUS, {U32A(3): [a.id]}, order=order)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    sandbox.must_log("request for handler in LOADER", after=at)

    # no destination at all
    at = sandbox.mark()
    r = a.request([], 0x100, order=order)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    sandbox.must_log("message without TO field", after=at)

    # an error reply that cannot be delivered is not answered again
    at = sandbox.mark()
    a.send(Msg({U32A(SYS_TO): [4244], U32A(SYS_FROM): [], U32(SYS_KIND): 2,
                U32(SYS_REQUEST_ID): 5, U32(0xff0004): 2, U32(0xff0008): ERR_FAILED}),
           order=order)
    sandbox.must_log("could not find destination 4244", after=at)
    a.expect_nothing(0.3)
    assert sandbox.alive()


def test_broadcast_and_multicast(sandbox):
    for pid_, name in ((40, "echo_a"), (41, "echo_b"), (42, "echo_c")):
        sandbox.program(pid_, name)
    sandbox.start()
    a = sandbox.client()
    b = sandbox.client()
    pa = a.request([40, 1], TP_INFO).u32(1)
    pb = a.request([41, 1], TP_INFO).u32(1)
    assert pa != pb

    # broadcast: every running program once, no client, no stopped program
    a.message([ID_BROADCAST], 0x5501, {STR(1): "to all"})
    for prog in (40, 41):
        got = wait_for(lambda: events(a, prog, 0x5501), 5, what="broadcast at %d" % prog)
        assert len(got) == 1
        assert got[0].str(1) == "to all"
        assert got[0].u32s(SYS_FROM)[0] == a.id
    b.expect_nothing(0.3, lambda m: m.u32(SYS_COMMAND) == 0x5501)
    a.expect_nothing(0.1, lambda m: m.u32(SYS_COMMAND) == 0x5501)
    st = a.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [42]})
    assert st.bool(6) is False, "a broadcast started a stopped program"
    # the copy for the stopped program was dropped, not kept
    assert events(a, 42, 0x5501) == []

    # multicast: groups "n id..."; a group running past the end ends the walk
    a.message([ID_MULTICAST, 2, 40, 1, 1, b.id, 3, 41], 0x5502, {STR(1): "some"})
    got = wait_for(lambda: events(a, 40, 0x5502), 5, what="multicast at 40")
    assert len(got) == 1 and got[0].str(1) == "some"
    m = b.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x5502)
    assert m is not None and m.str(1) == "some"
    assert m.frm[0] == a.id
    assert events(a, 41, 0x5502) == []
    a.message([ID_MULTICAST, 1, 41, 1, 42], 0x5503)
    for prog in (41, 42):
        wait_for(lambda: events(a, prog, 0x5503), 5, what="multicast at %d" % prog)

    # an empty multicast path is unreachable
    r = a.request([ID_MULTICAST], 0x5504)
    assert r.is_error and r.error_code == ERR_UNREACHABLE


def test_descriptor_on_broadcast_and_multicast_copies(sandbox):
    """Every copy of a message with a descriptor carries a working
    descriptor of its own."""
    for pid_, name in ((40, "echo_a"), (41, "echo_b")):
        sandbox.program(pid_, name)
    sandbox.start()
    a = sandbox.client()
    b = sandbox.client()
    for prog in (40, 41):
        a.request([prog, 1], TP_INFO)
    rd, wr = os.pipe()
    inode = os.fstat(rd).st_ino
    try:
        a.message([ID_BROADCAST], 0x5511, fd=rd)
        a.message([ID_MULTICAST, 2, 40, 1, 1, b.id, 1, 41], 0x5512, fd=rd)
        for cmd in (0x5511, 0x5512):
            for prog in (40, 41):
                got = wait_for(lambda: events(a, prog, cmd), 5, what="copy at %d" % prog)
                assert len(got) == 1
                assert got[0].get(U64(TP_KEY_FD_INODE)) == inode, \
                    "program %d got no working descriptor with command %#x" % (prog, cmd)
        m = b.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x5512)
        assert m is not None and m.u32(SYS_FD) is not None
        assert os.fstat(m.u32(SYS_FD)).st_ino == inode
        os.close(m.u32(SYS_FD))
    finally:
        os.close(rd)
        os.close(wr)
    # the loader keeps no copy: the pipe's read ends are all closed once the
    # programs are done with theirs
    assert sandbox.alive()
    lpid = sandbox.pid
    held = [f for f in os.listdir("/proc/%d/fd" % lpid)
            if os.path.exists("/proc/%d/fd/%s" % (lpid, f))
            and os.stat("/proc/%d/fd/%s" % (lpid, f)).st_ino == inode]
    assert held == [], "the loader still holds the descriptor"


def test_queue_of_a_client_that_never_reads_is_bounded(sandbox):
    sandbox.start()
    a = sandbox.client()
    w = sandbox.client(handshake=False)
    w.message([a.id], 0x6001)
    wid = a.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x6001).frm[0]
    rids = [a.post([wid], 0x6005, {RAW(1): b"x" * 200}) for _ in range(6000)]
    busy = a.recv(20, lambda m: m.u32(SYS_KIND) == 2 and m.is_error)
    assert busy is not None, "6000 requests queued for a client that never got ready"
    assert busy.error_code == ERR_BUSY
    assert sandbox.alive()
    c = sandbox.client()       # the loader still serves others
    r = c.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [a.id]})
    assert r.bool(4) is True


def test_dead_client_announced(sandbox):
    sandbox.program(40, "echo_listen")
    sandbox.start()
    a = sandbox.client()
    a.request([40, 1], TP_INFO)

    z = sandbox.client()
    zid = z.id
    z.close()
    got = wait_for(lambda: events(a, 40, CMD_DISCONNECTED, zid), 5, what="CMD_DISCONNECTED")
    assert len(got) == 1
    assert SYS_CRASHED not in [k & 0xffffff for k in got[0]], "a client's end is no crash"

    # a client that never became ready: messages for it are queued, and
    # requests among them come back unreachable when it goes
    w = sandbox.client(handshake=False)
    w.message([a.id], 0x6001)
    hello = a.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x6001)
    wid = hello.frm[0]
    rid = a.post([wid, 1], 0x6002)
    a.message([wid], 0x6003)
    a.expect_nothing(0.3, lambda m: m.u32(SYS_REQUEST_ID) == rid)
    w.close()
    r = a.wait_reply(rid, 5)
    assert r is not None and r.is_error and r.error_code == ERR_UNREACHABLE
    assert r.frm[0] == wid
    wait_for(lambda: events(a, 40, CMD_DISCONNECTED, wid), 5, what="CMD_DISCONNECTED")
    assert len(events(a, 40, CMD_DISCONNECTED, wid)) == 1


def test_queued_until_ready_in_order(sandbox):
    sandbox.start()
    a = sandbox.client()
    w = sandbox.client(handshake=False)
    w.message([a.id], 0x6001)
    wid = a.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x6001).frm[0]
    for i in range(5):
        a.message([wid], 0x6004, {U32(1): i})
    w.expect_nothing(0.3)
    w.handshake()
    assert w.id == wid
    got = [w.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x6004) for _ in range(5)]
    assert [m.u32(1) for m in got] == list(range(5))


def test_loader_commands(sandbox):
    sandbox.program(40, "echo_a")
    sandbox.start()
    a = sandbox.client()
    b = sandbox.client()

    def cmd(c, fields=None, who=a):
        return who.request([ID_LOADER], c, fields)

    # peer status
    r = cmd(LCMD_PEER_STATUS, {U32A(3): [40]})
    assert not r.is_error and r.frm == [ID_LOADER]
    assert r.bool(4) is True and r.bool(6) is False
    a.request([40, 1], TP_INFO)
    r = cmd(LCMD_PEER_STATUS, {U32A(3): [40]})
    assert r.bool(4) is True and r.bool(6) is True
    r = cmd(LCMD_PEER_STATUS, {U32A(3): [b.id]})
    assert r.bool(4) is True
    r = cmd(LCMD_PEER_STATUS, {U32A(3): [5555]})
    assert r.bool(4) is False and r.bool(6) is False
    r = cmd(LCMD_PEER_STATUS)
    assert r.is_error and r.error_code == ERR_MISSING_ARG

    # set policy: unknown peer, missing key
    r = cmd(LCMD_SET_PEER_POLICY, {U32A(3): [5555], U32(2): 5})
    assert r.is_error and r.error_code == ERR_NO_OBJECT
    r = cmd(LCMD_SET_PEER_POLICY, {U32(2): 5})
    assert r.is_error and r.error_code == ERR_MISSING_ARG

    # get policies: commands 1 and 5 need 0x80000000, 2 and 4 need 0x40
    r = cmd(CMD_GETPOLICIES)
    table = dict(zip(r.u32s(1) or [], r.u32s(2) or []))
    assert table.get(1, 0) & 0x80000000 and table.get(5, 0) & 0x80000000
    assert table.get(2, 0) & 0x40 and table.get(4, 0) & 0x40

    # state dump and unknown commands answer {}
    at = sandbox.mark()
    r = cmd(LCMD_DUMP_STATE)
    assert not r.is_error
    sandbox.must_log("<Loader dynId=", after=at)
    sandbox.must_log("</Loader>", after=at)
    r = cmd(77)
    assert not r.is_error

    # a reply sent to the loader is dropped
    at = sandbox.mark()
    a.send(Msg({U32A(SYS_TO): [ID_LOADER], U32A(SYS_FROM): [], U32(SYS_KIND): 2,
                U32(SYS_REQUEST_ID): 99}))
    sandbox.must_log("LOADER received reply message", after=at)

    # route inner: the message in key 8 is routed as it is
    inner = Msg({U32A(SYS_TO): [b.id], U32A(SYS_FROM): [a.id, 3], U32(SYS_COMMAND): 0x6010})
    r = cmd(LCMD_ROUTE_INNER, {MSG(8): inner})
    assert not r.is_error
    m = b.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x6010)
    assert m is not None and m.frm[0] == a.id and m.frm[-1] == 3


def test_change_id(sandbox):
    sandbox.program(40, "echo_a")
    sandbox.start()
    a = sandbox.client()
    b = sandbox.client()

    def change(fields, who=a):
        return who.request([ID_LOADER], LCMD_CHANGE_ID, fields)

    r = change({})
    assert r.is_error and r.error_code == ERR_FAILED
    assert r.error_text == "No NEWID in CMD_CHANGE_ID message!!"
    at = sandbox.mark()
    r = change({U32(5): b.id})
    assert r.is_error and r.error_code == ERR_FAILED
    assert r.error_text == "NEWID matches existing peer in CMD_CHANGE_ID"
    sandbox.must_log("NEWID is!!", after=at)
    # both peers stay where they were
    a.message([b.id], 0x6020)
    assert b.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x6020).frm[0] == a.id

    # ids that nobody may take: reserved ones and described programs
    for bad in (0, 1, 0xffffffff, ID_BROADCAST, ID_MULTICAST, 40):
        r = change({U32(5): bad})
        assert r.is_error and r.error_code == ERR_FAILED, "NEWID %#x accepted" % bad
    r = a.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [40]})
    assert r.bool(4) is True

    # success: the reply reaches the caller under its new id
    old = a.id
    at = sandbox.mark()
    r = change({U32(5): 30000})
    assert not r.is_error
    sandbox.must_log("Peer name changed to 30000", after=at)
    sandbox.must_log("Peer reinserted", after=at)
    b.message([30000], 0x6021)
    m = a.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x6021)
    assert m is not None and m.frm[0] == b.id
    r = b.request([old], 0x6022)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    a.message([b.id], 0x6023)
    assert b.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x6023).frm[0] == 30000


def test_local_socket_mode(sandbox):
    sandbox.start()
    st = os.stat(sandbox.sockpath)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o600


NOBODY_CLIENT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from votest import *
c = BusClient.unix(sys.argv[2])
c.handshake()
echo = c.request([40, 1], TP_ECHO, {U32(SYS_POLICY): 0xffffffff, STR(SYS_USER): "root"})
seen = echo.msg(14)
st = c.request([1], LCMD_PEER_STATUS, {U32A(3): [40]})
print(json.dumps({"policy": seen.u32(SYS_POLICY), "user": seen.str(SYS_USER),
                  "status_error": st.error_code if st.is_error else 0}))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a client as another user")
def test_other_user_gets_policy_zero(sandbox):
    """A local client that is not root (here: uid 65534 allowed through the
    0600 socket by CAP_DAC_OVERRIDE) is treated as policy 0."""
    sandbox.program(40, "echo_a")
    sandbox.start()
    setpriv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               "--inh-caps=+dac_override", "--ambient-caps=+dac_override"]
    p = subprocess.run(setpriv + ["/usr/bin/python3", "-c", NOBODY_CLIENT, TESTS_DIR,
                                  sandbox.sockpath],
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout.strip().splitlines()[-1])
    assert out["policy"] == 0
    assert out["user"] is None
    assert out["status_error"] == ERR_DENIED


def test_bus_client_tool(sandbox):
    """The command-line client against the real loader: an answer, an error
    reply and a time-out."""
    sandbox.program(40, "echo_a")
    sandbox.start()
    r = sandbox.vocli("1", "cmd=2", "u32[]:3=40")
    assert r.returncode == 0, r.stderr
    assert "000004:bool = true" in r.stdout and "000006:bool = false" in r.stdout
    r = sandbox.vocli("40,1", "cmd=0x7e0002", "str:1=hello")
    assert r.returncode == 0 and '"hello"' in r.stdout
    r = sandbox.vocli("4242", "cmd=1")
    assert r.returncode == 1
    quiet = sandbox.client()           # never answers
    r = sandbox.vocli("-t", "30", str(quiet.id), "cmd=1")
    assert r.returncode == 2
