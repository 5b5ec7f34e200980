/*
 * Carries files over the bus in chunks and makes folders. Requests enter through cmdUnknown; open
 * builds a TransferSession, and the map owns it and finds it by id from then on. write and read
 * reach it through sessionOf, which also checks the sender, and each successful chunk that does
 * not end the session restarts its idle timer. Last chunk, short read, cancel and time-out all end
 * in closeSession, where the session's destructor releases descriptors and any temporary file. An
 * upload gets its real name only if finish succeeds before that.
 */
#include "transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "doclog.h"
#include "entries.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/core/fileops.h"
#include "vo/core/userfile.h"

namespace docshelf {

namespace {

constexpr u32 POLICY_WRITE_CMDS = 0x90;
constexpr u32 POLICY_READ_CMDS = 0x50;
constexpr size_t MAX_COMPONENT = 255;

// The first id of the sender list is what ties a session to its opener. An empty list counts as
// sender 0, so such requests match one another.
u32 senderId(const message& req) {
    std::vector<u32> from = req.getVector<u32>(vo::SYS_FROM);
    return from.empty() ? 0 : from[0];
}

// A request that carries no policy is read as POLICY_ALL.
bool privileged(const message& req) {
    return req.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL) & POLICY_SENSITIVE;
}

// A hidden name beside `leaf` that nothing else uses.
std::string temporaryName(const std::string& leaf, std::mt19937& rng) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix = ".upload-";
    for (int i = 0; i < 6; i++) suffix += kChars[rng() % (sizeof kChars - 1)];
    // The leaf is cut so that the whole name fits MAX_COMPONENT: the suffix has 8 + 6 = 14
    // characters, leaving 255 - 1 - 14 = 240 for the leaf beside the leading dot.
    std::string base = leaf.substr(0, MAX_COMPONENT - 1 - suffix.size());
    return "." + base + suffix;
}

std::mt19937& randomness() {
    static std::mt19937 rng{std::random_device{}()};
    return rng;
}

