"""The bus wire format: typed ids, messages, their flattened form and frames.

A typed id holds the type code in bits 27-31 and the key in the low 24
bits.  The flattened form is "M2" followed by fields (typed id, value), all
integers little-endian; a frame is a u32 length and the flattened message.
The type codes come from the C++ header (votest.ids).
"""

import struct

from votest.ids import (
    CODE_ADDR6, CODE_ARRAY, CODE_BOOL, CODE_MESSAGE, CODE_RAW, CODE_STRING, CODE_U32, CODE_U64,
    KEY_MASK, RESULT_ERROR, SYS_COMMAND, SYS_CTRL, SYS_ERROR_CODE, SYS_ERROR_TEXT, SYS_FROM,
    SYS_RESULT, SYS_TO,
)


def tid(code, key):
    """The typed id of key under type code `code`."""
    return ((code << 27) | (key & KEY_MASK)) & 0xFFFFFFFF


def BOOL(k): return tid(CODE_BOOL, k)
def U32(k): return tid(CODE_U32, k)
def U64(k): return tid(CODE_U64, k)
def ADDR6(k): return tid(CODE_ADDR6, k)
def STR(k): return tid(CODE_STRING, k)
def MSG(k): return tid(CODE_MESSAGE, k)
def RAW(k): return tid(CODE_RAW, k)
def U32A(k): return tid(CODE_ARRAY + CODE_U32, k)
def STRA(k): return tid(CODE_ARRAY + CODE_STRING, k)
def MSGA(k): return tid(CODE_ARRAY + CODE_MESSAGE, k)


class Msg(dict):
    """A bus message: typed id -> value (nested messages are Msg)."""

    def u32(self, k, d=None): return self.get(U32(k), d)
    def u32s(self, k, d=None): return self.get(U32A(k), d)
    def str(self, k, d=None): return self.get(STR(k), d)
    def bool(self, k, d=None): return self.get(BOOL(k), d)
    def msg(self, k, d=None): return self.get(MSG(k), d)
    def msgs(self, k, d=None): return self.get(MSGA(k), d)
    def raw(self, k, d=None): return self.get(RAW(k), d)

    @property
    def to(self): return self.get(U32A(SYS_TO))
    @property
    def frm(self): return self.get(U32A(SYS_FROM))
    @property
    def cmd(self): return self.get(U32(SYS_COMMAND))
    @property
    def is_error(self): return self.get(U32(SYS_RESULT)) == RESULT_ERROR
    @property
    def error_code(self): return self.get(U32(SYS_ERROR_CODE))
    @property
    def error_text(self): return self.get(STR(SYS_ERROR_TEXT))
    @property
    def ctrl(self): return self.get(U32(SYS_CTRL))

    def __repr__(self):
        return "Msg{" + ", ".join("%08x: %r" % (k, v) for k, v in sorted(self.items())) + "}"


def _enc_scalar(code, v, out):
    if code == CODE_BOOL:
        out += bytes([1 if v else 0])
    elif code == CODE_U32:
        out += struct.pack("<I", v & 0xFFFFFFFF)
    elif code == CODE_U64:
        out += struct.pack("<Q", v)
    elif code == CODE_ADDR6:
        b = bytes(v)
        assert len(b) == 16
        out += b
    elif code in (CODE_STRING, CODE_RAW):
        b = v.encode() if isinstance(v, str) else bytes(v)
        out += struct.pack("<I", len(b)) + b
    elif code == CODE_MESSAGE:
        b = flatten(v)
        out += struct.pack("<I", len(b)) + b
    else:
        raise ValueError("bad type code %d" % code)


def flatten(msg, order=None):
    """Flattened form of msg ("M2" + fields).  Canonical order: SYS_TO,
    SYS_FROM, then ascending typed id; `order` lists typed ids to put first
    instead (for frames that must take the slow path)."""
    out = bytearray(b"M2")
    keys = list(msg.keys())
    if order is None:
        first = [t for t in (U32A(SYS_TO), U32A(SYS_FROM)) if t in msg]
    else:
        first = [t for t in order if t in msg]
    rest = sorted(k for k in keys if k not in first)
    for t in first + rest:
        v = msg[t]
        code = t >> 27
        out += struct.pack("<I", t)
        if code >= CODE_ARRAY:
            out += struct.pack("<H", len(v))
            for e in v:
                _enc_scalar(code - CODE_ARRAY, e, out)
        else:
            _enc_scalar(code, v, out)
    return bytes(out)


class BadMessage(Exception):
    pass


def _dec_scalar(code, b, i):
    def need(n):
        if i + n > len(b):
            raise BadMessage("truncated")
    if code == CODE_BOOL:
        need(1)
        if b[i] > 1:
            raise BadMessage("bool")
        return bool(b[i]), i + 1
    if code == CODE_U32:
        need(4)
        return struct.unpack_from("<I", b, i)[0], i + 4
    if code == CODE_U64:
        need(8)
        return struct.unpack_from("<Q", b, i)[0], i + 8
    if code == CODE_ADDR6:
        need(16)
        return bytes(b[i:i + 16]), i + 16
    if code in (CODE_STRING, CODE_RAW, CODE_MESSAGE):
        need(4)
        n = struct.unpack_from("<I", b, i)[0]
        i += 4
        need(n)
        data = bytes(b[i:i + n])
        if code == CODE_STRING:
            return data.decode("utf-8", "replace"), i + n
        if code == CODE_RAW:
            return data, i + n
        return unflatten(data), i + n
    raise BadMessage("type code %d" % code)


def unflatten(b):
    """The Msg of a flattened form (raises BadMessage)."""
    if len(b) < 2 or b[:2] != b"M2":
        raise BadMessage("magic")
    m = Msg()
    i = 2
    while i < len(b):
        if i + 4 > len(b):
            raise BadMessage("truncated id")
        t = struct.unpack_from("<I", b, i)[0]
        i += 4
        code = t >> 27
        if code >= CODE_ARRAY:
            if i + 2 > len(b):
                raise BadMessage("truncated count")
            n = struct.unpack_from("<H", b, i)[0]
            i += 2
            arr = []
            for _ in range(n):
                v, i = _dec_scalar(code - CODE_ARRAY, b, i)
                arr.append(v)
            m[t] = arr
        else:
            v, i = _dec_scalar(code, b, i)
            m[t] = v
    return m


def frame(payload):
    """A bus frame: u32 little-endian length, then the payload."""
    return struct.pack("<I", len(payload)) + payload
