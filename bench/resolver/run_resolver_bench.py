#!/usr/bin/python3
"""Cache-hit rate of the resolver beside dnsmasq and unbound (one thread).

Each server runs in a network namespace of its own, pinned to one core,
and forwards to the same upstream (unbound answering bench.zz from its
local data) in a fourth namespace, each over its own veth pair.  dnsperf
asks each server on its loopback from other cores.  Per round and server:
a warm-up pass over the names (then every question is a cache hit), a
saturating run, a run at a fixed 20,000 queries per second; the servers
take turns within a round and the order alternates between rounds.  The
medians of the rounds and the ratios resolver / peer are printed, with the
unique-name (miss) rate of each server (no aim).

The resolver runs under the real loader; its output goes to a file on
tmpfs (its sandbox under /dev/shm) and its streams of levels 0 and 6 stay
muted (the default log level).

Aims: at least 1.5x dnsmasq's and 1.2x unbound's saturating rate; at
20,000 qps no lost query and a lower average latency than both.

    sudo /usr/bin/python3 bench/resolver/run_resolver_bench.py [BUILD_DIR] [rounds]
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
if len(sys.argv) > 1:
    os.environ["VO_BUILD_DIR"] = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
sys.path.insert(0, os.path.join(SRC, "tests"))
sys.path.insert(0, os.path.join(SRC, "tests", "resolver"))

import votest.sandbox  # noqa: E402
from resolver_util import Resolver, server, write_store_record  # noqa: E402
from votest import BOOL, MSGA, U32, NetNs  # noqa: E402

NAMES = 1000
SERVER_CORE = {"resolver": 2, "dnsmasq": 3, "unbound": 4}
PERF_CORES = "6-9"
UPSTREAM_CORE = 11
RUN_SECONDS = 5


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kw).stdout


class Bench:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vo.rbench.", dir="/dev/shm")
        os.chmod(self.dir, 0o755)
        self.up = NetNs(lo_up=True)
        self.ns = {}
        self.procs = []
        for k, name in enumerate(SERVER_CORE):
            ns = NetNs(lo_up=True)
            a, b = "vb%d" % k, "vu%d" % k
            ns.ip("link", "add", a, "type", "veth", "peer", "name", b, "netns", str(self.up.holder.pid))
            ns.ip("addr", "add", "10.54.%d.1/24" % k, "dev", a)
            ns.ip("link", "set", a, "up")
            self.up.ip("addr", "add", "10.54.%d.2/24" % k, "dev", b)
            self.up.ip("link", "set", b, "up")
            self.ns[name] = (ns, "10.54.%d.2" % k)
        names = os.path.join(self.dir, "names")
        with open(names, "w") as f:
            f.writelines("h%d.bench.zz A\n" % i for i in range(NAMES))
        self.names = names
        self.start_upstream()
        self.start_resolver()
        self.start_dnsmasq()
        self.start_unbound()

    def spawn(self, ns, cmd, core):
        p = subprocess.Popen(ns.prefix() + ["taskset", "-c", str(core)] + cmd,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def unbound_conf(self, path, lines):
        with open(path, "w") as f:
            f.write("\n".join(["server:", "  port: 53", "  do-daemonize: no", '  username: ""',
                               '  chroot: ""', '  pidfile: ""', '  directory: "%s"' % self.dir,
                               "  use-syslog: no", '  module-config: "iterator"',
                               "  num-threads: 1", "  do-ip6: no"] + lines) + "\n")

    def start_upstream(self):
        conf = os.path.join(self.dir, "upstream.conf")
        lines = ["  interface: %s" % addr for _, addr in self.ns.values()]
        lines += ["  access-control: 10.54.0.0/16 allow", '  local-zone: "bench.zz." static',
                  '  local-data: "bench.zz. 3600 SOA ns.bench.zz. h.bench.zz. 1 3600 600 86400 300"',
                  '  local-zone: "r.bench.zz." redirect', '  local-data: "r.bench.zz. 3600 A 10.9.9.9"']
        lines += ['  local-data: "h%d.bench.zz. 3600 A 10.8.%d.%d"' % (i, i // 250, i % 250 + 1)
                  for i in range(NAMES)]
        lines += ["  msg-cache-size: 64m", "  rrset-cache-size: 64m"]
        self.unbound_conf(conf, lines)
        self.spawn(self.up, ["unbound", "-c", conf], UPSTREAM_CORE)

    def start_resolver(self):
        # The sandbox (and with it the resolver's output) on tmpfs.
        real = votest.sandbox.tempfile.mkdtemp
        votest.sandbox.tempfile.mkdtemp = lambda prefix=None, dir=None: real(prefix=prefix, dir=self.dir)
        try:
            sb = votest.sandbox.Sandbox()
        finally:
            votest.sandbox.tempfile.mkdtemp = real
        self.sb = sb
        ns, up = self.ns["resolver"]
        write_store_record(sb, {BOOL(3): True, MSGA(10): [server(up)], U32(4): 4096})
        r = Resolver(sb)
        sb.start(netns=ns)
        r.c = sb.client()
        r.get()
        r.wait_log("run\n")
        pid = r.pid()
        run(["taskset", "-pc", str(SERVER_CORE["resolver"]), str(pid)])
        self.resolver = r

    def start_dnsmasq(self):
        ns, up = self.ns["dnsmasq"]
        self.spawn(ns, ["dnsmasq", "-k", "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces",
                        "--no-resolv", "--no-hosts", "--server=" + up, "--cache-size=10000",
                        "--pid-file="], SERVER_CORE["dnsmasq"])

    def start_unbound(self):
        ns, up = self.ns["unbound"]
        conf = os.path.join(self.dir, "forwarder.conf")
        self.unbound_conf(conf, ["  interface: 127.0.0.1", "  access-control: 127.0.0.0/8 allow",
                                 "  msg-cache-size: 16m", "  rrset-cache-size: 32m",
                                 '  local-zone: "zz." nodefault',
                                 'forward-zone:', '  name: "."', '  forward-addr: %s' % up])
        self.spawn(ns, ["unbound", "-c", conf], SERVER_CORE["unbound"])

    def perf(self, name, *args):
        ns, _ = self.ns[name]
        out = run(ns.prefix() + ["taskset", "-c", PERF_CORES, "dnsperf", "-s", "127.0.0.1",
                                 "-T", "2", "-c", "8"] + list(args))

        def num(label):
            m = re.search(label + r"\s*([0-9.]+)", out)
            return float(m.group(1)) if m else float("nan")
        return {"qps": num(r"Queries per second:"), "lat": num(r"Average Latency \(s\):"),
                "lost": num(r"Queries lost:")}

    def unique_names(self, tag, n=20000):
        path = os.path.join(self.dir, "unique-%s" % tag)
        with open(path, "w") as f:
            f.writelines("u%s-%d.r.bench.zz A\n" % (tag, i) for i in range(n))
        return path

    def close(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.sb.close()
        for ns, _ in self.ns.values():
            ns.close()
        self.up.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    b = Bench()
    try:
        time.sleep(1)
        order = list(SERVER_CORE)
        results = {n: {"hit": [], "fixed": [], "miss": []} for n in order}
        for rnd in range(ROUNDS):
            for name in (order if rnd % 2 == 0 else order[::-1]):
                b.perf(name, "-d", b.names, "-n", "1", "-q", "100")  # warm-up
                results[name]["hit"].append(b.perf(name, "-d", b.names, "-q", "200",
                                                   "-l", str(RUN_SECONDS)))
                results[name]["fixed"].append(b.perf(name, "-d", b.names, "-q", "200", "-Q", "20000",
                                                     "-l", str(RUN_SECONDS)))
                results[name]["miss"].append(b.perf(name, "-d", b.unique_names("%s%d" % (name, rnd)),
                                                    "-n", "1", "-q", "100"))
        med = {n: {k: {f: statistics.median(r[f] for r in v) for f in ("qps", "lat", "lost")}
                   for k, v in results[n].items()} for n in order}
        print("%-9s %12s %14s %10s %12s" % ("server", "hits qps", "lat@20k (us)", "lost@20k",
                                            "misses qps"))
        for n in order:
            m = med[n]
            print("%-9s %12.0f %14.1f %10.0f %12.0f" % (n, m["hit"]["qps"], m["fixed"]["lat"] * 1e6,
                                                       m["fixed"]["lost"], m["miss"]["qps"]))
        r = med["resolver"]
        for peer, aim in (("dnsmasq", 1.5), ("unbound", 1.2)):
            ratio = r["hit"]["qps"] / med[peer]["hit"]["qps"]
            lat = r["fixed"]["lat"] < med[peer]["fixed"]["lat"]
            print("resolver/%s: hits %.2fx (aim %.1fx: %s), lower latency at 20k: %s"
                  % (peer, ratio, aim, "met" if ratio >= aim else "MISSED", "yes" if lat else "NO"))
        print("resolver lost at 20k: %.0f (aim 0)" % r["fixed"]["lost"])
        print("rounds: %d, runs of %d s" % (ROUNDS, RUN_SECONDS))
    finally:
        b.close()


if __name__ == "__main__":
    main()
