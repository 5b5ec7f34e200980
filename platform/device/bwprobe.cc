/*
 * Paces numbered UDP datagrams out of a connected socket and measures what arrives on it, standing
 * in for the /dev/bwprobe kernel device where VO_TARGET_DEVICES is not defined; with it defined,
 * openBwprobe just opens the device node. An attach request checks and duplicates the caller's
 * socket, fills in the settings and starts one thread, which serves both directions until the
 * destructor stops it. That thread and the ioctl caller share the rate, the received bytes and the
 * stop flag as atomics, and the loss count under a mutex; the other settings are written before
 * the thread starts and need no lock. Sizes and rates count whole IP packets, headers included.
 */
#include "vo/device/bwprobe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "vo/core/sys.h"

namespace vo {

namespace {

#ifndef VO_TARGET_DEVICES

constexpr int BATCH = 64;
// The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
constexpr size_t MAX_PAYLOAD = 65507;

// Monotonic, so a change of the wall clock neither stalls the pacing nor grants a burst.
u64 nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000 + u64(ts.tv_nsec) / 1000;
}

// A scripted answer of a sandboxed test: "<result> <errno>" in the file.
bool scripted(const std::string& name, int& result, int& err) {
    if (!isSandboxed()) return false;
    std::string text;
    if (!readFile(sysPath("/ram/kdev/" + name), text)) return false;
    // Preset because the file may hold only part of the answer: "-1" alone leaves err at 0, and a
    // file without a leading number is no script at all, so the request runs normally.
    result = -1;
    err = 0;
    if (sscanf(text.c_str(), "%d %d", &result, &err) < 1) return false;
    return true;
}

class TrafficEngine : public KernelDevice {
public:
    TrafficEngine() : KernelDevice("/dev/bwprobe") {}
    ~TrafficEngine() override {
        // The thread must have left run() before the socket it uses is closed. It looks at stop_
        // once a turn and sleeps at most 100 ms, so destruction can take about that long.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (sock_ >= 0) ::close(sock_);
    }

