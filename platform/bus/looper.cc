// The program's bus loop: connection, framing, dispatch by path, posts and
// exchanges, and the program's side of the control protocol.
#include "vo/bus/looper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>

#include "handler_internal.h"
#include "looper_conn.h"
#include "vo/bus/error.h"
#include "vo/bus/msgsocket.h"
#include "vo/core/lstream.h"
#include "vo/core/sys.h"

namespace vo {

namespace {

// The loop that getLooper() and currentLooper() return: the first one constructed, cleared by its
// destructor so that a later Looper can take the place.
Looper* g_loop = nullptr;

// A control message has no SYS_FROM. What another peer sent carries one, so a SYS_CTRL key inside
// such a message does not make it a control message.
bool isCtrl(const message& m) { return m.has<u32>(SYS_CTRL) && !m.hasVector<u32>(SYS_FROM); }

message ctrlMsg(u32 code) {
    message m;
    m.insert<u32>(SYS_CTRL, code);
    return m;
}

// The first id of a request's destination: where its reply must come from.
u32 destinationOf(const message& req) {
    const Value* v = req.find(u32_array_id(SYS_TO));
    const auto* to = v ? std::get_if<std::vector<u32>>(v) : nullptr;
    return to && !to->empty() ? to->front() : ID_NONE;
}

// Whether `reply` can answer a request that went to `dest`.  The loader
// puts the sending peer's id in front of SYS_FROM, where no sender can
// forge it, and stamps SYS_POLICY with the sender's policy: a reply counts
// when it comes from the request's destination, or from a sender trusted
// with every policy bit (a program of this device, to which a redirect or
// a multi-instance program may have handed the request; the loader's own
// error replies).  Anything else is a forgery: a peer that never got the
// request cannot answer it.
bool replyFromDestination(const message& reply, u32 dest) {
    if (reply.get<u32>(SYS_POLICY, POLICY_ALL) == POLICY_ALL) return true;
    const Value* v = reply.find(u32_array_id(SYS_FROM));
    const auto* from = v ? std::get_if<std::vector<u32>>(v) : nullptr;
    return from && !from->empty() && from->front() == dest;
}

void logForged(const message& reply) {
    std::vector<u32> from = reply.getVector<u32>(SYS_FROM);
    lstream(TOPIC_PLATFORM, LOG_DEBUG) << "bus: reply " << reply.get<u32>(SYS_REQUEST_ID, 0) << " from "
                                       << (from.empty() ? 0 : from.front())
                                       << " dropped: the request did not go there";
}

// Key of the library's own part of the state blob (subscriptions per
// handler); in the range no handler id uses.
constexpr u32 BLOB_KEY_LIB = 0xfe0101;

}  // namespace

Looper* currentLooper() { return g_loop; }

// Holds the connection, the handlers, the pending posts and the queue of received messages. Frames
// enter inq from the socket; drain() dispatches them in order, or exchange() picks its reply out
// of the queue while drain() is held off.
struct Looper::Impl {
    explicit Impl(Looper* s) : self(s) {}
    Looper* self;
    LooperConn conn;
    // Stays true after the connection is lost, so that ensureReady(), writeMessage() and run() try
    // to connect only until the first success.
    bool everConnected = false;
    // Set by onLost() so that a loss is handled once, even if more than one path reports it;
    // attach() clears it.
    bool lost = false;
    bool readySent = false;
    bool runningSent = false;
    bool setupPending = false;
    bool shutdownAsked = false;
    bool terminated = false;
    bool running = false;
    int exitCode = 0;

    std::map<u32, Handler*> handlers;

    // A request waiting for its reply, keyed by request id. The handler pointer is only the owner
    // to compare with, and timer 0 means that no timer is pending.
    struct Post {
        Handler* h = nullptr;
        ReplyFn fn;
        TimerHandle timer = 0;
        u32 dest = ID_NONE;  // first id of the request's SYS_TO
    };
    std::map<u32, Post> posts;

    std::deque<message> inq;  // received, not yet dispatched
    bool draining = false;
    // Above 0 while exchange() waits; drain() then returns at once, so queued messages are not
    // dispatched in the middle of the wait.
    int exchangeDepth = 0;
    u32 exchangeId = 0;  // request id of the innermost exchange (0: none)
    TimerFn drainHook;
    TimerHandle drainTimer = 0;

