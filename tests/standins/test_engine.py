"""The stand-in engine through the real loader: the get-all contract,
get/set and get-obj/set-obj, policies, knobs, records, subscriptions and
messages sent under the stand-in's own id.  The system stand-in plays
program 24; handler 7 is a map and handler 1 a holder of the test's own."""

import os
import subprocess

import pytest

from votest import (
    CMD_GET, CMD_GETALL, CMD_GETCOUNT, CMD_GETOBJ, CMD_OBJ_CHANGED, CMD_SET, CMD_SETOBJ,
    CMD_STOPGETALL, CMD_SUBSCRIBE, ERR_BAD_VALUE, ERR_BUSY, ERR_DENIED, ERR_FAILED,
    ERR_MISSING_ARG, ERR_NO_OBJECT, ERR_NOT_SUPPORTED, ERR_UNREACHABLE, ID_LOADER, ID_SYSTEM,
    LCMD_SET_PEER_POLICY, OBJ_CONTINUE, OBJ_COUNT, OBJ_DISABLED, OBJ_ID, OBJ_LIST,
    OBJ_DYNAMIC, OBJ_GONE, OBJ_MAX_COUNT, OBJ_START_KEY, SI_ANY, SI_APPLY, SI_DIR_IN, SI_DIR_OUT, SI_INFO, SI_LOOP, STR,
    SYS_POLICY, SYS_SUBSCRIBE_CMD, SYS_UNSET, TP_EVENTS, U32, U32A, BOOL, MSG, StandinFixture,
    add_standin, find_binary, ok, wait_for,
)

SYS = ID_SYSTEM


def map7(n=5, page=2):
    """Handler 7: objects 10, 13, 16, ... (n of them), key 1 = index."""
    fx = StandinFixture().page(7, page)
    for i in range(n):
        fx.object(7, 10 + 3 * i, {U32(1): i, STR(2): "o%d" % i})
    return fx.holder(1, {STR(12): "router", U32(3): 3})


def ids_of(reply):
    return [o.u32(OBJ_ID) for o in reply.msgs(OBJ_LIST)]


def lower(sb, admin, client, policy):
    """The loader gives `client` the policy `policy`."""
    ok(admin.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [client.id], U32(2): policy}))


def test_get_all_contract(sandbox):
    si = add_standin(sandbox, "system", map7())
    sandbox.start()
    c = sandbox.client()

    # Page by page: two per batch, the continuation is the next object.
    pages, cont = [], None
    while True:
        r = ok(c.request([SYS, 7], CMD_GETALL, {U32(OBJ_CONTINUE): cont} if cont else None))
        pages.append(ids_of(r))
        cont = r.u32(OBJ_CONTINUE)
        if cont is None:
            break
        assert cont == pages[-1][-1] + 3
    assert pages == [[10, 13], [16, 19], [22]]
    first = c.request([SYS, 7], CMD_GETALL).msgs(OBJ_LIST)[0]
    assert first == {U32(OBJ_ID): 10, U32(1): 0, STR(2): "o0"}

    # OBJ_MAX_COUNT below the page; a continuation is listed itself.
    r = ok(c.request([SYS, 7], CMD_GETALL, {U32(OBJ_MAX_COUNT): 1, U32(OBJ_CONTINUE): 16}))
    assert ids_of(r) == [16] and r.u32(OBJ_CONTINUE) == 19
    # An unknown continuation, the count, stop, get-obj.
    for fields, code in [({U32(OBJ_CONTINUE): 11}, ERR_NO_OBJECT),
                         ({U32(OBJ_CONTINUE): 23}, ERR_NO_OBJECT)]:
        r = c.request([SYS, 7], CMD_GETALL, fields)
        assert r.is_error and r.error_code == code and r.error_text in (None, "")
    assert ok(c.request([SYS, 7], CMD_GETCOUNT)).u32(OBJ_COUNT) == 5
    stop = ok(c.request([SYS, 7], CMD_STOPGETALL, {U32(OBJ_CONTINUE): 16}))
    assert stop.u32(OBJ_CONTINUE) is None
    assert ok(c.request([SYS, 7], CMD_GETOBJ, {U32(OBJ_ID): 13})).u32(1) == 1
    r = c.request([SYS, 7], CMD_GETOBJ, {U32(OBJ_ID): 14})
    assert r.is_error and r.error_code == ERR_NO_OBJECT
    # A holder is no map and a map no holder.
    for path, cmd in [([SYS, 1], CMD_GETALL), ([SYS, 1], CMD_GETCOUNT), ([SYS, 7], CMD_GET)]:
        r = c.request(path, cmd)
        assert r.is_error and r.error_code == ERR_NOT_SUPPORTED, (path, cmd)
    assert c.request([SYS, 99], CMD_GET).error_code == ERR_UNREACHABLE

    # Everything above is in the records, in order, with its answer.
    recs = si.records()
    assert [r.cmd for r in recs][:4] == [CMD_GETALL] * 4
    stops = [r for r in recs if r.cmd == CMD_STOPGETALL]
    assert len(stops) == 1 and stops[0].msg.u32(OBJ_CONTINUE) == 16
    assert stops[0].outcome == "answered"
    gone = [r for r in recs if r.to == [99]]
    assert gone and gone[0].outcome == "unreachable"
    assert all(r.dir == SI_DIR_IN for r in recs)
    assert [r.seq for r in recs] == list(range(1, len(recs) + 1))


