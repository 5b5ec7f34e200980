/*
 * Runs the control side of the bandwidth test: it listens for clients, takes each through a
 * greeting, a 16-byte command and an optional login, then hands the socket to the session's test.
 * The same object answers bus commands for the settings and the list of sessions. Each step is
 * started by the completion callback of the one before, and callbacks carry a session id rather
 * than a pointer because the session may be gone when they run. Sessions belong to sessions_, and
 * removeSession is where they are torn down, whether by error, timeout, command, disabling or
 * worker exit.
 */
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/store/store.h"

namespace bw {

using vo::message;

namespace {

constexpr u32 BIND_RETRY_TICKS = 1000;
// One deadline for everything from accept to the start of the test; it is not renewed between
// steps.
constexpr u32 HANDSHAKE_TICKS = 1000;
constexpr u32 NOTIFY_TICKS = 100;
constexpr u32 ACCEPT_PAUSE_TICKS = 100;
constexpr u32 UDP_START_TICKS = 10;
constexpr u32 USER_TIMEOUT = 6000;
// Both the default page size of cmdGetAll and the largest one a caller may ask for.
constexpr u32 GETALL_BATCH = 20;

// Also used after socket() has failed, when the tag reads "SocketHelper-1: ".
std::string sockTag(int fd) { return "SocketHelper" + std::to_string(fd) + ": "; }

}  // namespace

// The two commands that change state are given the write policy; the others keep what policies_
// starts with.
BandwidthServer::BandwidthServer() {
    policies_.set_policy(vo::CMD_SET, vo::POLICY_WRITE);
    policies_.set_policy(vo::CMD_REMOVEOBJ, vo::POLICY_WRITE);
}

// Takes the first session each time because removeSession erases it from the map, which would
// invalidate a running iterator.
BandwidthServer::~BandwidthServer() {
    while (!sessions_.empty()) removeSession(sessions_.begin()->first);
    stopListening();
}

// Returns null for an id that is unknown or already removed; callers treat that as a sign to stop.
ServerSession* BandwidthServer::session(u32 id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

void BandwidthServer::load() {
    vo::Store store(SETTINGS_STORE);
    message rec;
    // On the first run an empty record is stored; applySettings then finds no keys and keeps the
    // values the members already have.
    if (!store.get(SETTINGS_RECORD, rec)) {
        rec = message();
        store.set(SETTINGS_RECORD, rec);
    }
    applySettings(rec, false);
    // applySettings acts only when enabled_ changes, so an unchanged value still needs its action
    // here. If it has already opened the listener, startListening returns at its first check.
    if (enabled_)
        startListening();
    else
        vo::getLooper()->setupLeave(1000);
}

// One layout serves the get reply, the stored record and the undo message, so a setting added here
// reaches all three.
message BandwidthServer::settings() const {
    message m;
    m.insert<bool>(SET_ENABLED, enabled_);
    m.insert<bool>(SET_AUTHENTICATE, authenticate_);
    m.insert<u32>(SET_UDP_BASE, udpBase_);
    m.insert<u32>(SET_MAX_SESSIONS, maxSessions_);
    return m;
}

// Keys missing from m keep their current value, so a request may carry a single setting. A lower
// session limit or a new authenticate value affects later connections only; sessions under way
// keep what they were accepted with.
message BandwidthServer::applySettings(const message& m, bool store) {
    bool wasEnabled = enabled_;
    enabled_ = m.get<bool>(SET_ENABLED, enabled_);
    authenticate_ = m.get<bool>(SET_AUTHENTICATE, authenticate_);
    udpBase_ = m.get<u32>(SET_UDP_BASE, udpBase_);
    maxSessions_ = m.get<u32>(SET_MAX_SESSIONS, maxSessions_);
    if (store) {
        vo::Store s(SETTINGS_STORE);
        // Stores the complete settings rather than m, which may hold only some of them.
        s.set(SETTINGS_RECORD, getObject(SETTINGS_ID, vo::FLAGS_DEFAULT));
    }
    // Acting only on a change keeps an edit of another setting from disturbing the listener or
    // running tests.
    if (enabled_ != wasEnabled) {
        if (enabled_) {
            vo::getLooper()->setupLeave(0);
            startListening();
        } else {
            vo::getLooper()->setupLeave(1000);
            stopListening();
            while (!sessions_.empty()) removeSession(sessions_.begin()->first);
        }
    }
    return message();
}

// ---- bus commands ----

message BandwidthServer::getObject(u32 id, u32 flags) {
    // The settings are one object among the sessions, under a reserved id that is tested before
    // the session lookup.
    if (id == SETTINGS_ID) return settings();
    if (ServerSession* s = session(id)) return sessionStatus(*s);
    message m;
    m.insert<u32>(vo::OBJ_ID, id);
    // A missing session is reported as gone, not as an error. removeSession erases the session
    // before it calls notifyChange, so a lookup made from then on ends here.
    m.insert<u32>(vo::OBJ_GONE, 1);
    return m;
}

message BandwidthServer::sessionStatus(ServerSession& s) {
    message m = s.test.buildStatus();
    m.insert<u32>(vo::OBJ_ID, s.id);
    return m;
}

message BandwidthServer::cmdGet(const message& req) {
    message m = settings();
    // The defaults are literals, so this part of the reply does not vary with the current
    // settings.
    if (req.get<u32>(vo::OBJ_FLAGS, vo::FLAGS_DEFAULT) & vo::FLAG_DEFAULTS) {
        message d;
        d.insert<bool>(SET_ENABLED, true);
        d.insert<bool>(SET_AUTHENTICATE, true);
        d.insert<u32>(SET_UDP_BASE, 2000);
        d.insert<u32>(SET_MAX_SESSIONS, 100);
        m.insert<message>(vo::OBJ_DEFAULTS, d);
    }
    return m;
}

message BandwidthServer::cmdSet(const message& req) {
    // Must be taken before applySettings, or it would hold the new values. If the UDP base goes
    // from 2000 to 3000, the undo is a set command that carries 2000.
    message undo = settings();
    undo.insert<u32>(vo::SYS_COMMAND, vo::CMD_SET);
    applySettings(req, true);
    notifyChange(SETTINGS_ID, false, nullptr);
    sendUndo(req, undo, "bandwidth-server changed");
    return message();
}

message BandwidthServer::cmdGetObj(const message&, u32 id) {
    ServerSession* s = session(id);
    if (!s) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
    return sessionStatus(*s);
}

// Returns sessions in map order, a page at a time. startId is inclusive and 0xffffffff means from
// the beginning. With 45 sessions and no count, the pages hold 20, 20 and 5.
message BandwidthServer::cmdGetAll(const message&, u32 startId, u32 count) {
    // A count of 0 or above 20 falls back to 20.
    u32 batch = count >= 1 && count <= GETALL_BATCH ? count : GETALL_BATCH;
    auto it = sessions_.begin();
    if (startId != 0xffffffff) {
        it = sessions_.find(startId);
        // The session a page was to continue from may have ended meanwhile; the caller then gets
        // an error and has to start over.
        if (it == sessions_.end()) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
    }
    message reply;
    auto& list = reply.vec<message>(vo::OBJ_LIST);
    for (; it != sessions_.end(); ++it) {
        // Tested before adding, so OBJ_CONTINUE names the first session not sent, and exactly 20
        // sessions produce no continuation.
        if (list.size() == batch) {
            reply.insert<u32>(vo::OBJ_CONTINUE, it->first);
            break;
        }
        list.push_back(sessionStatus(*it->second));
    }
    return reply;
}

message BandwidthServer::cmdRemoveObj(const message&, u32 id) {
    // An unknown id is accepted too, and gets the same empty reply.
    removeSession(id);
    return message();
}

// ---- listener ----

void BandwidthServer::startListening() {
    // bindFd_ is a socket still waiting for its port, listenFd_ one that accepts. At most one of
    // them is set, and either means there is nothing to start.
    if (listenFd_ >= 0 || bindFd_ >= 0) return;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say(sockTag(fd) + "socket6: " + std::to_string(errno));
        // Falls back to IPv4 where no IPv6 socket can be created.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            say(sockTag(fd) + "socket: " + std::to_string(errno));
            return;
        }
        bindFamily_ = AF_INET;
    } else {
        bindFamily_ = AF_INET6;
    }
    bindFd_ = fd;
    tryBind();
}

