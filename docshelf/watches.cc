#include "watches.h"

#include <errno.h>
#include <string.h>
#include <sys/inotify.h>

#include "doclog.h"

namespace docshelf {

int Watches::hold(const std::string& path) {
    if (fd_ < 0) return -1;
    int wd = inotify_add_watch(fd_, path.c_str(), WATCH_MASK | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
        // The folder is still listed; its changes are noticed only through
        // its parent (renames and removals of the folder itself).
        complain("cannot watch " + path + ": " + strerror(errno));
        return -1;
    }
    counts_[wd]++;
    return wd;
}

void Watches::release(int wd) {
    if (wd < 0) return;
    auto it = counts_.find(wd);
    if (it == counts_.end()) return;
    if (--it->second > 0) return;
    counts_.erase(it);
    // EINVAL when the kernel dropped it already (the folder was removed).
    if (fd_ >= 0) inotify_rm_watch(fd_, wd);
}

vo::u32 Watches::holders(int wd) const {
    auto it = counts_.find(wd);
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace docshelf
