"""Shared harness of the system tests.

Everything a system test needs to run the real programs in a sandbox:

* ``Sandbox``: a short root folder made with mkdtemp under /tmp (sun_path
  holds 108 bytes) laid out like a device: ``vorn/etc/loader``, ``vorn/bin``,
  ``ram``, ``rw/logs``, ``dev/log<N>``, ``proc/meminfo`` (the free-memory
  stand-in), ``var/pckg/installed`` (installed packages),
  ``sys/devices/system/cpu/online``.  It writes program descriptions,
  installs the test program under several names, starts ``loader -d`` with
  VO_ROOT set and its output captured in ``<root>/loader.out``, waits for
  ``/ram/vornsock``, and kills everything it started when closed.
* ``BusClient``: a bus client written here (frame and flattened form), for
  local clients on ``/ram/vornsock``, remote peers on TCP 3986 and raw,
  possibly malformed, frames.
* ``NetNs``: a network namespace of the test's own (``unshare -n``), with a
  context manager that opens sockets inside it.
* ``Sandbox.vocli``: runs the command-line bus client against the sandbox.

Binaries are found under $VO_BUILD_DIR (set by CTest), else
/work/main/build-systest.  Set VO_KEEP_ROOT=1 to keep the sandbox folders.

Use the ``sandbox`` fixture (function scope) or make ``Sandbox()`` yourself
and call ``close()``.
"""

import ctypes
import errno
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

# ---------------------------------------------------------------- locations

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VO_SOURCE_DIR") or os.path.dirname(HERE)
BUILD_DIR = os.environ.get("VO_BUILD_DIR") or "/work/main/build-systest"

_BIN_PLACES = {
    "loader": ["loader/loader"],
    "vocli": ["platform/vocli", "platform/tools/vocli", "vocli"],
    "testprog": ["tests/testprog", "tests/progs/testprog", "testprog"],
}


def find_binary(name, required=True):
    """Path of a built program in the build folder."""
    for rel in _BIN_PLACES.get(name, [name]):
        p = os.path.join(BUILD_DIR, rel)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    for dirpath, _dirs, files in os.walk(BUILD_DIR):
        if name in files and "CMakeFiles" not in dirpath:
            p = os.path.join(dirpath, name)
            if os.access(p, os.X_OK):
                return p
    if required:
        pytest.fail("program %r not built in %s" % (name, BUILD_DIR))
    return None


# ---------------------------------------------------------------- ids

SYS_TO = 0xff0001
SYS_FROM = 0xff0002
SYS_KIND = 0xff0003
SYS_RESULT = 0xff0004
SYS_WANTREPLY = 0xff0005
SYS_REQUEST_ID = 0xff0006
SYS_COMMAND = 0xff0007
SYS_ERROR_CODE = 0xff0008
SYS_ERROR_TEXT = 0xff0009
SYS_USER = 0xff000a
SYS_POLICY = 0xff000b
SYS_CTRL = 0xff000d
SYS_CTRL_ARG = 0xff000f
SYS_USERID = 0xff0010
SYS_FD = 0xff0015
SYS_CRASHED = 0xff0016

CMD_NONE = 0xfe0000
CMD_GETPOLICIES = 0xfe0001
CMD_DISCONNECTED = 0xfe0014

ERR_UNREACHABLE = 0xfe0002
ERR_NOT_SUPPORTED = 0xfe0003
ERR_NO_OBJECT = 0xfe0004
ERR_MISSING_ARG = 0xfe0005
ERR_FAILED = 0xfe0006
ERR_DENIED = 0xfe0009
ERR_BUSY = 0xfe000c
ERR_TIMEOUT = 0xfe000d

# Control codes.
TERM, TERMOK, TERMFAILED, TERMREQ, READY, RUNNING, SETUP, READY_CONFIRM, PING = range(1, 10)

ID_LOADER = 1
ID_BROADCAST = 0xff0001
ID_MULTICAST = 0xff0002

# Loader commands (program id 1).
LCMD_SET_PEER_POLICY = 1
LCMD_PEER_STATUS = 2
LCMD_CHANGE_ID = 3
LCMD_DUMP_STATE = 4
LCMD_ROUTE_INNER = 5