    // Descriptor of the message being dispatched.
    int curFd = -1;

    void drain();
    // Dispatches what is queued from the loop's next pass.
    void scheduleDrain();
    void process(message& msg);
    void onCtrl(const message& msg);
    void onTerm();
    void onLost();
    bool sendCtrl(const message& m) { return conn.send(m); }
    void firePost(u32 id, const message& result);
    message buildBlob();
    void loadBlob(const message& blob);
};

// ---------------------------------------------------------------- life

Looper::Looper() : impl_(std::make_unique<Impl>(this)), runner_(getRunner()) {
    isLoop_ = true;
    if (!g_loop) g_loop = this;
    else
        lstream(TOPIC_PLATFORM, LOG_WARN)
            << "bus: a second loop was created; getLooper() keeps the first";
    // Received messages are dispatched as soon as the frames of one
    // readiness report are in (see attach()); this hook only catches what
    // is still queued before the loop sleeps.
    impl_->drainHook = TimerFn([this] { impl_->drain(); });
    runner_->addBeforeSleep(impl_->drainHook);
    runner_->addBeforeSleep(vo::bind(this, &Looper::looperHook));
}

// The hooks and timers refer to this loop, so they are removed before anything else. Pending posts
// are dropped without calling their callbacks, descriptors in undispatched messages are closed,
// and the handlers get id 0 because they may outlive the loop.
Looper::~Looper() {
    runner_->removeBeforeSleep(vo::bind(this, &Looper::looperHook));
    runner_->removeBeforeSleep(impl_->drainHook);
    if (impl_->drainTimer) runner_->removeTimer(impl_->drainTimer);
    for (auto& [id, p] : impl_->posts)
        if (p.timer) runner_->removeTimer(p.timer);
    impl_->posts.clear();
    impl_->conn.close();
    for (auto& m : impl_->inq) closeMessageFd(m);
    impl_->inq.clear();
    for (auto& [id, h] : impl_->handlers) h->id_ = 0;
    impl_->handlers.clear();
    if (g_loop == this) g_loop = nullptr;
}

Looper* getLooper() {
    if (!g_loop) new Looper;  // registers itself; lives as long as the process
    return g_loop;
}

void Looper::addHandler(u32 id, Handler* h) {
    if (!h) return;
    if (id == 0) {
        lstream(TOPIC_PLATFORM, LOG_ERROR) << "bus: handler id 0 is the loop itself";
        return;
    }
    // A handler that is replaced under this id loses its id. Registering the same handler again
    // under another id leaves the old entry in place and makes id_ the newer one.
    auto it = impl_->handlers.find(id);
    if (it != impl_->handlers.end() && it->second != h) it->second->id_ = 0;
    impl_->handlers[id] = h;
    h->id_ = id;
}

void Looper::removeHandler(u32 id) {
    auto it = impl_->handlers.find(id);
    if (it == impl_->handlers.end()) return;
    it->second->id_ = 0;
    impl_->handlers.erase(it);
}

Handler* Looper::findHandler(u32 id) const {
    auto it = impl_->handlers.find(id);
    return it == impl_->handlers.end() ? nullptr : it->second;
}

// Searches the whole map and does not rely on id_, because one handler can be registered under
// several ids. Its posts are cancelled too, so no callback runs for a handler that is gone.
void Looper::handlerGone(Handler* h) {
    cancelPostsOf(h);
    for (auto it = impl_->handlers.begin(); it != impl_->handlers.end();)
        it = it->second == h ? impl_->handlers.erase(it) : std::next(it);
}

// ---------------------------------------------------------------- connection

bool Looper::connected() const { return impl_->conn.fd() >= 0; }

bool Looper::connect() {
    if (connected()) return true;
    struct stat st {};
    // Descriptor 3 counts as the loader's connection only if it is a UNIX stream socket; something
    // else that happens to be open there is left alone and the socket path is used instead.
    if (fstat(3, &st) == 0 && S_ISSOCK(st.st_mode)) {
        int dom = 0, type = 0;
        socklen_t l1 = sizeof dom, l2 = sizeof type;
        if (getsockopt(3, SOL_SOCKET, SO_DOMAIN, &dom, &l1) == 0 &&
            getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &l2) == 0 && dom == AF_UNIX &&
            type == SOCK_STREAM)
            return attach(3, true);
    }
    std::string path = sysPath("/ram/vornsock");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        lstream(TOPIC_PLATFORM, LOG_ERROR) << "bus: socket path too long: " << path;
        return false;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;  // callers tell "no loader" from "no permission" by it
        lstream(TOPIC_PLATFORM, LOG_WARN)
            << "bus: cannot connect to " << path << ": " << strerror(e);
        ::close(fd);
        errno = e;
        return false;
    }
    return attach(fd, false);
}