// Moves the socket from bindFd_ to listenFd_ once it listens. A failed bind keeps the socket and
// retries it later; a failed listen closes it and, for IPv6, goes through the whole step once more
// with IPv4.
bool BandwidthServer::tryBind() {
    int fd = bindFd_;
    int rc;
    // Connections of earlier sessions linger in TIME_WAIT on the port for a
    // minute; without this a restarted or re-enabled server could not bind.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bindFamily_ == AF_INET6) {
        // The zeroed address is the wildcard, so the port is bound on all local addresses.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(CONTROL_PORT);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(CONTROL_PORT);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    const char* v = bindFamily_ == AF_INET6 ? "6" : "";
    if (rc < 0) {
        // Saved first, since building and writing the log text may change errno.
        int e = errno;
        say(sockTag(fd) + "bind" + v + ": " + std::to_string(e) + " (" + errText(e) + ")");
        // Tried again from the loop, so that the bus is served meanwhile.
        bindTimer_ = vo::Timer(BIND_RETRY_TICKS, [this] { tryBind(); });
        return false;
    }
    if (listen(fd, 100) < 0) {
        say(sockTag(fd) + "listen" + v + ": " + std::to_string(errno));
        close(fd);
        bindFd_ = -1;
        if (bindFamily_ == AF_INET6) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                say(sockTag(fd) + "socket: " + std::to_string(errno));
                return false;
            }
            // Switching the family before the recursive call limits it to one level.
            bindFamily_ = AF_INET;
            bindFd_ = fd;
            return tryBind();
        }
        return false;
    }
    // acceptConnection picks the address structure by this flag, so it is set before the socket is
    // registered.
    ipv6Listener_ = bindFamily_ == AF_INET6;
    bindFd_ = -1;
    listenFd_ = fd;
    vo::getRunner()->addSocket(fd, vo::EV_READ, [this](int, u32) { acceptConnection(); });
    return true;
}

