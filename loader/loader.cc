/*
 * Takes in connections, keeps the table of peers and passes each message to the first id of its
 * SYS_TO, stamped with what the loader knows about its sender. Work is queued as events, which are
 * drained before the runner sleeps. forwardNow() copies straight into a local peer's queue when
 * nothing is pending, routeFast() works on the flat frame, and route() on the unpacked message
 * handles what the other two leave over. A refused request becomes an error reply that travels
 * through the same queue. The commands sent to the loader itself arrive by that routing too, so
 * their handlers can rely on a stamped policy.
 */
#include "loader.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bufops.h"
#include "vo/bus/error.h"
#include "vo/core/log.h"
#include "vo/core/sys.h"
#include "vo/device/device.h"

namespace loader {

using vo::message;
using vo::MessageBuf;

// ------------------------------------------------------------------ logging

namespace {
// Set by the constructor and cleared by the destructor, so it is null outside a Loader's lifetime
// and users have to test it.
Loader* g_loader = nullptr;

// times() counts ticks from an arbitrary point and the cast drops the upper bits, so the value
// wraps: only the difference of two readings means anything.
u32 clockNow() { return u32(times(nullptr)); }
}  // namespace

bool Loader::trace = false;
Loader* Loader::instance() { return g_loader; }

// ------------------------------------------------------------------ events

void AddEvent::process(Loader& loader) { loader.registerPeer(peer); }
void AddEvent::dumpXml(FILE* out, int indent) const {
    // "%*s" with an empty string prints just the indent, here and in the dumps below.
    fprintf(out, "%*s<AddEvent>", indent, "");
    if (peer) peer->dumpXmlShort(out, indent + 2);
    fprintf(out, "%*s</AddEvent>", indent, "");
}

void RemoveEvent::process(Loader& loader) { loader.unregisterPeer(peer, del); }
void RemoveEvent::dumpXml(FILE* out, int indent) const {
    fprintf(out, "%*s<RemoveEvent del=\"%s\">", indent, "", del ? "true" : "false");
    if (peer) peer->dumpXmlShort(out, indent + 2);
    fprintf(out, "%*s</RemoveEvent>", indent, "");
}

// Fixes the sender's credentials at the moment of posting. A sender that is unregistered or gets
// another policy before the event is drained is still stamped as it was when it sent. If no peer
// is found, the credentials stay unknown, which stamp() treats as policy 0.
static Creds captureCreds(u32 source, Creds c) {
    if (source == vo::ID_NONE || c.known) return c;
    if (Loader* l = Loader::instance())
        if (Peer* p = l->findPeer(source)) return p->creds();
    return c;
}

// Without a source there are no captured credentials to pass, and the null makes stamp() look the
// sender up by the first SYS_FROM id.
void MessageEvent::process(Loader& loader) {
    loader.route(msg, source, false, source == vo::ID_NONE ? nullptr : &creds);
}
void MessageEvent::dumpXml(FILE* out, int indent) const {
    fprintf(out, "%*s<MessageEvent>\n", indent, "");
    std::string d = msg.dumpRedacted("");  // dumps never show string or raw values
    fputs(d.c_str(), out);
    fprintf(out, "%*s</MessageEvent>\n", indent, "");
}

// The event owns the frame from here on, until process() hands it to routeFast().
MessageBufEvent::MessageBufEvent(MessageBuf* b, u32 src, Creds c) : buf(b), source(src), creds(std::move(c)) {
    // As captureCreds(), without moving the credentials twice per frame.
    if (src != vo::ID_NONE && !creds.known)
        if (Loader* l = Loader::instance())
            if (Peer* p = l->findPeer(src)) creds = p->creds();
}
// Frees the frame of an event that was never processed, as when the loader is destroyed with
// events still queued.
MessageBufEvent::~MessageBufEvent() {
    if (buf) MessageBuf::destroy(buf);
}
void MessageBufEvent::process(Loader& loader) {
    MessageBuf* b = buf;
    // Cleared before the call, because the routing takes the frame over and the destructor would
    // otherwise destroy it a second time.
    buf = nullptr;
    loader.routeFast(b, source, creds, remote);
}
void MessageBufEvent::dumpXml(FILE* out, int indent) const {
    fprintf(out, "%*s<MessageBufEvent/>", indent, "");
}

// ------------------------------------------------------------------ Loader

Loader::Loader(vo::Runner* r) : Peer(0, vo::POLICY_ALL, {}, vo::ID_NONE), runner_(r ? r : vo::getRunner()) {
    g_loader = this;
    // Callbacks only need to post events: what they queued is worked off before the runner goes to
    // sleep.
    runner_->addBeforeSleep(vo::bind(this, &Loader::drainEvents));
    id = vo::ID_LOADER;
    // Command 1 (grants) and 5 (routing with a sender of one's choice) are
    // for fully trusted senders only; changing one's id needs the admin bit.
    policies_.add_policy(CMD_SET_PEER_POLICY, vo::POLICY_ALL);
    policies_.add_policy(CMD_ROUTE_INNER, vo::POLICY_ALL);
    policies_.add_policy(CMD_CHANGE_ID, vo::POLICY_ADMIN);
    for (u32 c : {vo::CMD_GETOBJ, vo::CMD_SETOBJ, vo::CMD_GETALL, vo::CMD_ADDOBJ, vo::CMD_REMOVEOBJ,
                  u32(1024), u32(1025), u32(1026)})
        policies_.add_policy(c, vo::POLICY_ADMIN);
    policies_.add_policy(CMD_PEER_STATUS, 0x40);
    policies_.add_policy(CMD_DUMP_STATE, 0x40);
    // The loader enters its own table through the queue, so its id can be found only after the
    // first drain.
    postEvent(new AddEvent(this));
}

Loader::~Loader() {
    // The callbacks bound to this object go first, so that the runner can not call into a loader
    // that is half torn down.
    runner_->removeBeforeSleep(vo::bind(this, &Loader::drainEvents));
    if (memTimer_) runner_->removeTimer(memTimer_);
    runner_->removeTimer(vo::bind(this, &Loader::smallWatchdogs));
    if (fd_ >= 0) {
        runner_->removeSocket(fd_);
        close(fd_);
    }
    if (remoteFd_ >= 0) {
        runner_->removeSocket(remoteFd_);
        close(remoteFd_);
    }
    // Events still queued are dropped without being processed.
    for (Event* e : events_) delete e;
    events_.clear();
    for (int f : spares_) close(f);
    spares_.clear();
    // A set, so that a peer standing in the table more than once is deleted once. The loader has
    // its own entry and has to be left out.
    std::set<Peer*> owned;
    for (auto& [k, p] : peers_)
        if (p && p != this) owned.insert(p);
    // Both forms of the table are emptied before the peers are deleted, so that a lookup made from
    // a peer's destructor finds nothing instead of a dangling pointer.
    peers_.clear();
    for (auto& page : slots_) page.reset();
    for (Peer* p : owned) delete p;
    // Done last, so instance() still works while the peers are destroyed. A loader built later may
    // have taken the place already, and its pointer must stay.
    if (g_loader == this) g_loader = nullptr;
}

void Loader::print(std::ostream& os) const { Peer::print(os); }

// ---- listeners

bool Loader::listenLocal(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        logOut("can not create server socket");
        return false;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its terminating zero as well: with the 108 bytes of sun_path on
    // Linux, the longest accepted path has 107 characters.
    if (path.size() >= sizeof a.sun_path) {
        logOut("can not bind server socket");
        close(s);
        return false;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // A socket file left over from an earlier run would make bind() fail with "address in use".
    unlink(path.c_str());
    // The mask holds during bind(), so the socket file is at no moment open to other users. It
    // applies to the whole process and is put back at once, before the result is looked at.
    mode_t old = umask(077);
    int r = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    umask(old);
    if (r < 0) {
        logOut("can not bind server socket");
        close(s);
        return false;
    }
    // Under the mask bind() creates the file with at most 0700; this brings it to exactly 0600.
    chmod(path.c_str(), 0600);
    if (listen(s, 10) < 0) {
        logOut("listen failed");
        close(s);
        return false;
    }
    // Stored only once everything has succeeded: the error paths above close s themselves, and
    // from here the destructor does.
    fd_ = s;
    runner_->addSocket(s, vo::EV_READ, vo::bind(this, &Loader::acceptLocal));
    return true;
}

bool Loader::listenRemote(u32 port) {
    // Port 0 asks for the default: VO_REMOTE_PORT when it is set and not empty, else 3986. A
    // variable that does not start with a number gives 0, and the system then picks a free port.
    if (port == 0) {
        port = 3986;
        if (const char* e = getenv("VO_REMOTE_PORT"); e && *e) port = u32(strtoul(e, nullptr, 10));
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        logOut("can not create remote socket");
        return false;
    }
    int one = 1;
    // Lets a restarted loader bind again while connections of the previous one are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(vo::u16(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        logOut("can not bind inet socket");
        close(s);
        return false;
    }
    if (listen(s, 1) < 0) {
        logOut("listen on inet failed");
        close(s);
        return false;
    }
    socklen_t l = sizeof a;
    // Reads back the port really bound, which differs from the requested one when that was 0.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) == 0) port = ntohs(a.sin_port);
    remoteFd_ = s;
    remotePort_ = port;
    runner_->addSocket(s, vo::EV_READ, vo::bind(this, &Loader::acceptRemote));
    return true;
}

// Returns 0 when all needed listeners are open, else 3. The remote one is opened only with the
// option package, and after the local one.
int Loader::openListeners() {
    if (!listenLocal(vo::sysPath("/ram/vornsock"))) return 3;
    if (vo::hasOptionPackage() && !listenRemote()) return 3;
    return 0;
}

// A connection that can not be accepted stays in the backlog and keeps the listener readable, so
// the acceptor could be called over and over. The listener therefore leaves the runner for
// acceptPauseTicks and is added again by the timer.
void Loader::pauseListener(int fd, bool remote, const std::string& why) {
    logOut(LogKind::AcceptRefused, why);
    runner_->removeSocket(fd);
    runner_->addTimer(limits_.acceptPauseTicks, [this, fd, remote]() {
        // The listener may have been replaced or closed during the pause; then this descriptor
        // number is no longer the loader's listener and must not be registered.
        if (remote ? fd != remoteFd_ : fd != fd_) return;
        if (remote) runner_->addSocket(fd, vo::EV_READ, vo::bind(this, &Loader::acceptRemote));
        else runner_->addSocket(fd, vo::EV_READ, vo::bind(this, &Loader::acceptLocal));
    });
}

// Shortages that may pass with time, worth a pause. Other accept errors, such as a client that has
// already gone, just end the call.
static bool resourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

namespace {
// The reserve could not be topped up: the descriptors ran out (errno).
std::string acceptFailed() { return std::string("accept failed: ") + strerror(errno) + ", pausing"; }
}  // namespace

void Loader::acceptLocal(int lfd, u32) {
    // The reserve is filled before a connection is accepted, so new clients get only the
    // descriptors that are left over beyond it.
    if (!topUpReserve()) {
        pauseListener(lfd, false, acceptFailed());
        return;
    }
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
        if (resourceShortage(errno)) pauseListener(lfd, false, acceptFailed());
        return;
    }
    // The policy starts at none and becomes all ones only when the kernel reports root or the
    // loader's own effective user at the other end. If the query fails, it stays 0.
    u32 pol = 0;
    ucred cr{};
    socklen_t l = sizeof cr;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 && (cr.uid == 0 || cr.uid == geteuid()))
        pol = vo::POLICY_ALL;
    logErr(LogKind::Accept, "building dynamic peer");
    addPeer(new DynamicPeer(c, pol));
}

