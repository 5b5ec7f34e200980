"""The resolver in front of real upstream servers, unbound and dnsmasq,
asked by real clients (dig, kdig): the resolver under the real loader in
one namespace, the upstream in the other of the kit's pair."""

import time

import pytest

from conftest import ROOT, UPSTREAM_ADDR, Pair, start_resolver
from peer_servers import BIG, H1_A, H1_AAAA, PEERS, THREE
from resolver_util import CACHE, client, dig
from votest import BOOL, CMD_GETALL, OBJ_LIST, ok


@pytest.fixture(params=sorted(PEERS))
def peer_world(sandbox, request):
    """(resolver, upstream server, namespace of the resolver)."""
    if not ROOT:
        pytest.skip("needs root for the veth pair")
    pair = Pair()
    peer = PEERS[request.param](pair.up, UPSTREAM_ADDR)
    r = start_resolver(sandbox, pair.ns)
    yield r, peer, pair.ns
    peer.close()
    pair.close()


def kdig(ns, *args):
    return client(ns, "kdig", "@127.0.0.1", "+time=3", "+retry=0", *args)


def test_main_road_cache_and_rotation(peer_world):
    r, peer, ns = peer_world
    assert dig(ns, "h1.bench.zz", "+short").strip() == H1_A
    assert peer.count("h1.bench.zz") == 1
    # Repeats come from the cache: the upstream hears nothing more.
    assert kdig(ns, "h1.bench.zz", "+short").strip() == H1_A
    assert dig(ns, "+tcp", "h1.bench.zz", "+short").strip() == H1_A
    assert peer.count("h1.bench.zz") == 1
    # Three records of one name: each answer starts with another one.
    firsts = [dig(ns, "three.bench.zz", "+short").split() for _ in range(3)]
    assert all(sorted(f) == sorted(THREE) for f in firsts)
    assert len({f[0] for f in firsts}) == 3
    assert peer.count("three.bench.zz") == 1


def test_ipv6_clients_and_tcp_sessions(peer_world):
    r, peer, ns = peer_world
    out = client(ns, "dig", "@::1", "+time=3", "+tries=1", "h1.bench.zz", "AAAA", "+short")
    assert out.strip() == H1_AAAA
    assert kdig(ns, "@::1", "+tcp", "h1.bench.zz", "A", "+short").strip() == H1_A
    out = dig(ns, "+tcp", "+keepopen", "h1.bench.zz", "three.bench.zz", "h1.bench.zz", "AAAA")
    assert out.count("status: NOERROR") == 3 and H1_AAAA in out and THREE[0] in out
    # A large TXT: cut (TC) at packet size 512 over UDP, whole over TCP.
    out = dig(ns, "+noedns", "+ignore", "big.bench.zz", "TXT")
    assert " tc" in out.split("flags:")[1].split(";")[0]
    out = dig(ns, "+tcp", "big.bench.zz", "TXT")
    assert all(s in out for s in BIG)
    assert all(s in kdig(ns, "+tcp", "big.bench.zz", "TXT") for s in BIG)


def test_nxdomain_marks_the_name_and_its_subdomains(peer_world):
    r, peer, ns = peer_world
    assert "status: NXDOMAIN" in dig(ns, "nx.bench.zz")
    assert "status: NXDOMAIN" in kdig(ns, "sub.nx.bench.zz")
    assert peer.count("nx.bench.zz") == 1 and peer.count("sub.nx.bench.zz") == 0
    marks = [m for m in ok(r.c.request(CACHE, CMD_GETALL)).msgs(OBJ_LIST, [])
             if m.get(BOOL(20))]
    assert [m.str(1) for m in marks] == ["nx.bench.zz"]
    # For the SOA's minimum, 300 s, as uptime.
    assert abs(marks[0].u32(4) - (time.clock_gettime(time.CLOCK_MONOTONIC) + 300)) <= 2
