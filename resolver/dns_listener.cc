/*
 * Takes DNS requests from UDP and TCP sockets, answers the bad ones itself and passes the others
 * to a query handler whose answer comes back through sendReply(). The runner's socket events enter
 * at onUdp(), onAccept() and onTcp(), which check the length, build a RequesterKey and call
 * handleRequest(); that files the request in pending_, and sendReply() takes it out again and lets
 * replyNow() compose and send it. TCP connections live in sessions_ by descriptor, and a reply may
 * close one, so code that has sent something must look its session up again. UDP receiving and
 * replying share buffer_, which openListeners() allocates before it opens a socket.
 */
#include "dns_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

#include "resolver_log.h"
#include "vo/device/hotspot.h"
#include "vo/core/runner.h"

using vo::u16;
using vo::u32;
using vo::u8;

namespace {
void warn(const std::string& line) { say(line); }
}  // namespace

// Per-request lines are built only while their stream is shown.
#define INFO(expr)                          \
    do {                                    \
        if (!info_.muted()) info_.line(expr); \
    } while (0)

// Since the hotspot flag is left out, two keys that differ only in it find the same entry in
// pending_. Apart from that the order has no meaning; it just has to be consistent for the map.
bool RequesterKey::operator<(const RequesterKey& o) const {
    return std::make_tuple(tcp, ipv4.raw(), ipv6.addr().b, port, id) <
           std::make_tuple(o.tcp, o.ipv4.raw(), o.ipv6.addr().b, o.port, o.id);
}

std::string RequesterKey::text() const {
    char tail[24];
    snprintf(tail, sizeof tail, ":%u.%x", unsigned(port), unsigned(id));
    std::string s = hotspot ? "hotspot." : "";
    s += tcp ? "tcp." : "udp.";
    // keyOfPeer() fills at most one of the two addresses, so an unset IPv6 address means the IPv4
    // one is to be shown. The port is decimal and the id hex.
    s += ipv6.isAny() ? ipv4.str() : ipv6.str();
    return s + tail;
}

// The port is turned into host order while the IPv4 address stays in network order. A family other
// than these two leaves address and port at zero.
RequesterKey keyOfPeer(const sockaddr_storage& sa, bool tcp, u16 id) {
    RequesterKey k;
    k.tcp = tcp;
    k.id = id;
    if (sa.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
        k.ipv4 = vo::IPAddr(a->sin_addr.s_addr);
        k.port = ntohs(a->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
        vo::Addr6 raw;
        memcpy(raw.b.data(), &a->sin6_addr, 16);
        vo::IPAddr6 v6(raw);
        if (v6.isIPv4Mapped()) k.ipv4 = v6.ipv4();
        else k.ipv6 = v6;
        k.port = ntohs(a->sin6_port);
    }
    return k;
}

DnsListener::DnsListener(LeaveFn leave) : leave_(std::move(leave)) {}

DnsListener::~DnsListener() { closeAll(); }

void DnsListener::start() {
    mayLeave_ = false;
    largestReply_ = 0xffff;
    port53Open_ = hotspotOpen_ = false;
    // The callback holds this object's address. sweep() arms the timer again at its end, so it
    // goes on until stopSweep() cancels it.
    sweepTimer_ = vo::Timer(SWEEP_TICKS, [this] { sweep(); });
}

// Collects the descriptors first because closeSession() erases from sessions_, which would
// invalidate the iterator of the loop. A session is idle once its deadline lies before now, so it
// may outlive the deadline until the next sweep.
void DnsListener::sweep() {
    std::vector<int> idle;
    for (auto& [fd, s] : sessions_)
        if (s.deadline < now) idle.push_back(fd);
    for (int fd : idle) closeSession(fd);
    sweepTimer_ = vo::Timer(SWEEP_TICKS, [this] { sweep(); });
}

void DnsListener::stopSweep() { sweepTimer_.cancel(); }

// Reads the flags first so that the others are kept. When either call fails errno is still set for
// the caller's warning.
static bool nonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Returns the registered descriptor or -1. Failures of socket(), bind() and O_NONBLOCK give up,
// the last two after closing the descriptor, while a failed option leaves the socket in use.
int DnsListener::openUdp(int family, u16 port, bool hot) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char* what = hot ? "create udp hot socket: " : family == AF_INET ? "create udp socket: " : "create udp6 socket: ";
    if (fd < 0) {
        warn(std::string(what) + strerror(errno));
        return -1;
    }
    int one = 1, zero = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        warn(std::string("setsockopt SO_REUSEADDR: ") + strerror(errno));
    if (family == AF_INET6) {
        // Keeps IPv4 datagrams out of this socket; they belong to the separate IPv4 socket on the
        // same port.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // The value 0 turns path MTU discovery off, so a large reply may be fragmented on its way
        // instead of being refused for its size.
        setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &zero, sizeof zero);
    } else {
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &zero, sizeof zero);
    }
    // Needed for a reply to leave from the address the request was sent to, which matters on a
    // host with several addresses.
    if (!vo::enablePacketInfo(fd))
        warn(std::string(family == AF_INET ? "setsockopt IP_PKTINFO: " : "setsockopt IPV6_PKTINFO: ") +
             strerror(errno));
    // Zeroed, so the address part stays the wildcard and the socket listens on all local
    // addresses.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        warn(std::string(family == AF_INET ? "bind socket: " : "bind6 socket: ") + strerror(errno));
        close(fd);
        return -1;
    }
    // onUdp() reads until nothing is left, so a blocking socket would stall the whole loop there.
    if (!nonBlocking(fd)) {
        warn(std::string(family == AF_INET ? "fcntl O_NONBLOCK: " : "fcntl6 O_NONBLOCK: ") + strerror(errno));
        close(fd);
        return -1;
    }
    vo::getRunner()->addSocket(fd, vo::EV_READ, [this, hot](int f, u32) { onUdp(f, hot); });
    return fd;
}

