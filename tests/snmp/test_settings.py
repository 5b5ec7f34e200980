"""The agent's own settings over the bus, through the real loader: CMD_GET
and CMD_SET on [34], record 0 of /vorn/store/snmpd, the engine boots, the
socket on UDP 161 of the namespace, the bind retry, idle stops, and the
move to program id 34 of an agent started by hand."""

import os
import signal
import subprocess
import time

from votest import (
    ADDR6, BOOL, CMD_OBJ_CHANGED, CMD_SUBSCRIBE, ERR_DENIED, ERR_FAILED, FLAG_DEFAULTS,
    FLAGS_DEFAULT, ID_LOADER, ID_SNMP, LCMD_SET_PEER_POLICY, MSG, MSGA, OBJ_DEFAULTS, OBJ_VERSION,
    RAW, STR, SYS_SUBSCRIBE_CMD, U32, U32A, find_binary, ok, wait_for,
)

from snmpagent import v4, v6

ENABLED, CONTACT, LOCATION, COMMUNITY, TAIL, BOOTS = BOOL(1), STR(2), STR(3), STR(4), STR(10), U32(13)
TARGET6, TARGET4 = ADDR6(14), U32(16)
TRAP_COMMUNITY, TRAP_VERSION, GENERATORS = U32(17), U32(18), U32A(19)
PDU, IF_FILTER, TARGETS, SRC4, SRC6 = RAW(20), MSGA(24), MSGA(26), U32(27), ADDR6(28)
START_TRAP, TEMP_EXCEPTION = 0xabc0001, 0xabc0002

SYSTEM_KEYS = 0xff0000


def fields(m):
    """The settings of a reply (system keys dropped)."""
    return {k: v for k, v in m.items() if (k & 0xffffff) & 0xff0000 != SYSTEM_KEYS}


def test_started_on_first_message_with_defaults(agent):
    agent.start()
    r = ok(agent.get())
    assert fields(r) == {
        U32(OBJ_VERSION): 1, COMMUNITY: "public", CONTACT: "", LOCATION: "", TAIL: "",
        TARGETS: [], SRC6: bytes(16), TRAP_VERSION: 0, TRAP_COMMUNITY: 0,
        GENERATORS: [TEMP_EXCEPTION], BOOTS: 1, ENABLED: False,
    }
    # The engine id is the head alone; the first start is stored.
    agent.must_log("engine = 1 80009cbf04")
    assert agent.stored() == fields(r)
    # Started as program 34 it already is 34: the loader's refusal of the
    # change is ignored and the agent keeps serving.
    agent.sb.must_log("NEWID matches existing peer in CMD_CHANGE_ID")
    assert len(agent.pids()) == 1

    d = ok(agent.get(FLAGS_DEFAULT | FLAG_DEFAULTS)).msg(OBJ_DEFAULTS)
    assert d == {
        CONTACT: "", LOCATION: "", TAIL: "", TARGETS: [], TRAP_VERSION: 0, TRAP_COMMUNITY: 0,
        GENERATORS: [TEMP_EXCEPTION], ENABLED: False, SRC4: 0, SRC6: bytes(16),
    }
    assert MSG(OBJ_DEFAULTS) not in ok(agent.get())


def test_enable_binds_161_and_boots_count(agent):
    agent.start()
    assert agent.serving_161() == []
    ok(agent.set({ENABLED: True}))
    assert agent.serving_161() == ["*:161"]
    # Enabling a disabled agent starts the boots over.
    assert ok(agent.get()).u32(13) == 0
    assert agent.stored()[BOOTS] == 0

    # Each start counts one more.
    for boots in (1, 2):
        at = agent.sb.mark()
        for pid in agent.pids():
            os.kill(pid, signal.SIGKILL)
        # Once the loader has seen it end, the next message starts it again.
        agent.sb.must_log("entering state  DEAD", after=at)
        assert ok(agent.get()).u32(13) == boots
        wait_for(agent.serving_161, what="serving again")
        assert agent.stored()[BOOTS] == boots

    ok(agent.set({ENABLED: False}))
    assert agent.serving_161() == []
    assert ok(agent.get()).u32(13) == 2


