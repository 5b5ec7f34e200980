#include "vo/core/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vo/core/sys.h"

namespace vo {

namespace {

// Whether the kernel has openat2 (unknown until the first call).
int g_openat2 = -1;

int openViaOpenat2(const std::string& p, int flags, mode_t mode) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = u64(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? u64(mode) : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return int(syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how));
}

}  // namespace

int openNoLinks(const std::string& path, int flags, mode_t mode) {
    const std::string p = sysPath(path);
    if (p.empty() || p[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    if (g_openat2 != 0) {
        int fd;
        do {
            fd = openViaOpenat2(p, flags, mode);
        } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
        if (fd >= 0 || errno != ENOSYS) {
            g_openat2 = 1;
            return fd;
        }
        g_openat2 = 0;
    }
    // Without openat2 only the last component can be held to not being a
    // link; the path came canonical from lookupUserFile.
    return open(p.c_str(), flags | O_NOFOLLOW, mode);
}

int openParent(const std::string& path, std::string& leaf) {
    const std::string p = sysPath(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash + 1 >= p.size()) {
        errno = EINVAL;
        return -1;
    }
    leaf = p.substr(slash + 1);
    if (leaf == "." || leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    return openNoLinks(slash == 0 ? "/" : p.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openRegular(const std::string& path, int flags) {
    int fd = openNoLinks(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int renameNoReplace(const std::string& from, const std::string& to) {
    std::string a, b;
    int fa = openParent(from, a);
    if (fa < 0) return -1;
    int fb = openParent(to, b);
    if (fb < 0) {
        int e = errno;
        close(fa);
        errno = e;
        return -1;
    }
    int r = renameat2(fa, a.c_str(), fb, b.c_str(), RENAME_NOREPLACE);
    int e = errno;
    close(fa);
    close(fb);
    errno = e;
    return r;
}

bool copyFile(const std::string& from, const std::string& to) {
    int in = openRegular(from, O_RDONLY);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return false;
    }
    std::string leaf;
    int dir = openParent(to, leaf);
    if (dir < 0) {
        close(in);
        return false;
    }
    // O_PATH descriptors cannot create files; the folder itself is opened
    // for that, still without links.
    int wdir = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    if (wdir < 0) {
        close(in);
        return false;
    }
    int out = openat(wdir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     st.st_mode & 07777);
    if (out < 0) {
        close(wdir);
        close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (close(out) != 0) ok = false;
    if (!ok) unlinkat(wdir, leaf.c_str(), 0);
    close(wdir);
    close(in);
    return ok;
}

namespace {

int removeOne(const char* p, const struct stat*, int type, struct FTW*) {
    int r = (type == FTW_DP) ? rmdir(p) : unlink(p);
    // Keep walking: every removable entry goes, the failure is reported.
    if (r != 0) return 1;
    return 0;
}

}  // namespace

bool deleteNode(const std::string& path) {
    const std::string p = sysPath(path);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlink(p.c_str()) == 0;
    // FTW_DEPTH: contents before their folder; FTW_PHYS: links are entries,
    // never followed; FTW_MOUNT: nothing of another file system is touched.
    int r = nftw(p.c_str(), removeOne, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return r == 0 && lstat(p.c_str(), &st) != 0;
}

// ---- sensitive files ----

namespace {

struct Rule {
    std::string pattern;  // canonical, fnmatch without FNM_PATHNAME
    bool folder = false;  // the folder and everything below it
};

struct Rules {
    bool loaded = false;
    std::string file;  // the rules file these came from
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {};
    std::vector<Rule> rules;
};

Rules& rules() {
    static Rules r;
    return r;
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?[\\") != std::string::npos; }

// The rule under the sandbox root, its fixed leading folders resolved as
// lookupUserFile resolves paths, so that both sides compare canonically.
std::string canonicalRule(const std::string& text) {
    std::string p = sysPath(text);
    // The longest leading part without wildcards that names an existing
    // folder or file.
    size_t cut = p.size();
    size_t wc = p.find_first_of("*?[\\");
    if (wc != std::string::npos) {
        size_t slash = p.rfind('/', wc);
        cut = slash == std::string::npos ? 0 : slash;
    }
    while (cut > 0) {
        std::string head = p.substr(0, cut);
        char buf[PATH_MAX];
        if (realpath(head.c_str(), buf)) return std::string(buf) + p.substr(cut);
        size_t slash = head.rfind('/');
        if (slash == std::string::npos) break;
        cut = slash;
    }
    return p;
}

void loadRules() {
    Rules& r = rules();
    const std::string file = sysPath(SENSITIVE_RULES);
    struct stat st;
    bool present = stat(file.c_str(), &st) == 0;
    if (r.loaded && r.file == file) {
        if (!present && r.size < 0) return;
        if (present && r.dev == st.st_dev && r.ino == st.st_ino && r.size == st.st_size &&
            r.mtime.tv_sec == st.st_mtim.tv_sec && r.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return;
    }
    r = Rules();
    r.loaded = true;
    r.file = file;
    if (!present) return;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    r.size = st.st_size;
    r.mtime = st.st_mtim;
    std::string text;
    if (!readFile(file, text)) return;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string line = text.substr(i, j - i);
        i = j + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        size_t k = line.find_first_not_of(" \t");
        if (k == std::string::npos || line[k] == '#') continue;
        line = line.substr(k);
        if (line[0] != '/') continue;  // only system paths
        Rule rule;
        if (line.size() > 1 && line.back() == '/') {
            rule.folder = true;
            line.pop_back();
        }
        rule.pattern = canonicalRule(line);
        r.rules.push_back(std::move(rule));
    }
}

bool matches(const Rule& rule, const std::string& p) {
    if (!hasWildcard(rule.pattern)) {
        if (p == rule.pattern) return true;
        return rule.folder && p.size() > rule.pattern.size() &&
               p.compare(0, rule.pattern.size(), rule.pattern) == 0 && p[rule.pattern.size()] == '/';
    }
    if (fnmatch(rule.pattern.c_str(), p.c_str(), 0) == 0) return true;
    if (!rule.folder) return false;
    // Below a folder the pattern names: some leading part of p matches.
    for (size_t s = p.find('/', 1); s != std::string::npos; s = p.find('/', s + 1))
        if (fnmatch(rule.pattern.c_str(), p.substr(0, s).c_str(), 0) == 0) return true;
    return false;
}

// p: a path already placed under the root; the rules already loaded.
bool matchesAny(const std::string& p) {
    for (const Rule& rule : rules().rules)
        if (matches(rule, p)) return true;
    return false;
}

bool g_walkFound = false;

int checkOne(const char* p, const struct stat*, int, struct FTW*) {
    if (matchesAny(p)) {
        g_walkFound = true;
        return 1;  // stop the walk
    }
    return 0;
}

}  // namespace

bool isSensitiveFile(const std::string& path) {
    loadRules();
    if (rules().rules.empty()) return false;
    return matchesAny(sysPath(path));
}

bool holdsSensitiveFile(const std::string& path) {
    loadRules();
    if (rules().rules.empty()) return false;
    const std::string p = sysPath(path);
    if (matchesAny(p)) return true;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    g_walkFound = false;
    int r = nftw(p.c_str(), checkOne, 32, FTW_PHYS);
    // A walk that could not be made is taken as holding one: the caller
    // refuses rather than deleting what it could not look at.
    return g_walkFound || r != 0;
}

}  // namespace vo
