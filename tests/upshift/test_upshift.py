"""The real `upshift` program over sandbox roots.

Golden cases live in cases/<name>/ (see cases/README).  Beside them:
generated configurations (an integration case and an exhaustion case) that
must pass the checker, and reruns.
"""
import difflib
import ipaddress
import pathlib
import re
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
    t += protocols_config()
    return "\n".join(t) + "\n"


def protocols_config():
    """BGP with a confederation, networks (some masks byte-reversed) and
    existing address lists; all twelve MPLS sections; OSPF v2 and v3 with
    NBMA neighbours and virtual links; RIP and RIPng; BFD."""
    t = ["store /vorn/store/bgconf/general",
         'record 0 { 0xfe0001:u32 = 0  0xfe0010:str = "main"  2:u32 = 65001  13:u32 = 100  113:bool = 1'
         '  14:u32[] = [65002]  22:msg[] = [ { 0:u32 = 65100  1:u32 = 65199 } ] }']
    t += [f'record {v} {{ 0xfe0001:u32 = {v}  0xfe0010:str = "vrf-inst{v}"  2:u32 = {65000 + v}  23:str = "vrf{v}" }}'
          for v in range(1, 6)]
    t.append('record 40 { 0xfe0010:str = "no-id"  2:u32 = 64999 }')
    t.append("store /vorn/store/bgconf/peer")
    for i in range(1, 61):
        inst = [0, 1, 2, 3, 40][i % 5]
        t.append(f'record {i} {{ 0xfe0010:str = "peer{i}"  15:u32 = {inst}  2:u32 = {[65001, 65002, 65150, 200][i % 4]}'
                 f'  27:u32 = 10.200.{i // 250}.{i % 250}  16:u32 = {[255, 0xFFFFFFFF, 7][i % 3]}  11:bool = {i % 2} }}')
    t += ["store /vorn/store/net/address-list", 'record 1 { 0xfe0010:str = "mine"  3:u32 = 1.1.1.1  4:u32 = 32 }',
          'record 2 { 0xfe0010:str = "mine"  3:u32 = 2.2.2.2  4:u32 = 32 }',
          "store /vorn/store/net/address-list6", 'record 5 { 0xfe0010:str = "six" }',
          "store /vorn/store/bgconf/network"]
    for i in range(1, 41):
        if i % 4 == 0:
            t.append(f'record {i} {{ 0xfe0010:str = "n{i}"  6:a6 = 2001:db8:{i:x}::  7:u32 = 48 }}')
        elif i % 4 == 1:  # byte-reversed mask and address
            t.append(f'record {i} {{ 0xfe0010:str = "n{i}"  1:u32 = 0.0.{i}.172  2:u32 = 0.255.255.255 }}')
        else:
            t.append(f'record {i} {{ 0xfe0010:str = "n{i}"  1:u32 = 10.{i}.0.0  2:u32 = 255.255.0.0 }}')
    t += ["store /vorn/store/mpls/instance", "record 0 { 1:bool = 1  3:u32 = 10.255.0.1  8:u32 = 10 }",
          "store /vorn/store/mpls/iface"]
    t += [f"record {i} {{ 1:u32 = {i}  2:u32 = {4 + i % 3}  4:u32 = 10.255.1.{i} }}" for i in range(1, 11)]
    t.append("store /vorn/store/mpls/libin")
    t += [f"record {i} {{ 1:u32 = 10.{i}.0.0  2:u32 = 255.255.0.0  3:u32 = {100 + i} }}" for i in range(1, 6)]
    t.append("store /vorn/store/mpls/libout")
    t += [f"record {i} {{ 1:u32 = 10.{i}.0.0  2:u32 = 255.255.0.0  3:u32 = {200 + i}  4:u32 = 10.255.2.{i} }}"
          for i in range(1, 6)]
    t += ["store /vorn/store/mpls/peers", "record 1 { 1:u32 = 10.255.3.1  2:bool = 1 }"]
    for name in ("filterin", "filterout"):
        t += [f"store /vorn/store/mpls/{name}", "record 0xfffffffe { 0xfe0005:u32 = 9 }"]
        order = [9, 4, 7, 1]
        for k, i in enumerate(order):
            nxt = f"0xfe0005:u32 = {order[k + 1]}  " if k + 1 < len(order) else ""
            t.append(f"record {i} {{ {nxt}1:u32 = 10.{i}.0.0  2:u32 = 255.255.0.0  3:u32 = 10.255.4.{i} }}")
    t.append("store /vorn/store/mpls/bgpvpls")
    t += [f'record {i} {{ 0xfe0010:str = "vpls{i}"  10:bool = 1  11:bool = {i % 2}  12:u32 = 10.255.5.{i}'
          f'  13:u32 = {[65000, 70000][i % 2]}  14:u32 = {i * 1000}  20:bool = 1'
          f'  21:msg[] = [ {{ 4000:u32 = 2  4002:u32 = 65000  4003:u32 = {i} }} ] }}' for i in range(1, 5)]
    t += ["store /vorn/store/mpls/ciscobgpvpls",
          'record 1 { 0xfe0010:str = "cvpls"  40:u32 = 10.255.6.1  30:bool = 1  33:u32 = 65000  34:u32 = 5 }',
          "store /vorn/store/mpls/rsvpiface", "record 1 { 1:u32 = 3  5:u32 = 25  9:u32 = 3 }",
          "store /vorn/store/mpls/rsvppath",
          'record 12 { 0xfe0010:str = "path12"  1:bool = 1  2:u32[] = [10.255.7.1, 10.255.7.2] }',
          "record 20 { 1:u32 = 7  2:u32 = 1500 }", "record 21 { 1:u32 = 0  2:u32 = 9000 }",
          "store /vorn/store/net/devices",
          "record 1 { 0x10001:u32 = 47  0x10008:msg = { 2001:u32 = 10.255.8.1  2008:u32 = 2  3112:u32 = 65000  3114:u32 = 1 } }",
          "record 0x2f0002 { 0x10008:msg = { 2001:u32 = 10.255.8.2  2004:bool = 1  2005:u32 = 33 } }",
          'record 3 { 0x10001:u32 = 48  0x10006:str = "te1"  0x10066:u32 = 9  0x10008:msg = { 2001:u32 = 10.255.9.1'
          '  2006:u32 = 5 } }',
          "record 4 { 0x10001:u32 = 6  0x10008:msg = { 2001:u32 = 1 } }",
          "store /vorn/store/mpls/main", "record 0 { 1:u32 = 16  2:u32 = 1000 }"]
    # OSPF version 2: networks of areas 0 (backbone), 5 and 6 (an area of
    # an instance that does not exist), NBMA interface 3, virtual links.
    t += ["store /vorn/store/ospfconf/gen",
          'record 1 { 0xfe0010:str = "core"  1019:bool = 1  20:u32 = 261  21:str = "0a0000010102"  1016:bool = 1'
          '  16:str = "ospf-mark" }',
          "store /vorn/store/ospfconf/area", 'record 1 { 2:str = "bb"  14:u32 = 1 }',
          'record 5 { 2:str = "a5"  14:u32 = 1  1:u32 = 0.0.0.5 }', 'record 6 { 2:str = "a6"  14:u32 = 9 }',
          'record 7 { 2:str = "spare"  14:u32 = 1  1:u32 = 0.0.0.7 }',
          "store /vorn/store/ospfconf/range", "record 1 { 1:u32 = 5  2:u32 = 10.50.0.0  3:u32 = 255.255.0.0 }",
          "store /vorn/store/ospfconf/net", "record 1 { 1:u32 = 10.50.0.0  2:u32 = 255.255.0.0  3:u32 = 5 }",
          "record 2 { 1:u32 = 10.60.0.0  2:u32 = 255.255.0.0  3:u32 = 6 }",
          "record 3 { 1:u32 = 10.0.0.0  2:u32 = 255.0.0.0  3:u32 = 1 }",
          "store /vorn/store/ospfconf/iface", "record 1 { 10:u32 = 3  11:u32 = 3 }", "record 2 { 10:u32 = 0  11:u32 = 1 }",
          "store /vorn/store/net/addrs"]
    t += [f"record {i} {{ 2:u32 = 10.{[50, 60, 70][i % 3]}.{i}.1  3:u32 = 255.255.255.0  5:u32 = {3 if i == 3 else 100 + i} }}"
          for i in range(1, 31)]
    t += ["store /vorn/store/ospfconf/vlink", "record 1 { 1:u32 = 6 }", "record 2 { 1:u32 = 5  2:u32 = 9.9.9.9 }",
          "store /vorn/store/ospfconf/nbmanbr", "record 1 { 1:u32 = 10.50.3.9  5:u32 = 1 }",
          "record 2 { 1:u32 = 10.50.1.9  5:u32 = 1 }",
          "store /vorn/store/ospfv3/gen", 'record 1 { 0xfe0010:str = "core" }',
          "store /vorn/store/ospfv3/area", 'record 1 { 2:str = "bb"  14:u32 = 1 }',
          'record 2 { 2:str = "a2"  14:u32 = 1  1:u32 = 0.0.0.2 }',
          "store /vorn/store/ospfv3/range", "record 1 { 1:u32 = 2  6:a6 = 2001:db8:50::  7:u32 = 48 }",
          "store /vorn/store/ospfv3/iface", "record 1 { 10:u32 = 12  17:u32 = 2  11:u32 = 3 }",
          "record 2 { 10:u32 = 13  17:u32 = 9 }", "record 3 { 10:u32 = 0  17:u32 = 1 }",
          "store /vorn/store/net/addrs6", "record 1 { 1:a6 = 2001:db8:50::1  2:u32 = 64  3:u32 = 12 }",
          "store /vorn/store/ospfv3/vlink", "record 1 { 1:u32 = 2 }",
          "store /vorn/store/ospfv3/nbmanbr", "record 1 { 4:a6 = 2001:db8:50::9  5:u32 = 1 }",
          "record 2 { 4:a6 = fe80::9  5:u32 = 1 }",
          # RIP and RIPng.
          "store /vorn/store/rip/general", 'record 0 { 1:bool = 1  16:str = "rip-mark" }',
          "store /vorn/store/ripng/general", "record 0 { 3:bool = 1 }",
          "store /vorn/store/rip/neigh", "record 1 { 1:u32 = 10.80.0.1 }",
          "store /vorn/store/rip/ripkey",
          'record 1 { 5:u32 = 172800  6:u32 = 3600  7:u32 = 259200  8:u32 = 7200  4:str = "k" }',
          "store /vorn/store/rip/interface"]
    t += [f'record {i} {{ 6:u32 = {i}  18:bool = {i % 2}  3:u32 = {i % 3}  4:str = "pw"  13:str = "key{i % 2}" }}'
          for i in range(1, 21)]
    t += ["record 30 { 6:u32 = 0 }", "store /vorn/store/ripng/interface", "record 1 { 6:u32 = 40 }",
          "store /vorn/store/bfd/iface"]
    t += [f"record {i} {{ {'' if i % 3 == 0 else f'1:u32 = {[0, 7, 0x2000020][i % 3]}'}  2:u32 = {i} }}"
          for i in range(1, 10)]
    return t


