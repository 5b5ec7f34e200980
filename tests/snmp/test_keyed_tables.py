"""Tables whose rows live in the system stand-in and that are not read by
plain object ids: one that starts by key (OBJ_START_KEY {OBJ_CONTINUE id}),
one indexed by its fields (a number, then a string with its length), and
one read with a filter field; each walked by snmpwalk and snmpbulkwalk,
entered with GetNext from inside, and read from a server that sends more
objects than asked; Sets of a column of such a table reach the stand-in as
CMD_SETOBJ, and one it refuses is genErr with the earlier varbinds applied."""

import re
import time

import pytest

from votest import (
    BOOL, CMD_ADDOBJ, CMD_GETALL, CMD_SETOBJ, ERR_FAILED, ID_SNMP, OBJ_CONTINUE, OBJ_ID,
    OBJ_LIST, OBJ_MAX_COUNT, OBJ_START_KEY, STR, U32,
    StandinFixture, add_standin, ok, wait_for,
)

from test_requests import BASE, lines, tool
from test_socket import ENABLED

KEYED = {2: "two", 5: "five", 11: "eleven"}
# id: (group, name, number); index order (1,"a"), (1,"zz"), (2,"b"), (2,"aa").
NAMED = {1: (2, "b", 21), 2: (1, "zz", 12), 3: (1, "a", 11), 4: (2, "aa", 22)}
NAMED_ORDER = [3, 2, 1, 4]
# id: (text, field 5); only field 5 = 1 is listed.
FILTERED = {1: ("one", 1), 2: ("two", 0), 3: ("three", 1), 8: ("eight", 1), 9: ("nine", 2)}


def named_index(i):
    group, name, _ = NAMED[i]
    return "%d.%d.%s" % (group, len(name), ".".join(str(ord(c)) for c in name))


def keyed_walk():
    return [".%s.7.1.1.%d = INTEGER: %d" % (BASE, i, i) for i in sorted(KEYED)] \
        + [".%s.7.1.2.%d = STRING: \"%s\"" % (BASE, i, KEYED[i]) for i in sorted(KEYED)] \
        + [".%s.7.1.3.%d = INTEGER: %d" % (BASE, i, 100 * i) for i in sorted(KEYED)]


def named_walk():
    out = []
    for col, fmt in ((1, "INTEGER: %d"), (2, "STRING: \"%s\""), (3, "INTEGER: %d")):
        for i in NAMED_ORDER:
            out.append(".%s.8.1.%d.%s = %s" % (BASE, col, named_index(i), fmt % NAMED[i][col - 1]))
    return out


def filtered_walk():
    ids = sorted(i for i, (_, f) in FILTERED.items() if f == 1)
    return [".%s.9.1.1.%d = INTEGER: %d" % (BASE, i, i) for i in ids] \
        + [".%s.9.1.2.%d = STRING: \"%s\"" % (BASE, i, FILTERED[i][0]) for i in ids]


WALKS = {".7": keyed_walk, ".8": named_walk, ".9": filtered_walk}


def fixture(ignore_max=False):
    f = StandinFixture()
    f.map(9).objects(9, {i: {STR(1): t, U32(2): 100 * i} for i, t in KEYED.items()})
    f.map(10).line("index", 10, 3, 1)
    f.objects(10, {i: {U32(3): g, STR(1): n, U32(2): v} for i, (g, n, v) in NAMED.items()})
    f.map(11).line("filter", 11, 5)
    f.objects(11, {i: {STR(1): t, U32(5): v} for i, (t, v) in FILTERED.items()})
    if ignore_max:
        for h in (9, 10, 11):
            f.line("maxcount", h, "ignore")
    return f


def start(agent, ignore_max=False):
    standin = add_standin(agent.sb, "system", fixture(ignore_max))
    agent.install_plugin("testplugin", "snmp_testplugin.so")
    agent.start(env={"VO_SNMP_TEST_MIB": "1", "VO_SNMP_TEST_KEYED": "1"})
    ok(agent.set({ENABLED: True}))
    wait_for(agent.serving_161, what="serving")
    return standin


def getalls(standin, handler):
    return standin.records(lambda r: r.cmd == CMD_GETALL and r.to and r.to[-1] == handler)


def check_walks(agent):
    for sub, want in WALKS.items():
        for version in ("1", "2c"):
            r = tool(agent, "snmpwalk", BASE + sub, version=version)
            assert r.returncode == 0 and "OID not increasing" not in r.stderr, r.stderr
            assert lines(r) == want(), (sub, version)
        for reps in ("-Cr1", "-Cr3", "-Cr20"):
            r = tool(agent, "snmpbulkwalk", reps, BASE + sub)
            assert r.returncode == 0 and "OID not increasing" not in r.stderr, r.stderr
            assert lines(r) == want(), (sub, reps)
    # The three tables one after another, and the whole tree.
    every = keyed_walk() + named_walk() + filtered_walk()
    walked = tool(agent, "snmpwalk", ".1")
    assert walked.returncode == 0 and "OID not increasing" not in walked.stderr, walked.stderr
    bulk = tool(agent, "snmpbulkwalk", "-Cr10", ".1")
    assert bulk.returncode == 0 and "OID not increasing" not in bulk.stderr, bulk.stderr
    assert lines(bulk) == lines(walked)
    got = [l for l in lines(walked) if any(l.startswith(".%s%s." % (BASE, s)) for s in WALKS)]
    assert got == every


