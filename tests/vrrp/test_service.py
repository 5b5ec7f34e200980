"""The VRRP service under the real loader, with the kit's interface
manager and script runner: the start-up read, add, set and remove, kernel
names, the devices and mirror subscriptions that exist exactly while an
instance does, the refusals, and a master's advertisements, scripts and
clean stop."""

import errno
import os
import signal

from votest import (
    CMD_SUBSCRIBE, CMD_UNSUBSCRIBE, ERR_DENIED, ERR_EXISTS, ERR_FAILED, ERR_NO_OBJECT, MSG,
    OBJ_ID, STR, STRA, U32, StandinFixture, ok, wait_for,
)
from vrrp_util import (
    ADD, BACKUP, CMD_DEV_ADD, FAIL, IF_CONFIG, IF_FLAGS, IF_KERNEL_NAME, IF_NAME, IF_TYPE,
    INTERVAL, LO_INDEX, MASTER, NOTIFY_INTERFACE_CHANGE, PARENT_ID, REMOVE, VERSION, be32,
    config, record, state_of,
)

PRIO = 4 + 14 + 20 + 2   # the priority byte of an IPv4 advertisement in a frame buffer


def addr(oid, text, iface):
    return {oid: {U32(1): be32(text), U32(5): iface}}


def strip(m):
    """The fields of a message outside the system keys (0xff00xx)."""
    return {k: v for k, v in m.items() if (k & 0xFFFF00) != 0xFF0000}


def subscribed(v):
    """The address tables the service follows now (by the stand-in's
    records of subscriptions and their cancellations)."""
    now = {}
    for r in v.im.records(lambda r: r.cmd in (CMD_SUBSCRIBE, CMD_UNSUBSCRIBE)):
        if r.to in ([1], [37]):
            now[r.to[0]] = now.get(r.to[0], 0) + (1 if r.cmd == CMD_SUBSCRIBE else -1)
    return {t for t, n in now.items() if n > 0}


def priorities(v):
    return [f[PRIO] for f in v.frames_sent()]


def test_startup_read_converts_an_old_object_and_reports_it(make_vrrp):
    old = {U32(IF_TYPE): 3, STR(IF_NAME): "vr-old",
           MSG(IF_CONFIG): {U32(2): PARENT_ID, U32(3): 5, U32(INTERVAL): 3}}
    other = {U32(IF_TYPE): 1, STR(IF_NAME): "not-vrrp"}
    v = make_vrrp(objects={50: old, 60: other}).start()
    # Any message starts the program; its start-up read runs first.
    r = v.remove(999)
    assert r.is_error and r.error_code == ERR_NO_OBJECT and r.error_text == ""
    wait_for(lambda: v.reports(), 10, what="the start-up report")
    rep = v.reports()[0]
    assert rep.u32(OBJ_ID) == 50
    cfg = rep.msg(IF_CONFIG)
    assert (cfg.u32(VERSION), cfg.u32(INTERVAL), cfg.u32(3)) == (2, 300, 5)
    log = v.log()
    assert "on get init" in log and "update old message format" in log
    assert "dev add 50 vr-old" in log and "init out" in log
    # The get-all asked for VRRP interfaces only; the parent was fetched.
    gets = v.im.records(lambda r: r.cmd == 6)
    assert gets and gets[0].msg.u32(IF_TYPE) == 3


def test_add_set_remove_names_devices_and_mirrors(make_vrrp):
    v = make_vrrp().start()
    cfg = config(parent=PARENT_ID, vrid=1)
    rep = ok(v.add(11, "vr1", cfg))
    assert rep.u32(OBJ_ID) == 11 and rep.u32(IF_TYPE) == 3
    # No virtual address: not ready, not registered.
    assert rep.bool(0xFE0008) is True and IF_KERNEL_NAME not in [k & 0xFFFFFF for k in rep]
    assert [c.op for c in v.dev.calls()] == ["open"]
    wait_for(lambda: subscribed(v) == {1, 37}, 10, what="both mirrors subscribed")

    # An unchanged set: empty, nothing restarted.
    assert strip(ok(v.set(11, "vr1", cfg))) == {}
    assert "dev set 11 vr1" in v.log()

    # A second instance, the same parent and VRID refused, its name freed.
    ok(v.add(12, "vr2", config(parent=PARENT_ID, vrid=2)))
    dup = v.add(13, "vr3", config(parent=PARENT_ID, vrid=2))
    assert dup.is_error and dup.error_code == ERR_EXISTS
    assert dup.error_text == "vrrp with such interface and vrid already exists"
    again = v.add(11, "vr1", cfg)
    assert again.is_error and again.error_code == ERR_EXISTS and again.error_text == ""

    # add, add, remove the first, add: the first name again.
    assert strip(ok(v.remove(11, "vr1"))) == {}
    ok(v.add(14, "vr4", config(parent=PARENT_ID, vrid=4)))
    v.put_addr(14, "10.9.0.4", 14)
    wait_for(lambda: ADD in [c.request for c in v.dev.ioctls()], 10, what="vr4 registered")
    assert v.dev.ioctls()[0].data == record("vrrp0", 1, 4, LO_INDEX)

    # Removing the last closes both devices and drops the subscriptions;
    # the next add opens them again.
    ok(v.remove(12))
    ok(v.remove(14))
    assert v.dev.calls()[-1].op == "close"
    assert [c.op for c in v.frames.calls()][-1] == "close"
    wait_for(lambda: subscribed(v) == set(), 10, what="both mirrors unsubscribed")
    assert "cleanup, unsubscribe" in v.log()
    ok(v.add(15, "vr5", config(parent=PARENT_ID, vrid=5)))
    assert v.dev.calls()[-1].op == "open"
    ok(v.remove(15))


