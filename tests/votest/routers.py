"""Two routers on a link: two sandboxes, two real loaders, and a wire.

``TwoRouters`` makes routers A and B (``net.a``, ``net.b``, each a
votest.Sandbox with its own root, /ram/vornsock and stores) and joins them
with the relay of votest.link: it dials one loader's TCP port 3986 and is
a local client of the other, so a client on A reaches program [40, 1] on
B at ``net.to_b(40, 1)`` and a client on B reaches A's at
``net.to_a(40, 1)``.  Two modes:

``fast``    both loaders on one loopback, 127.0.0.1, in one network
            namespace of the harness (a single unshare, no links).  The
            loader always listens on port 3986 of every address, so only
            the dialled router has the option package; the other one has
            no TCP listener and the two never clash.  No faults.
``netns``   each router in a network namespace of its own with eth0 on a
            veth pair into a switch namespace, where a bridge joins them
            (10.99.0.1 and 10.99.0.2, MTU settable).  Both loaders have the
            option package and run with VO_NETNS=1; the relay runs in the
            dialling router's namespace and crosses the link.  With
            client=True a second segment: eth1 of both routers (10.99.1.1,
            10.99.1.2) and a client namespace (10.99.1.10, default route
            via A) on a second bridge.  Faults, per router cable:
            ``delay(ms)`` (vde_switch and wirefilter on two tap devices;
            the kernel has no netem), ``loss(percent)`` (nftables numgen
            drop rules), ``cut()`` and ``restore()``.

A router that needs a file system of its own (its /tmp, a disk root) gets
a private mount namespace with a tmpfs on a system path of its root:
``net.tmpfs("a", "/tmp")``, or ``tmpfs_prefix()`` for a single Sandbox.

Names are unique per test run: namespaces are ``vo<pid>x<n><role>``
(role a, b, s for the switch, c for the client).  ``close()`` removes
every process it or its loaders started (by pid) and every namespace (by
name), also after a failed test; namespaces left by a harness whose
process died are removed when the next one starts.
"""

import atexit
import itertools
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import weakref

from votest.ids import ID_LOADER, LCMD_SET_PEER_POLICY
from votest.netns import NetNs
from votest.paths import TESTS_DIR, build_dir
from votest.sandbox import Sandbox
from votest.wait import pid_alive, procs_with_root, wait_for
from votest.wire import STR, U32, U32A

LINK_NET = "10.99.0."      # the link between A and B (segment 0)
LAN_NET = "10.99.1."       # the second segment, with the client
HOST = {"a": 1, "b": 2, "c": 10}
NETNS_DIR = "/run/netns"
_NAME_RE = re.compile(r"^vo(\d+)x(\d+)([a-z])$")
_serial = itertools.count(1)
_open = weakref.WeakSet()


def unique_tag():
    """pid + counter: unique among the harnesses of every process running."""
    return "%dx%d" % (os.getpid(), next(_serial))


def _run(cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode,
                                                   (r.stderr or r.stdout).strip()))
    return r


def _netns_exists(name):
    return os.path.exists(os.path.join(NETNS_DIR, name))


def sweep_stale():
    """Deletes namespaces named by this harness whose process is gone."""
    try:
        names = os.listdir(NETNS_DIR)
    except OSError:
        return []
    gone = []
    for n in names:
        m = _NAME_RE.match(n)
        if m and int(m.group(1)) != os.getpid() and not pid_alive(int(m.group(1))):
            if _run(["ip", "netns", "delete", n], check=False).returncode == 0:
                gone.append(n)
    return gone


class NamedNetNs(NetNs):
    """A named network namespace (ip netns add); removed by name."""

    def __init__(self, name):
        _run(["ip", "netns", "add", name])
        self.name = name
        self.path = os.path.join(NETNS_DIR, name)
        self.holder = None
        self.addr = None

    def exists(self):
        return _netns_exists(self.name)

    def close(self):
        if self.exists():
            _run(["ip", "netns", "delete", self.name], check=False)


