"""The file manager under test: the real docshelf (program 72) started on
demand by the real loader under a Sandbox, in a private mount namespace
with the user root on a tmpfs, and disk roots that are tmpfs folders or
SquashFS images on loop devices.

    shelf = Shelf(sandbox, disks={"d1": "squashfs", "d2": "tmpfs"})
    shelf.start(before=lambda s: s.write("a.txt", b"alpha"))
    all = shelf.get_all()
    sid = shelf.open_read("a.txt")

Files of the user root are reached from the test through the loader's
mount namespace (``upath``); the program sees them under ``spath``.
Requests go through the bus client of the sandbox; ``policy=`` puts a
SYS_POLICY into the request, which the loader ANDs with the client's own,
so a request carries exactly those rights.
"""

import os
import stat
import subprocess
import tempfile
import time

from votest import (
    BOOL, CMD_GETALL, CMD_GETOBJ, CMD_OBJ_CHANGED, CMD_REMOVEOBJ, CMD_SETOBJ, CMD_SUBSCRIBE,
    CMD_UNSUBSCRIBE, MSGA, OBJ_CONTINUE, OBJ_FLAGS, OBJ_GONE, OBJ_ID, OBJ_LIST, OBJ_MAX_COUNT, RAW,
    STR, SYS_COMMAND, SYS_POLICY, SYS_SUBSCRIBE_CMD, U32, describe_daemon, ns_path, tmpfs_prefix,
    wait_for,
)

ID_DOCSHELF = 72
USER_ROOT = "/flash/rw/user"

CMD_OPEN_WRITE, CMD_WRITE, CMD_OPEN_READ, CMD_READ, CMD_CANCEL, CMD_MKDIR = 1, 2, 3, 4, 5, 6
FLAG_CONTENTS = 0x10000
POLICY_ALL = 0xFFFFFFFF
NO_SENSITIVE = POLICY_ALL & ~0x4000
SQUASHFS_MAGIC = 0x73717368


def entry_id(ino, dev):
    """The id the list gives a file: low 32 bits of the inode XOR the 32-bit
    device number shifted left by 16."""
    return (ino & 0xFFFFFFFF) ^ (((dev & 0xFFFFFFFF) << 16) & 0xFFFFFFFF)


def squashfs_image(tree, out):
    """Builds a SquashFS image of the folder `tree` (Debian's mksquashfs)."""
    subprocess.run(["mksquashfs", tree, out, "-noappend", "-quiet", "-no-progress"], check=True,
                   stdout=subprocess.DEVNULL)
    return out


