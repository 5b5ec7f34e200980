// Test helper: the loader's end of a program's bus connection, over a
// socket pair, speaking the frame format directly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "vo/testing/fdmsg.h"

#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/bus/message.h"
#include "vo/core/runner.h"

namespace vo::test {

class FakeLoader {
public:
    // Makes the pair; the program's end is returned by programEnd().
    FakeLoader() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
        fd_ = sv[0];
        prog_ = sv[1];
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~FakeLoader() {
        if (fd_ >= 0) close(fd_);
        for (int d : fds_) close(d);
    }
    int programEnd() {
        int p = prog_;
        prog_ = -1;
        return p;
    }
    int fd() const { return fd_; }
    void hangUp() {
        close(fd_);
        fd_ = -1;
    }

    // Writes one frame (with passFd beside it when >= 0).
    void send(const message& m, int passFd = -1) { sendBytes(frame(m), passFd); }
    static bytes frame(const message& m) {
        bytes b;
        u32 n = u32(m.max_length());
        for (int i = 0; i < 4; i++) b.push_back(u8(n >> (8 * i)));
        m.flattenTo(b);
        return b;
    }
    void sendBytes(const bytes& b, int passFd = -1) {
        votest::FdMsg fm(b.data(), b.size(), passFd);
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = sendmsg(fd_, &fm.mh, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    pollfd p{fd_, POLLOUT, 0};
                    poll(&p, 1, 100);
                    continue;
                }
                return;
            }
            off += size_t(n);
            fm.advance(size_t(n));
        }
    }

    // A complete frame already read, if any (SYS_FD = received descriptor).
    std::optional<message> tryRecv() {
        readAvailable();
        if (rx_.size() < 4) return std::nullopt;
        u32 n = u32(rx_[0]) | u32(rx_[1]) << 8 | u32(rx_[2]) << 16 | u32(rx_[3]) << 24;
        if (rx_.size() < 4 + n) return std::nullopt;
        message m;
        bool ok = m.unflatten(rx_.data() + 4, n);
        rx_.erase(rx_.begin(), rx_.begin() + 4 + n);
        if (!ok) m.insert<std::string>(0xbad, "unflatten failed");
        if (!fds_.empty()) {
            m.insert<u32>(SYS_FD, u32(fds_.front()));
            fds_.pop_front();
        }
        return m;
    }

    // Waits for a frame, running the process's loop meanwhile (pump) or
    // just polling the socket (from another thread).
    std::optional<message> recv(int ms = 2000, bool pump = true) {
        u64 end = monotonicMs() + u64(ms);
        for (;;) {
            if (auto m = tryRecv()) return m;
            if (monotonicMs() >= end) return std::nullopt;
            if (pump) {
                getRunner()->runOnce(5);
            } else {
                pollfd p{fd_, POLLIN, 0};
                poll(&p, 1, 5);
            }
        }
    }
    // Next frame that is not a control message of the codes in skip.
    std::optional<message> recvSkipping(std::initializer_list<u32> skip, int ms = 2000, bool pump = true) {
        u64 end = monotonicMs() + u64(ms);
        for (;;) {
            u64 now = monotonicMs();
            if (now >= end) return std::nullopt;
            auto m = recv(int(end - now), pump);
            if (!m) return m;
            bool drop = false;
            if (m->has<u32>(SYS_CTRL) && !m->hasVector<u32>(SYS_FROM))
                for (u32 c : skip) drop = drop || m->get<u32>(SYS_CTRL) == c;
            if (!drop) return m;
        }
    }
    bool silent(int ms = 50, bool pump = true) {
        auto m = recv(ms, pump);
        if (m) last_ = *m;
        return !m;
    }
    message last_;

    static message ctrl(u32 code) {
        message m;
        m.insert<u32>(SYS_CTRL, code);
        return m;
    }

private:
    void readAvailable() {
        if (fd_ < 0) return;
        for (;;) {
            u8 buf[65536];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
            mh.msg_control = cbuf;
            mh.msg_controllen = sizeof cbuf;
            ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n <= 0) return;
            std::vector<int> got;
            votest::takeFds(mh, got);
            fds_.insert(fds_.end(), got.begin(), got.end());
            rx_.insert(rx_.end(), buf, buf + n);
        }
    }

    int fd_ = -1;
    int prog_ = -1;
    bytes rx_;
    std::deque<int> fds_;
};

inline message msgTo(std::vector<u32> to, std::vector<u32> from, u32 cmd = CMD_NONE, u32 reqId = 0) {
    message m;
    m.insert_vector<u32>(SYS_TO, std::move(to));
    m.insert_vector<u32>(SYS_FROM, std::move(from));
    if (cmd != CMD_NONE) m.insert<u32>(SYS_COMMAND, cmd);
    if (reqId) {
        m.insert<u32>(SYS_KIND, KIND_REQUEST);
        m.insert<u32>(SYS_REQUEST_ID, reqId);
    }
    return m;
}

inline bool isCtrlCode(const std::optional<message>& m, u32 code) {
    return m && m->has<u32>(SYS_CTRL) && !m->hasVector<u32>(SYS_FROM) && m->get<u32>(SYS_CTRL) == code;
}

}  // namespace vo::test
