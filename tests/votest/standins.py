"""Stand-in services (tests/standins): programs that play the platform's
outside services for a daemon under test.  Each is described to the
sandbox's loader like a real program, so the daemon reaches it through the
real loader; what it serves comes from a fixture (the directives of
tests/standins/engine.h), and it records every message it gets in a file
the test reads.

    from votest import StandinFixture, add_standin

    system = add_standin(sb, "system",
                         StandinFixture().holder(2, {U32(11): 4096}).delay(2, CMD_GET, 500))
    iface = add_standin(sb, "interfaces")            # [20,0] lists the netns's links
    describe_daemon(sb, "snmp", 34)
    sb.start(netns=ns)
    ...
    assert system.wait_record(lambda r: r.event == "reboot")
    iface.apply(sb.client(), StandinFixture().links())      # re-read links, notify
    for r in system.records(): print(r.cmd, r.to, r.frm, r.outcome, r.reply)

Kinds and their program ids: system 24, interfaces 20, scripts 48,
devinfo 65, user 13, gatekeep 2 (the session proxy).  The program is
installed as ``standin_<kind>`` (or ``name``); its fixture goes to
<root>/vorn/etc/scenario/<name>, its records to
<root>/ram/standin/<name>.rec, its output to the log device of its id.
"""

import os
import struct
import time

from votest.ids import (
    ID_DEVICE_INFO, ID_GATEKEEP, ID_INTERFACES, ID_SCRIPTS, ID_SYSTEM, ID_USER, SI_APPLY,
    SI_INFO, SI_REC_DIR, SI_REC_EVENT, SI_REC_MS, SI_REC_MSG, SI_REC_OUTCOME, SI_REC_PID,
    SI_REC_REPLY, SI_REC_SEQ,
)
from votest.paths import find_binary
from votest.scenario import SCENARIO_DIR, field_args, quote
from votest.wire import STR, U64, BadMessage, unflatten

KINDS = {
    "system": ID_SYSTEM,
    "interfaces": ID_INTERFACES,
    "scripts": ID_SCRIPTS,
    "devinfo": ID_DEVICE_INFO,
    "user": ID_USER,
    "gatekeep": ID_GATEKEEP,
}

SI_LOOP = "loop"   # the program's own path, as a handler of the directives
SI_ANY = "*"       # every command


def _h(h):
    return SI_LOOP if h == SI_LOOP or h is None else "%d" % h


def _cmd(c):
    return SI_ANY if c == SI_ANY else "%#x" % c


def _path(p):
    return SI_LOOP if not p else ",".join("%d" % i for i in p)


class StandinFixture:
    """Directives of a stand-in, as data.  Every method adds one line and
    returns the fixture, so calls chain.  ``h`` is a handler id or SI_LOOP,
    ``cmd`` a command or SI_ANY, ``fields`` {typed id: value}."""

    def __init__(self):
        self.lines = []

    def line(self, word, *args):
        """Any directive, arguments written as they are."""
        self.lines.append(" ".join([word] + [str(a) for a in args]))
        return self

    # -- what a handler serves
    def handler(self, h):
        return self.line("handler", _h(h))

    def holder(self, h, fields=None):
        return self.line("holder", _h(h), *field_args(fields or {}))

    def fields(self, h, fields):
        return self.line("fields", _h(h), *field_args(fields))

    def map(self, h):
        return self.line("map", _h(h))

    def page(self, h, n):
        return self.line("page", _h(h), n)

    def object(self, h, oid, fields=None):
        return self.line("object", _h(h), oid, *field_args(fields or {}))

    def objects(self, h, objs):
        """objs: {id: fields}."""
        for oid in sorted(objs):
            self.object(h, oid, objs[oid])
        return self

    def update(self, h, oid, fields):
        return self.line("update", _h(h), oid, *field_args(fields))

    def remove(self, h, oid):
        return self.line("remove", _h(h), oid)

    # -- knobs
    def reply(self, h, cmd, fields=None):
        return self.line("reply", _h(h), _cmd(cmd), *field_args(fields or {}))

    def error(self, h, cmd, code, text=None):
        return self.line("error", _h(h), _cmd(cmd), "%#x" % code,
                         *([quote(text)] if text is not None else []))

    def delay(self, h, cmd, ms):
        return self.line("delay", _h(h), _cmd(cmd), ms)

    def silent(self, h, cmd):
        return self.line("silent", _h(h), _cmd(cmd))

    def clear(self, h, cmd):
        return self.line("clear", _h(h), _cmd(cmd))

    def policy(self, h, cmd, bits):
        return self.line("policy", _h(h), _cmd(cmd), "%#x" % bits)

    # -- sending (at once while running; from a file once the loop runs)
    def notify(self, h, cmd, fields=None):
        return self.line("notify", _h(h), _cmd(cmd), *field_args(fields or {}))

    def send(self, h, path, cmd, fields=None):
        return self.line("send", _h(h), _path(path), _cmd(cmd), *field_args(fields or {}))

    def request(self, h, path, cmd, fields=None):
        return self.line("request", _h(h), _path(path), _cmd(cmd), *field_args(fields or {}))

    # -- directives of single services
    def links(self):
        """interfaces: read the links again (and notify what changed)."""
        return self.line("links")

    def no_links(self):
        return self.line("no_links")

    def output(self, script, text):
        """scripts: the output a run of `script` answers."""
        return self.line("output", script, quote(text))

    def user(self, name, password, policy, userid=None):
        """user: a user that may log in."""
        return self.line("user", quote(name), quote(password), "%#x" % policy,
                         *(["%d" % userid] if userid is not None else []))

    def route(self, address, host, port):
        """gatekeep: a session to `address` connects to host:port."""
        return self.line("route", address, host, port)

    def already_logged_in(self):
        return self.line("already_logged_in")

    def text(self):
        return "# written by the test fixture\n" + "".join(l + "\n" for l in self.lines)


