"""A table whose rows live in another program: the system stand-in's
objects of [24,7], walked with snmpwalk and snmpbulkwalk; the requests the
stand-in sees (one per row position thanks to the reply cache, every
unfinished get-all released), a row removed in the middle of a walk, and
replies near the size of a datagram checked by tshark."""

import os
import signal
import subprocess
import time

import pytest

from votest import (
    CMD_GETALL, CMD_STOPGETALL, OBJ_CONTINUE, STR, U32, StandinFixture, add_standin, ok, wait_for,
)

from test_requests import BASE, lines, tool
from test_socket import ENABLED

ROWS = {3: ("alpha", 30), 4: ("beta", 40), 9: ("gamma", 90)}
WALK = [".%s.4.1.1.%d = INTEGER: %d" % (BASE, i, i) for i in sorted(ROWS)] \
    + [".%s.4.1.2.%d = STRING: \"%s\"" % (BASE, i, ROWS[i][0]) for i in sorted(ROWS)] \
    + [".%s.4.1.3.%d = Gauge32: %d" % (BASE, i, ROWS[i][1]) for i in sorted(ROWS)]


def start(agent, rows=ROWS, page=None):
    fixture = StandinFixture().map(7).objects(7, {i: {STR(1): t, U32(2): n}
                                                  for i, (t, n) in rows.items()})
    if page:
        fixture.page(7, page)
    standin = add_standin(agent.sb, "system", fixture)
    agent.install_plugin("testplugin", "snmp_testplugin.so")
    agent.start(env={"VO_SNMP_TEST_MIB": "1"})
    ok(agent.set({ENABLED: True}))
    wait_for(agent.serving_161, what="serving")
    return standin


def getalls(standin):
    return standin.records(lambda r: r.cmd == CMD_GETALL)


def test_walk_rows_of_a_standin(agent):
    start(agent)
    for version in ("1", "2c"):
        r = tool(agent, "snmpwalk", BASE + ".4", version=version)
        assert r.returncode == 0 and "OID not increasing" not in r.stderr, r.stderr
        assert lines(r) == WALK, version
    r = tool(agent, "snmpbulkwalk", "-Cr4", BASE + ".4")
    assert r.returncode == 0, r.stderr
    assert lines(r) == WALK
    r = tool(agent, "snmpget", BASE + ".4.1.2.4", BASE + ".4.1.2.5")
    assert lines(r)[0] == WALK[4]
    assert "No Such" in lines(r)[1]


def test_columns_of_a_row_cost_one_exchange_and_continuations_are_released(agent):
    standin = start(agent, page=2)
    # Three columns of one row in one request: one get-all.
    tool(agent, "snmpget", BASE + ".4.1.1.4")  # the stand-in is running
    before = len(getalls(standin))
    r = tool(agent, "snmpget", BASE + ".4.1.1.9", BASE + ".4.1.2.9", BASE + ".4.1.3.9")
    assert lines(r) == [WALK[2], WALK[5], WALK[8]]
    assert len(getalls(standin)) == before + 1

    # A walk in batches of two: every reply that named a continuation is
    # released with a stop naming it, and nothing else is stopped.
    r = tool(agent, "snmpwalk", BASE + ".4")
    assert lines(r) == WALK
    def continued():
        return sorted(g.reply.u32(OBJ_CONTINUE) for g in getalls(standin)
                      if g.reply is not None and g.reply.u32(OBJ_CONTINUE) is not None)
    def stopped():
        return sorted(s.msg.u32(OBJ_CONTINUE)
                      for s in standin.records(lambda r: r.cmd == CMD_STOPGETALL))
    assert continued(), "no batch named a continuation"
    wait_for(lambda: stopped() == continued(), what="every continuation released")


def test_a_row_removed_during_a_walk(agent):
    standin = start(agent)
    r = tool(agent, "snmpgetnext", BASE + ".4.1.2.3")
    assert lines(r) == [WALK[4]]
    ok(standin.apply(agent.client, StandinFixture().remove(7, 4)))
    time.sleep(0.2)  # what the reply cache holds (100 ms) is gone
    # The position names nothing now: the walk goes on after it.
    r = tool(agent, "snmpgetnext", BASE + ".4.1.2.4")
    assert lines(r) == [WALK[5]]
    r = tool(agent, "snmpwalk", BASE + ".4")
    assert lines(r) == [l for l in WALK if not l.endswith(".4 = INTEGER: 4")
                        and ".4.1.2.4 " not in l and ".4.1.3.4 " not in l]
    r = tool(agent, "snmpget", BASE + ".4.1.2.4")
    assert "No Such" in r.stdout, r.stdout


