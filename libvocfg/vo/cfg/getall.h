// StatefulGetall: get commands of a CfgMan with get-all delivered in batches
// that continue across requests.
//
// A get-all first pages through the manager's items, each reply carrying
// the id of the next item in OBJ_CONTINUE (replies are cut near 61440 bytes
// of entries).  When the items are exhausted it becomes a session named by
// (session id 0xfffff001..0xfffffffe, requester path = SYS_FROM): the daemon
// queues further messages into its GetallState with add() and calls done()
// after the last one; each request of the requester (OBJ_CONTINUE = the
// session id) takes the next batch (below 65535 bytes, at most
// OBJ_BATCH_COUNT messages when given).  A waiting request is answered 10
// ticks after the first message queued for it, or 100 ticks after a request
// that requestMore() did not satisfy.  Finished sessions are deleted by a
// cleanup every 100 ticks.  CMD_STOPGETALL with a session id drops that
// session; the loader's CMD_DISCONNECTED drops every session of the dead
// peer's paths.
//
// Bounds per requester (the first element of its path): at most
// maxSessionsPerRequester open sessions (more: ERR_BUSY); at most
// maxPendingBytes queued in one session (past it the session fails: its
// queue is dropped and its request answered ERR_FAILED "get-all session
// overflow"); a session that no request continued for maxIdleCleanups
// cleanup ticks is deleted.
//
// A daemon derives from StatefulGetall (newState is pure) and GetallState,
// binds the server to a manager with setCm() and gives the manager its
// handler with CfgMan::setHandler().
#pragma once

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "vo/cfg/cfgman.h"
#include "vo/core/runner.h"

namespace vo {

class StatefulGetall;

class GetallState {
public:
    struct Impl;

    // Takes the session record that StatefulGetall prepared; without one
    // the state belongs to no session and ignores add() and done().
    GetallState();
    virtual ~GetallState();
    GetallState(const GetallState&) = delete;
    GetallState& operator=(const GetallState&) = delete;

    // Called when a request waits and the batch is not full yet.
    virtual void requestMore();

    // Queues one flattened message for the requester.
    void add(flat_message msg);
    // True when no more messages should be queued for now.
    bool full() const;
    // No more messages will come.
    void done();

    Impl* impl() const { return impl_; }

private:
    Impl* impl_;
};

struct GetallState::Impl {
    GetallState* owner = nullptr;
    StatefulGetall* server = nullptr;
    u32 pendingBytes = 32;
    bool done = false;
    bool awaiting = false;
    std::vector<u32> path;
    u32 id = ID_NONE;
    message request;
    std::list<flat_message> pending;
    Timer flushTimer;
    u32 idleCleanups = 0;   // cleanup ticks without a request
    bool overflowed = false;

    // The record the next GetallState constructor takes.
    static Impl* backdoorCtorArg;

    void applyRequest(const message& req);
    void flush();
};

class StatefulGetall {
public:
    struct Impl;

    StatefulGetall();
    virtual ~StatefulGetall();
    StatefulGetall(const StatefulGetall&) = delete;
    StatefulGetall& operator=(const StatefulGetall&) = delete;

    // The session object of a get-all request, built (through GetallState's
    // constructor) during this call; the server owns it.  Any other result
    // (null, or an object built before) is refused: the session is freed
    // and the request answered ERR_FAILED.
    virtual GetallState* newState(const message& request) = 0;
    // OBJ_COUNT of CMD_GETCOUNT (default 0xffffffff).
    virtual u32 count(const message& request);
    // Message for an id the manager lacks (default {OBJ_ID, OBJ_GONE 1}).
    virtual message missingMsg(u32 id);
    // Adds fields to an item's message (default nothing).
    virtual void decorate(CfgMan* cm, CfgMan::Item* item, message& msg);
    // Whether a get-all lists the item (default: it has no cookie).
    virtual bool include(CfgMan* cm, CfgMan::Item* item, u32 flags);

    // Binds the manager: its doCmd and doGet are wrapped to go through this
    // server, which must therefore outlive the manager's bus use.
    void setCm(CfgMan* cm);
    CfgMan* cm();
    Handler* handler();
    // 1 when the command was answered here, 0 when left to others.
    u32 handleCmd(const message& request);
    message handleCmGet(u32 id, u32 flags);

    size_t sessionCount() const;

    u32 maxSessionsPerRequester = 16;
    u32 maxPendingBytes = 4u << 20;
    u32 maxIdleCleanups = 60;

private:
    friend class GetallState;
    friend struct GetallState::Impl;
    u32 itemPhase(const message& req, const std::vector<u32>& from, u32 cont, u32 flags);
    u32 startSession(const message& req, const std::vector<u32>& from, std::vector<message> msgs);

    CfgMan* cm_ = nullptr;
    Handler* handler_ = nullptr;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<CfgMan> ownCm_;
};

struct StatefulGetall::Impl {
    struct Key {
        u32 id;
        std::vector<u32> path;
        friend bool operator<(const Key& a, const Key& b) {
            if (a.id != b.id) return a.id < b.id;
            return a.path < b.path;  // element-wise; a prefix first
        }
    };
    StatefulGetall* server = nullptr;
    std::map<Key, GetallState::Impl*> sessions;
    Timer cleanupTimer;

    u32 getFreeId(const std::vector<u32>& path);
    void drop(const std::vector<u32>& path, u32 sessionId);
    void cleanup();
};

}  // namespace vo
