#!/usr/bin/python3
"""Key and request generation (command 2 of the certificate store) through
the real loader and the key-generation worker instances, beside
`openssl req -new -newkey ... -nodes` doing the same work (key generation
and a signed request) in one process per request.

    VO_BUILD_DIR=build /usr/bin/python3 bench/run_pkimgr_keyjob_bench.py [samples]

Reported, each as median and p90 over the samples (default 50):
  - EC P-256: one round trip (bus, worker, request back) against one
    openssl command; aim: the daemon at least 2x faster;
  - RSA-2048: one round trip, one openssl command, and a batch of four
    requests one at a time against four in flight at once; aim: the four in
    flight at least 3x as fast (the worker instances run side by side; the
    sandbox declares four processors).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "tests", "pkimgr"))

from votest import STR, U32, ok  # noqa: E402
import pkisys as p  # noqa: E402

GENERATE = 2


def stats(xs):
    xs = sorted(xs)
    p90 = xs[min(len(xs) - 1, int(round(0.9 * (len(xs) - 1))))]
    return statistics.median(xs), p90


def show(label, xs):
    med, p90 = stats(xs)
    print("%-46s median %8.2f ms   p90 %8.2f ms   (n=%d)" % (label, med * 1e3, p90 * 1e3, len(xs)))
    return med


def request(c, size, i):
    return {STR(113): "bench%d.example" % i, U32(103): size}


def daemon_one(c, size, n):
    out = []
    for i in range(n):
        t = time.perf_counter()
        ok(c.request(p.STORE, GENERATE, request(c, size, i), timeout=120))
        out.append(time.perf_counter() - t)
    return out


def daemon_batch(c, size, n, parallel):
    """Time of batches of four requests: in flight together or one by one."""
    out = []
    for b in range(n):
        t = time.perf_counter()
        if parallel:
            rids = [c.post(p.STORE, GENERATE, request(c, size, 4 * b + i)) for i in range(4)]
            for rid in rids:
                r = c.wait_reply(rid, 300)
                assert r is not None and not r.is_error, r
        else:
            for i in range(4):
                ok(c.request(p.STORE, GENERATE, request(c, size, 4 * b + i), timeout=300))
        out.append(time.perf_counter() - t)
    return out


def daemon_stream(c, size, total, window):
    """Seconds for `total` requests kept `window` in flight at a time."""
    from votest import KIND_REPLY, SYS_KIND, SYS_REQUEST_ID
    t = time.perf_counter()
    sent, pending = 0, set()
    while sent < total or pending:
        while sent < total and len(pending) < window:
            pending.add(c.post(p.STORE, GENERATE, request(c, size, sent)))
            sent += 1
        r = c.recv(300, lambda m: m.u32(SYS_KIND) == KIND_REPLY and m.u32(SYS_REQUEST_ID) in pending)
        assert r is not None and not r.is_error, r
        pending.discard(r.u32(SYS_REQUEST_ID))
    return time.perf_counter() - t


def openssl_one(newkey, n):
    out = []
    with tempfile.TemporaryDirectory() as d:
        for i in range(n):
            t = time.perf_counter()
            subprocess.run([p.OPENSSL, "req", "-new", "-newkey", newkey, "-nodes", "-subj",
                            "/CN=bench%d.example" % i, "-keyout", os.path.join(d, "k.pem"),
                            "-out", os.path.join(d, "r.pem")], check=True, capture_output=True)
            out.append(time.perf_counter() - t)
    return out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    pk = p.PkiSandbox(worker=True)
    try:
        pk.sb.set_cpus("0-3")
        pk.start()
        c = pk.client()
        # Warm: the daemon and all four instances started.
        daemon_batch(c, 415, 1, True)

        print("EC P-256")
        d = show("  command 2 round trip", daemon_one(c, 415, n))
        o = show("  openssl req -newkey ec (P-256)", openssl_one("ec:" + ec_params(), n))
        print("  openssl / daemon: %.2f (aim >= 2)" % (o / d))

        print("RSA-2048")
        show("  command 2 round trip", daemon_one(c, 2048, n))
        show("  openssl req -newkey rsa:2048", openssl_one("rsa:2048", n))
        one = show("  4 requests one at a time", daemon_batch(c, 2048, n, False))
        four = show("  4 requests in flight", daemon_batch(c, 2048, n, True))
        print("  one at a time / in flight, per batch of four: %.2f" % (one / four))
        # A batch waits for its slowest key (RSA key generation times are
        # heavy-tailed), so the throughput of a steady stream shows better
        # what the instances do side by side.
        serial = daemon_stream(c, 2048, 4 * n, 1)
        stream = daemon_stream(c, 2048, 4 * n, 4)
        print("  %d requests: one at a time %.2f s, four in flight %.2f s: %.2f (aim >= 3)"
              % (4 * n, serial, stream, serial / stream))
    finally:
        pk.close()


_EC_PARAMS = []


def ec_params():
    """A P-256 parameter file for openssl's -newkey ec:<file>."""
    if not _EC_PARAMS:
        f = tempfile.NamedTemporaryFile(suffix=".pem", delete=False)
        f.write(subprocess.run([p.OPENSSL, "ecparam", "-name", "prime256v1"], check=True,
                               capture_output=True).stdout)
        f.close()
        _EC_PARAMS.append(f.name)
    return _EC_PARAMS[0]


if __name__ == "__main__":
    main()
