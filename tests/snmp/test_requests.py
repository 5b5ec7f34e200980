"""GetNext order, GetBulk and the community checks seen by net-snmp's tools
(-m '' -On) against the agent with the test plug-in's MIB: a constant
scalar, a writable scalar and a table of three rows."""

import pytest

from votest import ok, wait_for

from test_socket import ENABLED

BASE = "1.3.6.1.4.1.99999"
WALK = [
    ".%s.1.0 = INTEGER: 42" % BASE,
    ".%s.2.0 = STRING: \"unset\"" % BASE,
] + [".%s.3.1.1.%d = INTEGER: %d" % (BASE, i, i) for i in (1, 2, 7)] \
  + [".%s.3.1.2.%d = STRING: \"row%d\"" % (BASE, i, i) for i in (1, 2, 7)] \
  + [".%s.3.1.3.%d = Gauge32: %d" % (BASE, i, i * 10) for i in (1, 2, 7)] \
  + [".%s.3.1.4.%d = INTEGER: %d" % (BASE, i, 100 + i) for i in (1, 2, 7)]


@pytest.fixture
def mib(agent):
    agent.install_plugin("testplugin", "snmp_testplugin.so")
    agent.start(env={"VO_SNMP_TEST_MIB": "1"})
    ok(agent.set({ENABLED: True}))
    wait_for(agent.serving_161, what="serving")
    return agent


def tool(agent, name, *args, version="2c", community="public", target="127.0.0.1"):
    return agent.run(name, "-v", version, "-c", community, "-On", "-m", "", "-r", "0", "-t", "2",
                     target, *args)


def lines(r):
    """The values printed; the end of the MIB (a v1 noSuchName, or a v2c
    endOfMibView after the last row) is left out."""
    return [l for l in r.stdout.splitlines()
            if l and l != "End of MIB" and "No more variables left" not in l]


def test_walks(mib):
    for version in ("1", "2c"):
        r = tool(mib, "snmpwalk", BASE, version=version)
        assert r.returncode == 0, r.stderr
        assert "OID not increasing" not in r.stderr
        assert lines(r) == WALK, version
    r = tool(mib, "snmpbulkwalk", "-Cr7", BASE)
    assert r.returncode == 0, r.stderr
    assert lines(r) == WALK
    # From the root: the test MIB is the whole tree.
    r = tool(mib, "snmpwalk", ".1")
    assert r.returncode == 0 and "OID not increasing" not in r.stderr, r.stderr
    assert lines(r) == WALK
    assert "No more variables left" in r.stdout.splitlines()[-1]


def test_getnext_and_getbulk_edges(mib):
    r = tool(mib, "snmpgetnext", BASE + ".3.1.2.2", BASE + ".1.0")
    assert lines(r) == [WALK[7], WALK[1]]
    # A column after the last one: the walk goes on after the table.
    r = tool(mib, "snmpgetnext", BASE + ".3.1.9")
    assert "No more variables left in this MIB View" in r.stdout, r.stdout
    # Past the last row of the last table: endOfMibView in v2c.
    r = tool(mib, "snmpgetnext", BASE + ".3.1.4.7")
    assert "No more variables left in this MIB View" in r.stdout, r.stdout
    # N=1, R=3 over two columns.
    r = tool(mib, "snmpbulkget", "-Cn1", "-Cr3", BASE + ".1", BASE + ".3.1.1", BASE + ".3.1.2")
    assert lines(r) == [WALK[0], WALK[2], WALK[5], WALK[3], WALK[6], WALK[4], WALK[7]]
    # N=1, R=0: the non-repeater alone.
    r = tool(mib, "snmpbulkget", "-Cn1", "-Cr0", BASE + ".1", BASE + ".3.1.1")
    assert r.returncode == 0 and lines(r) == [WALK[0]], r.stdout + r.stderr
    # 51 repetitions: tooBig; 0/0: badValue.
    r = tool(mib, "snmpbulkget", "-Cn0", "-Cr51", BASE)
    assert "tooBig" in r.stdout + r.stderr, r.stdout + r.stderr
    r = tool(mib, "snmpbulkget", "-Cn0", "-Cr50", BASE)
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 50 and lines(r) == WALK
    r = tool(mib, "snmpbulkget", "-Cn0", "-Cr0", BASE)
    assert r.returncode != 0 and "badValue" in r.stdout + r.stderr, r.stdout + r.stderr
    # A scalar at instance .1 and an unregistered OID.
    r = tool(mib, "snmpget", BASE + ".1.1", version="1")
    assert "noSuchName" in r.stdout + r.stderr
    r = tool(mib, "snmpget", BASE + ".9.0")
    assert "No Such Object" in r.stdout, r.stdout


def test_set_without_write_right(mib):
    r = tool(mib, "snmpset", BASE + ".2.0", "s", "hello")
    assert r.returncode != 0 and "readOnly" in r.stdout + r.stderr, r.stdout + r.stderr
    r = tool(mib, "snmpget", BASE + ".2.0")
    assert lines(r) == [WALK[1]]


def test_community_checks(mib):
    assert tool(mib, "snmpget", BASE + ".1.0").returncode == 0
    assert tool(mib, "snmpget", BASE + ".1.0", version="1").returncode == 0
    r = tool(mib, "snmpget", BASE + ".1.0", community="wrong")
    assert r.returncode != 0 and "Timeout" in r.stderr, r.stderr


def test_raw_pdus_read_for_anyone_and_write_with_the_write_policy(mib):
    """Command 3 on the bus: a peer of policy 0 reads, but its Set is
    refused and changes nothing; a peer with the write policy sets."""
    from votest import ERR_DENIED, ID_LOADER, ID_SNMP, LCMD_SET_PEER_POLICY, U32, U32A
    from test_socket import PDU, get_pdu, integer, oid, parse_pdu, tlv

    def set_pdu(request_id, name, text):
        vb = tlv(0x30, oid(name) + tlv(4, text))
        return tlv(0xa3, integer(request_id) + integer(0) + integer(0) + tlv(0x30, vb))

    low = mib.sb.client(name="restricted")
    ok(mib.client.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [low.id], U32(2): 0}))
    r = ok(low.request([ID_SNMP], 3, {PDU: get_pdu(4, BASE + ".1.0")}))
    tag, rid, st, ix, vbs = parse_pdu(r[PDU])
    assert (tag, rid, st, vbs[0][1], vbs[0][2]) == (0xa2, 4, 0, 2, b"\x2a")
    r = low.request([ID_SNMP], 3, {PDU: set_pdu(5, BASE + ".2.0", b"intruder")})
    assert r.is_error and r.error_code == ERR_DENIED
    assert lines(tool(mib, "snmpget", BASE + ".2.0")) == [WALK[1]]
    r = ok(mib.client.request([ID_SNMP], 3, {PDU: set_pdu(6, BASE + ".2.0", b"admin")}))
    assert parse_pdu(r[PDU])[2] == 0
    assert lines(tool(mib, "snmpget", BASE + ".2.0")) == [".%s.2.0 = STRING: \"admin\"" % BASE]
