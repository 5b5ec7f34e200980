"""Real tests between routers A and B of the two-router harness: bwprobe
serving on B through its loader, bwclient (the client side on the core
library) on A.  Used by the run tests and the benchmark."""

import os
import subprocess
import threading
import time

from bw_util import PROG, SERVER
from votest import (
    BOOL, CMD_GETALL, CMD_SET, OBJ_ID, OBJ_LIST, U32, U64, describe_daemon, find_binary, ok,
)

# Status keys.
RESULT, TX_LAST, TX_WINDOW, TX_TOTAL, TX_SEQ = 20, 51, 52, 53, 54
RX_LAST, RX_WINDOW, RX_TOTAL, RX_SEQ, RX_LOST = 61, 62, 63, 64, 72


def parse_status(line):
    out = {}
    for part in line.split()[1:]:
        k, v = part.split("=")
        out[int(k)] = int(v)
    return out


class Bench:
    """Server on B, client on A."""

    def __init__(self, net, auth=False, settings=None):
        self.net = net
        describe_daemon(net.b, "bwprobe", PROG)
        self.settings = settings or {}
        self.auth = auth

    def start(self):
        self.net.start(link=False)
        self.c = self.net.b.client()
        fields = {BOOL(2): self.auth}
        fields.update(self.settings)
        ok(self.c.request(SERVER, CMD_SET, fields))
        return self

    def log(self):
        return self.net.b.log_device(PROG)

    def sessions(self):
        r = self.c.request(SERVER, CMD_GETALL)
        return [] if r.is_error else r.msgs(OBJ_LIST, [])

    def run(self, seconds=3, **opts):
        """Runs bwclient for `seconds`; returns (client status, the server
        session's last status, bwclient's output)."""
        args = [find_binary("bwclient"), "--worker", find_binary("bwprobe"),
                "--host", self.net.b.addr, "--seconds", str(seconds)]
        for k, v in opts.items():
            args += ["--" + k.replace("_", "-"), str(v)]
        env = dict(os.environ)
        env["VO_ROOT"] = self.net.a.root
        p = subprocess.Popen(self.net.netns["a"].prefix() + args, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        last = {}
        done = threading.Event()

        def poll():
            while not done.is_set():
                for m in self.sessions():
                    last[m.u32(OBJ_ID)] = m
                time.sleep(0.2)
        th = threading.Thread(target=poll, daemon=True)
        th.start()
        out, _ = p.communicate(timeout=seconds + 30)
        done.set()
        th.join()
        client = {}
        for line in out.splitlines():
            if line.startswith("status"):
                client = parse_status(line)
        server = None
        if last:
            m = last[max(last)]
            server = {k: m.get(t(k)) for k, t in (
                (RESULT, U32), (TX_TOTAL, U64), (RX_TOTAL, U64), (TX_SEQ, U32), (RX_SEQ, U32),
                (RX_LOST, U32))}
        return client, server, out
