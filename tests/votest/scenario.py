"""Scenarios of the test programs (tests/progs): what a program does, as
data the sandbox writes to <root>/vorn/etc/scenario/<name> for the program
installed as <name>.  The file format is described in tests/README.md and
tests/progs/scenario.h; a program without a scenario answers the test
commands and nothing more.

    Scenario(leave=1)                        may be stopped as soon as idle
    Scenario(ready_delay=1500)               READY 1.5 s late
    Scenario(ready_delay="never")            never READY
    Scenario(early_exit=0)                   first start exits 0 before READY
    Scenario(silent_after=1)                 loop stops after one test command
    Scenario().reply(2, 0x7f0010, {U32(1): 5}).error(2, 0x7f0011, ERR_FAILED, "no")
"""

from votest.ids import CODE_ARRAY, CODE_BOOL, CODE_MESSAGE, CODE_RAW, CODE_STRING, CODE_U32, \
    CODE_U64, KEY_MASK

SCENARIO_DIR = "vorn/etc/scenario"

_TYPE_NAMES = {CODE_BOOL: "bool", CODE_U32: "u32", CODE_U64: "u64", CODE_STRING: "str",
               CODE_RAW: "raw"}


def quote(text):
    """A scenario argument holding `text` as it is."""
    out = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\t", "\\t")
    return '"' + out + '"'


def _scalar(code, v):
    if code == CODE_BOOL:
        return "true" if v else "false"
    if code in (CODE_U32, CODE_U64):
        return "%d" % v
    if code == CODE_STRING:
        return quote(v)
    if code == CODE_RAW:
        return bytes(v).hex() or '""'
    raise ValueError("type code %d has no scenario form" % code)


def field_args(fields):
    """The scenario arguments of a message: {typed id: value} ->
    ["u32:1=5", 'str:2="x"', "msg:3={", ..., "}"]."""
    out = []
    for t in sorted(fields):
        v = fields[t]
        code, key = t >> 27, t & KEY_MASK
        if code == CODE_MESSAGE:
            out += ["msg:%d={" % key] + field_args(v) + ["}"]
        elif code >= CODE_ARRAY:
            el = code - CODE_ARRAY
            if el not in (CODE_BOOL, CODE_U32, CODE_U64, CODE_STRING):
                raise ValueError("array type code %d has no scenario form" % code)
            if el == CODE_STRING:
                if any("," in e for e in v):
                    raise ValueError("a str[] element holds a comma")
                vals = quote(",".join(v))
            else:
                vals = ",".join(_scalar(el, e) for e in v)
            out.append("%s[]:%d=%s" % (_TYPE_NAMES[el], key, vals))
        else:
            out.append("%s:%d=%s" % (_TYPE_NAMES[code], key, _scalar(code, v)))
    return out


class Scenario:
    """The knobs of one test program and its table of commands and replies.

    ready_delay      ms before the loop runs (READY), or "never"
    early_exit       status the program exits with before READY on its first
                     `early_exit_times` starts in the sandbox
    leave            idle limit handed to setupLeave() once the loop runs
                     (0: refuses every stop); None sends no SETUP
    keep_broadcasts  broadcasts are queued for it while it is stopped
    silent_after     after answering that many test commands its loop stops
                     for good (no PING answers)
    """

    def __init__(self, ready_delay=None, early_exit=None, early_exit_times=1, leave=None,
                 keep_broadcasts=False, silent_after=None):
        self.ready_delay = ready_delay
        self.early_exit = early_exit
        self.early_exit_times = early_exit_times
        self.leave = leave
        self.keep_broadcasts = keep_broadcasts
        self.silent_after = silent_after
        self.table = []        # (handler, cmd, directive arguments)

    def reply(self, handler, cmd, fields=None):
        """A request of command `cmd` on handler `handler` is answered with
        `fields` ({typed id: value})."""
        self.table.append(("reply", handler, cmd, field_args(fields or {})))
        return self

    def error(self, handler, cmd, code, text=None):
        """A request of command `cmd` on handler `handler` is answered with
        error `code` (and `text`)."""
        self.table.append(("error", handler, cmd,
                           ["%#x" % code] + ([quote(text)] if text is not None else [])))
        return self

    def text(self):
        lines = ["# written by the test fixture"]
        if self.ready_delay is not None:
            lines.append("ready_delay %s" % self.ready_delay)
        if self.early_exit is not None:
            lines.append("early_exit %d %d" % (self.early_exit, self.early_exit_times))
        if self.leave is not None:
            lines.append("leave %d" % self.leave)
        if self.keep_broadcasts:
            lines.append("keep_broadcasts")
        if self.silent_after is not None:
            lines.append("silent_after %d" % self.silent_after)
        for word, handler, cmd, args in self.table:
            lines.append(" ".join([word, "%d" % handler, "%#x" % cmd] + args))
        return "\n".join(lines) + "\n"
