/*
 * Runs one worker process of a bandwidth test, which looks after its share of the connections and
 * reports to the parent over two pipes. runWorker parses the command line and TestWorker enters a
 * poll loop, over the data sockets for TCP, or over the control connection for UDP, whose packets
 * the kernel device carries. The parent's request is answered with the bytes received since the
 * last one; the combined report it sends back goes to the remote as a status record in the stream.
 * Records from the remote go up the status pipe.
 */
#include "worker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vo/core/addr.h"
#include "vo/core/text.h"
#include "vo/device/bwprobe.h"

namespace bw {

namespace {

constexpr size_t RECV_BUFFER = 32768;
// Chunks sent to (or read from) one ready socket before the next wait.
constexpr int BURST = 8;
constexpr u64 SECOND_US = 1000000;
constexpr u64 SILENCE_US = 30 * SECOND_US;
// With a report about once a second, this is roughly two missed in a row before an unlimited UDP
// test slows down.
constexpr u64 UDP_SILENCE_US = 2 * SECOND_US;
constexpr int UDP_RCVBUF = 128000;

u64 systemWallUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return u64(tv.tv_sec) * SECOND_US + u64(tv.tv_usec);
}

WorkerClock g_clock = systemWallUs;
u64 wallUs() { return g_clock(); }

bool parseNum(const char* s, u64& v) {
    char* end;
    errno = 0;
    long long x = strtoll(s, &end, 10);
    // Refuses an empty text, trailing characters and numbers out of range.
    if (errno || end == s || *end) return false;
    v = u64(x);
    return true;
}

// An address text of the command line: IPv6, or IPv4 as ::ffff:a.b.c.d;
// anything else all zeros.
vo::IPAddr6 parseAddress(const std::string& s) {
    vo::IPAddr6 a;
    if (a.fromStr(s)) return a;
    if (auto v4 = vo::IPAddr::parse(s)) a.setIPv4Mapped(*v4);
    return a;
}

}  // namespace

// Null puts the system clock back. The clock is one global for the whole process.
void setWorkerClock(WorkerClock fn) { g_clock = fn ? fn : systemWallUs; }

u64 workerSpeed(u64 testSpeed, u32 connections, size_t own) {
    // The test's speed is divided per connection and multiplied by the sockets this worker holds,
    // because shares can be uneven. 10,000,000 bps over 20 connections gives a worker with 5 of
    // them 2,500,000.
    return testSpeed / (connections ? connections : 1) * own;
}

// ---- pacer ----

u64 paceRate(u64 speed) {
    // Bits per second become bytes per second. 0 means no limit and starts at 2^30 bytes per
    // second; a speed below 8 still gives 1, so that waitUs never divides by zero.
    if (speed == 0) return 0x40000000;
    if (speed < 8) return 1;
    return speed / 8;
}

SendPacer::SendPacer(u32 smaller, u32 larger, u64 speed, u64 nowUs)
    : min_(smaller), max_(larger), avg_((smaller + larger) / 2), speed_(speed),
      rate_(paceRate(speed)), last_(nowUs) {
    next_ = pick();
}

u32 SendPacer::pick() {
    // Equal sizes must return here, as the modulo below would divide by zero. The larger size
    // itself is never drawn: 100 and 1500 give 100 to 1499.
    if (max_ <= min_) return min_;
    return min_ + u32(rand()) % (max_ - min_);
}

u32 SendPacer::step(u64 now) {
    if (speed_) {
        // Elapsed time earns credit in bytes, and a chunk leaves once the credit covers it. At
        // 1,000,000 bytes per second 1500 us earn 1500 bytes; a chunk of 1000 goes and 500 stay
        // for the next. A repeated call with the same time earns nothing, which bounds the bursts
        // of tcpLoop. A clock that steps back also earns nothing instead of a huge amount.
        u64 elapsed = now > last_ ? now - last_ : 0;
        last_ = now;
        credit_ += double(u64(elapsed * rate_)) / 1e6;
        if (credit_ < next_) return 0;
        credit_ -= next_;
    }
    u32 size = next_;
    next_ = pick();
    return size;
}

u64 SendPacer::waitUs(u64 now) {
    if (!speed_) return 0;
    // Books the time exactly as step does, moving last_ along, so that no interval is credited
    // twice whichever of the two is called next.
    u64 elapsed = now > last_ ? now - last_ : 0;
    last_ = now;
    credit_ += double(u64(elapsed * rate_)) / 1e6;
    if (credit_ >= next_) return 0;
    // The time until the missing bytes are earned: 600 bytes short at 1,000,000 bytes per second
    // is 600 us.
    return u64((next_ - credit_) * 1e6 / double(rate_));
}