bool Looper::attach(int fd, bool asProgram) {
    if (fd < 0) return false;
    impl_->conn.close();
    Impl* I = impl_.get();
    // Frames are queued as they are read and dispatched, in order, once the
    // socket has handled its readiness report: never from inside the read
    // (a handler that waits for an answer reads the same socket).
    if (!impl_->conn.attach(
            fd, [I](message&& m) { I->inq.push_back(std::move(m)); }, [I] { I->onLost(); },
            [I] { I->drain(); }))
        return false;
    impl_->everConnected = true;
    impl_->lost = false;
    impl_->readySent = impl_->runningSent = false;
    startedByLoader_ = asProgram;
    // A client is announced at once. A program started by the loader sends READY only from
    // ensureReady(), so a pending SETUP goes out ahead of it.
    if (!asProgram) {
        impl_->readySent = true;
        impl_->sendCtrl(ctrlMsg(READY));
    } else if (impl_->setupPending) {
        impl_->setupPending = false;
        message m = ctrlMsg(SETUP);
        m.insert<u32>(SYS_CTRL_ARG, leave_);
        impl_->sendCtrl(m);
    }
    return true;
}

void Looper::ensureReady() {
    // Connects on first use only; after a loss the loop stays unconnected until connect() or
    // attach() is called.
    if (!connected() && !impl_->everConnected) connect();
    if (connected() && !impl_->readySent) {
        impl_->readySent = true;
        impl_->sendCtrl(ctrlMsg(READY));
    }
}

void Looper::Impl::onLost() {
    if (lost) return;
    lstream(TOPIC_PLATFORM, terminated ? LOG_DEBUG : LOG_WARN)
        << "bus: connection to the loader closed";
    conn.close();
    lost = true;
    // Every pending post learns now, from the loop, that no reply will come.
    std::vector<u32> ids;
    // The ids are copied first: firePost() erases entries and a callback may add new ones, either
    // of which would disturb a loop over posts.
    for (auto& [id, p] : posts) ids.push_back(id);
    for (u32 id : ids) firePost(id, errorMsg(ERR_FAILED, "bus connection lost"));
    if (!terminated) exitCode = 1;
    if (running) self->runner_->stop();
}

void Looper::Impl::scheduleDrain() {
    if (drainTimer) return;
    drainTimer = self->runner_->addTimer(0, [this] {
        drainTimer = 0;
        drain();
    });
}

void Looper::Impl::drain() {
    // Not re-entrant: while a handler runs, or waits in exchange(), later messages must not be
    // dispatched underneath it.
    if (draining || exchangeDepth > 0) return;
    draining = true;
    while (!inq.empty() && !terminated) {
        // Taken off the queue before it is handled, because a handler may call exchange(), which
        // reads into inq and erases from it.
        message m = std::move(inq.front());
        inq.pop_front();
        process(m);
    }
    draining = false;
}

void Looper::Impl::process(message& msg) {
    if (isCtrl(msg)) {
        closeMessageFd(msg);
        onCtrl(msg);
        return;
    }
    int prev = curFd;
    // The descriptor belongs to this dispatch: a handler that wants it calls takeFd(), which
    // leaves -1 here. Otherwise, also when filterMessage() refuses the message, it is closed
    // below.
    curFd = msg.has<u32>(SYS_FD) ? int(msg.get<u32>(SYS_FD)) : -1;
    if (self->filterMessage(msg)) self->dispatchMessage(msg);
    if (curFd >= 0) ::close(curFd);
    curFd = prev;
}

