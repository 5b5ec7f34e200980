"""Fixtures of the VRRP service's system tests (helpers: vrrp_util.py)."""

import pytest

from vrrp_util import Vrrp


@pytest.fixture
def make_vrrp(sandbox, request):
    """make_vrrp(objects=..., addrs=...) is a Vrrp in the test's Sandbox,
    not yet started; its output, the device calls and the reports are shown
    when the test fails."""
    made = []

    def make(**kw):
        v = Vrrp(sandbox, **kw)
        made.append(v)
        return v
    yield make
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        for v in made:
            print("---- vrrp output (dev/log62) ----")
            print(v.log()[-8000:])
            print("---- /dev/vrrp calls ----")
            print("\n".join(repr(c) for c in v.dev.calls()[-40:]))
            print("---- interface manager records ----")
            print("\n".join(repr(r) for r in v.im.records()[-40:]))
