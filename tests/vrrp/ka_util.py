"""keepalived as the other router of the VRRP tests: its configuration,
the process in router B's namespace, a capture on the client's side of
the segment (dumpcap, read with tshark), and the run most tests share.

Router A runs the loader with vrrp in its namespace, router B keepalived,
with a client namespace on the same bridge.  The namespaces hold every
address; nothing is routed or linked from the machine's own namespace,
and the harness removes them also after a failure."""

import os
import shutil
import signal
import subprocess
import time

from votest import wait_for
from vrrp_util import MASTER, Vrrp, config, state_of

KEEPALIVED = shutil.which("keepalived") or "/usr/sbin/keepalived"
TSHARK = shutil.which("tshark") or "/usr/bin/tshark"
DUMPCAP = shutil.which("dumpcap") or "/usr/bin/dumpcap"
OUR_MAC = "00:00:5e:00:01:33"
VIP = "10.99.1.254"
VIP6 = "2001:db8:1::254"

CONF = """global_defs {
  router_id r2
  vrrp_version %(version)d
}
vrrp_instance VI {
  state BACKUP
  interface eth1
  virtual_router_id 51
  priority %(priority)d
  advert_int %(adv)s
  %(auth)s
  virtual_ipaddress {
    %(vips)s
  }
}
"""

class Keepalived:
    def __init__(self, net, kw, priority=90):
        kw = dict(kw, priority=priority)
        self.dir = os.path.join(net.dir, "keepalived")
        os.makedirs(self.dir, exist_ok=True)
        conf = os.path.join(self.dir, "r2.conf")
        with open(conf, "w") as f:
            f.write(CONF % dict(kw, vips=kw.get("vips", VIP + "/24")))
        self.logpath = os.path.join(self.dir, "r2.log")
        log = open(self.logpath, "ab")
        cmd = ["ip", "netns", "exec", net.ns_name("b"), KEEPALIVED, "-n", "-l", "-D", "-P",
               "-f", conf, "-p", os.path.join(self.dir, "r2.pid"),
               "-r", os.path.join(self.dir, "r2v.pid")]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        net.procs.append(("keepalived", self.proc))

    def pids(self):
        out = []
        for f in ("r2.pid", "r2v.pid"):
            try:
                with open(os.path.join(self.dir, f)) as fh:
                    out.append(int(fh.read().split()[0]))
            except (OSError, ValueError, IndexError):
                pass
        return out

    def log(self):
        with open(self.logpath, errors="replace") as f:
            return f.read()

    def count(self, text):
        return self.log().count(text)


class Capture:
    """tshark on the client's side of the segment."""

    def __init__(self, net):
        self.path = os.path.join(net.dir, "cl.pcap")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", net.ns_name("c"), DUMPCAP, "-q", "-i", "eth0", "-w", self.path,
             "-f", "arp or ip proto 112 or ip6 proto 112"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        net.procs.append(("tshark", self.proc))
        wait_for(lambda: os.path.exists(self.path), 10, what="the capture")
        time.sleep(0.5)

    def fields(self, filt, *names):
        """One tuple of the fields per packet that matches the display filter."""
        if self.proc.poll() is None:
            time.sleep(0.3)
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(10)
        out = subprocess.run([TSHARK, "-r", self.path, "-o", "ip.check_checksum:TRUE",
                              "-Y", filt, "-T", "fields"] + sum((["-e", n] for n in names), []),
                             capture_output=True, text=True, check=True).stdout
        return [tuple(line.split("\t")) for line in out.splitlines() if line]


def ifindex(net, r, dev):
    out = subprocess.run(["ip", "-n", net.ns_name(r), "-o", "link", "show", dev],
                         capture_output=True, text=True, check=True).stdout
    return int(out.split(":")[0])