def test_integration_passes_the_checker_and_reruns_alike(make_root):
    root = make_root()
    root.load_text(integration_config())
    r = root.run()
    lines = r.stderr.decode().splitlines()
    assert lines[0] == "/vorn/store/routing/filter: record 99 not in the chain, appended"
    # The rest is the object lists' log of the MPLS sections.
    log = re.compile(r"objs::(load|save): /vorn/store/\S+ ordered [01]|  (load (unordered|odered1) \d+"
                     r"|add allocated( existing)? \d+|add use existing 0|save \d+|use nextid \d+ for \d+"
                     r"|does not exist|no objs)")
    assert [ln for ln in lines[1:] if not log.fullmatch(ln)] == []
    assert checker.check(root.path) == []
    st = s.read_root(root.path)
    check_protocol_values(st)
    # Routes: 200 routing/rt routes with 1..4 gateways, 50 with two, the
    # zero gateway and the link-local one without interface dropped, 20
    # IPv6 routes with two gateways.
    assert len(st["/vorn/store/r5/routing/route"]) == sum(1 + i % 4 for i in range(1, 201)) + 100 + 40
    # Ten VRFs share "lan"; the others share lists pairwise by members.
    lists = {s.msgs(r, 3)[0][s.tid(s.U32, 4)] for i, r in st["/vorn/store/net/vrf"].items() if i != s.HEAD}
    assert 0x2000030 in lists and len(lists) == 1 + 12
    assert "upshift encountered some problems with route filters!" in root.postlog()
    first = root.dump()

    # A forced rerun converts from the saved v6 state: the same stores,
    # one "bgp-networks" entry per network, the VPLS devices converted once.
    (root.path / "rw/FORCE_UPSHIFT").write_text("")
    root.run()
    assert not (root.path / "rw/FORCE_UPSHIFT").exists()
    assert root.dump() == first
    st = s.read_root(root.path)
    assert len(checker.address_list_entries(st)) == 40
    dev = st["/vorn/store/net/devices"]
    assert s.u32(s.sub(s.sub(dev[1], 0x10008), 0x2C9A01), 0xFEFF20) == int(ipaddress.IPv4Address("10.255.8.1"))
    assert checker.check(root.path) == []

    # The checker sees a duplicated entry and an area left enabled.
    root.load_text('store /vorn/store/net/address-list\nrecord 99 { 0xfe0010:str = "bgp-networks"  3:u32 = 10.2.0.0'
                   '  4:u32 = 16 }\nstore /vorn/store/r5/routing/ospf/area\nrecord 50 { 0x2c7101:u32 = 1 }\n')
    found = checker.check(root.path)
    assert any(p.startswith("bgp-networks:") for p in found), found
    assert any("record 50: on no template but not disabled" in p for p in found), found