def test_refusals(make_vrrp):
    """The checks' errors, an unknown parent, and a peer without the
    configuration policy (which must not get scripts run under the
    service's rights)."""
    v = make_vrrp().start()
    bad = v.add(21, "vr", config(parent=PARENT_ID, version=3, auth=1))
    assert (bad.error_code, bad.error_text) == (ERR_FAILED, "authentication not supported in v3")
    bad = v.add(21, "vr", config(parent=PARENT_ID, priority=256))
    assert (bad.error_code, bad.error_text) == (ERR_FAILED, "priority must be 1 to 255")
    gone = v.add(21, "vr", config(parent=4242))
    assert gone.is_error and gone.error_code == ERR_NO_OBJECT
    low = v.restricted_client(0)
    denied = v.add(22, "vr", config(parent=PARENT_ID, priority=255, on_master="reboot"), client=low)
    assert denied.is_error and denied.error_code == ERR_DENIED
    assert v.remove(22, client=low).error_code == ERR_DENIED
    # Nothing was made: the first good add still gets vrrp0, and no
    # script reached the runner.
    ok(v.add(23, "vr", config(parent=PARENT_ID)))
    v.put_addr(23, "10.9.0.23", 23)
    wait_for(lambda: v.dev.ioctls(), 10, what="registered")
    assert v.dev.ioctls()[0].data[:5] == b"vrrp0"
    assert "reboot" not in v.scripts_run()


def test_a_master_advertises_runs_its_script_and_stops_cleanly(make_vrrp):
    v = make_vrrp(addrs=addr(1, "10.9.0.1", 31)).start()
    rep = ok(v.add(31, "vr-m", config(parent=PARENT_ID, vrid=9, priority=255,
                                      on_master="m-script", on_backup="")))
    assert rep.msg(IF_CONFIG).u32(3) == 9
    wait_for(lambda: any(state_of(r) == MASTER for r in v.reports()), 10, what="MASTER")
    wait_for(lambda: len(v.frames_sent()) >= 2, 10, what="advertisements")
    f = v.frames_sent()[0]
    assert f[4:10] == bytes.fromhex("01005e000012") and f[10:16] == bytes.fromhex("00005e000109")
    assert f[PRIO] == 255
    assert "m-script" in v.scripts_run()
    assert "flags vrrp0 clear 0x0 set 0x1" in v.sb.read("ram/netif.log")
    master = [r for r in v.reports() if state_of(r) == MASTER][-1]
    assert master.str(IF_KERNEL_NAME) == "vrrp0" and master.u32(IF_FLAGS) & 0x41 == 0x41

    # SIGTERM: one priority-0 advertisement before the interface goes,
    # then the exit.
    n = len(v.dev.ioctls())
    os.kill(v.pid(), signal.SIGTERM)
    wait_for(lambda: v.dev.ioctls()[n:] and v.dev.ioctls()[-1].request == REMOVE, 10,
             what="the interface removed")
    assert priorities(v)[-1] == 0 and priorities(v).count(0) == 1
    assert "vrrp SIGNAL 15" in v.log()


def test_a_device_that_fails_to_open_ends_the_program(make_vrrp):
    v = make_vrrp()
    v.dev.fail_open(errno.ENOENT)
    v.start()
    v.remove(999)  # starts the program
    pid = v.pid()
    v.c.post([62, 1], CMD_DEV_ADD, {U32(OBJ_ID): 41, STR(IF_NAME): "vr",
                                     **config(parent=PARENT_ID)})
    wait_for(lambda: "could not open vrrp device: No such file or directory" in v.log(), 10,
             what="the open failure")
    v.sb.must_log(r"pname=vrrp pid=%d .* status 0x100\n" % pid, timeout=10, regex=True)


