#!/usr/bin/python3
"""Throughput of the bandwidth test beside iperf3 on the same veth pair of
the two-router harness, in the same run: bwprobe serving on router B
through its loader, bwclient (the client side on the core library) on A;
iperf3 -s on B, iperf3 -c on A.  MTU 1500 and 9000, both directions, 10 s
each (--seconds to change):

  TCP, 1 connection             against  -P 1
  TCP, the default count (20)   against  -P 20
  UDP, 1472-byte payloads, unlimited       against  -u -b 0 -l 1472
  UDP at 1 Gbit/s (loss)                   against  -u -b 1G -l 1472
  TCP paced at 8 Mbit/s (pacing error)     against  -b 8M

Prints each figure, the ratio ours/iperf3, the loss (ours: of the last
second, as the client's status tells it; so ours only B->A) and CPU seconds
per gigabit
(ours: every bwprobe process of both routers; iperf3: its own report of
both ends).  UDP figures of ours count whole IP packets; they are turned
into payload bits (x 1472/1500) before the comparison.

Run as root from the source tree: bench/bwprobe/run_bwprobe_bench.py
[--build DIR] [--seconds N] [--mtu 1500,9000]."""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests"))
sys.path.insert(0, os.path.join(SRC, "tests", "bwprobe"))


def cpu_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


class CpuWatch:
    """CPU seconds of the bwprobe processes of both routers during a run."""

    def __init__(self, net):
        self.net, self.seen, self.stop = net, {}, threading.Event()
        self.base = {}
        for p in self.pids():
            self.base[p] = cpu_of(p) or 0

    def pids(self):
        out = []
        for sb in (self.net.a, self.net.b):
            exe = os.path.realpath(sb.path("vorn/bin/bwprobe"))
            for p in sb.child_pids():
                try:
                    if os.path.realpath("/proc/%d/exe" % p) == exe:
                        out.append(p)
                except OSError:
                    pass
        # The client's workers run outside the loaders.
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open("/proc/%s/cmdline" % d, "rb") as f:
                        argv = f.read().split(b"\0")
                    if argv[0].endswith(b"/bwprobe") and len(argv) > 6:
                        out.append(int(d))
                except OSError:
                    pass
        return set(out)

    def __enter__(self):
        def loop():
            while not self.stop.is_set():
                for p in self.pids():
                    c = cpu_of(p)
                    if c is not None:
                        self.seen[p] = c
                time.sleep(0.25)
        self.th = threading.Thread(target=loop, daemon=True)
        self.th.start()
        return self

    def __exit__(self, *a):
        self.stop.set()
        self.th.join()

    def seconds(self):
        return sum(c - self.base.get(p, 0) for p, c in self.seen.items())


def iperf(net, seconds, *args):
    srv = subprocess.Popen(net.netns["b"].prefix() + ["iperf3", "-s", "-1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    try:
        r = subprocess.run(net.netns["a"].prefix() + ["iperf3", "-c", net.b.addr, "-t",
                           str(seconds), "-J"] + list(args), capture_output=True, text=True,
                           timeout=seconds + 30)
    finally:
        srv.wait(timeout=10)
    j = json.loads(r.stdout)
    end = j["end"]
    if "-u" in args:
        s = end["sum"]
        bps, lost = s["bits_per_second"], s.get("lost_percent", 0.0)
    else:
        bps, lost = end["sum_received"]["bits_per_second"], 0.0
    cpu = end["cpu_utilization_percent"]
    cpu_s = (cpu["host_total"] + cpu["remote_total"]) / 100 * seconds
    return bps, lost, cpu_s


def ours(bench, seconds, direction, udp=False, **opts):
    with CpuWatch(bench.net) as w:
        client, server, out = bench.run(seconds=seconds, dir=direction, **opts)
    if not client or client.get(20) != 5:
        raise RuntimeError("bwprobe run failed:\n" + out[-3000:])
    # dir is the server's view: "send" means the client receives.
    bps = client[63] if direction == "send" else client[53]
    lost = 0.0
    if udp:
        bps = bps * 1472 / 1500
        if direction == "send" and client.get(72) is not None:
            # Key 72 is the last second's count.
            pkts = client[63] / 8 / 1500
            lost = 100.0 * client[72] / max(pkts, 1)
    return bps, lost, w.seconds()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("VO_BUILD_DIR", os.path.join(SRC, "build")))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--mtu", default="1500,9000")
    a = ap.parse_args()
    os.environ["VO_BUILD_DIR"] = os.path.abspath(a.build)
    from votest import TwoRouters  # noqa: E402
    from runs import Bench  # noqa: E402

    t = a.seconds
    cases = [
        # name, our options, iperf3 arguments, direction of ours (server view)
        ("TCP 1 conn A->B", dict(proto="tcp", conns=1), ["-P", "1"], "recv"),
        ("TCP 1 conn B->A", dict(proto="tcp", conns=1), ["-P", "1", "-R"], "send"),
        ("TCP 20 conns A->B", dict(proto="tcp", conns=20), ["-P", "20"], "recv"),
        ("TCP 20 conns B->A", dict(proto="tcp", conns=20), ["-P", "20", "-R"], "send"),
        ("UDP unlimited A->B", dict(proto="udp", size1=1500), ["-u", "-b", "0", "-l", "1472"], "recv"),
        ("UDP unlimited B->A", dict(proto="udp", size1=1500),
         ["-u", "-b", "0", "-l", "1472", "-R"], "send"),
        ("UDP 1 Gbit/s B->A", dict(proto="udp", size1=1500, server_speed=1000000000),
         ["-u", "-b", "1G", "-l", "1472", "-R"], "send"),
        ("TCP 8 Mbit/s B->A", dict(proto="tcp", server_speed=8000000), ["-b", "8M", "-R"], "send"),
    ]
    print("%-22s %5s %12s %12s %6s %8s %8s %9s %9s" % (
        "case", "mtu", "ours bps", "iperf3 bps", "ratio", "loss us", "loss i3",
        "cpu s/Gb", "i3 s/Gb"))
    for mtu in [int(m) for m in a.mtu.split(",")]:
        net = TwoRouters(mode="netns", mtu=mtu)
        try:
            bench = Bench(net).start()
            for name, opts, iargs, direction in cases:
                udp = opts.get("proto") == "udp"
                o_bps, o_lost, o_cpu = ours(bench, t, direction, udp, **opts)
                i_bps, i_lost, i_cpu = iperf(net, t, *iargs)
                gbit = lambda bps: bps * t / 1e9 or 1
                line = "%-22s %5d %12.4g %12.4g %6.2f %7.2f%% %7.2f%% %9.3f %9.3f" % (
                    name, mtu, o_bps, i_bps, o_bps / i_bps, o_lost, i_lost,
                    o_cpu / gbit(o_bps), i_cpu / gbit(i_bps))
                if "8 Mbit" in name:
                    line += "   pacing error: ours %.2f%%, iperf3 %.2f%%" % (
                        abs(o_bps - 8e6) / 8e6 * 100, abs(i_bps - 8e6) / 8e6 * 100)
                print(line, flush=True)
        finally:
            net.close()


if __name__ == "__main__":
    main()
