// standin_gatekeep: the session proxy [2] for daemons under test.  A
// session is a bus connection to the loader of another router (its remote
// port, TCP 3986); [2, s, ...] then reaches [...] on that router.
//
//   GATEKEEP_CMD_INITIATE_SESSION (1001)  be32 2 the router's address (u32
//       1, u32 3 the platform port, strings 7 and 8 user and password are
//       recorded and not used: logging in is the user service's); the
//       answer, once connected: OBJ_ID the session id (from 100), bool 6
//       false (true with `already_logged_in`).  A connection that fails or
//       takes over 5 s answers ERR_FAILED "cannot reach A:P: why".
//   GATEKEEP_CMD_TERMINATE_SESSION (1002) OBJ_ID: closes it; an unknown id
//       answers ERR_NO_OBJECT.
//   [s, path...]  sent to `path` on the other router as it is (SYS_FROM
//       the sender's path, no descriptor); a request for a session that is
//       not open answers ERR_UNREACHABLE.  The other router's loader
//       stamps its remote peer's policy on it: 0 until the user service
//       there raised it.
// What comes back on a session goes to its SYS_TO here with SYS_FROM
// [s, its SYS_FROM...], so the sender sees the reply come from
// [2, s, ...]; it carries SYS_POLICY 0 and no SYS_USER or SYS_USERID, so
// the other router reaches this one with no rights.  Frames with an empty
// SYS_TO (broadcasts to the remote peer) end here.  Each is recorded
// (direction DIR_REMOTE).  Sessions close when the other side does, and
// with the death of the peer that opened them.
//
// Own directives:
//   route ADDRESS HOST PORT   a session to ADDRESS (dotted IPv4) connects
//                             to HOST:PORT instead of ADDRESS:3986
//   already_logged_in         INITIATE answers bool 6 true
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "engine.h"
#include "services.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/bus/msgsocket.h"
#include "vo/core/runner.h"

