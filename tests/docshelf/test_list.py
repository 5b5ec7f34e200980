"""The file list at [72] on real files: a fixture tree as a table of type,
text, kind, size and time with ids from stat(1), package files made by
mkvpk, get-all batches, and every error text of move, contents, remove
and the transfer handler [72,1]."""

import os
import time

from mkvpk import MAGIC_ALT, MAGIC_OLD, PART_ARCH, PART_RECORD, PART_RECORD_NEW, Vpk
from shelf_util import FLAG_CONTENTS, ID_DOCSHELF, NO_SENSITIVE, POLICY_ALL
from votest import (
    CMD_GETALL, ERR_DENIED, ERR_FAILED, ERR_MISSING_ARG, ERR_NO_OBJECT, OBJ_CONTINUE, OBJ_ID,
    OBJ_LIST, OBJ_MAX_COUNT, OBJ_NAME, U32, U64,
)

FILE, DIR, STORE = 1, 2, 4
V713 = 0x07016603


def packages():
    """name -> (bytes, expected package fields or None for empty ones)."""
    p = {}
    p["pkg.vpk"] = (Vpk().record(PART_RECORD_NEW, "routeros", V713, 1700000000).arch("x86_64"),
                    ("routeros", "7.1.3", 1700000000, V713, "x86_64"))
    p["order-1-18-16.vpk"] = (
        Vpk().record(PART_RECORD, "one", 0x07016601, 1).record(PART_RECORD_NEW, "eighteen",
                                                               0x07016602, 2).arch("mips"),
        ("eighteen", "7.1.2", 2, 0x07016602, "mips"))
    p["order-1-16-18.vpk"] = (
        Vpk().record(PART_RECORD, "one", 0x07016203, 1).arch("arm").record(PART_RECORD_NEW,
                                                                          "late", 5, 5),
        ("one", "7.1beta3", 1, 0x07016203, "arm"))
    p["skipped-parts.vpk"] = (
        Vpk().part(7, b"x" * 100).part(0, b"").record(PART_RECORD, "skip", 0x07016300, 9)
             .part(3, b"y" * 20000).arch("tile"),
        ("skip", "7.1rc", 9, 0x07016300, "tile"))
    p["arch-0.vpk"] = (Vpk().record(PART_RECORD_NEW, "a0", 0x07016600, 3).arch(""),
                       ("a0", "7.1", 3, 0x07016600, ""))
    p["arch-1.vpk"] = (Vpk().record(PART_RECORD_NEW, "a1", 0x07017a02, 3).arch("x"),
                       ("a1", "7.12", 3, 0x07017a02, ""))
    p["long-name.vpk"] = (Vpk().record(PART_RECORD_NEW, "n" * 20, V713, 4),
                          ("n" * 16, "7.1.3", 4, V713, ""))
    p["short-record.vpk"] = (Vpk().part(PART_RECORD_NEW, b"r" * 20).arch("x86_64"), None)
    p["huge-part.vpk"] = (Vpk().record(PART_RECORD_NEW, "h", V713, 1).part_len(7, 0xFFFFFFFF, b""),
                          None)
    p["huge-part-late.vpk"] = (
        Vpk().record(PART_RECORD_NEW, "h", V713, 1).arch("ppc").part_len(7, 0xFFFFFFFF, b""),
        ("h", "7.1.3", 1, V713, "ppc"))
    p["bad-length.vpk"] = (Vpk(length=1000).record(PART_RECORD_NEW, "b", V713, 1), None)
    p["truncated-header.vpk"] = (Vpk().record(PART_RECORD_NEW, "t", V713, 1), None)  # cut below
    p["old-magic.vpk"] = (Vpk(magic=MAGIC_OLD).record(PART_RECORD_NEW, "o", V713, 1), None)
    return p


