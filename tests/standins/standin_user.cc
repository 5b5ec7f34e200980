// standin_user: the user service [13] for daemons under test; handler 4
// ([13,4]) hands out challenges and logs peers in.
//
//   USER_CMD_GENCHAL (4)  answer: raw 9, 16 random bytes (event "challenge")
//   USER_CMD_GENRESP (5)  string 3 the password, raw 9 a challenge; answer:
//                         raw 10 = HMAC-SHA-256 of the challenge under the
//                         password (event "response")
//   USER_CMD_LOGIN (1)    string 1 the user, raw 9 a challenge this service
//                         handed out, raw 10 the response.  When the user is
//                         in the fixture and the response is that HMAC under
//                         the user's password, the sending peer (SYS_FROM[0])
//                         is raised through the loader (command 1 on [1]):
//                         its policy becomes the user's policy OR its
//                         present one, its user name and user id the user's;
//                         the answer {string 1 the user} leaves once the
//                         loader confirmed (event "login <user>").  Anything
//                         else answers ERR_DENIED "login refused" (event
//                         "login refused <user>").
// A challenge serves one login attempt and expires after 60 seconds; at
// most 256 are outstanding (the oldest goes first).  Passwords are recorded
// as digests, never in clear.
//
// EC-SRP (vo/cipher/ecsrp.h), the server half for the bandwidth test:
//   USER_CMD_GENCHAL with raw 9 = the client's first message: answer
//                         string 1 the user, raw 9 the challenge (salt and
//                         B) for a user of the fixture (event "ecsrp
//                         challenge <user>"); anything else ERR_DENIED
//                         "login refused"
//   USER_CMD_LOGIN with u32 7 = 8, raw 9 that challenge and raw 10 the
//                         client's proof: answer string 1 the user and raw
//                         10 the server's proof when the proof holds (event
//                         "ecsrp login <user>"), else ERR_DENIED "login
//                         refused" (event "ecsrp refused <user>").  No peer
//                         is raised: the caller only checks a password.
// Verifiers are made from the fixture's passwords when the users are set.
//
// Own directive:
//   user NAME PASSWORD POLICY [USERID]   a user that may log in
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

#include "engine.h"
#include "services.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/cipher/ecsrp.h"
#include "vo/cipher/hmac.h"
#include "vo/cipher/sha256.h"
#include "vo/core/clock.h"

namespace {

using namespace standin;
using vo::bytes;

constexpr u64 CHALLENGE_MS = 60000;
constexpr size_t MAX_CHALLENGES = 256;

constexpr u32 USER_KEY_METHOD = 7;
constexpr u32 USER_METHOD_ECSRP = 8;

struct User {
    std::string password;
    bytes salt, verifier;  // EC-SRP
    u32 policy = 0;
    u32 userId = 0;
    bool haveId = false;
};

bytes hmacSha256(const std::string& key, const bytes& data) {
    vo::SHA256 h;
    vo::HMAC mac(h, key.data(), key.size());
    bytes out(h.digestSize());
    if (!mac.ok() || !mac.update(data.data(), data.size()) || !mac.digest(out.data())) return {};
    return out;
}

bool sameBytes(const bytes& a, const bytes& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= unsigned(a[i] ^ b[i]);
    return diff == 0;
}

class UserService : public Service {
public:
    std::string defaults() const override { return "handler 4\n"; }

    bool directive(Engine&, const scenario::Line& l, Op& op, std::string& err) override {
        if (l.word != "user") return false;
        User u;
        if (l.args.size() < 3 || l.args.size() > 4 || l.args[0].empty() ||
            !scenario::parseU32(l.args[2], u.policy) ||
            (l.args.size() == 4 && !scenario::parseU32(l.args[3], u.userId))) {
            err = "takes NAME PASSWORD POLICY [USERID]";
            return true;
        }
        u.password = l.args[1];
        u.haveId = l.args.size() == 4;
        std::string name = l.args[0];
        if (!vo::ECSRPServer::makeVerifier(name, u.password, u.salt, u.verifier)) {
            err = "no EC-SRP verifier";
            return true;
        }
        op = [this, name, u] { users_[name] = u; };
        return true;
    }

    bool serve(Engine& e, vo::Handler& self, u32 h, const message& req, u32 cmd, message& out,
               std::string& event) override {
        if (h != USER_H_AUTH) return false;
        switch (cmd) {
        case USER_CMD_GENCHAL: {
            if (req.has<bytes>(USER_KEY_CHALLENGE)) {
                out = ecsrpChallenge(req.get<bytes>(USER_KEY_CHALLENGE), event);
                return true;
            }
            bytes c(USER_CHALLENGE_BYTES);
            if (getrandom(c.data(), c.size(), 0) != ssize_t(c.size())) {
                out = vo::failedMsg("no random bytes");
                return true;
            }
            expire();
            if (challenges_.size() >= MAX_CHALLENGES) challenges_.pop_front();
            challenges_.push_back({c, vo::monotonicMs()});
            out = message();
            out.insert<bytes>(USER_KEY_CHALLENGE, c);
            event = "challenge";
            return true;
        }
        case USER_CMD_GENRESP: {
            if (!req.has<std::string>(USER_KEY_PASSWORD) || !req.has<bytes>(USER_KEY_CHALLENGE)) {
                out = vo::errorMsg(vo::ERR_MISSING_ARG, "password (3) and challenge (9) needed");
                return true;
            }
            out = message();
            out.insert<bytes>(USER_KEY_RESPONSE,
                              hmacSha256(req.get<std::string>(USER_KEY_PASSWORD),
                                         req.get<bytes>(USER_KEY_CHALLENGE)));
            event = "response";
            return true;
        }
        case USER_CMD_LOGIN:
            if (req.get<u32>(USER_KEY_METHOD, 0) == USER_METHOD_ECSRP) {
                out = ecsrpLogin(req, event);
                return true;
            }
            out = login(e, self, req, event);
            return true;
        default:
            return false;
        }
    }

