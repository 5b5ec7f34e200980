"""Low-memory stops, driven by the free-memory stand-in <root>/proc/meminfo.
Takes a few real seconds (the 200-tick re-check)."""

import re
import time

from votest import (
    BOOL, ID_LOADER, LCMD_PEER_STATUS, Sandbox, Scenario, TP_INFO, TP_LEAVE, TP_REFUSE, U32,
    U32A, pid_alive, wait_for,
)


def test_low_memory_stops(sandbox):
    sb = sandbox
    sb.set_free_memory(100000)
    sb.program(40, "echo_far")        # idle limit 30000: much time left
    sb.program(41, "echo_near")       # idle limit 10000: the first victim
    sb.program(42, "stay_m", scenario=Scenario(leave=0))   # never a victim
    sb.program(43, "echo_plain")      # never sends SETUP: never a victim
    sb.program(44, "idle_m", scenario=Scenario(leave=1))   # already timed out
    sb.program(45, "echo_crit", critical=True)   # idle limit 20000
    sb.start()
    a = sb.client()
    pids = {p: a.request([p, 1], TP_INFO).u32(1) for p in (40, 41, 42, 43, 45)}
    for p, limit in ((40, 30000), (41, 10000), (45, 20000)):
        a.request([p, 1], TP_LEAVE, {U32(1): limit})
    a.request([41, 1], TP_REFUSE, {BOOL(1): True})

    # 2500 kB is enough: the check runs and does nothing
    sb.set_free_memory(2500)
    at = sb.mark()
    a.request([40, 1], TP_LEAVE, {U32(1): 30000})
    sb.must_log("checkForFreeMemory", after=at)
    time.sleep(0.3)
    assert "LOW MEMORY!" not in sb.log()[at:]

    # a timed-out program goes first
    p44 = a.request([44, 1], TP_INFO).u32(1)
    time.sleep(0.1)
    sb.set_free_memory(2499)
    at = sb.mark()
    a.request([40, 1], TP_LEAVE, {U32(1): 30000})
    sb.must_log("LOW MEMORY! free 2499kB", after=at)
    sb.must_log("trying to term some prog", after=at)
    sb.must_log("UHUU: some progs already timed out", after=at)

    # then the one with the least time left; it refuses, and 200 ticks later
    # the check runs again by itself
    first = sb.must_log(r"got victim (\d+), timeout=(\d+)", timeout=10, after=at, regex=True)
    t0 = time.time()
    wait_for(lambda: not pid_alive(p44), 10, what="the timed-out program to stop")
    assert first.group(1) == "41"
    assert int(first.group(2)) <= 10000
    again = sb.must_log(r"got victim (\d+)", timeout=10, after=at + first.end(), regex=True)
    assert time.time() - t0 >= 1.0, "re-checked without waiting"
    assert again.group(1) == "41"
    assert pid_alive(pids[41])

    # once it gives in, the others follow in order of time left
    a.request([41, 1], TP_REFUSE, {BOOL(1): False})
    wait_for(lambda: not pid_alive(pids[41]), 10, what="41 to stop")
    wait_for(lambda: not pid_alive(pids[45]), 10, what="45 to stop")
    wait_for(lambda: not pid_alive(pids[40]), 10, what="40 to stop")
    victims = re.findall(r"got victim (\d+)", sb.log()[at:])
    order = []
    for v in victims:
        if not order or order[-1] != v:
            order.append(v)
    assert order == ["41", "45", "40"], victims

    # nothing left that may be stopped: one warning, and no more checks
    sb.must_log("WARNING: low memory and nothing to terminate!!!!!", timeout=10, after=at)
    time.sleep(0.5)
    quiet = sb.mark()
    time.sleep(3)
    assert "checkForFreeMemory" not in sb.log()[quiet:], "checked again without a reason"
    assert pid_alive(pids[42]) and pid_alive(pids[43])
    # a critical program stopped for memory does not reboot the device
    assert not sb.exists("ram/reboot.log")
    assert not sb.exists("rw/logs/critical_program_crash")
