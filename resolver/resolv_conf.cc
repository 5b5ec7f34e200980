/*
 * Renders the server list as text and swaps it into place on disk. The text is complete before any
 * file is opened, and each later step runs only if the one before it succeeded. Until the rename,
 * a failure costs only the temporary file.
 */
#include "resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "resolver_log.h"
#include "vo/core/sys.h"

std::string resolvConfText(const std::vector<ServerEntry>& servers) {
    std::string t;
    for (const ServerEntry& e : servers) {
        if (!e.ipv4.isAny()) t += "nameserver " + e.ipv4.str() + "\n";
        if (!e.ipv6.isAny()) t += "nameserver " + e.ipv6.str() + "\n";
    }
    return t;
}

namespace {

// errno is saved first, as building the message may change it; callers likewise report before they
// close or unlink.
void failed(const std::string& what, const std::string& path) {
    int e = errno;
    vo::writeLog(RESOLVER_TOPIC, vo::LOG_ERROR, vo::LOG_STDERR,
                 what + " " + path + ": " + std::strerror(e));
}

// write() may take only part of the text, so the loop resumes after the bytes already written.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool writeResolvConf(const std::vector<ServerEntry>& servers) {
    const std::string path = vo::sysPath("/rw/resolv.conf");
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string tmp = path + ".new";
    const std::string text = resolvConfText(servers);
    if (!vo::fileExists(dir)) vo::makeDirs(dir);

    // Truncation discards what an interrupted run left behind, and a symbolic link at this name
    // makes the open fail.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        failed("cannot create", tmp);
        return false;
    }
    // The umask can narrow the mode given to open(), and an existing file keeps its own, so it is
    // set again.
    if (fchmod(fd, 0644) != 0 || !writeAll(fd, text) || fsync(fd) != 0) {
        failed("cannot write", tmp);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        failed("cannot replace", path);
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself survives a power cut once the folder is synced.
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here does not change the result.
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return true;
}