void BandwidthServer::stopListening() {
    // Cancelled first, as a pending retry would otherwise call tryBind after bindFd_ has been
    // closed.
    bindTimer_.cancel();
    acceptPause_.cancel();
    if (bindFd_ >= 0) close(bindFd_);
    bindFd_ = -1;
    if (listenFd_ >= 0) {
        // Unregistered before close, because the system may give the same descriptor number to
        // another socket straight away.
        vo::getRunner()->removeSocket(listenFd_);
        close(listenFd_);
    }
    listenFd_ = -1;
}

void BandwidthServer::acceptConnection() {
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    socklen_t len = ipv6Listener_ ? sizeof a6 : sizeof a4;
    sockaddr* sa = ipv6Listener_ ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a4);
    int fd = accept(listenFd_, sa, &len);
    if (fd < 0) {
        int e = errno;
        // No connection was taken; the next read event tries again.
        if (e == EAGAIN || e == EINTR) return;
        say(tag() + (ipv6Listener_ ? "accept6: " : "accept: ") + errText(e));
        if (e == EMFILE || e == ENFILE) {
            // Out of descriptors: pause accepting until some are free.
            int lfd = listenFd_;
            vo::getRunner()->removeSocket(lfd);
            acceptPause_ = vo::Timer(ACCEPT_PAUSE_TICKS, [this, lfd] {
                // Resumes only if the listener that was paused is still the current one.
                if (listenFd_ == lfd)
                    vo::getRunner()->addSocket(lfd, vo::EV_READ,
                                               [this](int, u32) { acceptConnection(); });
            });
        }
        return;
    }
    if (!enabled_) {
        close(fd);
        return;
    }
    // Every accepted connection counts here, including an extra one that is about to join another
    // session's test.
    if (sessions_.size() >= maxSessions_) {
        say(tag() + "maximum connections - refusing");
        close(fd);
        return;
    }
    u32 id = ids_.allocate();
    if (id == 0xffffffff) {
        say(tag() + "maximum connections - refusing");
        close(fd);
        return;
    }
    auto* s = new ServerSession(this, id, fd, this);
    s->authenticate = authenticate_;
    TestSettings& t = s->test.settings;
    if (ipv6Listener_) {
        t.remoteIPv4 = 0;
        memcpy(t.remoteIPv6.b.data(), &a6.sin6_addr, 16);
        t.scopeId = a6.sin6_scope_id;
        s->peer = t.remoteIPv6;
    } else {
        t.remoteIPv4 = a4.sin_addr.s_addr;
        // Writes the IPv4 peer in its IPv4-mapped IPv6 form, so joinSession can compare peers the
        // same way for both families.
        s->peer.b[10] = s->peer.b[11] = 0xff;
        memcpy(s->peer.b.data() + 12, &a4.sin_addr, 4);
    }
    t.port = sessionUdpPort(udpBase_, id);
    s->sock.setOnError([this, id] { removeSession(id); });
    // Entered before the greeting is written, because the write's callback finds the session
    // through the map.
    sessions_[id] = s;
    s->sock.writeExactly(GREETING.data(), GREETING.size(), [this, id] {
        if (ServerSession* x = session(id))
            x->sock.readExactly(16, [this, id] { parseCommand(id); });
    });
    s->handshakeTimer = vo::Timer(HANDSHAKE_TICKS, [this, id] { removeSession(id); });
}

