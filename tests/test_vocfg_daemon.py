"""libvocfg end to end: the test daemon cfg_testd (tests/progs) serves
a holder, a stored map, a storeless map and an ordered map, started by the
real loader and driven by bus clients.

Configuration must survive an idle stop, a restart of the whole system and
a SIGKILL byte for byte; replaying the undo records restores the prior
state; a policy-0 peer is refused every change; the ordered map keeps its
order across restarts and across a crash in the middle of a removal."""

import os
import signal
import sqlite3
import subprocess
import time

import pytest

from votest import (
    BOOL, CMD_ADDOBJ, CMD_GET, CMD_GETALL, CMD_GETOBJ, CMD_MOVEOBJ, CMD_REMOVEOBJ, CMD_SET,
    CMD_SETOBJ, CMD_UNDO, ERR_DENIED, ID_LOADER, ID_NONE, ID_OMAP_HEAD, LCMD_CHANGE_ID,
    LCMD_PEER_STATUS, NetNs, OBJ_CONTINUE, OBJ_FLAGS, OBJ_ID, OBJ_LIST, OBJ_NEXT, OBJ_VERSION,
    RAW, STR, SYS_COMMAND, Sandbox, U32, U32A, describe_daemon, find_binary, flatten, ok,
    pid_alive, unflatten, wait_for,
)
from votest.store import store_records

PROG = 90
HOLDER, MAP, MEMMAP, OMAP, CONTROL = ([PROG, h] for h in range(1, 6))
UNDO_ID = 700

STORES = ("cfgtest-h", "cfgtest-m", "cfgtest-o")


# ---------------------------------------------------------------- helpers

def describe(sb):
    describe_daemon(sb, "cfg_testd", PROG)


def start(sb, idle=0, **kw):
    env = {"CFG_TESTD_IDLE": str(idle), "VO_UNDO_PATH": str(UNDO_ID)}
    sb.start(env=env, **kw)


def stop_loader(sb):
    """Ends the loader and every program it started (the root stays)."""
    sb.kill()


def entry(num, name=None, **extra):
    m = {U32(1): num}
    if name is not None:
        m[STR(2)] = name
    for k, v in extra.items():
        m[{"secret": STR(4), "storable": BOOL(5), "refuse": STR(6), "payload": RAW(3),
           "next": U32(OBJ_NEXT), "id": U32(OBJ_ID)}[k]] = v
    return m


def get_all(c, path, flags=None):
    """Every entry of a get-all walk, in order."""
    out, cont = [], None
    while True:
        f = {} if cont is None else {U32(OBJ_CONTINUE): cont}
        if flags is not None:
            f[U32(OBJ_FLAGS)] = flags
        r = ok(c.request(path, CMD_GETALL, f))
        out += r.msgs(OBJ_LIST) or []
        cont = r.u32(OBJ_CONTINUE)
        if cont is None:
            return out


def records(sb, name):
    """{id: flattened body} of a store, read straight from its file."""
    return store_records(sb.path("vorn/store/" + name))


def chain(sb):
    """The ordered map's store chain from its head record."""
    recs = {i: unflatten(b) for i, b in records(sb, "cfgtest-o").items()}
    ids, nxt = [], recs[ID_OMAP_HEAD].u32(OBJ_NEXT)
    while nxt != ID_NONE:
        assert nxt not in ids, "cycle in the chain"
        ids.append(nxt)
        nxt = recs[nxt].u32(OBJ_NEXT)
    return ids


def snapshot(sb, c):
    """What a front end sees and what the stores hold, as bytes."""
    omap = get_all(c, OMAP)
    view = {
        "holder": flatten(strip(ok(c.request(HOLDER, CMD_GET)))),
        "map": [flatten(e) for e in get_all(c, MAP)],
        "omap": [flatten(e) for e in omap],
        "omap next": [ok(c.request(OMAP, CMD_GETOBJ, {U32(OBJ_ID): e.u32(OBJ_ID)})).u32(OBJ_NEXT)
                      for e in omap],
    }
    for s in STORES:
        view[s] = records(sb, s)
    return view


