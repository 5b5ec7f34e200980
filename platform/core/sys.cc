/*
 * Places absolute paths under an optional root directory named by VO_ROOT, and offers file helpers
 * built on that mapping plus hex and base64 conversion. The file helpers pass a path through
 * sysPath just before it reaches the operating system, so callers give and get back names without
 * the root. The root itself lives in statics inside sysRoot and is checked against the environment
 * on each call. The text functions use none of this state.
 */
#include "vo/core/sys.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vo/core/lstream.h"

namespace vo {

// ---------------------------------------------------------------- root

namespace {

// Null, "" and "/" all become the empty string, which means no root. "/tmp/vo.abc/" becomes
// "/tmp/vo.abc", so that putting it before "/x" gives no double slash.
std::string normaliseRoot(const char* e) {
    std::string r = e ? e : "";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

// The match must end at a slash or at the end of p: "/sys/class" is below "/sys", "/system" is
// not. A p shorter than dir already fails the compare, so p[n] is not read past the end.
bool startsWithDir(const std::string& p, const char* dir) {
    size_t n = strlen(dir);
    return p.compare(0, n, dir) == 0 && (p.size() == n || p[n] == '/');
}

// Paths that stay the machine's own under any root.
bool exempt(const std::string& p) {
    static const char* const files[] = {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom",
                                        "/dev/tty", "/dev/full"};
    // Device files match by their full name only, so "/dev/log3" still moves under the root.
    for (const char* f : files)
        if (p == f) return true;
    return startsWithDir(p, "/proc") || startsWithDir(p, "/sys");
}

}  // namespace

// The reference points at a static string: a later call made after VO_ROOT has changed alters what
// an earlier caller sees through it.
const std::string& sysRoot() {
    // Re-read each time so that tests may change VO_ROOT; the value is
    // cached while it stays the same.
    static std::string raw, root;
    const char* e = getenv("VO_ROOT");
    std::string now = e ? e : "";
    // Compares the text as given, not the normalised root, since a value with a trailing slash
    // would otherwise look changed on each call.
    if (now != raw) {
        raw = now;
        root = normaliseRoot(e);
    }
    return root;
}

bool isSandboxed() { return !sysRoot().empty(); }

std::string sysPath(const std::string& p) {
    const std::string& root = sysRoot();
    if (root.empty() || p.empty() || p[0] != '/' || exempt(p)) return p;
    // Already placed under the root: leave it (sysPath is idempotent).
    if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/'))
        return p;
    return root + p;
}

// ---------------------------------------------------------------- files

bool readFile(const std::string& path, std::string& out) {
    int fd = open(sysPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Cleared only once the file is open, so a failed open leaves out untouched, while a later
    // read error leaves the bytes read so far.
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal arrived before any data did; nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return true;
}

// The old content goes at open, before the first write, so a failure part-way leaves a shortened
// file. Parent folders are not created, and empty data gives an empty file.
bool writeFile(const std::string& path, const std::string& data) {
    int fd = open(sysPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        // write may take fewer bytes than offered, so the next round goes on from where it
        // stopped.
        off += size_t(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return close(fd) == 0;
}

bool fileExists(const std::string& path, int mode) { return access(sysPath(path).c_str(), mode) == 0; }

bool makeDirs(const std::string& path, int mode) {
    std::string p = sysPath(path);
    if (p.empty()) return false;
    // Starts at 1 to skip the leading slash. "/rw/a" without a root tries "/rw" at the second
    // slash, then "/rw/a" at the end of the string.
    for (size_t i = 1; i <= p.size(); i++) {
        if (i < p.size() && p[i] != '/') continue;
        std::string part = p.substr(0, i);
        if (mkdir(part.c_str(), mode_t(mode)) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also what mkdir gives when a plain file has the name, so the final path is checked
    // to be a folder.
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Walks two names side by side: machine is the path for system calls, shown is the one the caller
// sees. A folder that can't be opened adds nothing.
void lsdirInto(const std::string& machine, const std::string& shown, bool files, bool dirs,
               std::vector<std::string>& out) {
    DIR* d = opendir(machine.c_str());
    if (!d) return;
    // The entries are gathered and the folder closed before going deeper, so nesting does not hold
    // one descriptor per level.
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        std::string m = machine + "/" + e->d_name;
        // lstat does not follow links: a link to a folder counts as a file and is not entered,
        // which also keeps link loops from recursing.
        if (lstat(m.c_str(), &st) != 0) continue;
        entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
    }
    closedir(d);
    for (const auto& [name, isDir] : entries) {
        std::string s = shown + "/" + name;
        if (isDir) {
            if (dirs) out.push_back(s);
            // Goes down even when folders are not wanted, because files below them may be.
            lsdirInto(machine + "/" + name, s, files, dirs, out);
        } else if (files) {
            out.push_back(s);
        }
    }
}

}  // namespace

std::vector<std::string> lsdir(const std::string& path, bool files, bool dirs) {
    std::vector<std::string> out;
    std::string shown = path;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    // For "/" the shown prefix is empty, so entries read "/x" and not "//x".
    lsdirInto(sysPath(shown), shown == "/" ? "" : shown, files, dirs, out);
    return out;
}

// An absolute name ignores dirs. Otherwise the first folder that has the name wins, and the result
// comes without the root.
std::string findFile(const std::string& name, const std::vector<std::string>& dirs) {
    if (name.empty()) return "";
    if (name[0] == '/') return fileExists(name) ? name : "";
    for (const auto& d : dirs) {
        std::string p = d.empty() || d.back() == '/' ? d + name : d + "/" + name;
        if (fileExists(p)) return p;
    }
    return "";
}

// ---------------------------------------------------------------- text

std::string u2hex(u32 v) {
    char b[12];
    snprintf(b, sizeof b, "%x", unsigned(v));
    return b;
}

std::string hexdump(const void* data, size_t len, u32 flags) {
    const u8* b = static_cast<const u8*>(data);
    static const char* hx = "0123456789abcdef";
    std::string o;
    if (flags & 0x20000000) {
        o.reserve(len * 2);
        for (size_t i = 0; i < len; i++) {
            o += hx[b[i] >> 4];
            o += hx[b[i] & 15];
        }
        return o;
    }
    // "0000: 4d 32 01 00 ...  M2.."  16 bytes a line.
    char t[24];
    for (size_t off = 0; off < len; off += 16) {
        snprintf(t, sizeof t, "%04zx:", off);
        o += t;
        size_t n = std::min<size_t>(16, len - off);
        for (size_t i = 0; i < 16; i++) {
            if (i < n) {
                o += ' ';
                o += hx[b[off + i] >> 4];
                o += hx[b[off + i] & 15];
            } else {
                // Three blanks stand for each missing byte, so the text column of a short last
                // line stays aligned.
                o += "   ";
            }
        }
        o += "  ";
        for (size_t i = 0; i < n; i++) {
            u8 c = b[off + i];
            o += (c >= 0x20 && c < 0x7f) ? char(c) : '.';
        }
        o += '\n';
    }
    return o;
}

std::string hexdump(const bytes& b, u32 flags) { return hexdump(b.data(), b.size(), flags); }

namespace {
const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const void* data, size_t len) {
    const u8* b = static_cast<const u8*>(data);
    std::string o;
    o.reserve((len + 2) / 3 * 4);
    for (size_t i = 0; i < len; i += 3) {
        // "fo" gives v = 0x666f00, whose six-bit groups 25, 38 and 60 are "Zm8"; the fourth has no
        // input byte behind it and becomes "=".
        u32 v = u32(b[i]) << 16;
        if (i + 1 < len) v |= u32(b[i + 1]) << 8;
        if (i + 2 < len) v |= b[i + 2];
        o += B64[(v >> 18) & 63];
        o += B64[(v >> 12) & 63];
        o += i + 1 < len ? B64[(v >> 6) & 63] : '=';
        o += i + 2 < len ? B64[v & 63] : '=';
    }
    return o;
}

std::string base64Encode(const std::string& s) { return base64Encode(s.data(), s.size()); }

bool base64Decode(const std::string& in, bytes& out) {
    out.clear();
    std::string s;
    s.reserve(in.size());
    for (char c : in)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') s += c;
    if (s.size() % 4) return false;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 4) {
        bool last = i + 4 == s.size();
        int a = val(s[i]), b = val(s[i + 1]);
        // -2 marks padding, accepted only in the last group; elsewhere "=" goes through val and
        // yields -1, a bad character.
        int c = s[i + 2] == '=' && last ? -2 : val(s[i + 2]);
        int d = s[i + 3] == '=' && last ? -2 : val(s[i + 3]);
        // Padding in third place needs padding in fourth place too, so "Zm=v" is refused. A
        // failure also drops the groups decoded before it.
        if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) {
            out.clear();
            return false;
        }
        u32 v = (u32(a) << 18) | (u32(b) << 12) | (u32(c < 0 ? 0 : c) << 6) | u32(d < 0 ? 0 : d);
        // "Zg==" has a = 25 and b = 32, so v is 0x660000 and just the top byte, "f", is stored.
        out.push_back(u8(v >> 16));
        if (c >= 0) out.push_back(u8(v >> 8));
        if (d >= 0) out.push_back(u8(v));
    }
    return true;
}

}  // namespace vo