// ---- control protocol ----

void BandwidthServer::parseCommand(u32 id) {
    ServerSession* s = session(id);
    if (!s) return;
    TestCommand c;
    bool ok = parseTestCommand(s->sock.buffer().data(), c);
    // Checked before ok: a command for an extra connection needs only the session id, and the rest
    // of it is not used.
    if (c.additional) {
        joinSession(*s, c.sessionId);
        return;
    }
    if (!ok) {
        removeSession(id);
        return;
    }
    TestSettings& t = s->test.settings;
    t.protocol = c.protocol;
    t.random = c.random;
    t.direction = c.direction;
    t.connections = c.connections;
    t.sendMin = c.size1;
    t.sendMax = c.size2;
    // Speeds are turned to the server's point of view: what the server sends is sendSpeed, what
    // the client sends is remoteSpeed.
    t.sendSpeed = c.serverSpeed;
    t.remoteSpeed = c.clientSpeed;
    if (s->authenticate) {
        s->sock.writeExactly(AUTH_WORD.data(), AUTH_WORD.size(), [this, id] {
            readBlock(id, [this, id](const vo::bytes& m) { onClientMessage(id, m); });
        });
        return;
    }
    sendOk(id);
}

// Moves the socket of temp into the test of session mainId and discards temp. The + 1 in the
// counts stands for the main session's control connection, which enters sockets only at the start.
// With 3 connections, the first join leaves 1 + 1 and waits; the second makes 2 + 1 and starts the
// test.
void BandwidthServer::joinSession(ServerSession& temp, u16 mainId) {
    int fd = temp.sock.fd();
    ServerSession* m = session(mainId);
    // Only a session that waits for its connections takes one, only from
    // the control connection's address, and no more than it asked for.
    if (!m || m == &temp || m->state != ServerSession::WAITING || !(m->peer == temp.peer) ||
        m->test.sockets.size() + 1 >= m->test.settings.connections) {
        say(tag() + "unexpected related: " + std::to_string(mainId));
        temp.sock.closeSocket();
        removeSession(temp.id);
        return;
    }
    SocketHelper::setBlocking(fd, true);
    SocketHelper::setDebugOption(fd, true);
    m->test.sockets.push_back(fd);
    // The descriptor now belongs to the test, so temp must let go of it before being removed.
    // removeSession deletes temp, which may not be touched afterwards.
    temp.sock.detach();
    removeSession(temp.id);
    if (m->test.sockets.size() + 1 >= m->test.settings.connections) startServerTest(mainId);
}

