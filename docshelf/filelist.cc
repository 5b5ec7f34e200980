/*
 * Keeps a map of the entries below the user root, ordered by id, and answers the bus from it. A
 * scan reads one folder, closes it, puts its entries into tree_ and then descends. Inotify events
 * only arm a timer, whose refresh builds a second map and notifies the ids that differ. While
 * nobody listens, a first get-all batch or an unknown id scans on demand; with listeners the
 * refreshes alone keep the map current. Commands resolve an entry's name to a path again before
 * they touch the disk. start() sets up the descriptor, the root watch and the transfer handler the
 * rest relies on.
 */
#include "filelist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "doclog.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/core/fileops.h"
#include "vo/core/sys.h"
#include "vo/core/userfile.h"

namespace docshelf {

namespace {

constexpr u32 POLICY_CHANGE = 0x90;

// A request that carries no SYS_POLICY is judged by the default, POLICY_ALL.
bool privileged(const message& req) {
    return req.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL) & POLICY_SENSITIVE;
}

// realpath fails for a path that does not exist, such as a disk directory not made yet; the name
// is then kept unresolved.
std::string canonicalOr(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    return p;
}

// The first whitespace-separated word of a store's ".type" file ("" when
// it cannot be read).
std::string storeWord(const std::string& typePath) {
    int fd = vo::openRegular(typePath, O_RDONLY);
    if (fd < 0) return "";
    char buf[256];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return "";
    std::string text(buf, size_t(n));
    size_t b = text.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    size_t e = text.find_first_of(" \t\r\n\v\f", b);
    // For "  userledger store" b is 2 and e is 12, which gives "userledger"; without a blank after
    // the word it runs to the end of what was read.
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Reads up to four bytes from a regular file opened by the caller.
size_t readHead(int fd, unsigned char* head) {
    ssize_t n;
    do {
        n = read(fd, head, 4);
    } while (n < 0 && errno == EINTR);
    // A failed read counts as an empty head, so the size_t never wraps from -1.
    return n < 0 ? 0 : size_t(n);
}

[[noreturn]] void inotifyAssert() {
    complain("docshelf: onInotify: Assertion `len > 0' failed.");
    abort();
}

}  // namespace

FileList::FileList() {
    policies_.set_policy(vo::CMD_SETOBJ, POLICY_CHANGE);
    policies_.set_policy(vo::CMD_REMOVEOBJ, POLICY_CHANGE);
}

FileList::~FileList() {
    // transfers_ is null if start() never ran. The looper holds a plain pointer to the handler, so
    // it is taken out before the object is destroyed.
    if (transfers_) removeHandler(1);
    transfers_.reset();
    refreshTimer_.cancel();
    // Entries hold watches: they go before the watch table.
    tree_.clear();
    watches_.release(rootWd_);
    if (inotifyFd_ >= 0) {
        // Taken out of the runner before the close, because the number of a closed descriptor can
        // be given out again.
        runner()->removeSocket(inotifyFd_);
        close(inotifyFd_);
    }
}

void FileList::start() {
    // onInotify() reads until EAGAIN, so a blocking descriptor would stall the loop there.
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) sayErrno("inotify_init1");
    watches_.setFd(inotifyFd_);
    // A watch can only be put on a folder that exists, so the root is made first.
    if (!vo::fileExists(vo::USER_ROOT)) vo::makeDirs(vo::USER_ROOT);
    rootWd_ = watches_.hold(vo::lookupUserFile("/"));
    if (inotifyFd_ >= 0)
        runner()->addSocket(inotifyFd_, vo::EV_READ, [this](int fd, u32) { onInotify(fd); });
    transfers_ = std::make_unique<TransferMap>();
    transfers_->onBusyChange = [this] { updateIdle(); };
    addHandler(1, transfers_.get());
    transfers_->init();
    updateIdle();
}

// ---- disk roots ----

