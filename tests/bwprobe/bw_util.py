"""What the bandwidth test's system tests share: the program's ids and
settings keys, a driver (Probe) for the server in one sandbox and network
namespace, and a raw client of the control protocol (Python sockets).

bwprobe is program 29 (scripts/run.sh); its output goes to <root>/dev/log29."""

import socket
import struct
import time

from votest import (
    BOOL, CMD_GET, CMD_GETALL, CMD_SET, ID_LOADER, LCMD_SET_PEER_POLICY, OBJ_CONTINUE,
    OBJ_MAX_COUNT, U32, U32A, describe_daemon, ok, wait_for,
)
from votest.daemon import DaemonOutput

PROG = 29
SERVER = [PROG, 1]
ENABLED, AUTH, UDP_BASE, MAX_SESSIONS = 1, 2, 3, 5
UDP, TCP = 0, 1
RECV, SEND, BOTH = 1, 2, 3  # direction bytes, seen from the server
GREETING = b"\x01\0\0\0"
AUTH_WORD = b"\x03\0\0\0"
OK_WORD = b"\x01\0\0\0"
PORT = 2000


def command(proto=TCP, direction=RECV, flags=0, conns=1, size1=1500, size2=0,
            server_speed=0, client_speed=0):
    """The 16-byte test command."""
    return struct.pack("<BBBBHHII", proto, direction, flags, conns, size1, size2,
                       server_speed, client_speed)


def related(session_id):
    """The command of an additional connection of session `session_id`."""
    return struct.pack("<HBB", session_id, 2, 0) + b"\0" * 12


class Conn:
    """One raw client connection to the server's port 2000."""

    def __init__(self, probe, src=None, host=None, timeout=5.0):
        host = host or probe.host

        def mk():
            fam = socket.AF_INET6 if ":" in host else socket.AF_INET
            s = socket.socket(fam, socket.SOCK_STREAM)
            s.settimeout(timeout)
            if src:
                s.bind((src, 0))
            s.connect((host, PORT))
            return s
        self.s = probe.ns.call(mk)

    def recv_exact(self, n, timeout=5.0):
        self.s.settimeout(timeout)
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def greeting(self):
        g = self.recv_exact(4)
        assert g == GREETING, g
        return self

    def send(self, data):
        self.s.sendall(data)

    def closed(self, timeout=5.0):
        """True when the server closes the connection without a byte more."""
        self.s.settimeout(timeout)
        try:
            return self.s.recv(64) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.s.close()


class Probe(DaemonOutput):
    """bwprobe in a sandbox, in a network namespace of its own, spoken to by
    one local bus client (self.c) and raw clients on port 2000."""

    PROG = PROG
    EXE = "bwprobe"

    def __init__(self, sb, ns, host="::1"):
        self.sb = sb
        self.ns = ns
        self.host = host
        describe_daemon(sb, "bwprobe", PROG)
        self.c = None
        self.conns = []

    def start(self, settings=None):
        self.sb.start(netns=self.ns)
        self.c = self.sb.client()
        # A second address for clients from elsewhere (after the loader has
        # set the loopback up).
        self.ns.ip("addr", "replace", "127.0.0.2/8", "dev", "lo")
        self.get()
        if settings:
            ok(self.set(settings))
        return self

    def listening(self, timeout=10.0):
        def try_connect():
            try:
                c = self.connect(timeout=1.0)
            except OSError:
                return False
            c.close()
            return True
        return wait_for(try_connect, timeout, 0.1, "the server to listen")

    def connect(self, **kw):
        c = Conn(self, **kw)
        self.conns.append(c)
        return c

    def close_conns(self):
        for c in self.conns:
            c.close()
        self.conns = []

    def service_pid(self):
        """The service's pid (its parent is the loader, not another bwprobe)."""
        mine = set(self.pids())
        for p in mine:
            with open("/proc/%d/stat" % p) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid not in mine:
                return p
        return None

    def workers(self):
        s = self.service_pid()
        return [p for p in self.pids() if p != s]

    # -- requests
    def get(self):
        return ok(self.c.request(SERVER, CMD_GET))

    def set(self, fields, client=None):
        return (client or self.c).request(SERVER, CMD_SET, fields)

    def get_all(self, count=None, cont=None):
        f = {}
        if count is not None:
            f[U32(OBJ_MAX_COUNT)] = count
        if cont is not None:
            f[U32(OBJ_CONTINUE)] = cont
        return self.c.request(SERVER, CMD_GETALL, f)

    def restricted_client(self, policy=0):
        p = self.sb.client()
        ok(self.c.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [p.id], U32(2): policy}))
        return p


def no_auth():
    return {BOOL(AUTH): False}


def settle(seconds=0.3):
    time.sleep(seconds)
