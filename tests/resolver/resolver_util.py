"""What the resolver's system tests share: the program's path and handler
ids, its configuration keys, and a small driver (Resolver) for one sandbox.

The resolver is program 53 (scripts/run.sh gives it that id); its output
goes to <root>/dev/log53."""

import ipaddress
import os
import signal
import struct
import subprocess

from votest import read_store_record
from votest.daemon import DaemonOutput
from votest import write_store_record as write_record
from votest import (
    ADDR6, CMD_ADDOBJ, CMD_GET, CMD_REMOVEOBJ, CMD_SET, CMD_SUBSCRIBE, CMD_UNSUBSCRIBE, ID_LOADER,
    LCMD_SET_PEER_POLICY, OBJ_ID, SYS_SUBSCRIBE_CMD, U32, U32A, describe_daemon, ok,
    wait_for,
)

PROG = 53
LOOP = [PROG]
CACHE, CONFIG, STATIC, ITEMS = ([PROG, h] for h in (1, 2, 3, 4))
CMD_RESOLVE, CMD_REVERSE, CMD_RESOLVE6, CMD_HOTSPOT = 3, 4, 6, 5
NOTIFY_RESOLVE = 6
CONFIG_STORE = "vorn/store/resolver/config"


def be32(text):
    """A be32 field value: the address as the host-order number."""
    return struct.unpack("!I", ipaddress.IPv4Address(text).packed)[0]


def addr6(text):
    return ipaddress.IPv6Address(text).packed


def server(v4=None, v6=None, flags=0):
    """A server entry message {1 be32, 2 addr6, 3 flags}."""
    m = {}
    if v4 is not None:
        m[U32(1)] = be32(v4)
    if v6 is not None:
        m[ADDR6(2)] = addr6(v6)
    if flags:
        m[U32(3)] = flags
    return m


def entry_text(m):
    """(IPv4, IPv6, flags) of a server entry message."""
    a4 = str(ipaddress.IPv4Address(m.u32(1, 0)))
    a6 = str(ipaddress.IPv6Address(bytes(m.get(ADDR6(2), b"\0" * 16))))
    return (a4, a6, m.u32(3, 0))


def strip(m):
    """The fields of a message outside the system keys (0xff00xx)."""
    return {k: v for k, v in m.items() if (k & 0xFFFF00) != 0xFF0000}


def view(m):
    """A configuration as a front end compares it: no system keys, and no
    key 5 (the heap in use moves on its own)."""
    out = strip(m)
    out.pop(U32(5), None)
    return out


def store_record(sb):
    """Record 0 of the configuration store, unflattened (None when absent)."""
    return read_store_record(sb.path(CONFIG_STORE))


def write_store_record(sb, fields):
    """Writes record 0 of the configuration store before the program runs,
    in the store's own layout."""
    write_record(sb.path(CONFIG_STORE), fields, mode=0o700)


class Resolver(DaemonOutput):
    """The resolver in one sandbox: described, started on demand, spoken to
    by one local client (self.c)."""

    PROG = PROG
    EXE = "resolver"

    def __init__(self, sb, netns=None):
        self.sb = sb
        self.netns = netns
        describe_daemon(sb, "resolver", PROG)
        self.c = None

    def start(self):
        """Starts the loader and, with a first request, the resolver (in
        its own network namespace when given one: no query it sends
        leaves the machine)."""
        self.sb.start(netns=self.netns)
        self.c = self.sb.client()
        self.get()
        self.wait_log("run\n")
        return self

    def resolv_conf(self):
        return self.sb.read("rw/resolv.conf")

    # -- the process
    def pid(self):
        """The running resolver's process id (None when it is not running)."""
        pids = self.pids()
        return pids[0] if pids else None

    def signal(self, sig=signal.SIGUSR1):
        pid = wait_for(self.pid, what="the resolver's process")
        os.kill(pid, sig)
        return pid

    # -- requests
    def get(self):
        return ok(self.c.request(CONFIG, CMD_GET))

    def set(self, fields, client=None):
        return (client or self.c).request(CONFIG, CMD_SET, fields)

    def add_item(self, v4=None, v6=None, flags=0):
        return ok(self.c.request(ITEMS, CMD_ADDOBJ, server(v4, v6, flags))).u32(OBJ_ID)

    def remove_item(self, id_):
        ok(self.c.request(ITEMS, CMD_REMOVEOBJ, {U32(OBJ_ID): id_}))

    def restricted_client(self, policy=0):
        """A second local client whose messages carry exactly `policy`."""
        p = self.sb.client()
        ok(self.c.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [p.id], U32(2): policy}))
        return p

    def subscribe(self, client, cmd=NOTIFY_RESOLVE, frm=(9,)):
        ok(client.request(LOOP, CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): cmd}, frm=list(frm)))

    def unsubscribe(self, client, cmd=NOTIFY_RESOLVE, frm=(9,)):
        ok(client.request(LOOP, CMD_UNSUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): cmd}, frm=list(frm)))


# -- real clients inside a namespace
def client(ns, *args):
    """Runs a client program in the namespace; its standard output."""
    out = subprocess.run(ns.prefix() + list(args), capture_output=True, text=True, timeout=30)
    return out.stdout


def dig(ns, *args):
    return client(ns, "dig", "@127.0.0.1", "+time=3", "+tries=1", *args)