void SendPacer::onReport(u64 v) {
    // A fixed speed is not adapted; only an unlimited test follows what the remote says it
    // received.
    if (speed_) return;
    for (size_t i = history_.size() - 1; i > 0; --i) history_[i] = history_[i - 1];
    history_[0] = v;
    u64 m = *std::max_element(history_.begin(), history_.end());
    // The target is the best recent report plus a tenth. A lower target is taken at once, a higher
    // one overshot fivefold: at rate 1,000,000 a best of 500,000 gives 550,000, while a best of
    // 1,000,000 gives a target of 1,100,000 and a rate of 1,500,000.
    u64 n = m + m / 10;
    rate_ = n < rate_ ? n : rate_ + 5 * (n - rate_);
    // At least one average packet per second.
    if (rate_ <= avg_) rate_ = avg_;
}

void SendPacer::onSilence() {
    if (speed_) return;
    u64 m = *std::max_element(history_.begin(), history_.end());
    // The history is lowered together with the rate; otherwise the next report would be measured
    // against the old maximum and undo the slowdown. Each further silence halves it again.
    for (auto& h : history_) h = m / 2;
    rate_ = m / 2;
}

// ---- records in the stream ----

bool StatusScanner::feed(const u8* data, size_t len) {
    // Returns at each complete record, so the caller repeats the call with the same buffer until
    // it gets false. resume_ remembers where to go on in that buffer, while pos_ outlives it: a
    // record cut off after 5 bytes continues at byte 5 with the next data.
    for (size_t i = resume_; i < len; ++i) {
        u8 b = data[i];
        if (pos_ < 0) {
            // Data bytes are never the marker: skip to the next one.
            const void* m = memchr(data + i, STATUS_MARKER, len - i);
            if (!m) break;
            i = size_t(static_cast<const u8*>(m) - data);
            pos_ = 1;
            continue;
        }
        // Inside a record bytes are taken by count alone, so a payload byte equal to the marker
        // does no harm. The marker itself is not stored; decodeStatus does not read it.
        rec_[size_t(pos_)] = b;
        if (++pos_ == int(STATUS_RECORD_SIZE)) {
            pos_ = -1;
            resume_ = i + 1;
            return true;
        }
    }
    resume_ = 0;
    return false;
}

void fillRandom(u8* buf, size_t len, u32& state) {
    u32 s = state;
    for (size_t i = 0; i < len; ++i) {
        s = s + ((s << 14) | (s >> 26));
        u8 b = u8(s);
        // A marker value among the data would make the remote's scanner take the next 11 bytes for
        // a record, so it is replaced by 0.
        buf[i] = b == STATUS_MARKER ? 0 : b;
    }
    state = s;
}

UdpPorts udpPorts(bool serverSide, u16 p, u32 i) {
    u16 q = peerPortBase(p);
    // All connections share port p on the server side and differ only in the client's port. For p
    // = 2000 and connection 3 the server uses 2000 and the client 2259.
    if (serverSide) return {p, u16(q + i)};
    return {u16(q + i), p};
}

// ---- command line ----

bool parseWorkerArgs(int argc, char** argv, WorkerArgs& a) {
    // The shortest line has the program, nine numbers, the -1 that ends the socket list and the
    // random flag. Index 0 of v stays unused so that the indexes match argv.
    if (argc < 12) return false;
    u64 v[10];
    for (int i = 1; i <= 9; ++i)
        if (!parseNum(argv[i], v[i])) return false;
    a.serverSide = v[1] != 0;
    a.statusPipe = int(v[2]);
    a.commandPipe = int(v[3]);
    a.connections = u32(v[4]) ? u32(v[4]) : 1;
    a.protocol = u32(v[5]);
    a.direction = u32(v[6]);
    a.smaller = u32(v[7]);
    a.larger = u32(v[8]);
    a.speed = v[9];
    int i = 10;
    for (; i < argc && strcmp(argv[i], "-1") != 0; ++i) {
        u64 fd;
        if (!parseNum(argv[i], fd)) return false;
        a.sockets.push_back(int(fd));
    }
    // Also catches a list without its -1, where i has run to the end.
    if (i + 1 >= argc) return false;
    a.random = strcmp(argv[i + 1], "0") != 0;
    i += 2;
    if (a.protocol == PROTO_UDP) {
        if (i + 4 > argc) return false;
        u64 port, scope;
        if (!parseNum(argv[i], port) || !parseNum(argv[i + 3], scope)) return false;
        a.port = u16(port);
        a.remote = argv[i + 1];
        a.local = argv[i + 2];
        a.scopeId = u32(scope);
    }
    // Both loops need a socket: UDP has its control connection at position 0.
    return !a.sockets.empty();
}