// Reads udp6_ to choose the family, so on port 53 it must run after the IPv6 UDP socket was tried.
int DnsListener::openTcp(u16 port, bool hot) {
    // Dual-stack IPv6, or IPv4 when there is no IPv6; the hotspot's IPv4.
    bool v6 = !hot && udp6_ >= 0;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        warn(std::string(hot ? "create tcp hot socket: " : v6 ? "create tcp6 socket: " : "create tcp socket: ") +
             strerror(errno));
        return -1;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        // The opposite of the UDP setting: this one socket serves IPv4 clients as well, who appear
        // with v4-mapped addresses.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        warn(std::string("tcp socket: ") + strerror(errno));
        close(fd);
        return -1;
    }
    if (listen(fd, 1) < 0 || !nonBlocking(fd)) {
        warn(std::string("listen: ") + strerror(errno));
        close(fd);
        return -1;
    }
    vo::getRunner()->addSocket(fd, vo::EV_READ, [this, hot](int f, u32) { onAccept(f, hot); });
    return fd;
}

// Starts from nothing: open sockets, sessions and waiting requests go first, even when the
// arguments are the same as last time. Both the recorded opening and the leave call happen whether
// or not a socket could be opened.
void DnsListener::openListeners(bool port53, bool hotspot, u32 hotspotPort, u32 packetSize) {
    closeAll();
    udpLimit_ = std::min<u32>(0xffff, packetSize);
    // A packet size of 1232 gives a reply limit of 1232 but a buffer of 4096, so requests larger
    // than the reply limit can still be received. A size of 100000 gives 65535 for both.
    bufferSize_ = std::max<u32>(udpLimit_, 4096);
    buffer_.reset(new (std::nothrow) u8[bufferSize_]);
    if (!buffer_) warn("buffer allocation error");
    last_ = Opening{port53, hotspot, hotspotPort, packetSize};
    openings_++;
    say("open listeners: port53:" + std::to_string(port53) + " hotspot:" +
        std::to_string(hotspot) + " hotspot port:" + std::to_string(hotspotPort) +
        " packet size:" + std::to_string(packetSize));
    if (port53 && buffer_ && vo::getRunner()) {
        // The order counts: openTcp() looks at udp6_.
        udp4_ = openUdp(AF_INET, 53);
        udp6_ = openUdp(AF_INET6, 53);
        tcp_ = openTcp(53);
    }
    if (hotspot && buffer_ && vo::getRunner()) {
        hudp_ = openUdp(AF_INET, u16(hotspotPort), true);
        htcp_ = openTcp(u16(hotspotPort), true);
    }
    // These record what was asked for, not what bind() achieved, and anyOpen() follows them.
    port53Open_ = port53;
    hotspotOpen_ = hotspot;
    if (!mayLeave_ || port53 || hotspot)
        leave_(0);
    else
        leave_(LEAVE_IDLE);
}

