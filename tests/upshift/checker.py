"""Invariants of a converted configuration, checked from the store files
alone (no code of the converter):

- the ordered v7 stores chain as written: rules and filter rules from the
  head through 1..n, the last without OBJ_NEXT; the VRF store from its head
  through every VRF (last first, ending at 0: the form the converter pins);
- after renumbering, table ids lie in 1024..4095 and VRF ids in 0..1023;
- every table reference (route 79, rule 5 and 10, firewall 88 and 1008,
  route-copy 0x2c2c03, gateway 0xfeff23) names 0, a written table or a
  written VRF (0xffffffff only once all 3072 table ids are taken);
- v6 and v7 object counts agree, with the allowances of the rules that drop
  objects (filter rules without a chain, routes whose gateways cannot be
  carried over).

    python3 checker.py ROOT        prints the problems, exit 1 when any
"""
import ipaddress
import sys

import storeio as s

V7_RULE = "/vorn/store/r5/routing/rule"
V7_FRULE = "/vorn/store/r5/routing/filter/frule"
V7_VRF = "/vorn/store/net/vrf"
V7_TABLE = "/vorn/store/r5/routing/routing-table"
V7_ROUTE = "/vorn/store/r5/routing/route"
V7_COPY = "/vorn/store/r5/routing/copy"
FIREWALL = ["/vorn/store/net/" + n for n in
            ("ipt-filter", "ipt-mangle", "ipt-nat", "ipt6-filter", "ipt6-mangle", "ipt6-nat")]


def _chain(recs, start):
    seen, order, i = set(), [], start
    while i != s.NONE and i in recs and i not in seen:
        seen.add(i)
        order.append(i)
        i = s.u32(recs[i], s.OBJ_NEXT, s.NONE)
    return order, i


def check_numbered_chain(name, recs, problems):
    ids = sorted(i for i in recs if i != s.HEAD)
    if not ids:
        if s.HEAD in recs:
            problems.append(f"{name}: head without records")
        return
    if ids != list(range(1, len(ids) + 1)):
        problems.append(f"{name}: ids {ids[:5]}... are not 1..{len(ids)}")
    head = recs.get(s.HEAD)
    if head is None or s.u32(head, s.OBJ_NEXT) != 1:
        problems.append(f"{name}: head does not name record 1")
        return
    order, end = _chain(recs, 1)
    if order != ids or end != s.NONE:
        problems.append(f"{name}: chain {order[:5]}... ends at {end}, not 1..{len(ids)}")
    if s.OBJ_NEXT in [s.key_of(t) for t in recs[ids[-1]] if s.code_of(t) == s.U32]:
        problems.append(f"{name}: the last record has OBJ_NEXT")


def check_vrfs(recs, problems):
    ids = sorted(i for i in recs if i != s.HEAD)
    if not ids:
        return
    head = recs.get(s.HEAD)
    if head is None:
        problems.append(f"{V7_VRF}: no head")
        return
    order, end = _chain(recs, s.u32(head, s.OBJ_NEXT, s.NONE))
    if sorted(order) != ids:
        problems.append(f"{V7_VRF}: chain reaches {len(order)} of {len(ids)} VRFs")
    if end not in (0, s.NONE) or (end == 0 and 0 in recs):
        problems.append(f"{V7_VRF}: chain ends at {end}")
    for i in ids:
        if not 0 <= i <= 1023:
            problems.append(f"{V7_VRF}: VRF id {i} outside 0..1023")
        if s.u32(recs[i], s.OBJ_ID) != i:
            problems.append(f"{V7_VRF}: record {i} has OBJ_ID {s.u32(recs[i], s.OBJ_ID)}")


def _needs_iface(a):
    b = a.packed
    return (b[0] == 0xFE and (b[1] & 0xC0) == 0x80) or (b[:12] == bytes(12) and b[15] >= 2)