// write may take only part of the data, so the loop goes on from where it stopped and repeats an
// interrupted call. A result of 0 counts as failure, or the loop might never end. Empty data
// succeeds without a call, which lets an empty last chunk finish a file.
bool writeAll(int fd, const vo::bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

// ---- TransferSession ----

TransferSession::~TransferSession() {
    // The unlink goes through dirFd, so it must come before that descriptor is closed. A name
    // still in tmpName means the upload never took its target's name.
    idle.cancel();
    if (fd >= 0) close(fd);
    if (dirFd >= 0) {
        if (!tmpName.empty()) unlinkat(dirFd, tmpName.c_str(), 0);
        close(dirFd);
    }
}

void TransferSession::saveTo(message& out, u32 flags) const {
    out.insert<std::string>(tkey::PATH, path);
    out.insert<u32>(tkey::BYTES, bytesDone);
}

// ---- TransferMap ----

TransferMap::TransferMap() : TypedMap("", 1, 0xfffffffe) {
    for (u32 cmd : {CMD_OPEN_WRITE, CMD_WRITE, CMD_CANCEL, CMD_MKDIR})
        getPolicies().set_policy(cmd, POLICY_WRITE_CMDS);
    for (u32 cmd : {CMD_OPEN_READ, CMD_READ}) getPolicies().set_policy(cmd, POLICY_READ_CMDS);
}

TransferMap::~TransferMap() = default;

message TransferMap::cmdUnknown(const message& req, u32 cmd) {
    switch (cmd) {
    case CMD_OPEN_WRITE: return open(req, true);
    case CMD_WRITE: return write(req);
    case CMD_OPEN_READ: return open(req, false);
    case CMD_READ: return read(req);
    case CMD_CANCEL: return cancel(req);
    case CMD_MKDIR: return mkdir(req);
    default: return Handler::cmdUnknown(req, cmd);
    }
}

message TransferMap::open(const message& req, bool forWrite) {
    if (!req.has<std::string>(tkey::NAME))
        return vo::errorMsg(vo::ERR_MISSING_ARG, "no name of file");
    std::string path = vo::lookupUserFile(req.get<std::string>(tkey::NAME));
    // An empty path is the lookup's refusal; it is answered without a text.
    if (path.empty()) return vo::errorMsg(vo::ERR_DENIED, "");
    if (!privileged(req) && vo::isSensitiveFile(path))
        return vo::errorMsg(vo::ERR_DENIED, "permission denied");

    auto* s = new TransferSession;
    s->path = path;
    s->owner = this;
    s->openerId = senderId(req);
    s->openerUser = req.get<std::string>(vo::SYS_USER);
    message reply;
    if (forWrite) {
        say("creating file for writing: " + path);
        s->writing = true;
        struct stat old;
        bool exists = lstat(path.c_str(), &old) == 0;
        // The target is replaced by a file at the end: only a file (or
        // nothing) may stand there.
        if (exists && !S_ISREG(old.st_mode)) {
            delete s;
            return vo::failedMsg("cannot create target file");
        }
        // On failure dirFd stays negative and fd stays -1, so this case falls into the common
        // error exit below.
        s->dirFd = vo::openParent(path, s->leaf);
        if (s->dirFd >= 0) {
            // O_EXCL makes a name already in use fail with EEXIST, and only that error is worth
            // another random name.
            for (int tries = 0; tries < 100 && s->fd < 0; tries++) {
                std::string tmp = temporaryName(s->leaf, randomness());
                s->fd = openat(s->dirFd, tmp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (s->fd >= 0)
                    s->tmpName = tmp;
                else if (errno != EEXIST)
                    break;
            }
        }
        if (s->fd < 0) {
            delete s;
            return vo::failedMsg("cannot create target file");
        }
        // The new file keeps the permissions of the one it replaces.
        if (exists) fchmod(s->fd, old.st_mode & 07777);
    } else {
        say("opening file for reading: " + path);
        s->fd = vo::openRegular(path, O_RDONLY);
        if (s->fd < 0) {
            delete s;
            return vo::failedMsg("cannot open source file");
        }
        struct stat st;
        // Only the low 32 bits are sent: a file of 0x100000005 bytes is reported as 5.
        if (fstat(s->fd, &st) == 0) reply.insert<u32>(tkey::SIZE, u32(vo::u64(st.st_size)));
    }
    // Taken before add, so that the callback runs only when this session is the first.
    bool wasBusy = busy();
    auto it = add(s, true);
    if (it == index_.end()) return vo::failedMsg("no free id");  // add deleted it
    // The timer captures the session's id, so it can be armed only after add has put the session
    // in the map.
    arm(s);
    reply.insert<u32>(vo::OBJ_ID, s->id);
    if (!wasBusy && onBusyChange) onBusyChange();
    return reply;
}

// A foreign session gets the same answer as a missing one, so the reply does not reveal that the
// id exists.
TransferSession* TransferMap::sessionOf(const message& req, message& error) {
    if (!req.has<u32>(vo::OBJ_ID)) {
        error = vo::errorMsg(vo::ERR_MISSING_ARG, "no session id");
        return nullptr;
    }
    TransferSession* s = session(req.get<u32>(vo::OBJ_ID));
    if (!s || s->openerId != senderId(req) || s->openerUser != req.get<std::string>(vo::SYS_USER)) {
        error = vo::errorMsg(vo::ERR_NO_OBJECT, "unknown session id");
        return nullptr;
    }
    return s;
}

message TransferMap::write(const message& req) {
    message reply;
    TransferSession* s = sessionOf(req, reply);
    if (!s) return reply;
    const bool last = req.get<bool>(tkey::LAST, false);
    if (!req.has<vo::bytes>(tkey::CHUNK)) {
        reply = vo::errorMsg(vo::ERR_MISSING_ARG, "cannot write - no data chunk");
    } else {
        const vo::bytes* chunk = nullptr;
        // Points into the request instead of copying the chunk; req outlives every use here.
        if (const vo::Value* v = req.find(vo::raw_id(tkey::CHUNK))) chunk = &std::get<vo::bytes>(*v);
        if (s->fd < 0 || !s->writing || !writeAll(s->fd, *chunk)) {
            reply = vo::failedMsg("write failed");
        } else {
            // Reached only after the whole chunk is written. A failed chunk leaves the old
            // countdown running and so gains the session no time.
            s->idle.cancel();
            s->bytesDone += u32(chunk->size());
            if (last) {
                if (!finish(s)) reply = vo::failedMsg("write failed");
            } else {
                arm(s);
            }
        }
    }
    // The last chunk ends the session, written or not; an upload that did
    // not complete leaves only its temporary file, which goes with it.
    if (last) closeSession(s);
    return reply;
}

// The data is synced before the rename, so the target's name never passes to a file whose sync
// failed. fd is cleared even if close fails, to keep the destructor from closing it again. On
// failure tmpName stays set and the destructor removes the file; after the rename it is cleared.
bool TransferMap::finish(TransferSession* s) {
    bool ok = fsync(s->fd) == 0;
    if (close(s->fd) != 0) ok = false;
    s->fd = -1;
    if (!ok) return false;
    if (renameat(s->dirFd, s->tmpName.c_str(), s->dirFd, s->leaf.c_str()) != 0) return false;
    s->tmpName.clear();
    return true;
}

message TransferMap::read(const message& req) {
    message reply;
    TransferSession* s = sessionOf(req, reply);
    if (!s) return reply;
    if (!req.has<u32>(tkey::SIZE))
        return vo::errorMsg(vo::ERR_MISSING_ARG, "cannot read - size not known");
    u32 want = req.get<u32>(tkey::SIZE);
    if (want > MAX_READ) return vo::errorMsg(vo::ERR_BAD_VALUE, "cannot read - size too large");
    vo::bytes buf(want);
    // Stays -1 for a session that is not a download, which then gets the ordinary read failure.
    ssize_t n = -1;
    if (s->fd >= 0 && !s->writing) {
        do {
            n = ::read(s->fd, buf.data(), want);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) return vo::failedMsg("read failed");
    s->bytesDone += u32(n);
    s->idle.cancel();
    buf.resize(size_t(n));
    reply.insert<vo::bytes>(tkey::CHUNK, std::move(buf));
    // A short read marks the end. With 16 bytes left, asking for 16 keeps the session open and the
    // next read returns an empty last chunk; asking for 0 is never short.
    if (u32(n) < want) {
        reply.insert<bool>(tkey::LAST, true);
        close(s->fd);
        s->fd = -1;
        closeSession(s);
    } else {
        arm(s);
    }
    return reply;
}

message TransferMap::cancel(const message& req) {
    message withId = req;
    // Without an id, ID_NONE is looked up, so the answer is "unknown session id" and not the
    // missing-argument error of write and read.
    if (!withId.has<u32>(vo::OBJ_ID)) withId.insert<u32>(vo::OBJ_ID, vo::ID_NONE);
    message reply;
    TransferSession* s = sessionOf(withId, reply);
    if (!s) return reply;
    say("canceling transfer");
    // Closing and removing an upload's temporary file is the session's end.
    closeSession(s);
    return {};
}

// Sensitive paths are not tested here, unlike in open. A folder that already exists makes mkdirat
// fail and is reported as a failure.
message TransferMap::mkdir(const message& req) {
    if (!req.has<std::string>(tkey::NAME)) return vo::errorMsg(vo::ERR_MISSING_ARG, "no name of dir");
    std::string path = vo::lookupUserFile(req.get<std::string>(tkey::NAME));
    if (path.empty()) return vo::errorMsg(vo::ERR_DENIED, "");
    std::string leaf;
    int dir = vo::openParent(path, leaf);
    if (dir < 0) return vo::failedMsg("");
    int r = mkdirat(dir, leaf.c_str(), 0777);
    close(dir);
    if (r != 0) return vo::failedMsg("");
    return {};
}

void TransferMap::arm(TransferSession* s) {
    u32 id = s->id;
    // The callback holds the id, not the pointer, so a call for a session already gone finds
    // nothing.
    s->idle = vo::Timer(SESSION_IDLE_TICKS, [this, id] { timeout(id); });
}

void TransferMap::timeout(u32 id) {
    TransferSession* s = session(id);
    if (!s) return;
    say("file " + s->path + " timeout, " + std::to_string(s->bytesDone) + " bytes completed");
    closeSession(s);
}

// Destroys s, so callers must not touch it afterwards. busy is asked after the removal, so the
// callback runs only when the last session went.
void TransferMap::closeSession(TransferSession* s) {
    auto it = index_.find(s->id);
    if (it == index_.end() || it->second != s) return;
    remove(it);
    if (!busy() && onBusyChange) onBusyChange();
}

}  // namespace docshelf
