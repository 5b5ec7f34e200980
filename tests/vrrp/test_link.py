"""Our VRRP service alone in router A's namespace: the VRRP interface the
device makes (a macvlan with the virtual MAC, up only in MASTER, gone
after the removal, with the virtual address the interface manager puts
on it) and the parent's link going down and up (FAIL, then BACKUP), told
by the interface manager from the kernel's link events."""

import subprocess

from votest import ok, wait_for
from vrrp_util import BACKUP, FAIL, MASTER, Vrrp, config, state_of

VIP = "10.99.1.254"


def ip(net, *args):
    return subprocess.run(["ip", "-n", net.ns_name("a")] + list(args), capture_output=True,
                          text=True)


def link(net):
    r = ip(net, "-d", "link", "show", "vrrp0")
    return r.stdout if r.returncode == 0 else None


def ping(net):
    return subprocess.run(["ip", "netns", "exec", net.ns_name("c"), "ping", "-c", "1", "-W", "1",
                           VIP], capture_output=True).returncode == 0


def test_vrrp_interface_and_parent_link(two_routers):
    net = two_routers(mode="netns", client=True)
    v = Vrrp(net.a, links=True)
    v.start(netns=net.netns["a"])
    parent = int(ip(net, "-o", "link", "show", "eth1").stdout.split(":")[0])
    v.put_addr(1, VIP, 5)
    ok(v.add(5, "vr-l", config(parent=parent, vrid=51, priority=255, version=3, interval=10)))
    wait_for(lambda: any(state_of(r) == MASTER for r in v.reports()), 10, what="MASTER")
    wait_for(lambda: link(net) and ",UP" in link(net), 10, what="vrrp0 up")
    d = link(net)
    assert "link/ether 00:00:5e:00:01:33" in d and "macvlan mode bridge" in d
    assert "addrgenmode none" in d

    # The data plane: with the virtual address on vrrp0 and arp_ignore=1 on
    # the parent (and arp_announce=2, so that its own requests do not name
    # the virtual address), the client reaches it through the virtual MAC only.
    subprocess.run(["ip", "netns", "exec", net.ns_name("a"), "sysctl", "-qw",
                    "net.ipv4.conf.eth1.arp_ignore=1", "net.ipv4.conf.eth1.arp_announce=2"],
                   check=True)
    wait_for(lambda: VIP + "/32" in ip(net, "-o", "addr", "show", "dev", "vrrp0").stdout, 10,
             what="the virtual address on vrrp0")
    assert ping(net)
    neigh = subprocess.run(["ip", "-n", net.ns_name("c"), "neigh", "show", VIP],
                           capture_output=True, text=True).stdout
    assert "00:00:5e:00:01:33" in neigh, neigh

    # The parent's link goes down: FAIL, vrrp0 down; up again: BACKUP.
    ip(net, "link", "set", "eth1", "down")
    wait_for(lambda: state_of(v.reports()[-1]) == FAIL, 10, what="FAIL")
    assert "eth1 link DOWN" in v.log()
    assert ",UP" not in link(net).split("\n")[0]
    subprocess.run(["ip", "-n", net.ns_name("c"), "neigh", "flush", "all"])
    assert not ping(net)
    ip(net, "link", "set", "eth1", "up")
    wait_for(lambda: "eth1 link UP" in v.log().split("eth1 link DOWN")[-1], 10, what="link up told")
    wait_for(lambda: state_of(v.reports()[-1]) in (BACKUP, MASTER), 10, what="BACKUP")
    assert "now BACKUP" in v.log().split("now FAIL")[-1]

    ok(v.remove(5, "vr-l"))
    wait_for(lambda: link(net) is None, 10, what="vrrp0 gone")