bool FileList::isDiskRoot(const std::string& path) {
    if (path.empty()) return false;
    if (path == canonicalOr(vo::sysPath("/flash/rw/disk"))) return true;
    // The slash at the end is part of the prefix: "/ram/disks/a" passes, "/ram/disks/" is no
    // longer than the prefix, and "/ram/disks/a/b" has a further slash.
    std::string disks = canonicalOr(vo::sysPath("/ram/disks")) + "/";
    return path.size() > disks.size() && path.compare(0, disks.size(), disks) == 0 &&
           path.find('/', disks.size()) == std::string::npos;
}

void FileList::takeDiskRoots() {
    flashDisk_ = canonicalOr(vo::sysPath("/flash/rw/disk"));
    ramDisks_ = canonicalOr(vo::sysPath("/ram/disks")) + "/";
}

// The test of isDiskRoot() on the cached roots, which saves resolving them for each folder of a
// scan; takeDiskRoots() must have run before.
bool FileList::diskRoot(const std::string& path) const {
    if (path == flashDisk_) return true;
    return path.size() > ramDisks_.size() && path.compare(0, ramDisks_.size(), ramDisks_) == 0 &&
           path.find('/', ramDisks_.size()) == std::string::npos;
}

// ---- scanning ----

void FileList::scanDir(u32 parent, const std::string& dirName) {
    takeDiskRoots();
    std::string path = vo::lookupUserFile(dirName.empty() ? "/" : dirName + "/");
    if (path.empty()) return;
    // The prefix is empty or ends in a slash, so prefix plus name is a full name: "a.b" becomes
    // "a.b/" and then "a.b/notes.txt".
    scanLevel(parent, dirName.empty() ? "" : dirName + "/", path, Dups::Report);
}

namespace {

// An entry made while its folder is read; the folders below are entered
// after the folder is closed.
struct Made {
    std::unique_ptr<FileEntry> e;
    std::string path;  // of folders, links and packages; "" for plain files
};

}  // namespace

