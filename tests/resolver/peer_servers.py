"""Real DNS servers as the resolver's upstream in the tests (test tooling):
unbound and dnsmasq, each started in the upstream namespace on one address
with the same small zone, bench.zz, and counting the questions they get
from their own query logs."""

import os
import re
import subprocess
import tempfile
import time

ZONE = "bench.zz"
SOA_TEXT = "ns.bench.zz. h.bench.zz. 1 3600 600 86400 300"
THREE = ["10.9.0.1", "10.9.0.2", "10.9.0.3"]
H1_A, H1_AAAA = "10.9.1.1", "2001:db8::1"
# A TXT record over 512 bytes: 20 strings of 40 bytes.
BIG = ["s%02d" % i + "x" * 37 for i in range(20)]


class Peer:
    """One server process in the namespace `ns` on `addr` port 53."""

    kind = None

    def __init__(self, ns, addr):
        self.dir = tempfile.mkdtemp(prefix="vo.peer.")
        os.chmod(self.dir, 0o755)  # read by the server after it dropped root
        self.addr = addr
        self.log_path = os.path.join(self.dir, "queries.log")
        open(self.log_path, "w").close()
        self.proc = subprocess.Popen(ns.prefix() + self.command(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not self.started():
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("%s did not start" % self.kind)
            time.sleep(0.05)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def count(self, name):
        """How many questions for the name (any type) the server got."""
        return len(re.findall(self.pattern(name.rstrip(".")), self.log()))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Unbound(Peer):
    kind = "unbound"

    def command(self):
        data = ['"%s. 3600 SOA %s"' % (ZONE, SOA_TEXT)]
        data += ['"three.%s. 300 A %s"' % (ZONE, a) for a in THREE]
        data += ['"h1.%s. 300 A %s"' % (ZONE, H1_A), '"h1.%s. 300 AAAA %s"' % (ZONE, H1_AAAA)]
        data.append("'big.%s. 300 TXT %s'" % (ZONE, " ".join('"%s"' % s for s in BIG)))
        conf = "\n".join([
            "server:",
            "  interface: %s" % self.addr, "  port: 53",
            "  access-control: 0.0.0.0/0 allow",
            "  do-daemonize: no", '  username: ""', '  chroot: ""',
            '  directory: "%s"' % self.dir, '  pidfile: ""',
            "  use-syslog: no", '  logfile: "%s"' % self.log_path,
            "  log-queries: yes", "  verbosity: 1",
            '  module-config: "iterator"', "  num-threads: 1", "  do-ip6: no",
            '  local-zone: "%s." static' % ZONE,
        ] + ["  local-data: %s" % d for d in data] + ["remote-control:", "  control-enable: no", ""])
        path = os.path.join(self.dir, "unbound.conf")
        with open(path, "w") as f:
            f.write(conf)
        return ["unbound", "-c", path]

    def started(self):
        return "start of service" in self.log()

    def pattern(self, name):
        return r"info: \S+ %s\. \S+ IN" % re.escape(name)


class Dnsmasq(Peer):
    kind = "dnsmasq"

    def command(self):
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            for a in THREE:
                f.write("%s three.%s\n" % (a, ZONE))
            f.write("%s h1.%s\n%s h1.%s\n" % (H1_A, ZONE, H1_AAAA, ZONE))
        return ["dnsmasq", "-k", "--port=53", "--listen-address=" + self.addr, "--bind-interfaces",
                "--no-resolv", "--no-hosts", "--addn-hosts=" + hosts, "--pid-file=",
                "--log-queries", "--log-facility=" + self.log_path,
                "--local=/%s/" % ZONE, "--auth-zone=" + ZONE,
                "--auth-server=ns.%s,%s" % (ZONE, self.addr),
                "--auth-soa=1,h.%s,3600,600,86400" % ZONE, "--auth-ttl=300", "--neg-ttl=300",
                "--txt-record=big.%s,%s" % (ZONE, ",".join('"%s"' % s for s in BIG))]

    def started(self):
        return "started, version" in self.log()

    def pattern(self, name):
        return r"(?:query|auth)\[\S+\] %s from" % re.escape(name)


PEERS = {"unbound": Unbound, "dnsmasq": Dnsmasq}
