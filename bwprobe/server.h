// The bandwidth-test server: handler 1 over its settings (record 1 of
// "/vorn/store/bserv"), the listener on TCP port 2000, and one session per
// accepted connection with the server side of the control protocol.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sockethelper.h"
#include "testhelper.h"
#include "vo/bus/handler.h"
#include "vo/core/allocator.h"
#include "vo/core/runner.h"

namespace bw {

// "/vorn/store/bserv" (a store name below the store folder).
constexpr const char* SETTINGS_STORE = "bserv";
constexpr u32 SETTINGS_RECORD = 1;
constexpr u32 SETTINGS_ID = 0xffffffff;

// Settings keys.
enum : u32 { SET_ENABLED = 1, SET_AUTHENTICATE = 2, SET_UDP_BASE = 3, SET_MAX_SESSIONS = 5 };

// The user service's authentication handler and its commands and keys.
constexpr u32 USER_AUTH_HANDLER = 4;
constexpr u32 USER_CMD_LOGIN = 1;
constexpr u32 USER_CMD_GENCHAL = 4;
constexpr u32 USER_KEY_NAME = 1;
constexpr u32 USER_KEY_METHOD = 7;
constexpr u32 USER_KEY_VERIFY_ONLY = 8;
constexpr u32 USER_KEY_CHALLENGE = 9;
constexpr u32 USER_KEY_PROOF = 10;
constexpr u32 USER_KEY_NO_LOG = 12;
constexpr u32 USER_METHOD_ECSRP = 8;

class BandwidthServer;
using vo::message;

struct ServerSession {
    enum State { HANDSHAKE, WAITING, RUNNING };
    ServerSession(BandwidthServer* s, u32 sid, int fd, vo::Handler* owner)
        : server(s), sock(fd), test(owner, true), id(sid) {}
    BandwidthServer* server;
    bool authenticate = true;
    SocketHelper sock;
    vo::bytes challenge;
    TestHelper test;
    u32 id;
    State state = HANDSHAKE;
    vo::Addr6 peer{};  // the peer's address (IPv4 as ::ffff:a.b.c.d)
    vo::Timer handshakeTimer, notifyTimer;
    vo::PostHandle post = 0;
};

class BandwidthServer : public vo::Handler {
public:
    BandwidthServer();
    ~BandwidthServer() override;

    // Start: the store record 1 (made empty when absent) and, when
    // enabled, the listener.
    void load();

    message cmdGet(const message& req) override;
    message cmdSet(const message& req) override;
    message cmdGetObj(const message& req, u32 id) override;
    message cmdGetAll(const message& req, u32 startId, u32 count) override;
    message cmdRemoveObj(const message& req, u32 id) override;
    message getObject(u32 id, u32 flags) override;

    message applySettings(const message& m, bool store);
    void startListening();
    void acceptConnection();
    void removeSession(u32 id);
    void onChildExit();

    bool enabled() const { return enabled_; }
    int listener() const { return listenFd_; }
    size_t sessionCount() const { return sessions_.size(); }
    ServerSession* session(u32 id);

private:
    message settings() const;
    void stopListening();
    bool tryBind();
    void parseCommand(u32 id);
    void joinSession(ServerSession& temp, u16 mainId);
    void readBlock(u32 id, std::function<void(const vo::bytes&)> fn);
    void writeBlock(u32 id, const vo::bytes& data, std::function<void()> fn);
    void onClientMessage(u32 id, const vo::bytes& msg);
    void onClientProof(u32 id, const vo::bytes& proof);
    void sendOk(u32 id);
    void startServerTest(u32 id);
    void notifyLoop(u32 id);
    message sessionStatus(ServerSession& s);
    std::string tag() const { return "Server: "; }

    int listenFd_ = -1;  // the listening socket (-1 while none)
    int bindFd_ = -1;    // a socket waiting to be bound
    bool ipv6Listener_ = false;
    bool authenticate_ = true, enabled_ = true;
    u32 udpBase_ = 2000, maxSessions_ = 100;
    vo::Allocator ids_{1, 10000};
    std::map<u32, ServerSession*> sessions_;
    vo::Timer bindTimer_, acceptPause_;
    int bindFamily_ = 0;
};

}  // namespace bw
