"""Replies come only from where the request went.  A remote peer with
policy 0 that sprays forged replies (every small request id, every likely
client id) at a bus client waiting in an exchange, and at a follower
walking a listing, changes nothing: the client gets the real answer, the
follower the real listing, and the forger's change notifications are not
passed on."""

import os
import subprocess
import time

import pytest

from votest import (
    CMD_GETALL, CMD_OBJ_CHANGED, KIND_REPLY, MSGA, Msg, NetNs, OBJ_ID,
    OBJ_LIST, Sandbox, Scenario, SYS_COMMAND, SYS_FROM, SYS_KIND, SYS_REQUEST_ID, SYS_TO,
    TP_ECHO, TP_HOLD, TP_RELEASE, U32, U32A, find_binary, wait_for,
)

FORGED = 0xbad0bad  # a value only the forger sends
FIRST_LIBRARY_HANDLER = 0xf00000  # handler ids of the library (follow takes the first)


@pytest.fixture
def sb(request):
    s = Sandbox(option=True)
    s.program(40, "holder")
    # answers a get-all with an empty listing, once it is ready (late)
    s.program(41, "lister", scenario=Scenario(ready_delay=2500).reply(1, CMD_GETALL, {}))
    s.start(netns=NetNs())
    yield s
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        print(s.log()[-6000:])
    s.close()


def vocli(sb, *args):
    e = dict(os.environ)
    e["VO_ROOT"] = sb.root
    return subprocess.Popen([find_binary("vocli")] + [str(a) for a in args], env=e,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def forger(sb):
    evil = sb.remote(name="forger")
    r = evil.request([40, 1], TP_ECHO)
    return evil, r.msg(14).frm[0]


def spray(evil, paths, fields):
    """Forged replies with request ids 1..40 to every path."""
    for p in paths:
        for rid in range(1, 41):
            m = Msg({U32A(SYS_TO): list(p), U32A(SYS_FROM): [], U32(SYS_KIND): KIND_REPLY,
                     U32(SYS_REQUEST_ID): rid})
            m.update(fields)
            evil.send(m)


def likely_clients(first, evil_id):
    return [i for i in range(first, first + 6) if i != evil_id]


def test_forged_replies_to_a_waiting_client(sb):
    a = sb.client(name="admin")
    evil, evil_id = forger(sb)
    a.request([40, 1], TP_ECHO)      # the holder runs
    v = vocli(sb, "-t", 1000, "40,1", "cmd=%d" % TP_HOLD)
    try:
        time.sleep(0.5)              # vocli waits in its exchange
        ids = likely_clients(a.id + 1, evil_id)
        spray(evil, [[i, 1] for i in ids] + [[i] for i in ids], {U32(77): FORGED})
        time.sleep(0.5)
        assert v.poll() is None, "vocli took a forged reply:\n" + v.communicate()[0]
        r = a.request([40, 1], TP_RELEASE)
        assert r.u32(21) >= 1
        out, err = v.communicate(timeout=10)
        assert v.returncode == 0, err
        assert "%x" % FORGED not in out, out
    finally:
        if v.poll() is None:
            v.kill()
            v.communicate()


def test_forged_listing_and_notifications_to_a_follower(sb):
    a = sb.client(name="admin")
    evil, evil_id = forger(sb)
    v = vocli(sb, "-t", 600, "-c", 1, "follow", "41,1")
    try:
        time.sleep(0.5)              # the walk's get-all waits for the late lister
        ids = likely_clients(a.id + 1, evil_id)
        follower = [[i, FIRST_LIBRARY_HANDLER + 1] for i in ids]
        spray(evil, follower, {MSGA(OBJ_LIST): [Msg({U32(OBJ_ID): 7, U32(1): FORGED})]})
        # the real (empty) listing comes once the lister is ready
        time.sleep(3.0)
        for p in follower:
            evil.send(Msg({U32A(SYS_TO): p, U32A(SYS_FROM): [], U32(SYS_COMMAND): CMD_OBJ_CHANGED,
                           U32(OBJ_ID): 7, U32(1): FORGED}))
        out, err = v.communicate(timeout=15)
        assert "%x" % FORGED not in out, "the follower passed on forged objects:\n" + out
        assert out.startswith("--"), out   # the real listing: nothing, then the marker
    finally:
        if v.poll() is None:
            v.kill()
            v.communicate()
