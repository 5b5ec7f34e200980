"""The configuration object "dns" (handler 2) through the real loader: its
defaults, what the store holds, the two checks, the first two servers,
a stored configuration that fails its checks, and command 5."""

import socket

from votest import ADDR6, BOOL, MSGA, OBJ_DISABLED, U32, ok

from resolver_util import CMD_HOTSPOT, CONFIG, addr6, be32, entry_text, server, store_record, \
    view, write_store_record

DEFAULTS = {U32(4): 2048, U32(6): 604800, U32(9): 4096, U32(12): 2000, U32(13): 10000,
            U32(14): 100, U32(15): 20}


def listener_lines(r, after=0):
    return [l for l in r.lines(after) if l.startswith("open listeners:")]


def port53_users(ns):
    """The sockets of port 53 somebody holds in the namespace: a probe
    binds each kind itself (without address reuse, so any socket of the
    resolver on that port makes the bind fail)."""
    def probe():
        busy = []
        for name, family, kind, addr in [("udp4", socket.AF_INET, socket.SOCK_DGRAM, "0.0.0.0"),
                                         ("udp6", socket.AF_INET6, socket.SOCK_DGRAM, "::"),
                                         ("tcp4", socket.AF_INET, socket.SOCK_STREAM, "0.0.0.0"),
                                         ("tcp6", socket.AF_INET6, socket.SOCK_STREAM, "::")]:
            with socket.socket(family, kind) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                try:
                    s.bind((addr, 53))
                except OSError:
                    busy.append(name)
        return busy
    return ns.call(probe)


def test_nothing_on_port_53_with_key_3_off(resolver):
    r = resolver.start()
    assert r.get().bool(3) is False
    assert port53_users(r.netns) == []
    # The probe sees the listeners once key 3 is on, and not after.
    ok(r.set({BOOL(3): True}))
    assert port53_users(r.netns) == ["udp4", "udp6", "tcp4", "tcp6"]
    ok(r.set({BOOL(3): False}))
    assert port53_users(r.netns) == []


def test_defaults_and_the_stored_record(resolver):
    r = resolver.start()
    got = r.get()
    for k, v in DEFAULTS.items():
        assert got.get(k) == v, (hex(k), got)
    assert got.bool(3) is False and got.bool(17) is False and got.str(16) == ""
    assert got.msgs(10) == [] and got.msgs(11) == []
    # Key 5: the heap in use in KiB, never more than key 4.
    assert 0 < got.u32(5) <= 2048
    assert store_record(r.sb) is None                   # nothing stored before a change
    ok(r.set({U32(4): 64, MSGA(10): [server("192.0.2.1")]}))
    rec = store_record(r.sb)
    assert rec.u32(4) == 64 and U32(5) in rec and MSGA(11) not in rec, rec
    assert [entry_text(m) for m in rec.msgs(10)] == [("192.0.2.1", "::", 0)]
    assert 0 < r.get().u32(5) <= 64


def test_checks_refuse_and_keep_everything(resolver):
    r = resolver.start()
    ok(r.set({U32(9): 1232}))
    before = view(r.get())
    at = r.mark()
    for fields, text in [({U32(9): 63}, "max-udp-packet-size must be >= 64"),
                         ({U32(9): 0, U32(4): 8}, "max-udp-packet-size must be >= 64"),
                         ({U32(12): 0}, "timeouts have to be > 0"),
                         ({U32(13): 0}, "timeouts have to be > 0")]:
        rep = r.set(fields)
        assert rep.is_error and rep.error_text == text, (fields, rep)
    assert view(r.get()) == before
    assert store_record(r.sb).u32(9) == 1232
    assert listener_lines(r, at) == []                  # the listeners stayed
    ok(r.set({U32(9): 64}))
    assert listener_lines(r, at) == ["open listeners: port53:0 hotspot:0 hotspot port:0 "
                                     "packet size:64"]


def test_first_two_servers(resolver):
    r = resolver.start()
    ok(r.set({MSGA(10): [server("192.0.2.1", flags=1), server("192.0.2.2")]}))
    # Key 7 alone changes nothing.
    ok(r.set({ADDR6(7): addr6("2001:db8::7")}))
    got = r.get()
    assert [entry_text(m) for m in got.msgs(10)] == [("192.0.2.1", "::", 1), ("192.0.2.2", "::", 0)]
    assert got.u32(1) == be32("192.0.2.1") and got.u32(2) == be32("192.0.2.2")
    # Keys 1 and 7: the first server becomes IPv6 only and keeps its flags.
    ok(r.set({U32(1): be32("198.51.100.1"), ADDR6(7): addr6("2001:db8::7")}))
    got = r.get()
    assert [entry_text(m) for m in got.msgs(10)] == [("0.0.0.0", "2001:db8::7", 1),
                                                     ("192.0.2.2", "::", 0)]
    assert U32(1) not in got and got.get(ADDR6(7)) == addr6("2001:db8::7")
    assert r.resolv_conf() == "nameserver 2001:db8::7\nnameserver 192.0.2.2\n"


def test_stored_record_failing_its_checks_gives_the_defaults_applied(resolver):
    r = resolver
    write_store_record(r.sb, {U32(9): 63, BOOL(3): True, U32(4): 16,
                              MSGA(10): [server("192.0.2.99")]})
    r.start()
    got = r.get()                                       # starts the program
    assert got.u32(9) == 4096 and got.bool(3) is False and got.u32(4) == 2048
    assert got.msgs(10) == []
    log = r.log()
    assert "error: while loading config from store: max-udp-packet-size must be >= 64 (%d)" \
        % 0xFE0006 in log
    # Opened for port 53 at the start, then closed by the applied defaults.
    assert listener_lines(r) == [
        "open listeners: port53:1 hotspot:0 hotspot port:0 packet size:512",
        "open listeners: port53:0 hotspot:0 hotspot port:0 packet size:4096",
    ]
    assert r.resolv_conf() == ""
    assert port53_users(r.netns) == []                  # key 3 is off again
    assert store_record(r.sb).u32(9) == 63              # kept for the user to mend


def test_hotspot_command(resolver):
    r = resolver.start()
    at = r.mark()
    rep = ok(r.c.request(CONFIG, CMD_HOTSPOT, {BOOL(OBJ_DISABLED): False, U32(8): 5300}))
    assert view(rep) == {}
    ok(r.set({U32(9): 1000}))                           # the hotspot stays on
    ok(r.c.request(CONFIG, CMD_HOTSPOT, {}))            # OBJ_DISABLED absent: off
    assert listener_lines(r, at) == [
        "open listeners: port53:0 hotspot:1 hotspot port:5300 packet size:4096",
        "open listeners: port53:0 hotspot:1 hotspot port:5300 packet size:1000",
        "open listeners: port53:0 hotspot:0 hotspot port:0 packet size:1000",
    ]
    rec = store_record(r.sb)                            # nothing of it is stored
    assert rec.u32(8) is None and rec.bool(OBJ_DISABLED) is None
