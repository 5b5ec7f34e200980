"""Fixtures of the bandwidth test's system tests: the real bwprobe (program
29) under the real loader, in a network namespace of its own (root needed:
port 2000 and the namespaces)."""

import os

import pytest

from bw_util import Probe
from votest import NetNs


@pytest.fixture
def probe(sandbox, request):
    """make(host="::1") -> a Probe in a fresh Sandbox and network namespace
    (loopback up; 127.0.0.2 beside 127.0.0.1 once started), not yet started; the
    program's output is shown when the test fails."""
    if os.geteuid() != 0:
        pytest.skip("a network namespace of its own needs root")
    made = []

    def make(**kw):
        ns = NetNs(lo_up=True)
        p = Probe(sandbox, ns, **kw)
        made.append(p)
        return p
    yield make
    rep = getattr(request.node, "rep_call", None)
    for p in made:
        if rep is not None and rep.failed:
            print("---- bwprobe output (dev/log29) ----")
            print(p.log()[-12000:])
        p.close_conns()
