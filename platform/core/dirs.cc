/*
 * Lists a folder and its sub-folders, one level deep or down the tree. getAllDirs checks the path
 * and collect walks below it; a path that is no folder gives an empty list.
 */
#include "vo/core/dirs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "vo/core/sys.h"

namespace vo {

namespace {

// lstat keeps links to folders out, so the walk cannot loop through them.
bool isDir(const std::string& sysp) {
    struct stat st;
    return lstat(sysp.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void collect(const std::string& path, bool recursive, int depth, std::vector<std::string>& out) {
    DIR* d = opendir(sysPath(path).c_str());
    if (!d) return;
    std::vector<std::string> subs;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string p = (path == "/" ? "" : path) + "/" + e->d_name;
        if (isDir(sysPath(p))) subs.push_back(p);
    }
    // Closed before descending, so nested levels do not each hold a descriptor open.
    closedir(d);
    for (const std::string& s : subs) {
        out.push_back(s);
        if (recursive && depth < 64) collect(s, true, depth + 1, out);
    }
}

}  // namespace

std::vector<std::string> getAllDirs(const std::string& path, bool recursive) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::vector<std::string> out;
    struct stat st;
    if (p.empty() || stat(sysPath(p).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    out.push_back(p);
    collect(p, recursive, 0, out);
    // Sorting starts at the second entry to keep the folder itself first.
    std::sort(out.begin() + 1, out.end());
    return out;
}

}  // namespace vo
