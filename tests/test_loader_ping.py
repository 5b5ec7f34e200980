"""Ping supervision (real time: the first PING goes out 60 s after RUNNING,
the kill 30 s later).  A test file of its own so that CTest runs it beside
the others."""

import signal

from votest import (
    CMD_DISCONNECTED, SYS_COMMAND, SYS_CRASHED, SYS_FROM, Scenario, TP_EVENTS, TP_INFO,
    pid_alive, wait_for,
)


def test_program_that_stops_answering_pings_is_killed(sandbox):
    sb = sandbox
    sb.program(40, "echo_listen")
    sb.program(41, "noping", ping=True,       # stops its loop after its first request
               scenario=Scenario(silent_after=1))
    sb.program(42, "echo_ping", ping=True)   # answers every PING
    sb.start()
    a = sb.client()
    a.request([40, 1], TP_INFO)
    p41 = a.request([41, 1], TP_INFO).u32(1)
    p42 = a.request([42, 1], TP_INFO).u32(1)

    wait_for(lambda: not pid_alive(p41), 120, interval=0.5, what="the silent program's kill")

    def notices():
        ev = a.request([40, 1], TP_EVENTS).msgs(20) or []
        return [m for m in ev if m.u32(SYS_COMMAND) == CMD_DISCONNECTED
                and (m.u32s(SYS_FROM) or [0])[0] == 41]
    got = wait_for(notices, 5, what="crash notice")
    assert got[0].u32(SYS_CRASHED) == 1, "not killed by a signal"
    assert "status 0x%x" % signal.SIGKILL in sb.log()
    # the program that answers is left alone
    assert pid_alive(p42)
    assert a.request([42, 1], TP_INFO).u32(1) == p42
