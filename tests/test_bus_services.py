"""The bus library's handler services end to end: a server program started
by the real loader (tests/progs/bus_server.cc), subscribers, front ends and
undo sinks as separate clients (this test's own bus clients and vocli)."""

import os
import re
import select
import subprocess
import time

from votest import (
    BS_BURST, BS_CHAIN, BS_NOTIFY, BS_QUIT, BS_SUBS, CMD_ADDOBJ, CMD_GETOBJ, CMD_OBJ_CHANGED,
    CMD_REMOVEOBJ, CMD_SETOBJ, CMD_SUBSCRIBE, CMD_UNDO, CMD_UNSUBSCRIBE, LCMD_CHANGE_ID, Msg,
    OBJ_FLAGS, OBJ_GONE, OBJ_ID, STR, SYS_COMMAND, SYS_KIND, SYS_SUBSCRIBE_CMD, U32, U32A,
    find_binary, wait_for,
)


# bus_server's own commands (handler 2).
BURST, CHAIN, SUBS, NOTIFY, QUIT = BS_BURST, BS_CHAIN, BS_SUBS, BS_NOTIFY, BS_QUIT

SRV = 40
ITEMS = [SRV, 2]
UNDO_ID = 4000


def start(sandbox, env=None):
    """The loader with bus_server described as program 40."""
    path = sandbox.install("bus_server", find_binary("bus_server"))
    sandbox.programs.append({"id": SRV, "path": path})
    sandbox.make_log_device(SRV)
    sandbox.start(env=env)


def subscribe(client, frm=(7,), flags=5, cmd=CMD_OBJ_CHANGED, fields=None):
    f = {U32(SYS_SUBSCRIBE_CMD): cmd, U32(OBJ_FLAGS): flags}
    f.update(fields or {})
    r = client.request(ITEMS, CMD_SUBSCRIBE, f, frm=list(frm))
    assert not r.is_error, r
    return r


def add(client, value, name="", secret=""):
    r = client.request(ITEMS, CMD_ADDOBJ, {U32(1): value, STR(2): name, STR(4): secret})
    assert not r.is_error, r
    return r.u32(OBJ_ID)


def notification(client, timeout=5.0):
    return client.recv(timeout, lambda m: m.cmd == CMD_OBJ_CHANGED)


def subs(client):
    return client.request(ITEMS, SUBS).u32(1)


def test_subscribe_change_and_removal_reach_the_subscriber(sandbox):
    start(sandbox)
    sub = sandbox.client(name="subscriber")
    fe = sandbox.client(name="frontend")
    # The store form (bit 31) is asked for and never honoured.
    subscribe(sub, flags=0x80000005)

    i = add(fe, 5, "first", "password")
    n = notification(sub)
    assert n is not None, "no notification of the add"
    assert n.to == [7] and n.frm == ITEMS
    assert n.u32(SYS_KIND) is None
    assert n.u32(OBJ_ID) == i and n.u32(1) == 5 and n.str(2) == "first"
    assert n.u32(9) == 5, "getObject was asked with flags %#x" % n.u32(9)
    assert n.str(4) is None, "the store-only secret left in a notification"

    assert not fe.request(ITEMS, CMD_SETOBJ, {U32(OBJ_ID): i, U32(1): 6}).is_error
    n = notification(sub)
    assert n is not None and n.u32(OBJ_ID) == i and n.u32(1) == 6

    assert not fe.request(ITEMS, CMD_REMOVEOBJ, {U32(OBJ_ID): i}).is_error
    n = notification(sub)
    assert n is not None
    assert n.u32(OBJ_ID) == i and n.u32(OBJ_GONE) == 1
    assert n.u32(1) is None
    sub.expect_nothing(0.3, lambda m: m.cmd == CMD_OBJ_CHANGED)

    # Cancelled: no more notifications.
    r = sub.request(ITEMS, CMD_UNSUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED,
                                              U32(OBJ_FLAGS): 0x80000005}, frm=[7])
    assert not r.is_error
    assert subs(fe) == 0
    add(fe, 1)
    sub.expect_nothing(0.3, lambda m: m.cmd == CMD_OBJ_CHANGED)


