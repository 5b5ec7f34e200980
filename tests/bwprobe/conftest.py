"""Fixtures of the bandwidth test's system tests: the real bwprobe (program
29) under the real loader, in a network namespace of its own (root needed:
port 2000 and the namespaces)."""

import os

import pytest

from bw_util import Probe
from votest.fixtures import factory, show_text
from votest import NetNs


@pytest.fixture
def probe(sandbox, request):
    """make(host="::1") -> a Probe in a fresh Sandbox and network namespace
    (loopback up; 127.0.0.2 beside 127.0.0.1 once started), not yet started; the
    program's output is shown when the test fails."""
    if os.geteuid() != 0:
        pytest.skip("a network namespace of its own needs root")
    yield from factory(request, lambda **kw: Probe(sandbox, NetNs(lo_up=True), **kw),
                       lambda p: show_text("bwprobe output (dev/log29)", p.log(), 12000),
                       lambda p: p.close_conns())