void Loader::acceptRemote(int lfd, u32) {
    if (!topUpReserve()) {
        pauseListener(lfd, true, acceptFailed());
        return;
    }
    sockaddr_in a{};
    socklen_t l = sizeof a;
    int c = accept4(lfd, reinterpret_cast<sockaddr*>(&a), &l, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
        if (resourceShortage(errno)) pauseListener(lfd, true, acceptFailed());
        return;
    }
    char txt[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, txt, sizeof txt);
    // The count does not include the new connection. With a limit of 4 and 4 open, the fifth is
    // closed here before a peer is built.
    const u32 open = remoteConnections(a.sin_addr.s_addr);
    if (open >= limits_.remotePerAddress) {
        logOut(LogKind::AcceptRefused, std::string("refusing remote peer from ") + txt + ": " +
                                           std::to_string(open) + " connections open from there");
        close(c);
        return;
    }
    logErr(LogKind::Accept, std::string("made remote peer from ") + txt);
    auto* rp = new RemotePeer(c, a.sin_addr.s_addr);
    // Counted only past the check above, so refused connections do not add to the count;
    // remoteClosed() takes one off again.
    remoteCount_[a.sin_addr.s_addr]++;
    rp->setCounted();
    addPeer(rp);
}

u32 Loader::remoteConnections(u32 addr) const {
    auto it = remoteCount_.find(addr);
    return it == remoteCount_.end() ? 0 : it->second;
}

