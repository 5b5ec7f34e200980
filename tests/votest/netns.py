"""A network namespace of the test's own (unshare -n), for tests that need
addresses or privileged ports."""

import ctypes
import os
import subprocess
import time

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
