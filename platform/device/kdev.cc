#include "vo/device/kdev.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vo/core/lstream.h"
#include "vo/core/sys.h"

namespace vo {

namespace {

std::string baseName(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string hexOf(const u8* p, size_t n) { return hexdump(p, n, 0x20000000); }

bool fromHex(const std::string& s, bytes& out) {
    out.clear();
    // Refused before any byte is converted. A bad digit further on also returns false, but leaves
    // the bytes converted so far in out.
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end;
        char two[3] = {s[i], s[i + 1], 0};
        long v = strtol(two, &end, 16);
        if (*end) return false;
        out.push_back(u8(v));
    }
    return true;
}

class RealDevice : public KernelDevice {
public:
    RealDevice(const std::string& path, int fd) : KernelDevice(path), fd_(fd) {}
    // The object owns the descriptor: one taken from fd() is valid only as long as the object
    // lives.
    ~RealDevice() override { ::close(fd_); }
    int ioctl(unsigned long request, void* arg) override { return ::ioctl(fd_, request, arg); }
    ssize_t write(const void* data, size_t len) override { return ::write(fd_, data, len); }
    int fd() const override { return fd_; }

private:
    int fd_;
};

class StandinDevice : public KernelDevice {
public:
    explicit StandinDevice(const std::string& path)
        : KernelDevice(path), rec_(standinRecord(path)) {}
    ~StandinDevice() override {
        // A refused open records no close, so opens that succeeded and closes pair up.
        if (!opened_) return;
        rec_.calls.push_back({"close", 0, 0, {}});
        log("close");
    }

    bool open(int flags) {
        // Recorded before the outcome is known, so refused attempts show as well.
        rec_.calls.push_back({"open", 0, flags, {}});
        log("open " + std::to_string(flags & O_ACCMODE));
        int err = rec_.openError;
        std::string text;
        // The file is asked only when the record sets no error; a number of 0 or less lets the
        // open succeed.
        if (!err && readFile(file(".open"), text)) err = atoi(text.c_str());
        if (err > 0) {
            errno = err;
            return false;
        }
        opened_ = true;
        return true;
    }

    int ioctl(unsigned long request, void* arg) override {
        // The argument's size is part of the request number. Its bytes are copied whatever the
        // direction of the request, so arg must be readable for that many.
        size_t size = _IOC_SIZE(request);
        bytes in;
        if (arg && size) in.assign(static_cast<u8*>(arg), static_cast<u8*>(arg) + size);
        rec_.calls.push_back({"ioctl", request, 0, in});
        char num[32];
        snprintf(num, sizeof num, "0x%08lx", request);
        log(std::string("ioctl ") + num + (in.empty() ? "" : " " + hexOf(in.data(), in.size())));
        // Checked after the recording, so unsupported requests are visible in the log too.
        if (!knows(request)) {
            errno = ENOTTY;
            return -1;
        }
        if (rec_.responder) {
            // The responder works on a copy, which is then written back up to the request's size,
            // so a longer reply cannot run past the caller's structure. It has to set errno itself
            // when it returns an error.
            bytes a = in;
            int r = rec_.responder(request, a);
            if (arg && size) memcpy(arg, a.data(), std::min(size, a.size()));
            return r;
        }
        StandinRecord::Answer ans;
        auto it = rec_.answers.find(request);
        if (it != rec_.answers.end())
            ans = it->second;
        else
            fileAnswer(request, ans);
        if (arg && size && !ans.out.empty())
            memcpy(arg, ans.out.data(), std::min(size, ans.out.size()));
        // A failure scripted without an errno becomes EIO, so the caller does not see a stale
        // value.
        if (ans.result < 0) errno = ans.err ? ans.err : EIO;
        return ans.result;
    }

    ssize_t write(const void* data, size_t len) override {
        const u8* p = static_cast<const u8*>(data);
        rec_.calls.push_back({"write", 0, 0, bytes(p, p + len)});
        log("write " + hexOf(p, len));
        if (rec_.writeError) {
            errno = rec_.writeError;
            return -1;
        }
        return ssize_t(len);
    }

    int fd() const override { return -1; }

private:
    // A reference into the process-wide map. Map entries do not move when others are added, so it
    // stays valid as long as its entry is not erased.
    StandinRecord& rec_;
    bool opened_ = false;

    // The stand-in's file with that suffix, under the root.
    std::string file(const std::string& suffix) const {
        return sysPath("/ram/kdev/" + baseName(path()) + suffix);
    }

    void log(const std::string& line) {
        makeDirs("/ram/kdev");  // sysPath()
        std::string p = file(".log");
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Logging is best effort: a log that cannot be opened does not change the result of the
        // call.
        if (fd < 0) return;
        std::string l = line + "\n";
        ssize_t n = ::write(fd, l.data(), l.size());
        (void)n;
        ::close(fd);
    }

    // False when <name>.requests exists and does not list the request.
    bool knows(unsigned long request) const {
        std::string text;
        // No list means any request is accepted.
        if (!readFile(file(".requests"), text)) return true;
        std::istringstream in(text);
        std::string word;
        while (in >> word)
            if (strtoul(word.c_str(), nullptr, 16) == request) return true;
        return false;
    }

    void fileAnswer(unsigned long request, StandinRecord::Answer& ans) {
        char hex[40];
        snprintf(hex, sizeof hex, ".ioctl-%lx.once", request);
        std::string text;
        if (readFile(file(hex), text)) {
            // Deleted once read, so the next request of this number gets the lasting answer, if
            // there is one.
            unlink(file(hex).c_str());
        } else {
            // Cuts the ending off in place: ".ioctl-c0.once" becomes ".ioctl-c0".
            hex[strlen(hex) - strlen(".once")] = 0;
            if (!readFile(file(hex), text)) return;
        }
        std::istringstream in(text);
        std::string res, err, data;
        in >> res >> err >> data;
        // Three words: result, errno and reply bytes in hex. Missing numbers read as 0, so "0"
        // alone is a plain success.
        ans.result = atoi(res.c_str());
        ans.err = atoi(err.c_str());
        if (!data.empty() && !fromHex(data, ans.out))
            lstream(TOPIC_PLATFORM, LOG_WARN)
                << "stand-in " << path() << ": bad bytes in " << file(hex);
    }
};

}  // namespace

std::vector<StandinRecord::Call> StandinRecord::callsOf(const std::string& op) const {
    std::vector<Call> v;
    for (const Call& c : calls)
        if (c.op == op) v.push_back(c);
    return v;
}

StandinRecord& standinRecord(const std::string& path) {
    // Created once and not destroyed, so devices closed during program exit can still record.
    static auto* all = new std::map<std::string, StandinRecord>;
    // An unknown path gets a fresh record, which lets a test script a device before it is opened.
    return (*all)[path];
}

std::unique_ptr<KernelDevice> openKernelDevice(const std::string& path, int flags) {
    if (isSandboxed()) {
        auto d = std::make_unique<StandinDevice>(path);
        if (!d->open(flags)) {
            // Destroying the device could overwrite errno, which is the caller's only word on why
            // the open failed.
            int e = errno;
            d.reset();
            errno = e;
            return nullptr;
        }
        return d;
    }
    int fd = ::open(sysPath(path).c_str(), flags | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<RealDevice>(path, fd);
}

bool mayChangeHostNetwork() {
    // In a sandbox only VO_NETNS set to exactly "1" permits changes; unset or any other value
    // refuses them.
    if (!isSandboxed()) return true;
    const char* ns = getenv("VO_NETNS");
    return ns && strcmp(ns, "1") == 0;
}

}  // namespace vo