// An address whose count reaches 0 loses its entry, so the map holds only addresses with open
// connections and does not grow with every address ever seen.
void Loader::remoteClosed(u32 addr) {
    auto it = remoteCount_.find(addr);
    if (it == remoteCount_.end()) return;
    if (--it->second == 0) remoteCount_.erase(it);
}

// ---- the descriptor reserve

size_t Loader::reserveTarget() const {
    // One descriptor for each program that needs one to start, plus a fixed extra, but at most a
    // quarter of the process limit. With an extra of 4 and 10 such programs the target is 14; a
    // limit of 40 would cut it to 10.
    size_t n = limits_.fdReserveExtra;
    for (Peer* p : programs_)
        if (p->needsStartDescriptor()) n++;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        n = std::min<size_t>(n, size_t(rl.rlim_cur / 4));
    return n;
}

// The spares are descriptors on /dev/null that merely occupy places in the descriptor table.
// Surplus ones are closed first when the target has sunk. On failure those already opened are
// kept, and errno from open() is what acceptFailed() prints.
bool Loader::topUpReserve() {
    const size_t want = reserveTarget();
    while (spares_.size() > want) {
        close(spares_.back());
        spares_.pop_back();
    }
    while (spares_.size() < want) {
        int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (f < 0) return false;
        spares_.push_back(f);
    }
    return true;
}

// Closes up to n spares, so that the next descriptors opened find free places; with fewer spares
// than n it stops when none are left.
void Loader::releaseReserve(size_t n) {
    while (n-- && !spares_.empty()) {
        close(spares_.back());
        spares_.pop_back();
    }
}


// ---- events

void Loader::postEvent(Event* e) {
    // The queue owns the event from here on. Null is ignored.
    if (e) events_.push_back(e);
}

void Loader::postMessage(message m, u32 source, Creds c) {
    postEvent(new MessageEvent(std::move(m), source, captureCreds(source, std::move(c))));
}

// The event is taken off the queue before it runs, so a nested drain can not run it twice. Events
// posted while one is processed go to the end and are handled in this same loop.
void Loader::drainEvents() {
    while (!events_.empty()) {
        Event* e = events_.front();
        events_.pop_front();
        e->process(*this);
        delete e;
    }
}

// ---- peer table

u32 Loader::allocDynamicId() {
    // Searches onward from the id after the last one given out, wrapping from last to first, so a
    // freed id is not handed out again at once and late messages for it do not reach a newcomer.
    // Each id of the range is tried once; 0 means that all are taken.
    constexpr u32 first = vo::ID_DYNAMIC_FIRST, last = vo::ID_DYNAMIC_LAST;
    auto next = [](u32 c) { return c >= last ? first : c + 1; };
    u32 c = dynId_;
    if (c < first || c > last) c = first;
    for (u32 n = 0; n <= last - first; n++, c = next(c)) {
        if (!peers_.count(c)) {
            dynId_ = next(c);
            return c;
        }
    }
    return 0;
}

// An id of 0 asks for a dynamic one. An id set beforehand is recorded in reserved_, where it stays
// after the peer has gone, so that cmdChangeId() can not give it to another peer.
bool Loader::registerPeer(Peer* p) {
    if (!p) return false;
    if (p->id == 0) {
        u32 nid = allocDynamicId();
        if (!nid) {
            logOut("no free dynamic id, peer refused");
            if (p->deleteWhenRefused()) delete p;
            return false;
        }
        p->id = nid;
    } else {
        reserved_.insert(p->id);
    }
    setPeer(p->id, p);
    if (p->isProgram() && std::find(programs_.begin(), programs_.end(), p) == programs_.end())
        programs_.push_back(p);
    // Last, when the peer can already be found under its id and messages sent to it or by it can
    // be routed.
    p->activate();
    return true;
}

// The entry is erased only if it still points to this peer, since another one may have been
// registered under the same id in the meantime. A peer missing from the table is still taken off
// programs_ and deleted if asked.
void Loader::unregisterPeer(Peer* p, bool del) {
    auto it = p ? peers_.find(p->id) : peers_.end();
    if (it == peers_.end() || it->second != p) logOut("can not find peer to remove");
    else erasePeer(p->id);
    if (p) programs_.erase(std::remove(programs_.begin(), programs_.end(), p), programs_.end());
    if (del && p && p != this) delete p;
}

// Works for any id, including those from kPeerSlots up, which setPeer() puts into the map alone.
Peer* Loader::findPeerSlow(u32 pid) const {
    auto it = peers_.find(pid);
    return it == peers_.end() ? nullptr : it->second;
}

// Writes the map and, for small ids, the paged array, which have to agree. Pages of 256 pointers
// are made on first use: id 1000 is in page 3 at slot 232.
void Loader::setPeer(u32 pid, Peer* p) {
    peers_[pid] = p;
    if (pid >= kPeerSlots) return;
    auto& page = slots_[pid >> 8];
    if (!page) page = std::make_unique<Peer*[]>(256);  // zeroed
    page[pid & 0xff] = p;
}

void Loader::erasePeer(u32 pid) {
    peers_.erase(pid);
    if (pid < kPeerSlots && slots_[pid >> 8]) slots_[pid >> 8][pid & 0xff] = nullptr;
}

// The ids no peer may change to: the special addresses, and each id that was fixed at
// registration, even if its peer is gone.
bool Loader::isReserved(u32 i) const {
    return i == 0 || i == vo::ID_LOADER || i == vo::ID_NONE || i == vo::ID_BROADCAST ||
           i == vo::ID_MULTICAST || reserved_.count(i) != 0;
}

// ---- children

void Loader::addChild(pid_t pid, Child* c) {
    // A second entry for the same pid is logged, and the new child takes its place.
    if (children_.count(pid))
        logOut("request to add child already among children, pid " + std::to_string(pid));
    children_[pid] = c;
}

