"""`make run` and the README's file manager steps, as a new user would take
them: scripts/run.sh brings the system up in a root folder of its own, and
every command of the README's docshelf section is run as written (with
run-root and $V pointing at that system)."""

import os
import re
import select
import shutil
import subprocess
import tempfile
import time

from votest import SOURCE_DIR, find_binary, wait_for
from votest.makerun import run_env, start_run, stop_run


def readme_steps():
    text = open(os.path.join(SOURCE_DIR, "README.md")).read()
    section = text.split("### The file manager: docshelf", 1)[1].split("\n#", 1)[0]
    steps = [l[4:] for l in section.splitlines() if l.startswith("    ")]
    assert steps, "no commands in the README's docshelf section"
    return steps


def test_readme_steps_list_the_sandbox_tree_and_read_a_small_file():
    root = tempfile.mkdtemp(prefix="vo.run.", dir="/tmp")
    work = tempfile.mkdtemp(prefix="vo.runw.", dir="/tmp")
    os.symlink(root, os.path.join(work, "run-root"))
    log = open(os.path.join(work, "run.out"), "wb")
    env = run_env(root)
    p = start_run(root, log)
    listener = None
    try:
        wait_for(lambda: os.path.exists(os.path.join(root, "ram/vornsock")) or p.poll() is not None,
                 30, what="the bus socket")
        assert p.poll() is None, open(log.name).read()
        vocli = find_binary("vocli")
        shell_env = dict(env, V="%s -r %s" % (vocli, root))
        out = {}
        for step in readme_steps():
            cmd = step.split("#", 1)[0].strip() if " #" in step else step.strip()
            if " listen " in " " + cmd + " ":
                # Runs beside the rest: one notification, then it ends.
                time.sleep(1.5)  # earlier changes are refreshed by then
                listener = subprocess.Popen(
                    ["sh", "-c", cmd.replace("$V listen", "$V -c 1 -t 3000 listen")],
                    cwd=work, env=shell_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    bufsize=0)
                continue
            r = subprocess.run(["sh", "-c", cmd], cwd=work, env=shell_env, capture_output=True,
                               text=True, timeout=60)
            assert r.returncode == 0, (cmd, r.stdout, r.stderr)
            out[cmd] = r.stdout
        listing = [v for k, v in out.items() if "cmd=getall" in k][0]
        assert '"hello.txt"' in listing and '"hello\\x0a"' in listing, listing
        read = [v for k, v in out.items() if "cmd=4" in k][0]
        assert re.search(r"000005:raw = 68656c6c6f0a", read), read
        assert re.search(r"000006:bool = true", read), read
        assert open(os.path.join(root, "flash/rw/user/notes/n.txt")).read() == "note"
        # The listener hears of a change made on disk.
        assert listener is not None, "no listen step in the README"
        for _ in range(100):
            ready, _, _ = select.select([listener.stdout], [], [], 30)
            assert ready, "the listener said nothing"
            line = listener.stdout.readline()
            assert line, "the listener ended"
            if line.strip() == b"subscribed":
                break
        with open(os.path.join(root, "flash/rw/user/later.txt"), "w") as f:
            f.write("later")
        text = listener.communicate(timeout=40)[0].decode(errors="replace")
        assert listener.returncode == 0, text
        assert '"later.txt"' in text, text
    finally:
        if listener and listener.poll() is None:
            listener.kill()
        left = stop_run(p, root)
        log.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    assert not left, "processes left after Ctrl-C: %r" % left