def test_changes_coalesce_and_a_change_inside_the_flush_is_delivered(sandbox):
    start(sandbox)
    sub = sandbox.client()
    fe = sandbox.client()
    a = add(fe, 0)
    b = add(fe, 100)
    subscribe(sub)

    assert not fe.request(ITEMS, BURST, {U32(1): a, U32(2): 10}).is_error
    n = notification(sub)
    assert n is not None and n.u32(OBJ_ID) == a and n.u32(1) == 10
    sub.expect_nothing(0.3, lambda m: m.cmd == CMD_OBJ_CHANGED)

    # The flush asks for a; getObject changes b and queues it meanwhile.
    assert not fe.request(ITEMS, CHAIN, {U32(1): a, U32(2): b}).is_error
    got = [notification(sub), notification(sub)]
    assert None not in got, "a change queued inside the flush was lost"
    assert [(m.u32(OBJ_ID), m.u32(1)) for m in got] == [(a, 10), (b, 101)]
    sub.expect_nothing(0.3, lambda m: m.cmd == CMD_OBJ_CHANGED)


def test_dead_subscribers_are_dropped(sandbox):
    start(sandbox)
    fe = sandbox.client()
    stays = sandbox.client(name="stays")
    dies = sandbox.client(name="dies")
    subscribe(stays, frm=[3])
    subscribe(dies, frm=[3])
    subscribe(dies, frm=[3, 1])
    assert subs(fe) == 3
    dies.close()
    wait_for(lambda: subs(fe) == 1, what="the dead client's subscriptions to go")
    add(fe, 1)
    n = notification(stays)
    assert n is not None and n.to == [3]


def test_send_notify_reaches_subscribers_of_that_notification(sandbox):
    start(sandbox)
    fe = sandbox.client()
    six = sandbox.client()
    other = sandbox.client()
    subscribe(six, cmd=6)
    subscribe(other)
    assert not fe.request(ITEMS, NOTIFY, {U32(1): 6, STR(2): "example.com"}).is_error
    m = six.recv(5, lambda m: m.cmd == 6)
    assert m is not None and m.str(3) == "example.com" and m.frm == ITEMS
    other.expect_nothing(0.3, lambda m: m.cmd == 6)


def test_subscriptions_survive_a_stop_of_the_server(sandbox):
    start(sandbox)
    sub = sandbox.client()
    fe = sandbox.client()
    i = add(fe, 1, "kept")
    subscribe(sub)
    at = sandbox.mark()
    assert not fe.request(ITEMS, QUIT).is_error
    sandbox.must_log(" TERMOK, terminating", after=at)
    wait_for(lambda: "leaving" in sandbox.log_device(SRV), what="the server to stop")
    # The next request starts it again; the items and the subscription came
    # back in the state blob.
    r = fe.request(ITEMS, CMD_GETOBJ, {U32(OBJ_ID): i})
    assert not r.is_error and r.str(2) == "kept"
    assert sandbox.log_device(SRV).count("started") == 2
    assert subs(fe) == 1
    assert not fe.request(ITEMS, CMD_SETOBJ, {U32(OBJ_ID): i, U32(1): 2}).is_error
    n = notification(sub)
    assert n is not None and n.u32(OBJ_ID) == i and n.u32(1) == 2


