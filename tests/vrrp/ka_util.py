"""keepalived as the other router of the VRRP tests: its configuration,
the process in router B's namespace, a capture on the client's side of
the segment (dumpcap, read with tshark), and the run most tests share.

One router runs the loader with vrrp in its namespace (router A, "r1",
or router B, "r2"), the other keepalived, with a client namespace on the
same bridge.  The namespaces hold every
address; nothing is routed or linked from the machine's own namespace,
and the harness removes them also after a failure."""

import contextlib
import os
import shutil
import signal
import subprocess
import time

from votest import wait_for
from vrrp_util import BACKUP, MASTER, Vrrp, config, state_of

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
  %(nopreempt)s
  advert_int %(adv)s
  %(auth)s
  virtual_ipaddress {
    %(vips)s
  }
}
"""

class Keepalived:
    """keepalived in router `at`'s namespace; `name` keeps the files of
    one run apart from those of a later one in the same test."""

    def __init__(self, net, kw, priority=90, at="b", preempt=True, name="r2"):
        kw = dict(kw, priority=priority, nopreempt="" if preempt else "nopreempt")
        self.dir = os.path.join(net.dir, "keepalived")
        os.makedirs(self.dir, exist_ok=True)
        conf = os.path.join(self.dir, name + ".conf")
        with open(conf, "w") as f:
            f.write(CONF % dict(kw, vips=kw.get("vips", VIP + "/24")))
        self.logpath = os.path.join(self.dir, name + ".log")
        self.pidfiles = [os.path.join(self.dir, name + s) for s in (".pid", "v.pid")]
        log = open(self.logpath, "ab")
        cmd = ["ip", "netns", "exec", net.ns_name(at), KEEPALIVED, "-n", "-l", "-D", "-P",
               "-f", conf, "-p", self.pidfiles[0], "-r", self.pidfiles[1]]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        net.procs.append(("keepalived", self.proc))

    def pids(self):
        out = []
        for f in self.pidfiles:
            try:
                with open(f) as fh:
                    out.append(int(fh.read().split()[0]))
            except (OSError, ValueError, IndexError):
                pass
        return out

    @contextlib.contextmanager
    def frozen(self):
        """Both processes stopped (SIGSTOP) for the block: a crash that
        leaves nothing behind; they go on after it."""
        for p in self.pids():
            os.kill(p, signal.SIGSTOP)
        try:
            yield
        finally:
            for p in self.pids():
                os.kill(p, signal.SIGCONT)

    def stop(self):
        """SIGTERM (it resigns with priority 0) and waits for the end."""
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)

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


def master_down_s(cfg, priority, start=False):
    """Our master-down time in seconds for config() keywords `cfg` (with
    the 500-tick allowance of the first one after a start)."""
    interval = cfg.get("interval", 100)
    if cfg.get("version", 3) == 2:
        adv, skew = max(100, interval // 100 * 100), (25600 - 100 * priority) >> 8
    else:
        adv, skew = interval, ((256 - priority) * interval) >> 8
    return (3 * adv + skew + (500 if start else 0)) / 100


def election_and_hand_over(two_routers, ours, theirs, at="a", preempt=True):
    """Ours (priority 100) in router `at`, keepalived (90) in the other,
    master first.  With preemption, ours takes over.  Without it
    (preempt=False: ours and keepalived both without), ours stays BACKUP
    past its first master-down time and takes over only when keepalived
    is frozen (SIGSTOP); a keepalived restarted at 110 then stays BACKUP
    to our lower-priority master.  In the end our SIGTERM hands over with
    one priority-0 advertisement, which keepalived says it heard.  The
    client's capture checks our frames (checksums, TTL or hop limit 255,
    IP id 0x1234, the virtual MAC, gratuitous ARP)."""
    net = two_routers(mode="netns", client=True)
    ka_at = "b" if at == "a" else "a"
    ka = Keepalived(net, theirs, at=ka_at)
    wait_for(lambda: ka.count("Entering MASTER STATE") >= 1, 15, what="keepalived MASTER")

    cap = Capture(net)
    backups = ka.count("Entering BACKUP STATE")
    v = Vrrp(net.router(at), links=True)
    v.start(netns=net.netns[at])
    parent = ifindex(net, at, "eth1")
    v.put_addr(1, VIP, 5)
    v6 = ours.get("family") == 2
    if v6:
        # The parent's link-local address (the IPv6 primary) and the address.
        ll = subprocess.run(["ip", "-n", net.ns_name(at), "-6", "-o", "addr", "show", "dev", "eth1",
                             "scope", "link"], capture_output=True, text=True).stdout.split()[3]
        v.put_addr6(2, ll.split("/")[0], parent)
        v.put_addr6(3, VIP6, 5)
    r = v.add(5, "vr-ka", config(parent=parent, vrid=51, priority=100, preempt=preempt, **ours))
    assert not r.is_error, r
    if preempt:
        # Ours preempts the lower priority.
        wait_for(lambda: any(state_of(x) == MASTER for x in v.reports()), 20, what="ours MASTER")
        wait_for(lambda: ka.count("Entering BACKUP STATE") > backups, 10, what="keepalived BACKUP")
    else:
        wait_for(lambda: any(state_of(x) == BACKUP for x in v.reports()), 10, what="ours BACKUP")
        time.sleep(master_down_s(ours, 100, start=True) + 1)
        assert not any(state_of(x) == MASTER for x in v.reports()), v.log()
        assert ka.count("Entering BACKUP STATE") == backups, ka.log()
        # keepalived frozen: ours takes over after its master-down time.
        with ka.frozen():
            wait_for(lambda: state_of(v.reports()[-1]) == MASTER, 10, what="ours MASTER")
        ka.stop()
        # The reverse: a higher-priority keepalived without preemption
        # stays BACKUP to our master.
        ka = Keepalived(net, theirs, priority=110, at=ka_at, preempt=False, name="r2-again")
        wait_for(lambda: ka.count("Entering BACKUP STATE") >= 1, 15, what="keepalived BACKUP")
        time.sleep(master_down_s(ours, 110) + 2)
        assert ka.count("Entering MASTER STATE") == 0, ka.log()
        assert state_of(v.reports()[-1]) == MASTER, v.log()
    assert "WARNING" not in v.log(), v.log()
    # No link is up while BACKUP only: ours holds vrrp0 up as MASTER.
    link = subprocess.run(["ip", "-n", net.ns_name(at), "-d", "link", "show", "vrrp0"],
                          capture_output=True, text=True).stdout
    assert ("00:00:5e:00:02:33" if v6 else OUR_MAC) in link and "macvlan" in link and ",UP" in link, v.log()

    # SIGTERM: a priority-0 advertisement; keepalived takes over.
    masters = ka.count("Entering MASTER STATE")
    os.kill(v.pid(), signal.SIGTERM)
    wait_for(lambda: ka.count("Entering MASTER STATE") > masters, 10, what="keepalived MASTER again")
    assert "priority 0" in ka.log()
    wait_for(lambda: subprocess.run(["ip", "-n", net.ns_name(at), "link", "show", "vrrp0"],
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
        assert secret not in v.log() and secret not in net.router(at).log()