# Commands of the test program (tests/progs/testprog.cc).
TP_INFO = 0x7e0001
TP_ECHO = 0x7e0002
TP_EVENTS = 0x7e0003
TP_LEAVE = 0x7e0004
TP_QUIT = 0x7e0005
TP_EXIT = 0x7e0006
TP_CRASH = 0x7e0007
TP_HANG = 0x7e0008
TP_HOLD = 0x7e0009
TP_RELEASE = 0x7e000a
TP_SETSTATE = 0x7e000b
TP_REFUSE = 0x7e000c
TP_SEND = 0x7e000d
TP_FORKHOLD = 0x7e000e
TP_KEY_FD_INODE = 0x7e0101   # u64 key: inode of the descriptor a recorded message carried

# ---------------------------------------------------------------- typed ids

C_BOOL, C_U32, C_U64, C_ADDR6, C_STRING, C_MESSAGE, C_RAW = range(7)
C_ARRAY = 16


def tid(code, key):
    return ((code << 27) | (key & 0xFFFFFF)) & 0xFFFFFFFF


def BOOL(k): return tid(C_BOOL, k)
def U32(k): return tid(C_U32, k)
def U64(k): return tid(C_U64, k)
def ADDR6(k): return tid(C_ADDR6, k)
def STR(k): return tid(C_STRING, k)
def MSG(k): return tid(C_MESSAGE, k)
def RAW(k): return tid(C_RAW, k)
def U32A(k): return tid(C_ARRAY + C_U32, k)
def STRA(k): return tid(C_ARRAY + C_STRING, k)
def MSGA(k): return tid(C_ARRAY + C_MESSAGE, k)


class Msg(dict):
    """A bus message: typed id -> value (nested messages are Msg)."""

    def u32(self, k, d=None): return self.get(U32(k), d)
    def u32s(self, k, d=None): return self.get(U32A(k), d)
    def str(self, k, d=None): return self.get(STR(k), d)
    def bool(self, k, d=None): return self.get(BOOL(k), d)
    def msg(self, k, d=None): return self.get(MSG(k), d)
    def msgs(self, k, d=None): return self.get(MSGA(k), d)
    def raw(self, k, d=None): return self.get(RAW(k), d)

    @property
    def to(self): return self.get(U32A(SYS_TO))
    @property
    def frm(self): return self.get(U32A(SYS_FROM))
    @property
    def cmd(self): return self.get(U32(SYS_COMMAND))
    @property
    def is_error(self): return self.get(U32(SYS_RESULT)) == 2
    @property
    def error_code(self): return self.get(U32(SYS_ERROR_CODE))
    @property
    def error_text(self): return self.get(STR(SYS_ERROR_TEXT))
    @property
    def ctrl(self): return self.get(U32(SYS_CTRL))

    def __repr__(self):
        return "Msg{" + ", ".join("%08x: %r" % (k, v) for k, v in sorted(self.items())) + "}"


def _enc_scalar(code, v, out):
    if code == C_BOOL:
        out += bytes([1 if v else 0])
    elif code == C_U32:
        out += struct.pack("<I", v & 0xFFFFFFFF)
    elif code == C_U64:
        out += struct.pack("<Q", v)
    elif code == C_ADDR6:
        b = bytes(v)
        assert len(b) == 16
        out += b
    elif code in (C_STRING, C_RAW):
        b = v.encode() if isinstance(v, str) else bytes(v)
        out += struct.pack("<I", len(b)) + b
    elif code == C_MESSAGE:
        b = flatten(v)
        out += struct.pack("<I", len(b)) + b
    else:
        raise ValueError("bad type code %d" % code)


def flatten(msg, order=None):
    """Flattened form of msg ("M2" + fields).  Canonical order: SYS_TO,
    SYS_FROM, then ascending typed id; `order` lists typed ids to put first
    instead (for frames that must take the slow path)."""
    out = bytearray(b"M2")
    keys = list(msg.keys())
    if order is None:
        first = [t for t in (U32A(SYS_TO), U32A(SYS_FROM)) if t in msg]
    else:
        first = [t for t in order if t in msg]
    rest = sorted(k for k in keys if k not in first)
    for t in first + rest:
        v = msg[t]
        code = t >> 27
        out += struct.pack("<I", t)
        if code >= C_ARRAY:
            out += struct.pack("<H", len(v))
            for e in v:
                _enc_scalar(code - C_ARRAY, e, out)
        else:
            _enc_scalar(code, v, out)
    return bytes(out)


