// User-supplied file names: the one gate between a name that came from
// the bus and the file system.
//
// lookupUserFile(name) maps a name relative to the user root ("a/b.txt",
// "/a/b.txt", "a//b.txt" and "a/b.txt/" are the same name) to the
// canonical path of that file on this machine, or to "" when the name is
// not allowed:
//  - empty, holding a NUL byte, longer than MAX_USER_NAME bytes or with a
//    component longer than 255 bytes;
//  - with a "." or ".." component;
//  - leading, through symbolic links, anywhere but inside the user root or
//    inside a disk root: "/flash/rw/disk" and each "/ram/disks/<name>"
//    (the storage the user root links to).  Every link is followed,
//    including one in the last component, and the place it leads to must
//    stay inside; a link that cannot be resolved (a loop, a dangling last
//    link) refuses the name;
//  - whose canonical path would be too long for the system.
// The name "/" is the user root itself.  Components that do not exist
// (yet) are kept as given, so the result can name a file to create; only
// the existing part is resolved.  Paths are under the sandbox root
// (sysPath) like every system path.  The check is made at the time of the
// call: a caller that opens the result should still refuse to follow a
// final link (O_NOFOLLOW).
#pragma once

#include <string>

namespace vo {

// The user root, the folder the user's names are relative to.
constexpr const char* USER_ROOT = "/flash/rw/user";  // sysPath()
constexpr size_t MAX_USER_NAME = 1024;

std::string lookupUserFile(const std::string& name);

// The canonical user root (sysPath of USER_ROOT, links resolved).
std::string userRootPath();

}  // namespace vo
