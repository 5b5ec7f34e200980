"""Plug-ins under /vorn/lib/snmp: the test plug-in and the link check load
and run their autorun, folders are taken in their order with the first and
the last swapped, and every entry that must not be loaded is skipped (with
a line saying why where it is a plug-in) without stopping the scan."""

import os
import re

from votest import BOOL, ID_SNMP, U32A, ok

ENABLED, GENERATORS = BOOL(1), U32A(19)


def loaded(log):
    """Paths of the plug-ins the agent loaded, in order."""
    return re.findall(r"^plugin loaded: (.*)$", log, re.M)


def test_plugins_load_in_folder_order_and_bad_entries_are_skipped(agent):
    a = agent
    root = a.plugin_path().rstrip("/")
    good = [
        a.install_plugin("testplugin", "snmp_testplugin.so"),
        a.install_plugin("linkcheck", "snmp_linkcheck.so"),
        a.install_plugin("testplugin", "a/first.so"),
        a.install_plugin("testplugin", "b/second.so"),
        a.install_plugin("testplugin", "b/c/third.so"),
    ]
    a.install_plugin("noautorun", "noautorun.so")
    a.install_plugin("undef", "undef.so")
    with open(os.path.join(root, "notelf.so"), "w") as f:
        f.write("not a shared object\n")
    # Never looked at: short names, hidden files, other names, folders.
    for rel in ("abc", ".hidden.so", "x.txt"):
        a.install_plugin("testplugin", rel)
    os.makedirs(os.path.join(root, "d.so"))
    # Skipped with a reason, the scan going on.
    os.symlink("/nonexistent/plugin.so", os.path.join(root, "dangling.so"))
    a.install_plugin("testplugin", "groupw.so", mode=0o775)
    other = a.install_plugin("testplugin", "other.so")
    os.chown(other, 12345, 12345)
    a.install_plugin("testplugin", "open/inside.so")
    os.chmod(os.path.join(root, "open"), 0o777)

    a.start()
    ok(a.get())
    log = a.log()
    got = loaded(log)
    for p in good:
        assert p in got, "%s not loaded:\n%s" % (p, log)
        assert "testplugin: autorun " + p in log or "linkcheck" in p
    assert "linkcheck: every exported symbol resolved" in log

    # Folders in sorted order, with the first (the root) and the last
    # swapped: the sub-folders come first, the root's own plug-ins last.
    order = [p for p in got if p in good]
    assert order[:3] == good[2:5]
    assert sorted(order[3:]) == sorted(good[:2])

    assert "plugin %s/noautorun.so has no symbol autorun" % root in log
    assert ("failed dlopen: %s/undef.so:\n" % root) in log
    assert re.search(r"failed dlopen: .*/undef.so:\n.*undefined symbol", log)
    assert "failed dlopen: %s/notelf.so:" % root in log
    assert "plugin %s/dangling.so skipped: No such file or directory" % root in log
    assert "plugin %s/groupw.so skipped: writable by group or others" % root in log
    assert "plugin %s/other.so skipped: not owned by root or the agent's user" % root in log
    assert "plugin folder %s/open skipped: writable by group or others" % root in log
    for rel in ("abc", ".hidden.so", "x.txt", "groupw.so", "other.so", "open/inside.so",
                "dangling.so"):
        assert os.path.join(root, rel) not in got, rel
    assert not any(p.startswith(root + "/d.so") for p in got)
    # The good ones and noautorun.so, each once.
    assert len(got) == len(set(got)) == len(good) + 1


def test_plugin_sources_follow_the_settings(agent):
    agent.install_plugin("testplugin", "snmp_testplugin.so")
    agent.start()
    # With no other source the plug-in's is the first: index 0.
    ok(agent.set({GENERATORS: [0, 0]}))
    agent.must_log("subscribed to testsrc")
    log = agent.log()
    assert log.count("testsrc: subscribe") == 1
    at = len(log)
    ok(agent.set({GENERATORS: []}))
    agent.must_log("unsubscribed from testsrc", after=at)
    assert ok(agent.get())[GENERATORS] == []
    assert agent.log().count("subscribed to testsrc") == 1