void Loader::removeChild(pid_t pid) { children_.erase(pid); }

void Loader::reapChildren() {
    // Several exits may be announced by one signal, so this loops until waitpid() reports no
    // further exited child (0) or no children at all (-1).
    for (;;) {
        int st = 0;
        pid_t p = waitpid(-1, &st, WNOHANG);
        if (p <= 0) break;
        auto it = children_.find(p);
        if (it == children_.end() || !it->second) {
            if (it != children_.end()) children_.erase(it);
            logOut("unknown child process " + std::to_string(p) + " exited with status 0x" + hex(u32(st)));
            continue;
        }
        Child* c = it->second;
        // Removed before onExit() runs: the pid is free again by now, and a child started from
        // there could receive the same one.
        children_.erase(it);
        c->onExit(st);
    }
}

// ---- routing

MessageBuf* Loader::makeBuf(const message& msg) {
    MessageBuf* b = MessageBuf::fromMessage(msg);  // null only when over-long
    if (!b)
        logOut(LogKind::TooLong,
               "message of " + std::to_string(msg.max_length()) + " bytes exceeds the frame limit, not sent");
    return b;
}

// Replaces what the message says about its sender by what the loader knows. With null credentials
// the sender is the peer that SYS_FROM begins with, so route() must have put the source there
// first.
bool Loader::stamp(message& msg, const Creds* creds, u32 source) {
    // An absent SYS_POLICY reads as all ones everywhere on the bus; a result
    // of all ones stays implicit, so that the stamping path gives the frame
    // of an all-ones sender the same length as the fast path does.
    const bool explicitP = msg.has<u32>(vo::SYS_POLICY);
    u32 P = msg.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
    auto setPolicy = [&](u32 v) {
        if (explicitP || v != vo::POLICY_ALL) msg.insert<u32>(vo::SYS_POLICY, v);
    };
    Creds looked;
    const Creds* s = creds;
    if (!s) {
        const std::vector<u32>* from = u32Array(msg, vo::SYS_FROM);
        Peer* p = (from && !from->empty()) ? findPeer(from->front()) : nullptr;
        if (p) {
            looked = p->creds();
            s = &looked;
        } else if (source != vo::ID_NONE) {
            s = &looked;  // an unregistered sender: policy 0
        }
    }
    if (!s) {
        // A route of the loader's own (death notices, error replies, copies)
        // whose sender is not registered: keeps the message's policy.
        msg.remove<std::string>(vo::SYS_USER);
        msg.remove<u32>(vo::SYS_USERID);
        setPolicy(P);
        return true;
    }
    u32 sp = s->known ? s->policy : 0;
    // A user or user id written into the message survives only from a sender with the admin bit.
    if (!(sp & vo::POLICY_ADMIN) || !s->known) {
        msg.remove<std::string>(vo::SYS_USER);
        msg.remove<u32>(vo::SYS_USERID);
    }
    // The sender's own user and user id, where it has them, replace even those that an admin
    // sender wrote.
    if (s->known && !s->user.empty()) msg.insert<std::string>(vo::SYS_USER, s->user);
    if (s->known && s->userId != vo::ID_NONE) msg.insert<u32>(vo::SYS_USERID, s->userId);
    // Stamping can only take bits away: a message that claims 0x7fffffff from a sender with
    // 0x80000040 goes on with 0x40.
    setPolicy(P & sp);
    if (sp != vo::POLICY_ALL) {
        // Control codes are between the loader and a program; a restricted
        // sender's routed message never carries them.
        msg.remove<u32>(vo::SYS_CTRL);
        msg.remove<u32>(vo::SYS_CTRL_ARG);
    }
    return true;
}

namespace {
// Counts how deeply routing is nested, since a destination may route again from within its send.
// Being a guard, it is undone on every return.
struct DepthGuard {
    int& d;
    explicit DepthGuard(int& x) : d(x) { ++d; }
    ~DepthGuard() { --d; }
};
}  // namespace

// Changes the message in place. The source goes into SYS_FROM before any check, because the error
// replies below are addressed from that field.
void Loader::route(message& msg, u32 source, bool broadcast, const Creds* creds) {
    DepthGuard guard(depth_);
    if (source != vo::ID_NONE) {
        auto& from = msg.vec<u32>(vo::SYS_FROM);
        from.insert(from.begin(), source);
    }
    // The depth already includes this call: with a limit of 8, the ninth nested route is dropped.
    if (depth_ > limits_.hopLimit) {
        logOut(LogKind::HopLimit, "routing loop: hop limit reached, message dropped");
        replyError(msg, vo::ERR_UNREACHABLE);
        return;
    }
    std::vector<u32>* to = u32Array(msg, vo::SYS_TO);
    if (!to || to->empty()) {
        logOut(LogKind::NoTo, "message without TO field");
        replyError(msg, vo::ERR_UNREACHABLE);
        return;
    }
    u32 dst = to->front();
    Peer* dest = findPeer(dst);
    if (!dest) {
        logOut(LogKind::NoDestination, "could not find destination " + std::to_string(dst));
        replyError(msg, vo::ERR_UNREACHABLE);
        return;
    }
    const std::vector<u32>* from = u32Array(msg, vo::SYS_FROM);
    if (!from || from->empty()) {
        logOut(LogKind::NoFrom, "received message without FROM!!!");
        // No reply can be addressed without SYS_FROM, so only the descriptor is left to clean up;
        // replyError() does that on the other paths.
        vo::closeMessageFd(msg);
        return;
    }
    stamp(msg, creds, source);
    // Fetched again, because stamp() inserts and removes fields and the earlier pointer may no
    // longer be valid.
    to = u32Array(msg, vo::SYS_TO);
    to->erase(to->begin());
    u32 r = dest->send(msg, broadcast);
    // The refused destination goes back in front, so the error reply comes from the full address.
    // A message to {50, 7} reaches peer 50 with {7}; after a refusal SYS_TO is {50, 7} again.
    if (r) {
        auto& t = msg.vec<u32>(vo::SYS_TO);
        t.insert(t.begin(), dst);
        replyError(msg, r);
    }
}