def fixture(s):
    for name, (v, _) in packages().items():
        data = v.bytes()
        if name == "truncated-header.vpk":
            data = data[:6]
        s.write(name, data)
    s.write("alt-magic.vpk", Vpk(magic=MAGIC_ALT).record(PART_RECORD_NEW, "alt", V713, 1).bytes())
    s.write("pkg.rsc", Vpk().record(PART_RECORD_NEW, "script-named", V713, 7).bytes())
    s.write("b1.backup", b"\x88\xac\xa1\xb1" + b"z" * 60)
    s.write("b2", b"\xef\xa8\x91\x72")
    s.write("b3.dat", b"\xef\xa8\x91\x73zz")
    s.write("firmware.img", b"QLFF" + bytes(100))
    s.write("users.ledger", b"\x6f\x1c\xfd\xdd" + bytes(10))
    s.write("setup.rsc", "/ip address print\n")
    s.write("admin.pub", "ssh")
    s.write("notes.PUB", "ssh")
    s.write("README", "read me\n")
    s.write("a.b/README", "inner\n")
    s.write("a.b/notes.txt", "notes\n")
    s.write(".hidden", "h")
    s.write(".partial.upload", "h")
    s.write(".hid/inner.txt", "h")
    s.write("store/.type", "userledger db\n")
    s.write("store/data.bin", "not listed")
    s.mkdir("docs/empty")
    s.write("f4095", b"a" * 4095)
    s.write("f4096", b"b" * 4096)
    s.write("hard1", "hard link")
    os.link(s.upath("hard1"), s.upath("hard2"))
    os.symlink(s.sb.path("/outside"), s.upath("link-out-dir"))
    os.symlink(s.sb.path("/outside/file"), s.upath("link-out-file"))
    os.mkfifo(s.upath("fifo"))
    os.utime(s.upath("README"), (1600000000, 1600000000))


ROWS = [
    # name, type, text, kind
    ("pkg.vpk", 1, "package", FILE),
    ("pkg.rsc", 1, "package", FILE),
    ("old-magic.vpk", 1, "package", FILE),
    ("truncated-header.vpk", 1, "package", FILE),
    ("alt-magic.vpk", 0, ".vpk file", FILE),
    ("b1.backup", 2, "backup", FILE),
    ("b2", 2, "backup", FILE),
    ("b3.dat", 2, "backup", FILE),
    ("firmware.img", 7, "bios image", FILE),
    ("users.ledger", 8, "userledger backup", FILE),
    ("setup.rsc", 3, "script", FILE),
    ("admin.pub", 6, "ssh key", FILE),
    ("notes.PUB", 0, ".PUB file", FILE),
    ("README", 0, "file", FILE),
    ("a.b", 5, "directory", DIR),
    ("a.b/README", 0, ".b/README file", FILE),
    ("a.b/notes.txt", 0, ".txt file", FILE),
    ("store", 9, "userledger store", STORE),
    ("docs", 5, "directory", DIR),
    ("docs/empty", 5, "directory", DIR),
    ("f4095", 0, "file", FILE),
    ("f4096", 0, "file", FILE),
]


def prepare(sandbox):
    os.makedirs(sandbox.path("outside"), exist_ok=True)
    with open(sandbox.path("outside/file"), "w") as f:
        f.write("outside")


def test_fixture_tree_as_a_table(shelf):
    s = shelf()
    prepare(s.sb)
    s.start(before=fixture)
    entries = s.get_all()
    by = s.by_name(entries)
    tz = time.localtime().tm_gmtoff
    rows = ROWS + [(n, 1, "package", FILE) for n in packages() if n not in
                   ("pkg.vpk", "old-magic.vpk", "truncated-header.vpk")]
    for name, typ, text, kind in rows:
        e = by.get(name)
        assert e is not None, name
        st = os.lstat(s.upath(name))
        assert e.u32(OBJ_ID) == s.stat_id(name), name
        assert e.str(OBJ_NAME) == name and e.str(6) == os.path.basename(name), name
        assert (e.u32(3), e.str(7), e.u32(15)) == (typ, text, kind), (name, e)
        assert e.u32(4) == (int(st.st_mtime) + tz) & 0xFFFFFFFF, name
        parent = os.path.dirname(name)
        assert e.u32(5) == (s.stat_id(parent) if parent else 0xFFFFFFFF), name
        if kind == FILE:
            assert (e.u32(2), e.get(U64(14))) == (st.st_size, st.st_size), name
        else:
            assert e.u32(2) is None and e.get(U64(14)) is None, name
    assert by["README"].u32(4) == 1600000000 + tz
    # One of the hard links, with the line for the other.
    assert ("hard1" in by) != ("hard2" in by)
    assert "failed to add " in s.log() and " used by " in s.log()
    # Nothing hidden, inside the store, out through links, or a FIFO.
    assert len(entries) == len(rows) + 1, sorted(by)
    for n in by:
        assert not n.startswith(".") and "/." not in n and not n.startswith("store/"), n
        assert not n.startswith("link-out") and n != "fifo", n