def election_and_hand_over(two_routers, ours, theirs):
    """keepalived (priority 90) is master first; ours (100) takes over by
    preemption; our SIGTERM hands over with one priority-0 advertisement,
    which keepalived says it heard.  The client's capture checks our frames
    (checksums, TTL or hop limit 255, IP id 0x1234, the virtual MAC,
    gratuitous ARP)."""
    net = two_routers(mode="netns", client=True)
    ka = Keepalived(net, theirs)
    wait_for(lambda: ka.count("Entering MASTER STATE") >= 1, 15, what="keepalived MASTER")

    cap = Capture(net)
    backups = ka.count("Entering BACKUP STATE")
    v = Vrrp(net.a, links=True)
    v.start(netns=net.netns["a"])
    parent = ifindex(net, "a", "eth1")
    v.put_addr(1, VIP, 5)
    v6 = ours.get("family") == 2
    if v6:
        # The parent's link-local address (the IPv6 primary) and the address.
        ll = subprocess.run(["ip", "-n", net.ns_name("a"), "-6", "-o", "addr", "show", "dev", "eth1",
                             "scope", "link"], capture_output=True, text=True).stdout.split()[3]
        v.put_addr6(2, ll.split("/")[0], parent)
        v.put_addr6(3, VIP6, 5)
    r = v.add(5, "vr-ka", config(parent=parent, vrid=51, priority=100, **ours))
    assert not r.is_error, r
    # Ours preempts the lower priority.
    wait_for(lambda: any(state_of(x) == MASTER for x in v.reports()), 20, what="ours MASTER")
    wait_for(lambda: ka.count("Entering BACKUP STATE") > backups, 10, what="keepalived BACKUP")
    assert "WARNING" not in v.log(), v.log()
    # No link is up while BACKUP only: ours holds vrrp0 up as MASTER.
    link = subprocess.run(["ip", "-n", net.ns_name("a"), "-d", "link", "show", "vrrp0"],
                          capture_output=True, text=True).stdout
    assert ("00:00:5e:00:02:33" if v6 else OUR_MAC) in link and "macvlan" in link and ",UP" in link, v.log()

    # SIGTERM: a priority-0 advertisement; keepalived takes over.
    masters = ka.count("Entering MASTER STATE")
    os.kill(v.pid(), signal.SIGTERM)
    wait_for(lambda: ka.count("Entering MASTER STATE") > masters, 10, what="keepalived MASTER again")
    assert "priority 0" in ka.log()
    wait_for(lambda: subprocess.run(["ip", "-n", net.ns_name("a"), "link", "show", "vrrp0"],
                                    capture_output=True).returncode != 0, 10, what="vrrp0 gone")
    # What the client saw of ours: good checksums, TTL 255, IP id 0x1234,
    # the virtual MAC, gratuitous ARP from it, the priority-0 at the end.
    if v6:
        adverts = cap.fields("eth.src == 00:00:5e:00:02:33 && vrrp", "vrrp.checksum.status",
                             "ipv6.hlim", "vrrp.prio")
        assert adverts and {a[:2] for a in adverts} <= {("2", "255"), ("1", "255")}, adverts
        assert adverts[-1][2] == "0"
        return
    adverts = cap.fields("eth.src == %s && vrrp" % OUR_MAC, "ip.checksum.status",
                         "vrrp.checksum.status", "ip.ttl", "ip.id", "vrrp.prio")
    assert adverts, "no advertisement of ours: %s" % cap.fields("frame", "frame.time_relative", "eth.src", "eth.type")[-30:]
    assert {a[:4] for a in adverts} == {("2", "2", "255", "0x1234")} or \
        {a[:4] for a in adverts} == {("1", "1", "255", "0x1234")}, adverts
    assert adverts[-1][4] == "0"
    arps = cap.fields("eth.src == %s && arp" % OUR_MAC, "arp.isgratuitous", "arp.src.proto_ipv4")
    assert arps and set(arps) == {("1", VIP)}, arps
    if ours.get("password"):
        secret = ours["password"]
        assert secret not in v.log() and secret not in net.a.log()


