"""Fixtures of the stand-in tests.

Stand-ins touch only the namespaces and roots the tests made: each test
file here ends by checking that every link of the host is still there as
it was (name, index, MTU, up or down) and that the host's /ram holds what
it held.  Links that other suites make meanwhile are not ours to judge,
but none may carry the prefix of the links made here (LINK_PREFIX)."""

import json
import os
import subprocess

import pytest

# Links made by these tests (in their own namespaces) begin with this.
LINK_PREFIX = "si%d" % (os.getpid() % 100000)


def _host_links():
    out = subprocess.run(["ip", "-j", "link", "show"], capture_output=True, text=True,
                         check=True).stdout
    return {l["ifname"]: (l["ifindex"], l.get("mtu"), "UP" in l.get("flags", []))
            for l in json.loads(out)}


def _ram():
    try:
        return sorted(os.listdir("/ram"))
    except FileNotFoundError:
        return None


@pytest.fixture(scope="session", autouse=True)
def host_untouched():
    links, ram = _host_links(), _ram()
    yield
    now = _host_links()
    for name, state in links.items():
        assert now.get(name) == state, "host link %s changed: %r -> %r" % (
            name, state, now.get(name))
    ours = [n for n in now if n.startswith(LINK_PREFIX)]
    assert not ours, "links of these tests in the host's namespace: %r" % ours
    assert _ram() == ram, "the host's /ram changed"


@pytest.fixture
def link_prefix():
    return LINK_PREFIX