def test_package_fields_as_a_table(shelf):
    s = shelf()
    s.start(before=fixture)
    by = s.by_name()
    for name, (_, want) in packages().items():
        e = by[name]
        got = (e.str(100), e.str(101), e.u32(102), e.u32(103), e.str(107))
        assert got == (want or ("", "", 0, 0, "")), name
    assert by["pkg.rsc"].str(100) == "script-named"
    assert by["alt-magic.vpk"].str(100) is None   # not typed a package


def test_contents_rule_and_get_all_batches(shelf):
    s = shelf()
    s.start(before=lambda s: ([s.write("f%02d" % i, "x%d" % i) for i in range(23)],
                              s.write("f4095", b"a" * 4095), s.write("f4096", b"b" * 4096),
                              s.rules("/flash/rw/user/secret*\n"),
                              s.write("secret.txt", "top secret")))
    # 23 + 3 = 26 entries: batches of 10 for max 0 and 25, of 3 for 3.
    for max_count, sizes in ((None, [10, 10, 6]), (0, [10, 10, 6]), (25, [10, 10, 6]),
                             (3, [3] * 8 + [2])):
        pages = s.get_all_pages(max_count=max_count)
        assert [len(p.msgs(OBJ_LIST)) for p in pages] == sizes, max_count
        assert pages[-1].u32(OBJ_CONTINUE) is None
        assert all(p.u32(OBJ_CONTINUE) is not None for p in pages[:-1])
    by = s.by_name(s.get_all(flags=5 | FLAG_CONTENTS, policy=NO_SENSITIVE))
    assert by["f4095"].raw(13) is None and by["f4095"].str(13) == "a" * 4095
    assert by["f4096"].str(13) is None
    assert by["f07"].str(13) == "x7"
    assert by["secret.txt"].str(13) is None
    assert s.by_name(s.get_all(flags=5 | FLAG_CONTENTS))["secret.txt"].str(13) == "top secret"
    assert s.by_name(s.get_all())["f07"].str(13) is None
    # A continuation whose entry went away meanwhile.
    first = s.req([ID_DOCSHELF], CMD_GETALL, {U32(OBJ_MAX_COUNT): 3})
    cont = first.u32(OBJ_CONTINUE)
    gone = [e for e in s.get_all() if e.u32(OBJ_ID) == cont][0]
    os.unlink(s.upath(gone.str(1)))
    assert not s.remove(cont).is_error
    r = s.req([ID_DOCSHELF], CMD_GETALL, {U32(OBJ_CONTINUE): cont})
    assert (r.error_code, r.error_text) == (ERR_NO_OBJECT, "")


def test_big_entries_keep_every_batch_in_one_frame(shelf):
    s = shelf()
    # Ten 4095-byte files under names near the longest a name may be (1024
    # bytes; components up to 255), with a "." early so that the type text
    # is as long as the name.
    d = "a." + "d" * 250 + "/" + "e" * 250 + "/" + "f" * 250

    def fill(s):
        for i in range(10):
            s.write(d + "/" + chr(ord("g") + i) * 230 + str(i), bytes([48 + i]) * 4095)
    s.start(before=fill)
    pages = s.get_all_pages(flags=5 | 0x10000)
    files = [e for p in pages for e in p.msgs(OBJ_LIST) if e.u32(15) == FILE]
    assert len(files) == 10 and all(len(e.str(13)) == 4095 for e in files)
    assert len(pages) >= 2
    assert max(p.nbytes for p in pages) <= 0xFFFF
    assert sum(p.nbytes for p in pages) > 0xFFFF  # they would not fit one frame
    assert "Bad message header" not in s.sb.log()


def setup_changes(s):
    s.write("a.txt", "alpha")
    s.write("b.txt", "beta")
    s.write("dir/c.txt", "gamma")
    s.write("plain", "p")
    s.write("keys/id.key", "private")
    s.write("secret.backup", "s")
    s.mkdir("dest")
    s.mkdir("vault")
    s.rules("/flash/rw/user/keys/\n/flash/rw/user/*.backup\n/flash/rw/user/vault/\n")


