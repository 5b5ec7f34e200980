#include "vo/core/userfile.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "vo/core/sys.h"

namespace vo {

namespace {

constexpr int MAX_LINKS = 40;
constexpr size_t MAX_COMPONENT = 255;

bool under(const std::string& p, const std::string& dir) {
    return !dir.empty() && p.compare(0, dir.size(), dir) == 0 &&
           (p.size() == dir.size() || p[dir.size()] == '/');
}

// The canonical form of a system path that may not exist (then as given).
std::string canonicalOr(const std::string& sysp) {
    char buf[PATH_MAX];
    if (realpath(sysp.c_str(), buf)) return buf;
    return sysp;
}

// Splits at '/', dropping empty components.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool allowed(const std::string& p, const std::string& root) {
    if (under(p, root)) return true;
    if (under(p, canonicalOr(sysPath("/flash/rw/disk")))) return true;
    // Each folder of /ram/disks is a disk root; /ram/disks itself is not.
    std::string disks = canonicalOr(sysPath("/ram/disks"));
    if (!under(p, disks) || p.size() <= disks.size() + 1) return false;
    return true;
}

}  // namespace

std::string userRootPath() { return canonicalOr(sysPath(USER_ROOT)); }

std::string lookupUserFile(const std::string& name) {
    if (name.empty() || name.size() > MAX_USER_NAME || name.find('\0') != std::string::npos)
        return "";
    std::deque<std::string> todo;
    for (std::string& c : split(name)) {
        if (c == "." || c == ".." || c.size() > MAX_COMPONENT) return "";
        todo.push_back(std::move(c));
    }
    const std::string root = userRootPath();
    std::string cur = root;
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        // "." and ".." only come from link targets here.
        if (c == ".") continue;
        if (c == "..") {
            size_t slash = cur.rfind('/');
            cur = slash == std::string::npos ? "" : cur.substr(0, slash);
            continue;
        }
        std::string next = cur + "/" + c;
        if (next.size() >= PATH_MAX) return "";
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return "";  // not a folder, no access, ...
            // Not there (yet): the rest is taken as it is, which is only
            // sound when nothing in it could climb back out.
            cur = next;
            for (const std::string& rest : todo) {
                if (rest == "." || rest == "..") return "";
                cur += "/" + rest;
            }
            todo.clear();
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MAX_LINKS) return "";
            char buf[PATH_MAX];
            ssize_t n = readlink(next.c_str(), buf, sizeof buf - 1);
            if (n <= 0) return "";
            std::string target(buf, size_t(n));
            if (target[0] == '/') cur = "";
            std::vector<std::string> parts = split(target);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        cur = next;
    }
    if (cur.empty()) cur = "/";
    if (cur.size() >= PATH_MAX || !allowed(cur, root)) return "";
    return cur;
}

}  // namespace vo
