// The routing targets of the loader: every id that a SYS_TO path can begin
// with names one Peer in the loader's peer table.
//
//   Peer            base: id, policy, user, user id, the virtual operations
//   LocalPeer       a peer behind one of the loader's MessageSockets (the
//                   eleven local states, the queue of frames waiting for
//                   READY, the control protocol's common part)
//   DynamicPeer     a local client of /ram/vornsock
//   RemotePeer      a peer on TCP port 3986 (policy 0 until granted)
//   BroadcastPeer   0xff0001: a copy to every peer that wants broadcasts
//   MulticastPeer   0xff0002: groups "n id1..idn", one copy per group
//   RedirectPeer    a described id without executable: path rewrite
//   MultiplePeer    a described multi-instance program: balancing
//
// The started programs (StaticPeer, MultiStaticPeer) derive from LocalPeer
// in program.h.
//
// Ownership of descriptors: a vo::MessageBuf owns the descriptor it carries.
// A vo::message carrying SYS_FD only names a descriptor; whoever routes the
// message owns that descriptor.  A peer's send() that returns 0 has taken
// the descriptor (passed it on, or closed it when the message was dropped);
// a non-zero result leaves it with the caller (the routing's error reply
// closes it).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/core/types.h"

namespace vo {
class MessageBuf;
class RxFrame;
}

namespace loader {

class Loader;
class LocalPeer;

using vo::i32;
using vo::u32;
using vo::u64;

// Credentials of a sender as they were when its frame was read.  Stamping
// uses these, never a later look-up by id.
struct Creds {
    bool known = false;          // false: an unregistered sender (policy 0)
    u32 policy = 0;
    std::string user;
    u32 userId = vo::ID_NONE;
};

// ------------------------------------------------------------------ Peer

class Peer {
public:
    Peer(u32 id = 0, u32 policy = vo::POLICY_ALL, std::string user = {},
         u32 userId = vo::ID_NONE);

    // The peer's description for logs: "peer(id,policy-hex,user,userid) ".
    virtual void print(std::ostream& os) const;
    virtual ~Peer();

    // Runs once when the peer has been registered.
    virtual void activate();
    // Delivers a routed message whose SYS_TO has lost this peer's id.
    // 0: taken (delivered, queued or dropped without an error); otherwise an
    // error code for the routing's error reply.  `broadcast` is true only
    // for the copies made by the broadcast peer.
    virtual u32 send(vo::message& msg, bool broadcast) = 0;
    // Delivers a raw frame (rewritten in place by the fast path).  Takes
    // the buffer in every case and answers a refusal itself (the error
    // reply of a request, with this peer's id put back in front of
    // SYS_TO); the result (0 or the error code) is for information only.
    // Base: unflatten and send(); 0 when the frame does not unflatten.
    virtual u32 sendBuf(vo::MessageBuf* buf, bool broadcast);
    virtual bool isAlive() const;
    // Base: isAlive().
    virtual bool isRunning() const;
    virtual bool wantsBroadcast() const;
    // Asks the peer to stop; true when that was started.  Base: false.
    virtual bool terminate();
    // Clock ticks (times()) until the idle limit; 0xffffffff never.
    virtual u32 idleTimeLeft(u32 now) const;
    // Starts the idle stop when due; true when it did.
    virtual bool checkIdle(u32 now);
    // Retries a refused stop; true while the watchdog must stay armed.
    virtual bool smallWatchdog(u32 now);
    // "%*s<Peer name=\"%u\"/>\n"
    virtual void dumpXmlShort(FILE* out, int indent) const;
    // "%*s<Peer name=\"%u\" name=\"%u\" policy=\"%u\" user=\"%s\" userId=\"%u\"/>\n"
    virtual void dumpXml(FILE* out, int indent, u32 key) const;

    // ---- beyond the base slots ----
    // Whether sendBuf() delivers a frame as it is (peers behind a socket),
    // and whether the frames may carry a descriptor (local peers): the
    // copies of a fan-out then share one payload.  Base: false.
    virtual bool takesFrames() const;
    virtual bool takesDescriptors() const;
    // A started program (counted by the loader's descriptor reserve), and
    // whether it has no connection now and may be started.  Base: false.
    virtual bool isProgram() const;
    virtual bool needsStartDescriptor() const;
    // The peer as a LocalPeer (frames written straight into its send
    // queue), null for the other kinds.
    virtual LocalPeer* asLocal();
    // Requests counted as outstanding (multi-instance programs); base 0.
    virtual u32 outstandingRequests() const;
    // Whether the loader deletes a peer that cannot be registered (no free
    // dynamic id).  Accepted connections: true.
    virtual bool deleteWhenRefused() const;

