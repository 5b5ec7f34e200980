"""Programs started by the real loader: start on the first message, the
ready handshake, state hand-over, crashes and restarts, critical programs,
multiple instances and broadcasts kept for stopped programs."""

import os
import re
import signal
import time

import pytest

from votest import (
    BOOL, CMD_DISCONNECTED, ERR_UNREACHABLE, ID_BROADCAST, ID_LOADER, LCMD_PEER_STATUS, STR,
    SYS_COMMAND, SYS_CRASHED, SYS_FROM, Sandbox, Scenario, TP_CRASH, TP_ECHO, TP_EVENTS,
    TP_EXIT, TP_FORKHOLD, TP_HOLD, TP_INFO, TP_QUIT, TP_RELEASE, TP_SETSTATE, U32, U32A, U64,
    pid_alive, wait_for,
)


def info(c, prog):
    r = c.request([prog, 1], TP_INFO)
    assert not r.is_error, r
    return r


def running(c, prog):
    return c.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [prog]}).bool(6)


def notices(c, listener, prog):
    ev = c.request([listener, 1], TP_EVENTS).msgs(20) or []
    return [m for m in ev if m.u32(SYS_COMMAND) == CMD_DISCONNECTED
            and (m.u32s(SYS_FROM) or [0])[0] == prog]


def starts(sb, pname):
    """Process ids the loader reported as started for program `pname`."""
    return [int(p) for p in re.findall(r"pname=%s [^\n]*started, pid (\d+)" % re.escape(pname),
                                       sb.log())]


def lines_of(sb, pname, text, after=0):
    """Loader output lines about program `pname` that contain text."""
    return [l for l in sb.log()[after:].splitlines() if "pname=%s " % pname in l and text in l]


def gone(pid, timeout=10):
    wait_for(lambda: not pid_alive(pid), timeout, what="process %d to end" % pid)


def test_start_on_first_message(sandbox):
    sb = sandbox
    sb.program(40, "echo_a", logID=7)
    sb.program(41, "echo_b", logID=99, log=False)    # no log device: made in a sandbox
    sb.start()
    others = [sb.client() for _ in range(3)]          # the loader holds more descriptors
    a = others[0]
    time.sleep(0.2)
    assert " run! " not in sb.log(), "a program was started before any message"
    assert running(a, 40) is False

    at = sb.mark()
    r = info(a, 40)
    pid = r.u32(1)
    assert pid_alive(pid)
    assert r.u32(15) == sb.pid, "not a child of the loader"
    assert r.u32(2) == 40, "READY_CONFIRM did not carry the program id"
    assert r.u32(13) == 40, "the first message arrived before READY_CONFIRM"
    assert r.str(7) == "0 1 2 3", "the program inherited descriptors: " + r.str(7)
    assert r.str(11) == "socket"
    assert r.str(10) == "/dev/null"
    assert r.str(8) == sb.path("dev/log7") and r.str(9) == sb.path("dev/log7")
    assert r.bool(5) is False, "a state came with the first start"
    log = sb.log()[at:]
    assert " run! " in log
    assert "started, pid %d" % pid in log
    assert log.find(" sending READY_CONFIRM message") < log.find(" flusing queue")
    text = wait_for(lambda: "(stderr)" in sb.log_device(7) and sb.log_device(7), 5,
                    what="program output on its log device")
    assert "testprog echo_a pid %d started" % pid in text
    assert "testprog echo_a pid %d started (stderr)" % pid in text

    r2 = info(a, 40)
    assert r2.u32(1) == pid and r2.u32(6) == 2
    assert running(a, 40) is True

    # A sandbox lacks the device's log devices: the loader makes the file
    # (on a device, a missing one is /dev/null).
    r = info(a, 41)
    assert r.str(8) == sb.path("dev/log99") and r.str(9) == sb.path("dev/log99")
    assert os.path.isfile(sb.path("dev/log99"))


def test_queue_flushed_after_ready(sandbox):
    sb = sandbox
    sb.program(40, "slow", scenario=Scenario(ready_delay=1500))
    sb.start()
    a = sb.client()
    rids = [a.post([40, 1], TP_ECHO, {U32(1): i}) for i in range(5)]
    time.sleep(0.5)
    assert not lines_of(sb, "slow", " sending READY_CONFIRM message")
    assert a.wait_reply(rids[0], 0.1) is None
    reps = [a.wait_reply(rid, 10) for rid in rids]
    assert all(reps)
    assert [r.msg(14).u32(1) for r in reps] == list(range(5))
    assert [r.u32(6) for r in reps] == [1, 2, 3, 4, 5], "queued messages reordered"
    assert reps[0].u32(2) == 40, "a queued message arrived before READY_CONFIRM"
    log = "\n".join(lines_of(sb, "slow", ""))
    assert 0 <= log.find(" sending READY_CONFIRM message") < log.find(" flusing queue")
    assert len(starts(sb, "slow")) == 1


