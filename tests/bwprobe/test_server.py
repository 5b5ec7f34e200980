"""The bandwidth-test server through its loader, against a scripted raw
client of the control protocol: command checks, the OK word and UDP ports,
session limits, the handshake time-out, multi-connection starts and who may
join them, settings and their store, get-all batches, and the listener's
faults (port taken, descriptors exhausted)."""

import os
import socket
import struct
import subprocess
import time

import pytest

from bw_util import (
    AUTH_WORD, BOTH, ENABLED, MAX_SESSIONS, OK_WORD, RECV, SEND, SERVER, TCP, UDP, UDP_BASE,
    command, no_auth, related, settle,
)
from votest import (
    BOOL, CMD_GET, CMD_REMOVEOBJ, CMD_SET, ERR_DENIED, ERR_NO_OBJECT, OBJ_CONTINUE, OBJ_DEFAULTS,
    OBJ_FLAGS, OBJ_ID, OBJ_LIST, U32, MSG, MSGA, ok, pid_alive, wait_for,
)


def all_sessions(p):
    out, cont = [], None
    while True:
        r = ok(p.get_all(cont=cont))
        out += r.msgs(OBJ_LIST, [])
        cont = r.u32(OBJ_CONTINUE)
        if cont is None:
            return out


def answer(p, cmd, n=4):
    """Sends a command after the greeting; the bytes of the reply (b"" when
    the server closed at once)."""
    c = p.connect().greeting()
    c.send(cmd)
    return c, c.recv_exact(n, timeout=3.0)


# Commands that must be dropped without a byte of reply, and ones taken.
REJECTED = [
    ("direction 0", command(direction=0)),
    ("direction 4", command(direction=4)),
    ("protocol 2", command(proto=2)),
    ("size 51", command(size1=51)),
    ("second size 51", command(size1=100, size2=51)),
] + [("reserved bit %d of byte %d" % (bit, byte),
      bytes(b | (1 << bit) if i == byte else b for i, b in enumerate(command())))
     for byte, bits in ((0, range(1, 8)), (1, range(4, 8)), (2, range(2, 8)))
     for bit in bits]


def test_commands_rejected_and_accepted(probe):
    p = probe().start(no_auth())
    at = p.mark()
    for name, cmd in REJECTED:
        c = p.connect().greeting()
        c.send(cmd)
        assert c.closed(), name
    assert p.count("startTest", at) == 0
    # Sizes of exactly 52, a 0 at offset 6, and a reversed pair are taken.
    for cmd, sizes in ((command(proto=UDP, direction=SEND, size1=52), (52, 52)),
                       (command(proto=UDP, direction=SEND, size1=1500, size2=0), (1500, 1500)),
                       (command(proto=UDP, direction=SEND, size1=1500, size2=100), (100, 1500))):
        c, reply = answer(p, cmd, 6)
        assert reply[:4] == OK_WORD and len(reply) == 6, reply
        st = ok(p.get_all()).msgs(OBJ_LIST)[-1]
        assert (st.u32(41), st.u32(42)) == sizes
        c.close()


def test_ok_word_and_udp_ports(probe):
    p = probe().start({BOOL(2): False, U32(MAX_SESSIONS): 300})
    # A TCP test of several connections learns its session id.
    c, reply = answer(p, command(proto=TCP, conns=2))
    assert reply[0] == 1 and reply[3] == 0
    first = struct.unpack("<H", reply[1:3])[0]
    assert first == 1
    c.close()
    wait_for(lambda: not ok(p.get_all()).msgs(OBJ_LIST, []), what="the session to go")
    # Sessions 1 to 257 at once; the UDP port of sessions 1, 255, 256, 257.
    held = [p.connect().greeting() for _ in range(257)]
    for sid, port in ((1, 2001), (255, 2255), (256, 2512), (257, 2513)):
        held[sid - 1].send(command(proto=UDP))
        reply = held[sid - 1].recv_exact(6)
        assert reply[:4] == OK_WORD
        assert struct.unpack("!H", reply[4:])[0] == port, sid
    for c in held:
        c.close()


def test_session_limit_refuses_with_its_line(probe):
    p = probe().start(no_auth())
    held = [p.connect().greeting() for _ in range(100)]
    at = p.mark()
    extra = p.connect()
    assert extra.closed()
    p.wait_log("Server: maximum connections - refusing", at)
    held[0].close()
    wait_for(lambda: len(all_sessions(p)) == 99, what="a free session")
    p.connect().greeting()


