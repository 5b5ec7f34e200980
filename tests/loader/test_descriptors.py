"""Descriptors under attack, with the loader under a low descriptor limit:
a flood of connections (remote ones from one address, local ones) leaves
the descriptors of program starts and restarts alone, and frames with
descriptors queued for a program that never gets ready pin only a few.
The flood test prints how many starts succeeded, for the record."""

import errno
import os
import resource
import signal
import socket
import time

import pytest

from votest import (
    NetNs, STR, Sandbox, Scenario, TP_ECHO, TP_INFO, U32, pid_alive, wait_for,
)

PROGRAMS = [41, 42, 43, 44, 45, 46]


def loader_fds(sb):
    return len(os.listdir("/proc/%d/fd" % sb.pid))


@pytest.fixture(autouse=True)
def room_for_the_flood():
    """The test itself holds hundreds of sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture
def flood_sb(request):
    sb = Sandbox(option=True)
    yield sb
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        print(sb.log()[-6000:])
    sb.close()


def test_connection_flood_leaves_program_starts_alone(flood_sb):
    sb = flood_sb
    sb.program(40, "echo_restart", restart=True)
    for p in PROGRAMS:
        sb.program(p, "echo_%d" % p)
    ns = NetNs()
    sb.start(netns=ns, prefix=("prlimit", "--nofile=128:128", "--"))
    a = sb.client(name="admin")
    pid40 = a.request([40, 1], TP_INFO).u32(1)

    # remote connections from one address, then local ones, all kept open
    remote = []
    for _ in range(200):
        def mk():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 3986))
            return s
        remote.append(ns.call(mk))
    local = []
    for _ in range(300):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        if s.connect_ex(sb.sockpath) in (0, errno.EINPROGRESS):
            local.append(s)
        else:
            s.close()
    time.sleep(1.0)
    dump = sb.dump()
    remotes = dump.count("<RemotePeer ")
    print("remote peers registered from one address: %d" % remotes)
    assert remotes <= 16, "%d remote connections from one address" % remotes
    assert "refusing remote peer from 127.0.0.1" in sb.log()

    # every start under the flood succeeds, and so does a restart
    ok = 0
    for p in PROGRAMS:
        rid = a.post([p, 1], TP_ECHO, {STR(1): "start %d" % p})
        r = a.wait_reply(rid, 8)
        if r is not None and not r.is_error:
            ok += 1
    os.kill(pid40, signal.SIGKILL)
    wait_for(lambda: not pid_alive(pid40), 5, what="program 40 to end")
    r = a.request([40, 1], TP_INFO, timeout=8)
    restarted = not r.is_error and r.u32(1) != pid40
    print("starts under the connection flood: %d of %d, restart %s"
          % (ok, len(PROGRAMS), "succeeded" if restarted else "failed"))
    assert "socketpair failed" not in sb.log()
    assert ok == len(PROGRAMS) and restarted
    for s in remote + local:
        s.close()
    # once the flood is gone, newcomers are served again
    c = sb.client(name="late")
    assert not c.request([41, 1], TP_ECHO).is_error


def test_descriptors_queued_for_a_program_that_never_gets_ready(sandbox):
    sb = sandbox
    sb.program(40, "echo_a")
    sb.program(47, "never_ready", scenario=Scenario(ready_delay="never"))
    sb.start(prefix=("prlimit", "--nofile=256:256", "--"))
    a = sb.client()
    base = loader_fds(sb)
    busy = 0
    for i in range(400):
        r, w = os.pipe()
        if i % 2:
            a.message([47, 1], 0x7401, {U32(1): i}, fd=w)
        else:
            a.post([47, 1], 0x7402, {U32(1): i}, fd=w)
        os.close(r)
        os.close(w)
    # the refusals come back (a request over the cap is answered ERR_BUSY)
    deadline = time.time() + 5
    while time.time() < deadline:
        m = a.recv(0.2, lambda m: m.is_error)
        if m is None and busy:
            break
        if m is not None:
            busy += 1
    held = loader_fds(sb) - base
    print("descriptors the loader holds for the program: %d, requests refused: %d" % (held, busy))
    assert held <= 64 + 8, "%d descriptors pinned by one program's queue" % held
    assert busy > 0
    # the loader still starts programs
    r = a.request([40, 1], TP_ECHO, timeout=8)
    assert not r.is_error