def test_state_blob_handed_over_once(sandbox):
    sb = sandbox
    sb.program(40, "echo_s")
    sb.start()
    a = sb.client()
    first = info(a, 40)
    assert first.bool(5) is False
    a.request([40, 1], TP_SETSTATE, {STR(1): "kept across the stop"})
    at = sb.mark()
    a.request([40, 1], TP_QUIT)
    sb.must_log(" TERMREQ, entering MUSTTERM", after=at)
    sb.must_log(" TERMOK, terminating", after=at)
    gone(first.u32(1))
    wait_for(lambda: not running(a, 40), 5, what="program 40 stopped")

    second = info(a, 40)
    assert second.u32(1) != first.u32(1)
    assert second.bool(5) is True, "READY_CONFIRM carried no state"
    assert second.msg(4).str(1) == "kept across the stop"

    # the state is handed back once: a stop that hands over nothing leaves none
    a.request([40, 1], TP_SETSTATE, {BOOL(2): True})
    a.request([40, 1], TP_QUIT)
    gone(second.u32(1))
    third = info(a, 40)
    assert third.u32(1) != second.u32(1)
    assert third.bool(5) is False, "an old state was handed over twice"


def test_crash_notice_and_restart(sandbox):
    sb = sandbox
    sb.program(40, "echo_listen")
    sb.program(41, "crash_a")
    sb.program(42, "echo_restart", restart=True)
    sb.start()
    a = sb.client()
    info(a, 40)
    p41 = info(a, 41).u32(1)
    p42 = info(a, 42).u32(1)

    # SIGKILL: one crash notice with SYS_CRASHED 1, restart only on demand
    os.kill(p41, signal.SIGKILL)
    got = wait_for(lambda: notices(a, 40, 41), 5, what="crash notice of 41")
    assert len(got) == 1 and got[0].u32(SYS_CRASHED) == 1
    wait_for(lambda: not running(a, 41), 5, what="41 stopped")
    time.sleep(0.3)
    assert len(starts(sb, "crash_a")) == 1, "restarted without a message"
    p41b = info(a, 41).u32(1)
    assert p41b != p41
    assert len(notices(a, 40, 41)) == 1

    # a crash by the program itself
    a.request([41, 1], TP_CRASH, {U32(1): signal.SIGSEGV})
    wait_for(lambda: len(notices(a, 40, 41)) == 2, 5, what="second crash notice")
    gone(p41b)

    # an ordinary exit and a SIGTERM send no notice
    p = info(a, 41).u32(1)
    a.request([41, 1], TP_EXIT, {U32(1): 0})
    gone(p)
    p = info(a, 41).u32(1)
    os.kill(p, signal.SIGTERM)
    gone(p)
    time.sleep(0.3)
    assert len(notices(a, 40, 41)) == 2

    # restart set and no idle limit: started again at once
    os.kill(p42, signal.SIGKILL)
    wait_for(lambda: len(starts(sb, "echo_restart")) == 2, 5, what="restart of 42")
    wait_for(lambda: running(a, 42), 5, what="42 running again")
    assert info(a, 42).u32(1) == starts(sb, "echo_restart")[-1]

    # two children killed at once: both exits are handled
    p41 = info(a, 41).u32(1)
    p42 = info(a, 42).u32(1)
    os.kill(p41, signal.SIGKILL)
    os.kill(p42, signal.SIGKILL)
    wait_for(lambda: len(notices(a, 40, 41)) == 3 and len(notices(a, 40, 42)) == 2, 5,
             what="both crash notices")
    wait_for(lambda: len(starts(sb, "echo_restart")) == 3, 5, what="second restart of 42")
    assert info(a, 41).u32(1) != p41
    assert sb.alive()


