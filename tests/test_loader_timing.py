"""Supervision that needs real seconds, grouped in one test: the idle sweep
(every 10 s), idle stop with state hand-over, refused stops and the retry
of a stop the program asked for (500 clock ticks)."""

import re
import time

from votest import (
    BOOL, ID_LOADER, LCMD_PEER_STATUS, STR, Scenario, TP_ECHO, TP_INFO, TP_QUIT, TP_REFUSE,
    TP_SETSTATE, U32, U32A, pid_alive, wait_for,
)


def starts(sb, pname):
    return [int(p) for p in re.findall(r"pname=%s [^\n]*started, pid (\d+)" % re.escape(pname),
                                       sb.log())]


def lines_of(sb, pname, text, after=0):
    return [l for l in sb.log()[after:].splitlines() if "pname=%s " % pname in l and text in l]


IDLE = Scenario(leave=1)      # setupLeave(1): may be stopped as soon as idle


def test_idle_stop_refusal_and_retry(sandbox):
    sb = sandbox
    sb.program(40, "idle", scenario=IDLE)                 # may leave at once
    sb.program(41, "idle_stay", scenario=IDLE)            # may leave, but refuses the stop
    sb.program(42, "echo_never")              # no SETUP: never stopped
    sb.program(43, "idle_r", restart=True, scenario=IDLE)  # restart set, but stopped for idleness
    sb.program(44, "echo_delay")              # asks to stop, then refuses
    sb.start()
    a = sb.client()
    first = a.request([40, 1], TP_INFO)
    a.request([40, 1], TP_SETSTATE, {STR(1): "idle state"})
    p41 = a.request([41, 1], TP_INFO).u32(1)
    a.request([41, 1], TP_REFUSE, {BOOL(1): True})
    p42 = a.request([42, 1], TP_INFO).u32(1)
    p43 = a.request([43, 1], TP_INFO).u32(1)
    p44 = a.request([44, 1], TP_INFO).u32(1)

    # 44: TERMREQ, then TERMFAILED: DELAYTERM, TERM again 500 clock ticks later
    a.request([44, 1], TP_REFUSE, {BOOL(1): True})
    at44 = sb.mark()
    a.request([44, 1], TP_QUIT)
    sb.must_log(" TERMREQ, entering MUSTTERM", after=at44)
    sb.must_log(" TERMFAILED, goint to DELAYTERM", after=at44)
    t_delay = time.time()
    assert not a.request([44, 1], TP_ECHO).is_error, "unreachable while DELAYTERM"

    # the sweep stops 40 and 43, 41 refuses, 42 is left alone
    wait_for(lambda: lines_of(sb, "idle", " TERMOK, terminating"), 15, what="idle stop of 40")
    assert lines_of(sb, "idle", " trying to terminate, entering TRYTERM")
    wait_for(lambda: not pid_alive(first.u32(1)), 5, what="40 to end")
    wait_for(lambda: lines_of(sb, "idle_stay", " TERMFAILED, going to RUNNING"), 15,
             what="refusal of 41")
    wait_for(lambda: not pid_alive(p43), 15, what="idle stop of 43")

    sb.must_log(" small watchdog retrying to terminate", timeout=10, after=at44)
    assert time.time() - t_delay >= 4.0, "retried before 500 clock ticks"
    assert pid_alive(p44)
    a.request([44, 1], TP_REFUSE, {BOOL(1): False})

    # the next message starts 40 again, with its state
    second = a.request([40, 1], TP_INFO)
    assert second.u32(1) != first.u32(1)
    assert second.bool(5) is True and second.msg(4).str(1) == "idle state"
    # 41 and 42 still run the same processes
    assert a.request([41, 1], TP_INFO).u32(1) == p41
    assert a.request([42, 1], TP_INFO).u32(1) == p42
    # 43 was not restarted after its idle stop, only on demand
    assert len(starts(sb, "idle_r")) == 1
    assert a.request([43, 1], TP_INFO).u32(1) != p43
    # 44 gives in at the next retry
    wait_for(lambda: not pid_alive(p44), 15, what="44 to stop after the retry")
    assert len(starts(sb, "echo_delay")) == 1