namespace {

using namespace standin;

constexpr u32 BUS_PORT = 3986;
constexpr u32 CONNECT_TICKS = 500;

std::string ipText(u32 hostOrder) {
    in_addr a{};
    a.s_addr = htonl(hostOrder);
    char t[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

class GatekeepService;

// One session's connection.
class Session : public vo::MessageSocket {
public:
    Session(GatekeepService& svc, u32 id) : svc_(svc), id_(id) {}
    std::string name() const override { return "session " + std::to_string(id_); }
    bool onRx(vo::MessageBuf* buf) override;
    void onClose() override;

    u32 id() const { return id_; }
    u32 owner = 0;
    std::string endpoint;
    int connectFd = -1;
    bool open = false;
    vo::Timer connectTimer;
    message pending;  // the INITIATE request until connected

private:
    GatekeepService& svc_;
    u32 id_;
};

class GatekeepService : public Service {
public:
    Engine* engine = nullptr;

    void started(Engine& e) override { engine = &e; }

    bool directive(Engine&, const scenario::Line& l, Op& op, std::string& err) override {
        if (l.word == "already_logged_in") {
            if (!l.args.empty()) {
                err = "takes no argument";
                return true;
            }
            op = [this] { loggedIn_ = true; };
            return true;
        }
        if (l.word != "route") return false;
        in_addr from{}, to{};
        u32 port = 0;
        if (l.args.size() != 3 || inet_pton(AF_INET, l.args[0].c_str(), &from) != 1 ||
            inet_pton(AF_INET, l.args[1].c_str(), &to) != 1 ||
            !scenario::parseU32(l.args[2], port) || port == 0 || port > 65535) {
            err = "takes ADDRESS HOST PORT (dotted IPv4 addresses)";
            return true;
        }
        u32 key = ntohl(from.s_addr);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_addr = to;
        dst.sin_port = htons(vo::u16(port));
        op = [this, key, dst] { routes_[key] = dst; };
        return true;
    }

    bool serve(Engine& e, vo::Handler&, u32 h, const message& req, u32 cmd, message& out,
               std::string& event) override {
        if (h != LOOP) return false;
        if (cmd == GATEKEEP_CMD_INITIATE_SESSION) {
            out = initiate(e, req, event);
            return true;
        }
        if (cmd == GATEKEEP_CMD_TERMINATE_SESSION) {
            u32 id = req.get<u32>(vo::OBJ_ID, vo::ID_NONE);
            auto it = sessions_.find(id);
            if (it == sessions_.end()) {
                out = vo::errorMsg(vo::ERR_NO_OBJECT, "");
                return true;
            }
            close(id, "terminated");
            event = "session " + std::to_string(id) + " closed";
            out = message();
            return true;
        }
        return false;
    }

    bool route(Engine& e, message& msg, std::string& outcome) override {
        vo::Path to = msg.getVector<u32>(vo::SYS_TO);
        auto it = sessions_.find(to[0]);
        bool req = vo::isRequest(msg);
        if (it == sessions_.end() || !it->second->open || to.size() < 2) {
            outcome = "unreachable";
            if (req) e.loop().replyMessage(msg, vo::errorMsg(vo::ERR_UNREACHABLE, ""));
            return true;
        }
        message out = msg;
        vo::closeMessageFd(out);
        out.insert_vector<u32>(vo::SYS_TO, vo::Path(to.begin() + 1, to.end()));
        vo::MessageBuf* b = vo::MessageBuf::fromMessage(out);
        if (!b || !it->second->send(b)) {
            outcome = "unreachable";
            if (req) e.loop().replyMessage(msg, vo::failedMsg("session " + std::to_string(to[0]) +
                                                              ": cannot send"));
            return true;
        }
        outcome = "forwarded";
        return true;
    }

    void disconnected(Engine&, const message& msg) override {
        vo::Path dead = msg.getVector<u32>(vo::SYS_FROM);
        if (dead.empty()) return;
        std::vector<u32> gone;
        for (auto& [id, s] : sessions_)
            if (s->owner == dead[0]) gone.push_back(id);
        for (u32 id : gone) close(id, "its owner ended");
    }

    void redact(message& m) override {
        if (m.has<std::string>(GATEKEEP_KEY_PASSWORD) &&
            m.get<u32>(vo::SYS_COMMAND, vo::CMD_NONE) == GATEKEEP_CMD_INITIATE_SESSION)
            m.insert<std::string>(GATEKEEP_KEY_PASSWORD,
                                  secretDigest(m.get<std::string>(GATEKEEP_KEY_PASSWORD)));
    }

    // A frame from the other router.
    void fromRemote(Session& s, message& m) {
        closeMessageFd(m);
        bool ctrl = m.has<u32>(vo::SYS_CTRL) && !m.hasVector<u32>(vo::SYS_FROM);
        vo::Path to = m.getVector<u32>(vo::SYS_TO);
        engine->record(DIR_REMOTE, m, ctrl || to.empty() ? "dropped" : "forwarded", nullptr,
                       "session " + std::to_string(s.id()));
        if (ctrl || to.empty()) return;
        vo::Path from = {s.id()};
        for (u32 id : m.getVector<u32>(vo::SYS_FROM)) from.push_back(id);
        m.insert_vector<u32>(vo::SYS_FROM, from);
        // Whatever the other router says, here it has no rights.
        m.insert<u32>(vo::SYS_POLICY, 0);
        m.remove<std::string>(vo::SYS_USER);
        m.remove<u32>(vo::SYS_USERID);
        engine->loop().writeMessage(m);
    }

    void close(u32 id, const std::string& why) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        std::unique_ptr<Session> s = std::move(it->second);
        sessions_.erase(it);
        if (s->connectFd >= 0) {
            vo::getRunner()->removeSocket(s->connectFd);
            ::close(s->connectFd);
            s->connectFd = -1;
        }
        printf("standin %s: session %u to %s closed: %s\n", engine->name().c_str(), id,
               s->endpoint.c_str(), why.c_str());
        fflush(stdout);
        if (!s->pending.empty())
            engine->loop().replyMessage(s->pending,
                                        vo::failedMsg("cannot reach " + s->endpoint + ": " + why));
        s->reset();
        // Destroyed from the loop, never from inside its own callbacks.
        Session* raw = s.release();
        vo::getRunner()->addTimer(0, [raw] { delete raw; });
    }

private:
    message initiate(Engine& e, const message& req, std::string& event) {
        if (!req.has<u32>(GATEKEEP_KEY_ADDRESS))
            return vo::errorMsg(vo::ERR_MISSING_ARG, "no address (be32 2)");
        u32 addr = req.get<u32>(GATEKEEP_KEY_ADDRESS);
        sockaddr_in dst{};
        auto r = routes_.find(addr);
        if (r != routes_.end()) {
            dst = r->second;
        } else {
            dst.sin_family = AF_INET;
            dst.sin_addr.s_addr = htonl(addr);
            dst.sin_port = htons(BUS_PORT);
        }
        u32 id = nextId_;
        while (sessions_.count(id) || e.findConf(id)) ++id;
        nextId_ = id + 1;
        auto s = std::make_unique<Session>(*this, id);
        s->endpoint = ipText(ntohl(dst.sin_addr.s_addr)) + ":" + std::to_string(ntohs(dst.sin_port));
        vo::Path from = req.getVector<u32>(vo::SYS_FROM);
        s->owner = from.empty() ? 0 : from[0];
        s->pending = req;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return vo::failedMsg(std::string("socket: ") + strerror(errno));
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 &&
            errno != EINPROGRESS) {
            std::string why = strerror(errno);
            ::close(fd);
            return vo::failedMsg("cannot reach " + s->endpoint + ": " + why);
        }
        s->connectFd = fd;
        Session* p = s.get();
        sessions_[id] = std::move(s);
        vo::getRunner()->addSocket(fd, vo::EV_WRITE, [this, p](int, u32) { connected(*p); });
        p->connectTimer = vo::Timer(CONNECT_TICKS, [this, id] { close(id, "timed out"); });
        event = "session " + std::to_string(id) + " to " + p->endpoint;
        return vo::noReply();
    }

    void connected(Session& s) {
        int fd = s.connectFd;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr == EINPROGRESS) return;
        if (soerr != 0) {
            close(s.id(), strerror(soerr));
            return;
        }
        vo::getRunner()->removeSocket(fd);
        s.connectFd = -1;
        s.connectTimer.cancel();
        s.attach(fd);
        if (s.skfd < 0) {
            ::close(fd);
            close(s.id(), "cannot use the socket");
            return;
        }
        s.open = true;
        message ok;
        ok.insert<u32>(vo::OBJ_ID, s.id());
        ok.insert<bool>(GATEKEEP_KEY_LOGGED_IN, loggedIn_);
        message req = std::move(s.pending);
        s.pending = message();
        engine->loop().replyMessage(req, ok);
        printf("standin %s: session %u to %s open\n", engine->name().c_str(), s.id(),
               s.endpoint.c_str());
        fflush(stdout);
    }

    std::map<u32, sockaddr_in> routes_;
    std::map<u32, std::unique_ptr<Session>> sessions_;
    u32 nextId_ = GATEKEEP_FIRST_SESSION;
    bool loggedIn_ = false;
};

bool Session::onRx(vo::MessageBuf* buf) {
    message m;
    if (!vo::MessageBuf::toMessage(buf, m)) return false;
    svc_.fromRemote(*this, m);
    return true;
}

void Session::onClose() { svc_.close(id_, "closed by the other side"); }

}  // namespace

int main(int argc, char** argv) {
    GatekeepService svc;
    return standin::standinMain(argc, argv, svc);
}
