"""The user service [13,4] and the session proxy [2]: challenges, responses
and logins that raise a peer's policy through the loader, so that a change
needing 0x80 is refused before the login and accepted after it; a session
from one router to the other through the proxy."""

import hashlib
import hmac
import os
import socket

import pytest

from votest import (
    CMD_GET, CMD_SET, ERR_DENIED, ERR_FAILED, ERR_MISSING_ARG, ERR_NO_OBJECT, ERR_UNREACHABLE,
    GATEKEEP_CMD_INITIATE_SESSION, GATEKEEP_CMD_TERMINATE_SESSION, GATEKEEP_KEY_ADDRESS,
    GATEKEEP_KEY_LOGGED_IN, GATEKEEP_KEY_PASSWORD, GATEKEEP_KEY_PORT, GATEKEEP_KEY_USER,
    ID_GATEKEEP, ID_LOADER, ID_SYSTEM, ID_USER, LCMD_PEER_STATUS, NetNs, OBJ_ID, RAW, SI_DIR_REMOTE,
    STR, SYS_POLICY, SYS_USER, U32, U32A, USER_CHALLENGE_BYTES, USER_CMD_GENCHAL,
    USER_CMD_GENRESP, USER_CMD_LOGIN, USER_H_AUTH, USER_KEY_CHALLENGE, USER_KEY_NAME,
    USER_KEY_PASSWORD, USER_KEY_RESPONSE, Sandbox, StandinFixture, add_standin, ok,
)

AUTH = [ID_USER, USER_H_AUTH]
IDENT = [ID_SYSTEM, 1]             # a holder whose CMD_SET needs 0x80
LOCALHOST = 0x7f000001


def response(password, challenge):
    return hmac.new(password.encode(), challenge, hashlib.sha256).digest()


def users():
    return StandinFixture().user("alice", "s3cret pass", 0x80, 1001).user("bob", "hunter2", 0x40)


def challenge(client, path=AUTH):
    r = ok(client.request(path, USER_CMD_GENCHAL))
    c = r.raw(USER_KEY_CHALLENGE)
    assert len(c) == USER_CHALLENGE_BYTES
    return c


def login(client, user, chal, resp, path=AUTH):
    return client.request(path, USER_CMD_LOGIN, {STR(USER_KEY_NAME): user,
                                                 RAW(USER_KEY_CHALLENGE): chal,
                                                 RAW(USER_KEY_RESPONSE): resp})


def set_ident(client, text, path=IDENT):
    return client.request(path, CMD_SET, {STR(12): text})


@pytest.fixture
def router():
    """One router in a namespace of its own, with the option package (TCP
    3986), a user service and a system service."""
    sb = Sandbox(option=True)
    sb.user = add_standin(sb, "user", users())
    sb.system = add_standin(sb, "system")
    sb.start(netns=NetNs())
    yield sb
    sb.close()


def test_challenge_and_response(router):
    c = router.client()
    one, two = challenge(c), challenge(c)
    assert one != two
    r = ok(c.request(AUTH, USER_CMD_GENRESP, {STR(USER_KEY_PASSWORD): "pa55-w0rd",
                                             RAW(USER_KEY_CHALLENGE): one}))
    assert r.raw(USER_KEY_RESPONSE) == response("pa55-w0rd", one)
    r = c.request(AUTH, USER_CMD_GENRESP, {RAW(USER_KEY_CHALLENGE): one})
    assert r.is_error and r.error_code == ERR_MISSING_ARG
    # The password is recorded as a digest only.
    rec = router.user.records(lambda r: r.cmd == USER_CMD_GENRESP)[0]
    assert rec.msg.str(USER_KEY_PASSWORD) == \
        "sha256:" + hashlib.sha256(b"pa55-w0rd").hexdigest()
    with open(router.user.record_path, "rb") as f:
        assert b"pa55-w0rd" not in f.read()
    assert "pa55-w0rd" not in router.user.log()
    assert [r.event for r in router.user.records()] == ["challenge", "challenge", "response",
                                                        None]


