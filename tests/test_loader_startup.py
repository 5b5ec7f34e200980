"""Start-up of the real loader: options, the fork handshake, kernel modules,
program descriptions and the SIGUSR1 state dump."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

from votest import (
    ERR_UNREACHABLE, ID_BROADCAST, ID_LOADER, LCMD_PEER_STATUS, RAW, STR, SYS_COMMAND, SYS_FROM,
    SYS_TO, Sandbox, TP_ECHO, TP_EVENTS, TP_INFO, U32, U32A, description_xml, find_binary,
    pid_alive, wait_for,
)

USAGE = ("Usage: loader OPTIONS\n"
         "\n"
         "  -d            debug dump\n"
         "  -h            show help\n"
         "  -t [filename] trace messages (default filename \"/loader.trace\")\n")


def run_loader(sb, *args, timeout=20):
    e = dict(os.environ)
    e["VO_ROOT"] = sb.root
    return subprocess.run([find_binary("loader")] + list(args), env=e, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("args,status,err", [
    (["-h"], 0, USAGE),
    (["-zh"], 0, USAGE),
    (["-x"], 1, "unknown option: x, try loader -h\n"),
    (["-dq"], 1, "unknown option: q, try loader -h\n"),
    (["ignored", "-h"], 0, USAGE),
])
def test_options(sandbox, args, status, err):
    p = run_loader(sandbox, *args)
    assert p.returncode == status
    assert p.stderr.endswith(err), p.stderr
    assert not os.path.exists(sandbox.sockpath), "the loader started"


def peer_pid(path):
    """Process id of the process listening on a local socket."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        cred = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", cred)[0]
    finally:
        s.close()


@pytest.mark.parametrize("args", [[], ["-t", "-d"], ["-z"]])
def test_fork_handshake(sandbox, args):
    """Without -d the first process ends with 0 once the second is ready;
    -t takes the next argument as its file name, so -t -d detaches too."""
    sb = sandbox
    sb.program(40, "echo_a")
    sb.start(args=args, wait=False)
    assert sb.proc.wait(20) == 0
    assert os.path.exists(sb.sockpath), "the first process ended before the socket existed"
    sb.must_log("forked")
    sb.must_log("sigusr1")
    second = peer_pid(sb.sockpath)
    assert second != sb.proc.pid and pid_alive(second)
    c = sb.client()
    assert not c.request([40, 1], TP_ECHO).is_error
    # SIGUSR1 asks the detached loader for its dump; it does not end it
    os.kill(second, signal.SIGUSR1)
    sb.must_log("</Loader>")
    assert pid_alive(second)
    if "-t" in args:
        sb.must_log(" onRx ok ")


@pytest.mark.parametrize("detach", [False, True])
def test_start_failure_exit_status(sandbox, detach):
    """A socket that cannot be made ends the loader with status 3, and the
    first process of the handshake hands that status on."""
    sb = sandbox
    shutil.rmtree(sb.path("ram"))
    sb.write("ram", "not a folder")
    sb.start(args=[] if detach else ["-d"], wait=False)
    assert sb.proc.wait(20) == 3
    log = sb.log()
    assert "can not bind server socket" in log or "can not create server socket" in log


def test_kernel_modules_in_order(sandbox):
    sandbox.start()
    log = wait_for(lambda: sandbox.read("ram/insmod.log"), 5, what="insmod.log")
    lines = [l.split() for l in log.splitlines() if l.strip()]
    assert lines == [
        ["insmod", "misc/jiffies.ko"],
        ["insmod", "kernel/net/netfilter/nf_conntrack.ko", "acct=1", "nf_conntrack_helper=1"],
        ["insmod", "kernel/net/ipv6/tunnel6.ko"],
        ["insmod", "drivers/net/packet_hook.ko"],
        ["insmod", "drivers/net/phy_helper.ko"],
        ["insmod", "drivers/net/switch.ko"],
        ["insmod", "net/bridge/bridge2.ko"],
    ]
    log = sandbox.log()
    for a, b in (("creating loader", "init"), ("init", "loading xmls..."),
                 ("loading xmls...", "done"), ("done", "entering run...")):
        assert 0 <= log.find(a) < log.find(b), "%r not before %r" % (a, b)