class Record:
    """One record of a stand-in: what it received (or sent on its own)."""

    def __init__(self, m):
        self.seq = m.u32(SI_REC_SEQ)
        self.ms = m.get(U64(SI_REC_MS))
        self.dir = m.u32(SI_REC_DIR)
        self.msg = m.msg(SI_REC_MSG)
        self.outcome = m.str(SI_REC_OUTCOME)
        self.reply = m.msg(SI_REC_REPLY)
        self.event = m.str(SI_REC_EVENT)
        self.pid = m.u32(SI_REC_PID)

    @property
    def cmd(self): return self.msg.cmd

    @property
    def to(self): return self.msg.to

    @property
    def frm(self): return self.msg.frm

    def __repr__(self):
        return "Record(#%s dir %s cmd %r to %r from %r: %s%s)" % (
            self.seq, self.dir, self.cmd, self.to, self.frm, self.outcome,
            ", " + self.event if self.event else "")


def read_records(path):
    """The records of a record file (a truncated last frame is left out)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    out = []
    i = 0
    while i + 4 <= len(data):
        n = struct.unpack_from("<I", data, i)[0]
        if i + 4 + n > len(data):
            break
        try:
            out.append(Record(unflatten(data[i + 4:i + 4 + n])))
        except BadMessage:
            break
        i += 4 + n
    return out


class StandIn:
    """A stand-in described in a sandbox."""

    def __init__(self, sb, kind, name, prog):
        self.sb = sb
        self.kind = kind
        self.name = name
        self.prog = prog

    @property
    def record_path(self):
        return self.sb.path("ram/standin/%s.rec" % self.name)

    def records(self, match=None):
        recs = read_records(self.record_path)
        return [r for r in recs if match is None or match(r)]

    def wait_record(self, match, timeout=10.0, count=1):
        """The first `count` records for which match(r) holds (fails the
        test on time-out)."""
        deadline = time.time() + timeout
        while True:
            got = self.records(match)
            if len(got) >= count:
                return got[0] if count == 1 else got[:count]
            if time.time() > deadline:
                raise AssertionError("%s: no record matched in %.1fs; records: %r\nlog:\n%s"
                                     % (self.name, timeout, self.records()[-20:],
                                        self.log()[-3000:]))
            time.sleep(0.05)

    def apply(self, client, fixture):
        """Runs directives (a StandinFixture or text) in the running stand-in;
        returns the reply (an error reply when a line was refused)."""
        text = fixture.text() if isinstance(fixture, StandinFixture) else fixture
        return client.request([self.prog], SI_APPLY, {STR(1): text})

    def info(self, client):
        return client.request([self.prog], SI_INFO)

    def log(self):
        """What the stand-in wrote to its log device."""
        return self.sb.log_device(self.prog)


def add_standin(sb, kind, fixture=None, prog=None, name=None, **attrs):
    """Installs the stand-in of `kind` into the sandbox, writes its fixture
    and describes it as program `prog` (default: the service's id) with a
    log device of the same number; the loader starts it on demand.
    attrs: further description attributes (votest.sandbox.ATTR)."""
    if kind not in KINDS:
        raise ValueError("no stand-in of kind %r (kinds: %s)" % (kind, ", ".join(sorted(KINDS))))
    prog = KINDS[kind] if prog is None else prog
    name = name or "standin_" + kind
    path = sb.install(name, find_binary("standin_" + kind))
    fixture_path = SCENARIO_DIR + "/" + name
    if fixture is not None:
        sb.write(fixture_path, fixture.text() if isinstance(fixture, StandinFixture) else fixture)
    elif sb.exists(fixture_path):
        os.unlink(sb.path(fixture_path))
    d = {"id": prog, "path": path, "logID": prog}
    d.update(attrs)
    sb.programs.append(d)
    sb.make_log_device(attrs.get("logID", prog))
    return StandIn(sb, kind, name, prog)
