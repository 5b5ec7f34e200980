// The device facilities that a development machine lacks: free memory,
// processors, installed packages, kernel modules, reboot and the loopback
// interface.  Sandboxed (VO_ROOT set), each reads its stand-in file under
// the root or records what it was asked in a file there.
#pragma once

#include <string>

#include "vo/core/types.h"

namespace vo {

// ---- memory, processors, packages ----
// Free memory in kB: MemFree of <root>/proc/meminfo when that file exists,
// else of /proc/meminfo; FREE_MEMORY_UNKNOWN when neither can be read (out
// of descriptors, say), which is no reading of 0.
constexpr u32 FREE_MEMORY_UNKNOWN = 0xffffffff;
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
// when skipped; each failed ioctl is reported in perror()'s form with its
// name (vo::logErrno, topic TOPIC_DEVICE), and the next one is tried; when
// the socket cannot be made, "socket error\n" is reported so.
bool setupLoopback();

}  // namespace vo
