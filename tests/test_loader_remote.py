"""Remote peers on TCP port 3986, with the loader in a network namespace of
the test's own (so the port and the loopback set-up are private)."""

import os
import time

import pytest

from votest import (
    BOOL, CMD_DISCONNECTED, ERR_DENIED, ERR_FAILED, ID_LOADER, LCMD_PEER_STATUS,
    LCMD_ROUTE_INNER, LCMD_SET_PEER_POLICY, MSG, Msg, NetNs, RAW, READY_CONFIRM, STR,
    SYS_COMMAND, SYS_CTRL, SYS_FD, SYS_FROM, SYS_KIND, SYS_POLICY, SYS_REQUEST_ID, SYS_TO,
    SYS_USER, SYS_USERID, SYS_WANTREPLY, Sandbox, TERM, TP_ECHO, TP_EVENTS, TP_INFO, U32, U32A,
    flatten, pid_alive, wait_for,
)


@pytest.fixture
def remote_sandbox(request):
    sb = Sandbox(option=True)
    sb.program(40, "echo_a")
    ns = NetNs()
    sb.start(netns=ns)
    yield sb
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        print(sb.log()[-12000:])
    sb.close()


def echoed(client, fields=None):
    r = client.request([40, 1], TP_ECHO, fields)
    assert not r.is_error, r
    return r.msg(14)


def test_loopback_set_up_in_own_namespace(remote_sandbox):
    ns = remote_sandbox.netns
    addr = ns.ip("-4", "addr", "show", "dev", "lo")
    assert "inet 127.0.0.1/8" in addr
    assert "brd 127.255.255.255" in addr
    link = ns.ip("link", "show", "dev", "lo")
    assert "mtu 65536" in link and "UP" in link


def test_remote_peer(remote_sandbox):
    sb = remote_sandbox
    a = sb.client()
    at = sb.mark()
    r = sb.remote()
    # a remote peer starts with policy 0: no user, no user id, policy 0
    seen = echoed(r, {U32(SYS_POLICY): 0xffffffff, STR(SYS_USER): "mallory",
                      U32(SYS_USERID): 0})
    sb.must_log("made remote peer from 127.0.0.1", after=at)
    rid = seen.u32s(SYS_FROM)[0]
    assert 1024 <= rid <= 65535
    assert seen.u32(SYS_POLICY) == 0
    assert seen.str(SYS_USER) is None
    assert seen.u32(SYS_USERID) is None
    # commands that need policy bits are refused
    st = r.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [40]})
    assert st.is_error and st.error_code == ERR_DENIED
    st = r.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [rid], U32(2): 0xffffffff})
    assert st.is_error and st.error_code == ERR_DENIED

    # a local client grants policy and user
    at = sb.mark()
    g = a.request([ID_LOADER], LCMD_SET_PEER_POLICY,
                  {U32A(3): [rid], U32(2): 0x80000040, STR(1): "alice"})
    assert not g.is_error
    sb.must_log("changed policy for ", after=at)
    seen = echoed(r, {U32(SYS_POLICY): 0xffff00ff})
    assert seen.u32(SYS_POLICY) == 0xffff00ff & 0x80000040
    assert seen.str(SYS_USER) == "alice"
    seen = echoed(r)
    assert seen.u32(SYS_POLICY) == 0x80000040
    st = r.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [40]})
    assert not st.is_error and st.bool(4) is True
    # a granted policy short of all ones still may not grant
    st = r.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(3): [rid], U32(2): 0xffffffff})
    assert st.is_error and st.error_code == ERR_DENIED
    seen = echoed(r, {U32(SYS_POLICY): 0xffffffff})
    assert seen.u32(SYS_POLICY) == 0x80000040

    st = r.request([ID_LOADER], LCMD_ROUTE_INNER,
                   {MSG(8): Msg({U32A(SYS_TO): [40, 1], U32A(SYS_FROM): [1],
                                 U32(SYS_COMMAND): TP_ECHO})})
    assert st.is_error and st.error_code == ERR_DENIED

    # control codes inside routed messages are no control messages
    pid = a.request([40, 1], TP_INFO).u32(1)
    r.send(Msg({U32A(SYS_TO): [40], U32A(SYS_FROM): [], U32(SYS_CTRL): TERM}))
    r.send(Msg({U32A(SYS_TO): [40], U32A(SYS_FROM): [], U32(SYS_CTRL): READY_CONFIRM,
                U32(6): 99, MSG(4): Msg({MSG(1): Msg({STR(1): "forged"})})}))
    time.sleep(0.3)
    again = a.request([40, 1], TP_INFO)
    assert again.u32(1) == pid and pid_alive(pid), "a routed TERM stopped the program"
    assert again.u32(2) == 40 and again.bool(5) is False

    # a frame that stamping would make longer than 0xffff bytes is not sent
    m = Msg({U32A(SYS_TO): [40, 1], U32A(SYS_FROM): [], U32(SYS_KIND): 1,
             U32(SYS_REQUEST_ID): 1000, BOOL(SYS_WANTREPLY): True, U32(SYS_COMMAND): TP_ECHO,
             RAW(9): b""})
    m[RAW(9)] = b"z" * (0xffff - len(flatten(m)))
    assert len(flatten(m)) == 0xffff
    r.send(m)
    big = r.wait_reply(1000)
    assert big is not None, "no answer to the over-long request"
    assert big.is_error and big.error_code == ERR_FAILED
    assert a.request([40, 1], TP_INFO).u32(1) == pid, "the program lost its connection"

    # requests both ways between a local client and the remote peer
    rq = a.post([rid, 7], 0x7001, {STR(1): "to remote"})
    got = r.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x7001)
    assert got is not None and got.to == [7] and got.frm[0] == a.id
    r.reply_to(got, {STR(2): "back"})
    rep = a.wait_reply(rq)
    assert rep is not None and rep.str(2) == "back" and rep.frm[0] == rid

    # a descriptor never reaches a remote peer
    rd, wr = os.pipe()
    try:
        a.message([rid], 0x7002, fd=wr)
        got = r.recv(5, lambda m: m.u32(SYS_COMMAND) == 0x7002)
        assert got is not None
        assert U32(SYS_FD) not in got
        assert r.fds == []
    finally:
        os.close(rd)
        os.close(wr)

    # its end is announced to the programs
    a.request([40, 1], TP_INFO)
    at = sb.mark()
    r.close()
    sb.must_log(" ZOMBIE", after=at)

    def notices():
        ev = a.request([40, 1], TP_EVENTS).msgs(20) or []
        return [m for m in ev if m.u32(SYS_COMMAND) == CMD_DISCONNECTED
                and (m.u32s(SYS_FROM) or [0])[0] == rid]
    assert len(wait_for(notices, 5, what="CMD_DISCONNECTED of the remote peer")) == 1


def test_no_listener_without_option_package():
    sb = Sandbox(option=False)
    try:
        sb.start(netns=NetNs())
        a = sb.client()     # the local side works
        assert a.id
        with pytest.raises(ConnectionRefusedError):
            sb.remote()
    finally:
        sb.close()