def test_program_that_ends_before_ready(sandbox):
    sb = sandbox
    sb.program(43, "early_z", scenario=Scenario(early_exit=0))
    sb.program(44, "early_n", scenario=Scenario(early_exit=0))
    sb.program(45, "noready", scenario=Scenario(ready_delay="never"))
    sb.program(46, "missing")
    os.unlink(sb.path("vorn/bin/missing"))      # its executable does not exist
    sb.start()
    a = sb.client()

    # ends while WAITING: ZOMBIE, queued and later requests unreachable
    at = sb.mark()
    r = a.request([43, 1], TP_INFO)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    sb.must_log(" becoming ZOMBIE, draining queue", after=at)
    r = a.request([43, 1], TP_INFO)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    assert len(starts(sb, "early_z")) == 1
    assert running(a, 43) is False

    r = a.request([46, 1], TP_INFO)
    assert r.is_error and r.error_code == ERR_UNREACHABLE

    # never ready: requests wait; its death answers them
    rid = a.post([45, 1], TP_INFO)
    assert a.wait_reply(rid, 1.0) is None
    pid = wait_for(lambda: starts(sb, "noready"), 5, what="noready started")[0]
    os.kill(pid, signal.SIGKILL)
    r = a.wait_reply(rid, 5)
    assert r is not None and r.is_error and r.error_code == ERR_UNREACHABLE

    # with /ram/NOZOMB it is started again
    sb.write("ram/NOZOMB", "")
    r = a.request([44, 1], TP_INFO)
    assert not r.is_error, r
    assert len(starts(sb, "early_n")) == 2


def test_critical_program_crash_reboots(sandbox):
    sb = sandbox
    sb.program(50, "echo_crit", critical=True)
    sb.program(51, "echo_crit2", critical=True)
    sb.start()
    a = sb.client()

    def reboots():
        return (sb.read("ram/reboot.log", "") or "").count("reboot")

    # stopped by SIGTERM, or by the loader's own request: no reboot
    p = info(a, 50).u32(1)
    os.kill(p, signal.SIGTERM)
    gone(p)
    p = info(a, 50).u32(1)
    a.request([50, 1], TP_QUIT)
    gone(p)
    time.sleep(0.5)
    assert reboots() == 0
    assert not sb.exists("rw/logs/critical_program_crash")

    # killed by another signal: reboot
    p = info(a, 50).u32(1)
    at = sb.mark()
    os.kill(p, signal.SIGKILL)
    sb.must_log(" critical peer died, reboot", after=at)
    wait_for(lambda: reboots() == 1, 5, what="reboot request")
    st = os.lstat(sb.path("rw/logs/critical_program_crash"))
    assert st.st_size == 0

    # ends on its own although nobody asked it to: reboot
    os.unlink(sb.path("rw/logs/critical_program_crash"))
    p = info(a, 51).u32(1)
    a.request([51, 1], TP_EXIT, {U32(1): 0})
    gone(p)
    wait_for(lambda: reboots() == 2, 5, what="second reboot request")
    assert os.path.exists(sb.path("rw/logs/critical_program_crash"))
    assert sb.alive()


def test_critical_crash_reboots_whatever_the_order(sandbox):
    """The exit reaped before the connection's end (a process of the program
    still holds its socket): a SIGKILL still reboots."""
    sb = sandbox
    sb.program(50, "echo_crit", critical=True)
    sb.start()
    a = sb.client()
    p = info(a, 50).u32(1)
    holder = a.request([50, 1], TP_FORKHOLD).u32(22)
    try:
        at = sb.mark()
        os.kill(p, signal.SIGKILL)
        sb.must_log(" died in state ", after=at)      # exit first: FINISHING
        time.sleep(0.3)
        assert running(a, 50) is False
    finally:
        os.kill(holder, signal.SIGKILL)
    wait_for(lambda: "reboot" in (sb.read("ram/reboot.log", "") or ""), 5,
             what="reboot after the FINISHING order")
    assert os.path.exists(sb.path("rw/logs/critical_program_crash"))
    # and the program can be started again
    assert info(a, 50).u32(1) not in (p, holder)


def test_crash_marker_not_followed_through_link(sandbox):
    sb = sandbox
    sb.program(50, "echo_crit", critical=True)
    victim = sb.path("tmp/victim")
    sb.write("tmp/victim", "keep me")
    os.symlink(victim, sb.path("rw/logs/critical_program_crash"))
    sb.start()
    a = sb.client()
    p = info(a, 50).u32(1)
    os.kill(p, signal.SIGKILL)
    wait_for(lambda: "reboot" in (sb.read("ram/reboot.log", "") or ""), 5, what="reboot")
    assert sb.read("tmp/victim") == "keep me", "the marker was written through a link"