void FileList::scanLevel(u32 parent, const std::string& prefix, const std::string& dirPath,
                         Dups dups) {
    int dfd = vo::openNoLinks(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (dfd < 0) return;
    // On success the stream owns dfd and closedir() closes it; on failure it is still ours to
    // close.
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    // What the folder holds is looked at with its descriptor, then it is
    // closed before the folders below are scanned, so a deep tree holds
    // one descriptor at a time.
    std::vector<Made> made;
    struct stat st;
    while (struct dirent* de = readdir(d)) {
        const char* name = de->d_name;
        // Drops "." and ".." along with the hidden names, without which the walk would never end.
        if (name[0] == '.') continue;
        std::string full = prefix + name;
        if (full.size() > vo::MAX_USER_NAME || dirPath.size() + 1 + strlen(name) >= PATH_MAX)
            continue;
        unsigned char type = de->d_type;
        if (type == DT_REG) {
            // The common case in one open: the descriptor's stat is the
            // entry's, and it tells whether a regular file was opened.
            int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                close(fd);
                continue;
            }
            unsigned char head[4];
            size_t n = readHead(fd, head);
            close(fd);
            u32 code = typeOfFile(head, n, name);
            Made m;
            if (code == TYPE_PACKAGE) {
                // Kept for readPackage(), which runs after this folder is closed.
                m.path = dirPath + "/" + name;
                m.e = std::make_unique<PackageFileEntry>(std::move(full), parent);
            } else {
                m.e = std::make_unique<FileEntry>(std::move(full), parent, code);
            }
            m.e->takeStat(st);
            made.push_back(std::move(m));
            continue;
        }
        // Some file systems give no type in readdir. A regular file found this way goes through
        // the general branch below, not the short one above.
        if (type == DT_UNKNOWN) {
            if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR
                                                  : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            if (type == DT_UNKNOWN) continue;
        }
        std::string path;
        if (type == DT_LNK) {
            // Only a link that lookupUserFile allows is followed; one that
            // leads outside, dangles or loops is left out.
            path = vo::lookupUserFile(full);
            // path is where the link leads, so st and the id made from it are the target's. A link
            // to a folder already listed therefore ends as a duplicate below.
            if (path.empty() || lstat(path.c_str(), &st) != 0) continue;
        } else if (type == DT_DIR || type == DT_REG) {
            path = dirPath + "/" + name;
            if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        } else {
            continue;  // devices, pipes, sockets
        }
        Made m;
        if (S_ISDIR(st.st_mode)) {
            struct stat ts;
            std::string typePath = path + "/.type";
            // Only a regular ".type" file makes a store. A store is not KIND_DIR, so the scan does
            // not descend into it.
            bool disk = diskRoot(path);
            if (lstat(typePath.c_str(), &ts) == 0 && S_ISREG(ts.st_mode))
                m.e = std::make_unique<StoreEntry>(std::move(full), parent, watches_, path, disk,
                                                   storeWord(typePath));
            else
                m.e = std::make_unique<DirEntry>(std::move(full), parent, watches_, path, disk);
        } else if (S_ISREG(st.st_mode)) {
            // The open comes after the stat, so device and inode must agree; otherwise the entry
            // would pair one file's size with another's type.
            int fd = vo::openRegular(path, O_RDONLY);
            if (fd < 0) continue;
            struct stat os;
            bool same = fstat(fd, &os) == 0 && os.st_ino == st.st_ino && os.st_dev == st.st_dev;
            unsigned char head[4];
            size_t n = same ? readHead(fd, head) : 0;
            close(fd);
            if (!same) continue;
            std::string shortName = name;
            u32 code = typeOfFile(head, n, shortName);
            if (code == TYPE_PACKAGE)
                m.e = std::make_unique<PackageFileEntry>(std::move(full), parent);
            else
                m.e = std::make_unique<FileEntry>(std::move(full), parent, code);
        } else {
            continue;
        }
        m.e->takeStat(st);
        m.path = std::move(path);
        made.push_back(std::move(m));
    }
    closedir(d);

    for (Made& m : made) {
        FileEntry* e = m.e.get();
        if (e->isPackage()) static_cast<PackageFileEntry*>(e)->readPackage(m.path);
        u32 id = e->id();
        // Ids come from the stat data, so a second hard link, or a link to a listed folder, meets
        // an id already in the tree.
        auto it = tree_.find(id);
        if (it != tree_.end()) {
            FileEntry& other = *it->second;
            const std::string path = m.path.empty() ? dirPath + "/" + e->shortName() : m.path;
            // The same id under the same name is an entry kept from before; under another name it
            // is a real clash and is logged.
            if (dups == Dups::Merge && other.fullName() == e->fullName()) {
                // Already listed: a rescan looks below it all the same.
                if (other.kind() == KIND_DIR && e->kind() == KIND_DIR)
                    scanLevel(id, e->fullName() + "/", path, dups);
                continue;
            }
            std::string otherPath = vo::lookupUserFile(other.fullName());
            say("failed to add " + path + ": id " + std::to_string(id) + " used by " +
                (otherPath.empty() ? "<>" : otherPath));
            continue;
        }
        // The map takes over the object, not a copy, so e stays valid after the move.
        const bool descend = e->kind() == KIND_DIR;
        tree_.emplace(id, std::move(m.e));
        if (descend) scanLevel(id, e->fullName() + "/", m.path, dups);
    }
}

// Sends no notifications. Every entry is replaced, so a FileEntry pointer taken before does not
// survive it.
void FileList::fullRescan() {
    // The old entries go only after the new ones hold their watches.
    Tree old;
    old.swap(tree_);
    scanDir(vo::ID_NONE, "");
}

void FileList::refreshFiles() {
    // Cleared before the scan, so events of changes made meanwhile arm another refresh.
    refreshPending_ = false;
    say("refresh");
    Tree old;
    old.swap(tree_);
    scanDir(vo::ID_NONE, "");
    for (auto& [id, e] : tree_) {
        auto o = old.find(id);
        if (o == old.end()) {
            notifyChange(id);
            continue;
        }
        if (!e->equals(*o->second)) notifyChange(id);
        // Matched ids leave old, so what remains was not found again; getObject() answers those
        // ids with OBJ_GONE.
        old.erase(o);
    }
    for (auto& [id, e] : old) notifyChange(id);
}