class BadMessage(Exception):
    pass


def _dec_scalar(code, b, i):
    def need(n):
        if i + n > len(b):
            raise BadMessage("truncated")
    if code == C_BOOL:
        need(1)
        if b[i] > 1:
            raise BadMessage("bool")
        return bool(b[i]), i + 1
    if code == C_U32:
        need(4)
        return struct.unpack_from("<I", b, i)[0], i + 4
    if code == C_U64:
        need(8)
        return struct.unpack_from("<Q", b, i)[0], i + 8
    if code == C_ADDR6:
        need(16)
        return bytes(b[i:i + 16]), i + 16
    if code in (C_STRING, C_RAW, C_MESSAGE):
        need(4)
        n = struct.unpack_from("<I", b, i)[0]
        i += 4
        need(n)
        data = bytes(b[i:i + n])
        if code == C_STRING:
            return data.decode("utf-8", "replace"), i + n
        if code == C_RAW:
            return data, i + n
        return unflatten(data), i + n
    raise BadMessage("type code %d" % code)


def unflatten(b):
    if len(b) < 2 or b[:2] != b"M2":
        raise BadMessage("magic")
    m = Msg()
    i = 2
    while i < len(b):
        if i + 4 > len(b):
            raise BadMessage("truncated id")
        t = struct.unpack_from("<I", b, i)[0]
        i += 4
        code = t >> 27
        if code >= C_ARRAY:
            if i + 2 > len(b):
                raise BadMessage("truncated count")
            n = struct.unpack_from("<H", b, i)[0]
            i += 2
            arr = []
            for _ in range(n):
                v, i = _dec_scalar(code - C_ARRAY, b, i)
                arr.append(v)
            m[t] = arr
        else:
            v, i = _dec_scalar(code, b, i)
            m[t] = v
    return m


def frame(payload):
    """A bus frame: u32 little-endian length, then the payload."""
    return struct.pack("<I", len(payload)) + payload


# ---------------------------------------------------------------- client

