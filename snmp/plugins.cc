// MIB plug-ins: shared objects under /vorn/lib/snmp and its folders, each
// with an `extern "C" void autorun()` that registers what the plug-in
// brings (MIB branches, notification makers, sources).
//
// A plug-in runs inside the agent, so only files that only root or the
// agent's own user could have put there are loaded: the file and its
// folder must be owned by one of them and writable by nobody else.  An
// entry that fails a check is skipped with a line saying why; the scan
// goes on with the next one.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "snmplooper.h"
#include "vo/core/dirs.h"
#include "vo/core/sys.h"

namespace {

bool endsWith(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Why a file or folder of this owner and mode may not be trusted; null
// when it may.
const char* untrusted(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "not owned by root or the agent's user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return nullptr;
}

}  // namespace

void loadPluginDir(const std::string& directory) {
    std::string dir = vo::sysPath(directory);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    struct stat ds;
    if (fstat(dirfd(d), &ds) != 0) {
        errLine("plugin folder " + dir + " skipped: " + strerror(errno));
        closedir(d);
        return;
    }
    if (const char* why = untrusted(ds)) {
        errLine("plugin folder " + dir + " skipped: " + why);
        closedir(d);
        return;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.' || name.size() <= 3) continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            errLine("plugin " + path + " skipped: " + strerror(errno));
            continue;
        }
        if (!S_ISREG(st.st_mode) || !endsWith(name, ".so")) continue;
        if (const char* why = untrusted(st)) {
            errLine("plugin " + path + " skipped: " + why);
            continue;
        }
        void* h = dlopen(path.c_str(), RTLD_NOW);
        if (!h) {
            const char* err = dlerror();
            errLine("failed dlopen: " + path + ":");
            errLine(err ? err : "");
            continue;
        }
        errLine("plugin loaded: " + path);
        void* sym = dlsym(h, "autorun");
        if (!sym) {
            errLine("plugin " + path + " has no symbol autorun");
            continue;
        }
        reinterpret_cast<void (*)()>(sym)();
    }
    closedir(d);
}

void loadPlugins() {
    std::vector<std::string> dirs = vo::getAllDirs("/vorn/lib/snmp", true);  // sysPath()
    if (dirs.size() > 1) std::swap(dirs.front(), dirs.back());
    for (const std::string& dir : dirs) loadPluginDir(dir);
}
