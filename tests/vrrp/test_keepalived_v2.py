"""Our VRRP service against keepalived 2.2.7 (the run:
ka_util.election_and_hand_over), version 2 with no and with simple
authentication, ours as router A ("r1"), with preemption and without.
Ours as router B ("r2"): test_keepalived_v2_r2.py, the same run over the
same configurations (a file of its own so that the two run side by
side)."""

import os

import pytest

from ka_util import KEEPALIVED, election_and_hand_over

NONE = (dict(version=2, interval=100), dict(version=2, adv="1", auth=""))
SIMPLE = (dict(version=2, interval=100, auth=1, password="pw12345"),
          dict(version=2, adv="1", auth="authentication {\n    auth_type PASS\n    auth_pass pw12345\n  }"))

ROWS = [
    ("v2 none", *NONE, {}),
    ("v2 simple", *SIMPLE, {}),
    ("v2 none no preemption", *NONE, dict(preempt=False)),
]


@pytest.mark.skipif(not os.path.exists(KEEPALIVED), reason="keepalived is not installed")
@pytest.mark.parametrize("name,ours,theirs,run", ROWS, ids=[r[0] for r in ROWS])
def test_election_preemption_and_shutdown_hand_over(two_routers, name, ours, theirs, run):
    election_and_hand_over(two_routers, ours, theirs, **run)
