"""What one program of a sandbox says and which processes run it, for the
test helpers of each daemon: a subclass sets PROG (the program id) and
EXE (its name in /vorn/bin) and keeps its Sandbox in self.sb."""

import os

from votest.wait import pid_alive, wait_for


class DaemonOutput:
    PROG = None
    EXE = None

    def log(self):
        """Everything the program wrote to its log device so far."""
        return self.sb.log_device(self.PROG)

    def mark(self):
        """A place in the log: what comes later is read with after=mark."""
        return len(self.log())

    def lines(self, after=0):
        return self.log()[after:].splitlines()

    def wait_log(self, text, after=0, timeout=10.0):
        return wait_for(lambda: text in self.log()[after:], timeout, what=repr(text))

    def count(self, text, after=0):
        return self.log()[after:].count(text)

    def pids(self):
        """The live processes of the sandbox that run the program's file."""
        exe = os.path.realpath(self.sb.path("vorn/bin/" + self.EXE))
        out = []
        for p in self.sb.child_pids():
            try:
                if os.path.realpath("/proc/%d/exe" % p) == exe and pid_alive(p):
                    out.append(p)
            except OSError:
                pass
        return out
