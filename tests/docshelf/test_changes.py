"""Changes made on disk by a separate process reach the listeners of [72]
as new, changed or gone entries: in the root and in subfolders, after
several refreshes and after a lookup with rescan; a burst of a thousand
creations costs one refresh."""

import os
import subprocess
import sys
import time

from shelf_util import NO_SENSITIVE
from votest import OBJ_ID, wait_for

# A process of its own that changes files when told: one command per line
# on its standard input, "ok" on its standard output once done.
HELPER = r'''
import os, sys
for line in sys.stdin:
    cmd, *a = line.split()
    if cmd == "create":
        open(a[0], "w").write(a[1])
    elif cmd == "append":
        open(a[0], "a").write(a[1])
    elif cmd == "rename":
        os.rename(a[0], a[1])
    elif cmd == "delete":
        os.unlink(a[0])
    elif cmd == "mkdir_with_file":
        os.mkdir(a[0])
        open(os.path.join(a[0], a[1]), "w").write("at once")
    elif cmd == "burst":
        os.mkdir(a[0])
        for i in range(int(a[1])):
            open(os.path.join(a[0], "f%d" % i), "w").close()
    print("ok", flush=True)
'''


class Changer:
    def __init__(self):
        self.p = subprocess.Popen([sys.executable, "-c", HELPER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

    def __call__(self, *args):
        self.p.stdin.write(" ".join(str(a) for a in args) + "\n")
        self.p.stdin.flush()
        assert self.p.stdout.readline().strip() == "ok", args

    def close(self):
        self.p.stdin.close()
        self.p.wait(10)


def refreshes(s):
    return s.log().splitlines().count("refresh")


def test_changes_by_another_process_are_notified(shelf):
    s = shelf()

    def files(s):
        s.write("a.txt", "alpha")
        s.write("sub/x.txt", "x")
        s.write("sub/deeper/y.txt", "y")
        s.mkdir("other")
    s.start(before=files)
    s.subscribe()
    ch = Changer()
    try:
        # New.
        ch("create", s.upath("new.txt"), "n")
        new = s.stat_id("new.txt")
        got = s.wait_change(lambda g: new in g)
        assert not s.gone(got[new]) and got[new].str(1) == "new.txt"
        # Changed (appended to).
        a = s.stat_id("a.txt")
        ch("append", s.upath("a.txt"), "-more")
        got = s.wait_change(lambda g: a in g and g[a].u32(2) != 5)
        assert got[a].u32(2) == len("alpha-more")
        # Renamed across folders: the same id under the new name.
        x = s.stat_id("sub/x.txt")
        ch("rename", s.upath("sub/x.txt"), s.upath("other/x.txt"))
        got = s.wait_change(lambda g: x in g and g[x].str(1) == "other/x.txt")
        assert got[x].str(1) == "other/x.txt" and got[x].u32(5) == s.stat_id("other")
        # Deleted.
        ch("delete", s.upath("other/x.txt"))
        got = s.wait_change(lambda g: s.gone(g.get(x)))
        # A new folder with a file made at once.
        ch("mkdir_with_file", s.upath("fresh"), "inside")
        fresh, inside = s.stat_id("fresh"), s.stat_id("fresh/inside")
        got = s.wait_change(lambda g: fresh in g and inside in g)
        assert got[inside].u32(5) == fresh
        # By now several refreshes ran; a change two folders down is seen.
        assert refreshes(s) >= 2
        ch("create", s.upath("sub/deeper/z.txt"), "z")
        z = s.stat_id("sub/deeper/z.txt")
        s.wait_change(lambda g: z in g)
        ch("append", s.upath("fresh/inside"), "+")
        s.wait_change(lambda g: inside in g)

        # Without a listener: a lookup of an unknown id rescans; the folders'
        # watches stay, so a change deep down still causes a refresh.
        s.unsubscribe()
        assert s.get_obj(0x7FFFFFF1).error_code is not None
        before = refreshes(s)
        ch("create", s.upath("sub/deeper/w.txt"), "w")
        wait_for(lambda: refreshes(s) > before, 10, what="a refresh after a change in sub/deeper")
        w = s.stat_id("sub/deeper/w.txt")
        assert s.get_obj(w).str(1) == "sub/deeper/w.txt"
        # And once someone listens again it is notified as before.
        s.subscribe()
        ch("create", s.upath("sub/deeper/v.txt"), "v")
        v = s.stat_id("sub/deeper/v.txt")
        s.wait_change(lambda g: v in g)
    finally:
        ch.close()


def test_a_burst_of_a_thousand_creations_is_one_refresh(shelf):
    s = shelf()
    s.start(before=lambda s: s.write("a.txt", "a"))
    s.subscribe()
    s.changes(quiet=0.3)
    before = refreshes(s)
    ch = Changer()
    try:
        ch("burst", s.upath("burst"), 1000)
    finally:
        ch.close()
    got = s.wait_change(lambda g: len(g) >= 1001, timeout=30)
    time.sleep(1.5)  # a second refresh would come 100 ticks after the first
    got.update(s.changes(quiet=0.5))
    assert refreshes(s) == before + 1
    assert s.log().count("dir changed, lets refresh") == before + 1
    names = {m.str(1) for m in got.values()}
    assert names == {"burst"} | {"burst/f%d" % i for i in range(1000)}
    # Every one of them is listed with its id.
    ids = {e.u32(OBJ_ID) for e in s.get_all(policy=NO_SENSITIVE)}
    assert set(got) <= ids and len(ids) == 1002
    assert os.path.isdir(s.upath("burst"))
