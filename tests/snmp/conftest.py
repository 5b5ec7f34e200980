"""Fixtures of the SNMP agent's system tests (helpers: snmpagent.py)."""

import pytest

from snmpagent import Agent


@pytest.fixture
def agent(sandbox, netns):
    netns.ip("link", "set", "lo", "up")
    a = Agent(sandbox, netns)
    yield a
    if a.client is not None:
        print("---- agent output ----")
        print(a.log()[-8000:])