void FileList::onInotify(int fd) {
    // The events are thrown away, since each leads to the same full refresh. The buffer must hold
    // one whole event or read fails; that is at most 16 + NAME_MAX + 1 = 272 bytes.
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) continue;
        if (n == 0) {
            say("inotify EOF");
            inotifyAssert();
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        sayErrno("inotify read");
        inotifyAssert();
    }
    // Tested after the draining, because unread events would keep the descriptor readable.
    if (refreshPending_) return;
    say("dir changed, lets refresh");
    refreshPending_ = true;
    refreshTimer_ = vo::Timer(REFRESH_TICKS, [this] { refreshFiles(); });
}

FileEntry* FileList::lookup(u32 id) {
    auto it = tree_.find(id);
    if (it != tree_.end()) return it->second.get();
    if (listeners_ != 0) return nullptr;
    takeDiskRoots();
    std::string root = vo::lookupUserFile("/");
    // Merge adds to the tree and leaves the listed entries in place, so a get-all under way can go
    // on from its id.
    if (!root.empty()) scanLevel(vo::ID_NONE, "", root, Dups::Merge);
    it = tree_.find(id);
    return it == tree_.end() ? nullptr : it->second.get();
}

const FileEntry* FileList::find(u32 id) const {
    auto it = tree_.find(id);
    return it == tree_.end() ? nullptr : it->second.get();
}

const FileEntry* FileList::findByName(const std::string& fullName) const {
    for (const auto& [id, e] : tree_)
        if (e->fullName() == fullName) return e.get();
    return nullptr;
}

// ---- bus ----

namespace {

// The path toMessage reads the contents from, only when it may.
std::string contentsPath(const FileEntry& e, u32 flags) {
    // The size is the one recorded by the scan: 4095 bytes qualify, 4096 do not. The policy is not
    // looked at here; toMessage() gets it separately.
    if (!(flags & FLAG_CONTENTS) || e.kind() != KIND_FILE || e.size() >= CONTENTS_LIMIT) return "";
    return vo::lookupUserFile(e.fullName());
}

u32 requestFlags(const message& req) {
    return req.get<u32>(vo::OBJ_FLAGS, vo::FLAGS_DEFAULT) & ~vo::FLAG_STORE;
}

}  // namespace

message FileList::cmdGetAll(const message& req, u32 startId, u32 count) {
    // A later batch does not rescan, as that could drop the very entry it is to continue from.
    if (startId == vo::ID_NONE && listeners_ == 0) fullRescan();
    auto it = tree_.begin();
    if (startId != vo::ID_NONE) {
        it = tree_.find(startId);
        if (it == tree_.end()) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
    }
    // 3 gives batches of 3; 0, 10 and 25 all give BATCH_ENTRIES.
    const u32 batch = count >= 1 && count <= 9 ? count : BATCH_ENTRIES;
    const u32 flags = requestFlags(req);
    const u32 policy = req.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
    std::vector<message> list;
    size_t bytes = 0;
    for (; it != tree_.end() && list.size() < batch; ++it) {
        message m;
        it->second->toMessage(m, flags, policy, contentsPath(*it->second, flags));
        // The first entry is taken whatever its length, or a large one would give an empty batch
        // and the same continuation again and again.
        size_t len = m.max_length();
        // A batch never grows past the budget, so its reply fits a frame.
        if (!list.empty() && bytes + len > BATCH_BYTES) break;
        bytes += len;
        list.push_back(std::move(m));
    }
    message reply;
    reply.insert_vector<message>(vo::OBJ_LIST, std::move(list));
    // The first id not sent. The map is ordered by id, so the next request starts exactly there.
    if (it != tree_.end()) reply.insert<u32>(vo::OBJ_CONTINUE, it->first);
    return reply;
}

