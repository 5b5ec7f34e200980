// System paths under the sandbox root and the device facilities that a
// development machine lacks.
//
// Every absolute system path ("/vorn/...", "/ram/...", "/rw/...",
// "/flash/...", "/var/...", "/dev/log%d", device nodes) goes through
// sysPath(), which places it under the root folder named by VO_ROOT (unset
// or empty: "/").  /dev/null, /dev/zero, /dev/random, /dev/urandom, /proc
// and /sys are never moved.  Started programs inherit VO_ROOT.  sysPath is
// idempotent (a path already under the root is returned as it is), and every
// helper below that takes a path applies it, so passing sysPath("/vorn/...")
// or the bare system path gives the same result.  VO_ROOT is read on every
// call.
#pragma once

#include <string>
#include <vector>

#include "vo/types.h"

namespace vo {

// The root folder ("" when not sandboxed).
const std::string& sysRoot();
bool isSandboxed();
std::string sysPath(const std::string& absPath);

// ---- memory, processors, packages ----
// Free memory in kB: MemFree of <root>/proc/meminfo when that file exists,
// else of /proc/meminfo.
u32 getFreeMemory();
// Online processors: <root>/sys/devices/system/cpu/online when present
// (e.g. "0-3"), else sysconf.
u32 getCpuCount();
// Installed packages, one name per line in <root>/var/pckg/installed.
bool hasPackage(const std::string& name);
bool hasOptionPackage();  // hasPackage("option")
std::string getPackageArch();

// ---- kernel modules, reboot, loopback ----
// Appends "insmod <path>[ <args>]" to <root>/ram/insmod.log and returns 0.
// Never loads a module: this userland runs on development machines only.
int insmod(const std::string& path, const std::string& args = "");
// Asks the device to reboot: appends "reboot" to <root>/ram/reboot.log;
// then, not sandboxed, SIGINT to process 1 (the device's init); sandboxed,
// SIGINT to the pid in <root>/run/init.pid when present and above 1, never
// to process 1.
void requestReboot();
// Brings up lo (only when not sandboxed, or when VO_NETNS=1 says the
// process runs in a network namespace of its own).  true on success and
// when skipped; each failed ioctl is reported with perror and its name.
bool setupLoopback();

// ---- files ----
// The system path dir/name of the first dir (system paths) holding `name`
// ("" if none); an absolute name is only checked.
std::string findFile(const std::string& name, const std::vector<std::string>& dirs);
// Writes data to a system path (created 0644, truncated, not following a
// final symlink).  false on failure.
bool writeFile(const std::string& path, const std::string& data);
bool readFile(const std::string& path, std::string& out);
// mode 0: exists at all.
bool fileExists(const std::string& path, int mode = 0);
// Creates the folder and its parents (system path).
bool makeDirs(const std::string& path, int mode = 0755);

// ---- text helpers ----
// Hex dump.  flags 0x20000000: plain lower-case hex without separators.
std::string hexdump(const void* data, size_t len, u32 flags = 0);
std::string hexdump(const bytes& b, u32 flags = 0);
std::string base64Encode(const void* data, size_t len);
std::string base64Encode(const std::string& s);
// false on malformed input.
bool base64Decode(const std::string& in, bytes& out);

}  // namespace vo