def test_login_raises_the_remote_peer(router):
    remote = router.remote()
    local = router.client()
    # Policy 0: the change is refused, the read is not.
    r = set_ident(remote, "mallory")
    assert r.is_error and r.error_code == ERR_DENIED
    assert ok(remote.request(IDENT, CMD_GET)).str(12) == "router"

    # Failed logins change nothing, and each challenge serves one attempt.
    chal = challenge(remote)
    for user, resp in [("alice", response("wrong", chal)), ("carol", response("x", chal)),
                       ("alice", response("s3cret pass", chal))]:
        r = login(remote, user, chal, resp)
        assert r.is_error and (r.error_code, r.error_text) == (ERR_DENIED, "login refused"), user
    forged = os.urandom(USER_CHALLENGE_BYTES)
    r = login(remote, "alice", forged, response("s3cret pass", forged))
    assert r.is_error and r.error_code == ERR_DENIED
    assert set_ident(remote, "mallory").error_code == ERR_DENIED

    # The right answer to a fresh challenge: the peer gets alice's policy.
    at = router.mark()
    chal = challenge(remote)
    resp = ok(local.request(AUTH, USER_CMD_GENRESP, {STR(USER_KEY_PASSWORD): "s3cret pass",
                                                     RAW(USER_KEY_CHALLENGE): chal}))
    r = ok(login(remote, "alice", chal, resp.raw(USER_KEY_RESPONSE)))
    assert r.str(USER_KEY_NAME) == "alice"
    router.must_log("changed policy for ", after=at)
    router.must_log("and user to: alice", after=at)
    ok(set_ident(remote, "edge-1"))
    assert ok(local.request(IDENT, CMD_GET)).str(12) == "edge-1"
    seen = router.system.records(lambda r: r.cmd == CMD_SET)
    assert [(s.outcome, s.msg.u32(SYS_POLICY), s.msg.str(SYS_USER)) for s in seen] == [
        ("error", 0, None), ("error", 0, None), ("answered", 0x80, "alice")]
    # Only that: the loader's own commands stay out of reach.
    st = remote.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [ID_SYSTEM]})
    assert st.is_error and st.error_code == ERR_DENIED

    # The raise goes out while the login is served: its record comes first.
    recs = router.user.records()
    logged = [r for r in recs if r.event == "login alice"]
    assert len(logged) == 1 and logged[0].outcome == "deferred"
    rid = logged[0].frm[0]
    events = [r.event for r in recs if r.event]
    assert events[-4:] == ["challenge", "response", "raise peer %d" % rid, "login alice"]
    raise_ = [r for r in recs if r.event == "raise peer %d" % rid][0]
    assert raise_.to == [ID_LOADER] and raise_.msg.u32s(3) == [rid]
    assert raise_.msg.u32(2) == 0x80 and raise_.msg.u32(7) == 1001
    assert events.count("login refused alice") == 3 and "login refused carol" in events

    # A login by bob (0x40) of a second peer does not give it 0x80.
    other = router.remote()
    chal = challenge(other)
    ok(login(other, "bob", chal, response("hunter2", chal)))
    assert set_ident(other, "bob was here").error_code == ERR_DENIED


# ---------------------------------------------------------------- two routers

@pytest.fixture
def routers():
    """Router B (option package, user and system service) and router A (a
    session proxy and a user service) in one namespace: A reaches B's
    loader at 127.0.0.1:3986."""
    ns = NetNs()
    b = Sandbox(option=True)
    b.user = add_standin(b, "user", users())
    b.system = add_standin(b, "system")
    b.start(netns=ns)
    a = Sandbox()
    a.proxy = add_standin(a, "gatekeep")
    a.user = add_standin(a, "user")
    a.start(netns=ns)
    yield a, b
    a.netns = None                      # the namespace is closed once, below
    a.close()
    b.close()


def open_session(c, address=LOCALHOST, user="alice", password="s3cret pass"):
    return c.request([ID_GATEKEEP], GATEKEEP_CMD_INITIATE_SESSION,
                     {U32(1): 0, U32(GATEKEEP_KEY_ADDRESS): address, U32(GATEKEEP_KEY_PORT): 8291,
                      STR(GATEKEEP_KEY_USER): user, STR(GATEKEEP_KEY_PASSWORD): password})