int Looper::takeFd() {
    int fd = impl_->curFd;
    impl_->curFd = -1;
    return fd;
}

bool Looper::writeMessage(const message& msg) {
    if (!connected() && !impl_->everConnected) connect();
    if (!connected()) return false;
    bool ok = impl_->conn.send(msg);
    if (!ok && connected()) {
        // Refused while connected: the frame would exceed the limit.
        lstream(TOPIC_PLATFORM, LOG_ERROR)
            << "bus: message of " << msg.max_length() << " bytes exceeds the frame limit, not sent";
        return false;
    }
    if (!ok) impl_->onLost();
    return ok;
}

bool Looper::filterMessage(message&) { return true; }

void Looper::looperHook() {}

// ---------------------------------------------------------------- dispatch

void Looper::dispatchMessage(message& msg) {
    std::vector<u32> to = msg.getVector<u32>(SYS_TO);
    Handler* h = to.empty() ? static_cast<Handler*>(this) : findHandler(to[0]);
    if (msg.get<u32>(SYS_KIND, 0) == KIND_REPLY) {
        u32 rid = msg.get<u32>(SYS_REQUEST_ID, 0);
        auto it = impl_->posts.find(rid);
        // The reply must also be addressed to the handler that owns the post; a known id sent to
        // another handler goes to that handler's handle() below.
        if (rid && it != impl_->posts.end() && it->second.h == h) {
            if (!replyFromDestination(msg, it->second.dest)) {
                // The post stays pending, so the real reply can still arrive or the timeout can
                // fire.
                logForged(msg);
                return;
            }
            impl_->firePost(rid, msg);
            return;
        }
        if (h) h->handle(msg);
        else
            lstream(TOPIC_PLATFORM, LOG_DEBUG)
                << "bus: reply for unknown handler " << to[0] << " dropped";
        return;
    }
    if (!h) {
        lstream(TOPIC_PLATFORM, isRequest(msg) ? LOG_INFO : LOG_DEBUG)
            << "bus: message for unknown handler " << to[0];
        // Only requests get an error back, with the paths swapped: a request from {1025, 3} to {9}
        // is answered from {9} to {1025, 3}. Without a sender there is nobody to answer.
        if (isRequest(msg)) {
            message r = errorMsg(ERR_UNREACHABLE, "");
            r.insert<u32>(SYS_KIND, KIND_REPLY);
            r.insert<u32>(SYS_REQUEST_ID, msg.get<u32>(SYS_REQUEST_ID));
            r.insert_vector<u32>(SYS_TO, msg.getVector<u32>(SYS_FROM));
            r.insert_vector<u32>(SYS_FROM, to);
            if (r.getVector<u32>(SYS_TO).size()) writeMessage(r);
        }
        return;
    }
    if (h == this && msg.get<u32>(SYS_COMMAND, CMD_NONE) == CMD_DISCONNECTED) {
        // A death notice reaches every handler of the program.
        std::vector<Handler*> all;
        // Copied because cmdDisconnected() may change the handler map. The loop's own handle()
        // gets the notice after the handlers.
        for (auto& [id, o] : impl_->handlers) all.push_back(o);
        for (Handler* o : all) o->cmdDisconnected(msg);
    }
    message result = h->handle(msg);
    if (isRequest(msg) && !isNoReply(result)) h->replyMessage(msg, std::move(result));
}

// ---------------------------------------------------------------- posts

u32 Looper::newRequestId() {
    // Unpredictable, so that a peer cannot aim a reply at a request it
    // never saw (nor tell how many a program has sent).
    u32 id;
    // 0 means no request, and an id still in use by a post or by the innermost exchange would be
    // ambiguous, so these are drawn again.
    do {
        id = arc4random();
    } while (id == 0 || impl_->posts.count(id) || id == impl_->exchangeId);
    return id;
}

void Looper::Impl::firePost(u32 id, const message& result) {
    auto it = posts.find(id);
    if (it == posts.end()) return;
    // The callback is taken out and the entry erased before the call, so the callback may add or
    // cancel posts, and a second reply with this id finds no post.
    ReplyFn fn = std::move(it->second.fn);
    if (it->second.timer) self->runner_->removeTimer(it->second.timer);
    posts.erase(it);
    fn(result);
}