message FileList::cmdGetObj(const message& req, u32 id) {
    FileEntry* e = lookup(id);
    if (!e) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
    const u32 flags = requestFlags(req);
    message m;
    e->toMessage(m, flags, req.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL), contentsPath(*e, flags));
    return m;
}

message FileList::getObject(u32 id, u32 flags) {
    message m;
    auto it = tree_.find(id);
    if (it == tree_.end()) {
        m.insert<u32>(vo::OBJ_ID, id);
        m.insert<u32>(vo::OBJ_GONE, 1);
        return m;
    }
    // No single caller stands behind a notification, so policy 0 is passed and the contents of
    // sensitive files stay out.
    it->second->toMessage(m, flags, 0, contentsPath(*it->second, flags));
    return m;
}

message FileList::cmdSetObj(const message& req, u32 id) {
    FileEntry* e = lookup(id);
    if (!e) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
    return setObject(*e, req);
}

message FileList::setObject(FileEntry& e, const message& req) {
    const bool priv = privileged(req);
    if (req.has<u32>(key::PARENT) && req.get<u32>(key::PARENT) != e.parent()) {
        // The move comes first because writeContents() takes its path from the entry's name, which
        // the move changes.
        message r = moveEntry(e, req.get<u32>(key::PARENT), priv);
        if (vo::isError(r)) return r;
    }
    if (!req.has<std::string>(key::CONTENTS)) return {};
    return writeContents(e, req.get<std::string>(key::CONTENTS), priv);
}

message FileList::moveEntry(FileEntry& e, u32 newParent, bool priv) {
    std::string parentName;
    if (newParent != vo::ID_NONE) {
        const FileEntry* p = find(newParent);
        if (!p) return vo::failedMsg("no directory");
        parentName = p->fullName();
    }
    const std::string shortName = e.shortName();
    // "a.txt" moved to "dest" becomes "dest/a.txt"; moved to the user root it is "a.txt" again.
    const std::string newName = parentName.empty() ? shortName : parentName + "/" + shortName;
    const std::string oldPath = vo::lookupUserFile(e.fullName());
    const std::string newPath = vo::lookupUserFile(newName);
    // A target that cannot be named (below a plain file, through a link
    // out) fails as the rename and the copy to it would.
    if (oldPath.empty() || newPath.empty()) return vo::failedMsg("");
    if (!priv && (vo::holdsSensitiveFile(oldPath) || vo::isSensitiveFile(newPath)))
        return vo::errorMsg(vo::ERR_DENIED, "permission denied");
    // lstat, so a dangling link counts as taken too. A name that appears after this check is
    // caught by renameNoReplace() with EEXIST.
    struct stat st;
    if (lstat(newPath.c_str(), &st) == 0) return vo::failedMsg("file already exists");
    if (vo::renameNoReplace(oldPath, newPath) != 0) {
        if (errno == EEXIST) return vo::failedMsg("file already exists");
        // Across file systems: a copy, created exclusively, then the old
        // file goes.
        if (!vo::copyFile(oldPath, newPath)) return vo::failedMsg("");
        std::string leaf;
        int dir = vo::openParent(oldPath, leaf);
        if (dir >= 0) {
            unlinkat(dir, leaf.c_str(), 0);
            close(dir);
        }
    }
    // The entry and everything below it answer to their new names at once,
    // so nothing acts on the old paths before the refresh.
    renameBelow(e.fullName(), newName);
    // Only now, since renameBelow() needs the old name that the entry still carries.
    e.rename(newName);
    e.setParent(newParent);
    return {};
}

void FileList::renameBelow(const std::string& oldName, const std::string& newName) {
    // The slash keeps siblings out: for "dir" the entry "dir/c.txt" is renamed, "dir2" is not.
    const std::string prefix = oldName + "/";
    for (auto& [id, d] : tree_) {
        const std::string& n = d->fullName();
        if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0)
            d->rename(newName + "/" + n.substr(prefix.size()));
    }
}

