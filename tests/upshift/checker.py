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
  carried over);
- the protocols: OSPF and RIP interface templates chain from their heads
  through 1..n; the BFD list chains from its head (element 0) through
  1..n; the ordered MPLS stores (LDP filters, MPLS interfaces) hold 1..n
  chained without a head; RSVP paths keep their v6 ids; BGP connections
  name written templates, one "bgp-networks" entry per v6 network; OSPF
  areas, templates, ranges and neighbours name written instances and
  areas, areas on no template are disabled; RIP templates name written
  instances; protocol table references (BGP 0x2c2006, OSPF 0x2c6d0c, RIP
  0x2c750b) resolve, a TE tunnel's VRF (0x2c9d0e) is a written VRF; every
  VPLS interface device holds version-7 settings and every TE tunnel
  device has its tunnel.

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
V7_BFD = "/vorn/store/r5/bfd/cfg"
V7_OSPF_INSTANCE = "/vorn/store/r5/routing/ospf/instance"
V7_OSPF_AREA = "/vorn/store/r5/routing/ospf/area"
V7_OSPF_RANGE = "/vorn/store/r5/routing/ospf/range"
V7_OSPF_IFACE = "/vorn/store/r5/routing/ospf/iface"
V7_OSPF_NEIGHBOR = "/vorn/store/r5/routing/ospf/neighbor"
V7_RIP_INSTANCE = "/vorn/store/r5/routing/rip/inst"
V7_RIP_TMPL = "/vorn/store/r5/routing/rip/ifc-tmpl"
V7_BGP_TMPL = "/vorn/store/r5/routing/ubgp/cfg"
V7_BGP_CONN = "/vorn/store/r5/routing/ubgp/conn"
V7_ADDR4 = "/vorn/store/net/address-list"
V7_ADDR6 = "/vorn/store/net/address-list6"
V7_VPLS = "/vorn/store/r5/mpls/bgpvpls"
V7_RSVP_PATH = "/vorn/store/r5/mpls/rsvp/path"
V7_TE_TUNNEL = "/vorn/store/r5/mpls/rsvp/tun"
MPLS_ORDERED = ["/vorn/store/r5/mpls/ldp/filterin", "/vorn/store/r5/mpls/ldp/filterout",
                "/vorn/store/r5/mpls/iface"]
MPLS_ONE_TO_ONE = [("/vorn/store/mpls/" + a, "/vorn/store/r5/mpls/" + b) for a, b in
                   (("iface", "ldp/iface"), ("libin", "ldp/local"), ("libout", "ldp/remote"),
                    ("peers", "ldp/neigh"), ("filterin", "ldp/filterin"), ("filterout", "ldp/filterout"),
                    ("rsvpiface", "rsvp/iface"), ("rsvppath", "rsvp/path"))]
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


def check_headless_chain(name, recs, problems):
    ids = sorted(recs)
    if not ids:
        return
    if ids != list(range(1, len(ids) + 1)):
        problems.append(f"{name}: ids {ids[:5]}... are not 1..{len(ids)}")
        return
    order, end = _chain(recs, 1)
    if order != ids or end != s.NONE:
        problems.append(f"{name}: chain {order[:5]}... ends at {end}, not 1..{len(ids)}")


def check_bfd(recs, problems):
    if not recs:
        return
    head = recs.get(s.HEAD)
    if head is None:
        problems.append(f"{V7_BFD}: no head")
        return
    ids = sorted(i for i in recs if i != s.HEAD)
    if ids != list(range(1, len(ids) + 1)):
        problems.append(f"{V7_BFD}: ids {ids[:5]}... are not 1..{len(ids)}")
    order, end = _chain(recs, s.u32(head, s.OBJ_NEXT, s.NONE))
    if order != ids or end != s.NONE:
        problems.append(f"{V7_BFD}: chain {order[:5]}... ends at {end}")


def _live(recs):
    return {i: r for i, r in recs.items() if s.u32(r, s.OBJ_GONE, 0) == 0}


def _contiguous(mask):
    inv = ~mask & 0xFFFFFFFF
    return inv & (inv + 1) == 0


def bgp_network_prefix(r):
    """The prefix a v6 BGP network advertises (ipaddress), or None."""
    if s.tid(s.A6, 6) in r:
        return ipaddress.ip_network((r[s.tid(s.A6, 6)], s.u32(r, 7, 0)), strict=False)
    if s.tid(s.U32, 1) not in r and s.tid(s.U32, 2) not in r:
        return None
    a, m = s.u32(r, 1, 0), s.u32(r, 2)
    if m is not None and not _contiguous(m):
        a, m = int.from_bytes(a.to_bytes(4, "big"), "little"), int.from_bytes(m.to_bytes(4, "big"), "little")
    length = 0 if not m else 32 - ((m & -m).bit_length() - 1)
    return ipaddress.ip_network((a, length), strict=False)


def address_list_entries(st):
    """The "bgp-networks" entries of both address lists as networks."""
    out = []
    for p in (V7_ADDR4, V7_ADDR6):
        for r in st.get(p, {}).values():
            if s.string(r, s.OBJ_NAME) != "bgp-networks":
                continue
            if s.tid(s.A6, 6) in r:
                out.append(ipaddress.ip_network((r[s.tid(s.A6, 6)], s.u32(r, 7, 0)), strict=False))
            else:
                out.append(ipaddress.ip_network((s.u32(r, 3, 0), s.u32(r, 4, 0))))
    return out


