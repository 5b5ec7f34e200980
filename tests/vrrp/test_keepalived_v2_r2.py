"""Our VRRP service against keepalived 2.2.7 as router B ("r2"), the
second router of the harness, with keepalived in router A: the run of
test_keepalived_v2.py (ka_util.election_and_hand_over) over its
configurations."""

import os

import pytest

from ka_util import KEEPALIVED, election_and_hand_over
from test_keepalived_v2 import NONE, SIMPLE

ROWS = [
    ("v2 none r2", *NONE),
    ("v2 simple r2", *SIMPLE),
]


@pytest.mark.skipif(not os.path.exists(KEEPALIVED), reason="keepalived is not installed")
@pytest.mark.parametrize("name,ours,theirs", ROWS, ids=[r[0] for r in ROWS])
def test_election_preemption_and_shutdown_hand_over_as_r2(two_routers, name, ours, theirs):
    election_and_hand_over(two_routers, ours, theirs, at="b")
