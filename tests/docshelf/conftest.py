"""Fixtures of the file manager's system tests: the real docshelf (program
72) under the real loader, its user root on a tmpfs of a private mount
namespace (root needed)."""

import os

import pytest

from shelf_util import Shelf


@pytest.fixture
def shelf(sandbox, request):
    """make(**kw) -> a Shelf in a fresh Sandbox, not yet started (see
    shelf_util.Shelf); the program's output is shown when the test fails."""
    if os.geteuid() != 0:
        pytest.skip("a private mount namespace needs root")
    made = []

    def make(**kw):
        s = Shelf(sandbox, **kw)
        made.append(s)
        return s
    yield make
    rep = getattr(request.node, "rep_call", None)
    for s in made:
        if rep is not None and rep.failed:
            print("---- docshelf output (dev/log72) ----")
            print(s.log()[-12000:])
        s.close()
