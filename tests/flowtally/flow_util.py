"""What the traffic-flow configuration's system tests share: the program's
paths and keys, the device's records written out from its interface
(independently of the program's code), and a driver (Flow) for one
sandbox.

flowtally is program 59 (scripts/run.sh); its output goes to
<root>/dev/log59.  The device "/dev/flowtally" is the kit's recording
stand-in (votest.kdev), told the four request numbers the device knows so
that any other number fails with ENOTTY as on the router."""

import ipaddress
import os
import signal
import sqlite3
import struct

from votest import (
    ADDR6, BOOL, CMD_ADDOBJ, CMD_GET, CMD_GETALL, CMD_GETOBJ, CMD_REMOVEOBJ, CMD_SET, CMD_SETOBJ,
    ID_LOADER, LCMD_SET_PEER_POLICY, OBJ_DISABLED, OBJ_ID, OBJ_LIST, OBJ_WARNINGS, STRA, U32, U32A,
    StandinFixture, add_standin, describe_daemon, ok, pid_alive, unflatten, wait_for,
)
from votest.daemon import DaemonOutput
from votest.kdev import KernelDeviceStandin, host_request

PROG = 59
CONFIG = [PROG, 1]
TARGETS = [PROG, 2]
CMD_GETSTATS = 0xFE0010
CONFIG_STORE = "vorn/store/flowtally-config"
TARGETS_STORE = "vorn/store/flowtally-targets"

# The device's request numbers as its interface gives them (the router's
# encoding), and the host's numbers the program uses here.
START, GET_STATS, ADD_TARGET, REMOVE_TARGET = (
    host_request(n) for n in (0x80A47801, 0x40107802, 0x80407804, 0x80407805))
NAMES = {START: "START", GET_STATS: "STATS", ADD_TARGET: "ADD", REMOVE_TARGET: "REMOVE"}

# Settings keys.
ENABLED, INTERFACES, CACHE, ACTIVE, INACTIVE, FLAG8, SAMPLING, SAMPLE1, SAMPLE2 = (
    1, 2, 4, 6, 7, 8, 9, 10, 11)
ALL = 0xFFFFFFFF
# The device flags and their bytes in the start record.
FLAG_BYTES = ([(1001, 126), (1002, 127), (1024, 128)]
              + [(k, 129 + k - 1003) for k in range(1003, 1023)]
              + [(1023, 149)]
              + [(k, 150 + k - 2001) for k in range(2001, 2005)]
              + [(2007, 154)]
              + [(k, 155 + k - 2010) for k in range(2010, 2016)])
FLAG_KEYS = [k for k, _ in FLAG_BYTES]

# Target keys.
DST4, PORT, VERSION, P4, P5, P6, P7, DST6, SRC4, SRC6 = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
SAMPLING_WARNING = "Packet sampling is enabled. Reports will be inaccurate."


def be32(text):
    """A be32 field value: the address as the host-order number."""
    return struct.unpack("!I", ipaddress.IPv4Address(text).packed)[0]


def addr6(text):
    return ipaddress.IPv6Address(text).packed


# -- the device's records, from its interface

def u32(v):
    return struct.pack("=I", v)  # host order


def start_record(cache, interfaces=(ALL,), active=1800, inactive=15, sampling=False, value1=0,
                 value2=0, flag8=False, off=()):
    """The 164-byte start record; `off` names the device flags that are off."""
    r = bytearray(164)
    interfaces = list(interfaces)
    if interfaces != [ALL]:
        r[0] = 1
        listed = [i for i in interfaces if not 0x2000000 <= i <= 0x20000FF][:16]
        r[4:8] = u32(len(listed))
        for n, i in enumerate(listed):
            r[8 + 4 * n:12 + 4 * n] = u32(i)
        for i in interfaces:
            if 0x2000000 <= i <= 0x20000FF:
                at = 72 + 4 * ((i - 0x2000000) >> 5)
                word = struct.unpack("=I", r[at:at + 4])[0] | (1 << (i & 31))
                r[at:at + 4] = u32(word)
    r[104:108] = u32(cache)
    r[108:112] = u32(active)
    r[112:116] = u32(inactive)
    if sampling:
        r[116:120] = u32(value1)
        r[120:124] = u32(value2)
    r[124] = int(sampling)
    r[125] = int(flag8)
    for key, at in FLAG_BYTES:
        r[at] = 0 if key in off else 1
    return bytes(r)


def target_record(src4="0.0.0.0", dst4="0.0.0.0", src6="::", dst6="::", port=2055, version=9,
                  params=(20, 1800, 20, 1800)):
    """The 64-byte target record."""
    return (ipaddress.IPv4Address(src4).packed + ipaddress.IPv4Address(dst4).packed
            + addr6(src6) + addr6(dst6) + u32(port) + u32(version)
            + b"".join(u32(p) for p in params))


