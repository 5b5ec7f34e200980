/*
 * Answers questions about the machine (free memory, processors, packages, architecture) and
 * carries out a few system-wide actions: module loading, reboot and loopback setup. The queries
 * for memory and processors try a file under the sandbox root first and fall back to the real
 * machine when it is absent or unusable. The actions are held back for development: a module
 * request is only recorded, a sandboxed reboot signals a test's own init, and the loopback of the
 * host is left alone. The functions keep no state between calls, so changed files count at the
 * next one.
 */
#include "vo/device/device.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vo/core/log.h"
#include "vo/core/lstream.h"
#include "vo/core/sys.h"

namespace vo {

namespace {

// Appends one line to a file under the root (created 0644).
bool appendLine(const std::string& path, const std::string& line) {
    std::string p = sysPath(path);
    // O_NOFOLLOW refuses a symbolic link in the last component, so the line cannot end up in a
    // file elsewhere.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        lstream(TOPIC_PLATFORM, LOG_WARN) << "cannot record in " << p << ": " << strerror(errno);
        return false;
    }
    // Line and newline go out in one append, so lines of several writers do not mix; a short write
    // counts as failure.
    std::string l = line + "\n";
    ssize_t n = write(fd, l.data(), l.size());
    close(fd);
    return n == ssize_t(l.size());
}

// MemFree of a meminfo text, in kB; false when absent.
bool memFree(const std::string& text, u32& kb) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "MemFree:") != 0) continue;
        unsigned long long v = strtoull(line.c_str() + 8, nullptr, 10);
        // Held at the 32-bit maximum, since a plain cast would turn a huge value into a small one
        // and look like low memory.
        kb = v > 0xffffffffull ? 0xffffffffu : u32(v);
        return true;
    }
    return false;
}

// Takes a path of the machine as it is, without sysPath. A file that cannot be opened gives "",
// which both parsers here take as no answer.
std::string slurp(const std::string& machinePath) {
    std::ifstream f(machinePath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

// ---------------------------------------------------------------- machine

u32 getFreeMemory() {
    u32 kb = 0;
    if (isSandboxed()) {
        // <root>/proc/meminfo is the test's stand-in (sysPath keeps /proc).
        std::string over = sysRoot() + "/proc/meminfo";
        // Needs a usable MemFree line, not just the file; otherwise the real /proc/meminfo
        // decides, and if that fails too the caller gets FREE_MEMORY_UNKNOWN rather than 0.
        if (access(over.c_str(), R_OK) == 0 && memFree(slurp(over), kb)) return kb;
    }
    if (memFree(slurp("/proc/meminfo"), kb)) return kb;
    return FREE_MEMORY_UNKNOWN;
}

namespace {
// "0-3,5,7-8" -> 7; 0 when malformed.
u32 countCpuList(const std::string& s) {
    u32 n = 0;
    const char* p = s.c_str();
    while (*p && *p != '\n') {
        char* end;
        unsigned long a = strtoul(p, &end, 10);
        if (end == p) return 0;
        unsigned long b = a;
        p = end;
        if (*p == '-') {
            b = strtoul(p + 1, &end, 10);
            // Both a missing end ("3-") and a reversed range ("5-2") make the whole list
            // malformed; the latter would wrap the unsigned count below.
            if (end == p + 1 || b < a) return 0;
            p = end;
        }
        n += u32(b - a + 1);
        if (*p == ',') p++;
        else if (*p && *p != '\n') return 0;
    }
    return n;
}
}  // namespace

u32 getCpuCount() {
    if (isSandboxed()) {
        std::string over = sysRoot() + "/sys/devices/system/cpu/online";
        if (access(over.c_str(), R_OK) == 0) {
            // An empty or malformed list counts 0 and falls through to the system's own figure, so
            // the result is at least 1.
            u32 n = countCpuList(slurp(over));
            if (n) return n;
        }
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? u32(n) : 1;
}

bool hasPackage(const std::string& name) {
    std::string text;
    if (name.empty() || !readFile(sysPath("/var/pckg/installed"), text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        // The whole trimmed line must match: "  option " is found as "option", but "wire" does not
        // match "wireless".
        if (a != std::string::npos && line.substr(a, b - a + 1) == name) return true;
    }
    return false;
}

bool hasOptionPackage() { return hasPackage("option"); }

std::string getPackageArch() {
    struct utsname u;
    if (uname(&u) != 0) return "unknown";
    return u.machine;
}

int insmod(const std::string& path, const std::string& args) {
    // Modules of the device are never loaded on a development machine:
    // the request is recorded for the tests to see.
    appendLine(sysPath("/ram/insmod.log"), "insmod " + path + (args.empty() ? "" : " " + args));
    return 0;
}

void requestReboot() {
    if (!isSandboxed()) {
        appendLine(sysPath("/ram/reboot.log"), "reboot");
        kill(1, SIGINT);
        return;
    }
    // Recorded before the pid is looked up, so the request shows even when there is no init to
    // signal.
    appendLine(sysPath("/ram/reboot.log"), "reboot");
    std::string text;
    if (!readFile(sysPath("/run/init.pid"), text)) return;
    char* end;
    long pid = strtol(text.c_str(), &end, 10);
    // Also turns away 0 and negative numbers, which kill would take as process groups.
    if (end == text.c_str() || pid <= 1) return;  // never the real init
    kill(pid_t(pid), SIGINT);
}

bool setupLoopback() {
    const char* ns = getenv("VO_NETNS");
    if (isSandboxed() && !(ns && strcmp(ns, "1") == 0)) return true;  // host's lo: leave it
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        logErrno(TOPIC_DEVICE, "socket error\n");
        return false;
    }
    bool ok = true;
    // A failed step is logged and clears ok, but the later ones still run, so one refusal does not
    // leave the rest of the interface unset.
    auto setAddr = [&](unsigned long req, const char* name, const char* addr) {
        ifreq ifr{};
        // The structure is zeroed and one byte is held back, so the name stays terminated.
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sin->sin_addr);
        if (ioctl(s, req, &ifr) != 0) {
            logErrno(TOPIC_DEVICE, name);
            ok = false;
        }
    };
    setAddr(SIOCSIFADDR, "SIOCSIFADDR", "127.0.0.1");
    setAddr(SIOCSIFDSTADDR, "SIOCSIFDSTADDR", "0.0.0.0");
    setAddr(SIOCSIFBRDADDR, "SIOCSIFBROADADDR", "127.255.255.255");
    setAddr(SIOCSIFNETMASK, "SIOCSIFNETMASK", "255.0.0.0");
    {
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ifr.ifr_flags = 0x4b;
        // The flags are set after the addresses, in a fresh ifreq because the addresses share a
        // union with flags and MTU.
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
            logErrno(TOPIC_DEVICE, "SIOCSIFFLAGS");
            ok = false;
        }
    }
    {
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ifr.ifr_mtu = 65536;
        if (ioctl(s, SIOCSIFMTU, &ifr) != 0) {
            logErrno(TOPIC_DEVICE, "SIOCSIFMTU");
            ok = false;
        }
    }
    close(s);
    return ok;
}

}  // namespace vo
