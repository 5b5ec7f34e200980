"""Server items (handler 4) through the real loader: the exclusive rule,
/rw/resolv.conf at each step, and the items' way across an idle stop that
SIGUSR1 allows."""

import re
import signal
import threading
import time

from votest import (
    CMD_ADDOBJ, CMD_GETALL, CMD_SETOBJ, ERR_NOT_SUPPORTED, MSGA, OBJ_ID, OBJ_LIST, U32, ok,
    pid_alive, wait_for,
)

from resolver_util import ITEMS, entry_text, server


def dynamic(r):
    return [entry_text(m) for m in r.get().msgs(11)]


def test_exclusive_items_and_resolv_conf(resolver):
    r = resolver.start()
    ok(r.set({MSGA(10): [server("192.0.2.1")]}))
    assert r.resolv_conf() == "nameserver 192.0.2.1\n"
    a = r.add_item("198.51.100.1")
    assert r.resolv_conf() == "nameserver 192.0.2.1\nnameserver 198.51.100.1\n"
    b = r.add_item("198.51.100.2", "2001:db8::b", flags=1)
    # Only the exclusive item; both its addresses.
    assert r.resolv_conf() == "nameserver 198.51.100.2\nnameserver 2001:db8::b\n"
    c = r.add_item(v6="2001:db8::c")
    assert r.resolv_conf() == "nameserver 198.51.100.2\nnameserver 2001:db8::b\n"
    assert dynamic(r) == [("198.51.100.2", "2001:db8::b", 1)]
    at = r.mark()
    r.remove_item(b)
    # Static first, then every item in id order.
    assert r.resolv_conf() == ("nameserver 192.0.2.1\nnameserver 198.51.100.1\n"
                               "nameserver 2001:db8::c\n")
    assert dynamic(r) == [("198.51.100.1", "::", 0), ("0.0.0.0", "2001:db8::c", 0)]
    assert "udpate servers 0 [<192.0.2.1,::,0>] [<198.51.100.1,::,0>, <0.0.0.0,2001:db8::c,0>]" \
        in r.lines(at)
    # Refusals.
    rep = r.c.request(ITEMS, CMD_ADDOBJ, server("0.0.0.0", flags=1))
    assert rep.is_error and rep.error_text == "no server address"
    rep = r.c.request(ITEMS, CMD_SETOBJ, {**server("203.0.113.1"), U32(OBJ_ID): a})
    assert rep.is_error and rep.error_code == ERR_NOT_SUPPORTED
    for i in (a, c):
        r.remove_item(i)
    assert r.resolv_conf() == "nameserver 192.0.2.1\n"


def test_items_come_back_after_an_idle_stop(resolver):
    r = resolver.start()
    ok(r.set({MSGA(10): [server("192.0.2.1")]}))
    ids = [r.add_item("198.51.100.1"), r.add_item("198.51.100.2", "2001:db8::2")]
    r.remove_item(r.add_item("198.51.100.3"))
    listed = ok(r.c.request(ITEMS, CMD_GETALL)).msgs(OBJ_LIST)
    conf = r.resolv_conf()
    assert conf == ("nameserver 192.0.2.1\nnameserver 198.51.100.1\nnameserver 198.51.100.2\n"
                    "nameserver 2001:db8::2\n")
    at = r.mark()
    pid = r.signal(signal.SIGUSR1)
    r.wait_log("lets leave", at)
    # Idle with a limit of 100 ticks: the loader stops it.
    wait_for(lambda: not pid_alive(pid), 15, what="the idle resolver to be stopped")
    assert "save perm data" in r.log()[at:]
    assert "run out" in r.log()[at:] and r.lines()[-1] == "exit"
    # The next message starts it again, with the items.
    at = r.mark()
    got = r.get()
    assert r.pid() not in (None, pid)
    assert "load perm data" in r.log()[at:]
    assert [entry_text(m) for m in got.msgs(11)] == [("198.51.100.1", "::", 0),
                                                     ("198.51.100.2", "2001:db8::2", 0)]
    assert ok(r.c.request(ITEMS, CMD_GETALL)).msgs(OBJ_LIST) == listed
    assert [m.u32(OBJ_ID) for m in listed] == ids
    assert r.resolv_conf() == conf
    # In effect at once: the line of the restored lists.
    assert "udpate servers 0 [<192.0.2.1,::,0>] [<198.51.100.1,::,0>, " \
           "<198.51.100.2,2001:db8::2,0>]" in r.lines(at)
    # Without SIGUSR1 the restarted program stays, idle or not.
    again = r.pid()
    time.sleep(2.5)
    assert r.pid() == again


def test_readers_never_see_a_partial_resolv_conf(resolver):
    r = resolver.start()
    ok(r.set({MSGA(10): [server("192.0.2.1")]}))
    whole = re.compile(r"nameserver 192\.0\.2\.1\n(nameserver [0-9.]+\n)*\Z")
    bad, stop, reads = [], threading.Event(), [0]
    path = r.sb.path("rw/resolv.conf")

    def read():
        while not stop.is_set():
            try:
                with open(path) as f:
                    t = f.read()
            except FileNotFoundError:
                t = "<missing>"
            reads[0] += 1
            if not whole.match(t):
                bad.append(t)
                return

    t = threading.Thread(target=read)
    t.start()
    try:
        for i in range(60):
            item = r.add_item("10.1.%d.%d" % (i // 200, i % 200 + 1))
            if i % 3:
                r.remove_item(item)
    finally:
        stop.set()
        t.join()
    assert not bad, bad
    assert reads[0] > 0
