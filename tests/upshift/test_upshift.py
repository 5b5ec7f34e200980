"""The real `upshift` program over sandbox roots.

Golden cases live in cases/<name>/ (see cases/README).  Beside them:
generated configurations (an integration case and an exhaustion case) that
must pass the checker, and reruns.
"""
import difflib
import pathlib
import shutil
import struct

import pytest

import checker
import storeio as s

HERE = pathlib.Path(__file__).resolve().parent
CASES = sorted(p for p in (HERE / "cases").iterdir() if p.is_dir())
SNAPSHOT = "/vorn/store/upshift-snapshot"


def stores_of(files):
    out = {}
    for f in sorted(files):
        for path, recs in s.parse_text(f.read_text()).items():
            out.setdefault(path, {}).update(recs)
    return out


def expected_state(case, given):
    want = {p: dict(r) for p, r in given.items()}
    for path, recs in stores_of((case / "out").glob("*.rec")).items():
        want[path] = recs
    removed = case / "out" / "removed"
    if removed.exists():
        for line in removed.read_text().splitlines():
            line = line.split("#")[0].strip()
            if line:
                want.pop(line, None)
    return want


def diff(want, got):
    return "".join(difflib.unified_diff(s.render(want).splitlines(True), s.render(got).splitlines(True),
                                        "expected", "actual"))


def snapshot_contents(stores):
    """{path: (present, {id: message})} of the converter's saved copy."""
    out = {}
    for k, r in stores.get(SNAPSHOT, {}).items():
        if k == 0:
            continue
        recs, b, at = {}, r[s.tid(s.RAW, 3)], 0
        while at < len(b):
            i, n = struct.unpack_from("<II", b, at)
            recs[i] = s.unflatten(b[at + 8:at + 8 + n])
            at += 8 + n
        out[r[s.tid(s.STR, 1)]] = (r[s.tid(s.BOOL, 2)], recs)
    return out


def prepare(root, case):
    files = sorted((case / "in").glob("*.rec"))
    if files:
        root.load(*files)
    for name, dest in (("FORCE_UPSHIFT", "rw/FORCE_UPSHIFT"), ("postlog", "flash/postlog")):
        if (case / "in" / name).exists():
            shutil.copy(case / "in" / name, root.path / dest)
    return stores_of(files)


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_golden_case(case, make_root):
    root = make_root()
    given = prepare(root, case)
    r = root.run()
    assert r.stdout.decode() == (case / "stdout").read_text()
    assert r.stderr.decode() == (case / "stderr").read_text()
    want_postlog = (case / "postlog").read_text() if (case / "postlog").exists() else None
    assert root.postlog() == want_postlog

    got = s.read_root(root.path)
    saved = snapshot_contents(got)
    got.pop(SNAPSHOT, None)
    want = expected_state(case, given)
    assert got == want, diff(want, got)
    # The saved copy holds the stores as they were before the run.
    for path, (present, recs) in saved.items():
        assert present == (path in given), path
        assert recs == given.get(path, {}), path
    if not (case / "no-check").exists():
        assert checker.check(root.path) == []

    # A second run changes nothing; the same case in another root gives the
    # same bytes.
    first = root.dump()
    r2 = root.run()
    assert root.dump() == first
    if want_postlog is not None or (case / "in" / "FORCE_UPSHIFT").exists():
        assert b"v7 configuration detected, not upgrading\n" in r2.stderr
    other = make_root()
    prepare(other, case)
    other.run()
    assert other.dump() == first


# ---- generated configurations ----

