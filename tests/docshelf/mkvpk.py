#!/usr/bin/python3
"""mkvpk: package files (.vpk) for tests, byte by byte, right or wrong.

A package file is an 8-byte header (magic, u32 length of the rest) and
parts (u16 type, u32 payload length, payload), all little-endian.  Every
piece can be set to anything: the magic, the header's length, the order
and types of the parts, a part's stated length apart from its payload, raw
bytes anywhere.

    from mkvpk import Vpk
    data = (Vpk().record(18, "routeros", 0x07016603, 1700000000)
                 .arch("x86_64").bytes())
    Vpk(magic=b"\\xfb\\x0f\\x10\\xa1").record(1, "dude", 0x07010000 | ord("f") << 8, 5)
    Vpk().part(1, b"short")                 # a record part of 5 bytes
    Vpk(length=0xffffffff).part(16, b"x")   # a header length unlike the file's
    Vpk().part_len(7, 0xffffffff, b"")      # a part longer than the file
    Vpk().raw(b"\\x01\\x00")                 # a cut part header

From the command line (one argument per piece, in file order):

    mkvpk.py OUT [--magic HEX] [--length N] [--record TYPE:NAME:VERSION:BUILD]
             [--arch TEXT] [--part TYPE:HEX] [--part-len TYPE:LEN:HEX] [--raw HEX]
             [--truncate N]

VERSION may be a number (0x07016603) or text as the file list shows it
(7.1.3, 7.1beta3, 7.1rc, 7.1); --truncate cuts the finished file to N bytes.
"""

import argparse
import re
import struct
import sys

MAGIC = b"\x1e\xf1\xd0\xba"      # read by the reader and typed by the list
MAGIC_OLD = b"\x1e\xf1\x0b\xda"  # typed "package" by the list, refused by the reader
MAGIC_ALT = b"\xfb\x0f\x10\xa1"  # read by the reader, not typed by the list

PART_RECORD = 1
PART_ARCH = 16
PART_RECORD_NEW = 18

_KINDS = {"": "f", "alpha": "a", "beta": "b", "rc": "c"}


def version_word(text_or_number):
    """A version word from a number or from text such as 7.1.3, 7.1beta3,
    7.1rc or 7.1 (major, minor, kind letter, number)."""
    if isinstance(text_or_number, int):
        return text_or_number
    s = str(text_or_number)
    if re.fullmatch(r"0[xX][0-9a-fA-F]+|\d+", s) and "." not in s:
        return int(s, 0)
    m = re.fullmatch(r"(\d+)\.(\d+)(?:\.(\d+)|(alpha|beta|rc)(\d*))?", s)
    if not m:
        raise ValueError("not a version: %r" % s)
    major, minor = int(m.group(1)), int(m.group(2))
    if m.group(4):
        kind, number = _KINDS[m.group(4)], int(m.group(5) or 0)
    else:
        kind, number = "f", int(m.group(3) or 0)
    return major << 24 | minor << 16 | ord(kind) << 8 | number


def record_bytes(name, version, build, tail=b"\x55" * 8):
    """The 32-byte package record: name[16] zero-padded (longer names are
    cut), u32 version, u32 build time, 8 bytes not read."""
    n = name.encode() if isinstance(name, str) else bytes(name)
    return n[:16].ljust(16, b"\0") + struct.pack("<II", version_word(version), build) + tail


class Vpk:
    """A package file under construction; every method returns self."""

    def __init__(self, magic=MAGIC, length=None):
        self.magic = bytes(magic)
        self.length = length      # None: the true length of the rest
        self.body = bytearray()

    def part(self, ptype, payload):
        """A part whose header states the payload's true length."""
        return self.part_len(ptype, len(payload), payload)

    def part_len(self, ptype, length, payload):
        """A part whose header states `length`, followed by `payload`."""
        b = payload.encode() if isinstance(payload, str) else bytes(payload)
        self.body += struct.pack("<HI", ptype & 0xFFFF, length & 0xFFFFFFFF) + b
        return self

    def record(self, ptype, name, version, build, extra=b""):
        """A package record part (type 18 or 1, or any other)."""
        return self.part(ptype, record_bytes(name, version, build) + bytes(extra))

    def arch(self, text):
        return self.part(PART_ARCH, text)

    def raw(self, data):
        self.body += bytes(data)
        return self

    def bytes(self):
        length = len(self.body) if self.length is None else self.length
        return self.magic + struct.pack("<I", length & 0xFFFFFFFF) + bytes(self.body)

    def write(self, path, truncate=None):
        data = self.bytes()
        if truncate is not None:
            data = data[:truncate]
        with open(path, "wb") as f:
            f.write(data)
        return path


def _hex(s):
    return bytes.fromhex(s.replace(":", "").replace(" ", ""))


def main(argv=None):
    ap = argparse.ArgumentParser(description="Writes a package file for tests.")
    ap.add_argument("out")
    ap.add_argument("--magic", default=MAGIC.hex())
    ap.add_argument("--length", type=lambda s: int(s, 0))
    ap.add_argument("--truncate", type=int)
    ap.add_argument("--record", action="append", default=[], dest="pieces",
                    type=lambda s: ("record", s))
    ap.add_argument("--arch", action="append", dest="pieces", type=lambda s: ("arch", s))
    ap.add_argument("--part", action="append", dest="pieces", type=lambda s: ("part", s))
    ap.add_argument("--part-len", action="append", dest="pieces",
                    type=lambda s: ("part_len", s))
    ap.add_argument("--raw", action="append", dest="pieces", type=lambda s: ("raw", s))
    a = ap.parse_args(argv)
    v = Vpk(magic=_hex(a.magic), length=a.length)
    for kind, arg in a.pieces:
        if kind == "record":
            t, name, version, build = arg.split(":", 3)
            v.record(int(t, 0), name, version_word(version), int(build, 0))
        elif kind == "arch":
            v.arch(arg)
        elif kind == "part":
            t, data = arg.split(":", 1)
            v.part(int(t, 0), _hex(data))
        elif kind == "part_len":
            t, n, data = arg.split(":", 2)
            v.part_len(int(t, 0), int(n, 0), _hex(data))
        else:
            v.raw(_hex(arg))
    v.write(a.out, a.truncate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