// The buffer must not be used after toMessage(), whether it succeeded or not; nothing here
// destroys it afterwards.
void Loader::routeBuf(MessageBuf* buf, u32 source, const Creds* creds) {
    message m;
    if (!MessageBuf::toMessage(buf, m)) {
        logOut(LogKind::NoUnflatten, "dropped a frame that does not unflatten");
        return;
    }
    route(m, source, false, creds);
}

// Chooses the cheapest path that gives the right result. Frames without a source, or whose start
// can not be peeked, go to the message path, which also logs and answers what is wrong with them.
void Loader::routeFast(MessageBuf* buf, u32 source, const Creds& creds, bool remote) {
    if (source == vo::ID_NONE) {
        routeBuf(buf, source, nullptr);
        return;
    }
    auto [valid, dst] = vo::peekDestination(buf);
    if (!valid) {
        routeBuf(buf, source, &creds);
        return;
    }
    Peer* dest = findPeer(dst);
    if (!dest) {
        logOut(LogKind::NoDestination, "could not find destination " + std::to_string(dst));
        // The frame is unpacked only to build the error reply, and the source goes in front of
        // SYS_FROM so that the reply finds its way back.
        message m;
        if (MessageBuf::toMessage(buf, m)) {
            auto& from = m.vec<u32>(vo::SYS_FROM);
            from.insert(from.begin(), source);
            replyError(m, vo::ERR_UNREACHABLE);
        }
        return;
    }
    // In place only when stamping would change nothing: an all-ones sender
    // without a user or user id of its own (else the stamping path writes
    // them, as it does under the trace).
    if (remote || !creds.known || creds.policy != vo::POLICY_ALL || !creds.user.empty() ||
        creds.userId != vo::ID_NONE) {
        // Stamped on the flat frame into a frame of its own; a frame with a
        // descriptor, or one the scan leaves to it, takes the tree path.
        if (buf->fd >= 0 || buf->isShared() || !stamp_.plan(buf->payload(), buf->length, source, creds)) {
            routeBuf(buf, source, &creds);
            return;
        }
        MessageBuf* out = MessageBuf::create(stamp_.length());
        stamp_.write(out->payload());
        // Destroyed only after write(), which is given no input and builds on the payload that
        // plan() was shown.
        MessageBuf::destroy(buf);
        DepthGuard guard(depth_);
        dest->sendBuf(out, false);
        return;
    }
    // Edited in place, keeping the length: the first SYS_TO id leaves, the
    // source becomes the first SYS_FROM id.
    if (!buf->forwardEdit(source)) {
        routeBuf(buf, source, &creds);
        return;
    }
    DepthGuard guard(depth_);
    // The destination takes the frame and answers a refusal itself.
    dest->sendBuf(buf, false);
}

// Skips the event queue and copies the frame into the destination's queue. False means that
// nothing was queued and the caller still has to route the frame the usual way.
bool Loader::forwardNow(const vo::u8* p, u32 n, const Peer& sender, bool remote) {
    // Pending events may hold earlier messages for the same destination, which this frame would
    // overtake.
    if (!events_.empty()) return false;
    // The leading fields as the peek reads them: SYS_TO with at least one
    // id (not the loader's), then SYS_FROM.
    if (n < 2 + 10 + 6 || p[0] != 'M' || p[1] != '2' || rd32(p + 2) != vo::TID_SYS_TO) return false;
    // Each id array is a 4-byte type, a 2-byte count and 4 bytes per id. With one destination its
    // id is at offset 8 and SYS_FROM starts at 12, so the shortest frame has 18 bytes. Each length
    // is checked before the bytes behind it are read.
    const u32 nto = rd16(p + 6);
    if (nto < 1 || n < 8 + 4 * nto + 6) return false;
    const u32 dst = rd32(p + 8);
    const u32 fromOff = 8 + 4 * nto;
    // Frames for the loader itself are commands and go through the queue.
    if (dst == vo::ID_LOADER || rd32(p + fromOff) != vo::TID_SYS_FROM) return false;
    const u32 nfrom = rd16(p + fromOff + 4);
    // The count has 16 bits and must still have room for the sender's id.
    if (nfrom >= 0xffff || n < fromOff + 6 + 4 * nfrom) return false;
    Peer* dest = findPeer(dst);
    LocalPeer* to = dest ? dest->asLocal() : nullptr;
    if (!to) return false;
    DepthGuard guard(depth_);
    if (!remote && sender.policy == vo::POLICY_ALL && sender.user.empty() && sender.userId == vo::ID_NONE) {
        // Forwarded as it is: the first SYS_TO id leaves, the sender goes in
        // front of SYS_FROM; the length stays.
        vo::u8* o = to->queueNow(n);
        if (!o) return false;
        // The magic and the type of SYS_TO stay, and the copy then skips the first id at offsets 8
        // to 11. For an 18-byte frame to one destination with an empty SYS_FROM this writes 6 + 2
        // + 4 + 2 + 4 bytes, again 18: the id lost in front makes room for the sender's.
        std::memcpy(o, p, 6);
        o = wr16(o + 6, nto - 1);
        std::memcpy(o, p + 12, 4 * size_t(nto - 1));
        o += 4 * size_t(nto - 1);
        o = wr32(o, vo::TID_SYS_FROM);
        o = wr16(o, nfrom + 1);
        o = wr32(o, sender.id);
        std::memcpy(o, p + fromOff + 6, n - (fromOff + 6));
        return true;
    }
    Creds c;
    c.known = true;
    c.policy = sender.policy;
    c.user = sender.user;
    c.userId = sender.userId;
    if (!stamp_.plan(p, n, sender.id, c)) return false;
    // Space is requested only after plan() has succeeded, when the stamped length is known and no
    // step that could fail is left between getting the space and filling it.
    vo::u8* o = to->queueNow(stamp_.length());
    if (!o) return false;
    stamp_.write(o);
    return true;
}

