/*
 * Delivers messages to the loader's routing targets and feeds what their sockets read back into
 * routing. A frame read arrives through PeerSocket at onFrame, which forwards it at once or passes
 * it to onRx, where it becomes a posted event, a posted message or a control call. Outgoing
 * traffic enters by send or sendBuf; a local peer's state then picks queueing, writing or refusal,
 * while the fan-out peers only rewrite the path and route again. Throughout, result 0 means the
 * buffer was taken and non-zero leaves it with the caller. Closing marks a connection ZOMBIE
 * before its removal and death notice are posted.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "bufops.h"
#include "loader.h"
#include "peer.h"
#include "vo/bus/error.h"
#include "vo/core/runner.h"

namespace loader {

using vo::message;
using vo::MessageBuf;

namespace {
// Dereferences the instance without a test, so callers need a live Loader. The RemotePeer
// destructor, which may run without one, asks Loader::instance() itself.
Loader& L() { return *Loader::instance(); }

// The fast path's event, one per frame read: recycled instead of going
// through the allocator each time (many are alive at once between reading
// and routing).
class FrameEvent final : public MessageBufEvent {
public:
    // The sender's credentials as they are now, copied in place.
    FrameEvent(MessageBuf* b, const Peer& sender) : MessageBufEvent(b, vo::ID_NONE, Creds{}) {
        // The base was built with ID_NONE and empty credentials; the real ones are filled in here
        // as a snapshot, so the event stays correct if the peer changes or is removed before it is
        // routed.
        source = sender.id;
        creds.known = true;
        creds.policy = sender.policy;
        creds.user = sender.user;
        creds.userId = sender.userId;
    }
    static void* operator new(size_t n) {
        Pool& p = pool();
        // Pooled blocks have exactly the size of FrameEvent, so a request for another size must go
        // to the heap. The block taken is the last one returned.
        if (n == sizeof(FrameEvent) && !p.free.empty()) {
            void* m = p.free.back();
            p.free.pop_back();
            return m;
        }
        return ::operator new(n);
    }
    static void operator delete(void* m, size_t n) {
        Pool& p = pool();
        // Applies the same size test as operator new, which keeps the pool uniform. Once kKeep
        // blocks are idle, further ones go back to the heap, so a burst of frames does not pin its
        // peak memory.
        if (n == sizeof(FrameEvent) && !p.dead && p.free.size() < kKeep) p.free.push_back(m);
        else ::operator delete(m);
    }

private:
#if defined(__SANITIZE_ADDRESS__)
#define LOADER_NO_EVENT_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOADER_NO_EVENT_POOL 1
#endif
#endif
#ifdef LOADER_NO_EVENT_POOL
    static constexpr size_t kKeep = 0;  // the address checker sees every event's life
#else
    static constexpr size_t kKeep = 4096;
#endif
    struct Pool {
        std::vector<void*> free;
        bool dead = false;
        ~Pool() {
            dead = true;
            for (void* m : free) ::operator delete(m);
        }
    };
    // The loop's own (the loader has one thread).
    static Pool& pool() {
        static Pool p;
        return p;
    }
};

}  // namespace

// Parses without consuming the buffer, which stays with the caller. A frame that does not parse
// counts as no request, so a full queue drops it instead of answering it.
bool isRequestFrame(const MessageBuf* b) {
    message m;
    return MessageBuf::parse(b, m) && vo::isRequest(m);
}

// ------------------------------------------------------------------ PeerSocket

class PeerSocket : public vo::MessageSocket {
public:
    // Exactly one of the two pointers is set, and the callbacks below choose by local_ alone. Both
    // are plain back pointers: the peer owns this socket and must outlive it.
    PeerSocket(LocalPeer* l, RemotePeer* r) : local_(l), remote_(r) {}
    ~PeerSocket() override = default;
    std::string name() const override {
        return local_ ? local_->name() : remote_->name();
    }
    bool onRx(MessageBuf* buf) override { return local_ ? local_->onRx(buf) : remote_->onRx(buf); }
    bool onFrame(vo::RxFrame& f) override { return local_ ? local_->onFrame(f) : remote_->onFrame(f); }
    void onClose() override {
        if (local_) local_->onClose();
        else remote_->onClose();
    }
    void onClosing() override {
        // Unsent frames are fetched from the socket only for a peer that wants them back. They
        // then go to the peer's own queue, which does not depend on the connection.
        if (local_ && local_->keepsUnsent()) local_->takeBack(takeUnsent());
    }

private:
    LocalPeer* local_;
    RemotePeer* remote_;
};

// ------------------------------------------------------------------ Peer

Peer::Peer(u32 i, u32 p, std::string u, u32 uid) : id(i), policy(p), user(std::move(u)), userId(uid) {}
Peer::~Peer() = default;

void Peer::print(std::ostream& os) const {
    // The stream is switched back to decimal right after the policy; otherwise the user id, and
    // whatever the caller prints next, would come out in hex.
    os << "peer(" << id << "," << std::hex << policy << std::dec << "," << user << ",";
    if (userId == vo::ID_NONE) os << "BADID";
    else os << userId;
    os << ") ";
}

void Peer::activate() {}

// Turns the frame into a message and uses the virtual send(), so a kind that overrides only send()
// still accepts frames. A frame that does not convert ends here with 0 and gets no reply.
u32 Peer::sendBuf(MessageBuf* buf, bool broadcast) {
    message m;
    if (!MessageBuf::toMessage(buf, m)) return 0;
    u32 r = send(m, broadcast);
    if (r) {
        auto& t = m.vec<u32>(vo::SYS_TO);
        // Routing has already removed this peer's id from the path, so it is put back for the
        // error reply. With id 12 and a remaining path {4}, the reply is built from {12, 4}.
        t.insert(t.begin(), id);
        L().replyError(m, r);
    }
    return r;
}

bool Peer::takesFrames() const { return false; }
LocalPeer* Peer::asLocal() { return nullptr; }
bool Peer::takesDescriptors() const { return false; }
bool Peer::isProgram() const { return false; }
bool Peer::needsStartDescriptor() const { return false; }
bool Peer::isAlive() const { return true; }
// Goes through the virtual isAlive(), so a kind that overrides only isAlive() gets a matching
// answer here.
bool Peer::isRunning() const { return isAlive(); }
bool Peer::wantsBroadcast() const { return false; }
bool Peer::terminate() { return false; }
u32 Peer::idleTimeLeft(u32) const { return 0xffffffff; }
bool Peer::checkIdle(u32) { return false; }
bool Peer::smallWatchdog(u32) { return false; }
void Peer::dumpXmlShort(FILE* out, int indent) const { fprintf(out, "%*s<Peer name=\"%u\"/>\n", indent, "", id); }
void Peer::dumpXml(FILE* out, int indent, u32 key) const {
    fprintf(out, "%*s<Peer name=\"%u\" name=\"%u\" policy=\"%u\" user=\"%s\" userId=\"%u\"/>\n", indent, "",
            key, id, policy, user.c_str(), userId);
}
u32 Peer::outstandingRequests() const { return 0; }
bool Peer::deleteWhenRefused() const { return false; }

std::string Peer::description() const {
    std::ostringstream os;
    print(os);
    return os.str();
}
std::string Peer::bracketed() const { return "( " + description() + ")"; }

Creds Peer::creds() const {
    Creds c;
    c.known = true;
    c.policy = policy;
    c.user = user;
    c.userId = userId;
    return c;
}

std::ostream& operator<<(std::ostream& os, const Peer& p) {
    p.print(os);
    return os;
}

// ------------------------------------------------------------------ LocalPeer

const char* LocalPeer::stateName(u32 s) {
    // Indexed directly by the State value, so the order must follow the enum. A new state needs
    // its name here, and the bound below must name the last state.
    static const char* const names[] = {" NEWBORN", " DEAD",      " WAITING", " READY",
                                        " RUNNING", " MUSTTERM",  " TRYTERM", " DELAYTERM",
                                        " WAITSIG", "FINISHING", " ZOMBIE"};
    return s <= ZOMBIE ? names[s] : "INVALID_STATE";
}

LocalPeer::LocalPeer(u32 i, u32 p, std::string u, u32 uid)
    : Peer(i, p, std::move(u), uid), sock_(std::make_unique<PeerSocket>(this, nullptr)) {}

LocalPeer::~LocalPeer() {
    // The socket holds a bare pointer to this peer, so it is destroyed first, while the peer's
    // members still exist. Frames still queued are then destroyed unanswered; onClose() is where a
    // kind may answer them.
    sock_.reset();
    for (MessageBuf* b : queue_) MessageBuf::destroy(b);
    queue_.clear();
}

void LocalPeer::print(std::ostream& os) const {
    os << "local(" << stateName(state_) << ") ";
    Peer::print(os);
}

std::string LocalPeer::name() const {
    // Empty parts are left out: id 7 with user "web" and policy 0 gives "7,web".
    std::string n = std::to_string(id);
    if (!user.empty()) n += "," + user;
    if (policy != 0) n += "," + hex(policy);
    return n;
}

// A message that makeBuf cannot turn into a frame fails before the peer's state is looked at, so
// it neither touches the peer nor starts anything.
u32 LocalPeer::send(message& msg, bool broadcast) {
    MessageBuf* b = Loader::makeBuf(msg);
    if (!b) return vo::ERR_FAILED;
    u32 r = deliver(b, broadcast);
    if (r) {
        // Refused: the descriptor stays with the message's owner.
        b->fd = -1;
        MessageBuf::destroy(b);
    }
    return r;
}

// Unlike send(), the caller gives up the frame here whatever the result, so a refused one is
// converted back to a message and answered on the spot.
u32 LocalPeer::sendBuf(MessageBuf* buf, bool broadcast) {
    u32 r = deliver(buf, broadcast);
    if (r) {
        message m;
        if (MessageBuf::toMessage(buf, m)) {
            auto& t = m.vec<u32>(vo::SYS_TO);
            t.insert(t.begin(), id);
            L().replyError(m, r);
        }
    }
    return r;
}

bool LocalPeer::takesFrames() const { return true; }
bool LocalPeer::takesDescriptors() const { return true; }

// Returns false when the frame fits and resets the full timer. Returns true when the frame has
// been dealt with: result 0 means it was destroyed, ERR_BUSY means the caller still owns it.
// socketSide selects whose counters are compared, those of the socket's send queue or those of the
// waiting queue.
bool LocalPeer::overCap(MessageBuf* buf, bool socketSide, u32& result) {
    Loader& loader = L();
    const Loader::Limits& lim = loader.limits();
    size_t frames = socketSide ? txQueueSize() : queue_.size();
    size_t bytes = socketSide ? sock_->txQueueBytes() : queueBytes_;
    // The frame count must be below its limit before adding, while bytes may reach theirs exactly:
    // with a limit of 1000 and 900 held, a frame of 100 fits and one of 101 does not. The
    // descriptor cap matters only to a frame that carries one. The budget test counts both queues
    // together, whichever side is being filled.
    if (frames < lim.queueFrames && bytes + buf->length <= lim.queueBytes &&
        (buf->fd < 0 || (socketSide ? sock_->txQueueFds() : queueFds_) < lim.queueFds) &&
        !loader.overBudget(queueBytes_ + sock_->txQueueBytes())) {
        fullSince_ = 0;
        return false;
    }
    u64 now = vo::getJiffies64();
    // Zero means "not full", so a clock reading of 0 is stored as 1. The time is that of the first
    // overflow and is kept over later ones until some frame is accepted on either side.
    if (!fullSince_) fullSince_ = now ? now : 1;
    if (isRequestFrame(buf)) {
        logOut(LogKind::QueueFull, bracketed() + " queue full, request refused");
        result = vo::ERR_BUSY;  // not taken: the routing answers ERR_BUSY
    } else {
        logOut(LogKind::QueueFull, bracketed() + " queue full, message dropped");
        MessageBuf::destroy(buf);
        result = 0;
    }
    // Checked only when another frame overflows, as there is no timer. With stuckTicks 500 and a
    // first overflow at tick 1000, an overflow at 1499 leaves the connection open and one at 1500
    // closes it. The frame's fate is settled before this, since onClose() may empty the queue and
    // change the state.
    if (closeWhenStuck() && now - fullSince_ >= lim.stuckTicks && socketOpen()) {
        logOut(LogKind::QueueStuck, bracketed() + " queue stays full, closing");
        resetSocket();
        onClose();
    }
    return true;
}

// The counters change only after the cap check has passed, and together with the queue. A result
// of 0 may also mean that overCap() dropped the frame, so callers must not use the buffer
// afterwards.
u32 LocalPeer::enqueue(MessageBuf* buf, bool broadcast) {
    u32 r = 0;
    if (overCap(buf, false, r)) return r;
    buf->broadcast = broadcast ? 1 : 0;
    queueBytes_ += buf->length;
    if (buf->fd >= 0) queueFds_++;
    queue_.push_back(buf);
    return 0;
}

void LocalPeer::recount() {
    queueBytes_ = 0;
    queueFds_ = 0;
    for (MessageBuf* b : queue_) {
        queueBytes_ += b->length;
        if (b->fd >= 0) queueFds_++;
    }
}

void LocalPeer::answerQueuedRequests() {
    std::deque<MessageBuf*> keep;
    std::deque<MessageBuf*> q;
    q.swap(queue_);
    for (MessageBuf* b : q) {
        // Frames that are not requests keep their relative order. They stay in the queue for a
        // later run, while requests leave it because their senders wait for an answer.
        if (!isRequestFrame(b)) {
            keep.push_back(b);
            continue;
        }
        message m;
        if (MessageBuf::toMessage(b, m)) L().replyNoHandler(m, this);
    }
    queue_.swap(keep);
    // Removing frames from the middle makes the running totals stale, so both are counted afresh
    // from what is left.
    recount();
}

u32 LocalPeer::deliver(MessageBuf* buf, bool broadcast) {
    touch();
    switch (state_) {
    case WAITING:
    case MUSTTERM:
    case TRYTERM:
    case WAITSIG:
    case FINISHING: return enqueue(buf, broadcast);
    case READY:
    case RUNNING:
    case DELAYTERM: {
        // The state may still say READY although the descriptor is gone. The close is carried out
        // first, so that the frame is handled by the state that follows from it.
        if (!socketOpen()) {
            resetSocket();
            onClose();
            // An onClose() that leaves the state alone, as the base version does, would make the
            // recursion below endless. If the state did change, the frame is delivered again by
            // the new one: a DynamicPeer is now ZOMBIE and answers ERR_UNREACHABLE.
            if (state_ == READY || state_ == RUNNING || state_ == DELAYTERM) return vo::ERR_UNREACHABLE;
            return deliver(buf, broadcast);
        }
        u32 r = 0;
        if (overCap(buf, true, r)) return r;
        // The result is ignored on purpose: writeBuf() has taken the frame even when the
        // connection failed, and a non-zero return would let the caller use it again.
        writeBuf(buf);
        return 0;
    }
    case DEAD: return deliverDead(buf, broadcast);
    default: return vo::ERR_UNREACHABLE;
    }
}

u32 LocalPeer::deliverDead(MessageBuf* buf, bool) {
    MessageBuf::destroy(buf);
    return 0;
}

bool LocalPeer::closeWhenStuck() const { return true; }

bool LocalPeer::queueHasOrdinary() const {
    for (MessageBuf* b : queue_)
        if (!b->broadcast) return true;
    return false;
}

void LocalPeer::flushQueue() {
    logOut(bracketed() + " flusing queue");
    while (!queue_.empty()) {
        // The frame is removed and uncounted before it is written, because a failed write runs
        // onClose(), which may drain this same queue. Were it still in there, it would be handled
        // twice.
        MessageBuf* b = queue_.front();
        queue_.pop_front();
        // The subtraction is capped at the current total, so the unsigned counter cannot wrap
        // round to a huge value and make the queue look full.
        queueBytes_ -= std::min<size_t>(queueBytes_, b->length);
        if (b->fd >= 0 && queueFds_) queueFds_--;
        writeBuf(b);
    }
    queueBytes_ = 0;
    queueFds_ = 0;
}

void LocalPeer::drainQueueUnreachable() {
    std::deque<MessageBuf*> q;
    // The queue is emptied and its counters zeroed before the first reply goes out, so code
    // reached through the replies sees a consistent, empty queue and not one that is being walked.
    q.swap(queue_);
    queueBytes_ = 0;
    queueFds_ = 0;
    for (MessageBuf* b : q) {
        message m;
        if (MessageBuf::toMessage(b, m)) L().replyNoHandler(m, this);
    }
}

bool LocalPeer::terminate() {
    if (state_ != READY && state_ != RUNNING) return false;
    logErr(bracketed() + " trying to terminate, entering TRYTERM");
    // The state changes before TERM is sent, so the program's TERMOK or TERMFAILED finds TRYTERM,
    // and messages arriving meanwhile are queued instead of written.
    setState(TRYTERM);
    sendTerm();
    return true;
}

void LocalPeer::onClose() {}

bool LocalPeer::keepsUnsent() const { return false; }

void LocalPeer::takeBack(std::vector<MessageBuf*> frames) {
    for (MessageBuf* b : frames) {
        // The frames come back as ordinary ones, with the broadcast byte cleared, and go behind
        // what is already queued. A non-zero result leaves the frame here, and its sender is told
        // that there is no handler.
        if (enqueue(b, false) == 0) continue;
        message m;
        if (MessageBuf::toMessage(b, m) && vo::isRequest(m)) L().replyNoHandler(m, this);
    }
}
void LocalPeer::touch() {}
void LocalPeer::addReadyData(message&) {}
void LocalPeer::onTermOk(const message&) {}
void LocalPeer::setState(u32 s) { state_ = s; }

bool LocalPeer::onFrame(vo::RxFrame& f) {
    // The direct path needs tracing off, because it skips the trace lines, and a frame without a
    // descriptor, because only the bytes and their size are handed over. When forwardNow declines,
    // take() turns the frame into a buffer for the normal path.
    if (!Loader::trace && f.fd() < 0 && L().forwardNow(f.data(), f.size(), *this, false)) {
        touch();
        return true;
    }
    return onRx(f.take());
}

vo::u8* LocalPeer::queueNow(u32 n) {
    touch();
    if ((state_ != READY && state_ != RUNNING && state_ != DELAYTERM) || !socketOpen()) return nullptr;
    Loader& loader = L();
    const Loader::Limits& lim = loader.limits();
    const size_t held = sock_->txQueueBytes();
    // These are the socket-side limits of overCap(), without a descriptor test since such frames
    // do not come this way. Failing here has no side effect beyond touch(): nothing is logged or
    // refused and the full timer keeps running, because the caller still has the frame.
    if (sock_->txQueueSize() >= lim.queueFrames || held + n > lim.queueBytes ||
        loader.overBudget(queueBytes_ + held))
        return nullptr;
    fullSince_ = 0;
    return sock_->queueFrame(n);
}

// Frames whose leading fields name another destination are posted without being unflattened. The
// rest, meaning frames for the loader itself, unreadable ones, and everything while tracing, are
// converted first; a failed conversion returns false, which closes the connection.
bool LocalPeer::onRx(MessageBuf* buf) {
    if (!Loader::trace) {
        auto [valid, dst] = vo::peekDestination(buf);
        if (valid && dst != vo::ID_LOADER) {
            L().postEvent(new FrameEvent(buf, *this));
            touch();
            return true;
        }
    }
    message m;
    if (!MessageBuf::toMessage(buf, m)) {
        if (Loader::trace) logOut(name() + " onRx bad");
        return false;
    }
    if (Loader::trace) logOut(name() + " onRx ok " + m.dumpRedacted(""));
    // A control code counts as the peer's own protocol only without SYS_FROM; with a sender field
    // the message is routed like any other. Control messages have no use for a descriptor, so one
    // that came along is closed here.
    if (m.has<u32>(vo::SYS_CTRL) && !m.hasVector<u32>(vo::SYS_FROM)) {
        vo::closeMessageFd(m);
        return onCtrl(m, m.get<u32>(vo::SYS_CTRL));
    }
    L().postMessage(std::move(m), id, creds());
    touch();
    return true;
}

bool LocalPeer::onCtrl(message& msg, u32 code) {
    const std::string b = bracketed();
    switch (code) {
    case vo::TERMOK:
        // Accepted only in states where an ending is expected. The false result makes the socket
        // close, and the final state change is left to onClose(); in any other state the message
        // is logged and the connection stays.
        if (state_ == MUSTTERM || state_ == TRYTERM || state_ == FINISHING) {
            logErr(b + " TERMOK, terminating");
            onTermOk(msg);
            return false;
        }
        logErr(b + " TERMOK in wrong state " + stateName(state_));
        return true;
    case vo::TERMFAILED:
        if (state_ == MUSTTERM) {
            // Frames held back while the stop was pending go out before the new state is set.
            // writeBuf() does not look at the state, so the flush also works in MUSTTERM and
            // TRYTERM.
            flushQueue();
            logErr(b + " TERMFAILED, goint to DELAYTERM");
            setState(DELAYTERM);
        } else if (state_ == TRYTERM) {
            flushQueue();
            logErr(b + " TERMFAILED, going to RUNNING");
            setState(RUNNING);
            touch();
        } else {
            logErr(b + " TERMFAILED in wrong state " + stateName(state_));
        }
        return true;
    case vo::TERMREQ:
        if (state_ == READY || state_ == RUNNING) {
            logErr(b + " TERMREQ, entering MUSTTERM");
            setState(MUSTTERM);
            sendTerm();
        } else {
            logOut(b + " TERMREQ in wrong state " + stateName(state_));
        }
        return true;
    case vo::READY:
        if (state_ == WAITING) {
            // The order matters: confirmation first, then the queue. writeCtrl() bypasses the
            // queue, so the client learns its id before it sees the first frame that was waiting
            // for it.
            setState(READY);
            logErr(b + " sending READY_CONFIRM message");
            message c;
            c.insert<u32>(vo::SYS_CTRL, vo::READY_CONFIRM);
            c.insert<u32>(vo::CTRL_KEY_ID, id);
            addReadyData(c);
            writeCtrl(c);
            flushQueue();
        } else {
            logErr(b + " READY in wrong state " + stateName(state_));
        }
        return true;
    case vo::RUNNING:
        if (state_ == READY) setState(RUNNING);
        else logErr(b + "RUNNING in wrong state " + stateName(state_));
        return true;
    default: logErr(b + " unknown CTRL message " + std::to_string(code)); return true;
    }
}

void LocalPeer::sendTerm() {
    logErr(bracketed() + " sending TERM message");
    message t;
    t.insert<u32>(vo::SYS_CTRL, vo::TERM);
    writeCtrl(t);
}

bool LocalPeer::writeCtrl(const message& ctrl) {
    if (!socketOpen()) return false;
    MessageBuf* b = Loader::makeBuf(ctrl);
    if (!b) return false;
    // A failed send is only reported, with no reset and no onClose() from here, unlike writeBuf().
    return sock_->send(b);
}

bool LocalPeer::attachSocket(int fd) {
    sock_->attach(fd);
    // Success is read from the socket's descriptor after attaching: a negative one means the
    // set-up failed, and the caller still owns fd.
    return sock_->skfd >= 0;
}
void LocalPeer::resetSocket() { sock_->reset(); }
bool LocalPeer::socketOpen() const { return sock_->skfd >= 0; }
int LocalPeer::socketFd() const { return sock_->skfd; }
size_t LocalPeer::txQueueSize() const { return sock_->txQueueSize(); }

// Takes the frame in every case. On failure onClose() has already run when this returns, so the
// caller must expect a changed state and possibly an emptied queue.
bool LocalPeer::writeBuf(MessageBuf* buf) {
    if (!socketOpen()) {
        MessageBuf::destroy(buf);
        resetSocket();
        onClose();
        return false;
    }
    if (!sock_->send(buf)) {
        resetSocket();
        onClose();
        return false;
    }
    return true;
}

void LocalPeer::dumpSocket(FILE* out, int indent) const { sock_->dumpXml(out, indent); }

// ------------------------------------------------------------------ DynamicPeer

DynamicPeer::DynamicPeer(int fd, u32 pol, u32 uid) : LocalPeer(0, pol, {}, uid), fd_(fd) {}

DynamicPeer::~DynamicPeer() {
    // After a successful attach the socket owns the descriptor and fd_ is kept only for display.
    // Closing it here as well could hit a number that has since been reused.
    if (!attached_ && fd_ >= 0) close(fd_);
}

void DynamicPeer::print(std::ostream& os) const {
    os << "dynamic(" << fd_ << ") ";
    LocalPeer::print(os);
}

void DynamicPeer::activate() {
    bool ok = attachSocket(fd_);
    attached_ = ok;  // else the descriptor is still ours to close
    // WAITING is entered even when attaching failed, so that onClose() runs its whole sequence
    // from a live state and the registered peer is removed and announced like any other.
    setState(WAITING);
    if (!ok) onClose();
}

bool DynamicPeer::isAlive() const { return state_ != ZOMBIE; }
bool DynamicPeer::deleteWhenRefused() const { return true; }

void DynamicPeer::onClose() {
    if (state_ == ZOMBIE) return;
    // ZOMBIE is set before anything else: the guard above then stops a nested call from the reset
    // or the replies, and new frames for this peer are refused instead of joining the queue being
    // drained.
    setState(ZOMBIE);
    resetSocket();
    drainQueueUnreachable();
    // The id is still read after this call, which depends on the removal being an event handled
    // later and not a delete inside removePeer().
    L().removePeer(this, true);
    L().postDeathNotice(id);
}

// ------------------------------------------------------------------ RemotePeer

const char* RemotePeer::stateName(u32 s) {
    switch (s) {
    case NEWBORN: return "NEWBORN";
    case ACTIVE: return "ACTIVE";
    case ZOMBIE: return "ZOMBIE";
    default: return "INVALID_STATE";
    }
}

RemotePeer::RemotePeer(int fd, u32 addr)
    : Peer(0, 0, {}, vo::ID_NONE), sock_(std::make_unique<PeerSocket>(nullptr, this)), fd_(fd), addr_(addr) {}

RemotePeer::~RemotePeer() {
    sock_.reset();
    if (!attached_ && fd_ >= 0) close(fd_);
    // Only a connection that was counted is taken off its address again. The loader may already be
    // gone at shutdown, hence the test.
    if (counted_)
        if (Loader* l = Loader::instance()) l->remoteClosed(addr_);
}

bool RemotePeer::takesFrames() const { return true; }

void RemotePeer::print(std::ostream& os) const {
    os << "remote(" << stateName(state_) << ") ";
    Peer::print(os);
}

std::string RemotePeer::name() const {
    std::string n = std::to_string(id);
    if (!user.empty()) n += "," + user;
    if (policy != 0) n += "," + hex(policy);
    return n;
}

std::string RemotePeer::addrText() const {
    char t[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = addr_;
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

void RemotePeer::activate() {
    sock_->attach(fd_);
    attached_ = sock_->skfd >= 0;
    logErr(LogKind::PeerState, bracketed() + " ACTIVE");
    state_ = ACTIVE;
    // As with a dynamic peer, a failed attach is handled after the state is set, so the ordinary
    // close path removes the peer.
    if (sock_->skfd < 0) onClose();
}

u32 RemotePeer::send(message& msg, bool) {
    // Done before the state check, so the descriptor is gone even when the message is refused, and
    // destroying the refused frame below cannot close one that the caller still names.
    vo::closeMessageFd(msg);
    if (state_ != ACTIVE) {
        logErr(LogKind::NotActive, bracketed() + " attempt to send in NEWBORN or ZOMBIE state");
        return vo::ERR_UNREACHABLE;
    }
    MessageBuf* b = Loader::makeBuf(msg);
    if (!b) return vo::ERR_FAILED;
    u32 r = deliverFrame(b);
    if (r) MessageBuf::destroy(b);  // not taken: the routing answers
    return r;
}

u32 RemotePeer::sendBuf(MessageBuf* buf, bool broadcast) {
    // A copy of a fan-out that shares its payload carries no descriptor
    // and names none (remote peers get the form without SYS_FD): written
    // as it is.  Any other frame may name a descriptor, which the message
    // path removes.
    if (!buf->isShared() || buf->fd >= 0) return Peer::sendBuf(buf, broadcast);
    u32 r = deliverFrame(buf);
    if (r) {
        message m;
        if (MessageBuf::toMessage(buf, m)) {
            auto& t = m.vec<u32>(vo::SYS_TO);
            t.insert(t.begin(), id);
            L().replyError(m, r);
        }
    }
    return r;
}

// Does for a remote peer what deliver() and overCap() do for a local one. There is no waiting
// queue, so a frame is written, refused or dropped at once, and only the socket's bytes count
// towards the budget.
u32 RemotePeer::deliverFrame(MessageBuf* b) {
    if (state_ != ACTIVE) {
        logErr(LogKind::NotActive, bracketed() + " attempt to send in NEWBORN or ZOMBIE state");
        return vo::ERR_UNREACHABLE;
    }
    const Loader::Limits& lim = L().limits();
    const size_t held = sock_->txQueueBytes();
    if (sock_->txQueueSize() >= lim.queueFrames || held + b->length > lim.queueBytes ||
        L().overBudget(held)) {
        u64 now = vo::getJiffies64();
        if (!fullSince_) fullSince_ = now ? now : 1;
        // The stuck test comes before the frame is judged, so on closing even a frame that is no
        // request is returned with ERR_UNREACHABLE and stays with the caller. In the branch below,
        // only requests come back.
        if (now - fullSince_ >= lim.stuckTicks) {
            logOut(LogKind::QueueStuck, bracketed() + " queue stays full, closing");
            terminate();
            return vo::ERR_UNREACHABLE;
        }
        bool req = isRequestFrame(b);
        logOut(LogKind::QueueFull,
               bracketed() + (req ? " queue full, request refused" : " queue full, message dropped"));
        if (req) return vo::ERR_BUSY;
        MessageBuf::destroy(b);
        return 0;
    }
    fullSince_ = 0;
    // The frame counts as taken even if the write fails; the failure shows up as the closing of
    // the peer, not in the result.
    if (!sock_->send(b)) {
        sock_->reset();
        onClose();
    }
    return 0;
}

bool RemotePeer::isAlive() const { return state_ != ZOMBIE; }

bool RemotePeer::terminate() {
    // There is no stop protocol for remote peers, so stopping means dropping the connection. A
    // second call is harmless because onClose() returns at once in ZOMBIE.
    sock_->reset();
    onClose();
    return true;
}

bool RemotePeer::deleteWhenRefused() const { return true; }

bool RemotePeer::onFrame(vo::RxFrame& f) {
    if (!Loader::trace && f.fd() < 0 && L().forwardNow(f.data(), f.size(), *this, true)) return true;
    return onRx(f.take());
}

bool RemotePeer::onRx(MessageBuf* buf) {
    // The frame path when the leading fields allow it and the payload is
    // one the stamping scan takes (anything else is unflattened here, so
    // that a frame which does not unflatten still closes the connection).
    if (!Loader::trace) {
        auto [valid, dst] = vo::peekDestination(buf);
        if (valid && dst != vo::ID_LOADER && buf->fd < 0 && FlatStamp::canonical(buf->payload(), buf->length)) {
            auto* e = new FrameEvent(buf, *this);
            e->remote = true;
            L().postEvent(e);
            return true;
        }
    }
    message m;
    if (!MessageBuf::toMessage(buf, m)) {
        if (Loader::trace) logOut(name() + " onRx remote bad");
        return false;
    }
    if (Loader::trace) logOut(name() + " onRx remote ok " + m.dumpRedacted(""));
    vo::closeMessageFd(m);
    L().postMessage(std::move(m), id, creds());
    return true;
}

void RemotePeer::onClose() {
    if (state_ == ZOMBIE) return;
    logErr(LogKind::PeerState, bracketed() + " ZOMBIE");
    state_ = ZOMBIE;
    sock_->reset();
    L().removePeer(this, true);
    L().postDeathNotice(id);
}

void RemotePeer::dumpXml(FILE* out, int indent, u32 key) const {
    fprintf(out,
            "%*s<RemotePeer name=\"%u\" name=\"%u\" policy=\"%u\" user=\"%s\" userId=\"%u\"\n%*s addr=\"%s\" "
            "fd=\"%d\" status=\"%s\">\n",
            indent, "", key, id, policy, user.c_str(), userId, indent + 4, "", addrText().c_str(), fd_,
            stateName(state_));
    sock_->dumpXml(out, indent + 2);
    fprintf(out, "%*s<RemotePeer/>\n", indent, "");
}

// ------------------------------------------------------------------ fan-out

BroadcastPeer::BroadcastPeer() : Peer(vo::ID_BROADCAST) {}

void BroadcastPeer::print(std::ostream& os) const {
    os << "broadcast ";
    Peer::print(os);
}

u32 BroadcastPeer::send(message& msg, bool broadcast) {
    if (broadcast) {
        vo::closeMessageFd(msg);
        return 0;
    }
    std::vector<u32> targets;
    // The ids are collected before anything is routed, because a delivery can close a peer and
    // change the table that this loop walks.
    for (const auto& [k, p] : L().peers())
        if (p && p->wantsBroadcast()) targets.push_back(k);
    FanOut f(L(), msg);
    std::vector<u32> to(1);
    for (u32 t : targets) {
        to[0] = t;
        L().routeCopy(f, to, true);
    }
    // Each copy was made from msg, so its descriptor is released only after the last one.
    // Returning 0 means this peer has taken it.
    vo::closeMessageFd(msg);
    return 0;
}

MulticastPeer::MulticastPeer() : Peer(vo::ID_MULTICAST) {}

void MulticastPeer::print(std::ostream& os) const {
    os << "multicast ";
    Peer::print(os);
}

u32 MulticastPeer::send(message& msg, bool broadcast) {
    if (broadcast) {
        vo::closeMessageFd(msg);
        return 0;
    }
    std::vector<u32> to = msg.getVector<u32>(vo::SYS_TO);
    // Returns before the descriptor is touched, so it stays with the caller, as a refusal
    // requires.
    if (to.empty()) return vo::ERR_UNREACHABLE;
    FanOut f(L(), msg);
    std::vector<u32> group;
    size_t i = 0;
    while (i < to.size()) {
        size_t n = to[i];
        // Written as a subtraction so that a huge n cannot overflow; i is below the size, so the
        // right side cannot wrap. {2, 10, 11, 1, 20} gives the groups {10, 11} and {20}. {3, 10,
        // 11} claims three ids where two remain, so the loop stops; groups before such a point
        // have already been sent.
        if (n > to.size() - i - 1) break;
        group.assign(to.begin() + i + 1, to.begin() + i + 1 + n);
        L().routeCopy(f, group, false);
        i += 1 + n;
    }
    vo::closeMessageFd(msg);
    return 0;
}

RedirectPeer::RedirectPeer(u32 i, std::vector<u32> p) : Peer(i), path_(std::move(p)) {}

void RedirectPeer::print(std::ostream& os) const {
    os << "redirect(";
    if (!path_.empty()) os << path_[0];
    if (path_.size() > 1) os << path_[1];
    os << ") ";
    Peer::print(os);
}

u32 RedirectPeer::send(message& msg, bool broadcast) {
    if (broadcast) {
        vo::closeMessageFd(msg);
        return 0;
    }
    auto& t = msg.vec<u32>(vo::SYS_TO);
    // The path goes in front of what remains: with path {5, 6} and a rest of {9}, the message is
    // routed to {5, 6, 9}. The result is 0 whatever becomes of it, since the message now belongs
    // to the new routing.
    t.insert(t.begin(), path_.begin(), path_.end());
    L().route(msg, vo::ID_NONE, false);
    return 0;
}

MultiplePeer::MultiplePeer(u32 i) : Peer(i) {}

void MultiplePeer::print(std::ostream& os) const {
    os << "multiple(" << instances_.size() << ") ";
    Peer::print(os);
}

// An idle instance ends the search at once. The strict comparison keeps the earlier one on a tie:
// counts 3, 1, 1 choose the second, and 2, 0, 0 also the second. Null only if there is no
// instance.
Peer* MultiplePeer::pick() const {
    Peer* best = nullptr;
    for (Peer* p : instances_) {
        if (!p) continue;
        u32 o = p->outstandingRequests();
        if (o == 0) return p;
        if (!best || o < best->outstandingRequests()) best = p;
    }
    return best;
}

u32 MultiplePeer::send(message& msg, bool broadcast) {
    if (broadcast) {
        vo::closeMessageFd(msg);
        return 0;
    }
    Peer* p = pick();
    if (!p) return vo::ERR_UNREACHABLE;
    // Calls the instance directly, since the described id has already left the path. Its result is
    // passed on unchanged, and with it the rule of who owns the descriptor.
    return p->send(msg, false);
}

}  // namespace loader
