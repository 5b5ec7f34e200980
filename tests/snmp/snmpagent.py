"""What the SNMP agent's system tests share: the real `snmp` program,
described as program 34 and started by the real loader on its first
message, in a network namespace of the test's own (so that it can bind UDP
161 and the net-snmp tools see only its traffic)."""

import ipaddress
import os
import shutil
import subprocess

from votest import read_store_record, write_store_record
from votest import (
    CMD_GET, CMD_SET, ID_SNMP, OBJ_FLAGS, U32, build_dir, describe_daemon, find_binary,
    wait_for,
)

STORE = "vorn/store/snmpd"
PLUGINS = "vorn/lib/snmp"


def v4(text):
    """An IPv4 address as the bus keeps it in a be32 field."""
    return int(ipaddress.IPv4Address(text))


def v6(text):
    return ipaddress.IPv6Address(text).packed


def plugin_file(name):
    """A test plug-in built in <build>/tests/snmp (snmp_<name>.so)."""
    p = os.path.join(build_dir(), "tests", "snmp", "snmp_%s.so" % name)
    assert os.path.isfile(p), "plug-in %s not built" % p
    return p


class Agent:
    """The agent in one sandbox and namespace."""

    def __init__(self, sb, ns):
        self.sb = sb
        self.ns = ns
        self.client = None
        describe_daemon(sb, "snmp", ID_SNMP)

    # -- running
    def start(self, env=None):
        self.sb.start(netns=self.ns, env=env)
        self.client = self.sb.client(name="front")
        return self

    def log(self):
        """What the agent wrote (its log device)."""
        return self.sb.log_device(ID_SNMP)

    def must_log(self, text, timeout=10.0, after=0):
        found = wait_for(lambda: text in self.log()[after:], timeout, what=repr(text))
        return found

    def pids(self):
        """Processes of the agent in this sandbox."""
        exe = os.path.realpath(find_binary("snmp"))
        out = []
        for pid in self.sb.child_pids():
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == exe:
                    out.append(pid)
            except OSError:
                pass
        return out

    # -- the bus
    def get(self, flags=None, client=None):
        fields = {} if flags is None else {U32(OBJ_FLAGS): flags}
        return (client or self.client).request([ID_SNMP], CMD_GET, fields)

    def set(self, fields, client=None):
        return (client or self.client).request([ID_SNMP], CMD_SET, fields)

    # -- the network namespace
    def run(self, *cmd, timeout=30, check=False):
        return subprocess.run(self.ns.prefix() + list(cmd), capture_output=True, text=True,
                              timeout=timeout, check=check)

    def udp_listeners(self):
        """Local addresses of the UDP sockets bound in the namespace."""
        out = self.run("ss", "-lunH", check=True).stdout
        return [line.split()[3] for line in out.splitlines() if line.split()]

    def serving_161(self):
        return [a for a in self.udp_listeners() if a.endswith(":161")]

    # -- the store
    def write_store(self, record):
        """Writes record 0 of /vorn/store/snmpd as the store library keeps
        it (before the agent starts)."""
        write_store_record(self.sb.path(STORE), record)

    def stored(self):
        """Record 0 of /vorn/store/snmpd (None when there is none)."""
        return read_store_record(self.sb.path(STORE))

    # -- plug-ins
    def plugin_path(self, rel=""):
        return self.sb.path(os.path.join(PLUGINS, rel))

    def install_plugin(self, name, rel, mode=0o755):
        """Copies the built plug-in snmp_<name>.so to /vorn/lib/snmp/<rel>."""
        dst = self.plugin_path(rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(plugin_file(name), dst)
        os.chmod(dst, mode)
        return dst