// Sends one copy of a fanned-out message along the path in to. The frame carries only the ids
// behind the first, as route() would deliver it. The copy takes route() when the destination is
// missing or takes no frames, or when no frame could be built.
void Loader::routeCopy(FanOut& f, const std::vector<u32>& to, bool broadcast) {
    Peer* dest = to.empty() ? nullptr : findPeer(to.front());
    // Tested before the guard counts this hop, which matches route(): with a limit of 8, a depth
    // of 7 still passes and 8 goes to route(), which drops it.
    if (dest && dest->takesFrames() && depth_ < limits_.hopLimit) {
        if (MessageBuf* b = f.frame(to.data() + 1, to.size() - 1, dest->takesDescriptors())) {
            DepthGuard guard(depth_);
            // The destination takes the frame and answers a refusal itself.
            dest->sendBuf(b, broadcast);
            return;
        }
    }
    message c = f.copy();
    c.insert_vector<u32>(vo::SYS_TO, to);
    // Sent without a source, since the base message already carries its complete SYS_FROM.
    route(c, vo::ID_NONE, broadcast);
}

// ---- FanOut

namespace {
inline void put16(vo::bytes& b, u32 v) {
    b.push_back(vo::u8(v));
    b.push_back(vo::u8(v >> 8));
}
inline void put32(vo::bytes& b, u32 v) {
    for (int i = 0; i < 4; i++) b.push_back(vo::u8(v >> (8 * i)));
}
bool sameCreds(const Creds& a, const Creds& b) {
    return a.known == b.known && a.policy == b.policy && a.user == b.user && a.userId == b.userId;
}
}  // namespace

// Keeps the message without its SYS_TO, as that differs for each copy. The descriptor is only
// remembered here: each copy gets a duplicate, so the original stays with the caller.
FanOut::FanOut(Loader& loader, const message& msg) : loader_(loader), base_(msg) {
    base_.removeVector<u32>(vo::SYS_TO);
    if (base_.has<u32>(vo::SYS_FD)) fd_ = int(base_.get<u32>(vo::SYS_FD));
}

message FanOut::copy() const {
    message c = base_;
    if (fd_ >= 0) {
        int d = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        // Each copy needs a descriptor of its own, because the routing closes the one it finds in
        // a message. If duplicating fails, the field has to go, or the copy would name the
        // original and get it closed.
        if (d >= 0) c.insert<u32>(vo::SYS_FD, u32(d));
        else c.remove<u32>(vo::SYS_FD);
    }
    return c;
}

// Stamps and flattens the message once and reuses the result for all destinations. It is rebuilt
// when the sender has appeared, gone or got other credentials since, which can happen between two
// copies. False means that SYS_FROM is empty or too long for its 16-bit count.
bool FanOut::prepare() {
    const std::vector<u32>* from = u32Array(base_, vo::SYS_FROM);
    if (!from || from->empty() || from->size() > 0xffff) return false;
    // Stamped as route() stamps a copy with no source: by the peer that
    // SYS_FROM begins with, as it is now.
    Peer* p = loader_.findPeer(from->front());
    Creds now = p ? p->creds() : Creds{};
    if (ready_ && stampedKnown_ == (p != nullptr) && sameCreds(now, stampedFor_)) return true;
    message m = base_;
    loader_.stamp(m, nullptr, vo::ID_NONE);
    // SYS_FROM is taken out of the tail because frame() writes it by hand behind each
    // destination's SYS_TO.
    from_ = m.getVector<u32>(vo::SYS_FROM);
    m.removeVector<u32>(vo::SYS_FROM);
    hasFdField_ = m.has<u32>(vo::SYS_FD);
    vo::bytes flat = m.flatten();  // "M2" and the fields behind SYS_TO and SYS_FROM
    withFd_ = vo::FrameTail::copyOf(flat.data() + 2, u32(flat.size() - 2));
    // Two tails are kept, since some destinations take no descriptors and must not see the field
    // either.
    if (hasFdField_) {
        m.remove<u32>(vo::SYS_FD);
        flat = m.flatten();
        withoutFd_ = vo::FrameTail::copyOf(flat.data() + 2, u32(flat.size() - 2));
    } else {
        withoutFd_ = withFd_;
    }
    stampedFor_ = now;
    stampedKnown_ = p != nullptr;
    ready_ = true;
    return true;
}

// Writes a short head for one destination and joins it to the shared tail. With one remaining id
// and one sender the head has 2 + 10 + 10 = 22 bytes. On null the caller falls back to the message
// path.
MessageBuf* FanOut::frame(const u32* to, size_t n, bool withFd) {
    if (n > 0xffff || !prepare()) return nullptr;
    vo::bytes& head = head_;
    head.clear();
    head.push_back('M');
    head.push_back('2');
    put32(head, vo::TID_SYS_TO);
    put16(head, u32(n));
    for (size_t i = 0; i < n; i++) put32(head, to[i]);
    put32(head, vo::TID_SYS_FROM);
    put16(head, u32(from_.size()));
    for (u32 id : from_) put32(head, id);
    const vo::FrameTail* tail = &withoutFd_;
    int fd = -1;
    if (withFd && fd_ >= 0 && hasFdField_) {
        fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) tail = &withFd_;  // else the copy goes without it, as on the message path
    }
    if (head.size() + tail->size() > vo::MAX_FRAME) {
        // The duplicate belongs to no frame yet and would leak.
        if (fd >= 0) close(fd);
        return nullptr;  // the message path logs and answers it
    }
    return MessageBuf::withTail(head.data(), u32(head.size()), *tail, fd);
}

// Ends a request that could not be delivered. Its descriptor is closed first, since that is due
// even when no reply is sent. Errors answer only requests, and never a message that is itself an
// error, so two peers can not send errors back and forth.
void Loader::replyError(message& request, u32 code) {
    vo::closeMessageFd(request);
    if (request.get<u32>(vo::SYS_KIND, 0) != vo::KIND_REQUEST) {
        logOut(LogKind::ErrorToNonRequest, "request to reply with error to NON-REQUEST message");
        return;
    }
    if (request.get<u32>(vo::SYS_RESULT, 0) == vo::RESULT_ERROR) {
        logOut(LogKind::ErrorToError, "request to reply with error to error message, error: " + std::to_string(code));
        return;
    }
    // Without a request id the sender could not tell which request the reply belongs to.
    if (!request.has<u32>(vo::SYS_REQUEST_ID)) return;
    message e;
    e.insert<u32>(vo::SYS_RESULT, vo::RESULT_ERROR);
    e.insert<u32>(vo::SYS_ERROR_CODE, code);
    e.insert<u32>(vo::SYS_REQUEST_ID, request.get<u32>(vo::SYS_REQUEST_ID));
    e.insert<u32>(vo::SYS_KIND, vo::KIND_REPLY);
    // The addresses are swapped: a request from {1000} to {50} gives a reply to {1000} from {50}.
    e.insert_vector<u32>(vo::SYS_TO, request.getVector<u32>(vo::SYS_FROM));
    std::vector<u32> from = request.getVector<u32>(vo::SYS_TO);
    // A request without a destination is answered by the loader itself (an
    // empty SYS_FROM would have the reply dropped on its way).
    if (from.empty()) from.push_back(vo::ID_LOADER);
    e.insert_vector<u32>(vo::SYS_FROM, std::move(from));
    logOut(LogKind::ErrorReply, "queuing error message");
    // Queued rather than routed here, so a failing reply does not nest deeper. SYS_FROM is already
    // complete, hence no source.
    postMessage(std::move(e), vo::ID_NONE);
}

