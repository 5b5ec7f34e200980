"""Scenarios of the test program, through the real loader: a table of
commands and replies on several handlers, knobs that combine, and a
scenario the program does not understand."""

import re

from votest import (
    ERR_FAILED, ERR_NOT_SUPPORTED, ERR_UNREACHABLE, ID_BROADCAST, ID_LOADER, LCMD_PEER_STATUS,
    MSG, RAW, STR, STRA, SYS_COMMAND, Scenario, TP_EVENTS, TP_INFO, U32, U32A, U64, pid_alive,
    wait_for,
)

ASK, FAIL, OTHER, NEWS = 0x7f0010, 0x7f0011, 0x7f0012, 0x5601


def starts(sb, pname):
    return re.findall(r"pname=%s [^\n]*started, pid (\d+)" % re.escape(pname), sb.log())


def test_table_of_commands_and_replies(sandbox):
    sb = sandbox
    nested = {STR(1): "in", U32A(2): [1, 2]}
    sc = (Scenario()
          .reply(1, ASK, {U32(1): 5, STR(2): 'two "quoted"\\ words', U64(3): 1 << 40,
                          RAW(4): b"\x00\xff", STRA(5): ["a", "b"], MSG(6): nested})
          .reply(3, ASK, {U32(1): 33})
          .error(3, FAIL, ERR_FAILED, "refused, as asked"))
    sb.program(40, "echo_table", scenario=sc)
    sb.start()
    a = sb.client()

    for path in ([40], [40, 1]):          # handler 1 answers on the program's own path too
        r = a.request(path, ASK)
        assert not r.is_error, r
        assert (r.u32(1), r.str(2), r.get(U64(3)), r.raw(4), r.get(STRA(5))) == \
            (5, 'two "quoted"\\ words', 1 << 40, b"\x00\xff", ["a", "b"])
        assert dict(r.msg(6)) == nested
    assert a.request([40, 3], ASK).u32(1) == 33
    r = a.request([40, 3], FAIL)
    assert r.is_error and (r.error_code, r.error_text) == (ERR_FAILED, "refused, as asked")
    # what the table does not name is not supported; test commands stay on handler 1
    for path, cmd in (([40, 1], OTHER), ([40, 3], OTHER), ([40, 3], TP_INFO)):
        r = a.request(path, cmd)
        assert r.is_error and r.error_code == ERR_NOT_SUPPORTED, (path, cmd, r)
    # the requests it answered from the table are recorded
    ev = a.request([40, 1], TP_EVENTS).msgs(20) or []
    assert [m.u32(SYS_COMMAND) for m in ev] == [ASK, ASK, ASK, FAIL, OTHER, OTHER]


def test_knobs_combine(sandbox):
    """Idle stop (leave 1), broadcasts kept, a late READY and a table in one
    program; beside it one that only may leave."""
    sb = sandbox
    sb.program(40, "echo_kept", scenario=Scenario(leave=1, keep_broadcasts=True, ready_delay=300)
               .reply(1, ASK, {U32(1): 7}))
    sb.program(41, "echo_gone", scenario=Scenario(leave=1))
    sb.start()
    a = sb.client()
    p40 = a.request([40, 1], TP_INFO).u32(1)
    p41 = a.request([41, 1], TP_INFO).u32(1)
    wait_for(lambda: not pid_alive(p40) and not pid_alive(p41), 25, what="both idle stops")
    n40, n41 = len(starts(sb, "echo_kept")), len(starts(sb, "echo_gone"))
    for i in range(50):                   # the 50th queued broadcast starts 40 again
        a.message([ID_BROADCAST], NEWS, {U32(1): i})
    wait_for(lambda: len(starts(sb, "echo_kept")) == n40 + 1, 5, what="start at the 50th")
    assert a.request([40, 1], ASK).u32(1) == 7
    ev = a.request([40, 1], TP_EVENTS).msgs(20) or []
    assert [m.u32(1) for m in ev if m.u32(SYS_COMMAND) == NEWS] == list(range(50))
    assert len(starts(sb, "echo_gone")) == n41


def test_scenario_it_does_not_understand(sandbox):
    sb = sandbox
    sb.program(40, "echo_bad")
    sb.write("vorn/etc/scenario/echo_bad", "leave 1\nready_delay soon\n")
    sb.start()
    a = sb.client()
    r = a.request([40, 1], TP_INFO)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    want = ("testprog echo_bad: scenario %s: line 2: ready_delay: bad delay soon\n"
            % sb.path("vorn/etc/scenario/echo_bad"))
    wait_for(lambda: want in sb.log_device(40), 5, what="the error on the log device")
    assert a.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [40]}).bool(6) is False
