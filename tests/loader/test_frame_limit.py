"""A frame of the largest length (0xffff bytes) from an all-ones sender
reaches its destination by every routing path: the fast path, the stamping
path that a frame with its fields out of canonical order takes, and every
frame under the trace (-t).  The paths give the same result."""

import pytest

from votest import (
    BOOL, Msg, RAW, SYS_COMMAND, SYS_FROM, SYS_KIND, SYS_POLICY, SYS_REQUEST_ID,
    SYS_TO, SYS_WANTREPLY, U32, U32A, flatten,
)

MAX_FRAME = 0xffff
SLOW = [U32A(SYS_FROM), U32A(SYS_TO)]  # field order the fast path refuses


def largest(to, request):
    m = Msg({U32A(SYS_TO): list(to), U32A(SYS_FROM): [], U32(SYS_COMMAND): 0x7123, RAW(9): b""})
    if request:
        m[U32(SYS_KIND)] = 1
        m[U32(SYS_REQUEST_ID)] = 4242
        m[BOOL(SYS_WANTREPLY)] = True
    m[RAW(9)] = b"q" * (MAX_FRAME - len(flatten(m)))
    assert len(flatten(m)) == MAX_FRAME
    return m


@pytest.mark.parametrize("trace", [False, True], ids=["plain", "trace"])
def test_largest_frame_by_every_path(sandbox, trace):
    sb = sandbox
    sb.start(args=("-d", "-t", "/unused.trace") if trace else ("-d",))
    a = sb.client(name="sender")
    b = sb.client(name="receiver")
    for order in (None, SLOW):
        for request in (False, True):
            at = sb.mark()
            a.send(largest([b.id], request), order=order)
            got = b.recv(10, lambda m: m.u32(SYS_COMMAND) == 0x7123)
            what = "order %s, request %s, trace %s" % (order and "slow", request, trace)
            assert got is not None, "%s: the frame was not delivered:\n%s" % (what, sb.log()[at:][-3000:])
            assert got.nbytes == MAX_FRAME, what
            assert got.frm == [a.id] and got.to == []
            assert len(got.raw(9)) == len(largest([b.id], request).raw(9))
            # an all-ones sender's frame reads as all ones on every path
            assert got.u32(SYS_POLICY, 0xffffffff) == 0xffffffff
            assert "exceeds the frame limit" not in sb.log()[at:], what
