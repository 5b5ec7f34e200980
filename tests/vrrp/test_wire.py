"""Advertisements and gratuitous ARP as the service writes them to its
frame socket, byte for byte against scapy's packets of the same content
(and, for AH, against an RFC 2402 computation with Python's hmac: the
mutable IP fields and the ICV zeroed, HMAC-MD5 truncated to 96 bits).

Sandboxed without a network namespace the frame socket is the kit's
recording stand-in, so every buffer the service sends is on record: the
u32 interface index (native order), then the Ethernet frame."""

import hashlib
import hmac
import ipaddress
import struct

import pytest
from scapy.layers.inet import IP
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import ARP, Ether
from scapy.layers.vrrp import VRRP, VRRPv3

from votest import ok, wait_for
from votest.kdev import KernelDeviceStandin
from vrrp_util import PARENT_ID, config

PRIMARY4 = "127.0.0.1"        # the parent is the kernel's lo
PRIMARY6 = "fe80::1"          # the parent's link-local address at [20,37]
VADDR = "10.9.0.1"
VADDR6 = "2001:db8::5"


def vmac(family, vrid):
    return "00:00:5e:00:%02x:%02x" % (family, vrid)


def eui64(family, vrid):
    return "fe80::200:5eff:fe00:%x%02x" % (family, vrid)


def frames_of(v, family, vrid):
    """The Ethernet frames sent with this virtual MAC (the index word off)."""
    mac = bytes.fromhex(vmac(family, vrid).replace(":", ""))
    return [f[4:] for f in v.frames_sent() if f[10:16] == mac]


def first_frame(v, family, vrid):
    wait_for(lambda: frames_of(v, family, vrid), 10, what="an advertisement of VRID %d" % vrid)
    return frames_of(v, family, vrid)[0]


def ip4(**kw):
    return IP(src=PRIMARY4, dst="224.0.0.18", ttl=255, id=0x1234, tos=0, flags=0, **kw)


def v2(vrid, adv, authtype=0, auth=b""):
    a = auth.ljust(8, b"\0")
    return VRRP(version=2, type=1, vrid=vrid, priority=255, ipcount=1, addrlist=[VADDR],
                authtype=authtype, adv=adv, auth1=struct.unpack("!I", a[:4])[0],
                auth2=struct.unpack("!I", a[4:])[0])


ROWS = [
    # name, configuration, the frame scapy builds
    ("v2 none", dict(version=2, interval=100),
     lambda vr: Ether(dst="01:00:5e:00:00:12", src=vmac(1, vr)) / ip4(proto=112) / v2(vr, 1)),
    ("v2 simple", dict(version=2, interval=300, auth=1, password="pw123"),
     lambda vr: Ether(dst="01:00:5e:00:00:12", src=vmac(1, vr)) / ip4(proto=112)
     / v2(vr, 3, 1, b"pw123")),
    ("v2 interval 50", dict(version=2, interval=50),
     lambda vr: Ether(dst="01:00:5e:00:00:12", src=vmac(1, vr)) / ip4(proto=112) / v2(vr, 1)),
    ("v3 IPv4", dict(version=3, interval=100),
     lambda vr: Ether(dst="01:00:5e:00:00:12", src=vmac(1, vr)) / ip4(proto=112)
     / VRRPv3(vrid=vr, priority=255, ipcount=1, adv=100, addrlist=[VADDR])),
    ("v3 interval 4096", dict(version=3, interval=4096),
     lambda vr: Ether(dst="01:00:5e:00:00:12", src=vmac(1, vr)) / ip4(proto=112)
     / VRRPv3(vrid=vr, priority=255, ipcount=1, adv=4095, addrlist=[VADDR])),
    ("v3 IPv6", dict(version=3, family=2, interval=50),
     lambda vr: Ether(dst="33:33:00:00:00:12", src=vmac(2, vr))
     / IPv6(src=PRIMARY6, dst="ff02::12", hlim=255, nh=112)
     / VRRPv3(vrid=vr, priority=255, ipcount=2, adv=50, addrlist=[eui64(2, vr), VADDR6])),
]


@pytest.fixture
def wire(make_vrrp):
    v = make_vrrp().start()
    # The parent's link-local address (the IPv6 primary).
    v.put_addr6(1, PRIMARY6, PARENT_ID)
    return v


def start_master(v, oid, vrid, **cfg):
    # The addresses first: the first advertisement lists them all.
    v.put_addr(oid, VADDR, oid)
    v.put_addr6(1000 + oid, VADDR6, oid)
    ok(v.add(oid, "vr%d" % oid, config(parent=PARENT_ID, vrid=vrid, priority=255, **cfg)))


def test_advertisements_are_byte_exact(wire):
    v = wire
    for n, (name, cfg, build) in enumerate(ROWS):
        vrid, oid = 10 + n, 100 + n
        start_master(v, oid, vrid, **cfg)
        family = 2 if cfg.get("family") == 2 else 1
        got = first_frame(v, family, vrid)
        want = bytes(build(vrid))
        assert got.hex() == want.hex(), name
        ok(v.remove(oid))
    # The leading word is the interface index of the VRRP interface,
    # native order (0 here: no such link in this namespace).
    assert all(f[:4] == struct.pack("=I", 0) for f in v.frames_sent())


def test_gratuitous_arp(wire):
    v = wire
    start_master(v, 200, 42, version=3)
    first_frame(v, 1, 42)
    arp = KernelDeviceStandin(v.sb, "/dev/vrrp-arp")
    sent = lambda: [c.data for c in arp.calls() if c.op == "write"]  # noqa: E731
    wait_for(sent, 10, what="a gratuitous ARP")
    got = sent()[0]
    want = bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=vmac(1, 42))
                 / ARP(op=1, hwsrc=vmac(1, 42), psrc=VADDR, hwdst="00:00:00:00:00:00", pdst=VADDR))
    assert got.hex() == want.hex()
    # Announced once more after 500 ticks.
    wait_for(lambda: len(sent()) >= 2, 10, what="the repeated ARP")
    assert sent()[1] == got


def test_ah_is_rfc2402(wire):
    v = wire
    start_master(v, 300, 50, version=2, auth=2, password="ah-secret")
    wait_for(lambda: len(frames_of(v, 1, 50)) >= 2, 10, what="two advertisements")
    for seq, frame in enumerate(frames_of(v, 1, 50)[:2], start=1):
        ip = bytearray(frame[14:])
        assert ip[9] == 51 and ip[8] == 255 and ip[4:6] == b"\x12\x34"
        ah = ip[20:44]
        assert ah[0] == 112 and ah[1] == 4
        assert ah[4:8] == ipaddress.IPv4Address(PRIMARY4).packed
        assert struct.unpack("!I", ah[8:12])[0] == seq
        icv = bytes(ah[12:24])
        z = bytearray(ip)
        z[1] = 0                 # TOS
        z[6:8] = b"\0\0"         # flags, fragment offset
        z[8] = 0                 # TTL
        z[10:12] = b"\0\0"       # header checksum
        z[32:44] = bytes(12)     # ICV
        key = b"ah-secret".ljust(16, b"\0")
        assert hmac.new(key, bytes(z), hashlib.md5).digest()[:12] == icv
        # The VRRP part is scapy's advertisement with authentication type 2.
        vr = bytes(VRRP(version=2, type=1, vrid=50, priority=255, ipcount=1, addrlist=[VADDR],
                        authtype=2, adv=1, auth1=0, auth2=0))
        assert bytes(ip[44:]) == vr
    # The key is in no log line.
    assert "ah-secret" not in v.log() and "ah-secret" not in v.sb.log()
