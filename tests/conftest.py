"""Fixtures of the system tests.  The harness itself is the votest package
beside this file (see tests/README.md); tests import from it, never from
here.  Folders below tests/ may add a conftest.py of their own."""

import os

import pytest

from votest import NetNs, Sandbox, TwoRouters
from votest.fixtures import call_failed as _failed


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def sandbox(request):
    """A fresh Sandbox; the loader's output is shown when the test fails."""
    sb = Sandbox()
    yield sb
    if _failed(request):
        print("---- loader output (%s) ----" % sb.outpath)
        print(sb.log()[-12000:])
    sb.close()


@pytest.fixture
def netns():
    ns = NetNs()
    yield ns
    ns.close()


@pytest.fixture
def two_routers(request):
    """Makes routers A and B on a link: two_routers(mode="fast" or "netns",
    mtu=, client=, dial=, link_policy=) is a votest.TwoRouters, not yet
    started.  Everything it made is removed after the test, which errors
    when something is left; the loaders' and the link's output is shown
    when the test failed."""
    made = []

    def make(**kw):
        if kw.get("mode") == "netns" and os.geteuid() != 0:
            pytest.skip("mode='netns' needs root")
        net = TwoRouters(**kw)
        made.append(net)
        return net
    yield make
    failed = _failed(request)
    errors = []
    for net in made:
        if failed:
            print(net.logs())
        try:
            net.close()
        except AssertionError as e:
            errors.append(str(e))
    if errors:
        pytest.fail("\n".join(errors))