    void redact(message& m) override {
        if (m.has<std::string>(USER_KEY_PASSWORD) &&
            m.get<u32>(vo::SYS_COMMAND, vo::CMD_NONE) == USER_CMD_GENRESP)
            m.insert<std::string>(USER_KEY_PASSWORD,
                                  secretDigest(m.get<std::string>(USER_KEY_PASSWORD)));
    }

private:
    struct Challenge {
        bytes value;
        u64 at;
    };

    void expire() {
        u64 now = vo::monotonicMs();
        while (!challenges_.empty() && now - challenges_.front().at > CHALLENGE_MS)
            challenges_.pop_front();
    }

    // Takes the challenge out (one attempt each); false when it was never
    // handed out or has expired.
    bool useChallenge(const bytes& c) {
        expire();
        for (auto it = challenges_.begin(); it != challenges_.end(); ++it)
            if (sameBytes(it->value, c)) {
                challenges_.erase(it);
                return true;
            }
        return false;
    }

    message login(Engine& e, vo::Handler& self, const message& req, std::string& event) {
        std::string name = req.get<std::string>(USER_KEY_NAME, "");
        vo::Path from = req.getVector<u32>(vo::SYS_FROM);
        bytes challenge = req.get<bytes>(USER_KEY_CHALLENGE);
        bytes response = req.get<bytes>(USER_KEY_RESPONSE);
        bool fresh = useChallenge(challenge);
        auto u = users_.find(name);
        if (from.empty() || !fresh || u == users_.end() ||
            !sameBytes(hmacSha256(u->second.password, challenge), response)) {
            event = "login refused " + name;
            return vo::errorMsg(vo::ERR_DENIED, "login refused");
        }
        const User& user = u->second;
        u32 present = req.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
        message set;
        set.insert_vector<u32>(vo::SYS_TO, {vo::ID_LOADER});
        set.insert<u32>(vo::SYS_COMMAND, vo::CMD_LOADER_SET_POLICY);
        set.insert_vector<u32>(3, {from[0]});
        set.insert<u32>(2, user.policy | present);
        set.insert<std::string>(1, name);
        if (user.haveId) set.insert<u32>(7, user.userId);
        e.record(DIR_OUT, set, "sent", nullptr, "raise peer " + std::to_string(from[0]));
        message original = req;
        self.postMessage(set, [&self, original, name](const message& r) {
            if (vo::isError(r)) {
                self.replyMessage(original,
                                  vo::failedMsg("cannot raise the peer: " + vo::getError(r)));
                return;
            }
            message ok;
            ok.insert<std::string>(USER_KEY_NAME, name);
            self.replyMessage(original, ok);
        });
        event = "login " + name;
        return vo::noReply();
    }

    struct Exchange {
        std::string user;
        bytes challenge;
        std::shared_ptr<vo::ECSRPServer> server;
        u64 at;
    };

    message ecsrpChallenge(const bytes& hello, std::string& event) {
        std::string name;
        bytes a;
        auto u = vo::ECSRPServer::parseHello(hello, name, a) ? users_.find(name) : users_.end();
        auto srv = u == users_.end()
                       ? nullptr
                       : std::make_shared<vo::ECSRPServer>(u->second.salt, u->second.verifier);
        bytes ch;
        if (!srv || !srv->challenge(hello, ch)) {
            event = "ecsrp refused " + name;
            return vo::errorMsg(vo::ERR_DENIED, "login refused");
        }
        u64 now = vo::monotonicMs();
        while (!exchanges_.empty() &&
               (exchanges_.size() >= MAX_CHALLENGES || now - exchanges_.front().at > CHALLENGE_MS))
            exchanges_.pop_front();
        exchanges_.push_back({name, ch, srv, now});
        message out;
        out.insert<std::string>(USER_KEY_NAME, name);
        out.insert<bytes>(USER_KEY_CHALLENGE, ch);
        event = "ecsrp challenge " + name;
        return out;
    }

    message ecsrpLogin(const message& req, std::string& event) {
        bytes ch = req.get<bytes>(USER_KEY_CHALLENGE);
        std::string name = req.get<std::string>(USER_KEY_NAME, "");
        u64 now = vo::monotonicMs();
        for (auto it = exchanges_.begin(); it != exchanges_.end(); ++it) {
            if (!sameBytes(it->challenge, ch)) continue;
            Exchange x = *it;
            exchanges_.erase(it);  // one proof per challenge
            bytes reply;
            if (x.user == name && now - x.at <= CHALLENGE_MS &&
                x.server->verify(req.get<bytes>(USER_KEY_RESPONSE), reply)) {
                message out;
                out.insert<std::string>(USER_KEY_NAME, name);
                out.insert<bytes>(USER_KEY_RESPONSE, reply);
                event = "ecsrp login " + name;
                return out;
            }
            break;
        }
        event = "ecsrp refused " + name;
        return vo::errorMsg(vo::ERR_DENIED, "login refused");
    }

    std::map<std::string, User> users_;
    std::deque<Challenge> challenges_;
    std::deque<Exchange> exchanges_;
};

}  // namespace

int main(int argc, char** argv) {
    UserService svc;
    return standin::standinMain(argc, argv, svc);
}