    int ioctl(unsigned long request, void* arg) override {
        char name[64];
        snprintf(name, sizeof name, "bwprobe.ioctl-%lx", request);
        int result, err;
        // A scripted answer replaces the request entirely: a scripted success for an attach starts
        // no thread.
        if (scripted(name, result, err)) {
            errno = err;
            return result;
        }
        switch (request) {
        case BWPROBE_IOCTL_ATTACH:
            return attach(*static_cast<BwprobeAttach*>(arg));
        case BWPROBE_IOCTL_STATS: {
            auto* s = static_cast<BwprobeStats*>(arg);
            *s = BwprobeStats();
            // Reading resets: exchange takes the count and zeroes it in one step, so bytes the
            // thread adds meanwhile fall into the next reading. The loss count is taken
            // separately, so the two are not one snapshot.
            s->bytes = rxBytes_.exchange(0);
            std::lock_guard<std::mutex> g(lostMu_);
            s->lost = lost_;
            lost_ = 0;
            return 0;
        }
        case BWPROBE_IOCTL_RATE:
            // The thread loads the rate once a turn, so a new one takes effect after at most its
            // current sleep, 100 ms or less.
            rate_ = *static_cast<u64*>(arg);
            return 0;
        default:
            errno = ENOTTY;
            return -1;
        }
    }
    ssize_t write(const void*, size_t) override {
        errno = EINVAL;
        return -1;
    }
    int fd() const override { return -1; }

private:
    int attach(const BwprobeAttach& a) {
        // sock_ is set only once the checks below have passed, so a refused attach can be tried
        // again, while a second one after a success gets EBUSY.
        if (sock_ >= 0) {
            errno = EBUSY;
            return -1;
        }
        int type = 0;
        socklen_t len = sizeof type;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        if (getsockopt(a.socket, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_DGRAM ||
            getpeername(a.socket, reinterpret_cast<sockaddr*>(&peer), &plen) < 0 ||
            (a.mode & 3) == 0) {
            errno = EINVAL;
            return -1;
        }
        // The duplicate belongs to this object, so the caller may close its own descriptor while
        // traffic runs.
        sock_ = fcntl(a.socket, F_DUPFD_CLOEXEC, 3);
        if (sock_ < 0) return -1;
        // What IP and UDP headers add to a payload: 40 + 8 bytes for IPv6, 20 + 8 for IPv4.
        header_ = peer.ss_family == AF_INET6 ? 48 : 28;
        mode_ = a.mode;
        minSize_ = a.minSize;
        maxSize_ = a.maxSize < a.minSize ? a.minSize : a.maxSize;
        rate_ = a.rate;
        fill_.assign(MAX_PAYLOAD, 0);
        if (a.random) {
            // A xorshift generator stays at zero once its state is zero, hence the low bit forced
            // to 1. The bytes are made once and shared by the datagrams, which differ only in
            // their first 8 bytes.
            u32 st = u32(nowUs()) | 1;
            for (auto& b : fill_) {
                st ^= st << 13;
                st ^= st >> 17;
                st ^= st << 5;
                b = u8(st);
            }
        }
        // Started last: run() reads the fields set above without a lock.
        thread_ = std::thread([this] { run(); });
        return 0;
    }

    size_t payloadOf(u32 size) const {
        // Turns an IP packet size into a UDP payload: 1500 gives 1472 over IPv4. A size of 20 is
        // raised to 8 bytes of payload, the room the magic and the sequence number need.
        size_t p = size > header_ ? size - header_ : 0;
        if (p < 8) p = 8;
        return p > MAX_PAYLOAD ? MAX_PAYLOAD : p;
    }

    u32 pickSize() {
        // Equal limits mean a fixed size, and returning here also keeps the modulus below from
        // being zero. Otherwise sizes run from minSize_ to maxSize_ - 1: limits 100 and 200 give
        // 100 to 199.
        if (maxSize_ <= minSize_) return minSize_;
        seed_ = seed_ * 1103515245 + 12345;
        return minSize_ + (seed_ >> 8) % (maxSize_ - minSize_);
    }

    // Sends what the credit covers, up to BATCH messages; a message holds
    // several datagrams of one size as one segmented send (GSO) where the
    // kernel takes it.  -1 when the socket is full.
    int sendBatch(double& credit, u32& next) {
        int n = 0;
        std::vector<u32>& sizes = sizes_;
        sizes.clear();
        size_t iv = 0, hd = 0;
        // next is the size already drawn for the coming datagram, and it waits until the credit
        // covers it. With a credit of 4000 and a fixed size of 1500, two datagrams go and 1000
        // stays for later.
        for (; n < BATCH && credit >= next; ++n) {
            size_t p = payloadOf(next);
            u32 size = next;
            // Datagrams of the same size as this one join it.
            int segs = 0;
            size_t start = iv;
            // Segmentation cuts a message into equal parts, so a datagram of another size ends
            // this one and opens the next. Each datagram takes two iovec entries, hence the room
            // check.
            while (credit >= next && next == size && segs < maxSegs(p) && iv + 2 <= siov_.size()) {
                // Numbered from seq_ by position in the batch; seq_ itself moves only after the
                // send, by what really went.
                u32 seq = htonl(seq_ + u32(hd));
                u32 magic = htonl(BWPROBE_MAGIC);
                memcpy(heads_[hd].data(), &magic, 4);
                memcpy(heads_[hd].data() + 4, &seq, 4);
                // The 8-byte head is the datagram's own, the rest points into the shared filler.
                // Both must stay untouched until sendmmsg returns.
                siov_[iv++] = {heads_[hd].data(), 8};
                siov_[iv++] = {fill_.data(), p - 8};
                ++hd;
                ++segs;
                credit -= next;
                sizes.push_back(next);
                next = pickSize();
            }
            // No segment was added only when siov_ has no room left.
            if (!segs) break;
            mmsghdr& m = smsg_[size_t(n)];
            m.msg_hdr = msghdr{};
            m.msg_hdr.msg_iov = &siov_[start];
            m.msg_hdr.msg_iovlen = iv - start;
            if (segs > 1) {
                m.msg_hdr.msg_control = sctl_[size_t(n)].data();
                m.msg_hdr.msg_controllen = sctl_[size_t(n)].size();
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = IPPROTO_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(u16));
                // The segment size is the payload without headers; the kernel cuts the message
                // every p bytes and gives each piece its own headers.
                u16 g = u16(p);
                memcpy(CMSG_DATA(c), &g, sizeof g);
            }
            segCount_[size_t(n)] = segs;
        }
        if (!n) return 0;
        int sent = sendmmsg(sock_, smsg_.data(), unsigned(n), MSG_DONTWAIT);
        // With sent at 0 the whole batch is credited back and -1 returned. The caller then waits
        // for POLLOUT, and the next batch is built with one datagram a message.
        if (sent < 0 && gso_ && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
            gso_ = false;  // no segmentation here: one datagram a message
            sent = 0;
        }
        if (sent < 0) sent = 0;
        // sendmmsg counts messages, the credit and the numbering count datagrams. If messages of
        // 40 and 24 segments were built and one went, done is 40 and the 24 other sizes return to
        // the credit.
        size_t done = 0;
        for (int i = 0; i < sent; ++i) done += size_t(segCount_[size_t(i)]);
        // What did not go is owed again.
        for (size_t i = done; i < sizes.size(); ++i) credit += sizes[i];
        // Unsent numbers are used again by the next batch; skipping them would look like loss to
        // the receiver.
        seq_ += u32(done);
        return sent < n ? -1 : sent;
    }

