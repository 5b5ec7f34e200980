"""What the VRRP service's system tests share: its keys, the stand-ins it
talks to, and a driver (Vrrp) for one sandbox.

vrrp is program 62 (scripts/run.sh); its output goes to <root>/dev/log62.
The interface manager [20] and the script runner [48] are the kit's
stand-ins: [20,0] holds the parents and VRRP interfaces the test writes
(or, with links=True, the kernel links of the program's namespace, whose
events it tells on its own), [20,1] and [20,37] the address tables (in a
namespace of its own, the stand-in puts their addresses on the registered
vrrpN).  The kernel
device "/dev/vrrp" is the kit's recording stand-in; sandboxed without a
namespace of its own, the frame socket ("/dev/vrrp-frames") and the
gratuitous ARP ("/dev/vrrp-arp") are recorded the same way."""

import ipaddress
import struct

from votest import (
    ADDR6, BOOL, CMD_SETOBJ,
    ID_LOADER, LCMD_SET_PEER_POLICY, OBJ_ID, STR, U32, U32A, StandinFixture, add_standin,
    describe_daemon, ok,
)
from votest.daemon import DaemonOutput
from votest.kdev import KernelDeviceStandin, host_request

PROG = 62
VRRP = [PROG, 1]

CMD_DEV_REMOVE, CMD_DEV_ADD, CMD_DEV_SET, NOTIFY_INTERFACE_CHANGE = 0x10007, 0x10008, 0x10009, 0x10004
IF_TYPE, IF_KIND, IF_FLAGS, IF_INDEX, IF_KERNEL_NAME, IF_NAME, IF_CONFIG, IF_DEFAULTS = (
    0x10001, 0x10002, 0x10003, 0x10004, 0x10005, 0x10006, 0x10008, 0x1000A)
PARENT, VRID, PRIORITY, INTERVAL, PREEMPT, AUTH, PASSWORD = 2, 3, 4, 5, 7, 8, 9
ON_BACKUP, ON_MASTER, VERSION, FAMILY, SYNC, REMOTE, GROUP, ON_FAIL = 12, 13, 14, 15, 16, 17, 18, 19
ARP_MODE = 1002
VRRP_MAC, VRRP_STATE = 10, 11
INIT, MASTER, BACKUP, FAIL = 0, 1, 2, 3

# The device's request numbers as its interface gives them (the router's
# encoding), as the host numbers the program uses.
ADD, REMOVE = host_request(0x80187801), host_request(0x80187802)

PARENT_ID = 7      # the parent object at [20,0]: kernel link lo
LO_INDEX = 1


def be32(text):
    return struct.unpack("!I", ipaddress.IPv4Address(text).packed)[0]


def record(name, family=0, vrid=0, parent=0):
    """The 24-byte record of both ioctls."""
    return name.encode().ljust(16, b"\0") + bytes([family, vrid, 0, 0]) + struct.pack("=I", parent)


def parent_object(flags=0x141):
    return {U32(IF_TYPE): 1, U32(IF_FLAGS): flags, U32(IF_INDEX): LO_INDEX,
            STR(IF_KERNEL_NAME): "lo", STR(IF_NAME): "ether1"}


def config(**kw):
    """A VRRP configuration message: config(vrid=5, priority=255, ...)."""
    keys = {"parent": PARENT, "vrid": VRID, "priority": PRIORITY, "interval": INTERVAL,
            "version": VERSION, "family": FAMILY, "auth": AUTH, "group": GROUP,
            "arp_mode": ARP_MODE}
    out = {}
    for k, v in kw.items():
        if k == "preempt":
            out[BOOL(PREEMPT)] = v
        elif k in ("password", "on_master", "on_backup", "on_fail"):
            out[STR({"password": PASSWORD, "on_master": ON_MASTER, "on_backup": ON_BACKUP,
                     "on_fail": ON_FAIL}[k])] = v
        else:
            out[U32(keys[k])] = v
    return out


class Vrrp(DaemonOutput):
    """vrrp in one sandbox with the interface manager and script runner
    stand-ins.  `objects`: further objects of [20,0] ({id: fields});
    `addrs`: objects of [20,1] ({id: fields})."""

    PROG = PROG
    EXE = "vrrp"

    def __init__(self, sb, objects=None, addrs=None, links=False):
        self.sb = sb
        describe_daemon(sb, "vrrp", PROG)
        # links: [20,0] lists the kernel links of the program's namespace
        # (object id = interface index) instead of the one fixed parent.
        f = StandinFixture() if links else StandinFixture().no_links().object(
            0, PARENT_ID, parent_object())
        for oid, fields in sorted((objects or {}).items()):
            f.object(0, oid, fields)
        f.map(1)
        for oid, fields in sorted((addrs or {}).items()):
            f.object(1, oid, fields)
        f.map(37)
        self.im = add_standin(sb, "interfaces", f)
        self.scripts = add_standin(sb, "scripts")
        self.dev = KernelDeviceStandin(sb, "/dev/vrrp")
        self.frames = KernelDeviceStandin(sb, "/dev/vrrp-frames")
        self.c = None

    def start(self, netns=None):
        self.sb.start(netns=netns)
        self.c = self.sb.client()
        return self

    def pid(self):
        """The pid of the running program (the test fails unless one runs)."""
        pids = self.pids()
        assert len(pids) == 1, pids
        return pids[0]

    def request(self, cmd, fields, client=None):
        return (client or self.c).request(VRRP, cmd, fields)

    def add(self, oid, name, cfg, client=None):
        f = {U32(OBJ_ID): oid, STR(IF_NAME): name}
        f.update(cfg)
        return self.request(CMD_DEV_ADD, f, client)

    def set(self, oid, name, cfg):
        f = {U32(OBJ_ID): oid, STR(IF_NAME): name}
        f.update(cfg)
        return self.request(CMD_DEV_SET, f)

    def remove(self, oid, name="", client=None):
        return self.request(CMD_DEV_REMOVE, {U32(OBJ_ID): oid, STR(IF_NAME): name}, client)

    def put_addr(self, oid, text, iface):
        """Object `oid` of the IPv4 address table: `text` on interface
        `iface` (the table's subscribers hear of it)."""
        ok(self.im.apply(self.c, StandinFixture().object(
            1, oid, {U32(1): be32(text), U32(5): iface})))

    def put_addr6(self, oid, text, iface):
        """Object `oid` of the IPv6 address table (the fixture form has no
        addr6 type: the object is made, then its address set)."""
        ok(self.im.apply(self.c, StandinFixture().object(37, oid, {U32(7): iface})))
        ok(self.c.request([20, 37], CMD_SETOBJ,
                          {U32(OBJ_ID): oid, ADDR6(1): ipaddress.IPv6Address(text).packed}))

    def restricted_client(self, policy=0):
        p = self.sb.client()
        ok(self.c.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [p.id], U32(2): policy}))
        return p

    def reports(self):
        """The command-4 messages the interface manager got, in order."""
        return [r.msg for r in self.im.records(lambda r: r.cmd == 4 and r.to == [0])]

    def scripts_run(self):
        return [r.msg.str(101) for r in self.scripts.records(lambda r: r.cmd == 1 and r.to == [2])]

    def frames_sent(self):
        return [c.data for c in self.frames.calls() if c.op == "write"]


def state_of(report):
    return report.msg(IF_CONFIG).u32(VRRP_STATE)
