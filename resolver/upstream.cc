/*
 * Runs a DNS exchange with one server over a non-blocking socket driven by the runner. The two
 * factories open a connected socket through openTo, compose the query and register a handler; UDP
 * sends at once, while TCP keeps its frame in out_ until the socket is writable. From then on
 * onEvent does all the work: it writes what is left, collects input and passes a message that
 * parses to fn_. A failure after the start is only logged and closes the socket, so the owner
 * hears nothing through the callback. The runner holds only a weak reference, so dropping the last
 * shared one ends the exchange.
 */
#include "upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "resolver_log.h"
#include "vo/core/runner.h"

using vo::u16;
using vo::u32;
using vo::u8;

namespace {

// The constructor of Upstream is protected, which make_shared cannot reach; this empty derived
// type has a public one.
struct Made : Upstream {};

// Returns a connected descriptor, or -1 after logging. IPv4 wins when both addresses are set, and
// also when neither is.
int openTo(const vo::IPAddr& v4, const vo::IPAddr6& v6, u16 port, int type) {
    bool six = !v6.isAny() && v4.isAny();
    int fd = socket(six ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        say(std::string(type == SOCK_STREAM ? "create tcp socket: " : "create socket: ") + strerror(errno));
        return -1;
    }
    // Turns path MTU discovery off for UDP, so a large query may be fragmented on its way instead
    // of being refused for its size.
    int zero = 0;
    if (type == SOCK_DGRAM) {
        if (six) setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &zero, sizeof zero);
        else setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &zero, sizeof zero);
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (six) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        memcpy(&a->sin6_addr, v6.addr().b.data(), 16);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        // Both addresses are copied as they are, already in network order; only the port needs
        // htons.
        a->sin_addr.s_addr = v4.raw();
        len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        // A TCP connect completes later; the first write waits for it.
        if (!(type == SOCK_STREAM && errno == EINPROGRESS)) {
            const char* what = type == SOCK_STREAM ? (six ? "connect tcp socket6: " : "connect tcp socket: ")
                                                   : (six ? "connect socket6: " : "connect socket: ");
            say(std::string(what) + strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

// Dropping the last reference is therefore enough to unregister and close the socket.
Upstream::~Upstream() { close(); }

// May be called repeatedly: fd_ at -1 marks a closed exchange. Clearing fn_ also releases whatever
// the callback captured.
void Upstream::close() {
    if (fd_ < 0) return;
    // Unregistered before the descriptor is closed, because the kernel may give the same number to
    // the next socket opened. The runner may already be gone when a late destructor gets here.
    if (vo::ThinRunner* r = vo::getRunner()) r->removeSocket(fd_);
    ::close(fd_);
    fd_ = -1;
    fn_ = nullptr;
}

std::shared_ptr<Upstream> Upstream::udp(const vo::IPAddr& v4, const vo::IPAddr6& v6, u16 port,
                                        DnsMessage& query, u8* buffer, size_t limit, AnswerFn fn) {
    if (!buffer || limit < 64) {
        say("query composition failed");
        return nullptr;
    }
    int fd = openTo(v4, v6, port, SOCK_DGRAM);
    if (fd < 0) return nullptr;
    std::shared_ptr<Upstream> u = std::make_shared<Made>();
    u->fd_ = fd;
    u->fn_ = std::move(fn);
    // A buffer of its own: the listener's shared one is replaced when the
    // listeners reopen, which may happen while this exchange waits.
    u->rx_.resize(limit);
    u->buffer_ = u->rx_.data();
    u->limit_ = limit;
    size_t n = composeMessage(query, u->buffer_, limit);
    // On failure the return drops the only reference, and the destructor closes the socket.
    if (send(fd, u->buffer_, n, MSG_NOSIGNAL) < 0) {
        say(std::string("send failed: ") + strerror(errno));
        return nullptr;
    }
    // A shared pointer here would let the runner keep the exchange alive after its owner let go.
    std::weak_ptr<Upstream> w = u;
    vo::getRunner()->addSocket(fd, vo::EV_READ, [w](int, u32 ev) {
        if (auto s = w.lock()) s->onEvent(ev);
    });
    return u;
}

std::shared_ptr<Upstream> Upstream::tcp(const vo::IPAddr& v4, const vo::IPAddr6& v6, u16 port,
                                        DnsMessage& query, AnswerFn fn) {
    // Two bytes for the length plus up to 8190 for the message. The length goes out high byte
    // first: 300 becomes 0x01 0x2c.
    std::string frame(8192, '\0');
    size_t n = composeMessage(query, reinterpret_cast<u8*>(frame.data()) + 2, 8190);
    frame[0] = char(n >> 8);
    frame[1] = char(n);
    frame.resize(n + 2);
    int fd = openTo(v4, v6, port, SOCK_STREAM);
    if (fd < 0) return nullptr;
    std::shared_ptr<Upstream> u = std::make_shared<Made>();
    u->fd_ = fd;
    u->tcp_ = true;
    u->fn_ = std::move(fn);
    u->out_ = std::move(frame);
    std::weak_ptr<Upstream> w = u;
    // Only writability is awaited at first, as it signals the end of the connect; onEvent switches
    // to reading once the frame is out.
    vo::getRunner()->addSocket(fd, vo::EV_WRITE, [w](int, u32 ev) {
        if (auto s = w.lock()) s->onEvent(ev);
    });
    return u;
}

void Upstream::onEvent(u32 events) {
    // Held for the length of the callback: the owner may let go of it.
    std::shared_ptr<Upstream> self = shared_from_this();
    if (fd_ < 0) return;
    if (!tcp_) {
        // At most 16 datagrams per event, so a stream of junk cannot hold up the loop.
        for (int i = 0; i < 16 && fd_ >= 0; i++) {
            // MSG_TRUNC makes recv return the datagram's real length: with a limit of 512, a
            // 900-byte datagram gives 900 and is recognised as cut below.
            ssize_t n = recv(fd_, buffer_, limit_, MSG_TRUNC);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    say(std::string("recv failed: ") + strerror(errno));
                    close();
                }
                return;
            }
            if (n < 12) {
                say("too small dns message");
                continue;
            }
            if (size_t(n) > limit_) continue;  // cut: never parsed
            std::unique_ptr<DnsMessage> m = parseMessage(buffer_, size_t(n));
            if (!m) continue;
            // Called through a copy, because the callback may call close(), which clears fn_ while
            // it would still be running.
            AnswerFn fn = fn_;
            if (fn) fn(std::move(m));
            return;
        }
        return;
    }
    if ((events & vo::EV_WRITE) && !out_.empty()) {
        ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            // Not connected yet or no room: out_ stays whole for the next write event.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return;
            say(std::string("tcp send failed: ") + strerror(errno));
            close();
            return;
        }
        // A partial send leaves the rest in out_, and write interest stays on until it is empty.
        out_.erase(0, size_t(n));
        if (out_.empty()) vo::getRunner()->changeSocket(fd_, vo::EV_READ);
        return;
    }
    // A hangup is let through so that recv can report the end or the error.
    if (!(events & (vo::EV_READ | vo::EV_HUP))) return;
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n < 0) say(std::string("tcp recv failed: ") + strerror(errno));
        close();
        return;
    }
    in_.append(buf, size_t(n));
    // One read may bring part of a frame or several. Bytes 0x01 0x2c announce 300, so nothing is
    // taken until 302 bytes are there; the u8 casts keep bytes from 0x80 up from turning negative.
    while (in_.size() >= 2 && fd_ >= 0) {
        size_t flen = size_t(u8(in_[0])) << 8 | u8(in_[1]);
        if (in_.size() - 2 < flen) return;
        std::string frame = in_.substr(2, flen);
        // Removed before the checks below, so a short or unparsable frame is skipped and the loop
        // moves on to the next.
        in_.erase(0, flen + 2);
        if (flen < 12) continue;
        std::unique_ptr<DnsMessage> m = parseMessage(reinterpret_cast<const u8*>(frame.data()), flen);
        if (!m) continue;
        AnswerFn fn = fn_;
        if (fn) fn(std::move(m));
        return;
    }
}
