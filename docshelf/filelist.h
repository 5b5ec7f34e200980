// The file list: the program's loop, serving every file and folder below
// the user root at [72] and following changes on disk through inotify.
//
// Names on the bus are relative to the user root; each is turned into a
// file-system path by lookupUserFile before any file operation, and every
// operation refuses links on the way (vo/core/fileops.h), so nothing
// outside the user root and the disk roots is ever read, written, moved or
// removed.  The scan lists a link only when it leads to a place
// lookupUserFile allows; links that lead outside are left out.
//
// Commands at [72] (the loop itself):
//   CMD_GETALL     batches of at most 10 entries (OBJ_MAX_COUNT 1 to 9: that
//                  many) and at most 0xc000 flattened bytes; the first batch
//                  rescans the disk while nobody listens
//   CMD_GETOBJ     one entry; OBJ_FLAGS bit 0x10000 adds the contents of a
//                  file below 4096 bytes (key 13; a sensitive file only for
//                  a caller with policy bit 0x4000)
//   CMD_SETOBJ     u32 5: move to that folder (0xffffffff: the user root);
//                  string 13: new contents (below 4096 bytes)     policy 0x90
//   CMD_REMOVEOBJ  removes the file or folder tree                policy 0x90
//   subscriptions  change notifications of every entry that changes
// Moves and removals that touch a sensitive file (a folder holding one
// counts) need policy bit 0x4000 too.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "entries.h"
#include "transfer.h"
#include "vo/bus/looper.h"
#include "vo/core/runner.h"
#include "watches.h"

namespace docshelf {

// Ticks between the first change seen and the refresh it causes.
constexpr u32 REFRESH_TICKS = 100;
// The idle limit reported to the loader while nothing holds the program.
constexpr u32 IDLE_TICKS = 1000;
// Budget of the entries of one get-all batch, flattened.
constexpr size_t BATCH_BYTES = 0xc000;
constexpr u32 BATCH_ENTRIES = 10;
// The file-system type of a SquashFS disk.
constexpr unsigned long SQUASHFS_MAGIC_NUMBER = 0x73717368;

class FileList : public vo::Looper {
public:
    FileList();
    ~FileList() override;

    // The steps of the program's start before its loop runs: the inotify
    // instance, the watch on the user root, handler 1, the idle limit.
    void start();

    // ---- bus ----
    message cmdGetAll(const message& req, u32 startId, u32 count) override;
    message cmdGetObj(const message& req, u32 id) override;
    message cmdSetObj(const message& req, u32 id) override;
    message cmdRemoveObj(const message& req, u32 id) override;
    void* onSubscribe(const message& req, bool follow) override;
    void onUnsubscribe(const message& req, void* cookie) override;
    message getObject(u32 id, u32 flags) override;
    u32 getCount() override { return 0xffffffff; }

    // ---- the list ----
    // Adds the entries of the folder `dirName` ("" for the user root, else
    // a full name) and of the folders below it.
    void scanDir(u32 parent, const std::string& dirName);
    // Rebuilds the list from the disk and notifies what changed.
    void refreshFiles();
    // Drains the inotify descriptor and arms the refresh.
    void onInotify(int fd);
    // Tells the loader whether the program may be stopped when idle.
    void updateIdle();
    // "/flash/rw/disk" or "/ram/disks/<name>" (under the sandbox root).
    static bool isDiskRoot(const std::string& path);

    // ---- for tests ----
    const FileEntry* find(u32 id) const;
    const FileEntry* findByName(const std::string& fullName) const;
    size_t size() const { return tree_.size(); }
    u32 listeners() const { return listeners_; }
    bool refreshPending() const { return refreshPending_; }
    Watches& watches() { return watches_; }
    TransferMap& transfers() { return *transfers_; }
    int inotifyFd() const { return inotifyFd_; }

private:
    using Tree = std::map<u32, std::unique_ptr<FileEntry>>;
    enum class Dups { Report, Merge };

    void fullRescan();
    // The entry of the id, rescanning once while nobody listens.
    FileEntry* lookup(u32 id);
    void scanLevel(u32 parent, const std::string& dirName, const std::string& dirPath, Dups dups);
    std::unique_ptr<FileEntry> makeEntry(int dirFd, const std::string& name,
                                         const std::string& full, u32 parent, std::string& path,
                                         struct stat& st);
    message setObject(FileEntry& e, const message& req);
    message moveEntry(FileEntry& e, u32 newParent, bool privileged);
    message writeContents(FileEntry& e, const std::string& value, bool privileged);
    void renameBelow(const std::string& oldName, const std::string& newName);
    void setLeave(u32 ticks);
    // The canonical disk roots, taken at the start of every scan.
    void takeDiskRoots();
    bool diskRoot(const std::string& path) const;

    Tree tree_;
    bool refreshPending_ = false;
    u32 listeners_ = 0;
    int inotifyFd_ = -1;
    Watches watches_;
    int rootWd_ = -1;
    std::unique_ptr<TransferMap> transfers_;
    vo::Timer refreshTimer_;
    bool leaveSent_ = false;
    u32 leaveTicks_ = 0;
    std::string flashDisk_, ramDisks_;
};

}  // namespace docshelf
