// System paths under the sandbox root, file helpers and text helpers.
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

#include "vo/core/types.h"

namespace vo {

// The root folder ("" when not sandboxed).
const std::string& sysRoot();
bool isSandboxed();
std::string sysPath(const std::string& absPath);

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
// The entries below the folder `path` (a system path), recursively: with
// `files` every entry that is not a folder (links included, whatever they
// point at), with `dirs` every folder; each as `path` + "/" + the names
// below it, in no particular order.  Links to folders are listed as
// files and never followed.  Empty when `path` is no folder.
std::vector<std::string> lsdir(const std::string& path, bool files, bool dirs);

// ---- text helpers ----
// Hex dump.  flags 0x20000000: plain lower-case hex without separators.
std::string hexdump(const void* data, size_t len, u32 flags = 0);
std::string hexdump(const bytes& b, u32 flags = 0);
// The number in lower-case hexadecimal, no prefix, no leading zeros ("0"
// for zero): 255 -> "ff".
std::string u2hex(u32 v);
std::string base64Encode(const void* data, size_t len);
std::string base64Encode(const std::string& s);
// false on malformed input.
bool base64Decode(const std::string& in, bytes& out);

}  // namespace vo