def test_targets_and_the_old_layout(agent):
    # Written by an older agent: no OBJ_VERSION, one target at the top level.
    agent.write_store({ENABLED: False, TARGET4: v4("10.1.1.1"), GENERATORS: [START_TRAP],
                       TAIL: "", BOOTS: 6})
    agent.start()
    r = ok(agent.get())
    assert r[GENERATORS] == [START_TRAP, TEMP_EXCEPTION]
    assert r[TARGETS] == [{TARGET4: v4("10.1.1.1")}]
    assert r[BOOTS] == 7 and r[TAIL] == ""
    agent.must_log("engine = 7 80009cbf04")
    assert agent.stored()[U32(OBJ_VERSION)] == 1

    # A top-level target adds one, key 26 replaces them all.
    ok(agent.set({TARGET6: v6("2001:db8::1")}))
    assert ok(agent.get())[TARGETS] == [{TARGET4: v4("10.1.1.1")}, {TARGET6: v6("2001:db8::1")}]
    ok(agent.set({TARGETS: [{TARGET4: v4("192.0.2.1")}, {TARGET6: v6("2001:db8::2")}]}))
    assert ok(agent.get())[TARGETS] == [{TARGET4: v4("192.0.2.1")}, {TARGET6: v6("2001:db8::2")}]
    # Written back in the current layout, it gains nothing more.
    ok(agent.set({TAIL: "test", IF_FILTER: [{U32(25): 5}, {}]}))
    r = ok(agent.get())
    assert r[GENERATORS] == [START_TRAP, TEMP_EXCEPTION]
    assert r[IF_FILTER] == [{U32(25): 5}, {U32(25): 0xffffffff}]
    assert agent.stored() == fields(r)


def test_settings_changes_need_the_write_policy(agent):
    agent.start()
    low = agent.sb.client(name="restricted")
    ok(agent.client.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [low.id], U32(2): 0}))
    assert not agent.get(client=low).is_error
    r = agent.set({CONTACT: "intruder"}, client=low)
    assert r.is_error and r.error_code == ERR_DENIED
    assert ok(agent.get())[CONTACT] == ""
    assert CONTACT not in agent.stored() or agent.stored()[CONTACT] == ""


def test_failed_bind_changes_nothing(agent):
    agent.start()
    watcher = agent.sb.client(name="watcher")
    ok(watcher.request([ID_SNMP], CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED}))
    before = fields(ok(agent.get()))
    r = agent.set({ENABLED: True, SRC6: v6("fd00::5"), TAIL: "x",
                   TARGETS: [{TARGET4: v4("192.0.2.9")}]})
    assert r.is_error and r.error_code == ERR_FAILED
    assert r.error_text == "cannot bind to requested src-address"
    assert fields(ok(agent.get())) == before
    assert agent.stored() == before
    assert agent.serving_161() == []
    watcher.expect_nothing(0.5, lambda m: m.cmd == CMD_OBJ_CHANGED)

    # An accepted change does notify.
    ok(agent.set({LOCATION: "lab"}))
    n = watcher.recv(5, lambda m: m.cmd == CMD_OBJ_CHANGED)
    assert n is not None and n[LOCATION] == "lab"


def test_stored_address_is_retried_until_it_exists(agent):
    agent.write_store({U32(OBJ_VERSION): 1, ENABLED: True, SRC6: v6("fd00::5")})
    agent.start()
    assert ok(agent.get())[ENABLED] is True
    time.sleep(1.5)
    assert agent.serving_161() == []
    agent.ns.ip("-6", "addr", "add", "fd00::5/128", "dev", "lo", "nodad")
    t0 = time.time()
    wait_for(agent.serving_161, timeout=5, what="bound after the address came")
    assert agent.serving_161() == ["[fd00::5]:161"]
    assert time.time() - t0 < 2.5  # retried every second


def test_idle_stop_only_while_off(agent):
    """Needs real seconds: the loader's idle limit of 1000 ticks is 10 s."""
    agent.start()
    ok(agent.get())
    first = agent.pids()
    assert len(first) == 1
    agent.sb.must_log("TERMOK, terminating", timeout=25)
    wait_for(lambda: not agent.pids(), timeout=5, what="agent stopped")
    # The next message starts it again.
    ok(agent.set({ENABLED: True}))
    serving = agent.pids()
    assert len(serving) == 1 and serving != first
    at = agent.sb.mark()
    time.sleep(14)
    assert agent.pids() == serving
    assert "TERMOK" not in agent.sb.log()[at:]


def test_started_by_hand_moves_to_34(sandbox, netns):
    """Without a description of 34 the agent is a local client that takes
    the id itself."""
    netns.ip("link", "set", "lo", "up")
    sandbox.start(netns=netns)
    env = dict(os.environ, VO_ROOT=sandbox.root)
    out = open(sandbox.path("snmp.out"), "wb")
    p = subprocess.Popen(netns.prefix() + [find_binary("snmp")], env=env, stdin=subprocess.DEVNULL,
                         stdout=out, stderr=subprocess.STDOUT)
    try:
        sandbox.must_log("Peer name changed to 34")
        at = sandbox.must_log("Peer reinserted")
        assert at is not None
        c = sandbox.client()
        r = ok(c.request([ID_SNMP], 0xfe000d))
        assert r[BOOTS] == 1
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()
        out.close()
