// Stand-ins for peers in the loader's unit tests: a capturing peer that
// records what routing hands it, and a raw-frame client on a socket pair.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "loader.h"
#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/testing/framepeer.h"

namespace loadertest {

using namespace ::loader;
using vo::message;
using vo::u32;
using vo::u8;
using vo::u16;
using vo::bytes;

// Records every message delivered to it.
// Sender credentials as a registered peer has them.
inline Creds credsOf(u32 policy, std::string user = {}, u32 uid = vo::ID_NONE) {
    Creds c;
    c.known = true;
    c.policy = policy;
    c.user = std::move(user);
    c.userId = uid;
    return c;
}

class CapturePeer : public Peer {
public:
    explicit CapturePeer(u32 id, bool broadcast = false, u32 result = 0)
        : Peer(id), wants(broadcast), result(result) {}
    ~CapturePeer() override {
        for (int fd : fds) close(fd);
    }
    u32 send(message& m, bool b) override {
        if (result) return result;
        got.push_back(m);
        wasBroadcast.push_back(b);
        if (m.has<u32>(vo::SYS_FD)) fds.push_back(int(m.get<u32>(vo::SYS_FD)));
        return 0;
    }
    bool wantsBroadcast() const override { return wants; }
    u32 outstandingRequests() const override { return outstanding; }

    bool wants;
    u32 result;
    u32 outstanding = 0;
    std::vector<message> got;
    std::vector<bool> wasBroadcast;
    std::vector<int> fds;  // descriptors it took (closed at the end)
};

// A program-like local peer (wants broadcasts) behind a socket pair.
class FakeProgram : public LocalPeer {
public:
    FakeProgram(u32 id, int fd) : LocalPeer(id), fd_(fd) {}
    void activate() override {
        attachSocket(fd_);
        setState(WAITING);
    }
    bool wantsBroadcast() const override { return true; }
    bool closeWhenStuck() const override { return false; }
    void onClose() override { setState(ZOMBIE); }

private:
    int fd_;
};

inline bytes frameOf(const bytes& payload) {
    bytes f(4);
    u32 n = u32(payload.size());
    for (int i = 0; i < 4; i++) f[i] = u8(n >> (8 * i));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The test's end of a socket pair (a FramePeer): writes and reads raw
// frames; while it waits it runs the loader's loop.
class RawClient : public vo::test::FramePeer {
public:
    explicit RawClient(int fd) : FramePeer(fd) {}

    bool writeBytes(const bytes& b, int passFd = -1) { return sendBytes(b, passFd); }

    // Runs the loop until a frame is complete (or ms pass).  A payload that
    // does not unflatten gives an empty message.  gotFd: the first
    // descriptor that arrived and is still in `received` (-1: none); it is
    // then taken from there.
    std::optional<message> recv(int ms = 2000, int* gotFd = nullptr) {
        for (int waited = 0; waited <= ms; waited += 5) {
            if (auto m = take(gotFd)) return m;
            pump(1);
            if (waitReadable(5)) readAvailable();
            if (eof() && bufferedBytes() < 4) break;
        }
        return take(gotFd);
    }
    // Expects nothing to arrive within ms.
    bool quiet(int ms = 100) {
        for (int waited = 0; waited <= ms; waited += 5) {
            pump(1);
            if (waitReadable(5)) readAvailable();
            if (bufferedBytes() >= 4) return false;
        }
        return bufferedBytes() < 4;
    }
    bool isClosed(int ms = 1000) {
        for (int waited = 0; waited <= ms && !eof(); waited += 5) {
            pump(1);
            if (waitReadable(5)) readAvailable();
        }
        return eof();
    }

    static void pump(int passes = 1) {
        for (int i = 0; i < passes; i++) vo::getRunner()->runOnce(0);
    }

    // The socket (a test may close it and set -1).
    int& fd = fd_;
    // Descriptors that arrived.
    std::deque<int>& received = receivedFds();

private:
    std::optional<message> take(int* gotFd) {
        auto f = takeFrame();
        if (!f) return std::nullopt;
        if (gotFd) {
            *gotFd = received.empty() ? -1 : received.front();
            if (!received.empty()) received.pop_front();
        }
        return std::move(f->msg);
    }
};

inline message ctrl(u32 code) {
    message m;
    m.insert<u32>(vo::SYS_CTRL, code);
    return m;
}

// A message to `to` (request with id when reqId != 0).
inline message msgTo(std::vector<u32> to, u32 reqId = 0, u32 cmd = 0) {
    message m;
    m.insert_vector<u32>(vo::SYS_TO, std::move(to));
    m.insert_vector<u32>(vo::SYS_FROM, {0});
    if (reqId) {
        m.insert<u32>(vo::SYS_KIND, vo::KIND_REQUEST);
        m.insert<u32>(vo::SYS_REQUEST_ID, reqId);
    }
    if (cmd) m.insert<u32>(vo::SYS_COMMAND, cmd);
    return m;
}

}  // namespace loadertest
