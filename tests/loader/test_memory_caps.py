"""Memory under attack: the frames the loader holds for peers that do not
read stay within its total budget, and every other peer keeps being
served.  Two attacks: remote peers (policy 0) that multicast one frame of
the largest length to thousands of groups naming themselves and never read,
and local clients that never read while a sender floods them.  Each test
prints the loader's peak resident memory (VmHWM) for the record."""

import os
import socket
import struct
import time

import pytest

from votest import (
    ID_MULTICAST, Msg, NetNs, RAW, STR, SYS_FROM, SYS_TO, Sandbox, TP_ECHO, U32, U32A, flatten,
    frame, wait_for,
)

MAX_FRAME = 0xffff
# The loader's budget of frames in memory is 32 MiB, plus up to 64 KiB
# for each peer below its reserve; its own baseline and the allocator's
# slack come on top.
PEAK_LIMIT_KB = 80 * 1024


def vm_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def echo_ok(c, text):
    r = c.request([40, 1], TP_ECHO, {STR(1): text}, timeout=10)
    assert not r.is_error, r
    assert r.msg(14).str(1) == text


@pytest.fixture
def remote_sb(request):
    sb = Sandbox(option=True)
    sb.program(40, "echo_a")
    sb.start(netns=NetNs())
    yield sb
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        print(sb.log()[-6000:])
    sb.close()


def own_id(c):
    """A remote peer's id, as the echo program saw it."""
    r = c.request([40, 1], TP_ECHO)
    assert not r.is_error, r
    return r.msg(14).frm[0]


def multicast_to_self(rid):
    """One frame of the largest length: a multicast whose groups all name
    the sender, the rest of the frame a payload every copy carries."""
    groups = 4094
    to = [ID_MULTICAST] + [1, rid] * groups
    m = Msg({U32A(SYS_TO): to, U32A(SYS_FROM): [], U32(0xff0007): 0x7321, RAW(9): b""})
    m[RAW(9)] = b"m" * (MAX_FRAME - len(flatten(m)))
    data = flatten(m)
    assert len(data) == MAX_FRAME
    return frame(data)


def test_multicast_copies_for_peers_that_never_read(remote_sb):
    sb = remote_sb
    bystander = sb.client(name="bystander")
    echo_ok(bystander, "before")
    base = vm_kb(sb.pid, "VmHWM")
    attackers = []
    for i in range(4):
        r = sb.remote(name="attacker%d" % i)
        # a small receive buffer, so the copies wait in the loader
        r.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        attackers.append((r, own_id(r)))
    for r, rid in attackers:
        r.send_raw(multicast_to_self(rid))
    # the copies are made (or refused) within the loader's next passes
    deadline = time.time() + 3
    while time.time() < deadline:
        echo_ok(bystander, "during")
        time.sleep(0.2)
    peak = vm_kb(sb.pid, "VmHWM")
    print("multicast attack: loader VmHWM %d kB before, %d kB peak" % (base, peak))
    assert peak < PEAK_LIMIT_KB, "the loader holds %d kB for peers that never read" % peak
    echo_ok(bystander, "after")
    echo_ok(sb.client(name="newcomer"), "newcomer")
    for r, _ in attackers:
        r.close()
    assert sb.alive()


def test_local_clients_that_never_read(sandbox):
    sb = sandbox
    sb.program(40, "echo_a")
    sb.start()
    bystander = sb.client(name="bystander")
    echo_ok(bystander, "before")
    base = vm_kb(sb.pid, "VmHWM")
    readers = []
    for i in range(20):
        c = sb.client(name="slow%d" % i)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        readers.append(c)
    sender = sb.client(name="flood")
    sender.sock.setblocking(True)
    # 12 MB for each reader, more than a peer's own cap
    for n in range(200):
        for c in readers:
            m = Msg({U32A(SYS_TO): [c.id], U32A(SYS_FROM): [], U32(0xff0007): 0x7322, RAW(9): b""})
            m[RAW(9)] = b"s" * (MAX_FRAME - len(flatten(m)))
            sender.send(m)
        if n % 20 == 0:
            echo_ok(bystander, "during %d" % n)
    echo_ok(bystander, "after the flood")
    peak = vm_kb(sb.pid, "VmHWM")
    print("slow-reader attack: loader VmHWM %d kB before, %d kB peak" % (base, peak))
    assert peak < PEAK_LIMIT_KB, "the loader holds %d kB for clients that never read" % peak
    echo_ok(sb.client(name="newcomer"), "newcomer")
    assert sb.alive()
