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
#include <vector>

#include "peer.h"
#include "stamp.h"
#include "vo/bus/msgsocket.h"
#include "vo/bus/policies.h"
#include "vo/core/log.h"
#include "vo/core/runner.h"

namespace loader {

// ------------------------------------------------------------------ logging

// Log lines of the loader, to standard output and standard error: one
// line each (a trailing newline of `line` is its end), flushed at once,
// topic vo::TOPIC_LOADER (tests catch them with vo::setLogSink).
void logOut(const std::string& line);
void logErr(const std::string& line);

// Lines that outside input can repeat at any rate (one per dropped frame,
// per refused connection, ...) name their kind: once limiting is on
// (setLogLimiting), the first few lines of a kind in a second are written,
// the others of that second are counted, and one summary line follows with
// their number and the last of them.  The texts themselves are unchanged.
enum class LogKind : u32 {
    NoDestination,      // "could not find destination ..."
    ErrorReply,         // "queuing error message"
    ErrorToNonRequest,  // "request to reply with error to NON-REQUEST message"
    ErrorToError,       // "request to reply with error to error message, ..."
    NoTo,               // "message without TO field"
    NoFrom,             // "received message without FROM!!!"
    HopLimit,           // "routing loop: hop limit reached, ..."
    NoUnflatten,        // "dropped a frame that does not unflatten"
    TooLong,            // "message of N bytes exceeds the frame limit, ..."
    QueueFull,          // "( peer) queue full, ..."
    QueueStuck,         // "( peer) queue stays full, closing"
    NotActive,          // "( peer) attempt to send in NEWBORN or ZOMBIE state"
    LoaderHandler,      // "request for handler in LOADER"
    LoaderReply,        // "LOADER received reply message"
    Accept,             // "building dynamic peer", "made remote peer from ..."
    AcceptRefused,      // "accept failed: ...", refused and paused accepts
    PeerState,          // "( peer) ACTIVE", "( peer) ZOMBIE"
    Socket,             // the frame sockets' own lines (by text)
    Count
};
void logOut(LogKind kind, const std::string& line);
void logErr(LogKind kind, const std::string& line);
// Turns the limiting of repeated lines on (start-up does, for the life of
// the process) or off (the default: every line is written).
void setLogLimiting(bool on);

// Log output that never holds up routing.  Start-up hands every line of the
// process to a writer in the loop (through vo::setLogSink): each line is
// written at once as far as standard output or standard error takes it
// without blocking (both are made non-blocking unless they are a
// terminal); what a full stream does not take waits in memory, in order,
// while the loop watches the stream, and goes out once it takes more.  When more than LOG_QUEUE_BYTES wait,
// further lines are dropped and counted, and a line with their number
// follows once the writer has caught up.  The frame sockets' lines
// (vo::TOPIC_SOCKET) are limited like the loader's own kinds, a kind per
// text with its numbers left out.
constexpr size_t LOG_QUEUE_BYTES = 1u << 20;
void startLogWriter();
// Waits until every line handed to the writer has been written (a stream
// that stays full for a second loses what waits for it).
void flushLogWriter();
// Text that goes out in one piece on standard output (the state dump):
// through the writer when it runs, else to `out` at once.
void printBlock(FILE* out, const std::string& text);
// The limiting key of a frame socket's line: the text with every run of
// digits replaced by "#".
std::string socketLineKind(const std::string& text);

// Counts the lines of each kind in a window of one second: the first of a
// window passes, the others are counted; summary() gives the line that
// reports them once the window is over.  `now` is milliseconds of a
// monotonic clock.
class LogLimiter {
public:
    static constexpr u64 WINDOW_MS = 1000;
    // Whether a line of `key` passes at `now`: the first few of a window
    // do; a suppressed line is counted and kept as the kind's last.  Call
    // due() first, so that a window that is over ends before a new one.
    bool pass(const std::string& key, u64 now, vo::LogStream stream, const std::string& line);
    struct Summary {
        vo::LogStream stream;
        std::string line;
    };
    // The summaries of every window over at `now` (the window of a kind
    // that had no suppressed line ends silently); kinds without a pending
    // count are forgotten.
    std::vector<Summary> due(u64 now);
    // Whether a summary is still to come.
    bool pending() const;
    // The summary text: "last line repeated N times in 1 s: <line>".
    static std::string summaryText(u64 count, const std::string& last);

private:
    struct Window {
        u64 start = 0;
        u64 passed = 0;
        u64 suppressed = 0;
        vo::LogStream stream = vo::LOG_STDOUT;
        std::string last;
    };
    std::map<std::string, Window> windows_;
};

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
    // A frame of a remote peer: never forwarded as it is (its SYS_FD goes,
    // whatever the sender's policy), always stamped.
    bool remote = false;
};

// ------------------------------------------------------------------ Loader

