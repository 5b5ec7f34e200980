"""Fixtures of the traffic-flow configuration's system tests (helpers:
flow_util.py)."""

import pytest

from flow_util import Flow
from votest.fixtures import factory, show_text


@pytest.fixture
def make_flow(sandbox, request):
    """make_flow(memory=...) is a Flow in the test's Sandbox, not yet
    started; the program's output and the device calls are shown when the
    test fails."""
    def show(f):
        show_text("flowtally output (dev/log59)", f.log())
        print("---- device calls ----")
        print("\n".join(repr(c) for c in f.dev.calls()[-60:]))
    yield from factory(request, lambda **kw: Flow(sandbox, **kw), show)


@pytest.fixture
def flow(make_flow):
    return make_flow()
