"""Changes over the bus and what reaches the device: refused settings,
failed starts, target changes and their warnings, statistics, and a peer
that may only read."""

import errno
import struct

import pytest

from votest import (
    ADDR6, BOOL, CMD_ADDOBJ, CMD_GET, CMD_OBJ_CHANGED, CMD_SUBSCRIBE, ERR_DENIED, ERR_FAILED,
    OBJ_DISABLED, OBJ_WARNINGS, STRA, SYS_SUBSCRIBE_CMD, U32, U32A, ok,
)
from flow_util import (
    ADD_TARGET, CACHE, CONFIG, CONFIG_STORE, DST4, DST6, ENABLED, GET_STATS, INTERFACES, PORT,
    SAMPLING, SAMPLING_WARNING, SRC4, SRC6, START, TARGETS, TARGETS_STORE, VERSION, addr6, be32,
    start_record, target, target_record,
)


@pytest.mark.parametrize("interfaces, text", [
    ([], "cannot set empty interface list"),
    ([0xFFFFFFFF, 5], "all cannot be set together with other interfaces"),
    ([5, 5], "each interface can appear only once"),
])
def test_bad_interface_lists_are_refused_with_nothing_changed(flow, interfaces, text):
    flow.start()
    ok(flow.set({BOOL(ENABLED): True}))
    before, at = flow.get(), flow.dev.mark()
    # As a user types it.
    arg = "u32[]:2=" + ",".join(str(i) for i in interfaces) if interfaces else None
    if arg is None:
        r = flow.set({U32A(INTERFACES): []})
        assert r.is_error and r.error_code == ERR_FAILED and r.error_text == text
    else:
        p = flow.vocli("59,1", "cmd=set", arg)
        assert p.returncode == 1, p
        assert text in p.stderr
    assert flow.get() == before
    assert flow.calls(at) == []
    assert flow.records(CONFIG_STORE)[0][U32A(INTERFACES)] == [0xFFFFFFFF]


def test_a_settings_change_closes_adds_and_starts(flow):
    flow.start()
    flow.add(target(dst4="10.0.0.1"))
    flow.add(target(dst4="10.0.0.2", disabled=True))
    flow.add(target(dst4="10.0.0.3"))
    ok(flow.set({BOOL(ENABLED): True}))
    at = flow.dev.mark()
    ok(flow.set({U32(CACHE): 1024}))
    assert flow.calls(at) == ["close", "open", "ADD", "ADD", "START"]
    assert [d for _, d in flow.ioctls(at)] == [
        target_record(dst4="10.0.0.1"), target_record(dst4="10.0.0.3"), start_record(1024)]
    assert "config do set enabled:1 devs:[4294967295], cacheSize:1024 activeFlowTimeout:1800 " \
           "inactiveFlowTimeout:15" in flow.lines()


