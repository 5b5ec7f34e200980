#!/usr/bin/python3
"""Benchmarks of the file manager (docshelf), through the real loader.

    VO_BUILD_DIR=build /usr/bin/python3 bench/docshelf/run_docshelf_bench.py [--sizes 10000,100000]
                                         [--mib 256] [--skip-list] [--skip-transfer]

1. The list: generated trees of 10k and 100k files (depth 6, a tenth of the
   entries folders), the first get-all (the full rescan) beside
   `find ROOT -type f -exec head -qc4 {} +`, the same walk, in the same run
   (best of three each, warm cache).  Also the time to page through every
   batch, the memory per entry (the program's resident size after the scan
   less before it) and the delay from a change on disk to its notification.
2. Transfers: a file through CMD_READ and CMD_WRITE in 0x8000 chunks, one
   chunk in flight (and eight in flight for reads), beside
   `sftp -B 32768 -R 1` over loopback (Debian's openssh, a private sshd in
   a network namespace of its own) and `dd bs=32k` as the floor.

Speed is judged here only, never by the tests.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "docshelf"))

from votest import NetNs, Sandbox  # noqa: E402
from shelf_util import Shelf, USER_ROOT  # noqa: E402

CHUNK = 0x8000


def best(fn, n=3):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def make_tree(root, files, depth=6, seed=1):
    """files regular files and files/9 folders (a tenth of all entries),
    no folder deeper than `depth`; a few package files among them."""
    rng = random.Random(seed)
    dirs = [("", 0)]
    for i in range(files // 9):
        parent, d = rng.choice([x for x in dirs[-200:] if x[1] < depth] or dirs[:1])
        name = (parent + "/" if parent else "") + "d%d" % i
        os.makedirs(os.path.join(root, name))
        dirs.append((name, d + 1))
    for i in range(files):
        parent = rng.choice(dirs)[0]
        p = os.path.join(root, parent, "f%d%s" % (i, ".vpk" if i % 500 == 0 else ".txt"))
        with open(p, "wb") as f:
            if i % 500 == 0:
                f.write(b"\x1e\xf1\xd0\xba" + (38).to_bytes(4, "little") + (18).to_bytes(2, "little")
                        + (32).to_bytes(4, "little") + b"bench".ljust(16, b"\0") + bytes(16))
            else:
                f.write(b"file %d\n" % i)
    return len(dirs) - 1


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bench_list(sizes):
    print("== the list: first get-all (full rescan) beside find | head")
    print("%8s %8s %10s %10s %7s %10s %9s %11s" % ("files", "folders", "find s", "get-all s",
                                                     "ratio", "paging s", "B/entry",
                                                     "notify ms"))
    for n in sizes:
        sb = Sandbox()
        try:
            s = Shelf(sb)
            sb.start()
            user = sb.path(USER_ROOT)
            os.makedirs(user, exist_ok=True)
            folders = make_tree(user, n)
            # The program runs, but has not scanned yet.
            s.req([72, 1], 3, {})
            pid = s.pid()
            before = rss_kb(pid)
            find_cmd = "find %s -type f -exec head -qc4 {} + > /dev/null" % user
            subprocess.run(find_cmd, shell=True, check=True)  # warm the cache
            t_find = best(lambda: subprocess.run(find_cmd, shell=True, check=True))
            t_first = best(lambda: s.req([72], 0xFE0004, {}, timeout=600))
            after = rss_kb(pid)
            t_page = best(lambda: s.get_all(), 1)
            entries = n + folders
            per = (after - before) * 1024.0 / entries
            # Change to notification.
            s.subscribe()
            delays = []
            for i in range(3):
                s.changes(quiet=0.3)
                t = time.perf_counter()
                with open(os.path.join(user, "probe%d" % i), "w") as f:
                    f.write("x")
                s.wait_change(lambda g: any(m.str(1) == "probe%d" % i for m in g.values()),
                              timeout=120)
                delays.append(time.perf_counter() - t)
            print("%8d %8d %10.3f %10.3f %7.2f %10.3f %9.0f %11.0f" % (
                n, folders, t_find, t_first, t_find / t_first, t_page, per,
                1000 * sorted(delays)[1]))
        finally:
            sb.close()


def dd_floor(path):
    r = subprocess.run(["dd", "if=" + path, "of=/dev/null", "bs=32k"], capture_output=True,
                       text=True, check=True)
    return r.stderr.strip().splitlines()[-1]


SSHD_CONFIG = """Port {port}
ListenAddress 127.0.0.1
HostKey {dir}/host_key
PidFile {dir}/sshd.pid
AuthorizedKeysFile {dir}/authorized_keys
PermitRootLogin yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp /usr/lib/openssh/sftp-server
"""


def sftp_rates(src, dst_dir, mib):
    """(get MB/s, put MB/s) of sftp -B 32768 -R 1 over loopback, or None."""
    if not (shutil.which("sftp") and os.path.exists("/usr/sbin/sshd")):
        print("  sftp: needs openssh-client and openssh-server")
        return None
    d = tempfile.mkdtemp(prefix="vo.sshb.", dir="/tmp")
    try:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"],
                       check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"],
                       check=True)
        shutil.copy(d + "/id.pub", d + "/authorized_keys")
        port = 2222
        with open(d + "/sshd_config", "w") as f:
            f.write(SSHD_CONFIG.format(port=port, dir=d))
        os.makedirs("/run/sshd", exist_ok=True)
        get_to = os.path.join(dst_dir, "sftp-get.bin")
        put_to = os.path.join(dst_dir, "sftp-put.bin")
        with open(d + "/get.batch", "w") as f:
            f.write("get %s %s\n" % (src, get_to))
        with open(d + "/put.batch", "w") as f:
            f.write("put %s %s\n" % (src, put_to))
        ssh = ["-i", d + "/id", "-o", "StrictHostKeyChecking=no", "-o",
               "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-P", str(port)]
        # sshd and sftp in a network namespace of their own: nothing listens
        # on the host.
        ns = NetNs(lo_up=True)
        try:
            subprocess.run(ns.prefix() + ["/usr/sbin/sshd", "-f", d + "/sshd_config"], check=True)
            t = {}
            for what in ("get", "get", "put", "put"):
                cmd = ns.prefix() + ["sftp", "-q", "-B", "32768", "-R", "1"] + ssh + [
                    "-b", "%s/%s.batch" % (d, what), "root@127.0.0.1"]
                t0 = time.perf_counter()
                r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
                el = time.perf_counter() - t0
                if r.returncode != 0:
                    print("  sftp failed:", (r.stderr or r.stdout).strip()[-500:])
                    return None
                t[what] = min(t.get(what, 1e9), el)
        finally:
            try:
                with open(d + "/sshd.pid") as f:
                    os.kill(int(f.read()), 15)
            except (OSError, ValueError):
                pass
            ns.close()
        return mib / t["get"], mib / t["put"]
    finally:
        shutil.rmtree(d, ignore_errors=True)


def bench_transfer(mib):
    print("== transfers: %d MiB in 0x8000 chunks" % mib)
    sb = Sandbox()
    try:
        s = Shelf(sb)
        sb.start()
        user = sb.path(USER_ROOT)
        os.makedirs(user, exist_ok=True)
        src = os.path.join(user, "big.bin")
        with open(src, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        local = tempfile.mkdtemp(prefix="vo.xfer.", dir="/tmp")
        try:
            print("  floor, dd bs=32k:", dd_floor(src))
            down = os.path.join(local, "down.bin")

            def read(window):
                with open(down, "wb") as f:
                    s.download("big.bin", CHUNK, window=window, sink=f.write)

            def write():
                with open(down, "rb") as f:
                    s.upload("up.bin", iter(lambda: f.read(CHUNK), b""))
            read(1)
            r1 = mib / best(lambda: read(1), 2)
            r8 = mib / best(lambda: read(8), 2)
            w1 = mib / best(write, 2)
            rates = sftp_rates(src, local, mib)
            print("  docshelf CMD_READ, 1 in flight:  %8.1f MB/s" % r1)
            print("  docshelf CMD_READ, 8 in flight:  %8.1f MB/s" % r8)
            print("  docshelf CMD_WRITE, 1 in flight: %8.1f MB/s  (synced to disk at the end)" % w1)
            if rates:
                g, p = rates
                print("  sftp -B 32768 -R 1 get:          %8.1f MB/s  (read ratio %.2f; sftp timed with its log-in)"
                      % (g, r1 / g))
                print("  sftp -B 32768 -R 1 put:          %8.1f MB/s  (write ratio %.2f)"
                      % (p, w1 / p))
        finally:
            shutil.rmtree(local, ignore_errors=True)
    finally:
        sb.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--skip-list", action="store_true")
    ap.add_argument("--skip-transfer", action="store_true")
    a = ap.parse_args()
    if not a.skip_list:
        bench_list([int(x) for x in a.sizes.split(",")])
    if not a.skip_transfer:
        bench_transfer(a.mib)


if __name__ == "__main__":
    main()
