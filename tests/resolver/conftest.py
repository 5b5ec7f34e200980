"""Fixtures of the resolver's system tests: the real resolver (program 53)
started on demand by the real loader under a sandbox root."""

import pytest

from resolver_util import Resolver
from votest import NetNs


@pytest.fixture
def resolver(sandbox, request):
    """A Resolver in a fresh Sandbox and a network namespace of its own
    (loopback only: upstream servers are unreachable), not yet started;
    the resolver's own output is shown when the test fails."""
    r = Resolver(sandbox, NetNs(lo_up=True))
    yield r
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        print("---- resolver output (dev/log53) ----")
        print(r.log()[-12000:])
