"""The community table (handler 1) and its checks as managers meet them:
entry 0 "public" from the first start, entries limited to an address,
disabled ones and v3-only ones get no answer, write access for Sets."""

import ipaddress

from votest import (
    BOOL, CMD_ADDOBJ, CMD_GETALL, CMD_REMOVEOBJ, ERR_FAILED, ID_SNMP, MSGA, OBJ_DISABLED,
    OBJ_ID, OBJ_LIST, STR, U32, Msg, ok,
)

from test_requests import BASE, WALK, lines, mib, tool  # noqa: F401

NAME, READ, WRITE, V4, MASK, SECURITY, ADDRESSES = STR(5), BOOL(6), BOOL(7), U32(8), U32(9), U32(15), MSGA(27)


def v4(text):
    return int(ipaddress.IPv4Address(text))


def add(agent, fields):
    return agent.client.request([ID_SNMP, 1], CMD_ADDOBJ, fields)


def test_entries_and_their_checks(mib):
    listed = ok(mib.client.request([ID_SNMP, 1], CMD_GETALL, {}))
    assert [(e[U32(OBJ_ID)], e[NAME], e[READ], e[WRITE]) for e in listed[MSGA(OBJ_LIST)]] == \
        [(0, "public", True, False)]

    ok(add(mib, {NAME: "lan", ADDRESSES: [Msg({V4: v4("127.0.0.1"), MASK: v4("255.255.255.255")})]}))
    ok(add(mib, {NAME: "off", BOOL(OBJ_DISABLED): True}))
    ok(add(mib, {NAME: "sec", SECURITY: 1}))
    ok(add(mib, {NAME: "rw", WRITE: True}))
    r = add(mib, {NAME: "off"})
    assert r.is_error and r.error_text == "community with the same name already exists!"
    r = mib.client.request([ID_SNMP, 1], CMD_REMOVEOBJ, {U32(OBJ_ID): 0})
    assert r.is_error and r.error_code == ERR_FAILED
    assert r.error_text == "can not remove default community"

    mib.ns.ip("addr", "add", "127.0.0.2/32", "dev", "lo")
    assert tool(mib, "snmpget", BASE + ".1.0", community="lan").returncode == 0
    for community, extra in (("lan", ["--clientaddr=127.0.0.2"]), ("off", []), ("sec", []),
                             ("nosuch", [])):
        r = tool(mib, "snmpget", *extra, BASE + ".1.0", community=community)
        assert r.returncode != 0 and "Timeout" in r.stderr, (community, r.stdout, r.stderr)

    # Writes need the write right; a wrong type and a read-only column
    # change nothing.
    r = tool(mib, "snmpset", BASE + ".2.0", "s", "hello", community="rw")
    assert r.returncode == 0, r.stderr
    assert lines(tool(mib, "snmpget", BASE + ".2.0")) == [".%s.2.0 = STRING: \"hello\"" % BASE]
    r = tool(mib, "snmpset", BASE + ".2.0", "i", "5", community="rw")
    assert "wrongType" in r.stdout + r.stderr, r.stdout + r.stderr
    r = tool(mib, "snmpset", BASE + ".3.1.3.2", "u", "77", community="rw")
    assert r.returncode == 0, r.stderr
    r = tool(mib, "snmpset", BASE + ".3.1.4.2", "i", "5", community="rw")
    assert "readOnly" in r.stdout + r.stderr or "notWritable" in r.stdout + r.stderr, r.stdout + r.stderr
    walked = lines(tool(mib, "snmpwalk", BASE + ".3"))
    assert ".%s.3.1.3.2 = Gauge32: 77" % BASE in walked
    assert ".%s.3.1.4.2 = INTEGER: 102" % BASE in walked