// Sends a request whose reply comes later through fn, called by firePost(). The reply must come
// back to the handler's path, so SYS_FROM is filled with it unless the caller has set one.
PostHandle Looper::addPost(Handler* h, message req, ReplyFn fn, u32 timeoutTicks) {
    u32 id = newRequestId();
    req.insert<u32>(SYS_KIND, KIND_REQUEST);
    req.insert<u32>(SYS_REQUEST_ID, id);
    req.insert<bool>(SYS_WANTREPLY, true);
    if (req.getVector<u32>(SYS_FROM).empty()) req.insert_vector<u32>(SYS_FROM, h->path());
    Impl::Post& p = impl_->posts[id];
    p.h = h;
    p.fn = std::move(fn);
    p.dest = destinationOf(req);
    bool sent = !req.getVector<u32>(SYS_TO).empty() && writeMessage(req);
    if (!sent) {
        // Reported from the loop, never from inside postMessage.
        p.timer = runner_->addTimer(0, [this, id] {
            auto it = impl_->posts.find(id);
            if (it != impl_->posts.end()) it->second.timer = 0;
            impl_->firePost(id, errorMsg(ERR_FAILED, "cannot send request"));
        });
        return 0;
    }
    if (timeoutTicks != NO_TIMEOUT) {
        p.timer = runner_->addTimer(timeoutTicks, [this, id] {
            // This timer has already fired, so the handle is cleared to keep firePost() from
            // removing it.
            auto it = impl_->posts.find(id);
            if (it != impl_->posts.end()) it->second.timer = 0;
            impl_->firePost(id, errorMsg(ERR_TIMEOUT, ""));
        });
    }
    return id;
}

bool Looper::cancelPost(Handler* h, PostHandle id) {
    auto it = impl_->posts.find(id);
    // With h null the owner is not checked. The callback is dropped without being called.
    if (id == 0 || it == impl_->posts.end() || (h && it->second.h != h)) return false;
    if (it->second.timer) runner_->removeTimer(it->second.timer);
    impl_->posts.erase(it);
    return true;
}

void Looper::cancelPostsOf(Handler* h) {
    for (auto it = impl_->posts.begin(); it != impl_->posts.end();) {
        if (it->second.h == h) {
            if (it->second.timer) runner_->removeTimer(it->second.timer);
            it = impl_->posts.erase(it);
        } else {
            ++it;
        }
    }
}

// Sends a request and waits for its reply without returning to the loop. It pumps only this
// connection, leaves other messages in inq for later, and returns an error message when sending
// fails, the connection closes or the time runs out.
message Looper::exchange(message req, u32 timeoutTicks) {
    ensureReady();
    if (req.getVector<u32>(SYS_TO).empty()) return errorMsg(ERR_UNREACHABLE, "");
    u32 id = newRequestId();
    req.insert<u32>(SYS_KIND, KIND_REQUEST);
    req.insert<u32>(SYS_REQUEST_ID, id);
    req.insert<bool>(SYS_WANTREPLY, true);
    const u32 dest = destinationOf(req);
    if (!writeMessage(req)) return errorMsg(ERR_FAILED, "cannot send request");

    Impl& I = *impl_;
    const u32 outerId = I.exchangeId;
    I.exchangeId = id;
    I.conn.writeNow();
    I.exchangeDepth++;
    const u64 start = monotonicMs();
    const bool forever = timeoutTicks == NO_TIMEOUT;
    // Ticks are 10 ms: 150 ticks give 1500 ms. Widened first, so a large count cannot overflow 32
    // bits.
    const u64 limitMs = u64(timeoutTicks) * 10;
    message result;
    bool done = false;
    while (!done) {
        // Answer every PING already read (also those queued behind the
        // message whose handler is waiting here); look for our reply.
        for (auto it = I.inq.begin(); it != I.inq.end();) {
            if (isCtrl(*it) && it->get<u32>(SYS_CTRL) == PING) {
                I.sendCtrl(ctrlMsg(PING));
                it = I.inq.erase(it);
                continue;
            }
            // The scan goes on after a match so that PINGs further back are answered too; !done
            // keeps a second reply from replacing the first.
            if (!done && !isCtrl(*it) && it->get<u32>(SYS_KIND, 0) == KIND_REPLY &&
                it->get<u32>(SYS_REQUEST_ID, 0) == id) {
                if (!replyFromDestination(*it, dest)) {
                    logForged(*it);
                    closeMessageFd(*it);
                    it = I.inq.erase(it);
                    continue;
                }
                result = std::move(*it);
                it = I.inq.erase(it);
                done = true;
                continue;
            }
            ++it;
        }
        if (done) break;
        // Checked after the queue, so a reply that was read before the connection closed still
        // counts.
        if (I.conn.fd() < 0) {
            result = errorMsg(ERR_FAILED, "bus connection lost");
            break;
        }
        int waitMs = 1000;
        if (!forever) {
            u64 el = monotonicMs() - start;
            if (el >= limitMs) {
                result = errorMsg(ERR_TIMEOUT, "");
                break;
            }
            u64 left = limitMs - el;
            // Waits in slices of at most a second: with 1500 ms left the first wait is up to 1000
            // ms and the next about 500.
            waitMs = left > 1000 ? 1000 : int(left);
        }
        I.conn.pump(waitMs);
    }
    I.exchangeDepth--;
    I.exchangeId = outerId;
    // Messages that arrived meanwhile are dispatched afterwards, in order:
    // by the dispatch loop this exchange runs in, or else from the loop's
    // next pass.  A result may carry a descriptor; it goes to the caller
    // with it.
    if (I.exchangeDepth == 0 && !I.draining && !I.inq.empty()) I.scheduleDrain();
    return result;
}

