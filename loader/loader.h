// The Loader: the one object of the loader program that owns every routing
// target (peer), every forked child and the queue of events.
//
// All routing happens in one place: the event queue, drained by the runner's
// before-sleep hook.  Socket handlers, signal handlers and timers only post
// events; nothing is routed at the point of posting, so the peer table never
// changes in the middle of a routing step.
//
// As a peer the Loader is id 1 with policy all ones; its send() is the
// loader's own command handler (commands 1 to 5).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "peer.h"
#include "vo/bus/policies.h"
#include "vo/core/runner.h"

namespace loader {

// ------------------------------------------------------------------ logging

// Log lines of the loader, to standard output and standard error: one
// line each (a trailing newline of `line` is its end), flushed at once,
// topic vo::TOPIC_LOADER (tests catch them with vo::setLogSink).
void logOut(const std::string& line);
void logErr(const std::string& line);

// ------------------------------------------------------------------ Child

// What the loader's children map reaches of a started program.
class Child {
public:
    virtual ~Child() = default;
    // The wait status reported by waitpid.
    virtual void onExit(int status) = 0;
    // The child's line of the state dump, with its process id (map key).
    virtual void dumpChild(FILE* out, int indent, pid_t pid) const = 0;
};

// ------------------------------------------------------------------ events

class Event {
public:
    virtual ~Event() = default;
    virtual void process(Loader& loader) = 0;
    virtual void dumpXml(FILE* out, int indent) const = 0;
};

// Registers the peer (dynamic id when its id is 0), then activate().
class AddEvent : public Event {
public:
    explicit AddEvent(Peer* p) : peer(p) {}
    void process(Loader& loader) override;
    void dumpXml(FILE* out, int indent) const override;
    Peer* peer;  // not owned
};

// Unregisters the peer; deletes it when `del`.
class RemoveEvent : public Event {
public:
    RemoveEvent(Peer* p, bool d) : peer(p), del(d) {}
    void process(Loader& loader) override;
    void dumpXml(FILE* out, int indent) const override;
    Peer* peer;
    bool del;
};

// Routes an owned message.  With a source (the sending peer's id) the
// sender's credentials captured at reading time go with it.
class MessageEvent : public Event {
public:
    MessageEvent(vo::message m, u32 src = vo::ID_NONE, Creds c = {})
        : msg(std::move(m)), source(src), creds(std::move(c)) {}
    void process(Loader& loader) override;
    void dumpXml(FILE* out, int indent) const override;
    vo::message msg;
    u32 source;
    Creds creds;
};

// A frame from a local peer: the fast path.  Owns the buffer until it is
// handed on; destroys it (closing its descriptor) otherwise.
class MessageBufEvent : public Event {
public:
    MessageBufEvent(vo::MessageBuf* b, u32 src, Creds c);
    ~MessageBufEvent() override;
    void process(Loader& loader) override;
    void dumpXml(FILE* out, int indent) const override;
    vo::MessageBuf* buf;
    u32 source;
    Creds creds;
};

// ------------------------------------------------------------------ Loader

class Loader : public Peer {
public:
    // Loader commands (SYS_COMMAND of messages to [1]).
    enum : u32 {
        CMD_SET_PEER_POLICY = 1,
        CMD_PEER_STATUS = 2,
        CMD_CHANGE_ID = 3,
        CMD_DUMP_STATE = 4,
        CMD_ROUTE_INNER = 5,
    };
    // Keys of the commands.
    enum : u32 {
        KEY_USER = 1,    // string
        KEY_POLICY = 2,  // u32
        KEY_PEER = 3,    // u32 array, first id names the peer
        KEY_ALIVE = 4,   // bool (answer of 2)
        KEY_NEWID = 5,   // u32
        KEY_RUNNING = 6, // bool (answer of 2)
        KEY_USERID = 7,  // u32
        KEY_INNER = 8,   // message (command 5)
    };

    // Limits that keep hostile or stuck peers from exhausting the loader.
    struct Limits {
        u32 queueFrames = 4096;         // per peer queue, and per socket tx queue
        size_t queueBytes = 8u << 20;   // per peer queue, and per socket tx queue
        u32 stuckTicks = 1000;          // a client full this long (10 ms ticks) is closed
        int hopLimit = 16;              // synchronous routing depth
        u32 acceptPauseTicks = 10;      // pause of a listener after EMFILE
    };

    // Peer part: id 1, policy all ones.  Registers drainEvents() as the
    // runner's before-sleep hook, registers the command policies and posts
    // the AddEvent of the loader itself.  Opens no sockets.
    explicit Loader(vo::Runner* runner = nullptr);
    ~Loader() override;
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The process's Loader (null when none exists).
    static Loader* instance();
    // The -t switch: every local frame takes the slow path and is logged
    // (string and raw values by length only).
    static bool trace;

    vo::Runner* runner() const { return runner_; }

    // ---- listening sockets ----
    // /ram/vornsock (path given as a resolved system path), mode 0600,
    // backlog 10.  Logs "can not create server socket", "can not bind
    // server socket" or "listen failed" and returns false on failure.
    bool listenLocal(const std::string& path);
    // TCP on every IPv4 address, SO_REUSEADDR, backlog 1, port 3986 (the
    // environment's VO_REMOTE_PORT overrides it for tests).  Logs "can not
    // create remote socket", "can not bind inet socket" or "listen on inet
    // failed" and returns false on failure.
    bool listenRemote(u32 port = 0);
    // Both, as start-up does: the local one at sysPath("/ram/vornsock"),
    // the remote one only when vo::hasOptionPackage().  0, or 3 (the exit
    // status) on failure.
    int openListeners();
    int localFd() const { return fd_; }
    int remoteFd() const { return remoteFd_; }
    u32 remotePort() const { return remotePort_; }
    // Readiness of the listeners: accept one connection and post the
    // AddEvent of its DynamicPeer / RemotePeer.  SO_PEERCRED: root or the
    // loader's own user get policy all ones, anyone else policy 0.  EMFILE
    // and the like pause the listener briefly.
    void acceptLocal(int fd, u32 revents);
    void acceptRemote(int fd, u32 revents);

