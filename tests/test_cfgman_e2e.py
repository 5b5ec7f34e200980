"""One item manager served end to end through the real loader: the test
daemon cfgman_testd (tests/progs) is started by the loader on its
first message; bus clients and vocli add, change, move and remove items,
subscribe to their changes, replay undo records, page a resumable get-all
and see the configuration survive a SIGKILL and restart."""

import os
import re
import signal

from votest import (
    CMD_ADDOBJ, CMD_GETALL, CMD_GETOBJ, CMD_MOVEOBJ, CMD_OBJ_CHANGED, CMD_REMOVEOBJ, CMD_SETOBJ,
    CMD_SUBSCRIBE, ERR_BAD_VALUE, ERR_DENIED, ERR_EXISTS, ERR_NO_OBJECT, OBJ_BATCH_COUNT,
    OBJ_CONTINUE, OBJ_COUNT, OBJ_FLAGS, OBJ_ID, OBJ_LIST, OBJ_MAX_COUNT, OBJ_NAME, OBJ_NEXT,
    STR, SYS_COMMAND, SYS_POLICY, SYS_SUBSCRIBE_CMD, U32, describe_daemon, ok, pid_alive,
    wait_for,
)

PROG = 60
T_UNDOS, T_PID, T_DIRECT = 0x7F0001, 0x7F0002, 0x7F0003


def start(sb):
    describe_daemon(sb, "cfgman_testd", PROG)
    sb.start()
    return sb.client()


def listing(c, h=1, fields=None):
    r = ok(c.request([PROG, h], CMD_GETALL, fields or None))
    return r, [(m.u32(OBJ_ID), m.u32(1), m.str(OBJ_NAME)) for m in (r.msgs(OBJ_LIST) or [])]


def test_item_manager_end_to_end(sandbox):
    sb = sandbox
    c = start(sb)
    h = [PROG, 1]

    # Adds: ids, default names, a refusal, an add of an existing item.
    r = ok(c.request(h, CMD_ADDOBJ, {U32(1): 5}))
    assert r.u32(OBJ_ID) == 1
    cli = sb.vocli("%d,1" % PROG, "cmd=addobj", "1=6", "str:2=two")
    assert cli.returncode == 0, cli.stderr
    assert re.search(r"fe0001:\w+ = 2 ", cli.stdout), cli.stdout
    r = c.request(h, CMD_ADDOBJ, {U32(1): 7, STR(2): "refuse"})
    assert r.is_error and r.error_code == ERR_BAD_VALUE and r.error_text == "refused"
    assert r.u32(OBJ_ID) == 3
    r = c.request(h, CMD_ADDOBJ, {U32(OBJ_ID): 1, U32(1): 9})
    assert r.is_error and r.error_code == ERR_EXISTS
    r = c.request(h, CMD_ADDOBJ, {U32(OBJ_ID): 0xFFFFFFFE})
    assert r.is_error and r.error_code == ERR_NO_OBJECT
    _, items = listing(c)
    assert items == [(1, 5, "item1"), (2, 6, "item2")]

    # A restricted peer may read but not change.
    r = c.request(h, CMD_SETOBJ, {U32(OBJ_ID): 1, U32(1): 0, U32(SYS_POLICY): 0x40})
    assert r.is_error and r.error_code == ERR_DENIED

    # Subscriptions: a change and a direct state change are notified.
    sub = sb.client(name="subscriber")
    ok(sub.request(h, CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED, U32(OBJ_FLAGS): 5}))
    ok(c.request(h, CMD_SETOBJ, {U32(OBJ_ID): 1, U32(1): 50}))
    n = sub.recv(5, lambda m: m.u32(SYS_COMMAND) == CMD_OBJ_CHANGED)
    assert n is not None and n.u32(OBJ_ID) == 1 and n.u32(1) == 50, n
    ok(c.request(h, T_DIRECT, {U32(OBJ_ID): 2, U32(3): 33}))
    n = sub.recv(5, lambda m: m.u32(SYS_COMMAND) == CMD_OBJ_CHANGED)
    assert n is not None and n.u32(OBJ_ID) == 2 and n.u32(3) == 33, n
    # A bus client cannot write the state.
    ok(c.request(h, CMD_SETOBJ, {U32(OBJ_ID): 2, U32(3): 99}))
    assert ok(c.request(h, CMD_GETOBJ, {U32(OBJ_ID): 2})).u32(3) == 33
    sub.expect_nothing(0.3, lambda m: m.u32(SYS_COMMAND) == CMD_OBJ_CHANGED)

    # Undo: replaying the set's inverse restores the old value.
    undos = ok(c.request(h, T_UNDOS)).msgs(1)
    inv = [u.msg(2) for u in undos if u.msg(2).u32(SYS_COMMAND) == CMD_SETOBJ][0]
    assert inv.u32(OBJ_ID) == 1 and inv.u32(1) == 5
    fields = {k: v for k, v in inv.items() if k != U32(SYS_COMMAND)}
    ok(c.request(h, CMD_SETOBJ, fields))
    assert ok(c.request(h, CMD_GETOBJ, {U32(OBJ_ID): 1})).u32(1) == 5

    # Order: move 2 before 1, add 3 at the end, remove it again.
    ok(c.request(h, CMD_MOVEOBJ, {U32(OBJ_ID): 2, U32(OBJ_NEXT): 1}))
    ok(c.request(h, CMD_ADDOBJ, {U32(1): 8}))
    _, items = listing(c)
    assert [i[0] for i in items] == [2, 1, 3]
    assert ok(c.request(h, CMD_GETOBJ, {U32(OBJ_ID): 2})).u32(OBJ_NEXT) == 1
    ok(c.request(h, CMD_REMOVEOBJ, {U32(OBJ_ID): 3}))
    r = c.request(h, CMD_GETOBJ, {U32(OBJ_ID): 3})
    assert r.is_error and r.error_code == 0xFE0001
    _, items = listing(c)
    assert [i[0] for i in items] == [2, 1]
    before, _ = listing(c, fields={U32(OBJ_FLAGS): 0x40000005})  # configuration only

    # A SIGKILL and a restart on the next message bring back the same items
    # (loaded in the loop passes after the start).
    pid = ok(c.request(h, T_PID)).u32(1)
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not pid_alive(pid), 10, what="the daemon to die")
    wait_for(lambda: listing(c)[1] == items, 10, what="the items to come back")
    assert ok(c.request(h, T_PID)).u32(1) != pid
    after, _ = listing(c, fields={U32(OBJ_FLAGS): 0x40000005})
    assert after.msgs(OBJ_LIST) == before.msgs(OBJ_LIST)


