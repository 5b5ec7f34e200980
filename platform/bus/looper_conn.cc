// The loop's bus connection over the shared MessageSocket.
#include "looper_conn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "vo/bus/ids.h"
#include "vo/core/lstream.h"
#include "vo/bus/msgsocket.h"
#include "vo/core/clock.h"
#include "vo/core/runner.h"

namespace vo {

namespace {

// Connects a MessageSocket to the three callbacks of LooperConn. Readiness reported to onReady
// goes to onSocket, decoded frames come back through onRx as messages, and onClose passes on the
// end of the connection. pump() and flush() call onSocket directly, so frames can reach rx there
// without ready being run. attach() stores the callbacks before it hands over the descriptor, so
// they are in place once the socket can report something.
class BusSocket : public MessageSocket {
public:
    LooperConn::RxFn rx;
    LooperConn::CloseFn closed;
    LooperConn::ReadyFn ready;
    std::string name() const override { return "bus"; }
    bool onRx(MessageBuf* buf) override {
        message m;
        // Taken before toMessage() gets the buffer, so the warning below needs nothing from buf.
        u32 len = buf->length;
        if (!MessageBuf::toMessage(buf, m)) {
            lstream(TOPIC_PLATFORM, LOG_WARN)
                << "bus: frame of " << len << " bytes does not unflatten, dropped";
            return true;
        }
        rx(std::move(m));
        return true;
    }
    void onClose() override { closed(); }

protected:
    void onReady(int fd, u32 revents) override {
        onSocket(fd, revents);
        LooperConn::ReadyFn fn = ready;  // ready may be replaced meanwhile
        fn();
    }
};

}  // namespace

struct LooperConn::Impl {
    BusSocket sock;
};

LooperConn::LooperConn() : impl_(std::make_unique<Impl>()) {}

LooperConn::~LooperConn() { close(); }

int LooperConn::fd() const { return impl_->sock.skfd; }

bool LooperConn::attach(int fd, RxFn onRx, CloseFn onClose, ReadyFn onReady) {
    impl_->sock.rx = std::move(onRx);
    impl_->sock.closed = std::move(onClose);
    impl_->sock.ready = std::move(onReady);
    impl_->sock.attach(fd);
    return impl_->sock.isOpen();
}

void LooperConn::close() { impl_->sock.reset(); }

bool LooperConn::txPending() const { return impl_->sock.txQueueSize() != 0; }

bool LooperConn::send(const message& msg) {
    BusSocket& s = impl_->sock;
    if (!s.isOpen()) return false;
    MessageBuf* b;  // null when the frame would be too long
    if (msg.has<u32>(SYS_FD)) {
        // The frame carries a copy; the caller keeps its descriptor.
        int src = int(msg.get<u32>(SYS_FD));
        // Duplicates and sets close-on-exec in one step, so a program started from another thread
        // cannot inherit the copy.
        int dup = fcntl(src, F_DUPFD_CLOEXEC, 0);
        message copy = msg;
        if (dup < 0) {
            lstream(TOPIC_PLATFORM, LOG_WARN)
                << "bus: descriptor " << src << " not passed: " << strerror(errno);
            // The rest of the message still goes out; the receiver sees it without SYS_FD.
            copy.remove<u32>(SYS_FD);
        } else {
            copy.insert<u32>(SYS_FD, u32(dup));
        }
        b = MessageBuf::fromMessage(copy);
        // Without a frame nothing else will close the duplicate. The :: selects the system call,
        // not LooperConn::close().
        if (!b && dup >= 0) ::close(dup);
    } else {
        b = MessageBuf::fromMessage(msg);
    }
    if (!b) return false;
    // A failed send ends the connection, and the close callback runs before send() returns false.
    if (!s.send(b)) {
        s.reset();
        s.onClose();
        return false;
    }
    return true;
}

void LooperConn::writeNow() { impl_->sock.flush(); }

void LooperConn::pump(int timeoutMs) {
    BusSocket& s = impl_->sock;
    if (!s.isOpen()) return;
    if (s.txQueueSize()) s.flush();
    if (s.writeFailed()) {
        s.onSocket(s.skfd, 0);  // reports it: the connection closes
        return;
    }
    // POLLOUT is asked for only while frames are queued; an idle socket is nearly always writable
    // and would end the wait at once.
    pollfd p{s.skfd, short(POLLIN | (s.txQueueSize() ? POLLOUT : 0)), 0};
    int n = clockWait(timeoutMs, [&](int realMs) { return poll(&p, 1, realMs); });
    if (n <= 0) return;
    u32 ev = 0;
    if (p.revents & POLLIN) ev |= EV_READ;
    if (p.revents & POLLOUT) ev |= EV_WRITE;
    if (p.revents & (POLLHUP | POLLERR)) ev |= EV_HUP;
    s.onSocket(s.skfd, ev);
}

void LooperConn::flush(int timeoutMs) {
    u64 start = monotonicMs();
    BusSocket& s = impl_->sock;
    while (s.isOpen() && s.txQueueSize()) {
        u64 el = monotonicMs() - start;
        if (el >= u64(timeoutMs)) break;
        pollfd p{s.skfd, POLLOUT, 0};
        int left = int(u64(timeoutMs) - el);
        // A timeout or an interrupted poll goes round again with the time left: of 100 ms, a
        // signal after 30 leaves 70.
        if (clockWait(left, [&](int realMs) { return poll(&p, 1, realMs); }) <= 0) continue;
        s.onSocket(s.skfd, EV_WRITE);
    }
}

}  // namespace vo