def test_failed_starts(flow):
    flow.start()
    flow.add(target(dst4="10.0.0.1"))

    # ENOMEM with nothing running: the error, and the device left closed.
    flow.dev.answer(START, -1, errno.ENOMEM, once=True)
    at = flow.dev.mark()
    r = flow.set({BOOL(ENABLED): True, U32(CACHE): 1 << 30})
    assert r.is_error and r.error_code == ERR_FAILED
    assert r.error_text == "cache too big to fit in memory"
    assert flow.calls(at) == ["open", "ADD", "START", "close"]
    assert "start failed: 12 Cannot allocate memory" in flow.lines()
    assert flow.get()[BOOL(ENABLED)] is False
    assert flow.stats() == {}

    # The node cannot be opened.
    flow.dev.fail_open(errno.ENOENT)
    at = flow.dev.mark()
    r = flow.set({BOOL(ENABLED): True})
    assert r.is_error and r.error_text == "could not start flowtally x"
    assert flow.calls(at) == ["open"]
    flow.dev.fail_open(None)

    # Another refusal of the start.
    flow.dev.answer(START, -1, errno.EINVAL, once=True)
    r = flow.set({BOOL(ENABLED): True})
    assert r.is_error and r.error_text == "could not start flowtally"
    assert flow.get()[BOOL(ENABLED)] is False

    # ENOMEM while running: the running settings are started again, so the
    # device runs what the holder shows.
    ok(flow.set({BOOL(ENABLED): True, U32(CACHE): 4096}))
    at = flow.dev.mark()
    flow.dev.answer(START, -1, errno.ENOMEM, once=True)
    r = flow.set({U32(CACHE): 1 << 30})
    assert r.error_text == "cache too big to fit in memory"
    assert flow.calls(at) == ["close", "open", "ADD", "START", "close", "open", "ADD", "START"]
    starts = [d for n, d in flow.ioctls(at) if n == "START"]
    assert starts == [start_record(1 << 30), start_record(4096)]
    assert flow.get()[U32(CACHE)] == 4096
    assert flow.records(CONFIG_STORE)[0][U32(CACHE)] == 4096
    flow.dev.answer(GET_STATS, 0, 0, data=struct.pack("=4I", 1, 2, 3, 4))
    assert flow.stats() == {U32(1): 1, U32(2): 2, U32(3): 3, U32(4): 4}


def test_target_changes(flow):
    flow.start()
    a = flow.add(target(dst4="10.0.0.1"))
    b = flow.add(target(dst4="10.0.0.2", disabled=True))
    # Nothing reaches a stopped device.
    flow.setobj(a, {U32(PORT): 2056})
    flow.remove(b)
    assert flow.calls() == []
    assert flow.lines()[-2:] == ["set target", "del target"]

    b = flow.add(target(dst4="10.0.0.2", disabled=True))
    ok(flow.set({BOOL(ENABLED): True}))
    cases = [
        # (target, change, device calls, records)
        (b, {BOOL(OBJ_DISABLED): False}, ["ADD"], [target_record(dst4="10.0.0.2")]),
        (a, {U32(PORT): 2057}, ["REMOVE", "ADD"],
         [target_record(dst4="10.0.0.1", port=2056), target_record(dst4="10.0.0.1", port=2057)]),
        (b, {BOOL(OBJ_DISABLED): True}, ["REMOVE"], [target_record(dst4="10.0.0.2")]),
        (b, {U32(PORT): 1}, [], []),
    ]
    for oid, change, calls, records in cases:
        at = flow.dev.mark()
        flow.setobj(oid, change)
        assert flow.calls(at) == calls, change
        assert [d for _, d in flow.ioctls(at)] == records, change
    at = flow.dev.mark()
    flow.remove(a)
    flow.remove(b)
    assert flow.ioctls(at) == [("REMOVE", target_record(dst4="10.0.0.1", port=2057))]
    assert flow.records(TARGETS_STORE) == {}


def test_a_refused_target_call_is_kept_with_a_warning(flow):
    flow.start()
    ok(flow.set({BOOL(ENABLED): True}))
    listener = flow.sb.client()
    ok(listener.request(TARGETS, CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED}))

    flow.dev.answer(ADD_TARGET, -1, errno.EINVAL, once=True)
    oid = flow.add(target(dst4="10.0.0.1"))
    want = "not in effect: the flow device could not add the target (Invalid argument)"
    assert "target op(%d) failed: 22 Invalid argument" % ADD_TARGET in flow.lines()
    assert flow.warnings(oid) == [want]
    note = listener.recv(5, lambda m: m.cmd == CMD_OBJ_CHANGED)
    assert note is not None and note.get(STRA(OBJ_WARNINGS)) == [want]
    stored = flow.records(TARGETS_STORE)[oid]
    assert STRA(OBJ_WARNINGS) not in stored and stored[U32(DST4)] == be32("10.0.0.1")

    # The next call that succeeds clears it.
    flow.setobj(oid, {U32(PORT): 2056})
    assert flow.warnings(oid) == []
    note = listener.recv(5, lambda m: m.cmd == CMD_OBJ_CHANGED)
    assert note is not None and STRA(OBJ_WARNINGS) not in note


