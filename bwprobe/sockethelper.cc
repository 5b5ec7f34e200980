/*
 * Moves an exact number of bytes over a non-blocking socket, in as many steps as the loop's ready
 * events need. Reads and writes share one buffer, one counter and one completion callback, so
 * starting a transfer replaces the one before, and received bytes must be used before the next
 * starts.
 */
#include "sockethelper.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vo/core/runner.h"
#include "wire.h"

namespace bw {

SocketHelper::SocketHelper(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    setDebugOption(fd_, false);
    setBlocking(fd_, false);
}

SocketHelper::~SocketHelper() { closeSocket(); }

std::string SocketHelper::prefix() const { return "SocketHelper" + std::to_string(fd_) + ": "; }

bool SocketHelper::setBlocking(int fd, bool blocking) {
    if (fcntl(fd, F_SETFL, blocking ? 0 : O_NONBLOCK) < 0) {
        say("fcntl O_NONBLOCK: " + errText(errno));
        return false;
    }
    return true;
}

void SocketHelper::setDebugOption(int fd, bool off) {
    int v = off ? 0 : 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_DEBUG, &v, sizeof v);
}

void SocketHelper::readExactly(size_t n, Fn done) {
    buf_.assign(n, 0);
    done_ = 0;
    onDone_ = std::move(done);
    if (fd_ < 0) return;
    auto* r = vo::getRunner();
    // The socket may still be registered for the other direction, so the old entry goes first.
    r->removeSocket(fd_);
    r->addSocket(fd_, vo::EV_READ, [this](int, vo::u32) { onRecvReady(); });
}

void SocketHelper::writeExactly(const void* data, size_t n, Fn done) {
    const u8* p = static_cast<const u8*>(data);
    buf_.assign(p, p + n);
    done_ = 0;
    onDone_ = std::move(done);
    if (fd_ < 0) return;
    auto* r = vo::getRunner();
    r->removeSocket(fd_);
    r->addSocket(fd_, vo::EV_WRITE, [this](int, vo::u32) { onSendReady(); });
}

void SocketHelper::onRecvReady() { onReady(false); }
void SocketHelper::onSendReady() { onReady(true); }

void SocketHelper::onReady(bool sending) {
    size_t n = buf_.size();
    ssize_t r = 0;
    if (n > done_)
        r = sending ? ::send(fd_, buf_.data() + done_, n - done_, MSG_NOSIGNAL)
                    : ::recv(fd_, buf_.data() + done_, n - done_, 0);
    // Nothing could be moved yet; the socket stays registered and the next ready event tries
    // again.
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r > 0) {
        // A 16-byte read that arrives as 10 and then 6 returns here after the first part and
        // completes after the second.
        done_ += size_t(r);
        if (done_ < n) return;
        vo::getRunner()->removeSocket(fd_);
        // The callback may start another transfer, which overwrites onDone_, or destroy this
        // helper. So it runs from a copy, after the socket has left the loop, and no member is
        // touched afterwards.
        Fn fn = onDone_;
        if (fn) fn();
        return;
    }
    int e = r < 0 ? errno : 0;
    if (sending) {
        say(prefix() + "send: " + std::to_string(e));
    } else {
        say("buf.size():" + std::to_string(n) + " done:" + std::to_string(done_));
        say(prefix() + "recv: " + std::to_string(r) + " " + std::to_string(e) + " (" +
            (r < 0 ? errText(e) : std::string("closed")) + ")");
    }
    vo::getRunner()->removeSocket(fd_);
    Fn fn = onError_;
    if (fn) fn();
}

void SocketHelper::detach() {
    if (fd_ >= 0) vo::getRunner()->removeSocket(fd_);
    fd_ = -1;
}

void SocketHelper::closeSocket() {
    if (fd_ < 0) return;
    // Leaves the loop before closing, since the system may hand the same number to a new
    // descriptor at once.
    vo::getRunner()->removeSocket(fd_);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace bw