class Shelf:
    def __init__(self, sb, user_size="64m", disks=None, images=None):
        """disks: {name: "tmpfs"} for tmpfs disk roots under /ram/disks;
        images: {name: folder} for SquashFS disk roots built from folders."""
        self.sb = sb
        self.user_size = user_size
        self.disks = dict(disks or {})
        self.images = dict(images or {})
        self.work = tempfile.mkdtemp(prefix="vo.shelfimg.", dir="/tmp")
        self._client = None
        describe_daemon(sb, "docshelf", ID_DOCSHELF)

    # -- the system
    def start(self, env=None, before=None):
        mounts = [(USER_ROOT, self.user_size)]
        for name, kind in self.disks.items():
            mounts.append(("/ram/disks/" + name, "8m"))
        for name, tree in self.images.items():
            img = squashfs_image(tree, os.path.join(self.work, name + ".sqsh"))
            mounts.append(("/ram/disks/" + name, img, "squashfs"))
        self.sb.start(prefix=tmpfs_prefix(self.sb, mounts), env=env)
        if before:
            before(self)
        return self

    def close(self):
        subprocess.run(["rm", "-rf", self.work], check=False)

    @property
    def c(self):
        if self._client is None:
            self._client = self.sb.client()
        return self._client

    def client(self):
        return self.sb.client()

    def log(self):
        return self.sb.log_device(ID_DOCSHELF)

    def pid(self):
        """The program's pid (None while it is not running)."""
        for p in self.sb.child_pids():
            try:
                if os.readlink("/proc/%d/exe" % p).endswith("/docshelf"):
                    return p
            except OSError:
                pass
        return None

    # -- files, as the test sees them (through the loader's namespace)
    def ns(self, syspath):
        return ns_path(self.sb, syspath)

    def upath(self, rel=""):
        return self.ns(USER_ROOT + ("/" + rel if rel else ""))

    def spath(self, rel=""):
        """The file-system path the program gives the file."""
        return self.sb.path(USER_ROOT + ("/" + rel if rel else ""))

    def write(self, rel, data, mode=0o644):
        p = self.upath(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(p, mode)
        return p

    def read_file(self, rel):
        with open(self.upath(rel), "rb") as f:
            return f.read()

    def mkdir(self, rel):
        os.makedirs(self.upath(rel), exist_ok=True)

    def exists(self, rel):
        return os.path.lexists(self.upath(rel))

    def rules(self, text):
        """The sensitive-file rules (/vorn/etc/sensitive_files)."""
        self.sb.write("vorn/etc/sensitive_files", text)

    def stat_id(self, rel):
        """The entry id from `stat -c '%i %d'` of the file."""
        out = subprocess.run(["stat", "-c", "%i %d", self.upath(rel)], check=True,
                             capture_output=True, text=True).stdout.split()
        return entry_id(int(out[0]), int(out[1]))

    # -- requests
    def req(self, to, cmd, fields=None, policy=None, client=None, timeout=30.0):
        f = dict(fields or {})
        if policy is not None:
            f[U32(SYS_POLICY)] = policy
        return (client or self.c).request(list(to), cmd, f, timeout=timeout)

    def get_all_pages(self, flags=5, max_count=None, policy=None, client=None):
        """Every get-all reply from the first to the last."""
        pages, cont = [], None
        while True:
            f = {U32(OBJ_FLAGS): flags}
            if max_count is not None:
                f[U32(OBJ_MAX_COUNT)] = max_count
            if cont is not None:
                f[U32(OBJ_CONTINUE)] = cont
            r = self.req([ID_DOCSHELF], CMD_GETALL, f, policy, client)
            assert not r.is_error, r
            pages.append(r)
            cont = r.u32(OBJ_CONTINUE)
            if cont is None:
                return pages

    def get_all(self, **kw):
        return [e for p in self.get_all_pages(**kw) for e in (p.msgs(OBJ_LIST) or [])]

    def by_name(self, entries=None):
        return {e.str(1): e for e in (entries if entries is not None else self.get_all())}

    def get_obj(self, oid, flags=5, **kw):
        return self.req([ID_DOCSHELF], CMD_GETOBJ, {U32(OBJ_ID): oid, U32(OBJ_FLAGS): flags}, **kw)

    def set_obj(self, oid, fields, **kw):
        f = dict(fields)
        f[U32(OBJ_ID)] = oid
        return self.req([ID_DOCSHELF], CMD_SETOBJ, f, **kw)

    def move(self, oid, parent, **kw):
        return self.set_obj(oid, {U32(5): parent}, **kw)

    def set_contents(self, oid, text, **kw):
        return self.set_obj(oid, {STR(13): text}, **kw)

    def remove(self, oid, **kw):
        return self.req([ID_DOCSHELF], CMD_REMOVEOBJ, {U32(OBJ_ID): oid}, **kw)

    def subscribe(self, client=None, flags=5):
        c = client or self.c
        r = c.request([ID_DOCSHELF], CMD_SUBSCRIBE,
                      {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED, U32(OBJ_FLAGS): flags})
        assert not r.is_error, r
        return c

    def unsubscribe(self, client=None):
        c = client or self.c
        c.request([ID_DOCSHELF], CMD_UNSUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED})

    def changes(self, client=None, quiet=1.5, limit=30.0):
        """The change notifications that arrive until none came for `quiet`
        seconds (at most `limit`): {id: message}, later ones replacing
        earlier ones."""
        c = client or self.c
        got, deadline = {}, time.time() + limit
        while time.time() < deadline:
            m = c.recv(quiet, lambda m: m.cmd == CMD_OBJ_CHANGED)
            if m is None:
                break
            got[m.u32(OBJ_ID)] = m
        return got

    def wait_change(self, want, client=None, timeout=20.0):
        """Waits until notifications satisfied want(got) ({id: message}
        gathered so far); returns what was gathered."""
        c = client or self.c
        got, deadline = {}, time.time() + timeout
        while not want(got):
            left = deadline - time.time()
            assert left > 0, "no such change; got %r" % got
            m = c.recv(left, lambda m: m.cmd == CMD_OBJ_CHANGED)
            if m is not None:
                got[m.u32(OBJ_ID)] = m
        return got

    @staticmethod
    def gone(m):
        return m is not None and m.u32(OBJ_GONE) == 1

    # -- transfers ([72, 1])
    def open_write(self, name, **kw):
        return self.req([ID_DOCSHELF, 1], CMD_OPEN_WRITE, {STR(1): name}, **kw)

    def open_read(self, name, **kw):
        return self.req([ID_DOCSHELF, 1], CMD_OPEN_READ, {STR(1): name}, **kw)

    def chunk_write(self, sid, data, last=False, **kw):
        f = {U32(OBJ_ID): sid, RAW(5): data}
        if last:
            f[BOOL(6)] = True
        return self.req([ID_DOCSHELF, 1], CMD_WRITE, f, **kw)

    def chunk_read(self, sid, n, **kw):
        return self.req([ID_DOCSHELF, 1], CMD_READ, {U32(OBJ_ID): sid, U32(2): n}, **kw)

    def cancel(self, sid, **kw):
        return self.req([ID_DOCSHELF, 1], CMD_CANCEL, {U32(OBJ_ID): sid}, **kw)

    def make_dir(self, name, **kw):
        return self.req([ID_DOCSHELF, 1], CMD_MKDIR, {STR(1): name}, **kw)

    def download(self, name, chunk=0x8000, window=8, sink=None, client=None):
        """Reads a whole file through one session, `window` reads in flight
        (the program serves them in order).  Returns (bytes, number of
        reads); with `sink` the data go to sink(bytes) and b"" is returned."""
        c = client or self.c
        r = self.open_read(name, client=c)
        assert not r.is_error, r
        sid = r.u32(OBJ_ID)
        out, reads, pending, ended = bytearray(), 0, [], False
        while True:
            while not ended and len(pending) < window:
                pending.append(c.post([ID_DOCSHELF, 1], CMD_READ,
                                      {U32(OBJ_ID): sid, U32(2): chunk}))
            rid = pending.pop(0)
            rep = c.wait_reply(rid, 30)
            assert rep is not None, "no reply to a read"
            if rep.is_error:
                # Reads sent after the end find the session gone.
                assert ended and rep.error_text == "unknown session id", rep
            else:
                reads += 1
                data = rep.raw(5) or b""
                if sink:
                    sink(data)
                else:
                    out += data
                if rep.bool(6):
                    ended = True
            if ended and not pending:
                return bytes(out), reads

    def upload(self, name, data_iter, client=None):
        """Writes chunks from data_iter (the last one with key 6) through one
        session, one in flight; returns the number of writes."""
        c = client or self.c
        r = self.open_write(name, client=c)
        assert not r.is_error, r
        sid = r.u32(OBJ_ID)
        it = iter(data_iter)
        cur = next(it, b"")
        n = 0
        while True:
            nxt = next(it, None)
            rep = self.chunk_write(sid, cur, last=nxt is None, client=c)
            assert not rep.is_error, rep
            n += 1
            if nxt is None:
                return n
            cur = nxt


def is_fifo(path):
    return stat.S_ISFIFO(os.lstat(path).st_mode)


def wait_gone(pid, timeout):
    wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
             open("/proc/%d/stat" % pid).read().split(") ")[1][0] == "Z",
             timeout, what="pid %d to end" % pid)