def test_sampling_warnings_and_the_address_pairs(flow):
    flow.start()
    v5 = flow.add(target(dst4="10.0.0.1", version=5))
    v9 = flow.add(target(dst4="10.0.0.2", version=9))
    v10 = flow.add(target(dst4="10.0.0.3", version=10))
    off = flow.add(target(dst4="10.0.0.4", version=5, disabled=True))
    assert [flow.warnings(i) for i in (v5, v9, v10, off)] == [[], [], [], []]
    ok(flow.set({BOOL(SAMPLING): True}))
    assert [flow.warnings(i) for i in (v5, v9, v10, off)] == [[SAMPLING_WARNING], [], [], []]
    flow.setobj(v9, {U32(VERSION): 1})
    assert flow.warnings(v9) == [SAMPLING_WARNING]

    # Only an IPv6 source: the IPv4 one goes; only an IPv4 source: the IPv6
    # one goes.  The same for the destination.
    oid = flow.add(target(src4="192.0.2.1", dst4="192.0.2.2"))
    flow.setobj(oid, {ADDR6(SRC6): addr6("2001:db8::1")})
    got = flow.getobj(oid)
    assert U32(SRC4) not in got and got[ADDR6(SRC6)] == addr6("2001:db8::1")
    assert got[U32(DST4)] == be32("192.0.2.2")
    flow.setobj(oid, {ADDR6(DST6): addr6("2001:db8::2")})
    flow.setobj(oid, {U32(SRC4): be32("192.0.2.9")})
    got = flow.getobj(oid)
    assert got[U32(SRC4)] == be32("192.0.2.9") and ADDR6(SRC6) not in got
    assert U32(DST4) not in got and got[ADDR6(DST6)] == addr6("2001:db8::2")
    ok(flow.set({BOOL(ENABLED): True}))
    assert target_record(src4="192.0.2.9", dst6="2001:db8::2") in [d for _, d in flow.ioctls()]
    assert flow.ioctls()[-1] == ("START", start_record(65536, sampling=True))


def test_statistics(flow):
    flow.start()
    assert flow.stats() == {}  # stopped
    ok(flow.set({BOOL(ENABLED): True}))
    flow.dev.answer(GET_STATS, 0, 0, data=struct.pack("=4I", 7, 0xFFFFFFFF, 0, 123456))
    assert flow.stats() == {U32(1): 7, U32(2): 0xFFFFFFFF, U32(3): 0, U32(4): 123456}
    assert flow.calls()[-1] == "STATS"
    flow.dev.answer(GET_STATS, -1, errno.EIO)
    assert flow.stats() == {}
    assert "get stats failed: Input/output error" in flow.lines()
    # As a user reads them.
    flow.dev.answer(GET_STATS, 0, 0, data=struct.pack("=4I", 1, 2, 3, 4))
    p = flow.vocli("59,1", "cmd=0xfe0010")
    assert p.returncode == 0, p
    assert "000004:u32 = 4" in p.stdout


def test_a_peer_without_policy_reads_but_cannot_change(flow):
    flow.start()
    ok(flow.set({BOOL(ENABLED): True}))
    peer = flow.restricted_client(0)
    r = flow.set({BOOL(ENABLED): False}, client=peer)
    assert r.is_error and r.error_code == ERR_DENIED
    r = peer.request(TARGETS, CMD_ADDOBJ, target(dst4="10.0.0.1"))
    assert r.is_error and r.error_code == ERR_DENIED
    flow.dev.answer(GET_STATS, 0, 0, data=struct.pack("=4I", 1, 2, 3, 4))
    assert flow.stats(client=peer) == {U32(1): 1, U32(2): 2, U32(3): 3, U32(4): 4}
    assert ok(peer.request(CONFIG, CMD_GET))[BOOL(ENABLED)] is True
    assert flow.calls()[-1] == "STATS"