def target(dst4=None, dst6=None, src4=None, src6=None, port=None, version=None, disabled=None,
           **more):
    """The fields of a target."""
    f = {}
    if dst4 is not None:
        f[U32(DST4)] = be32(dst4)
    if dst6 is not None:
        f[ADDR6(DST6)] = addr6(dst6)
    if src4 is not None:
        f[U32(SRC4)] = be32(src4)
    if src6 is not None:
        f[ADDR6(SRC6)] = addr6(src6)
    if port is not None:
        f[U32(PORT)] = port
    if version is not None:
        f[U32(VERSION)] = version
    if disabled is not None:
        f[BOOL(OBJ_DISABLED)] = disabled
    for k, v in more.items():
        f[U32({"p4": P4, "p5": P5, "p6": P6, "p7": P7}[k])] = v
    return f


def strip(m):
    """The fields of a message outside the system keys (0xff00xx)."""
    return {k: v for k, v in m.items() if (k & 0xFFFF00) != 0xFF0000}


class Flow(DaemonOutput):
    """flowtally in one sandbox, with the system service [24] answering
    `memory` as its memory size (None: an answer without one; "absent": no
    program 24 at all)."""

    PROG = PROG
    EXE = "flowtally"

    def __init__(self, sb, memory=262144):
        self.sb = sb
        describe_daemon(sb, "flowtally", PROG)
        self.system = None
        if memory != "absent":
            fields = {} if memory is None else {U32(2): memory}
            self.system = add_standin(sb, "system", StandinFixture().holder(2, fields))
        self.dev = KernelDeviceStandin(sb, "/dev/flowtally")
        self.dev.knows([START, GET_STATS, ADD_TARGET, REMOVE_TARGET])
        self.c = None

    def start(self):
        self.sb.start()
        self.c = self.sb.client()
        return self

    def restart_loader(self):
        """Ends the loader and every program it started, then starts a new
        loader on the same root (the stores stay)."""
        self.c.close()
        self.sb.clients.remove(self.c)
        pids = [p for p in self.sb.child_pids() if p != self.sb.pid]
        os.killpg(self.sb.proc.pid, signal.SIGTERM)
        self.sb.proc.wait(10)
        for p in pids:
            wait_for(lambda: not pid_alive(p), 10, what="program %d to end" % p)
        self.sb.out.close()
        return self.start()

    # -- the device
    def calls(self, start=0):
        """The device calls from `start` on, as names: "open", "ADD", ..."""
        return [NAMES.get(c.request, "%#x" % c.request) if c.op == "ioctl" else c.op
                for c in self.dev.calls()[start:]]

    def ioctls(self, start=0):
        return [(NAMES.get(c.request, "%#x" % c.request), c.data) for c in self.dev.ioctls(start)]

    # -- requests
    def get(self):
        return strip(ok(self.c.request(CONFIG, CMD_GET)))

    def set(self, fields, client=None):
        return (client or self.c).request(CONFIG, CMD_SET, fields)

    def stats(self, client=None):
        return strip(ok((client or self.c).request(CONFIG, CMD_GETSTATS)))

    def add(self, fields):
        return ok(self.c.request(TARGETS, CMD_ADDOBJ, fields)).u32(OBJ_ID)

    def setobj(self, oid, fields):
        f = dict(fields)
        f[U32(OBJ_ID)] = oid
        return ok(self.c.request(TARGETS, CMD_SETOBJ, f))

    def getobj(self, oid):
        return strip(ok(self.c.request(TARGETS, CMD_GETOBJ, {U32(OBJ_ID): oid})))

    def remove(self, oid):
        return ok(self.c.request(TARGETS, CMD_REMOVEOBJ, {U32(OBJ_ID): oid}))

    def getall(self):
        return ok(self.c.request(TARGETS, CMD_GETALL)).msgs(OBJ_LIST) or []

    def warnings(self, oid):
        return self.getobj(oid).get(STRA(OBJ_WARNINGS), [])

    def restricted_client(self, policy=0):
        """A second local client whose messages carry exactly `policy`."""
        p = self.sb.client()
        ok(self.c.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [p.id], U32(2): policy}))
        return p

    def vocli(self, *args):
        return self.sb.vocli(*args)

    # -- stores
    def records(self, store):
        """The records of a store, {id: message}."""
        path = self.sb.path(store)
        if not os.path.exists(path):
            return {}
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            rows = db.execute("SELECT id, body FROM rec").fetchall()
        finally:
            db.close()
        return {i: unflatten(bytes(b)) for i, b in rows}

