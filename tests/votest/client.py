"""A bus client written here: one connection to the loader, local on
/ram/vornsock or remote on TCP 3986, speaking frames (votest.wire); also
good for raw, possibly malformed, frames (send_raw)."""

import os
import select
import socket
import struct
import time

from votest.ids import (
    CTRL_KEY_ID, KIND_REPLY, KIND_REQUEST, PING, READY, READY_CONFIRM, RUNNING, SYS_COMMAND,
    SYS_CTRL, SYS_CTRL_ARG, SYS_FD, SYS_FROM, SYS_KIND, SYS_REQUEST_ID, SYS_TO, SYS_WANTREPLY,
)
from votest.wire import BOOL, U32, U32A, Msg, flatten, frame, unflatten


class BusClient:
    """One bus connection (local socket or TCP), speaking frames.

    Local clients do the READY handshake in ``handshake()`` (done by
    ``Sandbox.client()``) and learn their dynamic id in ``self.id``.
    Received messages that a call did not wait for are kept in
    ``self.backlog``, in order.
    """

    def __init__(self, sock, name="client"):
        self.sock = sock
        self.name = name
        self.buf = bytearray()
        self.fds = []          # descriptors received, waiting for their frame
        self.backlog = []
        self.id = None
        self.next_req = 1
        self.closed = False

    # -- connecting
    @classmethod
    def unix(cls, path, timeout=10.0, name="client"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.time() + timeout
        while True:
            try:
                s.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    s.close()
                    raise
                time.sleep(0.05)
        return cls(s, name)

    @classmethod
    def tcp(cls, host="127.0.0.1", port=3986, netns=None, timeout=5.0, name="remote"):
        def mk():
            return socket.create_connection((host, port), timeout=timeout)
        s = netns.call(mk) if netns else mk()
        s.settimeout(None)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(s, name)

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.close()
            except OSError:
                pass
            for fd in self.fds:
                os.close(fd)
            self.fds = []

    # -- sending
    def send_raw(self, data, fd=None):
        if fd is None:
            self.sock.sendall(data)
        else:
            anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", fd))]
            n = self.sock.sendmsg([data], anc)
            if n < len(data):
                self.sock.sendall(data[n:])

    def send(self, msg, fd=None, order=None):
        m = Msg(msg)
        if fd is not None:
            m[U32(SYS_FD)] = fd
        self.send_raw(frame(flatten(m, order)), fd)

    def ctrl(self, code, arg=None):
        m = Msg({U32(SYS_CTRL): code})
        if arg is not None:
            m[U32(SYS_CTRL_ARG)] = arg
        self.send(m)

    # -- receiving
    def _fill(self, timeout):
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return False
        data, anc, _flags, _addr = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
        for level, typ, cdata in anc:
            if level == socket.SOL_SOCKET and typ == socket.SCM_RIGHTS:
                n = len(cdata) // 4
                self.fds.extend(struct.unpack("%di" % n, cdata[:n * 4]))
        if not data:
            raise EOFError("%s: connection closed by the loader" % self.name)
        self.buf += data
        return True

    def _take(self):
        if len(self.buf) < 4:
            return None
        n = struct.unpack_from("<I", self.buf, 0)[0]
        if len(self.buf) < 4 + n:
            return None
        payload = bytes(self.buf[4:4 + n])
        del self.buf[:4 + n]
        m = unflatten(payload)
        if U32(SYS_FD) in m:
            if self.fds:
                m[U32(SYS_FD)] = self.fds.pop(0)
            else:
                del m[U32(SYS_FD)]
        m.nbytes = n
        return m

    def recv_any(self, timeout=5.0):
        """The next message from the socket (or None after timeout)."""
        deadline = time.time() + timeout
        while True:
            m = self._take()
            if m is not None:
                return m
            if not self._fill(deadline - time.time()):
                return None

    def recv(self, timeout=5.0, match=None):
        """The next message (from the backlog first) for which match(m) is
        true; others go to the backlog.  None after timeout."""
        for i, m in enumerate(self.backlog):
            if match is None or match(m):
                return self.backlog.pop(i)
        deadline = time.time() + timeout
        while True:
            m = self.recv_any(deadline - time.time())
            if m is None:
                return None
            if m.ctrl == PING and m.frm is None:
                self.ctrl(PING)
                continue
            if match is None or match(m):
                return m
            self.backlog.append(m)

    def expect_nothing(self, timeout=0.5, match=None):
        m = self.recv(timeout, match)
        assert m is None, "%s: unexpected message %r" % (self.name, m)

    def closed_by_peer(self, timeout=5.0):
        """True when the other end closes the connection within timeout."""
        deadline = time.time() + timeout
        try:
            while time.time() < deadline:
                m = self.recv_any(deadline - time.time())
                if m is not None:
                    self.backlog.append(m)
        except (EOFError, ConnectionResetError):
            return True
        return False

    # -- protocol
    def handshake(self, timeout=10.0):
        """READY, then wait for READY_CONFIRM; sets self.id."""
        self.ctrl(READY)
        m = self.recv(timeout, lambda m: m.ctrl == READY_CONFIRM and m.frm is None)
        assert m is not None, "%s: no READY_CONFIRM" % self.name
        self.id = m.u32(CTRL_KEY_ID)
        self.confirm = m
        self.ctrl(RUNNING)
        return self.id

    def new_request_id(self):
        r = self.next_req
        self.next_req += 1
        return r

    def post(self, to, cmd=None, fields=None, frm=None, want_reply=True, fd=None, order=None):
        """Sends a request; returns its request id."""
        m = Msg(fields or {})
        m[U32A(SYS_TO)] = list(to)
        m[U32A(SYS_FROM)] = list(frm or [])
        if cmd is not None:
            m[U32(SYS_COMMAND)] = cmd
        m[U32(SYS_KIND)] = KIND_REQUEST
        rid = self.new_request_id()
        m[U32(SYS_REQUEST_ID)] = rid
        if want_reply:
            m[BOOL(SYS_WANTREPLY)] = True
        self.send(m, fd=fd, order=order)
        return rid

    def wait_reply(self, rid, timeout=10.0):
        return self.recv(timeout, lambda m: m.u32(SYS_KIND) == KIND_REPLY
                         and m.u32(SYS_REQUEST_ID) == rid)

    def request(self, to, cmd=None, fields=None, timeout=10.0, **kw):
        """Request and its reply (fails the test on time-out)."""
        rid = self.post(to, cmd, fields, **kw)
        r = self.wait_reply(rid, timeout)
        assert r is not None, "%s: no reply from %r to command %r" % (self.name, to, cmd)
        return r

    def message(self, to, cmd=None, fields=None, frm=None, fd=None, order=None):
        """Sends a non-request."""
        m = Msg(fields or {})
        m[U32A(SYS_TO)] = list(to)
        m[U32A(SYS_FROM)] = list(frm or [])
        if cmd is not None:
            m[U32(SYS_COMMAND)] = cmd
        self.send(m, fd=fd, order=order)

    def reply_to(self, req, fields=None):
        m = Msg(fields or {})
        m[U32A(SYS_TO)] = list(req.frm or [])
        m[U32A(SYS_FROM)] = []
        m[U32(SYS_KIND)] = KIND_REPLY
        m[U32(SYS_REQUEST_ID)] = req.u32(SYS_REQUEST_ID)
        self.send(m)


def ok(r):
    """The reply r, after checking it is not an error."""
    assert not r.is_error, r
    return r
