"""`make run`: scripts/run.sh brings the system up in a sandbox root folder
(here a private one through RUN_ROOT), the bus client gets answers from the
loader itself and from the echo service, and Ctrl-C stops everything."""

import os
import subprocess
import tempfile
import shutil

from votest import SOURCE_DIR, build_dir, find_binary, wait_for
from votest.makerun import run_env, start_run, stop_run


def test_make_run_brings_the_system_up():
    root = tempfile.mkdtemp(prefix="vo.run.", dir="/tmp")
    log = open(os.path.join(root, "..", os.path.basename(root) + ".out"), "wb")
    # A description of the user's own, in the folder before the first run:
    # program 41 is the echo service under another id.
    loader_dir = os.path.join(root, "vorn/etc/loader")
    os.makedirs(loader_dir)
    mine = os.path.join(loader_dir, "mine.xml")
    with open(mine, "w") as f:
        f.write('<e1>\n  <e30 a4="41" a7="/vorn/bin/echo"/>\n</e1>\n')
    # What an older run.sh wrote: replaced by run.xml, not kept beside it.
    with open(os.path.join(loader_dir, "system.xml"), "w") as f:
        f.write('<e1>\n  <e30 a4="40" a7="/vorn/bin/echo" />\n</e1>\n')
    p = start_run(root, log)
    try:
        sock = os.path.join(root, "ram/vornsock")
        wait_for(lambda: os.path.exists(sock) or p.poll() is not None, 20, what="the bus socket")
        assert p.poll() is None, open(log.name).read()
        xml = open(os.path.join(loader_dir, "run.xml")).read()
        assert 'a4="40"' in xml
        assert not os.path.exists(os.path.join(loader_dir, "system.xml"))

        # A second run on the same root refuses and leaves the first alone.
        second = subprocess.run(
            ["sh", os.path.join(SOURCE_DIR, "scripts/run.sh"), build_dir()],
            env=run_env(root),
            capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert second.returncode == 1, second.stdout + second.stderr
        assert "a loader already runs on" in second.stderr, second.stderr
        assert os.path.exists(sock)

        def vocli(*args):
            e = dict(os.environ, VO_ROOT=root)
            return subprocess.run([find_binary("vocli")] + list(args), env=e,
                                  capture_output=True, text=True, timeout=30)

        # the loader itself answers: peer status of the echo service
        r = vocli("1", "cmd=2", "u32[]:3=40")
        assert r.returncode == 0, r.stderr
        assert "000004:bool = true" in r.stdout, r.stdout
        r = vocli("1", "cmd=getpolicies")
        assert r.returncode == 0, r.stderr
        # the echo service is started on demand and answers
        r = vocli("40,1", "cmd=0x7e0002", "str:1=hello")
        assert r.returncode == 0, r.stderr
        assert '"hello"' in r.stdout, r.stdout
        # the user's own description is served too
        r = vocli("41,1", "cmd=0x7e0002", "str:1=mine")
        assert r.returncode == 0, r.stderr
        # an unknown destination is an error reply: exit status 1, with the
        # error's name
        r = vocli("4242")
        assert r.returncode == 1
        assert "error 0xfe0002 ERR_UNREACHABLE" in r.stderr, r.stderr
        assert os.path.exists(os.path.join(root, "dev/log40"))
        assert "testprog echo pid" in open(os.path.join(root, "dev/log40")).read()
    finally:
        left = stop_run(p, root)
        log.close()
        out = open(log.name, errors="replace").read()
        os.unlink(log.name)
        kept = open(mine).read()
        shutil.rmtree(root, ignore_errors=True)
    assert not left, "processes left after Ctrl-C: %r\n%s" % (left, out)
    assert 'a4="41"' in kept, "the user's description was changed"


def test_bus_client_explains_itself(tmp_path):
    vocli = find_binary("vocli")
    for flag in ("-h", "--help"):
        r = subprocess.run([vocli, flag], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        for part in ("FIELD: [TYPE:]KEY=VALUE", "u32[]:3=40", "listen PATH", "follow PATH",
                     "Exit status:", "  3  bad arguments, no bus"):
            assert part in r.stdout, (part, r.stdout)
    # a bad argument: exit 3 and the short usage
    r = subprocess.run([vocli, "1", "nofield"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 3 and "field without '='" in r.stderr, r.stderr
    # no loader on that root: said with the socket's path
    e = dict(os.environ, VO_ROOT=str(tmp_path))
    r = subprocess.run([vocli, "1", "cmd=2"], env=e, capture_output=True, text=True, timeout=30)
    assert r.returncode == 3
    assert "no bus (is the loader running?) at %s/ram/vornsock" % tmp_path in r.stderr, r.stderr


def test_bus_client_says_permission_denied(tmp_path):
    """A socket the user may not open is said as such, not as "no bus"."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        import pytest
        pytest.skip("needs root and setpriv to run as another user")
    import socket as socketmod
    ram = tmp_path / "ram"
    ram.mkdir()
    s = socketmod.socket(socketmod.AF_UNIX, socketmod.SOCK_STREAM)
    s.bind(str(ram / "vornsock"))
    s.listen(1)
    os.chmod(ram / "vornsock", 0o600)
    os.chmod(tmp_path, 0o755)
    os.chmod(ram, 0o755)
    try:
        vocli = find_binary("vocli")
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            vocli, "-r", str(tmp_path), "1", "cmd=2"],
                           capture_output=True, text=True, timeout=30)
    finally:
        s.close()
    assert r.returncode == 3, r.stderr
    assert "permission denied on the bus socket" in r.stderr, r.stderr