// Answers a request in the loader's own name: route() puts ID_LOADER into SYS_FROM. A request
// without an id gets no answer.
void Loader::reply(const message& request, message answer) {
    if (!request.has<u32>(vo::SYS_REQUEST_ID)) return;
    answer.insert<u32>(vo::SYS_REQUEST_ID, request.get<u32>(vo::SYS_REQUEST_ID));
    answer.insert<u32>(vo::SYS_KIND, vo::KIND_REPLY);
    answer.insert_vector<u32>(vo::SYS_TO, request.getVector<u32>(vo::SYS_FROM));
    answer.remove<u32>(vo::SYS_FD);
    postMessage(std::move(answer), vo::ID_LOADER, creds());
}

// For a message that has already reached the peer: its id, which route() took off, goes back in
// front so that the error names it as the origin.
void Loader::replyNoHandler(message& msg, Peer* peer) {
    auto& t = msg.vec<u32>(vo::SYS_TO);
    t.insert(t.begin(), peer->id);
    replyError(msg, vo::ERR_UNREACHABLE);
}

// SYS_FROM names the peer that has gone, and no source is given, so the loader's id is not put
// before it. The peer may be unregistered when this is routed; stamp() then keeps the policy set
// here.
void Loader::postDeathNotice(u32 peerId) {
    message m;
    m.insert_vector<u32>(vo::SYS_TO, {vo::ID_BROADCAST});
    m.insert_vector<u32>(vo::SYS_FROM, {peerId});
    m.insert<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
    m.insert<u32>(vo::SYS_COMMAND, vo::CMD_DISCONNECTED);
    postMessage(std::move(m), vo::ID_NONE);
}

// ---- the loader's commands

u32 Loader::send(message& msg, bool) { return handle(msg); }

// Returns 0 when the message is dealt with, including any answer. Another code makes route() send
// the error reply, so a handler must not both answer and return one.
u32 Loader::handle(message& msg) {
    vo::closeMessageFd(msg);
    // route() has removed the loader's own id. Whatever is left would name a handler inside the
    // loader, which has none.
    const std::vector<u32>* to = u32Array(msg, vo::SYS_TO);
    if (to && !to->empty()) {
        logOut(LogKind::LoaderHandler, "request for handler in LOADER");
        return vo::ERR_UNREACHABLE;
    }
    if (msg.get<u32>(vo::SYS_KIND, 0) == vo::KIND_REPLY) {
        logOut(LogKind::LoaderReply, "LOADER received reply message");
        return 0;
    }
    u32 cmd = msg.get<u32>(vo::SYS_COMMAND, vo::CMD_NONE);
    // Answered ahead of the policy check, so a sender that may do nothing else can still ask which
    // policies apply.
    if (cmd == vo::CMD_GETPOLICIES) {
        reply(msg, policies_.get_policies(msg));
        return 0;
    }
    if (!policies_.is_allowed(msg)) return vo::ERR_DENIED;
    switch (cmd) {
    case CMD_SET_PEER_POLICY: return cmdSetPeerPolicy(msg);
    case CMD_PEER_STATUS: return cmdPeerStatus(msg);
    case CMD_CHANGE_ID: return cmdChangeId(msg);
    case CMD_DUMP_STATE:
        printDump();
        reply(msg, {});
        return 0;
    case CMD_ROUTE_INNER: {
        if (msg.has<message>(KEY_INNER)) {
            message inner = msg.get<message>(KEY_INNER);
            // The inner message names no descriptor of this process.
            inner.remove<u32>(vo::SYS_FD);
            // Routed without a source or credentials, so it is stamped as coming from the peer its
            // own SYS_FROM begins with.
            route(inner, vo::ID_NONE, false);
        }
        reply(msg, {});
        return 0;
    }
    default: reply(msg, {}); return 0;
    }
}

u32 Loader::cmdSetPeerPolicy(message& msg) {
    std::vector<u32> ids = msg.getVector<u32>(KEY_PEER);
    if (ids.empty()) return vo::ERR_MISSING_ARG;
    Peer* p = findPeer(ids.front());
    if (!p) {
        reply(msg, vo::errorMsg(vo::ERR_NO_OBJECT, ""));
        return 0;
    }
    // Taken before the changes, so the log names the peer as it was.
    std::string desc = p->description();
    // A grant never exceeds the granter's own policy (a message without
    // SYS_POLICY comes from an all-ones sender, as everywhere on the bus).
    u32 granter = msg.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
    if (msg.has<u32>(KEY_POLICY)) p->policy = msg.get<u32>(KEY_POLICY) & granter;
    // A field missing from the request leaves the peer's value as it is. Messages already queued
    // keep the credentials captured when they were posted.
    if (msg.has<std::string>(KEY_USER)) p->user = msg.get<std::string>(KEY_USER);
    if (msg.has<u32>(KEY_USERID)) p->userId = msg.get<u32>(KEY_USERID);
    logOut("changed policy for " + desc + " to 0x" + hex(p->policy) + " and user to: " + p->user);
    reply(msg, {});
    return 0;
}

u32 Loader::cmdPeerStatus(message& msg) {
    std::vector<u32> ids = msg.getVector<u32>(KEY_PEER);
    if (ids.empty()) return vo::ERR_MISSING_ARG;
    Peer* p = findPeer(ids.front());
    message a;
    // An unknown peer is no error here; it is reported as neither alive nor running.
    a.insert<bool>(KEY_ALIVE, p ? p->isAlive() : false);
    a.insert<bool>(KEY_RUNNING, p ? p->isRunning() : false);
    reply(msg, std::move(a));
    return 0;
}