def check_protocols(get, valid, vrfs, problems):
    check_numbered_chain(V7_OSPF_IFACE, get(V7_OSPF_IFACE), problems)
    check_numbered_chain(V7_RIP_TMPL, get(V7_RIP_TMPL), problems)
    check_bfd(get(V7_BFD), problems)
    for p in MPLS_ORDERED:
        check_headless_chain(p, get(p), problems)

    # RSVP paths keep their ids.
    want = {s.u32(r, s.OBJ_ID, i) for i, r in get("/vorn/store/mpls/rsvppath").items()}
    if set(get(V7_RSVP_PATH)) != want:
        problems.append(f"{V7_RSVP_PATH}: ids {sorted(get(V7_RSVP_PATH))[:5]} are not the v6 ids")
    # One-to-one MPLS sections.
    for v6, v7 in MPLS_ONE_TO_ONE:
        n6 = len([i for i in get(v6) if i != s.HEAD])
        if n6 != len(get(v7)):
            problems.append(f"{v7}: {len(get(v7))} records for {n6} in {v6}")
    nvpls = len(get("/vorn/store/mpls/bgpvpls")) + len(get("/vorn/store/mpls/ciscobgpvpls"))
    if nvpls != len(get(V7_VPLS)):
        problems.append(f"{V7_VPLS}: {len(get(V7_VPLS))} records for {nvpls} v6 VPLS")
    devices = get("/vorn/store/net/devices")
    types = {i: s.u32(r, 0x10001, (i >> 16) & 0xFF) for i, r in devices.items()}
    for i, r in devices.items():
        if types[i] == 47:
            st = s.sub(r, 0x10008) or {}
            if any(s.key_of(t) < 0x10000 for t in st) or s.sub(st, 0x2C9A01) is None:
                problems.append(f"net/devices record {i}: VPLS settings not in version-7 form")
    if sum(1 for t in types.values() if t == 48) != len(get(V7_TE_TUNNEL)):
        problems.append(f"{V7_TE_TUNNEL}: {len(get(V7_TE_TUNNEL))} tunnels for the TE tunnel devices")
    for i, r in get(V7_TE_TUNNEL).items():
        v = s.u32(r, 0x2C9D0E)
        if v is not None and v not in vrfs:
            problems.append(f"{V7_TE_TUNNEL} record {i}: VRF {v} is not written")

    # BGP.
    templates = get(V7_BGP_TMPL)
    if len(templates) != len(_live(get("/vorn/store/bgconf/general"))):
        problems.append(f"{V7_BGP_TMPL}: {len(templates)} templates for "
                        f"{len(_live(get('/vorn/store/bgconf/general')))} instances")
    if len(get(V7_BGP_CONN)) != len(_live(get("/vorn/store/bgconf/peer"))):
        problems.append(f"{V7_BGP_CONN}: {len(get(V7_BGP_CONN))} connections for the v6 peers")
    for i, r in get(V7_BGP_CONN).items():
        for t in r.get(s.tid(s.U32 + s.ARRAY, 0x2C2033), []):
            if t not in templates:
                problems.append(f"{V7_BGP_CONN} record {i}: template {t} is not written")
    for i, r in templates.items():
        t = s.u32(r, 0x2C2006)
        if t is not None and not valid(t):
            problems.append(f"{V7_BGP_TMPL} record {i}: table {t} is not written")
    nets = [bgp_network_prefix(r) for r in _live(get("/vorn/store/bgconf/network")).values()]
    nets = sorted((n for n in nets if n is not None), key=str)
    got = sorted(address_list_entries({p: get(p) for p in (V7_ADDR4, V7_ADDR6)}), key=str)
    if nets != got:
        problems.append(f"bgp-networks: {[str(n) for n in got][:6]} for the v6 networks {[str(n) for n in nets][:6]}")

    # OSPF.
    insts, areas = get(V7_OSPF_INSTANCE), get(V7_OSPF_AREA)
    for i, r in insts.items():
        t = s.u32(r, 0x2C6D0C)
        if t is not None and not valid(t):
            problems.append(f"{V7_OSPF_INSTANCE} record {i}: table {t} is not written")
    for i, r in areas.items():
        if s.u32(r, 0x2C7101) not in insts:
            problems.append(f"{V7_OSPF_AREA} record {i}: instance {s.u32(r, 0x2C7101)} is not written")
    used = set()
    for i, r in get(V7_OSPF_IFACE).items():
        if i == s.HEAD:
            continue
        used.add(s.u32(r, 0x2C7001))
        for k in (0x2C7001, 0x2C700F):
            a = s.u32(r, k)
            if (a is not None or k == 0x2C7001) and a not in areas:
                problems.append(f"{V7_OSPF_IFACE} record {i}: area {a} is not written")
    for i, r in areas.items():
        if i not in used and not s.boolean(r, s.OBJ_DISABLED):
            problems.append(f"{V7_OSPF_AREA} record {i}: on no template but not disabled")
    for p, k in ((V7_OSPF_NEIGHBOR, 0x2C7401), (V7_OSPF_RANGE, 0x2C7201)):
        for i, r in get(p).items():
            if s.u32(r, k) not in areas:
                problems.append(f"{p} record {i}: area {s.u32(r, k)} is not written")

    # RIP.
    rip = get(V7_RIP_INSTANCE)
    for i, r in rip.items():
        t = s.u32(r, 0x2C750B)
        if t is not None and not valid(t):
            problems.append(f"{V7_RIP_INSTANCE} record {i}: table {t} is not written")
    for i, r in get(V7_RIP_TMPL).items():
        n = s.u32(r, 0x2C7601)
        if n is not None and n not in rip:
            problems.append(f"{V7_RIP_TMPL} record {i}: instance {n} is not written")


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
    check_protocols(get, valid, vrfs, problems)
    return problems


if __name__ == "__main__":
    p = check(sys.argv[1])
    for line in p:
        print(line)
    sys.exit(1 if p else 0)
