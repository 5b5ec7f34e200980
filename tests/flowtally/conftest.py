"""Fixtures of the traffic-flow configuration's system tests (helpers:
flow_util.py)."""

import pytest

from flow_util import Flow


@pytest.fixture
def make_flow(sandbox, request):
    """make_flow(memory=...) is a Flow in the test's Sandbox, not yet
    started; the program's output and the device calls are shown when the
    test fails."""
    made = []

    def make(**kw):
        f = Flow(sandbox, **kw)
        made.append(f)
        return f
    yield make
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        for f in made:
            print("---- flowtally output (dev/log59) ----")
            print(f.log()[-8000:])
            print("---- device calls ----")
            print("\n".join(repr(c) for c in f.dev.calls()[-60:]))


@pytest.fixture
def flow(make_flow):
    return make_flow()
