"""Disk roots and the idle stop: a SquashFS image loop-mounted under
/ram/disks is listed as a disk and taken away by its name, a tmpfs disk is
refused; the loader stops the idle program, but never while someone
listens or an upload is open."""

import os
import time

from votest import ERR_DENIED, ERR_FAILED, OBJ_ID, wait_for


def test_a_squashfs_disk_is_removed_and_a_tmpfs_one_refused(shelf, tmp_path):
    tree = tmp_path / "image"
    (tree / "docs").mkdir(parents=True)
    (tree / "docs" / "manual.txt").write_text("from the image")
    s = shelf(images={"sq": str(tree)}, disks={"tm": "tmpfs"})

    def links(s):
        os.symlink(s.sb.path("/ram/disks/sq"), s.upath("sq"))
        os.symlink(s.sb.path("/ram/disks/tm"), s.upath("tm"))
        with open(s.ns("/ram/disks/tm/on-tmpfs.txt"), "w") as f:
            f.write("ram")
    s.start(before=links)
    assert os.statvfs(s.ns("/ram/disks/sq")).f_flag & os.ST_RDONLY
    by = s.by_name()
    for name in ("sq", "tm"):
        assert (by[name].str(7), by[name].u32(15)) == ("disk", 2), name
    assert by["sq/docs/manual.txt"].str(7) == ".txt file"
    assert by["tm/on-tmpfs.txt"].u32(5) == by["tm"].u32(OBJ_ID)
    # Nothing on the image can be removed; the image itself can.
    r = s.remove(by["sq/docs/manual.txt"].u32(OBJ_ID))
    assert (r.error_code, r.error_text) == (ERR_FAILED, "")
    r = s.remove(by["tm"].u32(OBJ_ID))
    assert (r.error_code, r.error_text) == (ERR_DENIED, "permission denied")
    assert s.exists("tm") and os.path.exists(s.ns("/ram/disks/tm/on-tmpfs.txt"))
    assert not s.remove(by["sq"].u32(OBJ_ID)).is_error
    assert not s.exists("sq")                      # its name in the user root went
    assert open(s.ns("/ram/disks/sq/docs/manual.txt")).read() == "from the image"
    names = set(s.by_name())
    assert "sq" not in names and "sq/docs/manual.txt" not in names and "tm" in names


def test_the_loader_stops_it_when_idle_but_not_while_held(shelf):
    s = shelf()
    s.start(before=lambda s: s.write("a.txt", "alpha"))
    s.get_all()
    pid = s.pid()
    assert pid
    # The loader sweeps for idle programs every 10 s; the limit is 1000
    # ticks: 25 s is well past both.
    listener = s.client()
    s.subscribe(listener)
    time.sleep(25)
    assert s.pid() == pid, "stopped while someone listened"
    s.unsubscribe(listener)
    # An upload paused past the idle limit keeps the program, and finishes.
    sid = s.open_write("slow.txt").u32(OBJ_ID)
    assert not s.chunk_write(sid, b"first half, ").is_error
    time.sleep(25)
    assert s.pid() == pid, "stopped during an upload"
    assert not s.chunk_write(sid, b"second half", last=True).is_error
    assert s.read_file("slow.txt") == b"first half, second half"
    # Now nothing holds it.
    wait_for(lambda: s.pid() is None, 40, what="the idle stop")
    log = s.sb.log()
    assert " trying to terminate, entering TRYTERM" in log and " TERMOK, terminating" in log
    # The next request starts it again.
    assert s.by_name()["slow.txt"].u32(2) == len("first half, second half")
    assert s.pid() not in (None, pid)