u32 Loader::cmdChangeId(message& msg) {
    // Answers with the text and returns 0, because another code would make route() send a second
    // reply.
    auto fail = [&](const char* text) {
        logOut(text);
        reply(msg, vo::failedMsg(text));
        return 0u;
    };
    const std::vector<u32>* from = u32Array(msg, vo::SYS_FROM);
    if (!from) return fail("No SYS_FROM in CMD_CHANGE_ID message!!");
    if (from->empty()) return fail("Empty SYS_FROM in CMD_CHANGE_ID message!!");
    // The peer is taken from SYS_FROM, so a sender can change only its own id.
    Peer* p = findPeer(from->front());
    if (!p) return fail("Unknown SYS_FROM in CMD_CHANGE_ID message!!");
    if (!msg.has<u32>(KEY_NEWID)) return fail("No NEWID in CMD_CHANGE_ID message!!");
    u32 nid = msg.get<u32>(KEY_NEWID);
    if (findPeer(nid)) {
        logOut("NEWID is!!");
        return fail("NEWID matches existing peer in CMD_CHANGE_ID");
    }
    if (isReserved(nid) || p == this) return fail("NEWID not allowed in CMD_CHANGE_ID");
    // Erased while the peer still has its old id, then entered under the new one. Otherwise the
    // old entry would remain and keep pointing to the peer.
    erasePeer(p->id);
    p->id = nid;
    setPeer(nid, p);
    logOut("Peer name changed to " + std::to_string(nid));
    logOut("Peer reinserted");
    // The caller is now reachable under its new id only.
    message req = msg;
    req.vec<u32>(vo::SYS_FROM).front() = nid;
    reply(req, {});
    return 0;
}

// ---- sweeps

bool Loader::checkIdle() {
    u32 now = clockNow();
    bool any = false;
    // Works on a copy of the list, as a peer's check may change the table. Every peer is asked,
    // even after one has reported true.
    std::vector<Peer*> ps;
    for (auto& [k, p] : peers_) ps.push_back(p);
    for (Peer* p : ps)
        if (p && p->checkIdle(now)) any = true;
    return any;
}

void Loader::armSmallWatchdogs() {
    // At most one of these timers is pending, however often peers ask for it.
    if (smallWatchdogsActive_) return;
    runner_->addTimer(100, vo::bind(this, &Loader::smallWatchdogs));
    smallWatchdogsActive_ = true;
}

void Loader::smallWatchdogs() {
    // Cleared before the peers are asked, as the timer has fired; a peer may arm it again from its
    // own check. It keeps running only while some peer still wants it.
    smallWatchdogsActive_ = false;
    bool any = false;
    u32 now = clockNow();
    std::vector<Peer*> ps;
    for (auto& [k, p] : peers_) ps.push_back(p);
    for (Peer* p : ps)
        if (p && p->smallWatchdog(now)) any = true;
    if (any) armSmallWatchdogs();
}

void Loader::checkForFreeMemory() {
    logOut("checkForFreeMemory");
    // Removes a pending recheck, so a direct call does not leave two chains of timers running.
    if (memTimer_) {
        runner_->removeTimer(memTimer_);
        memTimer_ = 0;
    }
    u32 freeKb = vo::getFreeMemory();
    // Unknown (meminfo could not be read) is no reason to stop anything.
    if (freeKb == vo::FREE_MEMORY_UNKNOWN || freeKb > 2499) return;
    logOut("LOW MEMORY! free " + std::to_string(freeKb) + "kB");
    logOut("trying to term some prog");
    if (checkIdle()) {
        logOut("UHUU: some progs already timed out");
    } else {
        u32 now = clockNow();
        // Looks for the peer with the least idle time left: of 300, 40 and 90 it takes 40, and 0
        // ends the search as nothing can be lower. A peer that reports ID_NONE is never chosen,
        // since the comparison is strict.
        u32 best = vo::ID_NONE;
        Peer* victim = nullptr;
        for (auto& [k, p] : peers_) {
            if (!p) continue;
            u32 t = p->idleTimeLeft(now);
            if (t < best) {
                best = t;
                victim = p;
                if (t == 0) break;
            }
        }
        if (!victim) {
            logOut("WARNING: low memory and nothing to terminate!!!!!");
            return;
        }
        logOut("got victim " + std::to_string(victim->id) + ", timeout=" + std::to_string(best));
        victim->terminate();
        // Waits 10 ms, during which the whole loader stands still, to give the program a moment to
        // react.
        usleep(10000);
    }
    // Checks again later, and so goes on stopping one program at a time until enough memory is
    // free or nothing is left to stop.
    memTimer_ = runner_->addTimer(200, [this]() {
        memTimer_ = 0;
        checkForFreeMemory();
    });
}

// ---- dump

void Loader::printDump() const {
    // The dump is collected in memory first, so that it can be printed as one block. Without the
    // memory stream it goes straight to stdout.
    char* text = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    if (!mem) {
        dump(stdout);
        return;
    }
    dump(mem);
    // Closing the stream brings text and len to their final values, so it has to come before they
    // are read. The buffer is then the caller's to free.
    fclose(mem);
    printBlock(stdout, std::string(text, len));
    free(text);
}

void Loader::dump(FILE* out) const {
    fprintf(out, "<Loader dynId=\"%u\" fd=\"%d\" smallWatchdogsActive=\"%s\">\n", dynId_, fd_,
            smallWatchdogsActive_ ? "true" : "false");
    fprintf(out, "  <eventqueue>\n");
    for (const Event* e : events_) e->dumpXml(out, 4);
    fprintf(out, "  </eventqueue>\n");
    fprintf(out, "  <children>\n");
    for (const auto& [pid, c] : children_) {
        if (c) c->dumpChild(out, 4, pid);
        else fprintf(out, "    <Child pid=\"%d\" null=\"true\">\n", int(pid));
    }
    fprintf(out, "  </children>\n");
    fprintf(out, "  <peers>\n");
    for (const auto& [k, p] : peers_) {
        if (p) p->dumpXml(out, 4, k);
        else fprintf(out, "    <Peer pid=\"%d\" null=\"true\">\n", int(k));
    }
    fprintf(out, "  </peers>\n");
    fprintf(out, "</Loader>\n");
    fflush(out);
}

}  // namespace loader
