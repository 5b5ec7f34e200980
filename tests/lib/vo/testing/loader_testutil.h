// Stand-ins for peers in the loader's unit tests: a capturing peer that
// records what routing hands it, and a raw-frame client on a socket pair.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "loader.h"
#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/testing/fdmsg.h"

namespace loadertest {

using vo::message;
using vo::u32;
using vo::u8;
using vo::u16;
using vo::bytes;

// Records every message delivered to it.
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

// The test's end of a socket pair: writes and reads raw frames; while it
// waits it runs the loader's loop.
class RawClient {
public:
    explicit RawClient(int fd) : fd(fd) {}
    ~RawClient() {
        if (fd >= 0) close(fd);
    }
    RawClient(const RawClient&) = delete;

    bool writeBytes(const bytes& b, int passFd = -1) {
        votest::FdMsg fm(b.data(), b.size(), passFd);
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = sendmsg(fd, &fm.mh, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
            fm.advance(size_t(n));
        }
        return true;
    }
    bool send(const message& m, int passFd = -1) { return writeBytes(frameOf(m.flatten()), passFd); }

    // Runs the loop until a frame is complete (or ms pass).
    std::optional<message> recv(int ms = 2000, int* gotFd = nullptr) {
        for (int waited = 0; waited <= ms; waited += 5) {
            if (auto m = take(gotFd)) return m;
            pump(1);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) readSome();
            if (closed && buf.size() < 4) break;
        }
        return take(gotFd);
    }
    // Expects nothing to arrive within ms.
    bool quiet(int ms = 100) {
        for (int waited = 0; waited <= ms; waited += 5) {
            pump(1);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) readSome();
            if (buf.size() >= 4) return false;
        }
        return buf.size() < 4;
    }
    bool isClosed(int ms = 1000) {
        for (int waited = 0; waited <= ms && !closed; waited += 5) {
            pump(1);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) readSome();
        }
        return closed;
    }

    static void pump(int passes = 1) {
        for (int i = 0; i < passes; i++) vo::getRunner()->runOnce(0);
    }

    int fd;
    bool closed = false;
    std::vector<int> received;  // descriptors that arrived

private:
    void readSome() {
        u8 tmp[65536];
        msghdr mh{};
        iovec iov{tmp, sizeof tmp};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n == 0) closed = true;
        if (n <= 0) return;
        votest::takeFds(mh, received);
        buf.insert(buf.end(), tmp, tmp + n);
    }
    std::optional<message> take(int* gotFd) {
        if (buf.size() < 4) return std::nullopt;
        u32 n = u32(buf[0]) | u32(buf[1]) << 8 | u32(buf[2]) << 16 | u32(buf[3]) << 24;
        if (buf.size() < 4 + size_t(n)) return std::nullopt;
        auto m = message::parse(buf.data() + 4, n);
        buf.erase(buf.begin(), buf.begin() + 4 + n);
        if (gotFd) *gotFd = received.empty() ? -1 : received.front();
        if (!received.empty() && gotFd) received.erase(received.begin());
        return m ? m : std::optional<message>(message{});
    }
    bytes buf;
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