// Also runs from the destructor and may meet a runner that no longer exists, hence the checks. It
// can be called repeatedly, since closed descriptors are set to -1.
void DnsListener::closeAll() {
    vo::ThinRunner* r = vo::getRunner();
    for (int* fd : {&udp4_, &udp6_, &tcp_, &hudp_, &htcp_}) {
        if (*fd < 0) continue;
        // Before close(), because the system may hand out the same number again at once.
        if (r) r->removeSocket(*fd);
        close(*fd);
        *fd = -1;
    }
    while (!sessions_.empty()) closeSession(sessions_.begin()->first);
    // Closing the sessions removed their own requests; this drops the UDP ones. A late sendReply()
    // for any of them returns false.
    pending_.clear();
    port53Open_ = hotspotOpen_ = false;
}

void DnsListener::setLeave(bool mayLeave) {
    mayLeave_ = mayLeave;
    if (anyOpen()) return;
    leave_(mayLeave ? LEAVE_IDLE : 0);
}

// ---------------------------------------------------------------- UDP

namespace {

// The IPv4 address (network order) of an IPv4 peer, 0 for another.
u32 peerV4(const sockaddr_storage& ss) {
    if (ss.ss_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr;
}

}  // namespace

void DnsListener::onUdp(int fd, bool hot) {
    // A bounded batch per readiness: the loop stays responsive.
    for (int i = 0; i < 64; i++) {
        // Fresh for each datagram, as it carries that sender's address into pending_.
        PendingRequest pr;
        pr.fd = fd;
        ssize_t n = vo::udpReceive(fd, buffer_.get(), bufferSize_, pr.udp);
        if (n < 0) {
            // An empty socket is the normal end of the batch and is not logged.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                warn(std::string("udp recv: ") + strerror(errno));
            return;
        }
        if (pr.udp.truncated) continue;
        // 12 bytes is the DNS header. The check also covers the reads of the id here and of the
        // flags byte in handleRequest().
        if (n < 12) {
            say("too small dns message");
            continue;
        }
        // The hotspot port answers the hotspot's clients only.
        if (hot && !vo::isHotspotClient(fd, peerV4(pr.udp.peer))) {
            say("request not from hotspot " + vo::IPAddr(peerV4(pr.udp.peer)).str());
            continue;
        }
        // Big-endian: the bytes 1a 2b give 0x1a2b.
        u16 id = u16(buffer_[0] << 8 | buffer_[1]);
        RequesterKey key = keyOfPeer(pr.udp.peer, false, id);
        key.hotspot = hot;
        handleRequest(key, std::move(pr), buffer_.get(), size_t(n));
    }
}

// ---------------------------------------------------------------- TCP

void DnsListener::onAccept(int lfd, bool hot) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The flags make the new socket non-blocking from the start; they are not inherited from the
    // listening one.
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            warn(std::string(hot ? "accept failed: " : "tcp accept failed: ") + strerror(errno));
        return;
    }
    if (hot && !vo::isHotspotClient(lfd, peerV4(peer))) {
        say("connect not from hotspot " + vo::IPAddr(peerV4(peer)).str());
        close(fd);
        return;
    }
    // The connection is accepted and then closed, so the client learns of the refusal instead of
    // waiting in the queue. The limit counts sessions of both ports together.
    if (sessions_.size() >= maxTcp_) {
        say("tcp session limit reached");
        close(fd);
        return;
    }
    TcpSession s;
    // The id 0 is a placeholder; onTcp() puts each message's own id into a copy of this key.
    s.peer = keyOfPeer(peer, true, 0);
    s.deadline = now + SESSION_SECONDS;
    INFO(std::string(hot ? "dns tcp connect from: " : "tcp connect from: ") + s.peer.text());
    // Stored before the socket is registered, because onTcp() expects to find it.
    sessions_.emplace(fd, std::move(s));
    vo::getRunner()->addSocket(fd, vo::EV_READ, [this](int f, u32 ev) { onTcp(f, ev); });
}

// Does nothing for an unknown descriptor. References to the session held by a caller are invalid
// afterwards.
void DnsListener::closeSession(int fd) {
    auto it = sessions_.find(fd);
    if (it == sessions_.end()) return;
    // Requests of the session get no reply.
    const RequesterKey& p = it->second.peer;
    // These must go with the session: the descriptor number may be reused, and a late reply would
    // then reach another client.
    for (auto r = pending_.begin(); r != pending_.end();) {
        if (r->second.tcp && r->second.fd == fd && r->first.port == p.port) r = pending_.erase(r);
        else ++r;
    }
    if (vo::ThinRunner* r = vo::getRunner()) r->removeSocket(fd);
    close(fd);
    // Last, because the loop above still reads the peer through a reference into this entry.
    sessions_.erase(it);
}