def test_changes_need_the_write_bit_and_notify(sandbox):
    si = add_standin(sandbox, "system", map7())
    sandbox.start()
    admin = sandbox.client()
    user = sandbox.client()
    ok(admin.request([SYS, 7], CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED}))
    ok(admin.request([SYS, 1], CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED}))

    lower(sandbox, admin, user, 0x40)
    for path, cmd, fields in [([SYS, 7], CMD_SETOBJ, {U32(OBJ_ID): 13, U32(1): 99}),
                              ([SYS, 1], CMD_SET, {STR(12): "mallory"})]:
        r = user.request(path, cmd, fields)
        assert r.is_error and r.error_code == ERR_DENIED, r
    assert ok(admin.request([SYS, 7], CMD_GETOBJ, {U32(OBJ_ID): 13})).u32(1) == 1
    refused = si.records(lambda r: r.cmd == CMD_SETOBJ)
    assert refused[0].outcome == "error" and refused[0].msg.u32(SYS_POLICY) == 0x40
    admin.expect_nothing(0.3, lambda m: m.cmd == CMD_OBJ_CHANGED)

    lower(sandbox, admin, user, 0x80)
    ok(user.request([SYS, 7], CMD_SETOBJ, {U32(OBJ_ID): 13, U32(1): 99, BOOL(OBJ_DISABLED): True,
                                          U32A(SYS_UNSET): [STR(2)]}))
    got = ok(admin.request([SYS, 7], CMD_GETOBJ, {U32(OBJ_ID): 13}))
    assert got == {**got, U32(OBJ_ID): 13, U32(1): 99, BOOL(OBJ_DISABLED): True}
    assert STR(2) not in got
    n = admin.recv(5, lambda m: m.cmd == CMD_OBJ_CHANGED and m.frm == [SYS, 7])
    assert n is not None and n.u32(OBJ_ID) == 13 and n.u32(1) == 99
    ok(user.request([SYS, 1], CMD_SET, {STR(12): "r2"}))
    assert ok(admin.request([SYS, 1], CMD_GET)).str(12) == "r2"
    n = admin.recv(5, lambda m: m.cmd == CMD_OBJ_CHANGED and m.frm == [SYS, 1])
    assert n is not None and n.str(12) == "r2" and n.u32(3) == 3
    r = user.request([SYS, 7], CMD_SETOBJ, {U32(OBJ_ID): 14})
    assert r.is_error and r.error_code == ERR_NO_OBJECT

    # A policy directive changes what a command needs.
    ok(si.apply(admin, StandinFixture().policy(7, CMD_GETOBJ, 0x200)))
    r = user.request([SYS, 7], CMD_GETOBJ, {U32(OBJ_ID): 13})
    assert r.is_error and r.error_code == ERR_DENIED

    # Directive changes while running notify too; a removal as gone.
    ok(si.apply(admin, StandinFixture().update(7, 10, {U32(1): 7}).remove(7, 16)))
    changes = []
    while len(changes) < 2:
        m = admin.recv(5, lambda m: m.cmd == CMD_OBJ_CHANGED and m.frm == [SYS, 7])
        assert m is not None, changes
        changes.append(m)
    by_id = {m.u32(OBJ_ID): m for m in changes}
    assert by_id[10].u32(1) == 7 and by_id[16].u32(OBJ_GONE) == 1


