"""Fixtures of the resolver's system tests: the real resolver (program 53)
started on demand by the real loader under a sandbox root."""

import pytest

from resolver_util import Resolver


@pytest.fixture
def resolver(sandbox, request):
    """A Resolver in a fresh Sandbox, not yet started; the resolver's own
    output is shown when the test fails."""
    r = Resolver(sandbox)
    yield r
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        print("---- resolver output (dev/log53) ----")
        print(r.log()[-12000:])