def test_mirror_changes_and_interface_notifications(make_vrrp):
    """An address-table change reaches every instance; an interface
    notification only those on that parent (ungrouped: FAIL on link down,
    BACKUP on link up)."""
    other = {8: {U32(IF_TYPE): 1, U32(IF_FLAGS): 0x141, U32(0x10004): LO_INDEX,
                 STR(IF_KERNEL_NAME): "lo", STR(IF_NAME): "ether2"}}
    v = make_vrrp(objects=other).start()
    ok(v.add(51, "vr-a", config(parent=PARENT_ID, vrid=1, priority=255)))
    ok(v.add(52, "vr-b", config(parent=8, vrid=1, priority=255)))
    v.put_addr(51, "10.9.1.1", 51)
    v.put_addr(52, "10.9.1.2", 52)
    wait_for(lambda: {r.u32(OBJ_ID) for r in v.reports() if state_of(r) == MASTER} == {51, 52},
             10, what="both MASTER")
    assert "vr-a-vrrp0-lo: virtual addrs: [10.9.1.1]" in v.log()
    assert "vr-b-vrrp1-lo: virtual addrs: [10.9.1.2]" in v.log()

    v.im.apply(v.c, StandinFixture().notify(0, NOTIFY_INTERFACE_CHANGE,
                                           {U32(OBJ_ID): PARENT_ID, U32(IF_FLAGS): 0x41}))
    wait_for(lambda: any(r.u32(OBJ_ID) == 51 and state_of(r) == FAIL for r in v.reports()), 10,
             what="vr-a FAIL")
    assert not any(r.u32(OBJ_ID) == 52 and state_of(r) == FAIL for r in v.reports())
    assert "ether1 link DOWN" in v.log()
    v.im.apply(v.c, StandinFixture().notify(0, NOTIFY_INTERFACE_CHANGE,
                                           {U32(OBJ_ID): PARENT_ID, U32(IF_FLAGS): 0x141}))
    wait_for(lambda: state_of(v.reports()[-1]) == BACKUP and v.reports()[-1].u32(OBJ_ID) == 51,
             10, what="vr-a BACKUP")


def test_addresses_start_and_stop_and_report_flags(make_vrrp):
    """No virtual address: not started; the first starts it; removing the
    last stops it without a priority-0 advertisement.  ARP mode 3 sets
    kernel flag 0x4000 and report flags 0x804; mode 2 clears it with 0x4."""
    v = make_vrrp().start()
    ok(v.add(61, "vr-f", config(parent=PARENT_ID, vrid=6, priority=255, arp_mode=3)))
    assert v.dev.ioctls() == []
    v.put_addr(1, "10.9.6.1", 61)
    wait_for(lambda: any(state_of(r) == MASTER for r in v.reports()), 10, what="MASTER")
    master = [r for r in v.reports() if state_of(r) == MASTER][-1]
    assert master.u32(IF_FLAGS) == 0x41 | 0x100 | 0x804
    assert "flags vrrp0 clear 0x0 set 0x4000" in v.sb.read("ram/netif.log")
    before = len(v.frames_sent())
    ok(v.im.apply(v.c, StandinFixture().remove(1, 1)))
    wait_for(lambda: v.dev.ioctls()[-1].request == REMOVE, 10, what="stopped")
    assert 0 not in priorities(v)[before:]
    wait_for(lambda: v.reports()[-1].bool(0xFE0008), 10, what="the report of the stop")
    last = v.reports()[-1]
    assert last.bool(0xFE0008) is True and last.u32(IF_FLAGS) == 0x100 | 0x804
    assert state_of(last) == 0
    assert last.get(STRA(0xFE001C)) == []

    ok(v.set(61, "vr-f", config(arp_mode=2)))
    v.put_addr(2, "10.9.6.2", 61)
    wait_for(lambda: v.dev.ioctls()[-1].request == ADD, 10, what="started again")
    assert v.sb.read("ram/netif.log").splitlines()[-1] != "flags vrrp0 clear 0x0 set 0x4000"
    assert "flags vrrp0 clear 0x4000 set 0x0" in v.sb.read("ram/netif.log")
    wait_for(lambda: v.reports()[-1].u32(IF_FLAGS) == 0x41 | 0x100 | 0x4, 10, what="mode 2 flags")
