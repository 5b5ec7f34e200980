"""A small upstream DNS server for the resolver's system tests (test
tooling): UDP and TCP on one address, answers chosen per question name by
the test, every question counted."""

import socket
import struct
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset


class FakeUpstream:
    """Serves on (addr, 53) inside the namespace it was made in.

    ``handlers[name]`` is fn(query, tcp) -> list of byte strings to send
    (UDP: each a datagram; TCP: each a frame), or None for the default
    answer (A 10.1.1.1, TTL 300, RA set)."""

    def __init__(self, addr, port=53):
        self.addr = addr
        self.counts = {}
        self.tcp_counts = {}
        self.ids = []
        self.seen = []  # (name, tcp, id) of every question
        self.handlers = {}
        # TCP answers go out in pieces of this many bytes (0: whole).
        self.tcp_piece = 0
        self.lock = threading.Lock()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((addr, port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((addr, port))
        self.tcp.listen(8)
        self.stopped = False
        for fn in (self._udp_loop, self._tcp_loop):
            threading.Thread(target=fn, daemon=True).start()

    def count(self, name):
        with self.lock:
            return self.counts.get(name.lower().rstrip("."), 0)

    def _answers(self, wire, tcp):
        try:
            q = dns.message.from_wire(wire)
        except Exception:
            return []
        name = q.question[0].name.to_text().rstrip(".").lower()
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1
            if tcp:
                self.tcp_counts[name] = self.tcp_counts.get(name, 0) + 1
            self.ids.append(q.id)
            self.seen.append((name, tcp, q.id))
        fn = self.handlers.get(name)
        if fn is not None:
            out = fn(q, tcp)
            if out is not None:
                return out
        r = dns.message.make_response(q)
        r.flags |= dns.flags.RA  # a recursive server
        r.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "10.1.1.1"))
        return [r.to_wire()]

    def _udp_loop(self):
        while not self.stopped:
            try:
                wire, peer = self.udp.recvfrom(65535)
            except OSError:
                return
            for out in self._answers(wire, False):
                self.udp.sendto(out, peer)

    def _tcp_loop(self):
        while not self.stopped:
            try:
                c, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._tcp_session, args=(c,), daemon=True).start()

    def _tcp_session(self, c):
        buf = b""
        with c:
            while True:
                try:
                    d = c.recv(4096)
                except OSError:
                    return
                if not d:
                    return
                buf += d
                while len(buf) >= 2 and len(buf) - 2 >= struct.unpack("!H", buf[:2])[0]:
                    n = struct.unpack("!H", buf[:2])[0]
                    wire, buf = buf[2:2 + n], buf[2 + n:]
                    for out in self._answers(wire, True):
                        data = struct.pack("!H", len(out)) + out
                        if not self.tcp_piece:
                            c.sendall(data)
                            continue
                        for i in range(0, len(data), self.tcp_piece):
                            c.sendall(data[i:i + self.tcp_piece])
                            time.sleep(0.002)

    def close(self):
        self.stopped = True
        self.udp.close()
        self.tcp.close()


# The SOA of "test." that name errors of the tests carry (minimum 300).
TEST_SOA = "ns.test. host.test. 1 7200 900 1209600 300"


def rcode_handler(rcode, soa=None):
    """A handler answering with the result code and no records; with `soa`,
    that SOA of "test." (TTL 3600) in the authority section."""
    def fn(q, tcp):
        rsp = dns.message.make_response(q)
        rsp.set_rcode(rcode)
        if soa:
            rsp.authority.append(dns.rrset.from_text("test.", 3600, "IN", "SOA", soa))
        return [rsp.to_wire()]
    return fn
