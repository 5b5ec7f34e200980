"""A table whose rows live in another program: the system stand-in's
objects of [24,7], walked with snmpwalk and snmpbulkwalk."""

from votest import STR, U32, StandinFixture, add_standin, ok, wait_for

from test_requests import BASE, lines, tool
from test_socket import ENABLED

ROWS = {3: ("alpha", 30), 4: ("beta", 40), 9: ("gamma", 90)}
WALK = [".%s.4.1.1.%d = INTEGER: %d" % (BASE, i, i) for i in sorted(ROWS)] \
    + [".%s.4.1.2.%d = STRING: \"%s\"" % (BASE, i, ROWS[i][0]) for i in sorted(ROWS)] \
    + [".%s.4.1.3.%d = Gauge32: %d" % (BASE, i, ROWS[i][1]) for i in sorted(ROWS)]


def test_walk_rows_of_a_standin(agent):
    fixture = StandinFixture().map(7).objects(7, {i: {STR(1): t, U32(2): n} for i, (t, n) in ROWS.items()})
    add_standin(agent.sb, "system", fixture)
    agent.install_plugin("testplugin", "snmp_testplugin.so")
    agent.start(env={"VO_SNMP_TEST_MIB": "1"})
    ok(agent.set({ENABLED: True}))
    wait_for(agent.serving_161, what="serving")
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
