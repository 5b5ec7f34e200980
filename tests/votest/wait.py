"""Waiting helpers: polling a condition and looking at processes."""

import os
import time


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


def procs_with_root(root):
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
