"""The request that starts an item-manager daemon is answered from the
loaded store: cfgman_testd, whose first loop pass is made slow (so that the
request is read before the manager's load has run), still lists every
stored item in its starting get-all and finds them by id."""

from votest import (
    CMD_ADDOBJ, CMD_GETALL, CMD_GETOBJ, OBJ_ID, OBJ_LIST, U32, describe_daemon, ok, wait_for,
)

from cfgd import ITEMS, ITEMS_PID, ITEMS_PROG, kill_daemon


def test_starting_requests_see_the_stored_items(sandbox):
    sb = sandbox
    describe_daemon(sb, "cfgman_testd", ITEMS_PROG)
    sb.start(env={"CFGMAN_TESTD_SLOW_START": "400"})
    c = sb.client()
    for i in range(1, 4):
        assert ok(c.request(ITEMS, CMD_ADDOBJ, {U32(1): i * 10})).u32(OBJ_ID) == i

    for rounds in range(3):
        kill_daemon(c, ok(c.request(ITEMS, ITEMS_PID)).u32(1), ITEMS_PROG)
        # Both requests reach the daemon with its start, before its load.
        all_rid = c.post(ITEMS, CMD_GETALL)
        one_rid = c.post(ITEMS, CMD_GETOBJ, {U32(OBJ_ID): 2})
        r = c.wait_reply(all_rid, 10)
        assert r is not None and not r.is_error, r
        assert [(m.u32(OBJ_ID), m.u32(1)) for m in r.msgs(OBJ_LIST) or []] == \
            [(1, 10), (2, 20), (3, 30)], "round %d" % rounds
        r = c.wait_reply(one_rid, 10)
        assert r is not None and not r.is_error and r.u32(1) == 20, r
