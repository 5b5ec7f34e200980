"""Our VRRP service against keepalived 2.2.7 (the run:
ka_util.election_and_hand_over), version 3 over IPv4 and IPv6 at 10 cs,
and ours as the backup of a keepalived master that is frozen."""

import os
import time

import pytest

from ka_util import KEEPALIVED, VIP, VIP6, Keepalived, election_and_hand_over, ifindex
from votest import wait_for
from vrrp_util import BACKUP, MASTER, Vrrp, config, state_of

V3_IPV4 = (dict(version=3, interval=10), dict(version=3, adv="0.1", auth=""))

ROWS = [
    ("v3 IPv4", *V3_IPV4, {}),
    ("v3 IPv4 no preemption", *V3_IPV4, dict(preempt=False)),
    # Ours lists the link-local address of the virtual MAC too (both
    # routers' VRRP interfaces share it); keepalived is told the same list.
    ("v3 IPv6", dict(version=3, family=2, interval=10),
     dict(version=3, adv="0.1", auth="", vips="fe80::200:5eff:fe00:233/64\n    " + VIP6 + "/64"), {}),
]


@pytest.mark.skipif(not os.path.exists(KEEPALIVED), reason="keepalived is not installed")
@pytest.mark.parametrize("name,ours,theirs,run", ROWS, ids=[r[0] for r in ROWS])
def test_election_preemption_and_shutdown_hand_over(two_routers, name, ours, theirs, run):
    election_and_hand_over(two_routers, ours, theirs, **run)


@pytest.mark.skipif(not os.path.exists(KEEPALIVED), reason="keepalived is not installed")
def test_backup_to_keepalived_and_take_over_after_its_crash(two_routers):
    """keepalived at priority 110 is master; ours stays BACKUP without a
    warning; keepalived frozen (SIGSTOP): ours takes over after the
    master-down time; thawed, keepalived preempts again."""
    net = two_routers(mode="netns", client=True)
    ka = Keepalived(net, dict(version=3, adv="0.1", auth=""), priority=110)
    wait_for(lambda: ka.count("Entering MASTER STATE") >= 1, 15, what="keepalived MASTER")
    v = Vrrp(net.a, links=True)
    v.start(netns=net.netns["a"])
    v.put_addr(1, VIP, 5)
    r = v.add(5, "vr-ka", config(parent=ifindex(net, "a", "eth1"), vrid=51, priority=100,
                                 version=3, interval=10))
    assert not r.is_error, r
    wait_for(lambda: any(state_of(x) == BACKUP for x in v.reports()), 10, what="ours BACKUP")
    time.sleep(6)  # past the first master-down time and its 5 s start allowance
    assert not any(state_of(x) == MASTER for x in v.reports())
    assert "WARNING" not in v.log(), v.log()

    with ka.frozen():
        wait_for(lambda: state_of(v.reports()[-1]) == MASTER, 10, what="ours MASTER")
    wait_for(lambda: state_of(v.reports()[-1]) == BACKUP, 10, what="ours BACKUP again")
    assert "now BACKUP, got higher priority 110 from 10.99.1.2" in v.log() or \
        "got higher priority 110" in net.a.log() + v.log()
