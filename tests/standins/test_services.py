"""Each stand-in program started by the real loader: the system service,
device information, the script runner and the interface manager (the
user service and the session proxy: test_login.py)."""

import json
import os

from votest import (
    CMD_GET, CMD_GETALL, CMD_GETCOUNT, CMD_GETOBJ, CMD_OBJ_CHANGED, CMD_SET, CMD_SETOBJ,
    CMD_SUBSCRIBE, DEVINFO_KEY_IDENTITY, DEVINFO_KEY_SEED, ERR_FAILED, ERR_NO_OBJECT,
    ID_DEVICE_INFO, ID_INTERFACES, ID_SCRIPTS, ID_SYSTEM, IF_FLAG_LINK, IF_FLAGS, IF_HWADDR,
    IF_INDEX, IF_KERNEL_NAME, IF_KIND_BRIDGE, IF_KIND_ETHER, IF_MTU, IF_NAME, IF_RUNNING,
    IF_TYPE, NOTIFY_INTERFACE_CHANGE, NetNs, OBJ_CONTINUE, OBJ_COUNT, OBJ_DISABLED, OBJ_GONE,
    OBJ_ID, OBJ_LIST, SCRIPTS_CMD_RUN, SCRIPTS_KEY_OUTPUT, SCRIPTS_KEY_TEXT, SI_LOOP, STR,
    SYS_SUBSCRIBE_CMD, SYSTEM_CMD_REBOOT, U32, U64, BOOL, Sandbox, StandinFixture, add_standin,
    ok, wait_for,
)


def all_objects(c, path, fields=None):
    out, cont = [], None
    while True:
        f = dict(fields or {})
        if cont is not None:
            f[U32(OBJ_CONTINUE)] = cont
        r = ok(c.request(path, CMD_GETALL, f))
        out += r.msgs(OBJ_LIST)
        cont = r.u32(OBJ_CONTINUE)
        if cont is None:
            return out


# ---------------------------------------------------------------- system [24]

def test_system_service():
    sb = Sandbox()
    try:
        sb.set_packages(["base 0x07010000", "option", "# a comment", "wifi 0x07010002"])
        keys = {U32(1): 7200, U32(11): 1234, STR(25): "mipsbe"}
        si = add_standin(sb, "system", StandinFixture().holder(2, keys).object(2, 1, {U32(6): 9}))
        sb.start()
        c = sb.client()

        # [24,2]: exactly the keys the test set, at once; processors by get-all.
        got = ok(c.request([ID_SYSTEM, 2], CMD_GET, timeout=2))
        assert {k: v for k, v in got.items() if (k & 0xff0000) != 0xff0000} == keys
        cpus = all_objects(c, [ID_SYSTEM, 2])
        assert [(o.u32(OBJ_ID), o.u32(6)) for o in cpus] == [(0, 3), (1, 9)]
        # [24,1] identity, [24,23] the installed packages.
        assert ok(c.request([ID_SYSTEM, 1], CMD_GET)).str(12) == "router"
        ok(c.request([ID_SYSTEM, 1], CMD_SET, {STR(12): "edge-1"}))
        assert ok(c.request([ID_SYSTEM, 1], CMD_GET)).str(12) == "edge-1"
        pk = all_objects(c, [ID_SYSTEM, 23])
        assert [(o.u32(OBJ_ID), o.str(1), o.u32(5)) for o in pk] == [
            (1, "base", 0x07010000), (2, "option", 0), (3, "wifi", 0x07010002)]

        # Command 5: a reboot, recorded, nothing else; as a command and as
        # a request.
        c.message([ID_SYSTEM], SYSTEM_CMD_REBOOT)
        r = ok(c.request([ID_SYSTEM], SYSTEM_CMD_REBOOT))
        assert r.cmd is None and r.u32(OBJ_ID) is None
        boots = si.wait_record(lambda r: r.event == "reboot", count=2)
        assert [b.outcome for b in boots] == ["no reply", "answered"]
        assert boots[0].frm == [c.id] and boots[0].to == []
        assert "reboot requested" in si.log()
        assert sb.alive()
    finally:
        sb.close()


