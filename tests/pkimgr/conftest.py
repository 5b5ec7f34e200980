"""Fixtures of the certificate manager's system tests (helpers: pkisys.py
beside this file)."""

import pytest

from pkisys import PkiSandbox


@pytest.fixture
def pki(request):
    """pki(seed=..., worker=..., owner=...) makes a PkiSandbox, not yet
    started; each is closed after the test, and its output shown when the
    test failed."""
    made = []

    def make(**kw):
        p = PkiSandbox(**kw)
        made.append(p)
        return p
    yield make
    rep = getattr(request.node, "rep_call", None)
    for p in made:
        if rep is not None and rep.failed:
            print("---- pkimgr log ----")
            print(p.log()[-8000:])
            print("---- loader output ----")
            print(p.sb.log()[-4000:])
        p.close()