def test_handshake_time_out(probe):
    """Idle connections, and a multi-connection test whose last connection
    never comes, are removed 1000 ticks after their accept."""
    p = probe().start(no_auth())
    idle = p.connect().greeting()
    multi, reply = answer(p, command(proto=TCP, conns=3))
    sid = struct.unpack("<H", reply[1:3])[0]
    extra = p.connect().greeting()
    extra.send(related(sid))
    t0 = time.time()
    assert idle.closed(timeout=14)
    assert multi.closed(timeout=4)
    assert 8.5 < time.time() - t0 < 14
    assert p.count("startTest") == 0


def test_multi_connection_start_and_who_may_join(probe):
    """Additional connections join only a waiting session, only from its
    address, and no more than it asked for: late, foreign and surplus
    connections start no further workers."""
    p = probe(host="127.0.0.1").start(no_auth())
    main, reply = answer(p, command(proto=TCP, direction=RECV, conns=3))
    sid = struct.unpack("<H", reply[1:3])[0]
    at = p.mark()
    # From another address: refused.
    foreign = p.connect(src="127.0.0.2").greeting()
    foreign.send(related(sid))
    assert foreign.closed()
    p.wait_log("unexpected related: %d" % sid, at)
    # An unknown session: refused.
    unknown = p.connect().greeting()
    unknown.send(related(sid + 50))
    assert unknown.closed()
    second = p.connect().greeting()
    second.send(related(sid))
    settle(0.5)
    assert p.count("startTest", at) == 0
    third = p.connect().greeting()
    third.send(related(sid))
    p.wait_log("startTest processCount:", at)
    wait_for(lambda: p.workers(), what="a worker")
    started = p.count("new test pid: ", at)
    # Late (the test runs) and surplus connections: refused, no new worker.
    at2 = p.mark()
    for _ in range(2):
        late = p.connect().greeting()
        late.send(related(sid))
        assert late.closed()
    assert p.count("unexpected related: %d" % sid, at2) == 2
    settle(0.5)
    assert p.count("new test pid: ", at) == started
    assert p.count("startTest", at2) == 0


def test_disabling_removes_sessions_and_workers(probe):
    p = probe().start(no_auth())
    held = []
    for _ in range(2):
        c, reply = answer(p, command(proto=TCP, direction=SEND, server_speed=1000000))
        assert reply == OK_WORD
        held.append(c)
    waiting = p.connect().greeting()
    workers = wait_for(lambda: len(p.workers()) == 2 and p.workers(), what="two workers")
    ok(p.set({BOOL(ENABLED): False}))
    for w in workers:
        wait_for(lambda: not pid_alive(w), what="worker %d to end" % w)
    assert ok(p.get_all()).msgs(OBJ_LIST, []) == []
    assert waiting.closed()
    with pytest.raises(OSError):
        p.connect(timeout=1.0)
    ok(p.set({BOOL(ENABLED): True}))
    p.listening()


def test_get_all_batches(probe):
    p = probe().start(no_auth())
    held = [p.connect().greeting() for _ in range(25)]
    wait_for(lambda: len(ok(p.get_all(count=25)).msgs(OBJ_LIST, [])) == 20, what="20 sessions")
    for count in (0, 25, None):
        r = ok(p.get_all(count=count))
        ids = [m.u32(OBJ_ID) for m in r.msgs(OBJ_LIST)]
        assert ids == list(range(1, 21))
        assert r.u32(OBJ_CONTINUE) == 21
    r = ok(p.get_all(count=3, cont=21))
    assert [m.u32(OBJ_ID) for m in r.msgs(OBJ_LIST)] == [21, 22, 23]
    assert r.u32(OBJ_CONTINUE) == 24
    r = ok(p.get_all(cont=24))
    assert [m.u32(OBJ_ID) for m in r.msgs(OBJ_LIST)] == [24, 25]
    assert r.u32(OBJ_CONTINUE) is None
    # Each status is the session's, with its result code.
    assert r.msgs(OBJ_LIST)[0].u32(20) == 0
    held[20].close()
    wait_for(lambda: p.get_all(cont=21).is_error, what="session 21 to go")
    assert p.get_all(cont=21).error_code == ERR_NO_OBJECT


