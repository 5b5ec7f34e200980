"""The resolver's shell through the real loader: the loop's own commands 3,
6 and 4 and their immediate errors, the policy they and every change need,
the count of RESOLVE subscribers."""

from votest import (
    ADDR6, BOOL, CMD_ADDOBJ, CMD_GET, CMD_OBJ_CHANGED, CMD_REMOVEOBJ, CMD_SET, ERR_DENIED,
    ERR_FAILED, ERR_MISSING_ARG, OBJ_DISABLED, OBJ_ID, STR, U32, ok,
)

from resolver_util import (
    CMD_HOTSPOT, CMD_RESOLVE, CMD_RESOLVE6, CMD_REVERSE, CONFIG, ITEMS, LOOP, addr6, be32,
    server, view,
)


def test_commands_answer_immediate_errors(resolver):
    r = resolver.start()
    cases = [
        (CMD_RESOLVE, {}, ERR_MISSING_ARG, "no name"),
        (CMD_RESOLVE6, {}, ERR_MISSING_ARG, "no name"),
        (CMD_REVERSE, {}, ERR_MISSING_ARG, "no address"),
        (CMD_REVERSE, {STR(3): "example.com"}, ERR_MISSING_ARG, "no address"),
        (CMD_RESOLVE, {STR(3): "a" * 64 + ".example.com"}, ERR_FAILED, "bad name"),
        (CMD_RESOLVE6, {STR(3): "a..example.com"}, ERR_FAILED, "bad name"),
        (CMD_RESOLVE, {STR(3): "."}, ERR_FAILED, "bad name"),
    ]
    for cmd, fields, code, text in cases:
        rep = r.c.request(LOOP, cmd, fields)
        assert rep.is_error and (rep.error_code, rep.error_text) == (code, text), (cmd, fields, rep)


def test_accepted_commands_log_and_answer_server_failure(resolver):
    """No upstream server is reachable: every accepted command ends in code 1."""
    r = resolver.start()
    at = r.mark()
    requests = [
        (CMD_RESOLVE, {STR(3): "www.example.com"}),
        (CMD_RESOLVE6, {STR(3): "www.example.com", ADDR6(9): addr6("2001:db8::53"),
                        U32(2): 5353}),
        (CMD_REVERSE, {U32(4): be32("192.0.2.7"), U32(1): be32("198.51.100.1"),
                       BOOL(12): True}),
    ]
    for cmd, fields in requests:
        rep = r.c.request(LOOP, cmd, fields)
        assert rep.is_error and rep.error_code == 1 and rep.error_text == "dns server failure", rep
    lines = r.lines(at)
    i = lines.index("cmd_resolve: www.example.com")
    # The converted name's label entries: [0, 6, "www", 0] [6, 10, "example", 0] ...
    assert lines[i + 1].startswith("xxx: 0000: 00 06 77 77 77 00 06 0a 65 78 61 6d 70 6c 65 00")
    assert "cmd_resolve6: www.example.com" in lines
    assert "cmd_reverse: 192.0.2.7" in lines
    # vocli shows the same error and exits 1.
    p = r.sb.vocli("53", "cmd=3", "str:3=www.example.com")
    assert p.returncode == 1 and "dns server failure" in p.stderr, p


def test_policy_zero_peer_is_refused(resolver):
    r = resolver.start()
    ok(r.set({U32(9): 1232}))
    item = r.add_item("198.51.100.1")
    before = r.get()
    at = r.mark()
    p = r.restricted_client(0)
    attempts = [
        (LOOP, CMD_RESOLVE, {STR(3): "www.example.com"}),
        (LOOP, CMD_RESOLVE6, {STR(3): "www.example.com"}),
        (LOOP, CMD_REVERSE, {U32(4): be32("192.0.2.7")}),
        (LOOP, CMD_RESOLVE, {}),                      # not even looked at
        (CONFIG, CMD_SET, {U32(9): 512}),
        (CONFIG, CMD_HOTSPOT, {BOOL(OBJ_DISABLED): False, U32(8): 5300}),
        (ITEMS, CMD_ADDOBJ, server("198.51.100.2")),
        (ITEMS, CMD_REMOVEOBJ, {U32(OBJ_ID): item}),
    ]
    for path, cmd, fields in attempts:
        rep = p.request(path, cmd, fields)
        assert rep.is_error and rep.error_code == ERR_DENIED and not rep.error_text, \
            (path, cmd, rep)
    # Nothing changed, nothing was reopened; reading needs no bit.
    assert view(ok(p.request(CONFIG, CMD_GET))) == view(before)
    assert "open listeners:" not in r.log()[at:]
    assert "cmd_resolve" not in r.log()[at:]
    assert r.resolv_conf() == "nameserver 198.51.100.1\n"
    # With bit 0x200 the commands are served.
    q = r.restricted_client(0x200)
    rep = q.request(LOOP, CMD_RESOLVE, {STR(3): "www.example.com"})
    assert rep.is_error and rep.error_code == 1


def test_resolve_subscribers_are_counted(resolver):
    r = resolver.start()
    a, b, c = r.sb.client(), r.sb.client(), r.sb.client()
    at = r.mark()
    r.subscribe(a)
    r.wait_log("1 subscribed to RESOLVE notifies", at)
    r.subscribe(b)
    r.wait_log("2 subscribed to RESOLVE notifies", at)
    r.subscribe(c, cmd=CMD_OBJ_CHANGED)               # not counted
    r.unsubscribe(a)
    r.wait_log("unsubscribed from RESOLVE notifies, 1 left", at)
    # A subscriber that goes away is dropped by the loader's death notice.
    b.close()
    r.wait_log("unsubscribed from RESOLVE notifies, 0 left", at)
    # Cancelling what is gone changes nothing; the count starts again at 1.
    r.unsubscribe(a)
    r.subscribe(c)
    r.wait_log("1 subscribed to RESOLVE notifies", r.log().rfind("0 left"))
    counted = [l for l in r.lines(at) if "RESOLVE notifies" in l]
    assert counted == [
        "1 subscribed to RESOLVE notifies",
        "2 subscribed to RESOLVE notifies",
        "unsubscribed from RESOLVE notifies, 1 left",
        "unsubscribed from RESOLVE notifies, 0 left",
        "1 subscribed to RESOLVE notifies",
    ], counted