// ---- the worker ----

namespace {

class TestWorker {
public:
    explicit TestWorker(WorkerArgs a) : a_(std::move(a)), pid_(u32(getpid())) {
        const char* dir = a_.direction == DIR_SEND      ? "send"
                          : a_.direction == DIR_RECEIVE ? "recv"
                                                        : "both";
        prefix_ = "test" + std::to_string(pid_) + "-" + (a_.protocol == PROTO_UDP ? "udp" : "tcp") +
                  "-" + dir + ": ";
        sending_ = a_.direction & DIR_SEND;
    }

    int run() {
        if (a_.protocol == PROTO_UDP) {
            if (!setupUdp()) return 1;
            say(prefix_ + "run");
            return udpLoop();
        }
        u64 speed = workerSpeed(a_.speed, a_.connections, a_.sockets.size());
        pacer_ = SendPacer(a_.smaller, a_.larger, speed, wallUs());
        // The data comes from a pool made once: random bytes from the
        // generator (never the marker), or zeros.  Chunks are slices of it
        // taken in turn, so that sending costs no filling.
        sendMax_ = std::max<u32>(a_.larger, STATUS_RECORD_SIZE);
        // A slice starts below POOL_BYTES and is at most BURST * sendMax_ long, so this much extra
        // lets it run past that mark without being split. With chunks up to 1500 the extra is
        // 12000 bytes.
        pool_.assign(POOL_BYTES + size_t(BURST) * sendMax_, 0);
        if (a_.random) fillRandom(pool_.data(), pool_.size(), randomState());
        pending_.assign(a_.sockets.size(), Pending{});
        scanners_.assign(a_.sockets.size(), StatusScanner());
        say(prefix_ + "run");
        return tcpLoop();
    }

private:
    struct Pending {
        std::array<u8, STATUS_RECORD_SIZE> rec{};
        // Next byte of rec to send, or -1 when no record is waiting.
        int offset = -1;
    };

    // Exiting closes the status pipe, and that is how the parent learns that the worker is gone.
    [[noreturn]] void fatal(const std::string& line) {
        say(prefix_ + line);
        exit(1);
    }

    void reportToParent(u32 type, u64 bytes, u32 seq, u32 lost, i32 load) {
        say(prefix_ + "local report " + (type == PIPE_SEND_REPORT ? "tx" : "rx") + " @" +
            std::to_string(seq) + " " + vo::num2unitStr(double(bytes) * 8, 0) + "bps" +
            " lost:" + std::to_string(lost) + " cpu:" + std::to_string(load));
        PipeRecord r{};
        r.type = type;
        r.bytes = bytes;
        r.sequence = seq;
        r.lost = lost;
        r.load = load;
        if (!writePipeRecord(a_.statusPipe, r)) fatal("write status pipe: " + errText(errno));
    }

    void onRecord(const u8* rec) {
        StatusRecord r = decodeStatus(rec);
        // The remote's received bytes are the feedback for the UDP rate. TCP needs none, as the
        // stack holds the sender back by itself.
        if (a_.protocol == PROTO_UDP && sending_) {
            pacer_.onReport(r.bytes);
            setDeviceRate();
        }
        // What the remote received is this side's send result, hence the type. The same report
        // arrives on several connections; the parent keeps one per sequence.
        reportToParent(PIPE_SEND_REPORT, r.bytes, r.sequence, 0, r.load);
        lastRecord_ = wallUs();
    }