def test_settings_defaults_store_and_policies(probe):
    p = probe().start()
    r = p.get()
    assert (r.bool(1), r.bool(2), r.u32(3), r.u32(5)) == (True, True, 2000, 100)
    d = ok(p.c.request(SERVER, CMD_GET, {U32(OBJ_FLAGS): 0x20000005})).msg(OBJ_DEFAULTS)
    assert (d.bool(1), d.bool(2), d.u32(3), d.u32(5)) == (True, True, 2000, 100)
    assert p.get().msg(OBJ_DEFAULTS) is None
    # A peer without the write bit can read, but neither switch the
    # authentication off nor end a test.
    ro = p.restricted_client(0)
    assert ok(ro.request(SERVER, CMD_GET)).bool(2) is True
    r = ro.request(SERVER, CMD_SET, {BOOL(2): False})
    assert r.is_error and r.error_code == ERR_DENIED
    r = ro.request(SERVER, CMD_REMOVEOBJ, {U32(OBJ_ID): 1})
    assert r.is_error and r.error_code == ERR_DENIED
    assert p.get().bool(2) is True
    # Kept across a restart of the program.
    ok(p.set({BOOL(2): False, U32(UDP_BASE): 3000, U32(MAX_SESSIONS): 7}))
    pid = p.service_pid()
    os.kill(pid, 9)
    wait_for(lambda: not pid_alive(pid), what="the service to end")
    settle(0.5)
    r = wait_for(lambda: (lambda m: not m.is_error and m)(p.c.request(SERVER, CMD_GET)),
                 what="the service again")
    assert (r.bool(1), r.bool(2), r.u32(3), r.u32(5)) == (True, False, 3000, 7)
    assert p.service_pid() not in (None, pid)
    p.listening()
    wait_for(lambda: not all_sessions(p), what="the probe's session to go")
    c, reply = answer(p, command(proto=UDP))
    assert reply == OK_WORD
    assert struct.unpack("!H", c.recv_exact(2))[0] == 3001


def test_bind_retried_while_the_bus_is_served(probe):
    p = probe()
    taken = p.ns.call(lambda: socket.create_server(("::", 2000), family=socket.AF_INET6))
    p.start()
    t0 = time.time()
    for _ in range(3):
        p.get()
    assert time.time() - t0 < 2
    p.wait_log("bind6: 98 (Address already in use)")
    taken.close()
    t1 = time.time()
    p.listening(timeout=12)
    assert time.time() - t1 < 11


def test_accept_survives_descriptor_exhaustion(probe):
    p = probe().start({BOOL(2): False, U32(MAX_SESSIONS): 1000})
    pid = p.service_pid()
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=40:40"], check=True)
    at = p.mark()
    flood = []
    for _ in range(80):
        try:
            flood.append(p.connect(timeout=2.0))
        except OSError:
            break
    p.wait_log("Server: accept6: Too many open files", at)
    for c in flood:
        c.close()
    p.conns = []
    assert pid_alive(pid)
    wait_for(lambda: len(ok(p.get_all()).msgs(OBJ_LIST, [])) == 0, what="the flood to go")
    c = p.connect(timeout=5.0)
    assert c.recv_exact(4, timeout=5.0) == b"\x01\0\0\0"
    assert p.service_pid() == pid


def test_worker_keeps_only_its_descriptors(probe):
    """Beside a server holding over 1024 descriptors, a worker has only its
    standard streams, its two pipes and its sockets."""
    p = probe().start({BOOL(2): False, U32(MAX_SESSIONS): 2000})
    pid = p.service_pid()
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=4096:4096"], check=True)
    held = [p.connect().greeting() for _ in range(1100)]
    assert len(os.listdir("/proc/%d/fd" % pid)) > 1100
    c, reply = answer(p, command(proto=TCP, direction=SEND, server_speed=100000))
    assert reply == OK_WORD
    w = wait_for(lambda: p.workers(), what="the worker")[0]
    fds = wait_for(lambda: (lambda f: len(f) <= 6 and f)(os.listdir("/proc/%d/fd" % w)),
                   what="the worker's exec")
    kinds = sorted(os.readlink("/proc/%d/fd/%s" % (w, f)).split(":")[0] for f in fds
                   if int(f) > 2)
    assert kinds == ["pipe", "pipe", "socket"], kinds
    for h in held:
        h.close()
