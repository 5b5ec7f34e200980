// File operations on paths that came from users (lookupUserFile results):
// opening without following links, copying, deleting trees, and the rules
// that mark files as sensitive.
//
// Every path here is a system path (sysPath is applied, see sys.h) and is
// expected to be canonical: lookupUserFile() resolved every link already,
// so these helpers refuse to meet a link anywhere on the way instead of
// following one that appeared since (a swapped folder, a planted link).
#pragma once

#include <sys/types.h>

#include <string>

namespace vo {

// ---- opening ----
// open(2) of a canonical path that refuses a symbolic link in any of its
// components, the last one included (ELOOP); flags and mode as for open.
// -1 with errno set on failure.  Uses openat2(RESOLVE_NO_SYMLINKS) where
// the kernel has it, else O_NOFOLLOW on the last component.
int openNoLinks(const std::string& path, int flags, mode_t mode = 0);

// Opens the folder that holds `path` (O_PATH | O_DIRECTORY, no links on
// the way) and gives the last component in `leaf`; -1 when the path has
// no folder part or the folder does not open.
int openParent(const std::string& path, std::string& leaf);

// Opens a regular file for reading or writing (O_RDONLY / O_WRONLY in
// flags; O_NONBLOCK and O_CLOEXEC are added): no links on the way, and
// anything but a regular file (a FIFO, a device, a folder) is refused with
// errno EINVAL.  -1 on failure.
int openRegular(const std::string& path, int flags);

// rename(2) that never replaces: fails with EEXIST when `to` exists (any
// kind of file, a dangling link too).  Both folders are opened without
// links on the way.  0, or -1 with errno set.
int renameNoReplace(const std::string& from, const std::string& to);

// ---- copying and deleting ----
// Copies the regular file `from` to the new file `to`, which is created
// exclusively (an existing `to` is never touched) with from's permission
// bits.  A failed copy removes the partial `to`.  Links are followed on
// neither side.
bool copyFile(const std::string& from, const std::string& to);

// Removes a file, a link (never what it points to) or a folder with
// everything below it.  The walk never follows a link and never crosses
// into another mounted file system (a mount below the folder makes the
// removal fail, with the mounted files left alone).  false when anything
// could not be removed.
bool deleteNode(const std::string& path);

// ---- sensitive files ----
// The rules: a text file, one rule per line, "#" lines and blank lines
// skipped.  A rule is a system path pattern; "*", "?" and "[...]" match as
// in the shell except that they also match "/" (so "/flash/rw/user/*.backup"
// covers every folder below the user root).  A rule ending in "/" names a
// folder: the folder and everything below it.  Rules are read under the
// sandbox root (sysPath) and matched against canonical paths.  Without the
// file no file is sensitive.  The file is read again when it changes.
constexpr const char* SENSITIVE_RULES = "/vorn/etc/sensitive_files";  // sysPath()

// Whether the canonical path matches a rule.
bool isSensitiveFile(const std::string& path);

// Whether the path or anything below it (a folder walked without following
// links) is sensitive.
bool holdsSensitiveFile(const std::string& path);

}  // namespace vo