def test_every_error_text_of_move_contents_and_remove(shelf):
    s = shelf()
    prepare(s.sb)
    s.start(before=setup_changes)
    by = s.by_name()

    def i(name):
        return by[name].u32(OBJ_ID)
    # (Entries that changed on disk since the listing are the unit tests'
    # business: here a refresh may come first.)
    s.write("dir/a.txt", "taken")
    w = POLICY_ALL
    cases = [
        # what, request, policy, code, text
        ("move: unknown parent", lambda: s.move(i("a.txt"), 4242, policy=w), ERR_FAILED,
         "no directory"),
        ("move: name taken", lambda: s.move(i("a.txt"), i("dir"), policy=w), ERR_FAILED,
         "file already exists"),
        ("move: into a file", lambda: s.move(i("dir/c.txt"), i("a.txt"), policy=w), ERR_FAILED,
         ""),
        ("move: a sensitive file", lambda: s.move(i("secret.backup"), i("dest"),
                                                   policy=NO_SENSITIVE), ERR_DENIED,
         "permission denied"),
        ("move: a folder holding one", lambda: s.move(i("keys"), i("dest"), policy=NO_SENSITIVE),
         ERR_DENIED, "permission denied"),
        ("move: into a sensitive folder", lambda: s.move(i("a.txt"), i("vault"),
                                                          policy=NO_SENSITIVE), ERR_DENIED,
         "permission denied"),
        ("move: no right", lambda: s.move(i("a.txt"), i("dest"), policy=0x50), ERR_DENIED, ""),
        ("contents: sensitive", lambda: s.set_contents(i("keys/id.key"), "x", policy=NO_SENSITIVE),
         ERR_DENIED, "permission denied"),
        ("contents: too long", lambda: s.set_contents(i("a.txt"), "x" * 4096), ERR_FAILED,
         "new contents too long"),
        ("contents: a folder", lambda: s.set_contents(i("dir"), "x"), ERR_FAILED, "write failed"),
        ("contents: no right", lambda: s.set_contents(i("a.txt"), "x", policy=0), ERR_DENIED, ""),
        ("remove: sensitive", lambda: s.remove(i("secret.backup"), policy=NO_SENSITIVE),
         ERR_DENIED, "permission denied"),
        ("remove: folder holding one", lambda: s.remove(i("keys"), policy=NO_SENSITIVE),
         ERR_DENIED, "permission denied"),
        ("remove: no right", lambda: s.remove(i("a.txt"), policy=0x50), ERR_DENIED, ""),
        ("remove: unknown", lambda: s.remove(4242), ERR_NO_OBJECT, ""),
        ("get: unknown", lambda: s.get_obj(4242), ERR_NO_OBJECT, ""),
        ("set: unknown", lambda: s.set_contents(4242, "x"), ERR_NO_OBJECT, ""),
    ]
    for what, call, code, text in cases:
        r = call()
        assert (r.error_code, r.error_text) == (code, text), what
    assert s.read_file("a.txt") == b"alpha"
    assert s.read_file("dir/a.txt") == b"taken"
    assert s.read_file("keys/id.key") == b"private"
    assert s.exists("secret.backup") and s.exists("keys/id.key")
    # The same moves and removals with the bit are made.
    assert not s.move(i("secret.backup"), i("dest")).is_error
    assert s.read_file("dest/secret.backup") == b"s"
    assert not s.remove(i("keys")).is_error
    assert not s.exists("keys")