// ---------------------------------------------------------------- control

void Looper::setupLeave(u32 idleTicks) {
    // Kept even when nothing is sent: onTerm() tests it, and 0 refuses a TERM that shutdown() did
    // not ask for.
    leave_ = idleTicks;
    if (!startedByLoader_ && connected()) return;  // a client's SETUP means nothing
    if (connected()) {
        message m = ctrlMsg(SETUP);
        m.insert<u32>(SYS_CTRL_ARG, idleTicks);
        impl_->sendCtrl(m);
    } else {
        impl_->setupPending = true;
    }
}

bool Looper::canLeave() { return true; }

void Looper::shutdown() {
    // A loader-started program only asks: the stop happens in onTerm() when the loader's TERM
    // comes. Otherwise the runner is stopped at once and no state is saved.
    if (startedByLoader_ && connected()) {
        impl_->shutdownAsked = true;
        impl_->sendCtrl(ctrlMsg(TERMREQ));
    } else {
        impl_->terminated = true;
        runner_->stop();
    }
}

int Looper::run() {
    Impl& I = *impl_;
    // Returns 1 without running when there is no connection. Otherwise the result is 0, or 1 when
    // onLost() ended the run.
    if (!connected() && !I.everConnected && !connect()) {
        lstream(TOPIC_PLATFORM, LOG_ERROR) << "bus: no bus connection";
        return 1;
    }
    if (!connected()) return 1;
    ensureReady();
    I.terminated = false;
    I.exitCode = 0;
    I.running = true;
    runner_->run();
    I.running = false;
    return I.exitCode;
}

void Looper::Impl::onCtrl(const message& msg) {
    u32 code = msg.get<u32>(SYS_CTRL);
    switch (code) {
    case PING:
        sendCtrl(ctrlMsg(PING));
        break;
    case READY_CONFIRM:
        self->ownId_ = msg.get<u32>(CTRL_KEY_ID, 0);
        // State goes back into the handlers before RUNNING is sent, and RUNNING goes out once per
        // connection.
        if (msg.has<message>(CTRL_KEY_STATE)) loadBlob(msg.get<message>(CTRL_KEY_STATE));
        if (!runningSent) {
            runningSent = true;
            sendCtrl(ctrlMsg(RUNNING));
        }
        break;
    case TERM:
        onTerm();
        break;
    default:
        lstream(TOPIC_PLATFORM, LOG_INFO) << "bus: unknown control message " << code;
        break;
    }
}

