"""`make run` as a user starts it: scripts/run.sh in the foreground on a
root folder of its own (RUN_ROOT), and Ctrl-C to end it."""

import os
import signal
import subprocess

from votest.paths import SOURCE_DIR, build_dir
from votest.wait import procs_with_root


def run_env(root):
    """The environment of a run on root: RUN_ROOT set, VO_ROOT not."""
    env = dict(os.environ, RUN_ROOT=root)
    env.pop("VO_ROOT", None)
    return env


def start_run(root, log):
    """scripts/run.sh on root in a session of its own, output to log."""
    return subprocess.Popen(["sh", os.path.join(SOURCE_DIR, "scripts/run.sh"), build_dir()],
                            env=run_env(root), stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)


def stop_run(p, root):
    """Ctrl-C (SIGINT to the foreground process group) and the wait for the
    end; returns the processes of root still alive after it, killed since."""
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
    return left
