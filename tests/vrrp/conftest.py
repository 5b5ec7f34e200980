"""Fixtures of the VRRP service's system tests (helpers: vrrp_util.py)."""

import pytest

from vrrp_util import Vrrp
from votest.fixtures import factory, show_text


@pytest.fixture
def make_vrrp(sandbox, request):
    """make_vrrp(objects=..., addrs=...) is a Vrrp in the test's Sandbox,
    not yet started; its output, the device calls and the reports are shown
    when the test fails."""
    def show(v):
        show_text("vrrp output (dev/log62)", v.log())
        print("---- /dev/vrrp calls ----")
        print("\n".join(repr(c) for c in v.dev.calls()[-40:]))
        print("---- interface manager records ----")
        print("\n".join(repr(r) for r in v.im.records()[-40:]))
    yield from factory(request, lambda **kw: Vrrp(sandbox, **kw), show)
