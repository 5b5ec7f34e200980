// vo::Looper: the program's one bus loop and its side of the control
// protocol with the loader.
//
// Connection: descriptor 3 when it is a local stream socket (the program
// was started by the loader; fd 3 is then made close-on-exec), otherwise
// the local socket /ram/vornsock (a dynamic client).  A dynamic client sends
// READY as soon as it is connected; READY_CONFIRM then gives its id.
//
// Control protocol (a message is a control message only when it carries
// SYS_CTRL and no SYS_FROM; codes and fields: docs/ARCHITECTURE.md,
// "Control protocol"):
//  - run() sends READY (so does the first exchangeMessage before run(), else
//    its reply would wait in the loader's queue); READY_CONFIRM gives the own
//    id (key 6) and the state blob (key 4), which is handed to loadPermData
//    of the loop (key 0) and of each handler (key = handler id, a nested
//    message); then RUNNING.
//  - setupLeave(n) sends SETUP n (idle limit in clock ticks; 0 = stay) when
//    started by the loader (at once, or when connected).
//  - TERM: TERMFAILED when the last leave value is 0 (and shutdown() was not
//    called) or canLeave() is false; otherwise the queued notifications are
//    flushed, TERMOK goes out with the blob built from savePermData and
//    SYS_CTRL_ARG = keepBroadcasts (also set while any handler has
//    subscribers, so that death notices reach the stopped program), and
//    run() returns 0.
//  - PING is answered with PING, also inside exchangeMessage.
//  - Any other code is logged and ignored.  A lost bus connection ends
//    run() with 1.
//
// Dispatch: an empty remaining SYS_TO goes to the loop's own handle(); else
// the handler named by its head (unknown: ERR_UNREACHABLE), which sees the
// message with SYS_TO still starting with its id.  Requests get their reply
// with SYS_KIND 2, the request id and SYS_TO = request SYS_FROM.  A reply
// (SYS_KIND 2) whose request id matches a post of the addressed handler
// runs that post's callback; any other reply goes to handleReply.  A
// CMD_DISCONNECTED addressed to the loop reaches cmdDisconnected of every
// handler.
//
// Replies are taken only from where the request went: request ids are
// random (a peer cannot guess one it did not see), and a reply must come
// from the first id of the request's SYS_TO (the first id of its SYS_FROM,
// which the loader writes) or carry an all-ones SYS_POLICY (a fully trusted
// sender, such as the program a redirect or a multi-instance program handed
// the request to).  Any other reply with a pending post's id is dropped.
//
// Descriptors: a received frame's descriptor is in the message's SYS_FD.  It
// belongs to the dispatch: the loop closes it afterwards unless a handler
// took it with takeFd().  Messages the loop drops have theirs closed.
#pragma once

#include <ctime>
#include <map>
#include <memory>

#include "vo/bus/handler.h"
#include "vo/core/runner.h"

namespace vo {

class Looper : public Handler {
public:
    Looper();
    ~Looper() override;

    // Registers h under id (the loop does not own it).
    void addHandler(u32 id, Handler* h);
    void removeHandler(u32 id);
    Handler* findHandler(u32 id) const;
    void ensure(u32 /*n*/) {}

    // Connects (if not yet connected) and runs until TERM was accepted or
    // shutdown(); returns 0.
    virtual int run();
    // Asks the loader to stop this program (TERMREQ).
    virtual void shutdown();
    void setupLeave(u32 idleTicks);
    u32 leaveValue() const { return leave_; }
    void setKeepBroadcasts(bool on) { keepBroadcasts_ = on; }
    virtual bool canLeave();

    // Connects to the bus now; false when no bus is reachable.
    bool connect();
    // Uses fd (a connected local stream socket; the loop owns it from now
    // on) as the bus connection, as a program started by the loader
    // (asProgram) or as a dynamic client.  For tests and tools.
    bool attach(int fd, bool asProgram);
    bool connected() const;
    // During dispatch of a message with SYS_FD: hands its descriptor to the
    // caller (who must close it); -1 when there is none.
    int takeFd();
    // The id the loader gave this program (0 before READY_CONFIRM).
    u32 ownId() const { return ownId_; }
    bool startedByLoader() const { return startedByLoader_; }

    // Writes one frame (SYS_FD names a descriptor of this process to pass
    // along; the caller keeps its copy).  false when not connected or the
    // frame would exceed 0xffff bytes.
    virtual bool writeMessage(const message& msg);
    // A received message before dispatch; return false to drop it.
    virtual bool filterMessage(message& msg);
    virtual void dispatchMessage(message& msg);
    // Called once per loop pass before sleeping.
    virtual void looperHook();

    // Seconds east of UTC of the local time zone.
    static i32 getTimezone();
    static std::tm getLocaltime(time_t t);
    // The current time in seconds as the local clock shows it (UTC plus
    // getTimezone()).
    static time_t getLocaltime();

    Runner* runner() { return runner_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class Handler;
    // Post bookkeeping for Handler.
    u32 newRequestId();
    PostHandle addPost(Handler* h, message req, ReplyFn fn, u32 timeoutTicks);
    bool cancelPost(Handler* h, PostHandle id);
    void cancelPostsOf(Handler* h);
    message exchange(message req, u32 timeoutTicks);
    void handlerGone(Handler* h);
    void ensureReady();
    Runner* runner_;
    u32 leave_ = 0;
    bool keepBroadcasts_ = false;
    u32 ownId_ = 0;
    bool startedByLoader_ = false;
};

// The process's loop (created on first use).
Looper* getLooper();

}  // namespace vo