    int maxSegs(size_t payload) const {
        if (!gso_) return 1;
        // Keeps a joined message under the UDP limit: a payload of 1472 gives 40 segments, one of
        // 72 would give 833 and is cut to 44, and one above 60000 goes alone. The buffers are
        // sized for 44 too, so both must change together.
        int k = int(60000 / payload);
        return k < 1 ? 1 : k > 44 ? 44 : k;
    }

    void run() {
        std::vector<std::vector<u8>> rbuf(BATCH, std::vector<u8>(MAX_PAYLOAD + 1));
        std::vector<mmsghdr> rmsg(BATCH);
        std::vector<iovec> riov(BATCH);
        std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> rctl(BATCH);
        if (mode_ & 2) {
            int one = 1;
            // The result is not checked: without GRO no size comes with a message, and the receive
            // loop takes it as one datagram.
            setsockopt(sock_, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
        }
        bool sending = mode_ & 1, receiving = mode_ & 2;
        u64 last = nowUs();
        double credit = 0;
        u32 next = pickSize();
        u32 expected = 0;
        bool haveExpected = false;
        bool blocked = false;
        while (!stop_) {
            u64 now = nowUs();
            u64 rate = rate_;
            if (sending) {
                // Credit is in bytes and grows with the time passed: 750 us at 2000000 bytes a
                // second earn 1500, one full packet.
                credit += double(now - last) * double(rate) / 1e6;
                // No bursts after a pause: at most a few milliseconds' worth.
                double cap = double(rate) / 200 + double(maxSize_) * BATCH;
                if (credit > cap) credit = cap;
            }
            last = now;
            if (sending && !blocked && credit >= next) {
                int sent = sendBatch(credit, next);
                if (sent < 0) blocked = true;
            }
            if (receiving) {
                // At most 8 rounds of 64 messages a turn, so heavy incoming traffic cannot hold up
                // the sending or the look at stop_.
                for (int round = 0; round < 8; ++round) {
                    for (int i = 0; i < BATCH; ++i) {
                        riov[i] = {rbuf[i].data(), rbuf[i].size()};
                        // Rebuilt before each call because the kernel overwrites the control
                        // length with what it used.
                        rmsg[i].msg_hdr = msghdr{};
                        rmsg[i].msg_hdr.msg_iov = &riov[i];
                        rmsg[i].msg_hdr.msg_iovlen = 1;
                        rmsg[i].msg_hdr.msg_control = rctl[i].data();
                        rmsg[i].msg_hdr.msg_controllen = rctl[i].size();
                    }
                    int got = recvmmsg(sock_, rmsg.data(), BATCH, MSG_DONTWAIT, nullptr);
                    if (got <= 0) break;
                    u64 bytes = 0;
                    u32 lost = 0;
                    for (int i = 0; i < got; ++i) {
                        size_t len = rmsg[i].msg_len;
                        // Datagrams the kernel joined (GRO) come with their size.
                        size_t seg = len;
                        for (cmsghdr* c = CMSG_FIRSTHDR(&rmsg[i].msg_hdr); c;
                             c = CMSG_NXTHDR(&rmsg[i].msg_hdr, c))
                            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                                int g;
                                memcpy(&g, CMSG_DATA(c), sizeof g);
                                if (g > 0) seg = size_t(g);
                            }
                        // A joined message of 3000 bytes with a size of 1472 is read as 1472, 1472
                        // and 56; only the last part may be shorter.
                        for (size_t off = 0; off < len; off += seg) {
                            size_t n = std::min(seg, len - off);
                            const u8* d = rbuf[i].data() + off;
                            if (n < 8) continue;
                            u32 magic, seq;
                            memcpy(&magic, d, 4);
                            memcpy(&seq, d + 4, 4);
                            if (ntohl(magic) != BWPROBE_MAGIC) continue;
                            seq = ntohl(seq);
                            // The headers are added back so that the count matches the sender's
                            // sizes: a payload of 1472 counts as 1500 over IPv4.
                            bytes += n + header_;
                            // The signed difference keeps the order right when the 32-bit number
                            // wraps. The first datagram only sets the start; later, expecting 3
                            // and getting 5 adds 2 lost and expects 6.
                            if (!haveExpected || i32(seq - expected) >= 0) {
                                if (haveExpected) lost += seq - expected;
                                expected = seq + 1;
                                haveExpected = true;
                            } else if (lost) {
                                --lost;  // a late one, counted as lost before
                            }
                        }
                    }
                    rxBytes_ += bytes;
                    if (lost) {
                        std::lock_guard<std::mutex> g(lostMu_);
                        lost_ += lost;
                    }
                    if (got < BATCH) break;
                }
            }
            // Sleep until the socket is ready or the next datagram is due.
            pollfd p{sock_, 0, 0};
            if (receiving) p.events |= POLLIN;
            long waitUs = 100000;
            if (sending) {
                if (blocked) {
                    p.events |= POLLOUT;
                } else if (credit < next && rate) {
                    // The time until the missing credit is earned: 1000 bytes short at 2000000
                    // bytes a second is 500 us. The 100 ms limit keeps stop_ and rate changes
                    // noticed at very low rates.
                    waitUs = long((next - credit) * 1e6 / double(rate));
                    if (waitUs > 100000) waitUs = 100000;
                } else {
                    waitUs = 0;
                }
            }
            // With sending due at once and nothing to poll for, the loop goes straight on. When
            // receiving too, a zero wait still collects socket errors.
            if (waitUs > 0 || p.events) {
                timespec ts{waitUs / 1000000, (waitUs % 1000000) * 1000};
                int r = ppoll(&p, 1, &ts, nullptr);
                if (r > 0 && (p.revents & POLLOUT)) blocked = false;
                if (r > 0 && (p.revents & POLLERR)) {
                    // A refused datagram (no socket there yet) is read off.
                    int e;
                    socklen_t l = sizeof e;
                    // Reading SO_ERROR clears it; left pending, it would make each later ppoll
                    // return at once.
                    getsockopt(sock_, SOL_SOCKET, SO_ERROR, &e, &l);
                    blocked = false;
                }
            }
        }
    }