    // ---- events ----
    void postEvent(Event* e);  // takes it
    void postEvent(std::unique_ptr<Event> e) { postEvent(e.release()); }
    void addPeer(Peer* p) { postEvent(new AddEvent(p)); }
    void removePeer(Peer* p, bool del) { postEvent(new RemoveEvent(p, del)); }
    void postMessage(vo::message m, u32 source = vo::ID_NONE, Creds c = {});
    // The before-sleep hook: processes events until the queue is empty.
    void drainEvents();
    size_t pendingEvents() const { return events_.size(); }

    // ---- peer table ----
    // Registration as the AddEvent does it: id 0 gets a dynamic id (from
    // dynId, skipping used ids, 65535 followed by 1024, one lap at most);
    // replaces a peer under the same id; then activate().  false when no
    // dynamic id is free (the peer is deleted when deleteWhenRefused()).
    bool registerPeer(Peer* p);
    // As the RemoveEvent does it.
    void unregisterPeer(Peer* p, bool del);
    // The next free dynamic id, advancing dynId; 0 when none is free.
    u32 allocDynamicId();
    u32 dynId() const { return dynId_; }
    void setDynId(u32 id) { dynId_ = id; }
    Peer* findPeer(u32 id) const;
    const std::map<u32, Peer*>& peers() const { return peers_; }
    // Ids that CMD_CHANGE_ID never hands out: those of described programs
    // (every id registered explicitly, not dynamically).
    void reserveId(u32 id) { reserved_.insert(id); }
    bool isReserved(u32 id) const;

    // ---- children (started programs) ----
    // Enters pid; an existing entry logs "request to add child already
    // among children, pid " and is taken over.
    void addChild(pid_t pid, Child* c);
    void removeChild(pid_t pid);
    std::map<pid_t, Child*>& children() { return children_; }
    // SIGCHLD: waitpid(-1, WNOHANG) until none; each entry removed and its
    // onExit called; unknown pids logged.
    void reapChildren();

    // ---- routing ----
    // Routes one message (sender put in front of SYS_FROM, stamping, the
    // destination's send, error replies).  With `creds` the source's
    // credentials captured when its frame was read; without, the sender is
    // looked up (internal routes: source 0xffffffff) or, for a source that
    // is no longer registered, counts as policy 0.
    void route(vo::message& msg, u32 source, bool broadcast, const Creds* creds = nullptr);
    // Unflattens and routes; a buffer that does not unflatten is dropped.
    void routeBuf(vo::MessageBuf* buf, u32 source, const Creds* creds = nullptr);
    // The fast path of a frame from a local peer (MessageBufEvent).
    void routeFast(vo::MessageBuf* buf, u32 source, const Creds& creds);
    // Error reply to a request (no text); closes the request's descriptor.
    void replyError(vo::message& request, u32 code);
    // The loader's own reply (source 1), only to requests with an id.
    void reply(const vo::message& request, vo::message answer);
    // The peer's id put back in front of SYS_TO, then ERR_UNREACHABLE.
    void replyNoHandler(vo::message& msg, Peer* peer);
    // The loader's commands; an error code or 0.
    u32 handle(vo::message& msg);
    // Peer part: handle().
    u32 send(vo::message& msg, bool broadcast) override;
    void print(std::ostream& os) const override;

    // Flattens msg into a new buffer carrying its SYS_FD descriptor; null
    // (and a log line) when the frame would exceed 0xffff bytes.
    static vo::MessageBuf* makeBuf(const vo::message& msg);

    // ---- sweeps over the peers (timers are armed by start-up) ----
    // checkIdle(now) on every peer in id order; whether any was asked to stop.
    using Peer::checkIdle;
    bool checkIdle();
    // Arms the 100-tick small-watchdog timer unless armed.
    void armSmallWatchdogs();
    void smallWatchdogs();
    bool smallWatchdogsActive() const { return smallWatchdogsActive_; }
    // The low-memory check (free memory at or below 2499 kB stops the peer
    // with the least idle time left; re-check after 200 ticks).
    void checkForFreeMemory();

    // ---- state dump ----
    void dump(FILE* out) const;

    // ---- limits ----
    Limits& limits() { return limits_; }
    const Limits& limits() const { return limits_; }

    // Death notice of a client or remote peer.
    void postDeathNotice(u32 peerId);

private:
    bool stamp(vo::message& msg, const Creds* creds, u32 source);
    void pauseListener(int fd, bool remote);
    u32 cmdSetPeerPolicy(vo::message& msg);
    u32 cmdPeerStatus(vo::message& msg);
    u32 cmdChangeId(vo::message& msg);

    vo::Runner* runner_;
    std::deque<Event*> events_;
    std::map<pid_t, Child*> children_;
    std::map<u32, Peer*> peers_;
    std::set<u32> reserved_;
    u32 dynId_ = vo::ID_DYNAMIC_FIRST;
    vo::policies policies_;
    int fd_ = -1;
    int remoteFd_ = -1;
    u32 remotePort_ = 0;
    bool smallWatchdogsActive_ = false;
    vo::TimerHandle memTimer_ = 0;
    int depth_ = 0;  // synchronous routing depth
    Limits limits_;
};

}  // namespace loader