def test_every_error_text_of_the_transfer_handler(shelf):
    s = shelf()
    prepare(s.sb)

    def files(s):
        setup_changes(s)
        os.symlink(s.sb.path("/outside"), s.upath("out"))
        os.symlink(s.sb.path("/outside/file"), s.upath("outfile"))
        os.mkfifo(s.upath("fifo"))
    s.start(before=files)
    up = s.open_write("up.txt").u32(OBJ_ID)
    down = s.open_read("a.txt").u32(OBJ_ID)
    h = [ID_DOCSHELF, 1]
    cases = [
        ("open-write: no name", lambda: s.req(h, 1, {}), ERR_MISSING_ARG, "no name of file"),
        ("open-read: no name", lambda: s.req(h, 3, {}), ERR_MISSING_ARG, "no name of file"),
        ("open-write: ..", lambda: s.open_write("../x"), ERR_DENIED, ""),
        ("open-read: ..", lambda: s.open_read("dir/../../../../outside/file"), ERR_DENIED, ""),
        ("open-read: NUL", lambda: s.open_read("a.txt\0"), ERR_DENIED, ""),
        ("open-write: link to a folder out", lambda: s.open_write("out/new"), ERR_DENIED, ""),
        ("open-read: link to a folder out", lambda: s.open_read("out/file"), ERR_DENIED, ""),
        ("open-write: link to a file out", lambda: s.open_write("outfile"), ERR_DENIED, ""),
        ("open-read: link to a file out", lambda: s.open_read("outfile"), ERR_DENIED, ""),
        ("open-read: sensitive", lambda: s.open_read("keys/id.key", policy=NO_SENSITIVE),
         ERR_DENIED, "permission denied"),
        ("open-write: sensitive", lambda: s.open_write("new.backup", policy=NO_SENSITIVE),
         ERR_DENIED, "permission denied"),
        ("open-read: FIFO", lambda: s.open_read("fifo"), ERR_FAILED, "cannot open source file"),
        ("open-write: FIFO", lambda: s.open_write("fifo"), ERR_FAILED,
         "cannot create target file"),
        ("open-read: missing", lambda: s.open_read("none"), ERR_FAILED, "cannot open source file"),
        ("open-write: no folder", lambda: s.open_write("none/x"), ERR_FAILED,
         "cannot create target file"),
        ("open-write: no right", lambda: s.open_write("x", policy=0x50), ERR_DENIED, ""),
        ("open-read: no right", lambda: s.open_read("a.txt", policy=0x10), ERR_DENIED, ""),
        ("write: no id", lambda: s.req(h, 2, {}), ERR_MISSING_ARG, "no session id"),
        ("write: unknown", lambda: s.chunk_write(9999, b"x"), ERR_NO_OBJECT, "unknown session id"),
        ("write: no chunk", lambda: s.req(h, 2, {U32(OBJ_ID): up}), ERR_MISSING_ARG,
         "cannot write - no data chunk"),
        ("read: no id", lambda: s.req(h, 4, {}), ERR_MISSING_ARG, "no session id"),
        ("read: no size", lambda: s.req(h, 4, {U32(OBJ_ID): down}), ERR_MISSING_ARG,
         "cannot read - size not known"),
        ("read: unknown", lambda: s.chunk_read(9999, 1), ERR_NO_OBJECT, "unknown session id"),
        ("read: 0xc001", lambda: s.chunk_read(down, 0xC001), 0xFE0008,
         "cannot read - size too large"),
        ("read: 0xffffffff", lambda: s.chunk_read(down, 0xFFFFFFFF), 0xFE0008,
         "cannot read - size too large"),
        ("cancel: unknown", lambda: s.cancel(9999), ERR_NO_OBJECT, "unknown session id"),
        ("cancel: no id", lambda: s.req(h, 5, {}), ERR_NO_OBJECT, "unknown session id"),
        ("mkdir: no name", lambda: s.req(h, 6, {}), ERR_MISSING_ARG, "no name of dir"),
        ("mkdir: ..", lambda: s.make_dir("../up"), ERR_DENIED, ""),
        ("mkdir: link out", lambda: s.make_dir("out/new"), ERR_DENIED, ""),
        ("mkdir: exists", lambda: s.make_dir("dir"), ERR_FAILED, ""),
        ("mkdir: no right", lambda: s.make_dir("x", policy=0x50), ERR_DENIED, ""),
    ]
    for what, call, code, text in cases:
        r = call()
        assert (r.error_code, r.error_text) == (code, text), (what, r)
    # Nothing reached outside the root, and both sessions are still open.
    assert sorted(os.listdir(s.sb.path("/outside"))) == ["file"]
    assert open(s.sb.path("/outside/file")).read() == "outside"
    assert s.chunk_read(down, 0xC000).raw(5) == b"alpha"
    assert not s.chunk_write(up, b"done", last=True).is_error
    assert s.read_file("up.txt") == b"done"
    assert not s.make_dir("vault/sub").is_error  # no sensitive test for folders