def integration_config():
    """VRFs sharing interface lists, routes with several gateways, rules,
    firewall marks and filters with notes."""
    t = ["store /vorn/store/net/devlist", 'record 0x2000030 { 0xfe0010:str = "lan" }',
         "store /vorn/store/net/devlist-member"]
    t += [f"record {i} {{ 1:u32 = {i}  2:u32 = 0x2000030 }}" for i in (1, 2)]
    t.append("store /vorn/store/routing/vrf")
    for v in range(1, 31):
        ifs = "1, 2" if v % 10 == 0 else f"{v % 4 + 10}, {v % 3 + 20}"
        t.append(f'record {v * 3} {{ 51:str = "vrf{v}"  52:u32[] = [{ifs}]  1053:bool = 1  1054:bool = 1 '
                 f' 54:u32 = {64000 + v}  55:u32 = {v}  1056:bool = 1  56:msg[] = [ {{ 4000:u32 = 2  4002:u32 = 7'
                 f'  4003:u32 = {v} }} ] }}')
    t.append("store /vorn/store/bgconf/vrf")
    t += [f'record {v} {{ 2:str = "vrf{v}"  3:str = "in{v}"  5:bool = 1 }}' for v in range(1, 6)]
    t.append("store /vorn/store/routing/rt")
    for i in range(1, 201):
        gws = ", ".join(f"10.{i % 250}.{g}.1" for g in range(1 + i % 4))
        mark = f'  1019:bool = 1  19:str = "{"vrf" + str(i % 30 + 1) if i % 2 else "m" + str(i % 17)}"'
        t.append(f"record {i} {{ 1:u32 = 172.{i // 250}.{i % 250}.0  2:u32 = 255.255.255.0  4:u32[] = [{gws}]{mark} }}")
    t.append("store /vorn/store/net/routes")
    t += [f"record {i} {{ 1:u32 = 192.168.{i}.0  2:u32 = 255.255.255.0  46:msg[] = [ {{ 1:u32 = 1.1.1.{i} }},"
          f" {{ 3:u32 = {i} }} ] }}" for i in range(1, 51)]
    t.append("record 60 { 46:msg[] = [ { 1:u32 = 0.0.0.0 } ] }")
    t.append("store /vorn/store/net/routes6")
    t += [f"record {i} {{ 37:a6 = 2001:db8:{i:x}::  38:u32 = 48  39:a6[] = [fe80::{i:x}, 2001:db8::1]  40:u32[] = [{i}] }}"
          for i in range(1, 21)]
    t.append("record 30 { 37:a6 = 2001:db8:ff::  38:u32 = 48  39:a6[] = [fe80::1] }")
    t.append("store /vorn/store/routing/rule")
    t.append("record 0xfffffffe { 0xfe0005:u32 = 1 }")
    for i in range(1, 41):
        nxt = f"0xfe0005:u32 = {i + 1}" if i < 40 else ""
        t.append(f'record {i} {{ {nxt}  10:str = "{"vrf" + str(i % 30 + 1) if i % 3 else "rm" + str(i)}"'
                 f'  15:bool = {i % 2}  5:str = "m{i % 17}"  13:bool = 1  3:u32 = 10.{i}.0.0  4:u32 = 255.255.0.0 }}')
    for fw in ("ipt-filter", "ipt-mangle", "ipt6-mangle"):
        t.append(f"store /vorn/store/net/{fw}")
        t += [f'record {i} {{ 88:str = "{"vrf3" if i == 1 else "fw" + str(i)}"  1008:str = "m{i}" }}' for i in range(1, 6)]
    t.append("store /vorn/store/routing/filter")
    t.append("record 0xfffffffe { 0xfe0005:u32 = 1 }")
    for i in range(1, 61):
        nxt = f"0xfe0005:u32 = {i + 1}" if i < 60 else ""
        body = {0: "3:u32 = 1", 1: "3:u32 = 6", 2: "516:bool = 1  416:u32 = 7  3:u32 = 2",
                3: '2090:bool = 1  90:str = "vrf2"  3:u32 = 3  3001:str = "next"',
                4: "520:bool = 1  420:u32[] = [1.1.1.1, 2.2.2.2]"}[i % 5]
        t.append(f'record {i} {{ {nxt}  1:str = "chain{i % 7}"  2010:bool = 1  10:u32 = 10.{i}.0.0'
                 f'  11:u32 = 10.{i}.255.255  {body} }}')
    t.append('record 99 { 3:u32 = 1 }')  # no chain: dropped
    return "\n".join(t) + "\n"


def test_integration_passes_the_checker_and_reruns_alike(make_root):
    root = make_root()
    root.load_text(integration_config())
    r = root.run()
    assert r.stderr == b"/vorn/store/routing/filter: record 99 not in the chain, appended\n"
    assert checker.check(root.path) == []
    st = s.read_root(root.path)
    # Routes: 200 routing/rt routes with 1..4 gateways, 50 with two, the
    # zero gateway and the link-local one without interface dropped, 20
    # IPv6 routes with two gateways.
    assert len(st["/vorn/store/r5/routing/route"]) == sum(1 + i % 4 for i in range(1, 201)) + 100 + 40
    # Ten VRFs share "lan"; the others share lists pairwise by members.
    lists = {s.msgs(r, 3)[0][s.tid(s.U32, 4)] for i, r in st["/vorn/store/net/vrf"].items() if i != s.HEAD}
    assert 0x2000030 in lists and len(lists) == 1 + 12
    assert "upshift encountered some problems with route filters!" in root.postlog()
    first = root.dump()

    # A forced rerun converts from the saved v6 state: the same stores.
    (root.path / "rw/FORCE_UPSHIFT").write_text("")
    root.run()
    assert not (root.path / "rw/FORCE_UPSHIFT").exists()
    assert root.dump() == first


def test_exhaustion_of_table_and_list_ids(make_root):
    root = make_root()
    t = ["store /vorn/store/routing/rule"]
    t += [f'record {i} {{ 7:u32 = 0  10:str = "mark{i}" }}' for i in range(1, 3074)]
    t.append("store /vorn/store/routing/vrf")
    t += [f'record {v} {{ 51:str = "v{v}"  52:u32[] = [{v}] }}' for v in range(1, 251)]
    root.load_text("\n".join(t) + "\n")
    root.run()
    assert checker.check(root.path) == []
    st = s.read_root(root.path)
    rules = st["/vorn/store/r5/routing/rule"]
    # Rules follow ascending ids (no head); mark i gets table 1023 + i, the
    # 3073rd none.
    assert s.u32(rules[1], 10) == 1024 and s.u32(rules[3072], 10) == 4095
    assert s.u32(rules[3073], 10) == 0xFFFFFFFF
    assert len(st["/vorn/store/r5/routing/routing-table"]) == 3072
    vrf = st["/vorn/store/net/vrf"]
    list_of = lambda k: s.msgs(vrf[k], 3)[0][s.tid(s.U32, 4)]
    assert list_of(240) == 0x20000FF and list_of(241) == 0x2000001 and list_of(250) == 0x2000001
    assert len(st["/vorn/store/net/devlist"]) == 240