class FanOut;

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
        size_t queueFds = 64;           // frames with a descriptor, per peer queue and tx queue
        // All frames in memory (vo::MessageBuf::bytesInUse()): above the
        // budget a peer that already holds more than reserveBytes queued
        // for it is refused more.  (What peers below their reserve hold is
        // bounded by the number of connections.)
        size_t budgetBytes = 32u << 20;
        size_t reserveBytes = 64u << 10;
        u32 stuckTicks = 1000;          // a client full this long (10 ms ticks) is closed
        int hopLimit = 16;              // synchronous routing depth
        u32 acceptPauseTicks = 10;      // pause of a listener after EMFILE
        u32 remotePerAddress = 16;      // remote connections from one IPv4 address
        // Descriptors kept free for program starts: one for every program
        // that has no connection now, and this many more; at most a quarter
        // of the process's descriptor limit.
        u32 fdReserveExtra = 4;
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
    Peer* findPeer(u32 id) const {
        if (id < kPeerSlots) {
            Peer* const* page = slots_[id >> 8].get();
            return page ? page[id & 0xff] : nullptr;
        }
        return findPeerSlow(id);
    }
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
    // A frame straight from the receive buffer of `sender` (payload p, n
    // bytes, read without a descriptor): when no event waits (so nothing
    // is overtaken) and the destination is a local peer that takes frames
    // now, it is written into the destination's send queue at once, edited
    // in place or stamped on the flat frame, one copy in all.  false when
    // the frame must take the event path instead (nothing was done).
    bool forwardNow(const vo::u8* p, u32 n, const Peer& sender, bool remote);
    // The frame path (MessageBufEvent): a frame whose leading fields are
    // SYS_TO and SYS_FROM, from a local peer or (`remote`) a remote one.
    // From an all-ones sender without user or user id of its own it is
    // forwarded as it is, with SYS_TO and SYS_FROM edited in place; from
    // any other sender stamped on the flat frame (FlatStamp); what neither
    // takes goes through the message tree (routeBuf).
    void routeFast(vo::MessageBuf* buf, u32 source, const Creds& creds, bool remote = false);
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

    // One copy of a broadcast or multicast (`f`), to the path `to`: routed
    // as route() routes a copy of the message with no source, with the
    // frame of a copy for a peer that takes frames sharing the fan-out's
    // payload.
    void routeCopy(FanOut& f, const std::vector<u32>& to, bool broadcast);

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
    // The dump on standard output, in one piece (printBlock()).
    void printDump() const;

    // ---- limits ----
    Limits& limits() { return limits_; }
    const Limits& limits() const { return limits_; }
    // Whether a peer that holds `held` bytes of frames queued for it is
    // refused one more by the total budget.
    bool overBudget(size_t held) const {
        return held > limits_.reserveBytes && vo::MessageBuf::bytesInUse() > limits_.budgetBytes;
    }

    // ---- the descriptor reserve ----
    // Spare descriptors (opened on /dev/null) stand in for the descriptors
    // of program starts, so that connections can never take them: before
    // each accept the reserve is topped up to its target, and a listener
    // pauses when that is not possible.  A start gives back what it needs.
    size_t reserveTarget() const;
    // Opens or closes spares up to the target; whether it is reached.
    bool topUpReserve();
    // Closes up to n spares for a descriptor that is needed now.
    void releaseReserve(size_t n);
    size_t reserveHeld() const { return spares_.size(); }
    // Remote connections open from an address (network order).
    u32 remoteConnections(u32 addr) const;
    void remoteClosed(u32 addr);

    // Death notice of a client or remote peer.
    void postDeathNotice(u32 peerId);

private:
    bool stamp(vo::message& msg, const Creds* creds, u32 source);
    // The peer table: `peers_` in id order, and for the ids below
    // kPeerSlots (programs, clients, instances) a flat table of pages of
    // 256, made when first used, for the look-up of every frame.
    static constexpr u32 kPeerSlots = 65536;
    Peer* findPeerSlow(u32 id) const;
    void setPeer(u32 id, Peer* p);
    void erasePeer(u32 id);
    std::unique_ptr<Peer*[]> slots_[kPeerSlots / 256];
    // Stops watching a listener for a short while, logging `why`.
    void pauseListener(int fd, bool remote, const std::string& why);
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
    FlatStamp stamp_;  // the plan of the frame being stamped
    Limits limits_;
    std::vector<int> spares_;             // the descriptor reserve
    std::vector<Peer*> programs_;         // registered programs (isProgram())
    std::map<u32, u32> remoteCount_;      // remote connections by address
    friend class FanOut;
};

// The copies of one broadcast or multicast.  Every copy has the same sender
// and the same fields but SYS_TO, so all are stamped alike: the message is
// stamped once (again only if the sender's credentials change meanwhile),
// and the bytes behind the leading SYS_TO and SYS_FROM are flattened once
// and shared by the frames of the copies (in two forms: naming the
// descriptor, for local peers, and without it, for remote peers).
class FanOut {
public:
    // `msg`: the message as the fan-out peer got it (its SYS_TO is
    // ignored); it keeps its descriptor, which each copy duplicates.
    FanOut(Loader& loader, const vo::message& msg);
    // The message path's copy: msg without SYS_TO, with a duplicate of
    // the descriptor (none when that fails).
    vo::message copy() const;
    // The frame of a copy to `to` (the ids left after its destination),
    // for a peer that takes descriptors or not; null when the copy must
    // take the message path (no sender, or over the frame limit).
    vo::MessageBuf* frame(const u32* to, size_t n, bool withFd);

private:
    bool prepare();
    Loader& loader_;
    vo::message base_;       // msg without SYS_TO
    int fd_ = -1;            // the descriptor msg names
    bool ready_ = false;
    Creds stampedFor_;       // sender credentials of the stamped form
    bool stampedKnown_ = false;
    std::vector<u32> from_;  // SYS_FROM of the copies
    vo::FrameTail withFd_, withoutFd_;
    bool hasFdField_ = false;
    vo::bytes head_;  // the leading fields of the copy being made
};

}  // namespace loader