def test_multiple_instances_and_balancing():
    sb = Sandbox(cpus="0-3")
    try:
        sb.program(75, "echo_multi", multiple=True, count=3, share="50%")
        sb.program(76, "echo_percpu", multiple=True)
        sb.start()
        a = sb.client()
        dump = sb.dump()
        blocks = dump.split("<StaticPeer name=")
        assert sum('pname="echo_multi"' in b for b in blocks) == 2
        assert sum('pname="echo_percpu"' in b for b in blocks) == 4

        # the first instance with no outstanding request gets the message
        e1 = a.request([75, 1], TP_ECHO)
        e2 = a.request([75, 1], TP_ECHO)
        ia = e1.u32(2)
        assert e2.u32(2) == ia and e2.u32(1) == e1.u32(1)
        assert 1024 <= ia <= 65535 and ia != a.id
        h1 = a.post([75, 1], TP_HOLD)                 # A: 1
        e3 = a.request([75, 1], TP_ECHO)              # B: 0 -> B
        ib = e3.u32(2)
        assert ib != ia and 1024 <= ib <= 65535
        assert e3.u32(1) != e1.u32(1)
        h2 = a.post([75, 1], TP_HOLD)                 # A 1, B 0 -> B
        h3 = a.post([75, 1], TP_HOLD)                 # A 1, B 1 -> A
        e4 = a.request([75, 1], TP_ECHO)              # A 2, B 1 -> B
        assert e4.u32(2) == ib
        time.sleep(0.2)
        a.request([ia, 1], TP_RELEASE)
        a.request([ib, 1], TP_RELEASE)
        got = {rid: a.wait_reply(rid) for rid in (h1, h2, h3)}
        assert got[h1].u32(2) == ia
        assert got[h2].u32(2) == ib
        assert got[h3].u32(2) == ia
        # every instance answers on its own id as well
        assert a.request([ib, 1], TP_ECHO).u32(2) == ib
    finally:
        sb.close()


def test_broadcasts_kept_for_stopped_program(sandbox):
    sb = sandbox
    sb.program(40, "echo_kb")
    sb.program(41, "echo_nokb")
    sb.start()
    a = sb.client()
    for prog, keep in ((40, True), (41, False)):
        p = info(a, prog).u32(1)
        a.request([prog, 1], TP_QUIT, {BOOL(1): keep})
        gone(p)
        wait_for(lambda: not running(a, prog), 5, what="%d stopped" % prog)
    n40, n41 = len(starts(sb, "echo_kb")), len(starts(sb, "echo_nokb"))

    for i in range(49):
        a.message([ID_BROADCAST], 0x5601, {U32(1): i})
    time.sleep(0.5)
    assert len(starts(sb, "echo_kb")) == n40, "started before 50 broadcasts were queued"
    assert running(a, 40) is False
    a.message([ID_BROADCAST], 0x5601, {U32(1): 49})
    wait_for(lambda: len(starts(sb, "echo_kb")) == n40 + 1, 5, what="start at the 50th")
    ev = a.request([40, 1], TP_EVENTS).msgs(20) or []
    seq = [m.u32(1) for m in ev if m.u32(SYS_COMMAND) == 0x5601]
    assert seq == list(range(50))
    assert len(starts(sb, "echo_nokb")) == n41
    ev = a.request([41, 1], TP_EVENTS).msgs(20) or []
    assert [m for m in ev if m.u32(SYS_COMMAND) == 0x5601] == []


def test_started_programs_take_the_wall_clock_offset(sandbox):
    """VO_CLOCK_OFFSET given to the loader moves the wall clock of every
    program it starts (expiry and renewal tests run the real programs a
    year ahead without touching the machine's clock)."""
    sb = sandbox
    sb.program(40, "echo_a")
    year = 365 * 24 * 3600
    sb.start(env={"VO_CLOCK_OFFSET": str(year)})
    r = info(sb.client(), 40)
    seen = r.get(U64(16))
    now = time.time()
    assert now + year - 5 <= seen <= now + year + 5, (seen, now)


def test_missing_binary_says_why_in_its_log(sandbox):
    """A described program whose binary is missing: its "exec ... failed"
    line is in its own log under the root (the file is made in a sandbox),
    and the request that tried to start it gets an error reply."""
    sb = sandbox
    sb.programs.append({"id": 45, "path": "/vorn/bin/not_there", "logID": 45})
    sb.start()
    r = sb.client().request([45, 1], TP_ECHO)
    assert r.is_error, r
    text = wait_for(lambda: "failed" in sb.log_device(45) and sb.log_device(45), 5,
                    what="the exec failure in the program's log")
    assert "exec " in text and "not_there failed: " in text, text
