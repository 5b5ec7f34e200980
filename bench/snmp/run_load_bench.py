#!/usr/bin/python3
"""Requests per second of our agent against Debian's snmpd, one after the
other in one network namespace on 127.0.0.1:161, same community, logging
off, pinned cores (agent and snmpd on CPU_AGENT, the load tool on
CPU_CLIENT, our loader and stand-in on CPU_BUS).

    bench/snmp/run_load_bench.py [BUILD_DIR] [--runs N] [--seconds S] [--count C]

Cases (each at windows 1 and 32, runs interleaved A B A B ...):
    constant   our test plug-in's constant scalar   vs snmpd's sysDescr.0
    bus-fed    a scalar read from the system stand-in through the reply
               cache                                 vs snmpd's sysUpTime.0
Prints the median (min, max) of each, the CPU seconds per 10,000 requests
of each process, and the ratios at window 32 (aim: 1.5 for the constant,
1.2 for the bus-fed scalar).  Needs root (a network namespace), snmpd and
a release build (make build)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(SOURCE, "tests"), os.path.join(SOURCE, "tests", "snmp")]

CPU_AGENT, CPU_CLIENT, CPU_BUS = "2", "4", "6"
BASE = "1.3.6.1.4.1.99999"
CASES = [("constant", BASE + ".1.0", "1.3.6.1.2.1.1.1.0"),
         ("bus-fed", BASE + ".6.0", "1.3.6.1.2.1.1.3.0")]
WINDOWS = [1, 32]


def parse(line):
    out = {}
    for part in line.split():
        k, _, v = part.partition("=")
        out[k] = float(v)
    return out


class Ours:
    def __init__(self, ns):
        from votest import BOOL, U32, Sandbox, StandinFixture, add_standin, ok, wait_for
        from snmpagent import Agent
        self.sb = Sandbox()
        self.agent = Agent(self.sb, ns)
        add_standin(self.sb, "system", StandinFixture().holder(2, {U32(1): 4242}))
        self.agent.install_plugin("testplugin", "snmp_testplugin.so")
        env = {"VO_SNMP_TEST_MIB": "1", "VO_SNMP_TEST_BUSFED": "1", "VO_LOG_MUTE": "34,35"}
        self.sb.start(netns=ns, env=env, prefix=("taskset", "-c", CPU_BUS))
        self.agent.client = self.sb.client(name="front")
        ok(self.agent.set({BOOL(1): True}))
        wait_for(self.agent.serving_161, what="serving")
        self.agent_pid = self.agent.pids()[0]
        subprocess.run(["taskset", "-p", "-c", CPU_AGENT, str(self.agent_pid)],
                       check=True, capture_output=True)
        self.pids = [self.agent_pid, self.sb.proc.pid] + [
            p for p in self.sb.child_pids() if p != self.agent_pid]

    def stop(self):
        self.sb.netns = None  # the namespace outlives this side
        self.sb.close()
        port_free(self.agent.ns)


def port_free(ns):
    """Waits until nothing listens on UDP 161 in the namespace."""
    deadline = time.time() + 20
    while ":161 " in subprocess.run(ns.prefix() + ["ss", "-lunH"], capture_output=True,
                                     text=True).stdout:
        if time.time() > deadline:
            raise SystemExit("UDP 161 still in use")
        time.sleep(0.1)


class Snmpd:
    def __init__(self, ns):
        self.ns = ns
        self.dir = tempfile.mkdtemp(prefix="vobench-snmpd.")
        conf = os.path.join(self.dir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write("agentAddress udp:127.0.0.1:161\nrocommunity public 127.0.0.1\n")
        env = dict(os.environ, SNMP_PERSISTENT_DIR=self.dir, MIBS="")
        self.proc = subprocess.Popen(
            ns.prefix() + ["taskset", "-c", CPU_AGENT, "snmpd", "-f", "-Lf", "/dev/null", "-C",
                           "-c", conf],
            env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "err"), "w"))
        deadline = time.time() + 20
        while subprocess.run(ns.prefix() + ["snmpget", "-v2c", "-c", "public", "-m", "", "-r", "0",
                                            "-t", "1", "127.0.0.1", "1.3.6.1.2.1.1.1.0"],
                             capture_output=True).returncode != 0:
            if time.time() > deadline or self.proc.poll() is not None:
                with open(os.path.join(self.dir, "err")) as f:
                    raise SystemExit("snmpd did not start: " + f.read()[-2000:])
        self.pids = [self.proc.pid]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        port_free(self.ns)


def load(ns, tool, oid, window, args, pids):
    cmd = ns.prefix() + ["taskset", "-c", CPU_CLIENT, tool, "127.0.0.1", "161", "public", oid,
                         str(window), str(args.count), str(args.seconds)] + [str(p) for p in pids]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + 60)
    if r.returncode != 0:
        raise SystemExit("load tool failed: " + r.stderr)
    return parse(r.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--count", type=int, default=200000)
    args = ap.parse_args()
    os.environ["VO_BUILD_DIR"] = os.path.abspath(args.build)
    os.environ.setdefault("VO_SOURCE_DIR", SOURCE)
    tool = os.path.join(args.build, "bench", "snmp", "snmp_load_bench")
    if not os.access(tool, os.X_OK):
        raise SystemExit("missing %s (build first)" % tool)
    if shutil.which("snmpd") is None:
        raise SystemExit("snmpd is not installed")
    from votest import NetNs
    ns = NetNs()
    try:
        ns.ip("link", "set", "lo", "up")
        results = {}
        for run in range(args.runs + 1):  # the first is a warm-up
            for side, make in (("ours", Ours), ("snmpd", Snmpd)):
                agent = make(ns)
                try:
                    for name, our_oid, their_oid in CASES:
                        for w in WINDOWS:
                            r = load(ns, tool, our_oid if side == "ours" else their_oid, w, args,
                                     agent.pids)
                            if run:
                                results.setdefault((name, w, side), []).append(r)
                finally:
                    agent.stop()
        for name, _, _ in CASES:
            for w in WINDOWS:
                for side in ("ours", "snmpd"):
                    rs = results[(name, w, side)]
                    rates = [r["rate"] for r in rs]
                    cpu = statistics.median(sum(v for k, v in r.items() if k.startswith("cpu_per_10k"))
                                            for r in rs)
                    print("%-8s W=%-2d %-5s rate %8.0f/s (min %.0f, max %.0f)  p50 %5.0f us  "
                          "p99 %6.0f us  timeouts %d  errors %d  cpu/10k %.3f s (client %.3f s)"
                          % (name, w, side, statistics.median(rates), min(rates), max(rates),
                             statistics.median(r["p50_us"] for r in rs),
                             statistics.median(r["p99_us"] for r in rs),
                             sum(r["timeouts"] for r in rs), sum(r["errors"] for r in rs), cpu,
                             statistics.median(r["client_cpu_per_10k"] for r in rs)))
        for name, aim in (("constant", 1.5), ("bus-fed", 1.2)):
            ours = statistics.median(r["rate"] for r in results[(name, 32, "ours")])
            theirs = statistics.median(r["rate"] for r in results[(name, 32, "snmpd")])
            print("ratio %-8s W=32: %.2f (aim %.1f)" % (name, ours / theirs, aim))
    finally:
        ns.close()


if __name__ == "__main__":
    main()