    // print() as a string, and the bracketed form "( " description ")"
    // that begins every log line about the peer.
    std::string description() const;
    std::string bracketed() const;
    // The sender credentials of this peer now.
    Creds creds() const;

    u32 id;
    u32 policy;
    std::string user;
    u32 userId;
};

std::ostream& operator<<(std::ostream& os, const Peer& p);

// Whether a frame is a request (unflattened: only on the rare paths that
// refuse a frame).
bool isRequestFrame(const vo::MessageBuf* b);

// ------------------------------------------------------------------ LocalPeer

class PeerSocket;  // the MessageSocket of a LocalPeer (peers.cc)

// A peer behind a MessageSocket of the loader: a local client or a started
// program.  Messages for it are written at once, queued until it is ready,
// or refused, by its state.
class LocalPeer : public Peer {
public:
    // The local states (meaning and transitions: program.h).
    enum State : u32 {
        NEWBORN = 0,
        DEAD = 1,
        WAITING = 2,
        READY = 3,
        RUNNING = 4,
        MUSTTERM = 5,
        TRYTERM = 6,
        DELAYTERM = 7,
        WAITSIG = 8,
        FINISHING = 9,
        ZOMBIE = 10,
    };
    // " NEWBORN", " DEAD", ..., "FINISHING", " ZOMBIE"; "INVALID_STATE".
    static const char* stateName(u32 state);

    LocalPeer(u32 id = 0, u32 policy = vo::POLICY_ALL, std::string user = {},
              u32 userId = vo::ID_NONE);
    ~LocalPeer() override;

    // "local(" state name ") " then the Peer description.
    void print(std::ostream& os) const override;
    // Flattens and delivers by state (deliver()).  A message that would
    // not fit in one frame (over 0xffff bytes) is refused with ERR_FAILED.
    u32 send(vo::message& msg, bool broadcast) override;
    // Delivers by state (deliver()); takes the buffer, answers a refusal.
    u32 sendBuf(vo::MessageBuf* buf, bool broadcast) override;
    // In READY or RUNNING: " trying to terminate, entering TRYTERM",
    // TRYTERM, TERM; true.  Otherwise false.
    bool terminate() override;

    // ---- local slots ----
    // The connection has closed (end of stream, error, or the close after
    // TERMOK).  Base: nothing.
    virtual void onClose();
    // Notes activity.  Base: nothing.
    virtual void touch();
    // One complete frame from the program or client (fast path, control
    // messages, routing; see peers.cc).  false closes the connection.
    virtual bool onRx(vo::MessageBuf* buf);
    // A control message (SYS_CTRL, no SYS_FROM).  The common part of the
    // protocol: TERMOK, TERMFAILED, TERMREQ, READY, RUNNING; others logged
    // as unknown.  false closes the connection (after an accepted TERMOK).
    virtual bool onCtrl(vo::message& msg, u32 code);
    // Adds data to READY_CONFIRM.  Base: nothing.
    virtual void addReadyData(vo::message& confirm);
    // The accepted TERMOK.  Base: nothing.
    virtual void onTermOk(const vo::message& msg);
    // Base: plain assignment.
    virtual void setState(u32 newState);
    // Trace name: id[,user][,policy-hex when policy != 0].
    virtual std::string name() const;
    bool takesFrames() const override;
    bool takesDescriptors() const override;
    LocalPeer* asLocal() override { return this; }
    // One frame as read (PeerSocket): forwarded at once when it can be
    // (Loader::forwardNow), else as a buffer of its own through onRx().
    virtual bool onFrame(vo::RxFrame& frame);
    // Room for a frame of n payload bytes in the send queue, for a frame
    // that leaves now: null unless the state writes at once (READY,
    // RUNNING, DELAYTERM), the socket is open and the caps and the total
    // budget allow it (the frame then takes the usual path, which logs and
    // refuses).  Calls touch() first.
    vo::u8* queueNow(u32 n);