message FileList::writeContents(FileEntry& e, const std::string& value, bool priv) {
    const std::string path = vo::lookupUserFile(e.fullName());
    if (!priv && !path.empty() && vo::isSensitiveFile(path))
        return vo::errorMsg(vo::ERR_DENIED, "permission denied");
    if (value.size() >= CONTENTS_LIMIT) return vo::failedMsg("new contents too long");
    int fd = path.empty() ? -1 : vo::openRegular(path, O_WRONLY);
    if (fd < 0) return vo::failedMsg("write failed");
    bool ok = true;
    // fallocate refuses a length of 0, so an empty value goes straight to ftruncate. Where
    // fallocate is not supported the plain writes go ahead.
    if (!value.empty()) {
        // The room is taken before the old contents are touched: a disk
        // without it keeps the file as it was.
        if (fallocate(fd, 0, 0, off_t(value.size())) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS)
            ok = false;
        size_t done = 0;
        while (ok && done < value.size()) {
            ssize_t n = pwrite(fd, value.data() + done, value.size() - done, off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += size_t(n);
        }
    }
    // Cuts the rest of a longer old file, once the new bytes are in: "ab" over "alpha" leaves 2
    // bytes.
    if (ok && ftruncate(fd, off_t(value.size())) != 0) ok = false;
    // Some file systems report a failed write only at close.
    if (close(fd) != 0) ok = false;
    return ok ? message() : vo::failedMsg("write failed");
}

message FileList::cmdRemoveObj(const message& req, u32 id) {
    FileEntry* e = lookup(id);
    if (!e) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
    const std::string path = vo::lookupUserFile(e->fullName());
    if (!privileged(req) && !path.empty() && vo::holdsSensitiveFile(path))
        return vo::errorMsg(vo::ERR_DENIED, "permission denied");
    if (isDiskRoot(path)) {
        // A disk is taken away by its name in the user root, and only a
        // read-only image can be.
        struct statfs sfs;
        if (statfs(path.c_str(), &sfs) != 0 || (unsigned long)sfs.f_type != SQUASHFS_MAGIC_NUMBER)
            return vo::errorMsg(vo::ERR_DENIED, "permission denied");
        std::string leaf;
        // path is the resolved disk root; the name below the user root is the link to it, and that
        // link is what goes.
        int dir = vo::openParent(vo::userRootPath() + "/" + e->fullName(), leaf);
        int r = dir < 0 ? -1 : unlinkat(dir, leaf.c_str(), 0);
        if (dir >= 0) close(dir);
        if (r != 0) return vo::failedMsg("");
    } else if (!path.empty()) {
        struct stat st;
        // A file that has vanished already counts as removed, so its entry still leaves the list.
        if (lstat(path.c_str(), &st) == 0 && !vo::deleteNode(path)) return vo::failedMsg("");
    }
    // e is destroyed here. The erase precedes the notification so that getObject() finds the id
    // missing and reports it gone.
    tree_.erase(id);
    notifyChange(id);
    return {};
}

// ---- listeners and idle ----

void* FileList::onSubscribe(const message& req, bool follow) {
    // From the first listener on, lookups and get-alls no longer scan, so the list is brought up
    // to date once here.
    if (++listeners_ == 1) {
        updateIdle();
        fullRescan();
    }
    return nullptr;
}

void FileList::onUnsubscribe(const message& req, void* cookie) {
    // Without this the unsigned count would wrap and hold the program for good.
    if (listeners_ == 0) return;
    if (--listeners_ == 0) updateIdle();
}

void FileList::updateIdle() {
    bool held = listeners_ > 0 || (transfers_ && transfers_->busy());
    setLeave(held ? 0 : IDLE_TICKS);
}

void FileList::setLeave(u32 ticks) {
    // leaveTicks_ starts at 0, so without leaveSent_ a first report of 0 would pass for one
    // already sent.
    if (leaveSent_ && leaveTicks_ == ticks) return;
    leaveSent_ = true;
    leaveTicks_ = ticks;
    setupLeave(ticks);
}

}  // namespace docshelf
