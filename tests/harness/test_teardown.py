"""The harness removes everything it made, also after a failed test, and
touches nothing of the host; a router's private mount namespace."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from votest import TESTS_DIR, TP_ECHO, build_dir, ns_path, ok, pid_alive


pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces and mounts need root")


def host_state():
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True,
                           check=True).stdout
    names = sorted(l.split(":")[1].strip().split("@")[0] for l in links.splitlines())
    ram = sorted(os.listdir("/ram")) if os.path.isdir("/ram") else None
    return {"links": names, "ram": ram}


def our_namespaces(tag):
    try:
        return [n for n in os.listdir("/run/netns") if n.startswith("vo" + tag)]
    except FileNotFoundError:
        return []


def busy(net):
    """Starts everything the harness can run: loaders, link, client
    namespace, delay and loss on the link."""
    net.a.program(40, "echo_a")
    net.b.program(40, "echo_b")
    net.start()
    net.delay(5)
    net.loss(1, "b")
    ok(net.a.client().request(net.to_b(40, 1), TP_ECHO, timeout=30))


def test_nothing_left_after_close(two_routers):
    before = host_state()
    net = two_routers(mode="netns", client=True)
    busy(net)
    pids, names = net.pids(), net.names
    assert len(names) == 4 and sorted(our_namespaces(net.tag)) == sorted(names)
    kinds = {open("/proc/%d/comm" % p).read().strip() for p in pids}
    # the loaders, B's echo (started by the request), the link, the delay
    assert {"loader", "echo_b", "python3", "vde_switch", "wirefilter"} <= kinds, kinds
    net.close()
    assert [p for p in pids if pid_alive(p)] == []
    assert our_namespaces(net.tag) == []
    assert net.leftovers() == []
    assert not os.path.exists(net.a.root) and not os.path.exists(net.dir)
    assert host_state() == before


FAILING = textwrap.dedent('''
    import json, os
    from votest import TP_ECHO, ok

    def test_fails(two_routers):
        net = two_routers(mode="netns", client=True)
        net.a.program(40, "echo_a")
        net.b.program(40, "echo_b")
        net.start()
        net.delay(5)
        net.loss(1)
        ok(net.a.client().request(net.to_b(40, 1), TP_ECHO, timeout=30))
        with open(os.environ["OUT"], "w") as f:
            json.dump({"pids": net.pids(), "names": net.names, "tag": net.tag,
                       "roots": [net.a.root, net.b.root, net.dir]}, f)
        assert False, "this test fails on purpose"
''')


def test_nothing_left_after_a_failed_test(tmp_path):
    before = host_state()
    test = tmp_path / "test_fails.py"
    test.write_text(FAILING)
    out = tmp_path / "made.json"
    env = dict(os.environ, OUT=str(out), VO_BUILD_DIR=build_dir(),
               PYTHONPATH=TESTS_DIR)
    # -p conftest: the fixtures of tests/conftest.py for a file outside tests/
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest",
                        "-p", "no:cacheprovider", str(test)], env=env, cwd=str(tmp_path),
                       capture_output=True, text=True, timeout=120)
    assert "1 failed" in r.stdout, r.stdout + r.stderr
    assert "this test fails on purpose" in r.stdout
    made = json.loads(out.read_text())
    assert len(made["pids"]) >= 6 and len(made["names"]) == 4
    assert [p for p in made["pids"] if pid_alive(p)] == []
    assert our_namespaces(made["tag"]) == []
    assert [p for p in made["roots"] if os.path.exists(p)] == []
    assert host_state() == before


def test_private_tmpfs_per_router(two_routers):
    net = two_routers(mode="fast")
    net.a.program(40, "echo_a")
    net.b.program(40, "echo_b")
    net.tmpfs("a", "/tmp", "8m")
    net.tmpfs("a", "/ram/disks/d1", "4m")
    net.start()
    ok(net.a.client().request([40, 1], TP_ECHO))          # its socket is reachable
    ok(net.b.client().request(net.to_a(40, 1), TP_ECHO))

    def mounts(sb):
        with open("/proc/%d/mountinfo" % sb.pid) as f:
            return {l.split()[4]: l.split(" - ")[1].split()[0] for l in f}
    ma, mb = mounts(net.a), mounts(net.b)
    assert ma.get(net.a.path("/tmp")) == "tmpfs"
    assert ma.get(net.a.path("/ram/disks/d1")) == "tmpfs"
    assert not any(p.startswith(net.b.root) for p in mb), "B got mounts of its own"
    st = os.statvfs(ns_path(net.a, "/tmp"))
    assert st.f_blocks * st.f_frsize == 8 << 20
    # a file in A's tmpfs is not in the folder the host sees
    with open(os.path.join(ns_path(net.a, "/ram/disks/d1"), "f"), "w") as f:
        f.write("x")
    assert not os.path.exists(net.a.path("/ram/disks/d1/f"))
    assert os.stat(ns_path(net.a, "/tmp")).st_dev != os.stat(ns_path(net.a, "/ram")).st_dev
    # the host's own mounts know nothing of it
    with open("/proc/self/mountinfo") as f:
        assert net.a.root not in f.read()