    // ---- hooks beyond the local slots ----
    // Delivery in DEAD (programs queue the frame and start).  Takes the
    // buffer.  Base: drops it (closing its descriptor); 0.
    virtual u32 deliverDead(vo::MessageBuf* buf, bool broadcast);
    // Whether a peer whose queues stay full past the loader's limit is
    // closed (clients and remote peers); programs only refuse.  Base: true.
    virtual bool closeWhenStuck() const;
    // Whether frames that never left when the connection closed on its own
    // are queued again for the peer's next run (programs), or dropped with
    // the connection.  Base: false.
    virtual bool keepsUnsent() const;
    // Queues those frames again, in order (caps as enqueue(); a refused
    // request is answered through Loader::replyNoHandler).
    void takeBack(std::vector<vo::MessageBuf*> frames);

    // ---- used by the program kinds ----
    u32 state() const { return state_; }
    // The delivery table of the local states: queued (WAITING, MUSTTERM,
    // TRYTERM, WAITSIG, FINISHING), written (READY, RUNNING, DELAYTERM),
    // refused (NEWBORN, ZOMBIE: ERR_UNREACHABLE), deliverDead() in DEAD.
    // Calls touch() first.  Per-peer caps (frames, bytes, frames with a
    // descriptor) and the loader's total budget: a full queue refuses a
    // request with ERR_BUSY and drops anything else (a client that stays
    // full is closed).  0: the buffer was taken; non-zero: it stays with
    // the caller.
    u32 deliver(vo::MessageBuf* buf, bool broadcast);
    // Appends to the queue with its broadcast byte set (caps and result as
    // deliver()).
    u32 enqueue(vo::MessageBuf* buf, bool broadcast);
    // " flusing queue": writes every queued frame in order; empties it.
    void flushQueue();
    // Answers every queued frame that unflattens through
    // Loader::replyNoHandler and empties the queue.
    void drainQueueUnreachable();
    // Answers the queued requests ERR_UNREACHABLE (through
    // Loader::replyNoHandler) and keeps everything else queued: a program
    // that could not be started.
    void answerQueuedRequests();
    size_t queueSize() const { return queue_.size(); }
    size_t queueBytes() const { return queueBytes_; }
    size_t queueFds() const { return queueFds_; }
    bool queueHasOrdinary() const;  // a frame that is not a broadcast copy
    // Sends TERM: " sending TERM message", {SYS_CTRL 1} past the queue.
    void sendTerm();
    // Writes a control message on the socket at once, past the queue.
    bool writeCtrl(const vo::message& ctrl);

    // The socket.  attachSocket: O_NONBLOCK, close-on-exec, watched by the
    // runner; false when the socket could not be set up.
    bool attachSocket(int fd);
    void resetSocket();
    bool socketOpen() const;
    int socketFd() const;
    size_t txQueueSize() const;
    // Writes a frame on the socket (takes it).  A socket found closed is
    // reset and onClose() runs; false then.
    bool writeBuf(vo::MessageBuf* buf);
    // The MessageSocket's dump at `indent`.
    void dumpSocket(FILE* out, int indent) const;

protected:
    u32 state_ = NEWBORN;
    std::deque<vo::MessageBuf*> queue_;
    size_t queueBytes_ = 0;
    size_t queueFds_ = 0;  // queued frames that carry a descriptor
    // Recomputes queueBytes_ and queueFds_ from the queue.
    void recount();

private:
    friend class PeerSocket;
    bool overCap(vo::MessageBuf* buf, bool socketSide, u32& result);
    std::unique_ptr<PeerSocket> sock_;
    u64 fullSince_ = 0;  // jiffies when the caps were first hit, 0 when not full
};

// ------------------------------------------------------------------ DynamicPeer

// A local client of /ram/vornsock.  Registered under a dynamic id; WAITING
// until it sends READY; ZOMBIE, removed and announced dead when its
// connection ends.
class DynamicPeer : public LocalPeer {
public:
    DynamicPeer(int fd, u32 policy = vo::POLICY_ALL, u32 userId = vo::ID_NONE);
    ~DynamicPeer() override;

    // "dynamic(fd) " then the LocalPeer description.
    void print(std::ostream& os) const override;
    // Attaches the socket, enters WAITING.
    void activate() override;
    bool isAlive() const override;  // unless ZOMBIE
    bool deleteWhenRefused() const override;
    // ZOMBIE; queued requests answered ERR_UNREACHABLE; RemoveEvent (del);
    // death notice.
    void onClose() override;

    int fd() const { return fd_; }

private:
    int fd_;
    bool attached_ = false;
};

// ------------------------------------------------------------------ RemotePeer

// A peer on TCP port 3986: routed by the slow path only, no control
// messages, never a descriptor.
class RemotePeer : public Peer {
public:
    enum State : u32 { NEWBORN = 0, ACTIVE = 1, ZOMBIE = 2 };
    static const char* stateName(u32 state);  // "NEWBORN", "ACTIVE", "ZOMBIE", "INVALID_STATE"

