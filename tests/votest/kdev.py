"""Kernel-device stand-ins (platform/device/vo/device/kdev.h) as a system
test sees them.  Under a sandbox root a daemon's device "/dev/<name>" is
the kit's recording stand-in: every call is a line of
<root>/ram/kdev/<name>.log, and files beside it script the answers.

    dev = KernelDeviceStandin(sb, "/dev/flowtally")
    dev.knows([host_request(0x80a47801), ...])   # anything else: ENOTTY
    dev.answer(req, -1, errno.ENOMEM, once=True)  # the next call only
    dev.answer(req, 0, 0, data=b"...")            # every call, filling the argument
    dev.fail_open(errno.ENOENT)
    for c in dev.calls(): c.op, c.request, c.data

Request numbers: a device's documentation gives them in the router's
encoding (direction bits 29-31: 1 none, 2 read, 4 write; 13 size bits);
the program uses the host's, which host_request() computes (the generic
Linux encoding of x86 and ARM: direction bits 30-31, 1 write, 2 read; 14
size bits).
"""

import os


def host_request(target):
    """The host's number of a request given in the router's encoding."""
    d = target >> 29
    size = (target >> 16) & 0x1FFF
    host_dir = (1 if d & 4 else 0) | (2 if d & 2 else 0)
    return (host_dir << 30) | (size << 16) | (target & 0xFFFF)


def request_size(request):
    """The argument size a host request number carries."""
    return (request >> 16) & 0x3FFF


class Call:
    """One line of a stand-in's log."""

    def __init__(self, op, request=None, data=b"", flags=None):
        self.op = op            # "open", "ioctl", "write", "close"
        self.request = request  # of an ioctl
        self.data = data        # the argument's bytes as passed in, or what was written
        self.flags = flags      # of an open: the access mode

    def __repr__(self):
        if self.op == "ioctl":
            return "ioctl(%#x, %s)" % (self.request, self.data.hex())
        return self.op


class KernelDeviceStandin:
    def __init__(self, sb, path):
        self.sb = sb
        self.name = os.path.basename(path)
        os.makedirs(sb.path("ram/kdev"), exist_ok=True)

    def file(self, suffix):
        return "ram/kdev/%s%s" % (self.name, suffix)

    def calls(self):
        """Every call recorded so far, in order."""
        out = []
        for line in (self.sb.read(self.file(".log"), "") or "").splitlines():
            w = line.split()
            if not w:
                continue
            if w[0] == "ioctl":
                out.append(Call("ioctl", int(w[1], 16), bytes.fromhex(w[2]) if len(w) > 2 else b""))
            elif w[0] == "open":
                out.append(Call("open", flags=int(w[1])))
            elif w[0] == "write":
                out.append(Call("write", data=bytes.fromhex(w[1]) if len(w) > 1 else b""))
            else:
                out.append(Call(w[0]))
        return out

    def ioctls(self, start=0):
        return [c for c in self.calls()[start:] if c.op == "ioctl"]

    def mark(self):
        """A position in the calls: pass it as start."""
        return len(self.calls())

    def answer(self, request, result=0, err=0, data=b"", once=False):
        """How calls of `request` are answered: every one, or (once) the
        next one only, before the lasting answer."""
        text = "%d %d%s\n" % (result, err, " " + data.hex() if data else "")
        self.sb.write(self.file(".ioctl-%x%s" % (request, ".once" if once else "")), text)

    def clear_answer(self, request):
        for suffix in ("", ".once"):
            p = self.sb.path(self.file(".ioctl-%x%s" % (request, suffix)))
            if os.path.exists(p):
                os.unlink(p)

    def fail_open(self, err):
        """Opens fail with errno err (None: they succeed)."""
        p = self.sb.path(self.file(".open"))
        if err is None:
            if os.path.exists(p):
                os.unlink(p)
        else:
            self.sb.write(self.file(".open"), "%d\n" % err)

    def knows(self, requests):
        """The requests the device knows (None: every one)."""
        p = self.sb.path(self.file(".requests"))
        if requests is None:
            if os.path.exists(p):
                os.unlink(p)
        else:
            self.sb.write(self.file(".requests"), "".join("%x\n" % r for r in requests))