// Sends until the queue is empty or the socket takes no more. A send error closes the session and
// destroys s, so callers must not use s after this returns.
void DnsListener::flushSession(int fd, TcpSession& s) {
    while (!s.out.empty()) {
        // Without MSG_NOSIGNAL a peer that has gone away would raise SIGPIPE, which by default
        // ends the process.
        ssize_t n = send(fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            warn(std::string("tcp reply: ") + strerror(errno));
            closeSession(fd);
            return;
        }
        // send() may take a part: of 5000 bytes it may accept 3000, and the other 2000 stay at the
        // front for the next round.
        s.out.erase(0, size_t(n));
    }
    // Writability is watched only while bytes wait; an idle socket is nearly always writable and
    // would keep waking the loop.
    vo::getRunner()->changeSocket(fd, s.out.empty() ? vo::EV_READ : (vo::EV_READ | vo::EV_WRITE));
}

void DnsListener::onTcp(int fd, u32 events) {
    auto it = sessions_.find(fd);
    if (it == sessions_.end()) {
        warn("BUG: tcp socket not registered");
        vo::getRunner()->removeSocket(fd);
        return;
    }
    if (events & vo::EV_WRITE) {
        flushSession(fd, it->second);
        // The flush may have closed the session, so the old iterator cannot be trusted.
        it = sessions_.find(fd);
        if (it == sessions_.end()) return;
    }
    // A hang-up goes on to recv() as well, which then reports the end or the error and leads to
    // the close below.
    if (!(events & (vo::EV_READ | vo::EV_HUP))) return;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        warn(std::string("tcp recv: ") + strerror(errno));
        closeSession(fd);
        return;
    }
    if (n == 0) {
        // Logged first, since the peer's text comes from the session that is about to be erased.
        INFO("tcp remote close " + it->second.peer.text());
        closeSession(fd);
        return;
    }
    TcpSession& s = it->second;
    s.deadline = now + SESSION_SECONDS;
    s.in.append(buf, size_t(n));
    // Whole frames: 2-byte length, then the message.
    while (s.in.size() >= 2) {
        // The bytes 00 1d give 29. The u8 casts keep a byte from 0x80 up from turning negative
        // where char is signed.
        size_t flen = size_t(u8(s.in[0])) << 8 | u8(s.in[1]);
        // An incomplete frame stays in s.in until more bytes arrive; one recv() may equally bring
        // several frames.
        if (s.in.size() - 2 < flen) break;
        // Copied out before handleRequest(), which may end the session and with it s.in.
        std::string frame = s.in.substr(2, flen);
        s.in.erase(0, 2 + flen);
        if (flen < 12) {
            say("too small dns message");
            continue;
        }
        // Each message gets its own key, so several requests on one connection can wait at once as
        // long as their ids differ.
        RequesterKey key = s.peer;
        key.id = u16(u8(frame[0]) << 8 | u8(frame[1]));
        PendingRequest pr;
        pr.fd = fd;
        pr.tcp = true;
        INFO("tcp request " + key.text());
        handleRequest(key, std::move(pr), reinterpret_cast<const u8*>(frame.data()), frame.size());
        // The request may have been answered at once and the session closed.
        if (sessions_.find(fd) == sessions_.end()) return;
    }
}

// ---------------------------------------------------------------- intake and reply

