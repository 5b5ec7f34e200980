"""Fixtures of the file manager's system tests: the real docshelf (program
72) under the real loader, its user root on a tmpfs of a private mount
namespace (root needed)."""

import os

import pytest

from shelf_util import Shelf
from votest.fixtures import factory, show_text


@pytest.fixture
def shelf(sandbox, request):
    """make(**kw) -> a Shelf in a fresh Sandbox, not yet started (see
    shelf_util.Shelf); the program's output is shown when the test fails."""
    if os.geteuid() != 0:
        pytest.skip("a private mount namespace needs root")
    yield from factory(request, lambda **kw: Shelf(sandbox, **kw),
                       lambda s: show_text("docshelf output (dev/log72)", s.log(), 12000),
                       lambda s: s.close())
