#!/usr/bin/python3
"""Start of the certificate manager over stores of 100, 1000 and 10000
trusted certificates, beside `openssl rehash` over the same certificate
files (the same hash-link work done by OpenSSL's own tool).

    VO_BUILD_DIR=build /usr/bin/python3 bench/run_pkimgr_bench.py [N ...]

Per size: the daemon's start to READY through the real loader (the first
request starts it; its reply follows READY) with every file present, the
same start with /var/cm wiped (certificate files, key files and links all
made again), `openssl rehash` over a folder holding the certificate files,
the ratio rehash / daemon (aim at 10000: at least 2), and the daemon's
resident memory after the start.  Each time is the median of three runs.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "tests", "pkimgr"))

from votest import CMD_GET, ok  # noqa: E402
import pkisys as p  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402
import datetime  # noqa: E402

SEED = 0x5EED5EED
RUNS = 3


def certificates(n):
    key = p.ec_key()
    now = datetime.datetime.utcnow()
    out = []
    for i in range(n):
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "cert-%d.example" % i)])
        c = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
             .serial_number(i + 1).not_valid_before(now - datetime.timedelta(hours=1))
             .not_valid_after(now + datetime.timedelta(days=365)).sign(key, hashes.SHA256()))
        out.append(c)
    return key, out


def rss_kb(pk):
    for pid in pk.sb.child_pids():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if not f.read().split(b"\0")[0].endswith(b"/pkimgr"):
                    continue
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
    return 0


def timed_start(pk):
    c = pk.client()
    t0 = time.monotonic()
    ok(c.request(p.SETTINGS, CMD_GET, timeout=600))
    return time.monotonic() - t0


def bench(n):
    key, certs = certificates(n)
    cur, _ = p.passphrases(SEED)
    pk = p.PkiSandbox(seed=SEED)
    try:
        # Records without their subject hashes and no fix record: the first
        # start computes them (the name-hash fix) and makes every file.
        recs = {}
        for i, c in enumerate(certs, start=1):
            r = p.record(i, None, name="cert-%d" % i)
            r[p.RAW(11)] = p.der(c)
            r[p.STR(38)] = p.fingerprint(c)
            r[p.STR(113)] = "cert-%d.example" % (i - 1)
            r[p.U32(135)] = 3
            r[p.U32(103)] = 0
            r[p.U32(134)] = 415
            recs[i] = r
        # A tenth of them with a key.
        for i in range(1, n + 1, 10):
            recs[i][p.RAW(15)] = p.protect(p.key_der(key), SEED, cur, i)
        pk.write(recs)
        pk.start()
        first = timed_start(pk)
        present, wiped, rss = [], [], 0
        for _ in range(RUNS):
            pk.restart()
            present.append(timed_start(pk))
            rss = max(rss, rss_kb(pk))
        for _ in range(RUNS):
            pk.stop()
            for d in ("cert", "key", "hash_sha1"):
                shutil.rmtree(pk.path("var/cm/" + d), ignore_errors=True)
            pk.start()
            wiped.append(timed_start(pk))
        links = len(os.listdir(pk.path("var/cm/hash_sha1")))
        assert links == n, (links, n)
        # openssl rehash over the same certificate files.
        rehash = []
        for _ in range(RUNS):
            d = tempfile.mkdtemp(prefix="rehash.")
            try:
                src = pk.path("var/cm/cert")
                for f in os.listdir(src):
                    shutil.copyfile(os.path.join(src, f), os.path.join(d, f + ".pem"))
                t0 = time.monotonic()
                subprocess.run([p.OPENSSL, "rehash", d], check=True)
                rehash.append(time.monotonic() - t0)
                made = sum(1 for f in os.listdir(d) if os.path.islink(os.path.join(d, f)))
                assert made == n, (made, n)
            finally:
                shutil.rmtree(d)
    finally:
        pk.close()
    m = statistics.median
    return first, m(present), m(wiped), m(rehash), rss


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100, 1000, 10000]
    print("%7s %10s %10s %10s %10s %8s %9s" % ("certs", "first_s", "start_s", "wiped_s", "rehash_s",
                                             "ratio", "rss_kB"))
    for n in sizes:
        first, present, wiped, rehash, rss = bench(n)
        print("%7d %10.3f %10.3f %10.3f %10.3f %8.2f %9d" % (n, first, present, wiped, rehash,
                                                              rehash / present, rss))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
