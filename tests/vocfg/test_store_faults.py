"""Stores that fail the configuration daemon cfg_testd, started by the real
loader: a full filesystem, a file that is no store, a record that does not
decode.  A change is answered success only once it is stored; what was
answered success survives a restart, what was refused never appears, and
nothing the daemon could not read is overwritten."""

import errno
import os
import sqlite3

from votest import CMD_ADDOBJ, CMD_GET, CMD_SET, ERR_EXISTS, ERR_FAILED, OBJ_ID, ns_path, ok, \
    tmpfs_prefix

from cfgd import (
    HOLDER, MAP, OMAP, PROG, daemon_pid, describe, entry, get_all, ids_of, kill_daemon, records,
    start,
)

STORE_DIR = "/vorn/store"
PAYLOAD = 1500


def fill(path):
    """Writes `path` until the filesystem is full; its size."""
    chunk = b"\0" * 4096
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(chunk)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    return os.path.getsize(path)


def burst(c, nums):
    """Adds an object for each number, all sent before any reply is read;
    the numbers acknowledged and refused (each refusal ERR_FAILED)."""
    rids = [(n, c.post(MAP, CMD_ADDOBJ, entry(n, "n%d" % n, payload=bytes([n % 251]) * PAYLOAD)))
            for n in nums]
    acked, refused = [], []
    for n, rid in rids:
        r = c.wait_reply(rid, 20)
        assert r is not None, "no reply to the add of %d" % n
        if r.is_error:
            assert r.error_code == ERR_FAILED and r.error_text, r
            refused.append(n)
        else:
            assert r.u32(OBJ_ID) is not None
            acked.append(n)
    return acked, refused


def test_full_filesystem_loses_no_acknowledged_change(sandbox):
    sb = sandbox
    describe(sb)
    start(sb, prefix=tmpfs_prefix(sb, [(STORE_DIR, "320k")]))
    c = sb.client()
    filler = ns_path(sb, STORE_DIR + "/filler")
    size = fill(filler)

    # The very first write of the store fails: refused, not acknowledged.
    r = c.request(MAP, CMD_ADDOBJ, entry(0, "first", payload=b"f" * PAYLOAD))
    assert r.is_error and r.error_code == ERR_FAILED and r.error_text, r
    pid = daemon_pid(c)

    # Some space back: a burst of adds fills it again.
    os.truncate(filler, max(0, size - 160 * 1024))
    acked, refused = burst(c, range(1, 301))
    assert len(acked) > 20 and len(refused) > 20, (len(acked), len(refused))

    # All the space back: the same daemon writes again.
    os.unlink(filler)
    more, none = burst(c, range(301, 311))
    assert none == [] and len(more) == 10
    acked += more
    assert daemon_pid(c) == pid, "the daemon was restarted on the way"

    # Every acknowledged object survives a restart, no refused one appears.
    kill_daemon(c, pid)
    entries, _ = get_all(c, MAP)
    assert sorted(e.u32(1) for e in entries) == sorted(acked)
    for e in entries:
        assert e.raw(3) == bytes([e.u32(1) % 251]) * PAYLOAD and e.str(2) == "n%d" % e.u32(1)
    assert len(set(ids_of(entries))) == len(entries)


def test_store_that_is_no_database_refuses_changes_and_serves_reads(sandbox):
    sb = sandbox
    describe(sb)
    junk = b"this is no store\n" * 512
    for name in ("cfgtest-h", "cfgtest-m", "cfgtest-o"):
        with open(sb.path("vorn/store/" + name), "wb") as f:
            f.write(junk)
    start(sb)
    c = sb.client()
    for path, cmd in ((HOLDER, CMD_SET), (MAP, CMD_ADDOBJ), (OMAP, CMD_ADDOBJ)):
        r = c.request(path, cmd, entry(5, "five"))
        assert r.is_error and r.error_code == ERR_FAILED and r.error_text, (path, r)
    assert ok(c.request(HOLDER, CMD_GET)).u32(1) == 0
    assert get_all(c, MAP)[0] == [] and get_all(c, OMAP)[0] == []
    for name in ("cfgtest-h", "cfgtest-m", "cfgtest-o"):
        with open(sb.path("vorn/store/" + name), "rb") as f:
            assert f.read() == junk, name


def test_store_cut_short_is_never_written(sandbox):
    sb = sandbox
    describe(sb)
    start(sb)
    c = sb.client()
    for i in range(1, 41):
        ok(c.request(MAP, CMD_ADDOBJ, entry(i, payload=b"c" * 900)))
    kill_daemon(c, daemon_pid(c))
    path = sb.path("vorn/store/cfgtest-m")
    with open(path, "rb") as f:
        whole = f.read()
    cut = whole[:len(whole) // 2]
    with open(path, "wb") as f:
        f.write(cut)
    r = c.request(MAP, CMD_ADDOBJ, entry(99))
    assert r.is_error and r.error_code == ERR_FAILED and r.error_text, r
    assert get_all(c, MAP)[0] == []               # SQLite reads none of it
    with open(path, "rb") as f:
        assert f.read() == cut
    assert "cfgtest-m: damaged" in sb.log_device(PROG)


def test_record_that_does_not_decode_keeps_its_id(sandbox):
    sb = sandbox
    describe(sb)
    start(sb)
    c = sb.client()
    for i in range(1, 4):
        ok(c.request(MAP, CMD_ADDOBJ, entry(i)))
        ok(c.request(OMAP, CMD_ADDOBJ, entry(i)))
    pid = daemon_pid(c)
    kill_daemon(c, pid)
    for name in ("cfgtest-m", "cfgtest-o"):
        db = sqlite3.connect(sb.path("vorn/store/" + name))
        db.execute("UPDATE rec SET body = x'4d32ff' WHERE id = 2")
        db.commit()
        db.close()

    for path, name in ((MAP, "cfgtest-m"), (OMAP, "cfgtest-o")):
        assert ids_of(get_all(c, path)[0]) == [1, 3]
        assert ok(c.request(path, CMD_ADDOBJ, entry(4))).u32(OBJ_ID) == 4   # not 2
        r = c.request(path, CMD_ADDOBJ, entry(5, id=2))
        assert r.is_error and r.error_code == ERR_EXISTS, r
        assert records(sb.path("vorn/store/" + name))[2] == b"M2\xff"
    log = sb.log_device(PROG)
    assert log.count("record 2 is malformed") == 2, log    # once per store