// Layout: key 0 holds the loop's data, a handler's data is under its id, and BLOB_KEY_LIB holds
// the subscriptions, keyed the same way. Empty parts are left out, so a program with no state
// gives an empty message.
message Looper::Impl::buildBlob() {
    message blob, lib;
    {
        message s;
        self->savePermData(s);
        if (!s.empty()) blob.insert<message>(0, std::move(s));
        message subs = HandlerAccess::saveSubscriptions(*self);
        if (!subs.empty()) lib.insert<message>(0, std::move(subs));
    }
    for (auto& [id, h] : handlers) {
        if (id > KEY_MASK || id >= FIRST_LIBRARY_HANDLER) continue;
        message s;
        h->savePermData(s);
        if (!s.empty()) blob.insert<message>(id, std::move(s));
        message subs = HandlerAccess::saveSubscriptions(*h);
        if (!subs.empty()) lib.insert<message>(id, std::move(subs));
    }
    if (!lib.empty()) blob.insert<message>(BLOB_KEY_LIB, std::move(lib));
    return blob;
}

void Looper::Impl::loadBlob(const message& blob) {
    if (blob.has<message>(0)) self->loadPermData(blob.get<message>(0));
    // Iterates over a copy of the map, since loadPermData() may add or remove handlers.
    for (auto& [id, h] : std::map<u32, Handler*>(handlers))
        if (id <= KEY_MASK && blob.has<message>(id)) h->loadPermData(blob.get<message>(id));
    message lib = blob.get<message>(BLOB_KEY_LIB);
    for (auto& [tid, v] : lib) {
        // std::get would throw on a value of another type, so such entries are skipped. Entries
        // for ids that have no handler now are dropped below.
        if (typeCode(tid) != CODE_MESSAGE) continue;
        u32 id = keyOf(tid);
        Handler* h = id == 0 ? self : self->findHandler(id);
        if (h) HandlerAccess::loadSubscriptions(*h, std::get<MsgBox>(v).get());
    }
}

void Looper::Impl::onTerm() {
    bool mayLeave = (self->leave_ != 0 || shutdownAsked) && self->canLeave();
    if (!mayLeave) {
        sendCtrl(ctrlMsg(TERMFAILED));
        return;
    }
    flushAllNotifies();
    bool anySubs = self->hasSubscribers();
    for (auto& [id, h] : handlers) anySubs = anySubs || h->hasSubscribers();
    message blob = buildBlob();
    message ok = ctrlMsg(TERMOK);
    // 1 asks for broadcasts to be kept for the stopped program: saved subscriptions need the death
    // notices of their subscribers.
    ok.insert<u32>(SYS_CTRL_ARG, (self->keepBroadcasts_ || anySubs) ? 1 : 0);
    if (!blob.empty()) ok.insert<message>(CTRL_KEY_STATE, blob);
    if (ok.max_length() > MAX_FRAME) {
        lstream(TOPIC_PLATFORM, LOG_ERROR) << "bus: state of " << ok.max_length()
                                           << " bytes does not fit a frame; handler states dropped";
        // Fallback in two steps: first keep only the subscriptions, taken from blob because ok
        // holds a copy; if even these are too big, TERMOK goes out without state.
        message lib = blob.get<message>(BLOB_KEY_LIB);
        ok.remove<message>(CTRL_KEY_STATE);
        if (!lib.empty()) {
            message small;
            small.insert<message>(BLOB_KEY_LIB, lib);
            ok.insert<message>(CTRL_KEY_STATE, small);
        }
        if (ok.max_length() > MAX_FRAME) ok.remove<message>(CTRL_KEY_STATE);
    }
    sendCtrl(ok);
    conn.flush(1000);
    terminated = true;
    exitCode = 0;
    self->runner_->stop();
}

// ---------------------------------------------------------------- time

i32 Looper::getTimezone() {
    time_t now = wallTime();
    std::tm tm{};
    localtime_r(&now, &tm);
    return i32(tm.tm_gmtoff);
}

std::tm Looper::getLocaltime(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Not a real time_t but the clock shifted by the zone offset, so splitting it as UTC yields local
// time: with offset 7200, 1000000 becomes 1007200.
time_t Looper::getLocaltime() { return wallTime() + getTimezone(); }

}  // namespace vo