// Reads one length byte and then that many bytes, and passes fn the body without the length. A
// length below 2 ends the session. fn does not run if the session disappears in between.
void BandwidthServer::readBlock(u32 id, std::function<void(const vo::bytes&)> fn) {
    ServerSession* s = session(id);
    if (!s) return;
    s->sock.readExactly(1, [this, id, fn] {
        ServerSession* x = session(id);
        if (!x) return;
        u8 len = x->sock.buffer()[0];
        if (len < 2) {
            removeSession(id);
            return;
        }
        x->sock.readExactly(len, [this, id, fn] {
            if (ServerSession* y = session(id)) {
                // Copied because fn may start another read or remove the session that owns the
                // buffer.
                vo::bytes b = y->sock.buffer();
                fn(b);
            }
        });
    });
}

void BandwidthServer::writeBlock(u32 id, const vo::bytes& data, std::function<void()> fn) {
    ServerSession* s = session(id);
    if (!s) return;
    vo::bytes b;
    // The length has to fit one byte, so callers check for 1 to 255 beforehand; 256 would be sent
    // as 0.
    b.push_back(u8(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    s->sock.writeExactly(b.data(), b.size(), std::move(fn));
}

// First half of the login: the client's message goes to the user service, whose challenge is sent
// back to the client. The user name is taken from the service's reply and kept for onClientProof.
void BandwidthServer::onClientMessage(u32 id, const vo::bytes& msg) {
    ServerSession* s = session(id);
    if (!s) return;
    message req;
    req.insert_vector<u32>(vo::SYS_TO, {vo::ID_USER, USER_AUTH_HANDLER});
    req.insert<u32>(vo::SYS_COMMAND, USER_CMD_GENCHAL);
    req.insert<vo::bytes>(USER_KEY_CHALLENGE, msg);
    s->post = postMessage(req, [this, id](const message& r) {
        ServerSession* x = session(id);
        if (!x) return;
        // The request is finished, so removeSession must no longer cancel it.
        x->post = 0;
        x->challenge.clear();
        if (vo::isError(r)) {
            say(tag() + "user genchal: " + vo::getError(r));
        } else {
            x->test.settings.user = r.get<std::string>(USER_KEY_NAME, "");
            x->challenge = r.get<vo::bytes>(USER_KEY_CHALLENGE);
        }
        // An error reply leaves the challenge empty, so this one test covers failure, a missing
        // field and a length that writeBlock cannot send.
        if (x->challenge.empty() || x->challenge.size() > 255) {
            removeSession(id);
            return;
        }
        writeBlock(id, x->challenge, [this, id] {
            readBlock(id, [this, id](const vo::bytes& p) { onClientProof(id, p); });
        });
    }, USER_TIMEOUT);
}

// Second half: the client's proof is checked against the stored challenge, and a proof in the
// reply is what counts as success. It is sent to the client before the OK word.
void BandwidthServer::onClientProof(u32 id, const vo::bytes& proof) {
    ServerSession* s = session(id);
    if (!s) return;
    message req;
    req.insert_vector<u32>(vo::SYS_TO, {vo::ID_USER, USER_AUTH_HANDLER});
    req.insert<u32>(vo::SYS_COMMAND, USER_CMD_LOGIN);
    req.insert<std::string>(USER_KEY_NAME, s->test.settings.user);
    req.insert<u32>(USER_KEY_METHOD, USER_METHOD_ECSRP);
    req.insert<vo::bytes>(USER_KEY_CHALLENGE, s->challenge);
    req.insert<vo::bytes>(USER_KEY_PROOF, proof);
    req.insert<bool>(USER_KEY_VERIFY_ONLY, true);
    req.insert<bool>(USER_KEY_NO_LOG, true);
    s->post = postMessage(req, [this, id](const message& r) {
        ServerSession* x = session(id);
        if (!x) return;
        x->post = 0;
        vo::bytes p;
        if (!vo::isError(r)) p = r.get<vo::bytes>(USER_KEY_PROOF);
        if (p.empty() || p.size() > 255) {
            // A refused client is sent the authentication word again, and the session is removed
            // only once that has been written.
            x->sock.writeExactly(AUTH_WORD.data(), AUTH_WORD.size(),
                                 [this, id] { removeSession(id); });
            return;
        }
        writeBlock(id, p, [this, id] { sendOk(id); });
    }, USER_TIMEOUT);
}

void BandwidthServer::sendOk(u32 id) {
    ServerSession* s = session(id);
    if (!s) return;
    const TestSettings& t = s->test.settings;
    // Only TCP waits for extra connections; UDP and a connection count of 0 or 1 do not.
    bool multi = t.protocol == PROTO_TCP && t.connections > 1;
    auto ok = okWord(id, multi);
    s->sock.writeExactly(ok.data(), ok.size(), [this, id, multi] {
        ServerSession* x = session(id);
        if (!x) return;
        if (x->test.settings.protocol == PROTO_UDP) {
            u16 p = x->test.settings.port;
            // The port goes out high byte first: 2000 is sent as 0x07 0xd0.
            u8 be[2] = {u8(p >> 8), u8(p)};
            x->sock.writeExactly(be, 2, [this, id] {
                // The client opens its UDP sockets first.
                if (ServerSession* y = session(id))
                    y->handshakeTimer =
                        vo::Timer(UDP_START_TICKS, [this, id] { startServerTest(id); });
            });
        } else if (!multi) {
            startServerTest(id);
        } else {
            // joinSession accepts connections only in this state. The handshake timer is still
            // running, so a session whose connections never all arrive is removed.
            x->state = ServerSession::WAITING;
        }
    });
}

void BandwidthServer::startServerTest(u32 id) {
    ServerSession* s = session(id);
    if (!s) return;
    // Stops the handshake deadline, which would otherwise remove the session in the middle of its
    // test.
    s->handshakeTimer.cancel();
    s->test.serverSide = true;
    // The control connection goes first in the list, ahead of any joined ones. detach follows so
    // that the session's socket helper no longer holds it.
    s->test.sockets.insert(s->test.sockets.begin(), s->sock.fd());
    s->sock.detach();
    s->state = ServerSession::RUNNING;
    s->test.startTest();
    notifyLoop(id);
}

// Announces the session's changing status and schedules itself again, until removeSession cancels
// the timer.
void BandwidthServer::notifyLoop(u32 id) {
    ServerSession* s = session(id);
    if (!s) return;
    notifyChange(id, false, nullptr);
    s->notifyTimer = vo::Timer(NOTIFY_TICKS, [this, id] { notifyLoop(id); });
}

// May be called with an id that is already gone; it then stops at the map lookup. The session
// leaves the map before its workers are stopped, so anything that looks it up during the teardown
// finds nothing.
void BandwidthServer::removeSession(u32 id) {
    say(tag() + "remove test: " + std::to_string(id));
    if (ids_.isAllocated(id)) ids_.free(id);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    ServerSession* s = it->second;
    sessions_.erase(it);
    // The id has been freed for reuse, so a timer or reply left pending could act on a later
    // session with the same id.
    s->handshakeTimer.cancel();
    s->notifyTimer.cancel();
    if (s->post) cancelPost(s->post);
    s->test.stopWorkers();
    delete s;
    notifyChange(id, false, nullptr);
}

// Loops until no exited child is left, since several exits can be merged into one signal.
void BandwidthServer::onChildExit() {
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == 0) return;
        if (pid < 0) {
            // ECHILD means there are no children at all, which is normal between tests.
            if (errno == ECHILD || errno == EINTR) return;
            say(tag() + "waitpid() failed: " + errText(errno));
            exit(1);
        }
        for (auto& [sid, s] : sessions_)
            if (s->test.owns(pid)) {
                // One worker's exit ends its whole session. The loop must be left at once because
                // the erase invalidates its iterator. A child that no session owns is simply
                // reaped.
                removeSession(sid);
                break;
            }
    }
}

}  // namespace bw
