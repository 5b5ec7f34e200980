"""Supervision deadlines and restart back-off (values: README, "Supervision"),
and an early SIGUSR1: a program that never sends READY is killed and its
waiting request answered; a stop whose connection a child of the program
keeps open completes anyway; a program that crashes in a loop is restarted
at once the first time and then ever later; a dump request that comes
before start-up is done does not end the loader."""

import os
import signal
import time

from votest import (
    ERR_UNREACHABLE, ID_LOADER, LCMD_PEER_STATUS, STR, Scenario, TP_ECHO, TP_EXIT, TP_FORKHOLD,
    TP_INFO, U32, U32A, pid_alive, wait_for,
)

READY_DEADLINE = 15
FINISHING_DEADLINE = 5

# A program that says READY on descriptor 3 ({SYS_CTRL 5}: "M2", typed id
# 0x08ff000d, 5) and crashes soon after.
CRASHER = r"""#!/bin/sh
printf '\012\000\000\000M2\015\000\377\010\005\000\000\000' >&3
sleep 0.1
kill -SEGV $$
"""


def starts(sb, pname):
    return sum(1 for line in sb.log().splitlines()
               if "pname=%s " % pname in line and " started, pid " in line)


def test_deadlines_and_back_off(sandbox):
    sb = sandbox
    sb.program(40, "never_ready", scenario=Scenario(ready_delay="never"))
    sb.program(41, "forker")
    script = sb.path("crashloop.sh")
    with open(script, "w") as f:
        f.write(CRASHER)
    os.chmod(script, 0o755)
    path = sb.install("crashloop", script)
    sb.programs.append({"id": 42, "path": path, "restart": True})
    sb.make_log_device(42)
    sb.start()
    a = sb.client()

    # a program that never sends READY: the request waits, then is answered
    t0 = time.time()
    never = a.post([40, 1], TP_ECHO)
    st = a.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [40]})
    assert st.bool(6) is True

    # a child of the program keeps its connection after its exit
    grandchild = a.request([41, 1], TP_FORKHOLD).u32(22)
    try:
        a.request([41, 1], TP_EXIT, {U32(1): 0})
        sb.must_log("died in state", timeout=5)
        held = a.post([41, 1], TP_ECHO)
        r = a.wait_reply(held, FINISHING_DEADLINE + 8)
        assert r is not None, "the stop never completed:\n" + sb.log()[-3000:]
        assert not r.is_error, r
        sb.must_log(" s after the exit, closing it")
    finally:
        if grandchild > 1:
            os.kill(grandchild, signal.SIGKILL)

    # the crash loop: count the starts for a few seconds
    a.message([42, 1], TP_ECHO)
    time.sleep(6)
    n = starts(sb, "crashloop")
    print("starts of a program that crashes in a loop, in 6 s: %d" % n)
    assert 3 <= n <= 8, "%d starts in 6 s" % n
    assert "times in a row soon after its start, next start in" in sb.log()

    r = a.wait_reply(never, READY_DEADLINE + 10 - (time.time() - t0))
    assert r is not None, "a request to a program that never got ready was never answered"
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    assert "no READY %d s after the start, killing it" % READY_DEADLINE in sb.log()
    st = a.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [40]})
    assert st.bool(6) is False


def test_early_dump_request_does_not_end_the_loader(sandbox):
    sb = sandbox
    sb.program(40, "echo_a")
    # many descriptions make start-up take a while
    for i in range(400):
        elems = "".join('<e30 a4="%d" a56="40"/>' % (1000 + 100 * i + k) for k in range(100))
        sb.write("vorn/etc/loader/r%04d.xml" % i, '<?xml version="1.0"?>\n<e1>%s</e1>\n' % elems)
    sb.start(wait=False)
    deadline = time.time() + 10
    while "loading xmls..." not in sb.log() and time.time() < deadline:
        time.sleep(0.001)
    sent = 0
    while "entering run..." not in sb.log() and sb.proc.poll() is None:
        os.kill(sb.pid, signal.SIGUSR1)
        sent += 1
        time.sleep(0.002)
    assert sb.proc.poll() is None, "the loader ended on a SIGUSR1 %d sent during start-up" % sent
    assert sent > 0
    sb.wait_ready()
    assert "<Loader " in sb.dump()


def test_a_request_forwarded_as_the_program_dies_reaches_its_next_run(sandbox):
    """The loader is held while a request for a program is sent and the
    program is killed, so that it forwards the request before it sees the
    death: the write fails, and the request must reach the restarted
    program instead of going with the closed connection."""
    sb = sandbox
    sb.program(40, "echo_restart", restart=True)
    sb.start()
    a = sb.client()
    # Three rounds: each kill soon after a start lengthens the restart
    # delay (0, 1, 2 s).
    for round_ in range(3):
        pid = a.request([40, 1], TP_INFO).u32(1)
        os.kill(sb.pid, signal.SIGSTOP)
        try:
            rid = a.post([40, 1], TP_ECHO, {STR(1): "round %d" % round_})
            time.sleep(0.05)  # the request waits in the loader's socket
            os.kill(pid, signal.SIGKILL)
            wait_for(lambda: not pid_alive(pid), 5, what="the program to end")
        finally:
            os.kill(sb.pid, signal.SIGCONT)
        r = a.wait_reply(rid, 8)
        assert r is not None, "round %d: the request was lost" % round_
        assert not r.is_error, r
        assert r.msg(14).str(1) == "round %d" % round_  # the echo carries the request
