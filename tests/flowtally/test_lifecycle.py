"""flowtally's life under the loader: idle stops only while accounting is
off, and the stored settings and targets coming back and reaching the
device after a restart and after SIGKILL."""

import os
import signal
import time

from votest import BOOL, CMD_GETALL, U32, U32A, ok, wait_for
from flow_util import (
    CACHE, CONFIG_STORE, ENABLED, INTERFACES, TARGETS, TARGETS_STORE, start_record, target,
    target_record,
)


def configure(flow):
    ok(flow.set({BOOL(ENABLED): True, U32(CACHE): 8192, U32A(INTERFACES): [3, 0x2000010]}))
    a = flow.add(target(dst4="10.0.0.1", port=9995))
    flow.add(target(dst4="10.0.0.2", disabled=True))
    b = flow.add(target(dst6="2001:db8::5", version=10))
    return a, b


def expect_restored(flow, at, first_pid):
    """The settings start the device first, then the restored targets
    are added (the holder is restored before the map)."""
    assert flow.get()[BOOL(ENABLED)] is True
    pids = flow.pids()
    assert len(pids) == 1 and pids != [first_pid]
    assert flow.calls(at) == ["open", "START", "ADD", "ADD"]
    assert [d for _, d in flow.ioctls(at)] == [
        start_record(8192, interfaces=[3, 0x2000010]),
        target_record(dst4="10.0.0.1", port=9995),
        target_record(dst6="2001:db8::5", version=10),
    ]
    assert [m.u32(0xFE0001) for m in ok(flow.c.request(TARGETS, CMD_GETALL)).msgs(0xFE0002)] \
        == [1, 2, 3]


def test_settings_and_targets_survive_a_restart_and_sigkill(flow):
    flow.start()
    configure(flow)
    first = flow.pids()[0]
    assert set(flow.records(TARGETS_STORE)) == {1, 2, 3}
    assert flow.records(CONFIG_STORE)[0][U32(CACHE)] == 8192

    # The whole system restarted (the program ends with its loader).
    flow.restart_loader()
    at = flow.dev.mark()
    expect_restored(flow, at, first)

    # Killed: the next message starts it again from its stores.
    second = flow.pids()[0]
    os.kill(second, signal.SIGKILL)
    wait_for(lambda: flow.pids() == [], 10, what="the program to go")
    at = flow.dev.mark()
    expect_restored(flow, at, second)


def test_idle_stop_only_while_accounting_is_off(flow):
    """Needs real seconds: the idle limit of 1000 ticks is 10 s."""
    flow.start()
    flow.get()
    first = flow.pids()
    assert len(first) == 1
    flow.sb.must_log("TERMOK, terminating", timeout=25)
    wait_for(lambda: not flow.pids(), timeout=5, what="flowtally stopped")
    # The next message starts it again; enabled, it stays.
    ok(flow.set({BOOL(ENABLED): True}))
    running = flow.pids()
    assert len(running) == 1 and running != first
    at = flow.sb.mark()
    time.sleep(14)
    assert flow.pids() == running
    assert "TERMOK" not in flow.sb.log()[at:]
    # Off again: it may leave again.
    ok(flow.set({BOOL(ENABLED): False}))
    flow.sb.must_log("TERMOK, terminating", timeout=25, after=at)
    wait_for(lambda: not flow.pids(), timeout=5, what="flowtally stopped")
    assert flow.calls()[-1] == "close"