def _kill(pid, grace=2.0):
    """SIGTERM, then SIGKILL after grace seconds; waits for the end."""
    if pid is None or not pid_alive(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    deadline = time.time() + grace
    while pid_alive(pid) and time.time() < deadline:
        time.sleep(0.02)
    if pid_alive(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        deadline = time.time() + 5
        while pid_alive(pid) and time.time() < deadline:
            time.sleep(0.02)


def tmpfs_prefix(sb, mounts):
    """A Sandbox.start prefix: a private mount namespace with a tmpfs on
    each system path of sb's root.  mounts: list of (path, size), e.g.
    [("/tmp", "16m"), ("/ram/disks/d1", "8m")]; an entry (path, image,
    fstype) mounts a file system image read-only through a loop device
    instead, e.g. ("/ram/disks/d2", "/tmp/x.sqsh", "squashfs").  Mounts
    are made in list order.  Whatever the test wrote to those folders
    before the start is hidden; reach them through ns_path(sb, path) while
    the loader runs."""
    lines = ["set -e"]
    for entry in mounts:
        path = entry[0]
        target = sb.path(path)
        lines.append("mkdir -p %s" % shlex.quote(target))
        if len(entry) == 3:
            _, image, fstype = entry
            lines.append("mount -t %s -o loop,ro %s %s"
                         % (shlex.quote(fstype), shlex.quote(image), shlex.quote(target)))
            continue
        size = entry[1]
        mode = "1777" if path.rstrip("/") == "/tmp" else "0755"
        lines.append("mount -t tmpfs -o size=%s,mode=%s vo-tmpfs %s"
                     % (shlex.quote(str(size)), mode, shlex.quote(target)))
    lines.append('exec "$@"')
    return ["unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
            "\n".join(lines), "vo-mounts"]


def ns_path(sb, path):
    """A system path of sb's root as the loader sees it (through its mount
    namespace)."""
    return "/proc/%d/root%s" % (sb.pid, sb.path(path))


class TwoRouters:
    """Routers A and B on a link; see the module text."""

    def __init__(self, mode="fast", mtu=None, client=False, dial="b", link_policy=0):
        if mode not in ("fast", "netns"):
            raise ValueError("mode must be 'fast' or 'netns', not %r" % (mode,))
        if dial not in ("a", "b"):
            raise ValueError("dial must be 'a' or 'b'")
        if mode == "fast" and (client or mtu):
            raise ValueError("client and mtu need mode='netns'")
        if mode == "netns" and os.geteuid() != 0:
            raise PermissionError("mode='netns' needs root (ip netns, veth, nftables)")
        self.mode = mode
        self.mtu = mtu
        self.dial = dial                  # the router whose relay dials the other
        self.link_policy = link_policy
        self.tag = unique_tag()
        self.dir = tempfile.mkdtemp(prefix="vo.h", dir="/tmp")
        self.netns = {}                   # role -> NetNs / NamedNetNs
        self.mounts = {"a": [], "b": []}
        self.procs = []                   # (what, Popen) started here
        self.vde = {}                     # router -> its vde_switch (Popen)
        self.delayed = {}                 # router -> (wirefilter Popen, ms)
        self.ctl = {}
        self.relay = None
        self.peer_on = {}                 # router -> id of the link in its loader
        self.client = None
        self.closed = False
        _open.add(self)
        dialled = "a" if dial == "b" else "b"
        try:
            if mode == "fast":
                self.a = Sandbox(option=(dialled == "a"))
                self.b = Sandbox(option=(dialled == "b"))
            else:
                self.a = Sandbox(option=True)
                self.b = Sandbox(option=True)
            for r in ("a", "b"):
                getattr(self, r).router = r
            if mode == "fast":
                ns = NetNs()
                self.netns["a"] = self.netns["b"] = ns
                self.a.addr = self.b.addr = "127.0.0.1"
            else:
                sweep_stale()
                self._make_network(client)
        except BaseException:
            self.close()
            raise

    # ---- names
    def ns_name(self, role):
        return "vo%s%s" % (self.tag, role)

    @property
    def names(self):
        """Namespace names of this harness (netns mode)."""
        return [n.name for n in self.netns.values() if isinstance(n, NamedNetNs)]

    # ---- the network (netns mode)
    def _sw(self, *args):
        return _run(["ip", "-n", self.ns_name("s")] + list(args))

    def _make_network(self, client):
        for role in ("s", "a", "b") + (("c",) if client else ()):
            self.netns[role] = NamedNetNs(self.ns_name(role))
        self._sw("link", "set", "lo", "up")
        self._bridge("wire", self.mtu)
        for r in ("a", "b"):
            self._cable(r, "eth0", r + "0", "wire", LINK_NET + str(HOST[r]), self.mtu)
            sb = getattr(self, r)
            sb.addr = LINK_NET + str(HOST[r])
        if client:
            self._bridge("lan", None)
            for r in ("a", "b", "c"):
                dev = "eth0" if r == "c" else "eth1"
                self._cable(r, dev, r + "1", "lan", LAN_NET + str(HOST[r]), None)
            c = self.netns["c"]
            c.addr = LAN_NET + str(HOST["c"])
            _run(["ip", "-n", c.name, "link", "set", "lo", "up"])
            _run(["ip", "-n", c.name, "route", "add", "default", "via", LAN_NET + "1"])
            self.client = c

    def _bridge(self, name, mtu):
        self._sw("link", "add", "name", name, "type", "bridge")
        if mtu:
            self._sw("link", "set", name, "mtu", str(mtu))
        self._sw("link", "set", name, "up")

    def _cable(self, role, dev, port, bridge, addr, mtu):
        ns = self.netns[role].name
        _run(["ip", "link", "add", dev, "netns", ns, "type", "veth",
              "peer", "name", port, "netns", self.ns_name("s")])
        if mtu:
            _run(["ip", "-n", ns, "link", "set", dev, "mtu", str(mtu)])
            self._sw("link", "set", port, "mtu", str(mtu))
        self._sw("link", "set", port, "master", bridge)
        self._sw("link", "set", port, "up")
        _run(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev])
        _run(["ip", "-n", ns, "link", "set", dev, "up"])

    # ---- routers
    def router(self, r):
        if r not in ("a", "b"):
            raise ValueError("router must be 'a' or 'b', not %r" % (r,))
        return getattr(self, r)

    def tmpfs(self, r, path, size="16m"):
        """Before start(): a tmpfs on system path `path` of router r's root,
        in a private mount namespace of that router."""
        self.router(r)
        if os.geteuid() != 0:
            raise PermissionError("a private mount namespace needs root")
        self.mounts[r].append((path, size))

    def start(self, link=True, env=None):
        """Starts both loaders (descriptions written by the sandboxes), a
        harness client on each, and the link."""
        for r in ("a", "b"):
            sb = self.router(r)
            prefix = tmpfs_prefix(sb, self.mounts[r]) if self.mounts[r] else ()
            sb.start(netns=self.netns[r], prefix=prefix, env=env)
            self.ctl[r] = sb.client(name="harness-" + r)
        if link:
            self.connect()
        return self

    # ---- the link
    def connect(self, timeout=10.0):
        """Starts the relay in the dialling router's namespace; returns once
        both loaders know it."""
        if self.relay is not None and self.relay.poll() is None:
            raise RuntimeError("the link is up already")
        # (not at the top: votest.link runs as a program, and the package
        # imports this module)
        from votest.link import CMD_LINK_HELLO, KEY_LINK_TOKEN
        lr, dr = self.dial, ("a" if self.dial == "b" else "b")
        local, dialled = self.router(lr), self.router(dr)
        token = "%s-%d" % (self.tag, len(self.procs))
        env = dict(os.environ)
        env["PYTHONPATH"] = TESTS_DIR + os.pathsep + env.get("PYTHONPATH", "")
        env["VO_BUILD_DIR"] = build_dir()
        cmd = self.netns[lr].prefix() + [
            sys.executable, "-m", "votest.link", "--tcp", "%s:3986" % dialled.addr,
            "--unix", local.sockpath, "--hello", str(self.ctl[dr].id), "--token", token]
        logf = open(os.path.join(self.dir, "link.log"), "ab")
        try:
            p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=logf, start_new_session=True)
        finally:
            logf.close()
        self.procs.append(("link", p))
        self.relay = p
        line = b""
        deadline = time.time() + timeout
        while not line.endswith(b"\n"):
            r, _, _ = select.select([p.stdout], [], [], max(0.0, deadline - time.time()))
            chunk = os.read(p.stdout.fileno(), 256) if r else b""
            if not chunk:
                raise AssertionError("the link did not come up:\n%s" % self.link_log()[-3000:])
            line += chunk
        m = re.match(rb"link (\d+)\n", line)
        assert m, "the link said %r" % line
        self.peer_on[lr] = int(m.group(1))
        hello = self.ctl[dr].recv(timeout, lambda m: m.cmd == CMD_LINK_HELLO
                                  and m.str(KEY_LINK_TOKEN) == token)
        assert hello is not None, "no hello of the link on router %s" % dr.upper()
        self.peer_on[dr] = hello.frm[0]
        if self.link_policy is not None:
            self.grant(lr, self.link_policy)
        return self

    def disconnect(self):
        """Ends the relay (each loader sees its peer of the link close)."""
        if self.relay is not None:
            _kill(self.relay.pid)
            self.relay.wait()
            self.relay = None

    def link_log(self):
        try:
            with open(os.path.join(self.dir, "link.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def to_b(self, *path):
        """The path by which a client on A reaches `path` on B."""
        return [self.peer_on["a"]] + list(path)

    def to_a(self, *path):
        """The path by which a client on B reaches `path` on A."""
        return [self.peer_on["b"]] + list(path)

    def grant(self, r, policy, user=None):
        """Sets the policy (and user) of the link's peer in router r's
        loader: what the other router's messages carry into r."""
        f = {U32A(3): [self.peer_on[r]], U32(2): policy}
        if user is not None:
            f[STR(1)] = user
        rep = self.ctl[r].request([ID_LOADER], LCMD_SET_PEER_POLICY, f)
        assert not rep.is_error, rep

    # ---- faults (netns mode)
    def _need_netns(self, what):
        if self.mode != "netns":
            raise RuntimeError("%s needs mode='netns'" % what)

    def _port(self, r):
        self.router(r)
        return r + "0"

    def cut(self, r="a"):
        """Unplugs router r's cable (its port on the bridge goes down)."""
        self._need_netns("cut")
        self._sw("link", "set", self._port(r), "down")

    def restore(self, r="a"):
        self._need_netns("restore")
        self._sw("link", "set", self._port(r), "up")

    def loss(self, percent, r="a"):
        """Drops `percent` % of the packets in each direction of router r's
        eth0 (nftables numgen rules in its namespace); 0 removes them."""
        self._need_netns("loss")
        ns = self.netns[r].prefix()
        _run(ns + ["nft", "delete", "table", "inet", "vofault"], check=False)
        if not percent:
            return
        n = int(round(percent * 100))
        if not 0 < n <= 10000:
            raise ValueError("loss must be in (0, 100] percent")
        rules = ("table inet vofault {\n"
                 " chain in { type filter hook input priority raw; policy accept;\n"
                 '  iifname "eth0" numgen random mod 10000 < %d counter drop; }\n'
                 " chain out { type filter hook output priority raw; policy accept;\n"
                 '  oifname "eth0" numgen random mod 10000 < %d counter drop; }\n'
                 "}\n" % (n, n))
        r_ = subprocess.run(ns + ["nft", "-f", "-"], input=rules, capture_output=True, text=True)
        if r_.returncode != 0:
            raise RuntimeError("nft: " + r_.stderr.strip())

    def dropped(self, r="a"):
        """Packets the loss rules of router r dropped so far."""
        self._need_netns("dropped")
        out = _run(self.netns[r].prefix() + ["nft", "list", "table", "inet", "vofault"],
                   check=False).stdout
        return sum(int(x) for x in re.findall(r"counter packets (\d+)", out))

    def delay(self, ms, r="a", jitter=0):
        """Delays both directions of router r's cable by ms milliseconds
        (each packet by ms - jitter to ms + jitter when jitter is given):
        the cable moves to a bridge of its own with a tap of a vde hub, and
        wirefilter joins the hub to a second tap on the link's bridge.
        0 puts the cable back."""
        self._need_netns("delay")
        self._undelay(r)
        if not ms:
            return
        port, br, ta, tb = self._port(r), "d" + r, "t%sa" % r, "t%sb" % r
        vdir = os.path.join(self.dir, "vde-" + r)
        os.makedirs(vdir, exist_ok=True)
        self._sw("link", "add", "name", br, "type", "bridge")
        if self.mtu:
            self._sw("link", "set", br, "mtu", str(self.mtu))
        self._sw("link", "set", br, "up")
        self._sw("link", "set", port, "nomaster")
        self.delayed[r] = (None, ms)          # from here on _undelay puts it back
        self._sw("link", "set", port, "master", br)
        sw = self.netns["s"].prefix()
        # Both run in the foreground as children of the harness, their
        # standard input an open pipe (each ends when its input does).
        with open(os.path.join(vdir, "switch.log"), "ab") as log:
            vs = subprocess.Popen(sw + ["vde_switch", "--hub", "--tap", ta,
                                        "--sock", os.path.join(vdir, "sw")],
                                  stdin=subprocess.PIPE, stdout=log, stderr=log,
                                  start_new_session=True)
        self.procs.append(("vde_switch", vs))
        self.vde[r] = vs
        self._tap_up(ta, br)
        wait_for(lambda: os.path.exists(os.path.join(vdir, "sw", "ctl")), 5,
                 what="the socket of vde_switch")
        spec = str(int(ms)) + ("+%d" % int(jitter) if jitter else "")
        with open(os.path.join(vdir, "wirefilter.log"), "ab") as log:
            wf = subprocess.Popen(sw + ["wirefilter", "-v", "%s:tap://%s" % (
                os.path.join(vdir, "sw"), tb), "-d", spec], stdin=subprocess.PIPE,
                stdout=log, stderr=log, start_new_session=True)
        self.procs.append(("wirefilter", wf))
        self.delayed[r] = (wf, ms)
        self._tap_up(tb, "wire")

    def _tap_up(self, tap, bridge):
        def there():
            return _run(["ip", "-n", self.ns_name("s"), "link", "show", tap],
                        check=False).returncode == 0
        wait_for(there, 5, what="tap device " + tap)
        if self.mtu:
            self._sw("link", "set", tap, "mtu", str(self.mtu))
        self._sw("link", "set", tap, "master", bridge)
        self._sw("link", "set", tap, "up")

    def _undelay(self, r):
        if r not in self.delayed and r not in self.vde:
            return
        wf, _ms = self.delayed.pop(r, (None, 0))
        vs = self.vde.pop(r, None)
        for p in (wf, vs):
            if p is not None:
                _kill(p.pid)
                p.wait()
        if "s" in self.netns and self.netns["s"].exists():
            port = self._port(r)
            self._sw("link", "set", port, "nomaster")
            self._sw("link", "set", port, "master", "wire")
            _run(["ip", "-n", self.ns_name("s"), "link", "delete", "d" + r], check=False)

    # ---- processes and teardown
    def pids(self):
        """Every live process of this harness: the loaders and what they
        started, the link, the fault programs, namespace holders."""
        found = set()
        for sb in (getattr(self, "a", None), getattr(self, "b", None)):
            if sb is not None:
                if sb.proc is not None and pid_alive(sb.proc.pid):
                    found.add(sb.proc.pid)
                found.update(procs_with_root(sb.root))
        for _what, p in self.procs:
            if pid_alive(p.pid):
                found.add(p.pid)
        for ns in self.netns.values():
            h = getattr(ns, "holder", None)
            if h is not None and pid_alive(h.pid):
                found.add(h.pid)
        return sorted(found)

    def leftovers(self):
        """What of this harness still exists (empty after close())."""
        left = ["pid %d" % p for p in self.pids()]
        left += ["netns " + n for n in self.names if _netns_exists(n)]
        if os.path.exists(self.dir):
            left.append("folder " + self.dir)
        return left

    def close(self):
        if self.closed:
            return
        self.closed = True
        errors = []

        def step(fn, *args):
            try:
                fn(*args)
            except Exception as e:      # teardown goes on; reported at the end
                errors.append("%s: %s" % (getattr(fn, "__name__", fn), e))

        step(self.disconnect)
        for r in set(self.delayed) | set(self.vde):
            step(self._undelay, r)
        for _what, p in self.procs:
            step(_kill, p.pid)
            if p.stdin:
                step(p.stdin.close)
            if p.stdout:
                step(p.stdout.close)
            step(p.wait, 5)
        for r in ("a", "b"):
            sb = getattr(self, r, None)
            if sb is not None:
                step(sb.close)
        for ns in set(self.netns.values()):
            step(ns.close)
        if os.environ.get("VO_KEEP_ROOT"):
            print("harness files kept in %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        _open.discard(self)
        left = [x for x in self.leftovers() if not x.startswith("folder ")
                or not os.environ.get("VO_KEEP_ROOT")]
        if errors or left:
            raise AssertionError("teardown of the two routers: %s" % "; ".join(errors + left))

    def logs(self, tail=6000):
        """The loaders' output and the link's log, for a failed test."""
        out = []
        for r in ("a", "b"):
            sb = getattr(self, r, None)
            if sb is not None:
                out.append("---- loader %s (%s) ----\n%s" % (r.upper(), sb.outpath,
                                                            sb.log()[-tail:]))
        out.append("---- link ----\n" + self.link_log()[-tail:])
        return "\n".join(out)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@atexit.register
def _close_forgotten():
    for h in list(_open):
        try:
            h.close()
        except Exception:
            pass