    // addr: IPv4 in network order.
    RemotePeer(int fd, u32 addr);
    ~RemotePeer() override;

    // "remote(state) " then the Peer description.
    void print(std::ostream& os) const override;
    // Attaches the socket, " ACTIVE", ACTIVE.
    void activate() override;
    // SYS_FD closed and removed; NEWBORN/ZOMBIE: ERR_UNREACHABLE; ACTIVE:
    // flattened and written (over 0xffff bytes: ERR_FAILED).  Caps as a
    // local peer's socket side: frames, bytes and the total budget.
    u32 send(vo::message& msg, bool broadcast) override;
    // A shared fan-out copy without descriptor goes out as it is; any
    // other frame through send().
    u32 sendBuf(vo::MessageBuf* buf, bool broadcast) override;
    bool takesFrames() const override;
    bool isAlive() const override;  // unless ZOMBIE
    // Resets the socket and runs onClose(); true.
    bool terminate() override;
    void dumpXml(FILE* out, int indent, u32 key) const override;
    bool deleteWhenRefused() const override;

    // Unflattens and posts the message (no control messages); false
    // (close) when it does not unflatten.  A frame that the stamping takes
    // goes the frame path instead.
    virtual bool onRx(vo::MessageBuf* buf);
    // One frame as read: stamped straight into its destination's send
    // queue when it can be (Loader::forwardNow), else onRx().
    bool onFrame(vo::RxFrame& frame);
    // " ZOMBIE", ZOMBIE, RemoveEvent (del), death notice.
    virtual void onClose();
    // Trace name, as LocalPeer::name().
    virtual std::string name() const;

    u32 state() const { return state_; }
    u32 addr() const { return addr_; }
    std::string addrText() const;
    int fd() const { return fd_; }
    // Counted in the loader's connections per address (the accept does
    // that); the destructor takes it off again.
    void setCounted() { counted_ = true; }

private:
    friend class PeerSocket;
    // Writes a frame in ACTIVE within the caps; 0 when it was taken (sent,
    // or dropped when full), else the error code (the frame stays with
    // the caller).
    u32 deliverFrame(vo::MessageBuf* b);
    std::unique_ptr<PeerSocket> sock_;
    int fd_;
    u32 addr_;
    u32 state_ = NEWBORN;
    u64 fullSince_ = 0;
    bool attached_ = false;
    bool counted_ = false;
};

// ------------------------------------------------------------------ fan-out peers

class BroadcastPeer : public Peer {
public:
    BroadcastPeer();
    void print(std::ostream& os) const override;  // "broadcast " + Peer
    // A copy to every peer that wants broadcasts, ascending id, routed at
    // once with the broadcast flag; a broadcast copy is not broadcast again.
    u32 send(vo::message& msg, bool broadcast) override;
};

class MulticastPeer : public Peer {
public:
    MulticastPeer();
    void print(std::ostream& os) const override;  // "multicast " + Peer
    // The remaining SYS_TO is groups "n id1..idn"; one copy per group.
    // Empty: ERR_UNREACHABLE.
    u32 send(vo::message& msg, bool broadcast) override;
};

class RedirectPeer : public Peer {
public:
    RedirectPeer(u32 id, std::vector<u32> path);
    void print(std::ostream& os) const override;  // "redirect(ab) " + Peer
    // Puts the path in front of the remaining SYS_TO and routes again.
    u32 send(vo::message& msg, bool broadcast) override;
    const std::vector<u32>& path() const { return path_; }

private:
    std::vector<u32> path_;
};

// A multi-instance program: the instances are registered peers of their
// own (dynamic ids); this one is registered under the described id.
class MultiplePeer : public Peer {
public:
    explicit MultiplePeer(u32 id);
    void print(std::ostream& os) const override;  // "multiple(n) " + Peer
    // The first instance with no outstanding request, else the first with
    // the fewest; its result.  A broadcast copy: 0.
    u32 send(vo::message& msg, bool broadcast) override;
    // Not owned.
    void addInstance(Peer* p) { instances_.push_back(p); }
    const std::vector<Peer*>& instances() const { return instances_; }
    Peer* pick() const;

private:
    std::vector<Peer*> instances_;
};

}  // namespace loader