def test_undo_records_carry_the_exact_inverse_and_text(sandbox):
    start(sandbox, env={"VO_UNDO_PATH": str(UNDO_ID)})
    fe = sandbox.client()
    sink = sandbox.client(name="undo sink")
    r = sink.request([1], LCMD_CHANGE_ID, {U32(5): UNDO_ID})
    assert not r.is_error, r

    i = add(fe, 5, "x")
    assert not fe.request(ITEMS, CMD_SETOBJ, {U32(OBJ_ID): i, U32(1): 7}).is_error
    assert not fe.request(ITEMS, CMD_REMOVEOBJ, {U32(OBJ_ID): i}).is_error
    recs = []
    for _ in range(3):
        m = sink.recv(5, lambda m: m.cmd == CMD_UNDO)
        assert m is not None, "undo record missing"
        recs.append(m)
    assert [m.str(3) for m in recs] == ["item added", "item changed", "item removed"]
    assert [m.msg(1).u32(SYS_COMMAND) for m in recs] == [CMD_ADDOBJ, CMD_SETOBJ, CMD_REMOVEOBJ]
    inv = [m.msg(2) for m in recs]
    assert inv[0] == Msg({U32(SYS_COMMAND): CMD_REMOVEOBJ, U32(OBJ_ID): i})
    assert inv[1] == Msg({U32(SYS_COMMAND): CMD_SETOBJ, U32(OBJ_ID): i, U32(1): 5, STR(2): "x"})
    assert inv[2] == Msg({U32(SYS_COMMAND): CMD_ADDOBJ, U32(OBJ_ID): i, U32(1): 7, STR(2): "x"})

    # Replaying the inverses newest first restores every earlier state.
    def state():
        r = fe.request(ITEMS, CMD_GETOBJ, {U32(OBJ_ID): i})
        return None if r.is_error else r.u32(1)
    expect_after = [7, 5, None]
    for m, want in zip(reversed(inv), expect_after):
        f = Msg(m)
        cmd = f.pop(U32(SYS_COMMAND))
        assert not fe.request(ITEMS, cmd, f).is_error
        assert state() == want


# ---------------------------------------------------------------- vocli

def dump_blocks(text):
    """vocli's output split at its "--" lines into field dicts
    {key: value text} (top-level fields only)."""
    blocks, cur = [], {}
    for line in text.splitlines():
        if line == "--":
            blocks.append(cur)
            cur = {}
            continue
        m = re.match(r"^([0-9a-f]{6}):(\w+(?:\[\])?) = ?(.*)$", line)
        if m:
            cur[int(m.group(1), 16)] = m.group(3)
    return blocks