void DnsListener::handleRequest(const RequesterKey& key, PendingRequest pr, const u8* data, size_t len) {
    // Checked before parsing, so an overload costs little; the client gets no answer and has to
    // ask again.
    if (pending_.size() >= maxRequests_) {
        say(std::to_string(pending_.size()) + " requests active, ignoring");
        return;
    }
    std::unique_ptr<DnsMessage> req = parseMessage(data, len);
    if (!req) {
        say("packet parse failed");
        // FORMERR: QR, the opcode and RD of the request, RA, rcode 1.
        DnsMessage err;
        // data[2] is the high byte of the flags word. For a plain query with RD it is 01, which
        // gives 0x0100, and the reply's flags become 0x8181. The callers have made sure of at
        // least 12 bytes.
        err.flags = u16(dns::FLAG_QR | ((u16(data[2]) << 8) & (dns::OPCODE_MASK | dns::FLAG_RD)) |
                        dns::FLAG_RA | dns::RCODE_FORMERR);
        replyNow(key, pr, err);
        return;
    }
    // A response is not answered, as two servers could otherwise keep replying to each other.
    if (req->flag(dns::FLAG_QR)) {
        say("discard");
        return;
    }
    // Usually a client repeating its datagram while the first is still being worked on; the first
    // one's reply serves both.
    if (pending_.count(key)) {
        say("query already in progress, ignoring");
        return;
    }
    INFO("--- got query from " + key.text());
    // NOTIMP and FORMERR answers, like the one of a message that does not
    // parse, carry neither question nor records.
    DnsMessage reply;
    reply.flags = u16(dns::FLAG_QR | (req->flags & (dns::OPCODE_MASK | dns::FLAG_RD)) | dns::FLAG_RA);
    if (req->opcode() != dns::OPCODE_QUERY) {
        reply.setRcode(dns::RCODE_NOTIMP);
        replyNow(key, pr, reply);
        return;
    }
    // Comes before the class check, which needs a first question. Past these checks the handler
    // can count on exactly one question of class IN.
    if (req->questions.size() != 1) {
        reply.setRcode(dns::RCODE_FORMERR);
        replyNow(key, pr, reply);
        return;
    }
    if (req->questions[0].cls != dns::CLASS_IN) {
        reply.setRcode(dns::RCODE_NOTIMP);
        replyNow(key, pr, reply);
        return;
    }
    if (!info_.muted()) {
        std::string t = key.text() + ": new request " + std::to_string(len) + " ";
        for (size_t i = 0; i < req->questions.size() && i < 2; i++)
            t += (i ? "," : "") + questionText(req->questions[i]);
        if (req->questions.size() > 2) t += ",(" + std::to_string(req->questions.size() - 2) + " more)";
        info_.line(t);
    }
    // Filed before the handler runs, because the handler may answer at once and sendReply() looks
    // the request up here.
    pending_.emplace(key, std::move(pr));
    if (onQuery_) onQuery_(key, *req);
    else {
        // With no handler set the client gets SERVFAIL with its question, through sendReply() so
        // that the entry just filed is removed.
        reply.questions = req->questions;
        reply.setRcode(dns::RCODE_SERVFAIL);
        sendReply(key, reply);
    }
}

// Leaves pending_ alone, so it also serves requests that were refused before being filed.
// Composing changes m: its id, its counts and possibly TC.
size_t DnsListener::replyNow(const RequesterKey& key, const PendingRequest& pr, DnsMessage& m) {
    m.id = key.id;
    if (pr.tcp) {
        auto s = sessions_.find(pr.fd);
        if (s == sessions_.end()) return 0;
        // The largest frame is 2 + 65534 = 65536 bytes, exactly TCP_QUEUE_MAX, so any reply fits
        // an empty queue.
        std::string frame(2 + 0xfffe, '\0');
        size_t n = composeMessage(m, reinterpret_cast<u8*>(frame.data()) + 2, 0xfffe);
        // The length prefix, high byte first: 300 is sent as 01 2c.
        frame[0] = char(n >> 8);
        frame[1] = char(n);
        frame.resize(2 + n);
        // The client does not read its replies. Dropping just this frame would leave it waiting,
        // so the session is closed.
        if (s->second.out.size() + frame.size() > TCP_QUEUE_MAX) {
            warn("tcp reply: queue full " + key.text());
            closeSession(pr.fd);
            return 0;
        }
        s->second.out += frame;
        flushSession(pr.fd, s->second);
        return n;
    }
    // Overwrites the request received in buffer_, so its bytes must not be read after this.
    // udpLimit_ is at most bufferSize_.
    size_t n = composeMessage(m, buffer_.get(), udpLimit_);
    if (vo::udpReply(pr.fd, pr.udp, buffer_.get(), n) < 0)
        warn(std::string("udp reply: ") + strerror(errno));
    return n;
}

bool DnsListener::sendReply(const RequesterKey& key, DnsMessage& reply) {
    auto it = pending_.find(key);
    if (it == pending_.end()) {
        say("no request for reply");
        return false;
    }
    // Taken out before sending: replyNow() may close the session, and closeSession() erases that
    // session's entries from pending_.
    PendingRequest pr = std::move(it->second);
    pending_.erase(it);
    INFO("--- sending reply to " + key.text());
    size_t n = replyNow(key, pr, reply);
    // The counts are read after composing, so a cut reply is logged with the records really
    // written.
    if (!info_.muted())
        info_.line(key.text() + ": reply answs:" + std::to_string(reply.anCount) + " auth:" +
                   std::to_string(reply.nsCount) + " add:" + std::to_string(reply.arCount) +
                   " len:" + std::to_string(n));
    // Tells that the request was known; a failed send is logged but does not change the result.
    return true;
}