def stored_part(view):
    """The view once objects that are not stored are gone (after a restart)."""
    out = dict(view)
    out["map"] = [e for e in view["map"] if unflatten(e).bool(5) is not False]
    kept = [unflatten(e) for e in view["omap"] if unflatten(e).bool(5) is not False]
    out["omap"] = [flatten(e) for e in kept]
    out["omap next"] = [e.u32(OBJ_ID) for e in kept[1:]] + ([ID_NONE] if kept else [])
    return out


def take_undos(c, n=None, timeout=10.0):
    """Undo records that reached the client: n of them, or (n None) all that
    arrive until half a second passes without one."""
    got = [m for m in c.backlog if m.cmd == CMD_UNDO]
    c.backlog = [m for m in c.backlog if m.cmd != CMD_UNDO]
    deadline = time.time() + timeout
    while n is None or len(got) < n:
        wait = 0.5 if n is None else max(0.0, deadline - time.time())
        m = c.recv(wait, lambda m: m.cmd == CMD_UNDO)
        if m is None:
            break
        got.append(m)
    return got


def strip(reply):
    """A reply without its routing fields."""
    return {k: v for k, v in reply.items() if (k & 0xFFFFFF) < 0xFF0000}


def daemon_pid(c):
    return ok(c.request(CONTROL, 1)).u32(1)


def running(c):
    return c.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [PROG]}).bool(6)


def vocli(sb, *args):
    r = sb.vocli(*args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


def populate(sb, c):
    """A holder set, map adds/set/remove, storeless adds and an ordered list
    with a dynamic (not stored) entry."""
    vocli(sb, "90,1", "cmd=set", "1=5", "str:2=five", "str:4=pw-holder")
    for i in range(1, 5):
        ok(c.request(MAP, CMD_ADDOBJ, entry(i * 10, "m%d" % i, payload=bytes([i]) * 40)))
    ok(c.request(MAP, CMD_SETOBJ, {U32(OBJ_ID): 2, STR(2): "changed", STR(4): "pw-map"}))
    ok(c.request(MAP, CMD_REMOVEOBJ, {U32(OBJ_ID): 3}))
    ok(c.request(MAP, CMD_SETOBJ, {U32(OBJ_ID): 4, BOOL(5): False}))  # leaves the store
    for i in range(2):
        ok(c.request(MEMMAP, CMD_ADDOBJ, entry(i)))
    for i in range(1, 5):
        ok(c.request(OMAP, CMD_ADDOBJ, entry(i * 100, "o%d" % i)))     # 1 2 3 4
    ok(c.request(OMAP, CMD_ADDOBJ, entry(500, "o5", next=0)))          # 5 1 2 3 4
    ok(c.request(OMAP, CMD_MOVEOBJ, {U32(OBJ_ID): 4, U32(OBJ_NEXT): 1}))  # 5 4 1 2 3
    ok(c.request(OMAP, CMD_ADDOBJ, entry(600, "dyn", storable=False, next=2)))  # 5 4 1 6 2 3


ORDER = [5, 4, 1, 6, 2, 3]


@pytest.fixture
def cfg(sandbox):
    describe(sandbox)
    return sandbox


# ---------------------------------------------------------------- tests

def test_configuration_survives_idle_stop_restart_and_kill(cfg):
    sb = cfg
    start(sb, idle=50)
    c = sb.client()
    populate(sb, c)
    assert [e.u32(OBJ_ID) for e in get_all(c, MEMMAP)] == [1, 2]
    before = snapshot(sb, c)
    assert [m for m in before["omap next"]] == ORDER[1:] + [ID_NONE]
    assert chain(sb) == [5, 4, 1, 2, 3]       # the dynamic entry is not stored
    assert 6 not in records(sb, "cfgtest-o")
    assert sorted(records(sb, "cfgtest-m")) == [1, 2]
    assert b"pw-map" in records(sb, "cfgtest-m")[2]        # the store form keeps the secret
    assert all(b"pw-" not in e for e in before["map"])     # replies never carry it
    assert b"pw-holder" not in before["holder"]
    assert b"pw-holder" in records(sb, "cfgtest-h")[0]
    shown = vocli(sb, "90,2", "cmd=getobj", "id=2", "flags=0x80000005")
    assert '"changed"' in shown and "pw-map" not in shown

    # 1. idle stop: the loader stops the daemon, the next request starts it
    pid = daemon_pid(c)
    wait_for(lambda: not pid_alive(pid), 20, what="the idle daemon to be stopped")
    after = snapshot(sb, c)
    assert daemon_pid(c) != pid
    expect = stored_part(before)               # objects that are not stored are gone
    assert expect["omap next"] == [4, 1, 2, 3, ID_NONE]
    assert len(expect["map"]) == 2
    assert after == expect
    assert get_all(c, MEMMAP) == []            # a storeless map starts empty
    stores = sorted(n for n in os.listdir(sb.path("vorn/store")) if not n.endswith("-journal"))
    assert stores == list(STORES)              # ... and never wrote a store

    # 2. restart of the whole system on the same root
    stop_loader(sb)
    start(sb, idle=0)
    c = sb.client()
    assert snapshot(sb, c) == expect

    # 3. SIGKILL of the daemon
    pid = daemon_pid(c)
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not pid_alive(pid), 10, what="the daemon to die")
    wait_for(lambda: not running(c), 10, what="the loader to notice")
    assert snapshot(sb, c) == expect
    assert daemon_pid(c) != pid
    assert "cfg_testd: serving 2 map objects, 5 ordered" in sb.log_device(PROG)


