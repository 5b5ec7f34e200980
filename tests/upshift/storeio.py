"""Stores as the converter's tests see them, read without its code.

A store is an SQLite file (table rec(id, body)) whose bodies are flattened
messages: "M2", then fields of a typed id (u32 little-endian: type code in
bits 27-31, key in the low 24 bits) and a value.  Messages are dicts
{typed id: value}: bool, int (u32, u64), ipaddress.IPv6Address (a6), str,
bytes (raw), dict (msg), and lists for the arrays.

The typed-record text of the store tool (upshift/tools/recordtext.h) is
parsed into the same form, so that golden files and dumps compare as values.
"""
import ipaddress
import os
import re
import sqlite3
import struct

BOOL, U32, U64, A6, STR, MSG, RAW = range(7)
ARRAY = 16
TYPES = {"bool": BOOL, "u32": U32, "u64": U64, "a6": A6, "str": STR, "msg": MSG, "raw": RAW}
NAMES = {v: k for k, v in TYPES.items()}

OBJ_ID, OBJ_NEXT, OBJ_COMMENT, OBJ_DISABLED, OBJ_NAME, OBJ_GONE = (
    0xFE0001, 0xFE0005, 0xFE0009, 0xFE000A, 0xFE0010, 0xFE0013)
HEAD, NONE = 0xFFFFFFFE, 0xFFFFFFFF


def tid(code, key):
    return (code << 27) | key


def code_of(t):
    return t >> 27


def key_of(t):
    return t & 0xFFFFFF


# ---- flattened form ----

class Malformed(Exception):
    pass


def _scalar(code, b, at):
    if code == BOOL:
        return b[at] != 0, at + 1
    if code == U32:
        return struct.unpack_from("<I", b, at)[0], at + 4
    if code == U64:
        return struct.unpack_from("<Q", b, at)[0], at + 8
    if code == A6:
        if at + 16 > len(b):
            raise Malformed("short addr6")
        return ipaddress.IPv6Address(bytes(b[at:at + 16])), at + 16
    (n,) = struct.unpack_from("<I", b, at)
    at += 4
    if at + n > len(b):
        raise Malformed("short value")
    v = bytes(b[at:at + n])
    if code == STR:
        return v.decode("utf-8", "surrogateescape"), at + n
    if code == RAW:
        return v, at + n
    if code == MSG:
        return unflatten(v), at + n
    raise Malformed(f"type code {code}")


def unflatten(b):
    if b[:2] != b"M2":
        raise Malformed("no M2")
    at, m = 2, {}
    while at < len(b):
        (t,) = struct.unpack_from("<I", b, at)
        at += 4
        c = code_of(t)
        if c >= ARRAY:
            (n,) = struct.unpack_from("<H", b, at)
            at += 2
            vals = []
            for _ in range(n):
                v, at = _scalar(c - ARRAY, b, at)
                vals.append(v)
            m[t] = vals
        else:
            m[t], at = _scalar(c, b, at)
    return m