    int sock_ = -1;
    // Cleared at the first send the kernel refuses to segment, and not set again for this object.
    bool gso_ = true;
    std::vector<mmsghdr> smsg_ = std::vector<mmsghdr>(BATCH);
    std::vector<iovec> siov_ = std::vector<iovec>(BATCH * 44 * 2);
    std::vector<std::array<u8, 8>> heads_ = std::vector<std::array<u8, 8>>(BATCH * 44);
    std::vector<std::array<char, CMSG_SPACE(sizeof(u16))>> sctl_ =
        std::vector<std::array<char, CMSG_SPACE(sizeof(u16))>>(BATCH);
    std::vector<int> segCount_ = std::vector<int>(BATCH);
    std::vector<u32> sizes_;
    u32 header_ = 28;
    u32 mode_ = 0, minSize_ = 0, maxSize_ = 0;
    std::atomic<u64> rate_{0};
    std::atomic<u64> rxBytes_{0};
    std::mutex lostMu_;
    u32 lost_ = 0;
    // The next number to send, touched only by the traffic thread.
    u32 seq_ = 0;
    u32 seed_ = 1;
    std::vector<u8> fill_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

#endif

}  // namespace

std::unique_ptr<KernelDevice> openBwprobe() {
#ifdef VO_TARGET_DEVICES
    return openKernelDevice("/dev/bwprobe", O_RDWR);
#else
    if (isSandboxed()) {
        std::string text;
        // A positive number in the file is the errno the open fails with; zero, text without a
        // number or no file lets it succeed.
        if (readFile(sysPath("/ram/kdev/bwprobe.open"), text) && atoi(text.c_str()) > 0) {
            errno = atoi(text.c_str());
            return nullptr;
        }
    }
    return std::make_unique<TrafficEngine>();
#endif
}

}  // namespace vo