def test_descriptions(sandbox):
    sb = sandbox
    for name in ("echo_a", "echo_b", "echo_b2", "echo_c", "echo_x"):
        sb.install(name)
    for n in (40, 41, 42, 44, 45, 46):
        sb.make_log_device(n)
    sb.write("vorn/etc/loader/10-first.xml", description_xml([
        {"id": 40, "path": "/vorn/bin/echo_a"},
        {"id": 41, "path": "/vorn/bin/echo_b"},
        {"id": 60, "redirect": [40]},
    ]))
    # a malformed document is skipped, the others still load
    sb.write("vorn/etc/loader/20-broken.xml",
             '<?xml version="1.0"?>\n<e1>\n  <e30 a4="42" a7="/vorn/bin/echo_c"\n')
    sb.write("vorn/etc/loader/30-second.xml", description_xml([
        {"id": 41, "path": "/vorn/bin/echo_b2"},          # the later one wins
        {"path": "/vorn/bin/echo_x"},                     # no id: ignored
        {"id": 0xffffffff, "path": "/vorn/bin/echo_x"},   # ignored
        {"id": 43},                                       # no path, no redirect
        {"id": 0, "path": "/vorn/bin/echo_x"},            # refused ids
        {"id": 1, "path": "/vorn/bin/echo_x"},
        {"id": ID_BROADCAST, "path": "/vorn/bin/echo_x"},
        {"id": 61, "redirect": [61, 5]},                  # redirect to itself: refused
        {"id": 62, "redirect": [63]},                     # a cycle
        {"id": 63, "redirect": [62]},
        {"id": 44, "path": "/vorn/bin/echo_c", "logID": 45},
    ]))
    sb.start()
    a = sb.client()

    def status(p):
        r = a.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [p]})
        assert not r.is_error and r.frm == [ID_LOADER], "loader commands broken: %r" % r
        return r.bool(4)

    assert info_name(a, 40) == "echo_a"
    assert info_name(a, 41) == "echo_b2"
    assert info_name(a, 44) == "echo_c"
    for missing in (42, 43, 61):
        r = a.request([missing, 1], TP_INFO)
        assert r.is_error and r.error_code == ERR_UNREACHABLE, "id %d registered" % missing
    assert status(0) is False
    log = sb.log()
    assert "20-broken.xml" in log, "no log line for the malformed document"
    refusals = [l for l in log.splitlines() if "refus" in l.lower()]
    assert len(refusals) >= 4, "ids 0, 1, 0xff0001 and the self-redirect: %r" % refusals

    # the redirect puts its path in front
    r = a.request([60, 1], TP_ECHO, frm=[3])
    assert not r.is_error and r.str(3) == "echo_a"
    seen = r.msg(14)
    assert seen.u32s(SYS_FROM) == [a.id, 3]

    # a routing loop ends with an error, and the loader lives on
    at = sb.mark()
    r = a.request([62, 1], TP_ECHO)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    assert "loop" in sb.log()[at:].lower(), "no log line for the routing loop"
    assert sb.alive()
    assert status(40) is True

    # broadcasts still reach the programs (id 0xff0001 was not taken over)
    a.message([ID_BROADCAST], 0x5701)
    wait_for(lambda: [m for m in a.request([40, 1], TP_EVENTS).msgs(20) or []
                      if m.u32(SYS_COMMAND) == 0x5701], 5, what="broadcast")
    assert "pname=echo_x " not in sb.log(), "a refused description was started"


def info_name(c, prog):
    r = c.request([prog, 1], TP_INFO)
    assert not r.is_error, "program %d: %r" % (prog, r)
    return r.str(3)


def test_state_dump_on_sigusr1(sandbox):
    sb = sandbox
    sb.program(40, "echo_a")
    sb.start()
    a = sb.client()
    info_pid = a.request([40, 1], TP_INFO).u32(1)

    at = sb.mark()
    answered = 0
    for round_ in range(10):
        rids = [a.post([40, 1], TP_ECHO, {U32(1): i}) for i in range(20)]
        sb.signal(signal.SIGUSR1)
        for rid in rids:
            r = a.wait_reply(rid, 10)
            assert r is not None and not r.is_error
            answered += 1
    assert answered == 200
    wait_for(lambda: sb.count_log("</Loader>", after=at) == 10, 10, what="ten dumps")
    dump = sb.log()[at:]
    assert dump.count("<Loader dynId=") == 10
    for line in ("  <eventqueue>", "  </eventqueue>", "  <children>", "  </children>",
                 "  <peers>", "  </peers>"):
        assert dump.count(line + "\n") >= 10, line
    assert '<StaticPeer pid="%d" pid="%d"' % (info_pid, info_pid) in dump
    assert 'pname="echo_a"' in dump
    assert pid_alive(info_pid), "the program did not survive the dump's SIGUSR2"


def test_trace_shows_lengths_not_values(sandbox):
    sb = sandbox
    sb.program(40, "echo_a")
    sb.start(args=["-d", "-t"])
    a = sb.client()
    r = a.request([40, 1], TP_ECHO, {STR(77): "hunter2-password", RAW(78): b"private-key-bytes"})
    assert not r.is_error
    assert r.msg(14).str(77) == "hunter2-password", "tracing changed the message"
    sb.must_log(" onRx ok ")
    log = sb.log()
    assert "hunter2-password" not in log
    assert "private-key-bytes" not in log
    assert b"private-key-bytes".hex() not in log
