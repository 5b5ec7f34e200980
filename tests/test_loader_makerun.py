"""`make run`: scripts/run.sh brings the system up in a sandbox root folder
(here a private one through RUN_ROOT), the bus client gets answers from the
loader itself and from the echo service, and Ctrl-C stops everything."""

import os
import signal
import subprocess
import tempfile
import shutil
import time

from votest import (
    BusClient, SOURCE_DIR, STR, TP_ECHO, build_dir, find_binary, procs_with_root, wait_for,
)


def test_make_run_brings_the_system_up():
    root = tempfile.mkdtemp(prefix="vo.run.", dir="/tmp")
    log = open(os.path.join(root, "..", os.path.basename(root) + ".out"), "wb")
    env = dict(os.environ, RUN_ROOT=root)
    env.pop("VO_ROOT", None)
    p = subprocess.Popen(["sh", os.path.join(SOURCE_DIR, "scripts/run.sh"), build_dir()],
                         env=env, stdout=log, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        sock = os.path.join(root, "ram/vornsock")
        wait_for(lambda: os.path.exists(sock) or p.poll() is not None, 20, what="the bus socket")
        assert p.poll() is None, open(log.name).read()
        xml = open(os.path.join(root, "vorn/etc/loader/system.xml")).read()
        assert 'a4="40"' in xml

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
        # an unknown destination is an error reply: exit status 1
        r = vocli("4242")
        assert r.returncode == 1
        assert os.path.exists(os.path.join(root, "dev/log40"))
        assert "testprog echo pid" in open(os.path.join(root, "dev/log40")).read()
    finally:
        # Ctrl-C: SIGINT to the foreground process group
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        left = procs_with_root(root)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        log.close()
        out = open(log.name, errors="replace").read()
        os.unlink(log.name)
        shutil.rmtree(root, ignore_errors=True)
    assert not left, "processes left after Ctrl-C: %r\n%s" % (left, out)