class Vocli:
    """vocli running in the background, its output read line by line."""

    def __init__(self, sandbox, *args):
        e = dict(os.environ)
        e["VO_ROOT"] = sandbox.root
        self.p = subprocess.Popen([find_binary("vocli")] + [str(a) for a in args], env=e,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buf = b""
        self.lines = []   # every line read so far

    def read_until(self, wanted, timeout=10.0):
        """Lines up to and including the next line equal to `wanted`."""
        out = []
        deadline = time.time() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                out.append(text)
                self.lines.append(text)
                if text == wanted:
                    return out
            left = deadline - time.time()
            r, _, _ = select.select([self.p.stdout], [], [], max(0.0, left))
            if not r:
                raise AssertionError("no %r from vocli; got %r" % (wanted, out))
            data = os.read(self.p.stdout.fileno(), 65536)
            if not data:
                raise AssertionError("vocli ended before %r; got %r" % (wanted, out))
            self.buf += data

    def finish(self, timeout=10.0):
        """Waits for the end; (status, rest of stdout, stderr)."""
        out, err = self.p.communicate(timeout=timeout)
        rest = (self.buf + out).decode("utf-8", "replace")
        return self.p.returncode, rest, err.decode("utf-8", "replace")

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


def test_follow_lists_everything_then_the_marker_then_changes(sandbox):
    start(sandbox)
    fe = sandbox.client()
    ids = [add(fe, v, "n%d" % v) for v in (1, 2, 3)]  # the server sends 2 per batch
    v = Vocli(sandbox, "-t", 1000, "-c", 1, "follow", "%d,2" % SRV)
    try:
        # Three objects, then the empty marker (a second "--").
        lines = []
        while lines[-2:] != ["--", "--"]:
            lines += v.read_until("--")
        listed = dump_blocks("\n".join(lines))
        assert [b[OBJ_ID].split()[0] for b in listed[:3]] == [str(i) for i in ids]
        assert listed[3] == {}
        assert not fe.request(ITEMS, CMD_SETOBJ, {U32(OBJ_ID): ids[1], U32(1): 42}).is_error
        status, out, err = v.finish()
        assert status == 0, err
        change = dump_blocks(out)
        assert len(change) == 1
        assert change[0][OBJ_ID].startswith("%d " % ids[1]) and change[0][1].startswith("42 ")
        assert SYS_COMMAND not in change[0]  # system keys stripped
    finally:
        v.kill()


def test_vocli_listen_prints_notifications_without_the_store_form(sandbox):
    start(sandbox)
    fe = sandbox.client()
    v = Vocli(sandbox, "-t", 1000, "-c", 1, "listen", "%d,2" % SRV, "flags=0x80000005")
    try:
        v.read_until("subscribed")
        add(fe, 9, "y", "secret")
        status, out, err = v.finish()
        assert status == 0, err
        b = dump_blocks(out)
        assert len(b) == 1
        assert b[0][1].startswith("9 ") and 4 not in b[0]
        assert b[0][9].startswith("5 ")
    finally:
        v.kill()


def test_vocli_recv_captures_undo_records(sandbox):
    start(sandbox, env={"VO_UNDO_PATH": "%d,1" % UNDO_ID})
    fe = sandbox.client()
    v = Vocli(sandbox, "-i", UNDO_ID, "-t", 1000, "-c", 1, "recv")
    try:
        wait_for(lambda: fe.request([1], 2, {U32A(3): [UNDO_ID]}).bool(4),
                 what="vocli to take the undo id")
        add(fe, 3, "z")
        status, out, err = v.finish()
        assert status == 0, err
        assert '"item added"' in out
        b = dump_blocks(out)
        assert b[0][SYS_COMMAND].startswith("%d " % CMD_UNDO)
    finally:
        v.kill()


def test_vocli_requests_and_exit_status(sandbox):
    start(sandbox)
    fe = sandbox.client()
    i = add(fe, 11, "w")
    table = [
        # args, exit status, text in stdout
        (["%d,2" % SRV, "cmd=getobj", "id=%d" % i], 0, '000002:str = "w"'),
        (["%d,2" % SRV, "cmd=getobj", "id=999"], 1, "ff0008:u32 = %d" % 0xfe0004),
        (["%d,2" % SRV, "cmd=setobj", "id=%d" % i, "1=12", "str:2=v"], 0, ""),
        (["%d,9" % SRV, "cmd=5"], 1, "ff0008:u32 = %d" % 0xfe0002),     # no such handler
        (["999", "cmd=5"], 1, "ff0008:u32 = %d" % 0xfe0002),             # no such program
    ]
    for args, status, text in table:
        r = sandbox.vocli(*args)
        assert r.returncode == status, (args, r.stdout, r.stderr)
        assert text in r.stdout, (args, r.stdout)
    r = fe.request(ITEMS, CMD_GETOBJ, {U32(OBJ_ID): i})
    assert r.u32(1) == 12 and r.str(2) == "v"

    # A client that never answers: time-out, exit 2.  Send-only: it gets a
    # plain message built from the arguments.
    mute = sandbox.client()
    r = sandbox.vocli("-t", 30, mute.id, "cmd=0x10")
    assert r.returncode == 2, (r.stdout, r.stderr)
    r = sandbox.vocli("-n", "%d,4" % mute.id, "cmd=0x11", "u32[]:5=1,2,3", "bool:6=true",
                      "u64:7=0x100000000", "be32:8=10.0.0.1", "raw:9=00ff", "msg:10={",
                      "str:1=inner", "}")
    assert r.returncode == 0, r.stderr
    m = mute.recv(5, lambda m: m.cmd == 0x11)
    assert m is not None
    assert m.to == [4] and m.u32(SYS_KIND) is None
    assert m.u32s(5) == [1, 2, 3] and m.get(0x06) is True
    assert m.get((2 << 27) | 7) == 0x100000000
    assert m.u32(8) == 0x0a000001 and m.raw(9) == b"\x00\xff"
    assert m.msg(10) == Msg({STR(1): "inner"})
    # Bad arguments: exit 3.
    for bad in (["x,y"], ["1", "nokey"], ["1", "bool:3=maybe"], ["1", "msg:3={", "1=2"]):
        r = sandbox.vocli(*bad)
        assert r.returncode == 3, (bad, r.stderr)