def test_resumable_getall_end_to_end(sandbox):
    sb = sandbox
    c = start(sb)
    h = [PROG, 2]
    # The items are made by tasks in the loop passes after the start.
    wait_for(lambda: ok(c.request(h, 0xFE0015)).u32(OBJ_COUNT) == 3, 10, what="three items")

    # Item phase, two at a time, then the session's own messages in
    # batches of four, continued by session id.
    r = ok(c.request(h, CMD_GETALL, {U32(OBJ_MAX_COUNT): 2}))
    assert [m.u32(OBJ_ID) for m in r.msgs(OBJ_LIST)] == [1, 2]
    assert r.u32(OBJ_CONTINUE) == 3
    got = []
    r = ok(c.request(h, CMD_GETALL, {U32(OBJ_CONTINUE): 3, U32(OBJ_BATCH_COUNT): 4, U32(4): 6}))
    rounds = 0
    while True:
        got += [m.u32(OBJ_ID) or ("m", m.u32(1)) for m in r.msgs(OBJ_LIST) or []]
        if r.u32(OBJ_CONTINUE) is None:
            break
        sid = r.u32(OBJ_CONTINUE)
        assert 0xFFFFF001 <= sid <= 0xFFFFFFFE
        r = ok(c.request(h, CMD_GETALL, {U32(OBJ_CONTINUE): sid, U32(OBJ_BATCH_COUNT): 4}))
        rounds += 1
        assert rounds < 10
    assert got == [3] + [("m", i) for i in range(1, 7)]
    assert rounds >= 1

    # CMD_STOPGETALL ends a session: its id is unknown afterwards.
    r = ok(c.request(h, CMD_GETALL, {U32(OBJ_CONTINUE): 3, U32(OBJ_BATCH_COUNT): 1, U32(4): 3}))
    sid = r.u32(OBJ_CONTINUE)
    c.message(h, 0xFE0018, {U32(OBJ_CONTINUE): sid})
    r = c.request(h, CMD_GETALL, {U32(OBJ_CONTINUE): sid})
    assert r.is_error and r.error_code == ERR_NO_OBJECT
