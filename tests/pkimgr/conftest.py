"""Fixtures of the certificate manager's system tests (helpers: pkisys.py
beside this file)."""

import pytest

from pkisys import PkiSandbox
from votest.fixtures import factory, show_text


@pytest.fixture
def pki(request):
    """pki(seed=..., worker=..., owner=...) makes a PkiSandbox, not yet
    started; each is closed after the test, and its output shown when the
    test failed."""
    def show(p):
        show_text("pkimgr log", p.log())
        show_text("loader output", p.sb.log(), 4000)
    yield from factory(request, PkiSandbox, show, lambda p: p.close())