def test_replaying_undo_records_restores_prior_state(cfg):
    sb = cfg
    start(sb)
    c = sb.client()
    ok(c.request([ID_LOADER], LCMD_CHANGE_ID, {U32(5): UNDO_ID}))
    ok(c.request(HOLDER, CMD_SET, entry(1, "one")))
    ok(c.request(MAP, CMD_ADDOBJ, entry(1, "keep")))
    ok(c.request(OMAP, CMD_ADDOBJ, entry(1, "a")))
    ok(c.request(OMAP, CMD_ADDOBJ, entry(2, "b")))
    ok(c.request(OMAP, CMD_ADDOBJ, entry(3, "c")))
    assert len(take_undos(c, 5)) == 5
    before = snapshot(sb, c)

    changes = [
        (HOLDER, CMD_SET, entry(9, "nine")),
        (MAP, CMD_ADDOBJ, entry(2, "new")),
        (MAP, CMD_SETOBJ, {U32(OBJ_ID): 1, STR(2): "renamed"}),
        (MAP, CMD_REMOVEOBJ, {U32(OBJ_ID): 1}),
        (OMAP, CMD_MOVEOBJ, {U32(OBJ_ID): 3, U32(OBJ_NEXT): 1}),
        (OMAP, CMD_REMOVEOBJ, {U32(OBJ_ID): 1}),
        (OMAP, CMD_SETOBJ, {U32(OBJ_ID): 2, U32(1): 22}),
        (OMAP, CMD_ADDOBJ, entry(4, "d", next=2)),
    ]
    for path, cmd, fields in changes:
        ok(c.request(path, cmd, fields))
    # a refused change sends none
    r = c.request(MAP, CMD_SETOBJ, {U32(OBJ_ID): 2, STR(6): "refused"})
    assert r.is_error and r.error_text == "refused"

    got = take_undos(c, len(changes))
    assert take_undos(c) == []                  # one record per accepted change
    texts = [m.str(3) for m in got]
    assert texts == ["probe changed", "probe added", "probe changed", "probe removed",
                     "probe moved", "probe removed", "probe changed", "probe added"]
    inverses = [m.msg(2) for m in got]
    assert inverses[1] == {U32(SYS_COMMAND): CMD_REMOVEOBJ, U32(OBJ_ID): 2}
    assert inverses[4].u32(OBJ_NEXT) == ID_NONE           # 3 was last before the move
    assert inverses[5].u32(OBJ_NEXT) == 2                 # 1 stood before 2

    # replay, newest first, on the handler each change went to
    for (path, _cmd, _f), inv in reversed(list(zip(changes, inverses))):
        ok(c.request(path, inv.cmd, {k: v for k, v in inv.items() if k != U32(SYS_COMMAND)}))
    assert snapshot(sb, c) == before