def test_system_packages_from_the_fixture(sandbox):
    fx = StandinFixture().map(23).object(23, 5, {STR(1): "system", U32(5): 0x07020000}) \
        .object(23, 6, {STR(1): "old", U32(5): 1, U32(6): 1})
    add_standin(sandbox, "system", fx)
    sandbox.start()
    c = sandbox.client()
    pk = all_objects(c, [ID_SYSTEM, 23])
    assert [(o.u32(OBJ_ID), o.str(1), o.u32(6)) for o in pk] == [(5, "system", None),
                                                                  (6, "old", 1)]


# ---------------------------------------------------------------- device information [65]

def test_device_information(sandbox):
    si = add_standin(sandbox, "devinfo")
    sandbox.start()
    c = sandbox.client()
    r = ok(c.request([ID_DEVICE_INFO], CMD_GET))
    assert r.str(DEVINFO_KEY_IDENTITY) == "router" and r.u32(DEVINFO_KEY_SEED) == 0x5eed5eed
    ok(si.apply(c, StandinFixture().holder(SI_LOOP, {U32(DEVINFO_KEY_SEED): 7, STR(40): "x"})))
    r = ok(c.request([ID_DEVICE_INFO], CMD_GET))
    assert (r.str(DEVINFO_KEY_IDENTITY), r.u32(DEVINFO_KEY_SEED), r.str(40)) == (None, 7, "x")
    ok(si.apply(c, StandinFixture().error(SI_LOOP, CMD_GET, ERR_FAILED, "no seed")))
    r = c.request([ID_DEVICE_INFO], CMD_GET)
    assert r.is_error and r.error_text == "no seed"
    assert [x.outcome for x in si.records()] == ["answered", "answered", "error"]


# ---------------------------------------------------------------- script runner [48]

def test_script_runner_records_and_runs_nothing(sandbox):
    si = add_standin(sandbox, "scripts", StandinFixture().output(3, "up 3 days\r\n")
                     .object(101, 3, {STR(102): "uptime"}))
    sandbox.start()
    c = sandbox.client()
    marker = sandbox.path("ran")

    r = ok(c.request([ID_SCRIPTS], SCRIPTS_CMD_RUN, {U32(OBJ_ID): 3}))
    assert r.u32(OBJ_ID) == 3 and r.str(SCRIPTS_KEY_OUTPUT) == "up 3 days\r\n"
    r = ok(c.request([ID_SCRIPTS], SCRIPTS_CMD_RUN, {U32(OBJ_ID): 4}))
    assert r.u32(OBJ_ID) == 4 and r.str(SCRIPTS_KEY_OUTPUT) == ""
    c.message([ID_SCRIPTS, 2], SCRIPTS_CMD_RUN, {STR(SCRIPTS_KEY_TEXT): "/bin/touch " + marker})
    rec = si.wait_record(lambda r: r.event == "run text")
    assert rec.msg.str(SCRIPTS_KEY_TEXT) == "/bin/touch " + marker
    assert [r.event for r in si.records()] == ["run 3", "run 4", "run text"]
    assert not os.path.exists(marker)
    # The script list and the note.
    assert [o.str(102) for o in all_objects(c, [ID_SCRIPTS, 101])] == ["uptime"]
    assert ok(c.request([ID_SCRIPTS, 5], CMD_GET)).str(501) == ""


# ---------------------------------------------------------------- interface manager [20]

def by_name(objs):
    return {o.str(IF_KERNEL_NAME): o for o in objs}