    void onCommandPipe() {
        PipeRecord r;
        if (!readPipeRecord(a_.commandPipe, r)) fatal("rx pipe bad recv");
        if (r.type == PIPE_REPORT_REQUEST) {
            u32 lost = 0;
            for (auto& d : devices_) {
                vo::BwprobeStats st;
                if (d->ioctl(vo::BWPROBE_IOCTL_STATS, &st) < 0) fatal(" ioctl: " + errText(errno));
                // For UDP the counts come from the devices; for TCP there are none and received_
                // was filled by tcpLoop.
                received_ += st.bytes;
                lost += st.lost;
            }
            ++sequence_;
            reportToParent(PIPE_RECEIVE_REPORT, received_, sequence_, lost, 0);
            // Starts the next interval, so each report holds only the bytes since the one before.
            received_ = 0;
        } else if (r.type == PIPE_RECEIVE_REPORT) {
            StatusRecord s;
            s.load = r.load;
            s.sequence = r.sequence;
            s.bytes = r.bytes;
            auto rec = encodeStatus(s);
            if (a_.protocol == PROTO_UDP) {
                // UDP data runs elsewhere, so the record goes over the control connection, and
                // anything but a whole record ends the worker.
                ssize_t n = ::send(a_.sockets[0], rec.data(), rec.size(), MSG_NOSIGNAL);
                if (n != ssize_t(rec.size())) {
                    int e = errno;
                    fatal(" tcp send block: " + std::to_string(n) + " " + std::to_string(e) + " " +
                          errText(e));
                }
                return;
            }
            // A connection still busy with an earlier record keeps it and misses this one.
            // Replacing the bytes midway would hand the remote a mixture of two reports.
            for (auto& p : pending_)
                if (p.offset < 0) {
                    p.rec = rec;
                    p.offset = 0;
                }
            // Sent at once and without asking the pacer, so a worker that only receives passes its
            // reports on too. The length is just the rest of the record, so no data follows it.
            for (size_t i = 0; i < pending_.size(); ++i)
                if (pending_[i].offset >= 0 &&
                    !sendData(i, STATUS_RECORD_SIZE - size_t(pending_[i].offset)))
                    done_ = true;
        }
    }

    // false when the socket failed.
    bool sendData(size_t i, size_t len) {
        if (len == 0) return true;
        // Keeps the slice within the pool's extra tail.
        if (len > size_t(BURST) * sendMax_) len = size_t(BURST) * sendMax_;
        Pending& p = pending_[i];
        // A pending record goes first, the data after it.
        iovec iov[2];
        size_t head = 0;
        if (p.offset >= 0) {
            size_t k = size_t(p.offset);
            head = std::min(STATUS_RECORD_SIZE - k, len);
            iov[0] = {p.rec.data() + k, head};
        }
        iov[head ? 1 : 0] = {pool_.data() + poolAt_, len - head};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = head ? (len > head ? 2 : 1) : 1;
        ssize_t sent = ::sendmsg(a_.sockets[i], &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            // Moves on by the whole slice even if less was sent: the remote only counts data
            // bytes, so which ones they are does not matter.
            poolAt_ += len - head;
            if (poolAt_ >= POOL_BYTES) poolAt_ -= POOL_BYTES;
        }
        if (sent <= 0) {
            int e = errno;
            // A full socket buffer is no failure. A waiting record keeps its offset and goes first
            // next time.
            if (sent < 0 && (e == EAGAIN || e == EWOULDBLOCK)) return true;
            say(prefix_ + " tcp send: " + std::to_string(sent) + " " + std::to_string(e) + " " +
                errText(e));
            return false;
        }
        if (p.offset >= 0) {
            // sent may include data after the record, hence the comparison instead of equality. At
            // offset 8, sending 1000 bytes gives 1008 and the record is done; sending 3 gives 11,
            // and its last byte opens the next send.
            p.offset += int(sent);
            if (p.offset >= int(STATUS_RECORD_SIZE)) p.offset = -1;
        }
        return true;
    }

    static u32& randomState() {
        static u32 state = u32(rand());
        return state;
    }