def test_policy_zero_peer_is_refused_changes():
    sb = Sandbox(option=True)
    try:
        describe(sb)
        ns = NetNs()
        start(sb, netns=ns)
        local = sb.client()
        ok(local.request(MAP, CMD_ADDOBJ, entry(1, "one")))
        ok(local.request(OMAP, CMD_ADDOBJ, entry(1, "one")))
        before = snapshot(sb, local)
        peer = sb.remote()
        attempts = [
            (HOLDER, CMD_SET, entry(2)),
            (MAP, CMD_ADDOBJ, entry(2)),
            (MAP, CMD_SETOBJ, {U32(OBJ_ID): 1, U32(1): 2}),
            (MAP, CMD_REMOVEOBJ, {U32(OBJ_ID): 1}),
            (OMAP, CMD_MOVEOBJ, {U32(OBJ_ID): 1}),
            (OMAP, CMD_REMOVEOBJ, {U32(OBJ_ID): 1}),
        ]
        for path, cmd, fields in attempts:
            r = peer.request(path, cmd, fields)
            assert r.is_error and r.error_code == ERR_DENIED, (path, cmd, r)
            assert not r.error_text
        # reads need no policy bit
        assert ok(peer.request(MAP, CMD_GETOBJ, {U32(OBJ_ID): 1})).str(2) == "one"
        assert len(get_all(peer, OMAP)) == 1
        assert snapshot(sb, local) == before
    finally:
        sb.close()


def test_ordered_map_order_survives_restart(cfg):
    sb = cfg
    start(sb)
    c = sb.client()
    for i in range(1, 6):
        ok(c.request(OMAP, CMD_ADDOBJ, entry(i, "e%d" % i)))          # 1 2 3 4 5
    ok(c.request(OMAP, CMD_MOVEOBJ, {U32(OBJ_ID): 5, U32(OBJ_NEXT): 0}))   # 5 1 2 3 4
    ok(c.request(OMAP, CMD_MOVEOBJ, {U32(OBJ_ID): 1, U32(OBJ_NEXT): 77}))  # 5 2 3 4 1
    ok(c.request(OMAP, CMD_REMOVEOBJ, {U32(OBJ_ID): 3}))                   # 5 2 4 1
    ok(c.request(OMAP, CMD_ADDOBJ, entry(9, "back", next=4)))            # 5 2 3 4 1
    r = c.request(OMAP, CMD_MOVEOBJ, {U32(OBJ_ID): 5, U32(OBJ_NEXT): 0})
    assert r.is_error and r.error_text == "can not move object before itself"
    r = c.request(OMAP, CMD_ADDOBJ, entry(1, next=42))
    assert r.is_error and r.error_code == 0xFE000B
    order = [5, 2, 3, 4, 1]
    entries = get_all(c, OMAP)
    assert [e.u32(OBJ_ID) for e in entries] == order
    assert all(e.u32(OBJ_NEXT) is None for e in entries)   # get-all entries carry no OBJ_NEXT
    assert chain(sb) == order
    stored = records(sb, "cfgtest-o")

    stop_loader(sb)
    start(sb)
    c = sb.client()
    assert [e.u32(OBJ_ID) for e in get_all(c, OMAP)] == order
    assert [ok(c.request(OMAP, CMD_GETOBJ, {U32(OBJ_ID): i})).u32(OBJ_NEXT) for i in order] == \
        order[1:] + [ID_NONE]
    assert records(sb, "cfgtest-o") == stored


