// The inotify watches of the file list, one per folder, counted.
//
// The kernel gives one watch descriptor per folder (per inode) and inotify
// instance: adding a watch for a folder that is already watched returns the
// same descriptor.  Entries of the list come and go in overlapping
// generations (a refresh builds the new list before it drops the old one,
// a rescan makes duplicates it drops at once), so a watch is only removed
// when the last entry that holds it lets it go.
#pragma once

#include <string>
#include <unordered_map>

#include "vo/core/types.h"

namespace docshelf {

// The mask of every watch: modify, attrib, moved from/to, create, delete,
// delete self, move self.
constexpr vo::u32 WATCH_MASK = 0xfc6;

class Watches {
public:
    // fd: the inotify instance (-1: none, nothing is watched).
    explicit Watches(int fd = -1) : fd_(fd) {}
    void setFd(int fd) { fd_ = fd; }
    int fd() const { return fd_; }

    // Watches the folder and counts one more holder of its watch; the
    // descriptor, or -1 when none could be added (logged, e.g. ENOSPC when
    // the user's watch limit is reached).
    int hold(const std::string& path);
    // One holder less; the watch is removed with its last holder.
    void release(int wd);

    // Watches held, and the holders of one.
    size_t size() const { return counts_.size(); }
    vo::u32 holders(int wd) const;

private:
    int fd_;
    std::unordered_map<int, vo::u32> counts_;
};

}  // namespace docshelf