    int tcpLoop() {
        size_t n = a_.sockets.size();
        std::vector<pollfd> fds(n + 1);
        std::vector<u8> rbuf(RECV_BUFFER);
        u64 wait = 0;
        size_t start = 0;
        u64 lastRecv = wallUs();
        while (!done_) {
            fds[0] = {a_.commandPipe, POLLIN, 0};
            // Writability is asked for only when a chunk is due. A socket with room is ready at
            // once, so polling for it during a pause would spin.
            bool wantWrite = sending_ && wait == 0;
            for (size_t i = 0; i < n; ++i)
                fds[i + 1] = {a_.sockets[i], short(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
            if (wantWrite) wait = SECOND_US;
            timespec ts{time_t(wait / SECOND_US), long(wait % SECOND_US) * 1000};
            if (ppoll(fds.data(), fds.size(), &ts, nullptr) < 0) {
                if (errno == EINTR) continue;
                return 0;
            }
            u64 now = wallUs();
            // Any event counts, including a hangup: if the parent goes away, the read fails and
            // the worker exits.
            if (fds[0].revents) onCommandPipe();
            if (done_) break;
            if (sending_) {
                for (size_t k = 0; k < n; ++k) {
                    // The first socket served moves on by one each round, so that short credit
                    // does not always favour the same connection.
                    size_t i = (start + k) % n;
                    if (!(fds[i + 1].revents & POLLOUT)) continue;
                    // A few chunks at once, as far as the pace allows: the
                    // stream does not tell chunks apart.
                    size_t len = 0;
                    for (int burst = 0; burst < BURST; ++burst) {
                        u32 n = pacer_.step(now);
                        if (!n) break;
                        len += n;
                    }
                    if (!sendData(i, len)) return 0;
                }
                start = start + 1 >= n ? 0 : start + 1;
            }
            for (size_t i = 0; i < n; ++i) {
                if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // At most 8 reads of 32768 bytes per socket and round, so one busy connection
                // cannot starve the others or the command pipe. With MSG_TRUNC, Linux TCP drops
                // the bytes without copying them and still returns their number.
                for (int burst = 0; burst < BURST; ++burst) {
                    // Only a sender looks into what arrives (for the other
                    // side's records); a receiver just counts it.
                    ssize_t got = ::recv(a_.sockets[i], rbuf.data(), rbuf.size(),
                                         MSG_DONTWAIT | (sending_ ? 0 : MSG_TRUNC));
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                    if (got <= 0) {
                        say(prefix_ + "recv: " + (got < 0 ? errText(errno) : std::string("closed")));
                        return 0;
                    }
                    if (sending_)
                        while (scanners_[i].feed(rbuf.data(), size_t(got)))
                            onRecord(scanners_[i].record());
                    received_ += u64(got);
                    lastRecv = now;
                    // A short read means the socket is drained, which saves a call that would only
                    // return EAGAIN.
                    if (size_t(got) < rbuf.size()) break;
                }
            }
            if (sending_ && pacer_.speed())
                wait = pacer_.waitUs(now);
            else if (sending_)
                wait = 0;
            else
                wait = SECOND_US;
            // A very slow pace could ask for a longer sleep; the cap keeps the silence check below
            // running about once a second.
            if (wait > SECOND_US) wait = SECOND_US;
            if (now - lastRecv > SILENCE_US) {
                say(prefix_ + " no info from remote for 30 secs");
                return 0;
            }
        }
        return 0;
    }

    bool setupUdp() {
        vo::IPAddr6 remote = parseAddress(a_.remote), local = parseAddress(a_.local);
        pacer_ = SendPacer(a_.smaller, a_.larger, a_.speed, wallUs());
        for (u32 i = 0; i < a_.connections; ++i) {
            UdpPorts p = udpPorts(a_.serverSide, a_.port, i);
            say(prefix_ + "udp " + a_.local + ":" + std::to_string(p.local) + "<->" + a_.remote +
                ":" + std::to_string(p.remote));
            int fd;
            int one = 1;
            if (remote.isIPv4Mapped()) {
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd < 0) fatal("udp socket: " + errText(errno));
                // On the server side every connection binds the same local port, which needs this
                // option; the connect below then ties each socket to its own peer port.
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in l{}, r{};
                l.sin_family = r.sin_family = AF_INET;
                l.sin_addr.s_addr = local.isIPv4Mapped() ? local.ipv4().raw() : 0;
                l.sin_port = htons(p.local);
                r.sin_addr.s_addr = remote.ipv4().raw();
                r.sin_port = htons(p.remote);
                if (bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) < 0)
                    fatal("udp bind: " + errText(errno));
                if (connect(fd, reinterpret_cast<sockaddr*>(&r), sizeof r) < 0)
                    fatal("udp connect: " + errText(errno));
            } else {
                say("create udp " + a_.local + "%" + std::to_string(a_.scopeId) + " -> " +
                    a_.remote);
                fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd < 0) fatal("udp socket6: " + errText(errno));
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in6 l{}, r{};
                l.sin6_family = r.sin6_family = AF_INET6;
                const vo::Addr6& la = local.addr();
                bool linkLocal = la.b[0] == 0xfe && (la.b[1] & 0xc0) == 0x80;
                // Linux refuses to bind a link-local address (fe80::/10) without a scope, so in
                // that case the local address stays unspecified and the kernel chooses.
                if (!(linkLocal && a_.scopeId == 0)) {
                    memcpy(&l.sin6_addr, la.b.data(), 16);
                    l.sin6_scope_id = a_.scopeId;
                }
                l.sin6_port = htons(p.local);
                memcpy(&r.sin6_addr, remote.addr().b.data(), 16);
                r.sin6_port = htons(p.remote);
                r.sin6_scope_id = a_.scopeId;
                if (bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) < 0)
                    fatal("udp bind6: " + errText(errno));
                if (connect(fd, reinterpret_cast<sockaddr*>(&r), sizeof r) < 0)
                    fatal("udp connect6: " + errText(errno));
            }
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &UDP_RCVBUF, sizeof UDP_RCVBUF) < 0)
                fatal("udp setsockopt SO_RCVBUF: " + errText(errno));
            udpSockets_.push_back(fd);
            auto dev = vo::openBwprobe();
            // Without its device a connection carries no traffic, and a
            // test without traffic must not pass for one at 0 bps.
            if (!dev) fatal("open /dev/bwprobe " + errText(errno));
            vo::BwprobeAttach at;
            at.socket = fd;
            at.mode = (a_.direction & DIR_SEND ? 1 : 0) + (a_.direction & DIR_RECEIVE ? 2 : 0);
            at.minSize = a_.smaller;
            at.maxSize = a_.larger;
            // The pacer holds the rate of the whole test; each device gets an equal part.
            at.rate = pacer_.rate() / a_.connections;
            at.random = a_.random ? 1 : 0;
            if (dev->ioctl(vo::BWPROBE_IOCTL_ATTACH, &at) < 0)
                fatal("attach /dev/bwprobe " + errText(errno));
            devices_.push_back(std::move(dev));
        }
        return true;
    }

    void setDeviceRate() {
        if (devices_.empty()) return;
        u64 r = pacer_.rate() / devices_.size();
        for (auto& d : devices_) d->ioctl(vo::BWPROBE_IOCTL_RATE, &r);
    }

    int udpLoop() {
        std::vector<u8> rbuf(RECV_BUFFER);
        StatusScanner scanner;
        lastRecord_ = wallUs();
        // The first poll returns at once; later ones wait up to a second, so the silence check
        // runs even when nothing arrives.
        int timeoutMs = 0;
        while (!done_) {
            pollfd fds[2] = {{a_.sockets[0], POLLIN, 0}, {a_.commandPipe, POLLIN, 0}};
            int r = poll(fds, 2, timeoutMs);
            timeoutMs = 1000;
            if (r < 0) {
                if (errno == EINTR) continue;
                say(prefix_ + " select: " + errText(errno));
                return 0;
            }
            if (fds[1].revents) onCommandPipe();
            if (fds[0].revents) {
                // This is the control connection, which carries the remote's records. Its end ends
                // the test.
                ssize_t got = ::recv(a_.sockets[0], rbuf.data(), rbuf.size(), 0);
                if (got <= 0) {
                    say(prefix_ + " tcp recv: " + (got < 0 ? errText(errno) : std::string("closed")));
                    return 0;
                }
                while (scanner.feed(rbuf.data(), size_t(got))) onRecord(scanner.record());
            }
            u64 now = wallUs();
            if (sending_ && now - lastRecord_ > UDP_SILENCE_US) {
                pacer_.onSilence();
                setDeviceRate();
                // Restarts the two seconds; otherwise every further pass of the loop would halve
                // the rate again.
                lastRecord_ = now;
            }
        }
        return 0;
    }

    WorkerArgs a_;
    u32 pid_;
    std::string prefix_;
    bool sending_ = false;
    bool done_ = false;
    SendPacer pacer_;
    static constexpr size_t POOL_BYTES = 1 << 20;
    std::vector<u8> pool_;
    size_t poolAt_ = 0;
    u32 sendMax_ = 0;
    std::vector<Pending> pending_;
    std::vector<StatusScanner> scanners_;
    std::vector<int> udpSockets_;
    std::vector<std::unique_ptr<vo::KernelDevice>> devices_;
    u64 received_ = 0;
    u32 sequence_ = 0;
    u64 lastRecord_ = 0;
};

}  // namespace

int runWorker(int argc, char** argv) {
    // A write to a closed pipe or socket must come back as an error for the code above to log, not
    // kill the process.
    signal(SIGPIPE, SIG_IGN);
    WorkerArgs a;
    if (!parseWorkerArgs(argc, argv, a)) {
        say("bad worker command line");
        return 1;
    }
    TestWorker w(std::move(a));
    return w.run();
}

}  // namespace bw