def rd_bytes(t, admin, number):
    """A route distinguisher in RFC 4364 layout."""
    if t == 0:
        return struct.pack(">HHI", 0, admin, number)
    return struct.pack(">HIH", t, admin, number & 0xFFFF)


def check_protocol_values(st):
    """Texts and values of the integration case worked out on their own."""
    # Domain identifier type 261: eight hex digits are the IPv4 address.
    inst = {s.string(r, s.OBJ_NAME): r for r in st["/vorn/store/r5/routing/ospf/instance"].values()}
    want = f"{ipaddress.IPv4Network((int('0a000001', 16), 32))}:0102"
    assert s.string(s.sub(inst["core-v2"], 0x2C6D08), 0xFEFF27) == want
    assert set(inst) == {"core-v2", "core-v3"}
    # VPLS route distinguishers: flag (11) true with AS 70000 type 2, flag
    # false type 1 of the IPv4 address; route targets of AS 65000 type 0.
    vpls = {s.string(r, s.OBJ_NAME): r for r in st["/vorn/store/r5/mpls/bgpvpls"].values()}
    for i in range(1, 5):
        rd = s.sub(vpls[f"vpls{i}"], 0x2CA002)
        if i % 2:
            want, text = rd_bytes(2, 70000, i * 1000), f"70000:{i * 1000}"
        else:
            ip = ipaddress.IPv4Address(f"10.255.5.{i}")
            want, text = rd_bytes(1, int(ip), i * 1000), f"{ip}:{i * 1000}"
        assert rd[s.tid(s.RAW, 0xFEFF26)] == want and s.string(rd, 0xFEFF27) == text, i
        rt = s.msgs(vpls[f"vpls{i}"], 0x2CA005)
        assert [x[s.tid(s.RAW, 0xFEFF26)] for x in rt] == [rd_bytes(0, 65000, i)]
    # The address lists: the existing records kept, entries after them.
    a4, a6 = st["/vorn/store/net/address-list"], st["/vorn/store/net/address-list6"]
    assert s.string(a4[1], s.OBJ_NAME) == "mine" and s.string(a4[2], s.OBJ_NAME) == "mine"
    assert sorted(a4) == list(range(1, 33)) and sorted(a6) == list(range(1, 12))  # 5 was there
    # Byte-reversed masks: network 1 is 172.1.0.0/24.
    assert ipaddress.ip_network("172.1.0.0/24") in checker.address_list_entries(st)
    # BGP: seven templates, peers on their instance's; the v6 VRF of id 9
    # (the third) is VRF 3 for the TE tunnel.
    tmpl = st["/vorn/store/r5/routing/ubgp/cfg"]
    assert sorted(tmpl) == [1, 2, 3, 4, 5, 6, 7] and s.boolean(tmpl[1], 0xFE000D)
    conn = st["/vorn/store/r5/routing/ubgp/conn"]
    roles = {s.string(r, s.OBJ_NAME): s.u32(r, 0x2C2206) for r in conn.values()}
    # On the confederation's instance: own AS, member, in a range, outside.
    assert [roles[f"peer{i}"] for i in (20, 5, 10, 15)] == [1, 62, 62, 63]
    assert [s.u32(r, 0x2C9D0E) for r in st["/vorn/store/r5/mpls/rsvp/tun"].values()] == [3]
    # OSPF: the NBMA neighbour; the area of a missing instance left out.
    nb = list(st["/vorn/store/r5/routing/ospf/neighbor"].values())
    assert [s.sub(n, 0x2C7403)[s.tid(s.U32, 0xFEFF20)] for n in nb if s.u32(s.sub(n, 0x2C7403), 0xFEFF1F) == 1] == \
        [int(ipaddress.IPv4Address("10.50.3.9"))]
    assert len(nb) == 2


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
