"""What the libvocfg system tests of this folder share: the test daemons
cfg_testd (program 90: holder, stored map, storeless map, ordered map,
test control) and cfgman_testd (program 60: an ordered item manager), and
readers of their stores straight from the files."""

import os
import signal

from votest import store_records
from votest import (
    BOOL, CMD_GETALL, ID_LOADER, ID_NONE, ID_OMAP_HEAD, LCMD_PEER_STATUS, OBJ_CONTINUE, OBJ_FLAGS,
    OBJ_ID, OBJ_LIST, OBJ_NEXT, RAW, STR, U32, U32A, describe_daemon, ok, pid_alive, unflatten,
    wait_for,
)

PROG = 90
HOLDER, MAP, MEMMAP, OMAP, CONTROL = ([PROG, h] for h in range(1, 6))
CTL_PID, CTL_KILL_AT_WRITE = 1, 3

ITEMS_PROG = 60
ITEMS = [ITEMS_PROG, 1]
ITEMS_PID = 0x7F0002


def describe(sb):
    describe_daemon(sb, "cfg_testd", PROG)


def start(sb, idle=0, env=None, **kw):
    e = {"CFG_TESTD_IDLE": str(idle)}
    e.update(env or {})
    sb.start(env=e, **kw)


def entry(num, name=None, payload=None, storable=None, next=None, id=None):
    """The fields of a probe object (tests/lib/vo/testing/probe.h)."""
    m = {U32(1): num}
    if name is not None:
        m[STR(2)] = name
    if payload is not None:
        m[RAW(3)] = payload
    if storable is not None:
        m[BOOL(5)] = storable
    if next is not None:
        m[U32(OBJ_NEXT)] = next
    if id is not None:
        m[U32(OBJ_ID)] = id
    return m


def get_all(c, path, flags=None):
    """Every entry of a get-all walk, in order, and the number of replies."""
    out, cont, replies = [], None, 0
    while True:
        f = {} if cont is None else {U32(OBJ_CONTINUE): cont}
        if flags is not None:
            f[U32(OBJ_FLAGS)] = flags
        r = ok(c.request(path, CMD_GETALL, f))
        replies += 1
        out += r.msgs(OBJ_LIST) or []
        cont = r.u32(OBJ_CONTINUE)
        if cont is None:
            return out, replies


def ids_of(entries):
    return [e.u32(OBJ_ID) for e in entries]


def records(path):
    """{id: flattened body} of a store file (a path on this machine)."""
    return store_records(path)


def chain(path):
    """The ordered store's chain from its head record."""
    recs = {i: unflatten(b) for i, b in records(path).items()}
    if ID_OMAP_HEAD not in recs:
        return []
    ids, nxt = [], recs[ID_OMAP_HEAD].u32(OBJ_NEXT)
    while nxt is not None and nxt != ID_NONE:
        assert nxt not in ids, "cycle in the chain"
        ids.append(nxt)
        nxt = recs[nxt].u32(OBJ_NEXT)
    return ids


def running(c, prog=PROG):
    return c.request([ID_LOADER], LCMD_PEER_STATUS, {U32A(3): [prog]}).bool(6)


def daemon_pid(c):
    return ok(c.request(CONTROL, CTL_PID)).u32(1)


def kill_daemon(c, pid, prog=PROG):
    """SIGKILL, then waits until the loader has seen the daemon go (its
    next message starts it again)."""
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not pid_alive(pid), 10, what="the daemon to die")
    wait_for(lambda: not running(c, prog), 10, what="the loader to notice")