def test_session_to_the_other_router(routers):
    a, b = routers
    c = a.client()
    r = ok(open_session(c))
    s = r.u32(OBJ_ID)
    assert s >= 100 and r.bool(GATEKEEP_KEY_LOGGED_IN) is False
    via = [ID_GATEKEEP, s]

    # Before the login B refuses the change; the answer comes from [2,s,...].
    r = set_ident(c, "from A", via + IDENT)
    assert r.is_error and r.error_code == ERR_DENIED and r.frm == via + IDENT
    assert ok(c.request(via + IDENT, CMD_GET)).str(12) == "router"

    # The file manager's steps: challenge there, response here, login there.
    chal = challenge(c, via + AUTH)
    resp = ok(c.request(AUTH, USER_CMD_GENRESP, {STR(USER_KEY_PASSWORD): "s3cret pass",
                                                 RAW(USER_KEY_CHALLENGE): chal}))
    ok(login(c, "alice", chal, resp.raw(USER_KEY_RESPONSE), via + AUTH))
    r = ok(set_ident(c, "from A", via + IDENT))
    assert r.frm == via + IDENT
    assert ok(b.client().request(IDENT, CMD_GET)).str(12) == "from A"

    # B sees one remote peer; what B sends back reaches A with no rights.
    sets = b.system.records(lambda r: r.cmd == CMD_SET)
    assert [x.outcome for x in sets] == ["error", "answered"]
    peer = sets[1].frm[0]
    assert sets[1].frm == [peer, c.id] and 1024 <= peer <= 65535
    ok(b.system.apply(b.client(), StandinFixture().send(0, [peer, c.id, 9], 0x7001,
                                                        {U32(SYS_POLICY): 0xffffffff})))
    m = c.recv(5, lambda m: m.cmd == 0x7001)
    assert m is not None and m.frm == via + [ID_SYSTEM, 0] and m.to == [9]
    assert m.u32(SYS_POLICY) == 0
    back = a.proxy.wait_record(lambda r: r.dir == SI_DIR_REMOTE and r.cmd == 0x7001)
    assert back.outcome == "forwarded"

    # The proxy's records: the password as a digest, the forwarded requests.
    init = a.proxy.records(lambda r: r.cmd == GATEKEEP_CMD_INITIATE_SESSION)[0]
    assert init.msg.str(GATEKEEP_KEY_PASSWORD).startswith("sha256:")
    assert init.event == "session %d to 127.0.0.1:3986" % s
    assert [r.outcome for r in a.proxy.records(lambda r: r.to and r.to[0] == s)][:2] == \
        ["forwarded", "forwarded"]

    # Closed: [2,s,...] is unreachable, a second close finds nothing.
    ok(c.request([ID_GATEKEEP], GATEKEEP_CMD_TERMINATE_SESSION, {U32(OBJ_ID): s}))
    r = c.request(via + IDENT, CMD_GET)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    r = c.request([ID_GATEKEEP], GATEKEEP_CMD_TERMINATE_SESSION, {U32(OBJ_ID): s})
    assert r.is_error and r.error_code == ERR_NO_OBJECT
    b.must_log(" ZOMBIE")


def test_session_failures(routers):
    a, b = routers
    c = a.client()
    # Nothing listens there; a session that was never opened.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        free = probe.getsockname()[1]
    ok(a.proxy.apply(c, StandinFixture().route("10.9.9.9", "127.0.0.1", free)))
    r = open_session(c, 0x0a090909)
    assert r.is_error and r.error_code == ERR_FAILED
    assert r.error_text.startswith("cannot reach 127.0.0.1:%d: " % free)
    r = c.request([ID_GATEKEEP, 555, ID_SYSTEM, 1], CMD_GET)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    r = c.request([ID_GATEKEEP], GATEKEEP_CMD_INITIATE_SESSION)
    assert r.is_error and r.error_code == ERR_MISSING_ARG

    # A session ends with the peer that opened it.
    d = a.client()
    s = ok(open_session(d)).u32(OBJ_ID)
    ok(d.request([ID_GATEKEEP, s] + IDENT, CMD_GET))
    d.close()
    a.proxy.wait_record(lambda r: r.cmd == 0xfe0014 and r.frm and r.frm[0] == d.id)
    r = c.request([ID_GATEKEEP, s] + IDENT, CMD_GET)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    assert "its owner ended" in a.proxy.log()

    # With already_logged_in the answer says so.
    ok(a.proxy.apply(c, StandinFixture().already_logged_in()))
    assert ok(open_session(c)).bool(GATEKEEP_KEY_LOGGED_IN) is True
