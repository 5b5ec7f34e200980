"""Fixtures of the system tests.  The harness itself is the votest package
beside this file (see tests/README.md); tests import from it, never from
here.  Folders below tests/ may add a conftest.py of their own."""

import pytest

from votest import NetNs, Sandbox


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


def _failed(request):
    """True when the test's call phase failed (for fixtures that show
    output then)."""
    rep = getattr(request.node, "rep_call", None)
    return rep is not None and rep.failed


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