class BusClient:
    """One bus connection (local socket or TCP), speaking frames.

    Local clients do the READY handshake in ``handshake()`` (done by
    ``Sandbox.client()``) and learn their dynamic id in ``self.id``.
    Received messages that a call did not wait for are kept in
    ``self.backlog``, in order.
    """

    def __init__(self, sock, name="client"):
        self.sock = sock
        self.name = name
        self.buf = bytearray()
        self.fds = []          # descriptors received, waiting for their frame
        self.backlog = []
        self.id = None
        self.next_req = 1
        self.closed = False

    # -- connecting
    @classmethod
    def unix(cls, path, timeout=10.0, name="client"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.time() + timeout
        while True:
            try:
                s.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    s.close()
                    raise
                time.sleep(0.05)
        return cls(s, name)

    @classmethod
    def tcp(cls, host="127.0.0.1", port=3986, netns=None, timeout=5.0, name="remote"):
        def mk():
            return socket.create_connection((host, port), timeout=timeout)
        s = netns.call(mk) if netns else mk()
        s.settimeout(None)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(s, name)

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.close()
            except OSError:
                pass
            for fd in self.fds:
                os.close(fd)
            self.fds = []

    # -- sending
    def send_raw(self, data, fd=None):
        if fd is None:
            self.sock.sendall(data)
        else:
            anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", fd))]
            n = self.sock.sendmsg([data], anc)
            if n < len(data):
                self.sock.sendall(data[n:])

    def send(self, msg, fd=None, order=None):
        m = Msg(msg)
        if fd is not None:
            m[U32(SYS_FD)] = fd
        self.send_raw(frame(flatten(m, order)), fd)

    def ctrl(self, code, arg=None):
        m = Msg({U32(SYS_CTRL): code})
        if arg is not None:
            m[U32(SYS_CTRL_ARG)] = arg
        self.send(m)

    # -- receiving
    def _fill(self, timeout):
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return False
        data, anc, _flags, _addr = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
        for level, typ, cdata in anc:
            if level == socket.SOL_SOCKET and typ == socket.SCM_RIGHTS:
                n = len(cdata) // 4
                self.fds.extend(struct.unpack("%di" % n, cdata[:n * 4]))
        if not data:
            raise EOFError("%s: connection closed by the loader" % self.name)
        self.buf += data
        return True

    def _take(self):
        if len(self.buf) < 4:
            return None
        n = struct.unpack_from("<I", self.buf, 0)[0]
        if len(self.buf) < 4 + n:
            return None
        payload = bytes(self.buf[4:4 + n])
        del self.buf[:4 + n]
        m = unflatten(payload)
        if U32(SYS_FD) in m:
            if self.fds:
                m[U32(SYS_FD)] = self.fds.pop(0)
            else:
                del m[U32(SYS_FD)]
        m.nbytes = n
        return m

    def recv_any(self, timeout=5.0):
        """The next message from the socket (or None after timeout)."""
        deadline = time.time() + timeout
        while True:
            m = self._take()
            if m is not None:
                return m
            if not self._fill(deadline - time.time()):
                return None

    def recv(self, timeout=5.0, match=None):
        """The next message (from the backlog first) for which match(m) is
        true; others go to the backlog.  None after timeout."""
        for i, m in enumerate(self.backlog):
            if match is None or match(m):
                return self.backlog.pop(i)
        deadline = time.time() + timeout
        while True:
            m = self.recv_any(deadline - time.time())
            if m is None:
                return None
            if m.ctrl == PING and m.frm is None:
                self.ctrl(PING)
                continue
            if match is None or match(m):
                return m
            self.backlog.append(m)

    def expect_nothing(self, timeout=0.5, match=None):
        m = self.recv(timeout, match)
        assert m is None, "%s: unexpected message %r" % (self.name, m)

    def closed_by_peer(self, timeout=5.0):
        """True when the other end closes the connection within timeout."""
        deadline = time.time() + timeout
        try:
            while time.time() < deadline:
                m = self.recv_any(deadline - time.time())
                if m is not None:
                    self.backlog.append(m)
        except (EOFError, ConnectionResetError):
            return True
        return False

    # -- protocol
    def handshake(self, timeout=10.0):
        """READY, then wait for READY_CONFIRM; sets self.id."""
        self.ctrl(READY)
        m = self.recv(timeout, lambda m: m.ctrl == READY_CONFIRM and m.frm is None)
        assert m is not None, "%s: no READY_CONFIRM" % self.name
        self.id = m.u32(6)
        self.confirm = m
        self.ctrl(RUNNING)
        return self.id

    def new_request_id(self):
        r = self.next_req
        self.next_req += 1
        return r

    def post(self, to, cmd=None, fields=None, frm=None, want_reply=True, fd=None, order=None):
        """Sends a request; returns its request id."""
        m = Msg(fields or {})
        m[U32A(SYS_TO)] = list(to)
        m[U32A(SYS_FROM)] = list(frm or [])
        if cmd is not None:
            m[U32(SYS_COMMAND)] = cmd
        m[U32(SYS_KIND)] = 1
        rid = self.new_request_id()
        m[U32(SYS_REQUEST_ID)] = rid
        if want_reply:
            m[BOOL(SYS_WANTREPLY)] = True
        self.send(m, fd=fd, order=order)
        return rid

    def wait_reply(self, rid, timeout=10.0):
        return self.recv(timeout, lambda m: m.u32(SYS_KIND) == 2 and m.u32(SYS_REQUEST_ID) == rid)

    def request(self, to, cmd=None, fields=None, timeout=10.0, **kw):
        """Request and its reply (fails the test on time-out)."""
        rid = self.post(to, cmd, fields, **kw)
        r = self.wait_reply(rid, timeout)
        assert r is not None, "%s: no reply from %r to command %r" % (self.name, to, cmd)
        return r

    def message(self, to, cmd=None, fields=None, frm=None, fd=None, order=None):
        """Sends a non-request."""
        m = Msg(fields or {})
        m[U32A(SYS_TO)] = list(to)
        m[U32A(SYS_FROM)] = list(frm or [])
        if cmd is not None:
            m[U32(SYS_COMMAND)] = cmd
        self.send(m, fd=fd, order=order)

    def reply_to(self, req, fields=None):
        m = Msg(fields or {})
        m[U32A(SYS_TO)] = list(req.frm or [])
        m[U32A(SYS_FROM)] = []
        m[U32(SYS_KIND)] = 2
        m[U32(SYS_REQUEST_ID)] = req.u32(SYS_REQUEST_ID)
        self.send(m)


# ---------------------------------------------------------------- netns

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class NetNs:
    """A network namespace of the test's own, held by a sleeping process.

    ``prefix()`` is the command prefix that runs a program inside it;
    ``call(fn)`` runs fn with the calling thread inside it (sockets made
    there stay there); ``ip(...)`` runs ip(8) inside it.
    """

    def __init__(self, lo_up=False):
        cmd = ["unshare", "-n", "--", "sleep", "infinity"]
        if os.geteuid() != 0:
            cmd = ["unshare", "-rn", "--", "sleep", "infinity"]
        self.holder = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        self.path = "/proc/%d/ns/net" % self.holder.pid
        deadline = time.time() + 5
        while os.readlink(self.path) == os.readlink("/proc/self/ns/net"):
            if time.time() > deadline:
                raise RuntimeError("network namespace not made")
            time.sleep(0.01)
        if lo_up:
            self.ip("link", "set", "lo", "up")

    def prefix(self):
        return ["nsenter", "--net=" + self.path, "--"]

    def ip(self, *args):
        return subprocess.run(self.prefix() + ["ip"] + list(args), capture_output=True,
                              text=True, check=True).stdout

    def call(self, fn):
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(self.path, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                e = ctypes.get_errno()
                raise OSError(e, "setns: " + os.strerror(e))
            try:
                return fn()
            finally:
                _libc.setns(own, CLONE_NEWNET)
        finally:
            os.close(own)
            os.close(target)

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()


# ---------------------------------------------------------------- sandbox

# Attribute ids of a program description element (element 30).
ATTR = {
    "id": 4, "path": 7, "multiple": 279, "count": 72, "share": 280, "logID": 35,
    "restart": 173, "ownGroup": 19, "critical": 293, "ping": 294, "redirect": 56,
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
        lines.append("  <e30 %s/>" % " ".join(attrs))
    lines.append("</e1>")
    return "\n".join(lines) + "\n"


def _procs_with_root(root):
    """Process ids whose environment has VO_ROOT=<root> (ours only)."""
    want = b"VO_ROOT=" + root.encode()
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if want in env:
            found.append(int(d))
    return found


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

    def program(self, pid_, name, log=True, **attrs):
        """Describes program id pid_ running the test program under `name`
        (its mode is the part before '_').  Creates its log device
        <root>/dev/log<logID> unless log is False.  attrs: see ATTR."""
        path = self.install(name)
        d = {"id": pid_, "path": path}
        d.update(attrs)
        self.programs.append(d)
        if log:
            self.make_log_device(attrs.get("logID", pid_))
        return d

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
    def start(self, args=("-d",), netns=None, wait=True, env=None, write_descriptions=True):
        """Starts the loader (default: loader -d) with VO_ROOT set; waits
        until /ram/vornsock accepts (when wait and -d).  Returns the Popen."""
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
        assert r is not None, "no %r in the loader's output:\n%s" % (pattern, self.log()[after:][-6000:])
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
        return _procs_with_root(self.root)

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
            pids = _procs_with_root(self.root)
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


# ---------------------------------------------------------------- helpers

def wait_for(fn, timeout=10.0, interval=0.05, what="condition"):
    """Polls fn() until it gives a true value; returns it (fails on time-out)."""
    deadline = time.time() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


# ---------------------------------------------------------------- fixtures

@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def sandbox(request):
    """A fresh Sandbox; the loader's output is shown when the test fails."""
    sb = Sandbox()
    yield sb
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        print("---- loader output (%s) ----" % sb.outpath)
        print(sb.log()[-12000:])
    sb.close()


@pytest.fixture
def netns():
    ns = NetNs()
    yield ns
    ns.close()
