"""Fixtures of the resolver's system tests: the real resolver (program 53)
started on demand by the real loader under a sandbox root."""

import os

import pytest

from fake_upstream import FakeUpstream
from resolver_util import Resolver, server, write_store_record
from votest import BOOL, MSGA, U32, NetNs
from votest.fixtures import call_failed, show_text


@pytest.fixture
def resolver(sandbox, request):
    """A Resolver in a fresh Sandbox and a network namespace of its own
    (loopback only: upstream servers are unreachable), not yet started;
    the resolver's own output is shown when the test fails."""
    r = Resolver(sandbox, NetNs(lo_up=True))
    yield r
    if call_failed(request):
        show_text("resolver output (dev/log53)", r.log(), 12000)


RESOLVER_ADDR, UPSTREAM_ADDR = "10.53.0.1", "10.53.0.2"

ROOT = os.geteuid() == 0


class Pair:
    """The kit's namespace pair: the resolver's (10.53.0.1) and its
    upstreams' (10.53.0.2) on a veth, each with its own loopback."""

    def __init__(self):
        self.ns = NetNs(lo_up=True)
        self.up = NetNs(lo_up=True)
        self.ns.ip("link", "add", "vr", "type", "veth", "peer", "name", "vu", "netns",
                   str(self.up.holder.pid))
        self.ns.ip("addr", "add", RESOLVER_ADDR + "/24", "dev", "vr")
        self.ns.ip("link", "set", "vr", "up")
        self.up.ip("addr", "add", UPSTREAM_ADDR + "/24", "dev", "vu")
        self.up.ip("link", "set", "vu", "up")

    def close(self):
        self.up.close()
        self.ns.close()


def start_resolver(sandbox, ns, keys=None, env=None):
    """The resolver under the loader in ns, asking UPSTREAM_ADDR, with
    packet size 512 and short timeouts (300 ms a server, 3 s a query)."""
    fields = {BOOL(3): True, MSGA(10): [server(UPSTREAM_ADDR)], U32(9): 512, U32(12): 300,
              U32(13): 3000}
    fields.update(keys or {})
    write_store_record(sandbox, fields)
    r = Resolver(sandbox)
    sandbox.start(netns=ns, env=env)
    r.c = sandbox.client()
    r.get()
    r.wait_log("run\n")
    return r


def _world(sandbox, env=None):
    if not ROOT:
        pytest.skip("needs root for the veth pair")
    pair = Pair()
    up = pair.up.call(lambda: FakeUpstream(UPSTREAM_ADDR))
    r = start_resolver(sandbox, pair.ns, env=env)
    yield r, up, pair.ns
    up.close()
    pair.close()


@pytest.fixture
def world(sandbox):
    """(resolver, upstream, namespace of the resolver): the resolver under
    the real loader in one namespace, its fake upstream in the other."""
    yield from _world(sandbox)


@pytest.fixture
def info_world(sandbox):
    """world, with the resolver's information stream (level 0) shown."""
    yield from _world(sandbox, env={"VO_LOG_LEVEL": "0"})
