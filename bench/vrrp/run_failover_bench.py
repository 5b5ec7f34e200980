#!/usr/bin/python3
"""Failover of our VRRP service beside keepalived, in the same run and
topology: two routers (A ours, B keepalived) and a client namespace on
one bridge, a capture on the client.

    VO_BUILD_DIR=build /usr/bin/python3 bench/vrrp/run_failover_bench.py [--runs N] [CELL ...]

Cells: v2 at 1 s with priorities 100 and 90 (hand-over by SIGTERM, by
SIGSTOP, and for ours by removing the instance), v3 IPv4 at 10 cs and v3
IPv6 at 10 cs (SIGTERM and SIGSTOP); each implementation once as the old
master (priority 100) and once as the new one (90).  Protocol failover is
the new master's first advertisement minus the old master's priority-0
advertisement (or its last one, for SIGSTOP), both as the client's
capture saw them.  Per cell: the median and maximum over N runs (default
10) for each implementation as the new master, their ratio, and our
computed time (skew, or 3 intervals plus skew, in ticks of 10 ms).

Data-plane gap (IPv4 cells): the client pings the virtual address every
10 ms (`ping -i 0.01`) across the hand-over; the gap is the longest time
between two replies from one second before the old master's last (or
priority-0) advertisement on.  Our router answers for the address only on
vrrp0 (arp_ignore=1 and arp_announce=2 on its parent), keepalived on its
parent while it is master.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "vrrp"))

from votest import TwoRouters, wait_for  # noqa: E402
from ka_util import VIP, VIP6, Capture, Keepalived, ifindex  # noqa: E402
from vrrp_util import MASTER, Vrrp, config, state_of  # noqa: E402

MODES = {
    "v2": (dict(version=2, interval=100), dict(version=2, adv="1", auth=""), 100),
    "v3": (dict(version=3, interval=10), dict(version=3, adv="0.1", auth=""), 10),
    "v3-ipv6": (dict(version=3, family=2, interval=10),
                dict(version=3, adv="0.1", auth="",
                     vips="fe80::200:5eff:fe00:233/64\n    " + VIP6 + "/64"), 10),
}


def computed(mode, how):
    """Our ticks for the backup at priority 90: the skew, or 3 intervals plus it."""
    ours, _, interval = MODES[mode]
    skew = (25600 - 100 * 90) >> 8 if ours["version"] == 2 else ((256 - 90) * interval) >> 8
    return (skew if how != "stop" else 3 * interval + skew) * 10


class Ping:
    """ping -i 0.01 -D from the client to `addr`; the times of the replies."""

    def __init__(self, net, addr):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", net.ns_name("c"), "ping", "-n", "-D", "-i", "0.01", "-W", "1", addr],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        net.procs.append(("ping", self.proc))

    def replies(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=10)
        return [float(line[1:line.index("]")]) for line in out.splitlines()
                if line.startswith("[") and "bytes from" in line]


def gap_ms(replies, since):
    """The longest time without a reply from `since` on, in ms."""
    times = [t for t in replies if t >= since]
    return max((b - a for a, b in zip(times, times[1:])), default=float("nan")) * 1000


def run_once(mode, how, old):
    """One hand-over; the failover and the data-plane gap (nan for IPv6) in ms."""
    ours_cfg, ka_cfg, _ = MODES[mode]
    net = TwoRouters(mode="netns", client=True)
    try:
        cap = Capture(net)
        ka = Keepalived(net, ka_cfg, priority=90 if old == "ours" else 100)
        v = Vrrp(net.a, links=True)
        v.start(netns=net.netns["a"])
        subprocess.run(["ip", "netns", "exec", net.ns_name("a"), "sysctl", "-qw",
                        "net.ipv4.conf.eth1.arp_ignore=1", "net.ipv4.conf.eth1.arp_announce=2"],
                       check=True)
        parent = ifindex(net, "a", "eth1")
        v.put_addr(1, VIP, 5)
        if ours_cfg.get("family") == 2:
            ll = subprocess.run(["ip", "-n", net.ns_name("a"), "-6", "-o", "addr", "show", "dev",
                                 "eth1", "scope", "link"], capture_output=True,
                                text=True).stdout.split()[3]
            v.put_addr6(2, ll.split("/")[0], parent)
            v.put_addr6(3, VIP6, 5)
        prio = 100 if old == "ours" else 90
        r = v.add(5, "vr", config(parent=parent, vrid=51, priority=prio, **ours_cfg))
        assert not r.is_error, r
        ping = None
        if old == "ours":
            wait_for(lambda: any(state_of(x) == MASTER for x in v.reports()), 30, what="ours MASTER")
            if ours_cfg.get("family") != 2:
                ping = Ping(net, VIP)
            time.sleep(1)
            if how == "term":
                os.kill(v.pid(), signal.SIGTERM)
            elif how == "stop":
                os.kill(v.pid(), signal.SIGSTOP)
            else:
                v.remove(5)
            wait_for(lambda: ka.count("Entering MASTER STATE") >= 2 or
                     (ka.count("Entering MASTER STATE") >= 1 and "Entering BACKUP" in ka.log()
                      and ka.log().rfind("Entering MASTER") > ka.log().rfind("Entering BACKUP")),
                     15, what="keepalived MASTER")
        else:
            wait_for(lambda: ka.count("Entering MASTER STATE") >= 1, 30, what="keepalived MASTER")
            if ours_cfg.get("family") != 2:
                ping = Ping(net, VIP)
            time.sleep(1)
            if how == "term":
                os.kill(ka.pids()[0], signal.SIGTERM)  # the parent: its child says priority 0
            else:
                for p in ka.pids():
                    os.kill(p, signal.SIGSTOP)
            wait_for(lambda: any(state_of(x) == MASTER for x in v.reports()), 15, what="ours MASTER")
        time.sleep(0.5)
        replies = ping.replies() if ping else []
        rows = cap.fields("vrrp", "frame.time_epoch", "eth.src", "vrrp.prio")
        events = [(float(t), src, int(p)) for t, src, p in rows]
        mine = "00:00:5e:00:%02x:33" % (2 if ours_cfg.get("family") == 2 else 1)
        is_old = (lambda s: s == mine) if old == "ours" else (lambda s: s != mine)
        if how == "stop":
            # The new master's first advertisement after the old one's last.
            t_old = t_new = None
            for t, s, p in events:
                if is_old(s):
                    t_old = t
                elif p > 0 and t_old is not None and t - t_old > 3 * MODES[mode][2] / 100:
                    t_new = t
                    break
            assert t_new is not None, "no take-over seen"
        else:
            t_old = next(t for t, s, p in events if is_old(s) and p == 0)
            t_new = next(t for t, s, p in events if not is_old(s) and p > 0 and t > t_old)
        if how == "stop" and old == "ours":
            os.kill(v.pid(), signal.SIGCONT)
        if how == "stop" and old != "ours":
            for p in ka.pids():
                os.kill(p, signal.SIGCONT)
        return (t_new - t_old) * 1000, gap_ms(replies, t_old - 1) if ping else float("nan")
    finally:
        net.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("cells", nargs="*", default=["v2:term", "v2:stop", "v2:remove", "v3:term",
                                                 "v3:stop", "v3-ipv6:term", "v3-ipv6:stop"])
    a = ap.parse_args()
    print("%-14s %-10s %8s %8s %8s %8s %7s %9s %9s %9s %9s %9s" % (
        "cell", "", "ours med", "ours max", "ka med", "ka max", "ratio", "computed",
        "gap ours", "max", "gap ka", "max"))
    nan = float("nan")

    def med(xs):
        xs = [x for x in xs if x == x]
        return statistics.median(xs) if xs else nan

    def top(xs):
        xs = [x for x in xs if x == x]
        return max(xs) if xs else nan

    for cell in a.cells:
        mode, how = cell.split(":")
        # New master ours: keepalived is the old one, and the other way round.
        ours_new = [run_once(mode, how, "keepalived") for _ in range(a.runs)] if how != "remove" else []
        ka_new = [run_once(mode, how, "ours") for _ in range(a.runs)]
        of, og = [r[0] for r in ours_new], [r[1] for r in ours_new]
        kf, kg = [r[0] for r in ka_new], [r[1] for r in ka_new]
        print("%-14s %-10s %8.1f %8.1f %8.1f %8.1f %7.3f %9d %9.1f %9.1f %9.1f %9.1f" % (
            cell, "ms", med(of), top(of), med(kf), top(kf), med(of) / med(kf),
            computed(mode, how), med(og), top(og), med(kg), top(kg)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
