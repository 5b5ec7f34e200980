"""Crash safety of the ordered map of cfg_testd, started by the real loader:
the daemon kills itself (SIGKILL) at each store write of a change of the
list (and at the commit that ends it); after the restart the list is in the
order it had before the change or in the order the change gave it, never a
third, and the store needs no repair."""

import os

import pytest

from votest import (
    BOOL, CMD_ADDOBJ, CMD_MOVEOBJ, CMD_REMOVEOBJ, CMD_SETOBJ, ID_NONE, OBJ_ID, OBJ_NEXT, STR, U32,
    ok, pid_alive, wait_for,
)

from cfgd import (
    CONTROL, CTL_KILL_AT_WRITE, OMAP, PROG, chain, daemon_pid, describe, entry, get_all, ids_of,
    kill_daemon, running, start,
)

START = [1, 2, 3, 4, 5]

# (name, command, fields, the order the change makes, the list added reversed)
CHANGES = [
    ("add at the front", CMD_ADDOBJ, entry(60, next=0), [6, 1, 2, 3, 4, 5], False),
    ("add in the middle", CMD_ADDOBJ, entry(60, next=3), [1, 2, 6, 3, 4, 5], False),
    ("remove the first", CMD_REMOVEOBJ, {U32(OBJ_ID): 1}, [2, 3, 4, 5], False),
    ("remove in the middle", CMD_REMOVEOBJ, {U32(OBJ_ID): 3}, [1, 2, 4, 5], False),
    ("move to the front", CMD_MOVEOBJ, {U32(OBJ_ID): 4, U32(OBJ_NEXT): 1}, [4, 1, 2, 3, 5], False),
    ("move 5 to the end of 5 4 3 2 1", CMD_MOVEOBJ, {U32(OBJ_ID): 5, U32(OBJ_NEXT): ID_NONE},
     [4, 3, 2, 1, 5], True),
    ("set leaving the store", CMD_SETOBJ, {U32(OBJ_ID): 3, BOOL(5): False}, [1, 2, 4, 5], False),
]


@pytest.mark.parametrize("name,cmd,fields,after,reversed_", CHANGES, ids=[c[0] for c in CHANGES])
def test_crash_at_every_write_leaves_the_old_or_the_new_order(sandbox, name, cmd, fields, after,
                                                              reversed_):
    sb = sandbox
    describe(sb)
    start(sb)
    c = sb.client()
    store = sb.path("vorn/store/cfgtest-o")
    killed = 0
    for n in range(1, 12):
        # A fresh list of five, ids 1..5.
        if os.path.exists(store):
            kill_daemon(c, daemon_pid(c))
            os.unlink(store)
        for i in START:
            ok(c.request(OMAP, CMD_ADDOBJ, entry(i * 10, "e%d" % i, next=0 if reversed_ else None)))
        before = ids_of(get_all(c, OMAP)[0])
        assert before == (START[::-1] if reversed_ else START)
        pid = daemon_pid(c)
        at = len(sb.log_device(PROG))
        ok(c.request(CONTROL, CTL_KILL_AT_WRITE, {U32(1): n}))
        rid = c.post(OMAP, cmd, fields)
        reply = None
        while reply is None and pid_alive(pid):
            reply = c.wait_reply(rid, 0.2)
        if reply is not None and not reply.is_error:
            # The change was made before the n-th write came: it is whole.
            kill_daemon(c, pid)
            assert ids_of(get_all(c, OMAP)[0]) == after
            assert chain(store) == after
            break
        killed += 1
        wait_for(lambda: not pid_alive(pid), 10, what="the daemon to die at write %d" % n)
        wait_for(lambda: not running(c), 10, what="the loader to notice the crash")
        now = ids_of(get_all(c, OMAP)[0])           # restarts the daemon
        assert now in (before, after), "write %d: %r" % (n, now)
        assert chain(store) == now
        assert "AOmap::init error" not in sb.log_device(PROG)[at:], "the store needed repair"
    assert killed > 0