def test_interface_manager(link_prefix):
    ns = NetNs()
    a, b, br = link_prefix + "a", link_prefix + "b", link_prefix + "br"
    ns.ip("link", "add", a, "type", "veth", "peer", "name", b)
    ns.ip("link", "add", br, "type", "bridge")
    ns.ip("link", "set", a, "mtu", "1400")
    sb = Sandbox()
    try:
        si = add_standin(sb, "interfaces")
        sb.start(netns=ns)
        c = sb.client()

        objs = by_name(all_objects(c, [ID_INTERFACES, 0]))
        # What the kernel says, read after the stand-in read it.
        kernel = {l["ifname"]: l for l in json.loads(ns.ip("-j", "link", "show"))}
        assert set(objs) == set(kernel)
        for name, o in objs.items():
            k = kernel[name]
            assert o.u32(OBJ_ID) == k["ifindex"] == o.u32(IF_INDEX)
            assert o.str(IF_NAME) == name and o.u32(IF_MTU) == k["mtu"]
            assert o.u32(IF_FLAGS) & 0x41 == 0x41
            assert bool(o.u32(IF_FLAGS) & IF_FLAG_LINK) == ("LOWER_UP" in k["flags"])
            assert o.get(U64(0x100fc)) is not None
        assert objs[a].u32(IF_TYPE) == IF_KIND_ETHER and objs[br].u32(IF_TYPE) == IF_KIND_BRIDGE
        assert objs[a].raw(IF_HWADDR) == bytes.fromhex(kernel[a]["address"].replace(":", ""))
        assert objs[a].bool(IF_RUNNING) is False
        ia = objs[a].u32(OBJ_ID)
        assert ok(c.request([ID_INTERFACES, 0], CMD_GETCOUNT)).u32(OBJ_COUNT) == len(kernel)
        assert ok(c.request([ID_INTERFACES, 0], CMD_GETOBJ, {U32(OBJ_ID): ia})).u32(IF_MTU) \
            == 1400
        r = c.request([ID_INTERFACES, 0], CMD_GETOBJ, {U32(OBJ_ID): 999})
        assert r.is_error and r.error_code == ERR_NO_OBJECT

        # Configuration keys stay across a new reading of the links.
        ok(c.request([ID_INTERFACES, 0], CMD_SETOBJ, {U32(OBJ_ID): ia, BOOL(OBJ_DISABLED): True,
                                                      STR(IF_NAME): "wan"}))

        # Notifications from [20,0] when the test has the links read again.
        for cmd in (NOTIFY_INTERFACE_CHANGE, CMD_OBJ_CHANGED):
            ok(c.request([ID_INTERFACES, 0], CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): cmd}))
        c.backlog.clear()
        ok(si.apply(c, StandinFixture().links()))
        c.expect_nothing(0.5, lambda m: m.cmd == NOTIFY_INTERFACE_CHANGE)
        ns.ip("link", "set", a, "up")
        ns.ip("link", "set", b, "up")
        wait_for(lambda: "LOWER_UP" in ns.ip("link", "show", "dev", a), 5, what="veth up")
        ok(si.apply(c, StandinFixture().links()))
        ib = objs[b].u32(OBJ_ID)

        def running(m):
            return bool(m.u32(IF_FLAGS) & IF_FLAG_LINK) and m.bool(IF_RUNNING) is True

        # In a namespace the stand-in follows the kernel's link events as
        # well, so earlier notices may show a link on its way up: the last
        # notice of each counts.
        notes = {}
        while not (set(notes) == {ia, ib} and running(notes[ia])):
            m = c.recv(5, lambda m: m.cmd == NOTIFY_INTERFACE_CHANGE)
            assert m is not None, notes
            assert m.frm == [ID_INTERFACES, 0]
            notes[m.u32(OBJ_ID)] = m
            assert set(notes) <= {ia, ib}
        assert notes[ia].bool(OBJ_DISABLED) is True and notes[ib].bool(OBJ_DISABLED) is False
        changed = c.recv(5, lambda m: m.cmd == CMD_OBJ_CHANGED and m.u32(OBJ_ID) == ia and
                         bool(m.u32(IF_FLAGS) & IF_FLAG_LINK))
        assert changed is not None
        now = ok(c.request([ID_INTERFACES, 0], CMD_GETOBJ, {U32(OBJ_ID): ia}))
        assert now.bool(OBJ_DISABLED) is True and now.str(IF_NAME) == "wan"
        assert now.str(IF_KERNEL_NAME) == a

        # A link that goes away leaves the list (gone to the followers).
        ns.ip("link", "del", br)
        ok(si.apply(c, StandinFixture().links()))
        gone = c.recv(5, lambda m: m.cmd == CMD_OBJ_CHANGED and m.u32(OBJ_ID) ==
                      objs[br].u32(OBJ_ID))
        assert gone is not None and gone.u32(OBJ_GONE) == 1
        assert br not in by_name(all_objects(c, [ID_INTERFACES, 0]))

        # Only the fixture's objects.
        ok(si.apply(c, StandinFixture().no_links().object(0, 7, {STR(IF_NAME): "ether7",
                                                                 U32(IF_TYPE): 1})))
        assert [(o.u32(OBJ_ID), o.str(IF_NAME)) for o in all_objects(c, [ID_INTERFACES, 0])] \
            == [(7, "ether7")]
    finally:
        sb.close()
        ns.close()
