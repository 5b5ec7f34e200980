// Handler 1 of the file manager ([72,1]): whole files carried over the bus
// in chunks, and new folders.
//
// A client opens a file for writing or reading, which makes a transfer
// session with an id, then writes or reads chunks by that id until the
// last one.  A session belongs to its opener (the first id of SYS_FROM and
// the SYS_USER of the open): chunks and cancels from anyone else are
// answered as for an unknown session.  A session without a successful
// chunk for 18000 ticks (three minutes) is dropped.
//
// Uploads never touch the target before they are complete: the chunks go
// to a hidden temporary file beside it (".<name>.upload-XXXXXX", created
// exclusively), which takes the target's name with the last chunk.  A
// cancel, a time-out or a failed last write removes only the temporary
// file; the old file, if any, is left as it was.
//
// Commands (SYS_COMMAND), request keys -> reply:
//   1 CMD_OPEN_WRITE  string 1 name                  -> OBJ_ID
//   2 CMD_WRITE       OBJ_ID, raw 5 chunk, bool 6 last -> {}
//   3 CMD_OPEN_READ   string 1 name                  -> OBJ_ID, u32 2 size (low 32 bits)
//   4 CMD_READ        OBJ_ID, u32 2 wanted (at most 0xc000) -> raw 5, bool 6 at the end
//   5 CMD_CANCEL      OBJ_ID                         -> {}
//   6 CMD_MKDIR       string 1 name                  -> {}
// The standard add, set and remove are refused (ERR_NOT_SUPPORTED); get
// and get-all list the open sessions (string 1 path, u32 2 bytes done).
#pragma once

#include <functional>
#include <string>

#include "vo/cfg/typed.h"
#include "vo/core/runner.h"

namespace docshelf {

using vo::message;
using vo::u32;

constexpr u32 CMD_OPEN_WRITE = 1;
constexpr u32 CMD_WRITE = 2;
constexpr u32 CMD_OPEN_READ = 3;
constexpr u32 CMD_READ = 4;
constexpr u32 CMD_CANCEL = 5;
constexpr u32 CMD_MKDIR = 6;

namespace tkey {
constexpr u32 NAME = 1;
constexpr u32 SIZE = 2;   // open-read reply: file size; read request: bytes wanted
constexpr u32 BYTES = 2;  // a session's bytes done
constexpr u32 PATH = 1;   // a session's path
constexpr u32 CHUNK = 5;
constexpr u32 LAST = 6;
}  // namespace tkey

// Ticks without a successful chunk after which a session is dropped.
constexpr u32 SESSION_IDLE_TICKS = 18000;
// The largest CMD_READ: its reply must fit one frame.
constexpr u32 MAX_READ = 0xc000;

class TransferMap;

class TransferSession : public vo::Object {
public:
    TransferSession() = default;
    // A copy (the map's backup around a set) carries the fields only: no
    // descriptor, timer or temporary file, so destroying it releases
    // nothing, and assigning it back leaves the live session's own.
    TransferSession(const TransferSession& o) : vo::Object(o), path(o.path), bytesDone(o.bytesDone) {}
    TransferSession& operator=(const TransferSession& o) {
        vo::Object::operator=(o);
        path = o.path;
        bytesDone = o.bytesDone;
        return *this;
    }
    // Closes the descriptors, cancels the timer and removes an upload's
    // temporary file that did not take its name.
    ~TransferSession() override;

    bool isStorable() const override { return false; }
    bool isUndoable() const override { return false; }
    bool isNotifiable() const override { return true; }
    void saveTo(message& out, u32 flags) const override;
    void loadFrom(const message& in, u32 flags) override {}

    std::string path;  // the file-system path of the requested name
    u32 bytesDone = 0;

    // ---- the live session only ----
    TransferMap* owner = nullptr;
    int fd = -1;
    bool writing = false;
    int dirFd = -1;        // an upload's folder (O_PATH)
    std::string tmpName;   // an upload's temporary file, until it takes its name
    std::string leaf;      // the name it takes
    u32 openerId = 0;      // the first id of the opener's SYS_FROM
    std::string openerUser;
    vo::Timer idle;
};

class TransferMap : public vo::TypedMap<TransferSession> {
public:
    TransferMap();
    ~TransferMap() override;

    message cmdUnknown(const message& req, u32 cmd) override;

    // Runs when the number of open sessions goes from 0 to 1 or back.
    std::function<void()> onBusyChange;
    bool busy() const { return !empty(); }

    TransferSession* session(u32 id) const { return findT(id); }

private:
    message open(const message& req, bool forWrite);
    message write(const message& req);
    message read(const message& req);
    message cancel(const message& req);
    message mkdir(const message& req);
    // The session of OBJ_ID if it belongs to the sender; an error otherwise.
    TransferSession* sessionOf(const message& req, message& error);
    void arm(TransferSession* s);
    void timeout(u32 id);
    // Removes the session from the map (notifying) and destroys it.
    void closeSession(TransferSession* s);
    // Completes an upload: the temporary file takes the target's name.
    bool finish(TransferSession* s);
};

}  // namespace docshelf