def expected_routes(r, family):
    """How many v7 routes one v6 route gives (0 when it is dropped)."""
    if s.u32(r, 35, 1) != 1:
        return 1
    gw = s.msgs(r, 46)
    if gw:
        for e in gw:
            if s.tid(s.U32, 1) in e:
                if s.u32(e, 1) == 0:
                    return 0
            elif s.tid(s.A6, 2) in e:
                a, ifc = e[s.tid(s.A6, 2)], s.u32(e, 3, 0)
                if a == ipaddress.IPv6Address(0) or (_needs_iface(a) and ifc == 0) or \
                        (not _needs_iface(a) and ifc != 0):
                    return 0
            elif s.tid(s.U32, 3) not in e:
                return 0
        return len(gw)
    ifcs = r.get(s.tid(s.U32 + s.ARRAY, 40), [])
    if family == 1:
        return len([a for a in r.get(s.tid(s.U32 + s.ARRAY, 4), []) if a]) + len(ifcs)
    addrs = r.get(s.tid(s.A6 + s.ARRAY, 39), [])
    needing = [a for a in addrs if _needs_iface(a)]
    if not needing:
        return len(addrs) + len(ifcs)
    if s.tid(s.U32 + s.ARRAY, 40) not in r or 2 * (len(needing) - 1) >= len(ifcs):
        return 0
    return len(addrs) + max(0, len(ifcs) - 2 * len(needing))


def check(root):
    st = s.read_root(root)
    get = lambda p: st.get(p, {})
    problems = []
    check_numbered_chain(V7_RULE, get(V7_RULE), problems)
    check_numbered_chain(V7_FRULE, get(V7_FRULE), problems)
    check_vrfs(get(V7_VRF), problems)

    tables = {i for i in get(V7_TABLE)}
    for i in tables:
        if not 1024 <= i <= 4095:
            problems.append(f"{V7_TABLE}: table id {i} outside 1024..4095")
    vrfs = {i for i in get(V7_VRF) if i != s.HEAD}
    full = len(tables) == 3072
    valid = lambda t: t == 0 or t in tables or t in vrfs or (t == s.NONE and full)

    def refs(path, key):
        for i, r in get(path).items():
            t = s.u32(r, key)
            if t is not None and not valid(t):
                problems.append(f"{path} record {i}: field {key:#x} names table {t}, which is not written")
    refs(V7_ROUTE, 79)
    refs(V7_RULE, 5)
    refs(V7_RULE, 10)
    refs(V7_COPY, 0x2C2C03)
    for fw in FIREWALL:
        refs(fw, 88)
        refs(fw, 1008)
        for i, r in get(fw).items():
            for k in (88, 1008):
                if s.tid(s.STR, k) in r:
                    problems.append(f"{fw} record {i}: field {k} still a routing-mark string")
    for i, r in get(V7_ROUTE).items():
        g = s.sub(r, 269)
        if g is not None and s.u32(g, 0xFEFF23) is not None and not valid(s.u32(g, 0xFEFF23)):
            problems.append(f"{V7_ROUTE} record {i}: gateway table {s.u32(g, 0xFEFF23)} not written")

    # Object counts.
    v6vrf = [r for r in get("/vorn/store/routing/vrf").values() if s.u32(r, s.OBJ_GONE, 0) == 0]
    if len(v6vrf) != len(vrfs) and len(v6vrf) <= 1023:
        problems.append(f"VRFs: {len(v6vrf)} in v6, {len(vrfs)} in v7")
    n6 = len([i for i in get("/vorn/store/routing/rule") if i != s.HEAD])
    n7 = len([i for i in get(V7_RULE) if i != s.HEAD])
    if n6 != n7:
        problems.append(f"routing rules: {n6} in v6, {n7} in v7")
    n6 = len([r for i, r in get("/vorn/store/routing/filter").items() if i != s.HEAD and s.string(r, 1)])
    n7 = len([i for i in get(V7_FRULE) if i != s.HEAD])
    if n6 != n7:
        problems.append(f"filter rules with a chain: {n6} in v6, {n7} in v7")
    want = sum(expected_routes(r, fam)
               for p, fam in (("/vorn/store/routing/rt", 1), ("/vorn/store/net/routes", 1),
                              ("/vorn/store/net/routes6", 2))
               for r in get(p).values())
    if want != len(get(V7_ROUTE)):
        problems.append(f"routes: {want} expected from v6, {len(get(V7_ROUTE))} in v7")
    return problems


if __name__ == "__main__":
    p = check(sys.argv[1])
    for line in p:
        print(line)
    sys.exit(1 if p else 0)