@pytest.mark.parametrize("where", ["fixture", "apply"])
def test_knobs(sandbox, where):
    knobs = (StandinFixture()
             .error(7, CMD_GETOBJ, ERR_FAILED, "disk on fire")
             .reply(7, 0x7001, {U32(1): 11})
             .error(7, SI_ANY, ERR_BUSY)
             .delay(1, CMD_GET, 1500)
             .silent(SI_LOOP, 0x7002)
             .reply(SI_LOOP, 0x7003, {STR(1): "three"}))
    fx = map7()
    if where == "fixture":
        fx.lines += knobs.lines
    si = add_standin(sandbox, "system", fx)
    sandbox.start()
    c = sandbox.client()
    if where == "apply":
        ok(si.apply(c, knobs))

    r = c.request([SYS, 7], CMD_GETOBJ, {U32(OBJ_ID): 10})
    assert r.is_error and (r.error_code, r.error_text) == (ERR_FAILED, "disk on fire")
    assert ok(c.request([SYS, 7], 0x7001)).u32(1) == 11         # exact before *
    r = c.request([SYS, 7], CMD_GETALL)
    assert r.is_error and r.error_code == ERR_BUSY and r.error_text in (None, "")
    assert ok(c.request([SYS], 0x7003)).str(1) == "three"

    rid = c.post([SYS, 1], CMD_GET)
    assert c.wait_reply(rid, 0.5) is None, "a delayed answer came early"
    late = c.wait_reply(rid, 10)
    assert late is not None and late.str(12) == "router"

    rid = c.post([SYS], 0x7002)
    assert c.wait_reply(rid, 1.0) is None

    ok(si.apply(c, StandinFixture().clear(7, SI_ANY).clear(7, CMD_GETOBJ).clear(1, CMD_GET)
                .clear(SI_LOOP, 0x7002)))
    assert ok(c.request([SYS, 7], CMD_GETOBJ, {U32(OBJ_ID): 10})).u32(1) == 0
    assert ids_of(ok(c.request([SYS, 7], CMD_GETALL))) == [10, 13]
    assert ok(c.request([SYS, 1], CMD_GET)).str(12) == "router"
    assert c.request([SYS], 0x7002).is_error                       # now: not supported

    outcomes = [(r.to, r.cmd, r.outcome) for r in si.records()
                if (r.to, r.cmd) in (([1], CMD_GET), ([], 0x7002))]
    assert outcomes == [([1], CMD_GET, "delayed 1500"), ([], 0x7002, "silent"),
                        ([1], CMD_GET, "answered"), ([], 0x7002, "error")]


def test_apply_and_info(sandbox):
    si = add_standin(sandbox, "system", map7())
    sandbox.start()
    admin = sandbox.client()
    user = sandbox.client()

    r = si.apply(admin, "object 7 40 u32:1=40\nobject 7 41\nbogus 1\n")
    assert r.is_error and r.error_code == ERR_BAD_VALUE
    assert r.error_text == "line 3: bogus: unknown directive"
    assert ok(admin.request([SYS, 7], CMD_GETCOUNT)).u32(OBJ_COUNT) == 5
    r = admin.request([SYS], SI_APPLY)
    assert r.is_error and r.error_code == ERR_MISSING_ARG

    lower(sandbox, admin, user, 0x7fffffff)
    r = si.apply(user, StandinFixture().object(7, 40))
    assert r.is_error and r.error_code == ERR_DENIED
    assert ok(admin.request([SYS, 7], CMD_GETCOUNT)).u32(OBJ_COUNT) == 5

    info = ok(si.info(admin))
    assert info.str(1) == "standin_system" and info.u32(5) == SYS
    assert info.str(3) == "/ram/standin/standin_system.rec"
    assert os.path.isfile(sandbox.path(info.str(3)))
    # Control commands are not recorded.
    assert not si.records(lambda r: r.cmd in (SI_APPLY, SI_INFO))
    assert info.u32(4) == len(si.records())


