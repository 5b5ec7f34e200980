"""Another router's peers on B's file manager: a peer with policy 0 may list
but change nothing and open no transfer; a read-only peer (0x50) may read
files through [72,1] but not write, move or remove them, nor read a
sensitive one."""

import os

from votest import (
    CMD_GETALL, CMD_REMOVEOBJ, CMD_SETOBJ, ERR_DENIED, OBJ_FLAGS, OBJ_ID, OBJ_LIST, STR, U32,
    describe_daemon,
)


def test_remote_peers_get_exactly_their_rights(two_routers):
    net = two_routers()
    describe_daemon(net.b, "docshelf", 72)
    for rel, text in (("a.txt", "alpha"), ("keys/id.key", "private")):
        net.b.write("flash/rw/user/" + rel, text)
    net.b.write("vorn/etc/sensitive_files", "/flash/rw/user/keys/\n")
    net.start()
    c = net.a.client()

    def ask(path, cmd, fields=None):
        return c.request(net.to_b(*path), cmd, fields or {})

    def listing():
        r = ask([72], CMD_GETALL, {U32(OBJ_FLAGS): 0x10005})
        assert not r.is_error, r
        return {e.str(1): e for e in r.msgs(OBJ_LIST)}

    def denied(r):
        return (r.error_code, r.error_text) == (ERR_DENIED, "")

    for policy in (0, 0x50):
        if policy:
            net.grant("b", policy, "reader")
        by = listing()
        a = by["a.txt"].u32(OBJ_ID)
        assert by["a.txt"].str(13) == "alpha"
        assert by["keys/id.key"].str(13) is None
        assert denied(ask([72], CMD_SETOBJ, {U32(OBJ_ID): a, STR(13): "remote"})), policy
        assert denied(ask([72], CMD_SETOBJ, {U32(OBJ_ID): a, U32(5): by["keys"].u32(OBJ_ID)}))
        assert denied(ask([72], CMD_REMOVEOBJ, {U32(OBJ_ID): a})), policy
        assert denied(ask([72, 1], 1, {STR(1): "new.txt"})), policy
        assert denied(ask([72, 1], 6, {STR(1): "newdir"})), policy
        r = ask([72, 1], 3, {STR(1): "a.txt"})
        if policy == 0:
            assert denied(r)
            continue
        sid = r.u32(OBJ_ID)
        got = ask([72, 1], 4, {U32(OBJ_ID): sid, U32(2): 0x8000})
        assert got.raw(5) == b"alpha" and got.bool(6) is True
        r = ask([72, 1], 3, {STR(1): "keys/id.key"})
        assert (r.error_code, r.error_text) == (ERR_DENIED, "permission denied")
    root = net.b.path("flash/rw/user")
    assert open(os.path.join(root, "a.txt")).read() == "alpha"
    assert sorted(os.listdir(root)) == ["a.txt", "keys"]
