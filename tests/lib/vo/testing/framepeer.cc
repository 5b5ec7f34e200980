/*
 * Plays one end of a stream socket that carries length-prefixed messages, and builds and
 * recognises messages for tests. Going out, frame() puts the length before the flattened message
 * and sendBytes() pushes it through the socket. Coming in, readAvailable() gathers bytes in rx_
 * and descriptors in fds_, and takeFrame() cuts whole frames off the front of rx_, so a caller
 * reads first and takes afterwards.
 */
#include "vo/testing/framepeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "vo/testing/fdmsg.h"

namespace vo::test {

FramePeer::FramePeer() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    fd_ = sv[0];
    other_ = sv[1];
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

FramePeer::FramePeer(int fd) : fd_(fd) {}

FramePeer::~FramePeer() {
    if (fd_ >= 0) close(fd_);
    if (other_ >= 0) close(other_);
    for (int d : fds_) close(d);
}

int FramePeer::takeOtherEnd() {
    int o = other_;
    // Ownership moves to the caller; -1 keeps the destructor from closing the descriptor too.
    other_ = -1;
    return o;
}

void FramePeer::hangUp() {
    if (fd_ >= 0) close(fd_);
    // With -1, sending, reading and waiting return false at once, while frames already in rx_ can
    // still be taken.
    fd_ = -1;
}

int FramePeer::msLeft(Deadline d) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now());
    // Clamped because poll() takes a negative timeout as no limit.
    return left.count() < 0 ? 0 : int(left.count());
}

bytes FramePeer::frame(const message& m) {
    bytes b;
    u32 n = u32(m.max_length());
    // Lowest byte first: a length of 300 (0x12c) goes out as 2c 01 00 00.
    for (int i = 0; i < 4; i++) b.push_back(u8(n >> (8 * i)));
    m.flattenTo(b);
    return b;
}

bool FramePeer::sendBytes(const bytes& b, int passFd) {
    if (fd_ < 0) return false;
    votest::FdMsg fm(b.data(), b.size(), passFd);
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = sendmsg(fd_, &fm.mh, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        off += size_t(n);
        fm.advance(size_t(n));
    }
    return true;
}

bool FramePeer::readAvailable() {
    bool any = false;
    while (fd_ >= 0 && !eof_) {
        u8 buf[65536];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        // MSG_DONTWAIT ends this loop on an adopted descriptor as well, whose blocking mode the
        // constructor leaves alone.
        ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n == 0) eof_ = true;
        if (n <= 0) break;
        std::vector<int> got;
        votest::takeFds(mh, got);
        fds_.insert(fds_.end(), got.begin(), got.end());
        rx_.insert(rx_.end(), buf, buf + n);
        any = true;
    }
    return any;
}

bool FramePeer::waitReadable(int ms) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A hang-up also counts as readable, so the next readAvailable() gets to see the end of
    // stream.
    return poll(&p, 1, ms) > 0;
}

bool FramePeer::hasFrame() const {
    if (rx_.size() < 4) return false;
    u32 n = u32(rx_[0]) | u32(rx_[1]) << 8 | u32(rx_[2]) << 16 | u32(rx_[3]) << 24;
    return rx_.size() >= 4 + size_t(n);
}

std::optional<FramePeer::Frame> FramePeer::takeFrame() {
    if (!hasFrame()) return std::nullopt;
    u32 n = u32(rx_[0]) | u32(rx_[1]) << 8 | u32(rx_[2]) << 16 | u32(rx_[3]) << 24;
    Frame f;
    f.size = n;
    f.ok = f.msg.unflatten(rx_.data() + 4, n);
    // Dropped even when unflatten failed, so the next frame still starts at its length.
    rx_.erase(rx_.begin(), rx_.begin() + 4 + n);
    return f;
}

message msgTo(std::vector<u32> to, std::vector<u32> from, u32 cmd, u32 reqId) {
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

message ctrlMsg(u32 code) {
    message m;
    m.insert<u32>(SYS_CTRL, code);
    return m;
}

bool isCtrl(const message& m) { return m.has<u32>(SYS_CTRL) && !m.hasVector<u32>(SYS_FROM); }

bool isCtrlCode(const std::optional<message>& m, u32 code) {
    // An empty optional, such as a wait that ran out, gives false.
    return m && isCtrl(*m) && m->get<u32>(SYS_CTRL) == code;
}

}  // namespace vo::test