def test_notify_and_own_messages(sandbox):
    # Sent from the fixture once the loop runs: to a test program.
    sandbox.program(40, "target")
    fx = map7().send(0, [40, 1], 0x7f0010, {U32(1): 1})
    si = add_standin(sandbox, "system", fx)
    sandbox.start()
    c = sandbox.client()
    ok(si.info(c))                                # starts the stand-in

    def got():
        ev = c.request([40, 1], TP_EVENTS).msgs(20) or []
        return [m for m in ev if m.cmd == 0x7f0010]
    arrived = wait_for(got, 10, what="the fixture's send")
    assert arrived[0].frm == [SYS, 0] and arrived[0].u32(1) == 1

    ok(c.request([SYS, 0], CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): 0x60001}))
    ok(si.apply(c, StandinFixture().notify(0, 0x60001, {U32(5): 5}).notify(0, 0x60002)))
    n = c.recv(5, lambda m: m.cmd == 0x60001)
    assert n is not None and n.frm == [SYS, 0] and n.u32(5) == 5
    c.expect_nothing(0.3, lambda m: m.cmd == 0x60002)       # nobody asked for that

    # A command and a request under the stand-in's own ids.
    ok(si.apply(c, StandinFixture().send(5, [c.id, 3], 0x7001, {STR(1): "hi"})))
    m = c.recv(5, lambda m: m.cmd == 0x7001)
    assert m is not None and m.frm == [SYS, 5] and m.to == [3] and m.str(1) == "hi"
    ok(si.apply(c, StandinFixture().request(SI_LOOP, [c.id], 0x7002)))
    q = c.recv(5, lambda m: m.cmd == 0x7002)
    assert q is not None and q.frm == [SYS]
    c.reply_to(q, {U32(9): 9})
    answer = si.wait_record(lambda r: r.event == "answer to own request")
    assert answer.outcome == "reply" and answer.msg.u32(9) == 9
    out = si.records(lambda r: r.dir == SI_DIR_OUT)
    assert [(r.cmd, r.outcome) for r in out] == [
        (0x7f0010, "sent"), (0x60001, "sent"), (0x60002, "sent"), (0x7001, "sent"),
        (0x7002, "sent")]


def test_bad_fixture_stops_the_program(sandbox):
    add_standin(sandbox, "system", "holder 1\nbogus 2\n")
    sandbox.start()
    c = sandbox.client()
    c.message([SYS], 0x7001)
    wait_for(lambda: "line 2: bogus: unknown directive" in sandbox.log_device(SYS), 10,
             what="the fixture error on the log device")
    assert "fixture" in sandbox.log_device(SYS)


def test_runs_only_in_a_sandbox():
    env = {k: v for k, v in os.environ.items() if k != "VO_ROOT"}
    for kind in ("system", "interfaces", "scripts", "devinfo", "user", "gatekeep"):
        p = subprocess.run([find_binary("standin_" + kind)], env=env, capture_output=True,
                           text=True, timeout=10, stdin=subprocess.DEVNULL)
        assert p.returncode == 2, (kind, p)
        assert "runs only under a sandbox root" in p.stderr


def test_get_all_by_start_key_filter_and_a_count_ignored(sandbox):
    """Handler 10 ordered by (field 3, field 1 by length then octets),
    filtered on field 5; positions by start key through the loader."""
    fx = StandinFixture().line("index", 10, 3, 1).line("filter", 10, 5)
    objs = {1: (2, "b", 1), 2: (1, "zz", 0), 3: (1, "a", 1), 4: (2, "aa", 1)}
    fx.objects(10, {i: {U32(3): g, STR(1): n, U32(5): f} for i, (g, n, f) in objs.items()})
    si = add_standin(sandbox, "system", fx)
    sandbox.start()
    c = sandbox.client()

    def getall(**fields):
        m = {}
        if "key" in fields:
            m[MSG(OBJ_START_KEY)] = fields["key"]
        if "only" in fields:
            m[U32(5)] = fields["only"]
        if "count" in fields:
            m[U32(OBJ_MAX_COUNT)] = fields["count"]
        return c.request([SYS, 10], CMD_GETALL, m)

    assert ids_of(ok(getall())) == [3, 2, 1, 4]
    cases = [
        ({U32(3): 1, STR(1): "zz"}, [2, 1, 4]),                      # equal fields
        ({U32(3): 1, STR(1): "b", BOOL(OBJ_DYNAMIC): True}, [2, 1, 4]),  # lower bound
        ({U32(3): 2, BOOL(OBJ_DYNAMIC): True}, [1, 4]),              # a prefix
        ({U32(OBJ_CONTINUE): 1}, [1, 4]),                            # keyed start
    ]
    for key, ids in cases:
        assert ids_of(ok(getall(key=key))) == ids, key
    for key, code in [({U32(3): 1, STR(1): "b"}, ERR_NO_OBJECT),
                      ({U32(OBJ_CONTINUE): 9}, ERR_NO_OBJECT),
                      ({U32(7): 1}, ERR_BAD_VALUE)]:
        r = getall(key=key)
        assert r.is_error and r.error_code == code, key
    # The filter, in batches: the continuation names the next object kept.
    r = ok(getall(only=1, count=1))
    assert ids_of(r) == [3] and r.u32(OBJ_CONTINUE) == 1
    assert ids_of(ok(getall(only=1, key={U32(OBJ_CONTINUE): 2}))) == [1, 4]
    # A server that sends more than asked.
    ok(si.apply(c, StandinFixture().line("maxcount", 10, "ignore")))
    r = ok(getall(count=1))
    assert ids_of(r) == [3, 2, 1, 4] and r.u32(OBJ_CONTINUE) is None