@pytest.mark.parametrize("ignore_max", [False, True], ids=["honours-count", "ignores-count"])
def test_walks_over_keyed_filtered_and_field_indexed_tables(agent, ignore_max):
    standin = start(agent, ignore_max)
    check_walks(agent)
    # The stand-in was asked by key, by index fields and with the filter.
    keyed = [g.msg.msg(OBJ_START_KEY) for g in getalls(standin, 9)]
    assert any(k is not None and k.u32(OBJ_CONTINUE) == 5 for k in keyed), keyed
    assert not any(g.msg.u32(OBJ_CONTINUE) is not None for g in getalls(standin, 9))
    named = [g.msg.msg(OBJ_START_KEY) for g in getalls(standin, 10)]
    assert any(k is not None and k.get(STR(1)) == "zz" and k.u32(3) == 1 for k in named), named
    assert all(g.msg.u32(5) == 1 for g in getalls(standin, 11))
    if ignore_max:
        # The server answered more than asked, and the walks were right.
        big = [g for g in getalls(standin, 11)
               if len(g.reply.msgs(OBJ_LIST, [])) > (g.msg.u32(OBJ_MAX_COUNT) or 1000)]
        assert big, "the stand-in never sent more than asked"


def test_getnext_from_inside(agent):
    start(agent)
    kw, nw, fw = keyed_walk(), named_walk(), filtered_walk()
    cases = [
        # Keyed start: from a row, from between rows, before the first, after the last.
        (".7.1.2.5", kw[5]),
        (".7.1.2.6", kw[5]),
        (".7.1.2.0", kw[3]),
        (".7.1.1.11", kw[3]),
        # Field index: from a row, from a complete index that is no row,
        # from a partial index, from the last row of a column.
        (".8.1.2." + named_index(3), nw[5]),
        (".8.1.2.1.1.98", nw[5]),
        (".8.1.2.1.2", nw[5]),
        (".8.1.2.1", nw[4]),
        (".8.1.1." + named_index(4), nw[4]),
        # Filter: rows left out by the filter are skipped.
        (".9.1.2.1", fw[4]),
        (".9.1.2.2", fw[4]),
        (".9.1.1.8", fw[3]),
    ]
    for version in ("1", "2c"):
        asked = [BASE + oid for oid, _ in cases]
        r = tool(agent, "snmpgetnext", *asked, version=version)
        assert r.returncode == 0, r.stderr
        assert lines(r) == [want for _, want in cases], version
    # An exact Get of a row the filter leaves out names nothing.
    r = tool(agent, "snmpget", BASE + ".9.1.2.2", BASE + ".9.1.2.3")
    assert "No Such" in lines(r)[0] and lines(r)[1] == fw[4], r.stdout


def test_rows_removed_from_keyed_tables(agent):
    standin = start(agent)
    ok(standin.apply(agent.client, StandinFixture().remove(9, 5).remove(10, 2)))
    time.sleep(0.2)  # what the reply cache holds (100 ms) is gone
    kw = [l for l in keyed_walk() if not re.search(r"\.7\.1\.\d\.5 ", l)]
    r = tool(agent, "snmpgetnext", BASE + ".7.1.2.5", BASE + ".8.1.2." + named_index(2))
    nw = named_walk()
    assert lines(r) == [kw[3], nw[6]]
    for sub, want in ((".7", kw), (".8", [l for l in nw if named_index(2) not in l])):
        r = tool(agent, "snmpwalk", BASE + sub)
        assert lines(r) == want
        r = tool(agent, "snmpbulkwalk", "-Cr2", BASE + sub)
        assert lines(r) == want


def test_sets_reach_the_standin_and_stop_at_a_refusal(agent):
    standin = start(agent)
    ok(agent.client.request([ID_SNMP, 1], CMD_ADDOBJ, {STR(5): "rw", BOOL(7): True}))
    r = tool(agent, "snmpset", BASE + ".7.1.3.5", "i", "77", community="rw")
    assert r.returncode == 0, r.stderr
    sets = standin.records(lambda r: r.cmd == CMD_SETOBJ)
    assert [(s.msg.u32(OBJ_ID), s.msg.u32(2), s.msg.get(STR(1))) for s in sets] == [(5, 77, "five")]
    time.sleep(0.2)  # what the reply cache holds (100 ms) is gone
    assert lines(tool(agent, "snmpget", BASE + ".7.1.3.5")) == [".%s.7.1.3.5 = INTEGER: 77" % BASE]

    # The stand-in refuses the second varbind: genErr, the first stays.
    ok(standin.apply(agent.client, StandinFixture().error(9, CMD_SETOBJ, ERR_FAILED, "no")))
    r = tool(agent, "snmpset", BASE + ".2.0", "s", "kept", BASE + ".7.1.3.2", "i", "5",
             community="rw")
    assert r.returncode != 0 and "genErr" in r.stdout + r.stderr, r.stdout + r.stderr
    assert lines(tool(agent, "snmpget", BASE + ".2.0")) == [".%s.2.0 = STRING: \"kept\"" % BASE]
    time.sleep(0.2)
    assert lines(tool(agent, "snmpget", BASE + ".7.1.3.2")) == [".%s.7.1.3.2 = INTEGER: 200" % BASE]
