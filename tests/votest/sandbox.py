"""The sandbox: a root folder laid out like a device and one real loader.

``Sandbox`` makes a short root folder with mkdtemp under /tmp (a socket
path holds 108 bytes) laid out like a device: ``vorn/etc/loader``,
``vorn/bin``, ``ram``, ``rw/logs``, ``dev/log<N>``, ``proc/meminfo`` (the
free-memory stand-in), ``var/pckg/installed`` (installed packages),
``sys/devices/system/cpu/online``.  It writes program descriptions and the
scenarios of test programs (votest.scenario), installs programs, starts
``loader -d`` with VO_ROOT set and its output captured in
``<root>/loader.out``, waits for ``/ram/vornsock``, and kills everything it
started when closed.  Set VO_KEEP_ROOT=1 to keep the root folders.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from votest.client import BusClient
from votest.ids import (
    ATTR_COUNT, ATTR_CRITICAL, ATTR_ID, ATTR_LOGID, ATTR_MULTIPLE, ATTR_OWNGROUP, ATTR_PATH,
    ATTR_PING, ATTR_REDIRECT, ATTR_RESTART, ATTR_SHARE, ELEM_PROGRAM,
)
from votest.paths import find_binary
from votest.scenario import SCENARIO_DIR, Scenario
from votest.wait import procs_with_root, wait_for

# Attribute ids of a program description element, by the names the
# tests use.
ATTR = {
    "id": ATTR_ID, "path": ATTR_PATH, "multiple": ATTR_MULTIPLE, "count": ATTR_COUNT,
    "share": ATTR_SHARE, "logID": ATTR_LOGID, "restart": ATTR_RESTART,
    "ownGroup": ATTR_OWNGROUP, "critical": ATTR_CRITICAL, "ping": ATTR_PING,
    "redirect": ATTR_REDIRECT,
}


def _attr_text(v):
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, (list, tuple)):
        return ",".join(str(x) for x in v)
    return str(v)


def description_xml(programs):
    """One document of program descriptions.  programs: list of dicts with
    the keys of ATTR (or numeric attribute ids); values are written as the
    markup library's text forms (bool 1/0, u32 decimal, lists comma
    separated)."""
    lines = ['<?xml version="1.0"?>', "<e1>"]
    for p in programs:
        attrs = []
        for k, v in p.items():
            aid = ATTR.get(k, k)
            attrs.append('a%d="%s"' % (int(aid), _attr_text(v)))
        lines.append("  <e%d %s/>" % (ELEM_PROGRAM, " ".join(attrs)))
    lines.append("</e1>")
    return "\n".join(lines) + "\n"


class Sandbox:
    """A root folder, its program descriptions and one loader."""

    def __init__(self, cpus=None, option=False, meminfo_kb=None):
        self.root = tempfile.mkdtemp(prefix="vo.", dir="/tmp")
        os.chmod(self.root, 0o755)
        sock = os.path.join(self.root, "ram/vornsock")
        assert len(sock) < 100, "sandbox root too long for a socket path"
        for d in ("vorn/etc/loader", "vorn/bin", "vorn/store", "ram", "rw/logs", "dev",
                  "proc", "var/pckg", "run", "tmp"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.programs = []        # descriptions of programs.xml
        self.proc = None          # the loader
        self.netns = None
        self.outpath = os.path.join(self.root, "loader.out")
        self.clients = []
        self.testprog = find_binary("testprog")
        packages = ["base"] + (["option"] if option else [])
        self.write("var/pckg/installed", "\n".join(packages) + "\n")
        if cpus is not None:
            self.set_cpus(cpus)
        if meminfo_kb is not None:
            self.set_free_memory(meminfo_kb)
        self.sockpath = sock

    # -- files
    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def write(self, rel, text, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        tmp = p + ".tmp%d" % os.getpid()
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.rename(tmp, p)

    def read(self, rel, default=None):
        try:
            with open(self.path(rel), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def exists(self, rel):
        return os.path.lexists(self.path(rel))

    def set_free_memory(self, kb):
        """The free-memory stand-in: <root>/proc/meminfo (replaced at once)."""
        self.write("proc/meminfo",
                   "MemTotal:         262144 kB\nMemFree:        %8d kB\n"
                   "MemAvailable:   %8d kB\n" % (kb, kb))

    def set_cpus(self, spec):
        self.write("sys/devices/system/cpu/online", spec + "\n")

    def set_packages(self, names):
        self.write("var/pckg/installed", "".join(n + "\n" for n in names))

    def log_device(self, n):
        """Text written so far to <root>/dev/log<n>."""
        return self.read("dev/log%d" % n, "")

    # -- programs
    def install(self, name, target=None):
        """Installs the test program (or target) as <root>/vorn/bin/<name>;
        returns the system path /vorn/bin/<name>."""
        p = self.path("vorn/bin/" + name)
        if os.path.lexists(p):
            os.unlink(p)
        os.symlink(target or self.testprog, p)
        return "/vorn/bin/" + name

    def program(self, pid_, name, log=True, scenario=None, **attrs):
        """Describes program id pid_ running the test program installed as
        `name`; `scenario` (a Scenario, or None for the plain echo
        behaviour) is written for that name.  Creates its log device
        <root>/dev/log<logID> unless log is False.  attrs: see ATTR."""
        path = self.install(name)
        if scenario is not None:
            self.write_scenario(name, scenario)
        d = {"id": pid_, "path": path}
        d.update(attrs)
        self.programs.append(d)
        if log:
            self.make_log_device(attrs.get("logID", pid_))
        return d

    def write_scenario(self, name, scenario):
        """Writes the scenario of the test program installed as `name`
        (<root>/vorn/etc/scenario/<name>); it is read when the program
        starts."""
        if not isinstance(scenario, Scenario):
            raise TypeError("scenario must be a Scenario")
        self.write(SCENARIO_DIR + "/" + name, scenario.text())

    def redirect(self, pid_, path):
        d = {"id": pid_, "redirect": list(path)}
        self.programs.append(d)
        return d

    def make_log_device(self, n):
        p = self.path("dev/log%d" % n)
        if not os.path.exists(p):
            open(p, "w").close()

    def write_descriptions(self, name="programs.xml"):
        self.write("vorn/etc/loader/" + name, description_xml(self.programs))

    # -- the loader
    def start(self, args=("-d",), netns=None, wait=True, env=None, write_descriptions=True,
              prefix=()):
        """Starts the loader (default: loader -d) with VO_ROOT set; waits
        until /ram/vornsock accepts (when wait and -d).  `prefix` is a
        command that runs the rest of the command line in the same process
        (e.g. votest.routers.tmpfs_prefix()), inside the network namespace.
        Returns the Popen."""
        if write_descriptions and self.programs:
            self.write_descriptions()
        self.netns = netns
        e = dict(os.environ)
        e["VO_ROOT"] = self.root
        if netns is not None:
            e["VO_NETNS"] = "1"
        e.update(env or {})
        cmd = []
        if netns is not None:
            cmd += netns.prefix()
        cmd += list(prefix)
        stdbuf = shutil.which("stdbuf")
        if stdbuf and not os.environ.get("VO_NO_STDBUF"):
            cmd += [stdbuf, "-oL", "-eL"]
        cmd += [find_binary("loader")] + list(args)
        self.out = open(self.outpath, "ab")
        self.proc = subprocess.Popen(cmd, env=e, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        if wait and "-d" in args:
            self.wait_ready()
        return self.proc

    def wait_ready(self, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("loader ended with status %r:\n%s"
                                     % (self.proc.returncode, self.log()[-4000:]))
            if os.path.exists(self.sockpath):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(self.sockpath)
                    return
                except OSError:
                    pass
                finally:
                    s.close()
            time.sleep(0.02)
        raise AssertionError("loader did not open %s:\n%s" % (self.sockpath, self.log()[-4000:]))

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    # -- output
    def log(self):
        """Everything the loader wrote so far (stdout and stderr)."""
        try:
            with open(self.outpath, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def mark(self):
        """A position in the output; pass it as `after` to look only at
        what came later."""
        return len(self.log())

    def wait_log(self, pattern, timeout=10.0, after=0, regex=False):
        """Waits for a text (or regex) in the output after `after`; returns
        the re match or the position of the text (None on time-out)."""
        deadline = time.time() + timeout
        while True:
            text = self.log()[after:]
            if regex:
                m = re.search(pattern, text)
                if m:
                    return m
            else:
                i = text.find(pattern)
                if i >= 0:
                    return after + i
            if time.time() > deadline:
                return None
            time.sleep(0.05)

    def must_log(self, pattern, timeout=10.0, after=0, regex=False):
        r = self.wait_log(pattern, timeout, after, regex)
        assert r is not None, "no %r in the loader's output:\n%s" % (
            pattern, self.log()[after:][-6000:])
        return r

    def count_log(self, text, after=0):
        return self.log()[after:].count(text)

    def dump(self, timeout=10.0):
        """SIGUSR1 and the state dump that follows."""
        at = self.mark()
        self.signal(signal.SIGUSR1)
        m = self.must_log(r"(?s)<Loader [^\n]*>\n(.*?)</Loader>", timeout, at, regex=True)
        return m.group(0)

    # -- clients
    def client(self, handshake=True, name=None):
        c = BusClient.unix(self.sockpath, name=name or "client%d" % (len(self.clients) + 1))
        self.clients.append(c)
        if handshake:
            c.handshake()
        return c

    def remote(self, port=3986, name=None):
        c = BusClient.tcp("127.0.0.1", port, netns=self.netns,
                          name=name or "remote%d" % (len(self.clients) + 1))
        self.clients.append(c)
        return c

    def vocli(self, *args, timeout=30, input=None):
        """Runs the command-line bus client against this sandbox."""
        e = dict(os.environ)
        e["VO_ROOT"] = self.root
        return subprocess.run([find_binary("vocli")] + [str(a) for a in args], env=e,
                              capture_output=True, text=True, timeout=timeout, input=input)

    # -- processes
    def child_pids(self):
        """Processes started by this sandbox's loader (and the loader)."""
        return procs_with_root(self.root)

    def kill(self):
        """Ends the loader and every program it started at once (SIGKILL,
        as a power cut would); the root and its stores stay, so start() can
        run again on them."""
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(5)
        for c in self.clients:
            c.close()
        self.clients = []
        wait_for(lambda: not self.child_pids(), 10, what="the sandbox's programs to end")
        self.out.close()
        if os.path.exists(self.sockpath):
            os.unlink(self.sockpath)

    def close(self):
        for c in self.clients:
            c.close()
        self.clients = []
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                pass
        for _ in range(20):
            pids = procs_with_root(self.root)
            if not pids:
                break
            for p in pids:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.05)
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
            self.out.close()
        if self.netns is not None:
            self.netns.close()
            self.netns = None
        if not os.environ.get("VO_KEEP_ROOT"):
            shutil.rmtree(self.root, ignore_errors=True)


def describe_daemon(sb, name, prog):
    """Installs the built program `name` into the sandbox as program `prog`
    (log device of the same number); the loader starts it on demand."""
    path = sb.install(name, find_binary(name))
    sb.programs.append({"id": prog, "path": path, "logID": prog})
    sb.make_log_device(prog)