def read_store(path):
    """{record id: message} of a store file."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return {i: unflatten(body) for i, body in con.execute("SELECT id, body FROM rec")}
    finally:
        con.close()


def read_root(root):
    """{system path: {id: message}} of every store under root/vorn/store."""
    base = os.path.join(root, "vorn/store")
    out = {}
    for d, _, files in os.walk(base):
        for f in files:
            if f.endswith("-journal"):
                continue
            full = os.path.join(d, f)
            out["/vorn/store" + full[len(base):]] = read_store(full)
    return out


# ---- typed-record text ----

_TOKEN = re.compile(r'\s+|#[^\n]*|"(?:\\.|[^"\\])*"|<[0-9a-fA-F]*>|[{}\[\],=]|[^\s{}\[\],=#"<]+')


def _tokens(text):
    for m in _TOKEN.finditer(text):
        t = m.group(0)
        if t[0].isspace() or t[0] == "#":
            continue
        yield t


def _unquote(t):
    out, i, s = bytearray(), 1, t[1:-1].encode("utf-8", "surrogateescape")
    i = 0
    esc = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t"}
    while i < len(s):
        c = s[i]
        if c == ord("\\") and i + 1 < len(s):
            e = s[i + 1]
            if e == ord("x"):
                out += bytes([int(s[i + 2:i + 4], 16)])
                i += 4
                continue
            out += esc.get(e, bytes([e]))
            i += 2
            continue
        out.append(c)
        i += 1
    return out.decode("utf-8", "surrogateescape")


def _number(t):
    if re.fullmatch(r"\d+\.\d+\.\d+\.\d+", t):
        return int(ipaddress.IPv4Address(t))
    return int(t, 0)


class _Parser:
    def __init__(self, text):
        self.t = list(_tokens(text))
        self.i = 0

    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else None

    def take(self, want=None):
        t = self.peek()
        if t is None or (want is not None and t != want):
            raise ValueError(f"expected {want!r}, got {t!r} (token {self.i})")
        self.i += 1
        return t

    def stores(self):
        out, cur = {}, None
        while self.peek() is not None:
            w = self.take()
            if w == "store":
                cur = out.setdefault(self.take(), {})
            elif w == "record":
                rid = _number(self.take())
                cur[rid] = self.message()
            else:
                raise ValueError(f"'store' or 'record' expected, got {w!r}")
        return out

    def message(self):
        self.take("{")
        m = {}
        while self.peek() != "}":
            head = self.take()
            key, typ = head.split(":", 1)
            array = False
            if self.peek() == "[":
                self.take("[")
                self.take("]")
                array = True
            code = TYPES[typ]
            self.take("=")
            if array:
                self.take("[")
                vals = []
                while self.peek() != "]":
                    vals.append(self.value(code))
                    if self.peek() == ",":
                        self.take()
                self.take("]")
                m[tid(code + ARRAY, _number(key))] = vals
            else:
                m[tid(code, _number(key))] = self.value(code)
        self.take("}")
        return m

    def value(self, code):
        if code == MSG:
            return self.message()
        t = self.take()
        if code == BOOL:
            return t in ("1", "true")
        if code in (U32, U64):
            return _number(t)
        if code == A6:
            return ipaddress.IPv6Address(t)
        if code == STR:
            return _unquote(t)
        return bytes.fromhex(t[1:-1])


def parse_text(text):
    """{system path: {id: message}} of typed-record text."""
    return _Parser(text).stores()


def render(stores):
    """A readable canonical text of stores (for diffs)."""
    lines = []

    def val(code, v, ind):
        if code == BOOL:
            return "1" if v else "0"
        if code == STR:
            return '"' + v.encode("unicode_escape").decode().replace('"', '\\"') + '"'
        if code == RAW:
            return "<" + v.hex() + ">"
        if code == MSG:
            return "{\n" + msg(v, ind + 2) + " " * ind + "}"
        return str(v)

    def msg(m, ind):
        s = ""
        for t in sorted(m):
            c, k = code_of(t), key_of(t)
            name = (str(k) if k < 0x10000 else hex(k)) + ":" + NAMES[c % 16] + ("[]" if c >= ARRAY else "")
            if c >= ARRAY:
                s += " " * ind + name + " = [" + ", ".join(val(c - ARRAY, x, ind) for x in m[t]) + "]\n"
            else:
                s += " " * ind + name + " = " + val(c, m[t], ind) + "\n"
        return s

    for p in sorted(stores):
        lines.append(f"store {p}")
        for i in sorted(stores[p]):
            lines.append(f"record {i if i < 0x10000 else hex(i)} {{")
            lines.append(msg(stores[p][i], 2).rstrip("\n"))
            lines.append("}")
    return "\n".join(x for x in lines if x != "") + "\n"


# ---- convenience ----

def u32(m, k, d=None):
    return m.get(tid(U32, k), d)


def string(m, k, d=None):
    return m.get(tid(STR, k), d)


def boolean(m, k, d=False):
    return m.get(tid(BOOL, k), d)


def msgs(m, k):
    return m.get(tid(MSG + ARRAY, k), [])


def sub(m, k):
    return m.get(tid(MSG, k))
