"""Authentication of bandwidth-test clients: the server relays the EC-SRP
exchange to the user service (here its stand-in [13,4]); the right password
runs the test, a wrong one gets 03 00 00 00 and the session goes, a length
byte below 2 ends the session; and real authenticated runs between two
routers."""

import os
import struct
import subprocess

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from bw_util import AUTH_WORD, OK_WORD, SEND, TCP, UDP, command
from runs import RESULT, RX_TOTAL, TX_TOTAL, Bench
from votest import CMD_GET, OBJ_LIST, StandinFixture, add_standin, find_binary, ok, wait_for


def users():
    return StandinFixture().user("tester", "pass word", 0x80).user("other", "x", 0)


def fixture(p):
    user = add_standin(p.sb, "user", users())
    add_standin(p.sb, "system")
    return user


def bwclient(p, *args):
    cmd = p.ns.prefix() + [find_binary("bwclient"), "--worker", find_binary("bwprobe"),
                           "--host", p.host] + list(args)
    env = dict(os.environ, VO_ROOT=p.sb.root)
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=30)


def status(out):
    line = [l for l in out.splitlines() if l.startswith("status")][-1]
    return {int(k): int(v) for k, v in (x.split("=") for x in line.split()[1:])}


def test_right_password_runs_and_wrong_one_is_refused(probe):
    p = probe()
    user = fixture(p)
    p.start()
    r = bwclient(p, "--user", "tester", "--password", "pass word", "--dir", "send",
                 "--server-speed", "8000000", "--seconds", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    assert status(r.stdout)[RESULT] == 5
    assert user.wait_record(lambda x: x.event == "ecsrp login tester")
    for who, pw in (("tester", "wrong"), ("other", "pass word"), ("nobody", "x")):
        r = bwclient(p, "--user", who, "--password", pw, "--seconds", "1")
        assert r.returncode == 3, (who, r.stdout)
    wait_for(lambda: not ok(p.get_all()).msgs(OBJ_LIST, []), what="the sessions to go")
    assert p.count("startTest") == 1


def hello(user):
    """A client's first message with a valid point (the exchange itself is
    not carried out)."""
    k = ec.generate_private_key(ec.SECP256R1())
    a = k.public_key().public_bytes(Encoding.X962, PublicFormat.CompressedPoint)
    body = bytes([len(user)]) + user.encode() + a
    return bytes([len(body)]) + body


def test_relay_bytes(probe):
    p = probe()
    fixture(p)
    p.start()
    # A wrong proof: 03 00 00 00 instead of the server's proof, then closed.
    c = p.connect().greeting()
    c.send(command(proto=TCP, direction=SEND))
    assert c.recv_exact(4) == AUTH_WORD
    c.send(hello("tester"))
    n = c.recv_exact(1)[0]
    challenge = c.recv_exact(n)
    assert len(challenge) == 16 + 33
    c.send(bytes([32]) + b"\x55" * 32)
    assert c.recv_exact(4) == AUTH_WORD
    assert c.closed()
    # A length byte below 2 ends the session, first block or second.
    for at in (0, 1):
        c = p.connect().greeting()
        c.send(command(proto=UDP))
        assert c.recv_exact(4) == AUTH_WORD
        if at == 1:
            c.send(hello("tester"))
            c.recv_exact(c.recv_exact(1)[0])
        c.send(b"\x01\x00")
        assert c.closed()
    # An unknown user: no challenge, the session goes.
    c = p.connect().greeting()
    c.send(command(proto=UDP))
    assert c.recv_exact(4) == AUTH_WORD
    c.send(hello("mallory"))
    assert c.closed()
    p.wait_log("Server: user genchal: login refused")
    assert p.count("startTest") == 0


def test_authenticated_runs_between_routers(two_routers):
    net = two_routers(mode="netns")
    add_standin(net.b, "user", users())
    system = add_standin(net.b, "system")
    b = Bench(net, auth=True).start()
    for proto, direction in (("tcp", "both"), ("udp", "send")):
        client, server, out = b.run(seconds=3, proto=proto, dir=direction, user="tester",
                                    password="pass word", server_speed=100000000,
                                    client_speed=100000000)
        assert client.get(RESULT) == 5, out
        assert server and server[RESULT] == 5
        assert abs(client[RX_TOTAL] - server[TX_TOTAL]) <= 0.02 * server[TX_TOTAL]
        if direction == "both":
            assert abs(client[TX_TOTAL] - server[RX_TOTAL]) <= 0.02 * server[RX_TOTAL]
    # The server asked its system service for the load once a second.
    asked = system.records(lambda r: r.cmd == CMD_GET and r.to == [2])
    assert len(asked) >= 4
    assert all(r.reply.u32(9) is not None for r in asked)
