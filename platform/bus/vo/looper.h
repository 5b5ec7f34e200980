// vo::Looper: the program's one bus loop and its side of the control
// protocol with the loader.
//
// Connection: descriptor 3 when it is a local stream socket (the program
// was started by the loader; fd 3 is then made close-on-exec), otherwise
// the local socket /ram/vornsock (a dynamic client).
//
// Control protocol (a message is a control message only when it carries
// SYS_CTRL and no SYS_FROM):
//  - run() sends READY; READY_CONFIRM gives the own id (key 6) and the state
//    blob (key 4), which is handed to loadPermData of the loop (key 0) and of
//    each handler (key = handler id, a nested message); then RUNNING.
//  - setupLeave(n) sends SETUP n (idle limit in clock ticks; 0 = stay).
//  - TERM: TERMFAILED when the last leave value is 0 or canLeave() is false;
//    otherwise TERMOK with the blob built from savePermData and
//    SYS_CTRL_ARG = keepBroadcasts, and run() returns.
//  - PING is answered with PING, also inside exchangeMessage.
//
// Dispatch: an empty remaining SYS_TO goes to the loop's own handle(); else
// the handler named by its head (unknown: ERR_UNREACHABLE).  Requests get
// their reply with SYS_KIND 2, the request id and SYS_TO = request SYS_FROM.
#pragma once

#include <ctime>
#include <map>
#include <memory>

#include "vo/handler.h"
#include "vo/runner.h"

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
    bool connected() const;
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

    Runner* runner() { return runner_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class Handler;
    Runner* runner_;
    u32 leave_ = 0;
    bool keepBroadcasts_ = false;
    u32 ownId_ = 0;
    bool startedByLoader_ = false;
};

// The process's loop (created on first use).
Looper* getLooper();

}  // namespace vo
