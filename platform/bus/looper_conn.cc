#include "looper_conn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vo/ids.h"
#include "vo/lstream.h"
#include "vo/runner.h"

namespace vo {

namespace {

struct Frame {
    bytes data;  // length prefix + payload
    size_t off = 0;
    int fd = -1;
};

}  // namespace

struct LooperConn::Impl {
    int fd = -1;
    bool broken = false;
    std::deque<Frame> tx;
    bytes rx;              // unparsed received bytes
    std::deque<int> rxFds; // received descriptors not yet given to a frame

    void reset() {
        for (auto& f : tx)
            if (f.fd >= 0) ::close(f.fd);
        tx.clear();
        rx.clear();
        for (int d : rxFds) ::close(d);
        rxFds.clear();
    }
};

LooperConn::LooperConn() : impl_(new Impl) {}

LooperConn::~LooperConn() {
    close();
    delete impl_;
}

int LooperConn::fd() const { return impl_->fd; }

void LooperConn::attach(int fd) {
    close();
    impl_->fd = fd;
    impl_->broken = false;
}

void LooperConn::close() {
    impl_->reset();
    if (impl_->fd >= 0) ::close(impl_->fd);
    impl_->fd = -1;
}

bool LooperConn::broken() const { return impl_->broken; }

bool LooperConn::txPending() const { return !impl_->tx.empty(); }

bool LooperConn::send(const message& msg) {
    if (impl_->fd < 0 || impl_->broken) return false;
    size_t len = msg.max_length();
    if (len > MAX_FRAME) return false;
    Frame f;
    f.data.reserve(len + 4);
    for (int i = 0; i < 4; i++) f.data.push_back(u8(len >> (8 * i)));
    msg.flattenTo(f.data);
    if (msg.has<u32>(SYS_FD)) {
        int src = int(msg.get<u32>(SYS_FD));
        f.fd = fcntl(src, F_DUPFD_CLOEXEC, 0);
        if (f.fd < 0) lstream(0, LOG_WARN) << "bus: descriptor " << src << " not passed: " << strerror(errno);
    }
    impl_->tx.push_back(std::move(f));
    return writeSome();
}

bool LooperConn::writeSome() {
    Impl& I = *impl_;
    if (I.fd < 0 || I.broken) return false;
    while (!I.tx.empty()) {
        Frame& f = I.tx.front();
        iovec iov{f.data.data() + f.off, f.data.size() - f.off};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
        if (f.fd >= 0 && f.off == 0) {
            memset(cbuf, 0, sizeof cbuf);
            mh.msg_control = cbuf;
            mh.msg_controllen = sizeof cbuf;
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &f.fd, sizeof(int));
        }
        ssize_t n = sendmsg(I.fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            lstream(0, LOG_WARN) << "bus: write failed " << strerror(errno);
            I.broken = true;
            return false;
        }
        if (f.fd >= 0) {  // went with the first byte
            ::close(f.fd);
            f.fd = -1;
        }
        f.off += size_t(n);
        if (f.off == f.data.size()) I.tx.pop_front();
    }
    return true;
}

void LooperConn::flush(int timeoutMs) {
    u64 start = monotonicMs();
    while (txPending() && !broken()) {
        u64 el = monotonicMs() - start;
        if (el >= u64(timeoutMs)) break;
        pollfd p{impl_->fd, POLLOUT, 0};
        if (poll(&p, 1, int(timeoutMs - el)) < 0 && errno != EINTR) break;
        if (!writeSome()) break;
    }
}

bool LooperConn::readSome(std::deque<message>& out) {
    Impl& I = *impl_;
    if (I.fd < 0) return false;
    bool alive = true;
    for (int rounds = 0; rounds < 64; rounds++) {
        u8 buf[16384];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        ssize_t n = recvmsg(I.fd, &mh, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            alive = false;
            break;
        }
        size_t frameStart = I.rx.size();
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t cnt = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < cnt; i++) {
                int d;
                memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                I.rxFds.push_back(d);
            }
        }
        (void)frameStart;
        if (n == 0) {
            alive = false;
            break;
        }
        I.rx.insert(I.rx.end(), buf, buf + n);
        if (size_t(n) < sizeof buf) {
            // Parse now, and go on reading only while the socket has more.
        }
    }
    // Cut complete frames.
    size_t pos = 0;
    while (I.rx.size() - pos >= 4) {
        u32 len = u32(I.rx[pos]) | u32(I.rx[pos + 1]) << 8 | u32(I.rx[pos + 2]) << 16 |
                  u32(I.rx[pos + 3]) << 24;
        if (len > MAX_FRAME) {
            lstream(0, LOG_ERROR) << "bus: Bad message header";
            alive = false;
            I.rx.clear();
            pos = 0;
            break;
        }
        if (I.rx.size() - pos - 4 < len) break;
        message m;
        int d = -1;
        if (!I.rxFds.empty()) {
            d = I.rxFds.front();
            I.rxFds.pop_front();
        }
        if (m.unflatten(I.rx.data() + pos + 4, len)) {
            if (d >= 0) m.insert<u32>(SYS_FD, u32(d));
            else m.remove<u32>(SYS_FD);
            out.push_back(std::move(m));
        } else {
            lstream(0, LOG_WARN) << "bus: frame of " << len << " bytes does not unflatten, dropped";
            if (d >= 0) ::close(d);
        }
        pos += 4 + len;
    }
    I.rx.erase(I.rx.begin(), I.rx.begin() + long(pos));
    return alive;
}

void closeMessageFd(message& msg) {
    if (!msg.has<u32>(SYS_FD)) return;
    ::close(int(msg.get<u32>(SYS_FD)));
    msg.remove<u32>(SYS_FD);
}

}  // namespace vo
