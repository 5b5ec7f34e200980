"""Our VRRP service against keepalived 2.2.7 (the run:
ka_util.election_and_hand_over), version 2 with no and with simple
authentication."""

import os

import pytest

from ka_util import KEEPALIVED, election_and_hand_over

ROWS = [
    ("v2 none", dict(version=2, interval=100), dict(version=2, adv="1", auth="")),
    ("v2 simple", dict(version=2, interval=100, auth=1, password="pw12345"),
     dict(version=2, adv="1", auth="authentication {\n    auth_type PASS\n    auth_pass pw12345\n  }")),
]


@pytest.mark.skipif(not os.path.exists(KEEPALIVED), reason="keepalived is not installed")
@pytest.mark.parametrize("name,ours,theirs", ROWS, ids=[r[0] for r in ROWS])
def test_election_preemption_and_shutdown_hand_over(two_routers, name, ours, theirs):
    election_and_hand_over(two_routers, ours, theirs)
