// Kernel devices of the platform's own modules ("/dev/vrrp",
// "/dev/flowtally", "/dev/bwprobe", "/dev/traffic_gen", "/dev/simcard"),
// each reached through this one small interface so that a development
// machine, which has none of them, runs the same code against a stand-in.
//
//   auto dev = vo::openKernelDevice("/dev/vrrp", O_RDWR);
//   if (!dev) ... errno says why
//   VrrpRecord rec{...};
//   if (dev->ioctl(VRRP_IOCTL_ADD, &rec) < 0) ...
//
// Request numbers are built with the host's _IOW/_IOR/_IOWR/_IO from the
// type letter, number and argument size of the device's interface, never
// written as literals of another processor's encoding; ioctlFromTarget
// turns such a literal (the device's documentation gives the target's
// 32-bit MIPS encoding: direction bits 29-31, 1 none, 2 read, 4 write) into
// the host's number, for tests that check a built number against it.
//
// Sandboxed (VO_ROOT set) every device is a stand-in: it never touches the
// machine, records each call (in memory, standinRecord(path), and as a
// line in <root>/ram/kdev/<name>.log: "open <flags>", "ioctl 0x<request>
// <hex of the argument's bytes>", "write <hex>", "close"), and answers
// ioctls with 0 and the argument unchanged unless told otherwise: by the
// test in this process (StandinRecord::answer, openError), or by a file
// <root>/ram/kdev/<name>.ioctl-<request in lower-case hex, no 0x> whose
// one line is "<result> <errno> [<hex bytes copied into the argument>]".
// A file of the same name ending in ".once" answers the next such call only
// (it is removed when used) and goes before the lasting one.  Started
// programs are scripted with files beside the log as well:
// <name>.open holds an errno that open fails with, and <name>.requests
// the request numbers the device knows (hex, any blanks between them);
// while it exists every other request fails with ENOTTY, as a real device
// answers a number it does not know (the call is recorded all the same).
// A stand-in that acts out on the network what its device would do there
// (an interface for each VRRP instance) does so only when
// mayChangeHostNetwork() allows it; this one records and acts out nothing.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vo/core/types.h"

namespace vo {

class KernelDevice {
public:
    virtual ~KernelDevice() = default;
    // The device's system path ("/dev/vrrp").
    const std::string& path() const { return path_; }
    // The ioctl's result (-1 with errno on failure).
    virtual int ioctl(unsigned long request, void* arg) = 0;
    virtual ssize_t write(const void* data, size_t len) = 0;
    // The descriptor of a real device (-1 for a stand-in).
    virtual int fd() const = 0;

protected:
    explicit KernelDevice(std::string path) : path_(std::move(path)) {}

private:
    std::string path_;
};

// Opens the device (flags as for open(2); O_CLOEXEC is added): the real
// one, or the stand-in when sandboxed.  Null with errno on failure.  The
// device is closed when the object is destroyed.
std::unique_ptr<KernelDevice> openKernelDevice(const std::string& path, int flags);

// What a stand-in of one path was asked, and how it answers.  Lives as
// long as the process (one per path), across opens.
struct StandinRecord {
    struct Call {
        std::string op;  // "open", "ioctl", "write", "close"
        unsigned long request = 0;
        int flags = 0;  // of open
        bytes data;     // the argument's bytes (ioctl: as passed in), or what was written
    };
    struct Answer {
        int result = 0;
        int err = 0;  // errno when result < 0
        bytes out;    // copied into the argument (at most its size)
    };
    std::vector<Call> calls;
    std::map<unsigned long, Answer> answers;
    // A custom answer (takes precedence over `answers`); the argument may be changed in place.
    std::function<int(unsigned long request, bytes& arg)> responder;
    int openError = 0;  // errno that open fails with (0: it succeeds)
    int writeError = 0;

    void answer(unsigned long request, int result, bytes out = {}, int err = 0) {
        answers[request] = Answer{result, err, std::move(out)};
    }
    std::vector<Call> callsOf(const std::string& op) const;
    void clear() { *this = StandinRecord(); }
};
StandinRecord& standinRecord(const std::string& path);

// The host number of a request given in the target's encoding.
constexpr unsigned long ioctlFromTarget(u32 target) {
    u32 dir = target >> 29;  // 1 none, 2 read, 4 write
    u32 size = (target >> 16) & 0x1fff;
    u32 type = (target >> 8) & 0xff, nr = target & 0xff;
    unsigned d = (dir & 2 ? _IOC_READ : 0) | (dir & 4 ? _IOC_WRITE : 0);
    return _IOC(d, type, nr, size);
}

// Whether a stand-in may change the host's network: never sandboxed,
// unless VO_NETNS=1 says the process runs in a network namespace of its
// own; always on the device itself.
bool mayChangeHostNetwork();

}  // namespace vo