def test_crash_in_the_middle_of_a_removal_loses_nothing(cfg):
    sb = cfg
    start(sb)
    c = sb.client()
    for i in range(1, 5):
        ok(c.request(OMAP, CMD_ADDOBJ, entry(i, "e%d" % i)))
    pid = daemon_pid(c)
    ok(c.request(CONTROL, 2, {STR(1): "omap-remove"}))
    # the daemon kills itself between rewriting 1's record and removing 2's,
    # inside the removal's one transaction
    c.post(OMAP, CMD_REMOVEOBJ, {U32(OBJ_ID): 2})
    wait_for(lambda: not pid_alive(pid), 10, what="the daemon to die in the removal")
    wait_for(lambda: not running(c), 10, what="the loader to notice")
    assert chain(sb) == [1, 2, 3, 4]                    # none of the removal landed
    assert 2 in records(sb, "cfgtest-o")                # the record is still there
    entries = get_all(c, OMAP)                          # restarts the daemon
    ids = [e.u32(OBJ_ID) for e in entries]
    assert sorted(ids) == [1, 2, 3, 4]                  # nothing lost, nothing invented
    assert ids == [1, 2, 3, 4]                          # the order before the removal
    assert chain(sb) == ids
    assert [e.str(2) for e in entries] == ["e1", "e2", "e3", "e4"]
    assert "not in the chain" not in sb.log_device(PROG)   # nothing to repair


def test_notifications_never_carry_the_store_form(cfg):
    sb = cfg
    start(sb)
    c = sb.client()
    ok(c.request(MAP, CMD_ADDOBJ, entry(1, "one", secret="pw-x")))
    e = dict(os.environ, VO_ROOT=sb.root)
    listener = subprocess.Popen([find_binary("vocli"), "-c", "2", "-t", "2000", "listen", "90,2",
                                 "flags=0x80000005"], env=e, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
    try:
        seen = []
        while not seen or seen[-1] != "subscribed":
            line = listener.stdout.readline()
            assert line, "vocli ended before subscribing: %r" % seen
            seen.append(line.strip())
        ok(c.request(MAP, CMD_SETOBJ, {U32(OBJ_ID): 1, STR(2): "two"}))
        r = c.request(MAP, CMD_SETOBJ, {U32(OBJ_ID): 1, STR(6): "refused"})
        assert r.is_error
        ok(c.request(MAP, CMD_REMOVEOBJ, {U32(OBJ_ID): 1}))
        out, _ = listener.communicate(timeout=30)
    finally:
        if listener.poll() is None:
            listener.kill()
            listener.wait()
    notes = [n for n in out.split("--\n") if n.strip()]
    assert len(notes) == 2, out
    assert '"two"' in notes[0] and "pw-x" not in out and "refused" not in out
    assert "fe0013:u32 = 1" in notes[1]                  # OBJ_GONE for the removal


def test_refused_stored_holder_record_falls_back_to_defaults(cfg):
    sb = cfg
    start(sb)
    c = sb.client()
    ok(c.request(HOLDER, CMD_SET, entry(7, "seven")))
    stop_loader(sb)
    # The stored record now holds a value the daemon refuses.
    bad = flatten({U32(1): 7, STR(2): "seven", STR(6): "stale value", U32(OBJ_VERSION): 1})
    db = sqlite3.connect(sb.path("vorn/store/cfgtest-h"))
    db.execute("UPDATE rec SET body = ? WHERE id = 0", (bad,))
    db.commit()
    db.close()
    start(sb)
    c = sb.client()
    shown = ok(c.request(HOLDER, CMD_GET))
    assert shown.u32(1) == 0 and shown.str(2) == ""       # the defaults
    assert "error: while loading config from store: stale value (%d)\n" % 0xFE0008 \
        in sb.log_device(PROG)
    assert records(sb, "cfgtest-h")[0] == bad             # the record stays
