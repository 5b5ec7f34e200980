"""Objects no larger than a reply can carry, through the real loader and
real frames: cfg_testd refuses a change after which an object would no
longer fit a bus frame (ERR_FAILED and a text, nothing changed), so that
every get of it, every get-all batch and every change notification can
still be sent."""

from votest import (
    CMD_ADDOBJ, CMD_GET, CMD_GETOBJ, CMD_OBJ_CHANGED, CMD_SET, CMD_SETOBJ, CMD_SUBSCRIBE,
    ERR_FAILED, OBJ_ID, RAW, STR, SYS_COMMAND, SYS_SUBSCRIBE_CMD, U32, ok,
)

from cfgd import HOLDER, MAP, OMAP, describe, entry, get_all, ids_of, start

BIG = 40000     # fits a frame alone
MORE = 30000    # fits a frame alone, not together with BIG
NEAR = 64500    # as large as an object may be


def fields_of(r):
    return {k: v for k, v in r.items() if (k & 0xFFFFFF) < 0xFF0000}


def test_change_that_would_outgrow_a_frame_is_refused(sandbox):
    sb = sandbox
    describe(sb)
    start(sb)
    c = sb.client()
    sub = sb.client(name="subscriber")
    for path in (MAP, OMAP):
        ok(c.request(path, CMD_ADDOBJ, entry(1)))
    for path in (HOLDER, MAP, OMAP):
        ok(sub.request(path, CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED}))

    for path, get, set_ in ((HOLDER, CMD_GET, CMD_SET), (MAP, CMD_GETOBJ, CMD_SETOBJ),
                            (OMAP, CMD_GETOBJ, CMD_SETOBJ)):
        where = {} if path == HOLDER else {U32(OBJ_ID): 1}
        ok(c.request(path, set_, {**where, RAW(3): b"p" * BIG}))
        n = sub.recv(10, lambda m: m.u32(SYS_COMMAND) == CMD_OBJ_CHANGED)
        assert n is not None and n.raw(3) == b"p" * BIG, path
        before = fields_of(ok(c.request(path, get, where)))
        r = c.request(path, set_, {**where, STR(2): "n" * MORE})
        assert r.is_error and r.error_code == ERR_FAILED and r.error_text, (path, r)
        assert fields_of(ok(c.request(path, get, where))) == before
        sub.expect_nothing(0.3, lambda m: m.u32(SYS_COMMAND) == CMD_OBJ_CHANGED)

    # An add that fits a request frame but leaves no room for a reply's own
    # fields: refused, and no id used up.
    for path in (MAP, OMAP):
        r = c.request(path, CMD_ADDOBJ, entry(2, payload=b"p" * 65200))
        assert r.is_error and r.error_code == ERR_FAILED, r
        assert ok(c.request(path, CMD_ADDOBJ, entry(2))).u32(OBJ_ID) == 2


def test_get_all_pages_through_objects_at_the_limit(sandbox):
    sb = sandbox
    describe(sb)
    start(sb)
    c = sb.client()
    for path in (MAP, OMAP):
        for i in range(1, 7):
            size = NEAR if i % 2 else 10
            ok(c.request(path, CMD_ADDOBJ, entry(i, "e", payload=b"q" * size)))
            # One more byte of name on each: still fits, or is refused.
            c.request(path, CMD_SETOBJ, {U32(OBJ_ID): i, STR(2): "e" * (1200 if i % 2 else 1)})
        entries, replies = get_all(c, path)
        assert ids_of(entries) == [1, 2, 3, 4, 5, 6]
        assert replies >= 3
        for e in entries:
            assert len(e.raw(3)) == (NEAR if e.u32(OBJ_ID) % 2 else 10)
