"""The wire between two routers of a system test.

Loaders accept connections but never dial one, so two routers are joined
by this small relay: it connects to one router's TCP port 3986 (it is a
remote peer there) and to the other router's /ram/vornsock (a local
client there), and passes every routed message across unchanged.  Each
loader adds the relay's id to SYS_FROM on the way in and takes the first
SYS_TO id on the way out, so paths work across the wire as they do inside
one router:

    on the dialled router D:  [remote peer id, *path on the other router]
    on the dialling router L: [relay's local id, *path on D]

Run by votest.routers as ``python3 -m votest.link``; it prints one line
"link <local id>" once both ends are up, and exits when either end closes.
Messages addressed to the relay itself (an empty SYS_TO after the
loader's hop) are logged and dropped; control messages of the local loader
are answered, never passed on.
"""

import argparse
import os
import select
import signal
import sys

from votest.client import BusClient
from votest.ids import PING, SYS_CTRL, SYS_FD, TERM
from votest.wire import STR, U32

# Sent once over TCP to the harness's client on the dialled router, so that
# it learns the remote peer id of this link (the first SYS_FROM id).
CMD_LINK_HELLO = 0x7f4c01
KEY_LINK_TOKEN = 1


def log(text):
    sys.stderr.write("link: %s\n" % text)
    sys.stderr.flush()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="votest.link")
    ap.add_argument("--tcp", required=True, help="HOST:PORT of the dialled loader")
    ap.add_argument("--unix", required=True, help="/ram/vornsock of the local loader")
    ap.add_argument("--hello", type=int, required=True,
                    help="id of the harness client on the dialled router")
    ap.add_argument("--token", required=True)
    a = ap.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    host, port = a.tcp.rsplit(":", 1)
    remote = BusClient.tcp(host, int(port), timeout=10.0, name="tcp")
    local = BusClient.unix(a.unix, name="unix")
    local.handshake()
    remote.message([a.hello], CMD_LINK_HELLO, {STR(KEY_LINK_TOKEN): a.token})
    sys.stdout.write("link %d\n" % local.id)
    sys.stdout.flush()

    ends = {remote.sock: (remote, local), local.sock: (local, remote)}
    while True:
        # Messages kept or already read by the handshake go first.
        for src, dst in ((local, remote), (remote, local)):
            while src.backlog:
                forward(src.backlog.pop(0), src, dst, local)
            m = src._take()
            while m is not None:
                forward(m, src, dst, local)
                m = src._take()
        r, _, _ = select.select(list(ends), [], [], 1.0)
        for s in r:
            src, dst = ends[s]
            try:
                m = src.recv_any(0)
                while m is not None:
                    forward(m, src, dst, local)
                    m = src.recv_any(0)
            except (EOFError, ConnectionResetError, OSError) as e:
                log("%s end closed (%s)" % (src.name, e))
                remote.close()
                local.close()
                return 0


def forward(m, src, dst, local):
    if src is local and m.frm is None and m.get(U32(SYS_CTRL)) is not None:
        # A control message of the local loader, for the relay itself.
        if m.ctrl == PING:
            local.ctrl(PING)
        elif m.ctrl == TERM:
            sys.exit(0)
        return
    fd = m.pop(U32(SYS_FD), None)
    if fd is not None and src is local:
        os.close(fd)        # a descriptor does not cross routers
    if not m.to:
        log("dropped a message for the link itself from %s: %r" % (src.name, m))
        return
    dst.send(m)


if __name__ == "__main__":
    sys.exit(main())
