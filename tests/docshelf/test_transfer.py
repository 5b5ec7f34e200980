"""Transfer sessions at [72,1] through the real loader: a 256 MiB round trip
checked with sha256sum(1), empty files and whole chunks, a sparse file over
4 GiB read to its end, sessions that belong to their openers, overwrites
that leave the old file until the last chunk, and a refused CMD_SETOBJ on
an open session."""

import hashlib
import os
import subprocess

from shelf_util import ID_DOCSHELF
from votest import (
    CMD_ADDOBJ, CMD_GETALL, CMD_REMOVEOBJ, CMD_SETOBJ, ERR_NOT_SUPPORTED, ERR_NO_OBJECT, OBJ_ID,
    OBJ_LIST, STR, U32,
)

MiB = 1 << 20
CHUNK = 0x8000


def sha256sum(path):
    out = subprocess.run(["sha256sum", path], check=True, capture_output=True, text=True)
    return out.stdout.split()[0]


def chunks(data, n=CHUNK):
    if not data:
        yield b""
        return
    for i in range(0, len(data), n):
        yield data[i:i + n]


def test_a_256_mib_round_trip_keeps_every_byte(shelf, tmp_path):
    s = shelf(user_size="700m")
    s.start()
    src = s.upath("big.bin")
    with open(src, "wb") as f:
        for _ in range(256):
            f.write(os.urandom(MiB))
    want = sha256sum(src)
    # Down, one 0x8000 read after another (eight in flight), into a file
    # of the test's own.
    local = tmp_path / "down.bin"
    with open(local, "wb") as f:
        _, reads = s.download("big.bin", CHUNK, window=8, sink=f.write)
    assert reads == 256 * MiB // CHUNK + 1
    assert sha256sum(str(local)) == want
    # And up again under another name, one chunk at a time.
    with open(local, "rb") as f:
        writes = s.upload("copy.bin", iter(lambda: f.read(CHUNK), b""))
    assert writes == 256 * MiB // CHUNK
    assert sha256sum(s.upath("copy.bin")) == want
    assert not [n for n in os.listdir(s.upath()) if n.startswith(".")]


def test_sizes_zero_and_whole_chunks(shelf):
    s = shelf()
    s.start()
    for size in (0, 1, CHUNK, 3 * CHUNK, 3 * CHUNK + 1):
        data = os.urandom(size)
        name = "s%d.bin" % size
        assert s.upload(name, chunks(data)) == max(1, -(-size // CHUNK))
        assert s.read_file(name) == data
        got, reads = s.download(name, CHUNK, window=1)
        assert got == data and reads == size // CHUNK + 1, size
        r = s.open_read(name)
        assert r.u32(2) == size


def test_a_sparse_file_over_4_gib_reads_to_its_end(shelf):
    s = shelf()
    s.start()
    size = (4 << 30) + 12345
    with open(s.upath("sparse.img"), "wb") as f:
        f.truncate(size - 3)
        f.seek(size - 3)
        f.write(b"END")
    r = s.open_read("sparse.img")
    assert r.u32(2) == size & 0xFFFFFFFF   # the low 32 bits
    s.cancel(r.u32(OBJ_ID))
    total, last = [0], [b""]

    def sink(b):
        total[0] += len(b)
        if b:
            last[0] = b
    _, reads = s.download("sparse.img", 0xC000, window=16, sink=sink)
    assert total[0] == size
    assert last[0].endswith(b"END")
    assert reads == size // 0xC000 + 1


def test_sessions_belong_to_their_openers(shelf):
    s = shelf()
    s.start(before=lambda s: s.write("a.txt", "alpha"))
    alice, bob = s.client(), s.client()
    up = s.open_write("shared.txt", client=alice).u32(OBJ_ID)
    down = s.open_read("a.txt", client=alice).u32(OBJ_ID)
    for r in (s.chunk_write(up, b"bob was here", last=True, client=bob),
              s.chunk_read(down, 5, client=bob),
              s.cancel(up, client=bob), s.cancel(down, client=bob)):
        assert (r.error_code, r.error_text) == (ERR_NO_OBJECT, "unknown session id")
    assert not s.exists("shared.txt")
    assert s.chunk_read(down, 5, client=alice).raw(5) == b"alpha"
    assert not s.chunk_write(up, b"alice", last=True, client=alice).is_error
    assert s.read_file("shared.txt") == b"alice"


def test_an_overwrite_leaves_the_old_file_until_its_last_chunk(shelf):
    s = shelf()
    s.start(before=lambda s: s.write("conf.rsc", "the old one"))
    sid = s.open_write("conf.rsc").u32(OBJ_ID)
    assert not s.chunk_write(sid, b"half of the new").is_error
    assert s.read_file("conf.rsc") == b"the old one"
    hidden = [n for n in os.listdir(s.upath()) if n.startswith(".")]
    assert len(hidden) == 1 and hidden[0].startswith(".conf.rsc.upload-")
    assert s.get_all()[0].str(1) == "conf.rsc"   # the hidden file is not listed
    assert not s.cancel(sid).is_error
    assert s.read_file("conf.rsc") == b"the old one"
    assert not [n for n in os.listdir(s.upath()) if n.startswith(".")]
    assert "canceling transfer" in s.log()
    assert s.upload("conf.rsc", [b"the ", b"new one"]) == 2
    assert s.read_file("conf.rsc") == b"the new one"


def test_a_refused_set_on_an_open_session_harms_no_transfer(shelf):
    s = shelf()
    s.start()
    first, second = os.urandom(5 * CHUNK + 7), os.urandom(3 * CHUNK)
    h = [ID_DOCSHELF, 1]
    a = s.open_write("a.bin").u32(OBJ_ID)
    assert not s.chunk_write(a, first[:CHUNK]).is_error
    r = s.req(h, CMD_SETOBJ, {U32(OBJ_ID): a, STR(1): "/etc/shadow", U32(2): 0})
    assert r.error_code == ERR_NOT_SUPPORTED
    assert s.req(h, CMD_REMOVEOBJ, {U32(OBJ_ID): a}).error_code == ERR_NOT_SUPPORTED
    assert s.req(h, CMD_ADDOBJ, {STR(1): "x"}).error_code == ERR_NOT_SUPPORTED
    listed = s.req(h, CMD_GETALL).msgs(OBJ_LIST)
    assert [(e.u32(OBJ_ID), e.str(1), e.u32(2)) for e in listed] == [
        (a, s.spath("a.bin"), CHUNK)]
    # A second upload now, which would get a descriptor closed under the
    # first; both go on in turns.
    b = s.open_write("b.bin").u32(OBJ_ID)
    pa, pb = list(chunks(first))[1:], list(chunks(second))
    while pa or pb:
        if pb:
            assert not s.chunk_write(b, pb.pop(0), last=not pb).is_error
        if pa:
            assert not s.chunk_write(a, pa.pop(0), last=not pa).is_error
    assert hashlib.sha256(s.read_file("a.bin")).hexdigest() == hashlib.sha256(first).hexdigest()
    assert sha256sum(s.upath("b.bin")) == hashlib.sha256(second).hexdigest()