class Capture:
    """tshark on the namespace's loopback, stopped by its pid."""

    def __init__(self, agent, path):
        self.path = path
        self.proc = subprocess.Popen(
            agent.ns.prefix() + ["tshark", "-q", "-i", "lo", "-f", "udp port 161", "-w", path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 20
        seen = ""
        while "Capturing on" not in seen:
            line = self.proc.stderr.readline()
            if not line or time.time() > deadline:
                self.stop()
                pytest.fail("tshark did not start: " + seen)
            seen += line
        time.sleep(1.0)  # "Capturing on" comes a little before the capture

    def stop(self):
        if self.proc.poll() is None:
            time.sleep(0.5)  # the last replies reach the capture
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def agent_packets(self, fields, where=""):
        flt = "udp.srcport == 161" + (" && (%s)" % where if where else "")
        out = subprocess.run(["tshark", "-r", self.path, "-Y", flt, "-T", "fields"]
                             + sum((["-e", f] for f in fields), []),
                             capture_output=True, text=True, timeout=60, check=True).stdout
        return [l for l in out.splitlines() if l.strip()]


def test_replies_near_the_datagram_size_are_clean(agent, tmp_path):
    long_rows = {i: ("%04d" % i + "x" * 1396, i) for i in range(1, 61)}
    start(agent, rows=long_rows)
    cap = Capture(agent, str(tmp_path / "snmp.pcap"))
    try:
        # 50 repetitions of a 1400-octet column: the trailing ones that
        # would pass 65,507 octets are dropped.
        r = tool(agent, "snmpbulkget", "-Cn0", "-Cr50", BASE + ".4.1.2")
        assert r.returncode == 0, r.stderr
        got = lines(r)
        assert 40 <= len(got) < 50, len(got)
        assert got[0].startswith(".%s.4.1.2.1 = STRING: \"0001xxx" % BASE)
        # A Get of 50 such values cannot be answered: tooBig.
        names = [BASE + ".4.1.2.%d" % i for i in range(1, 51)]
        r = tool(agent, "snmpget", *names)
        assert "tooBig" in r.stdout + r.stderr, r.stdout + r.stderr
        # The whole tree from the top, by GetNext and by GetBulk.
        walked = tool(agent, "snmpwalk", ".1", version="2c")
        assert walked.returncode == 0 and "OID not increasing" not in walked.stderr, walked.stderr
        bulk = tool(agent, "snmpbulkwalk", "-Cr50", ".1")
        assert bulk.returncode == 0 and "OID not increasing" not in bulk.stderr, bulk.stderr
        assert lines(bulk) == lines(walked)
        assert len(lines(walked)) > 3 * 60
    finally:
        cap.stop()
    assert len(cap.agent_packets(["frame.number"])) > 10
    bad = cap.agent_packets(["frame.number", "_ws.expert.message"],
                            "_ws.malformed || _ws.expert.severity >= warning")
    assert bad == [], bad
    sizes = [int(s) for s in cap.agent_packets(["udp.length"])]
    assert 60000 < max(sizes) - 8 <= 65507  # the GetBulk reply is there
    statuses = cap.agent_packets(["snmp.error_status"])
    assert "1" in statuses, statuses


def test_a_table_over_two_sources(agent):
    tagged = {1: "eins", 3: "drei", 0x10005: "aliased"}
    fixture = StandinFixture().map(8).objects(8, {i: {STR(1): t} for i, t in tagged.items()})
    add_standin(agent.sb, "system", fixture)
    agent.install_plugin("testplugin", "snmp_testplugin.so")
    agent.start(env={"VO_SNMP_TEST_MIB": "1", "VO_SNMP_TEST_MULTI": "1"})
    ok(agent.set({ENABLED: True}))
    wait_for(agent.serving_161, what="serving")
    ids = [1, 2, 0x10001, 0x10003]
    texts = ["local1", "local2", "eins", "drei"]
    want = [".%s.5.1.1.%d = INTEGER: %d" % (BASE, i, i) for i in ids] \
        + [".%s.5.1.2.%d = STRING: \"%s\"" % (BASE, i, t) for i, t in zip(ids, texts)]
    for name, extra in (("snmpwalk", []), ("snmpbulkwalk", ["-Cr3"])):
        r = tool(agent, name, *extra, BASE + ".5")
        assert r.returncode == 0 and "OID not increasing" not in r.stderr, r.stderr
        assert lines(r) == want, name
    # The object whose id has the tag's bit is left out, with a line.
    agent.must_log("id overlaps source tag: %d" % 0x10005)
    r = tool(agent, "snmpget", BASE + ".5.1.2.65539", BASE + ".5.1.2.2")
    assert lines(r) == [want[7], want[5]]
