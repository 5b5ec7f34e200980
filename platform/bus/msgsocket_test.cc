#include "vo/bus/msgsocket.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vo/bus/ids.h"
#include "vo/core/log.h"
#include "vo/testing/fdmsg.h"

using namespace vo;

// ---- sendmsg interposer: records each call of the code under test and can
// shorten or fail it.  Only active while g_hook.on is set.
namespace {
struct SendCall {
    size_t iovcnt;
    size_t bytes;      // bytes offered
    bool withFd;
    ssize_t result;
};
struct Hook {
    bool on = false;
    int skfd = -1;                // only calls on this socket are hooked
    std::vector<size_t> limits;   // per call: bytes to pass at most (0: no limit)
    int failErrno = 0;            // fail the next call with this errno
    size_t failFrom = 0;          // ... once this many calls were made
    std::vector<SendCall> calls;
    std::vector<ssize_t> reads;   // results of recvmsg calls on skfd
} g_hook;

using SendmsgFn = ssize_t (*)(int, const struct msghdr*, int);
SendmsgFn realSendmsg() {
    static SendmsgFn f = reinterpret_cast<SendmsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
    return f;
}
using RecvmsgFn = ssize_t (*)(int, struct msghdr*, int);
RecvmsgFn realRecvmsg() {
    static RecvmsgFn f = reinterpret_cast<RecvmsgFn>(dlsym(RTLD_NEXT, "recvmsg"));
    return f;
}
}  // namespace

extern "C" ssize_t recvmsg(int fd, struct msghdr* mh, int flags) {
    ssize_t r = realRecvmsg()(fd, mh, flags);
    if (g_hook.on && fd == g_hook.skfd) g_hook.reads.push_back(r);
    return r;
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* mh, int flags) {
    if (!g_hook.on || fd != g_hook.skfd) return realSendmsg()(fd, mh, flags);
    SendCall c{mh->msg_iovlen, 0, mh->msg_controllen > 0, 0};
    for (size_t i = 0; i < mh->msg_iovlen; i++) c.bytes += mh->msg_iov[i].iov_len;
    if (g_hook.failErrno && g_hook.calls.size() >= g_hook.failFrom) {
        errno = g_hook.failErrno;
        g_hook.failErrno = 0;
        c.result = -1;
        g_hook.calls.push_back(c);
        return -1;
    }
    size_t idx = g_hook.calls.size();
    size_t limit = idx < g_hook.limits.size() ? g_hook.limits[idx] : 0;
    ssize_t r;
    if (limit && limit < c.bytes) {
        std::vector<struct iovec> iov;
        size_t left = limit;
        for (size_t i = 0; i < mh->msg_iovlen && left; i++) {
            size_t n = std::min(left, mh->msg_iov[i].iov_len);
            iov.push_back({mh->msg_iov[i].iov_base, n});
            left -= n;
        }
        struct msghdr m2 = *mh;
        m2.msg_iov = iov.data();
        m2.msg_iovlen = iov.size();
        r = realSendmsg()(fd, &m2, flags);
    } else {
        r = realSendmsg()(fd, mh, flags);
    }
    c.result = r;
    g_hook.calls.push_back(c);
    return r;
}

namespace {

std::vector<std::string> g_log;
void captureLog(const LogLine& line) {
    if (line.topic == TOPIC_SOCKET && line.stream == LOG_STDOUT) g_log.push_back(line.text);
    else printLog(line);
}

bool fdOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

bytes pattern(u32 n, u8 seed = 1) {
    bytes b(n);
    for (u32 i = 0; i < n; i++) b[i] = u8(seed + i * 7);
    return b;
}

bytes frame(const bytes& payload) {
    u32 n = u32(payload.size());
    bytes f(4 + size_t(n));
    for (int i = 0; i < 4; i++) f[size_t(i)] = u8(n >> (8 * i));
    if (n) memcpy(f.data() + 4, payload.data(), n);
    return f;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes r;
    for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Writes raw bytes from the peer's end, with an optional descriptor.
void rawSend(int fd, const u8* data, size_t len, int passFd = -1) {
    votest::FdMsg fm(data, len, passFd);
    ASSERT_EQ(realSendmsg()(fd, &fm.mh, MSG_NOSIGNAL), ssize_t(len));
}
void rawSend(int fd, const bytes& b, int passFd = -1) { rawSend(fd, b.data(), b.size(), passFd); }

// Reads whatever arrives on the peer's end (with any descriptors) until
// `want` bytes are in.
struct Received {
    bytes data;
    std::vector<int> fds;
    std::vector<size_t> fdAt;  // bytes received when each fd arrived
    ~Received() {
        for (int f : fds) close(f);
    }
};
void rawRecv(int fd, size_t want, Received& out) {
    while (out.data.size() < want) {
        u8 buf[65536];
        struct iovec iov{buf, std::min(sizeof buf, want - out.data.size())};
        union {
            char b[CMSG_SPACE(sizeof(int) * 4)];
            struct cmsghdr align;
        } ctl;
        struct msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl.b;
        mh.msg_controllen = sizeof ctl.b;
        ssize_t r = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
        ASSERT_GT(r, 0) << strerror(errno);
        out.data.insert(out.data.end(), buf, buf + r);
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; i++) {
                int f;
                memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                out.fds.push_back(f);
                out.fdAt.push_back(out.data.size());
            }
        }
    }
}

// A descriptor whose identity can be checked after a round trip: the write
// end of a pipe; identify() writes through a copy and reads the byte back.
struct Marker {
    int rd = -1, wr = -1;
    Marker() { EXPECT_EQ(pipe2(&rd, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Marker() {
        if (rd >= 0) close(rd);
        if (wr >= 0) close(wr);
    }
    bool identify(int copy) {
        char c = 'x', d = 0;
        if (write(copy, &c, 1) != 1) return false;
        return read(rd, &d, 1) == 1 && d == 'x';
    }
    // Hands the write end away (the receiver owns it now).
    int take() {
        int f = wr;
        wr = -1;
        return f;
    }
};

struct Rec : MessageSocket {
    explicit Rec(ThinRunner* r) : MessageSocket(r) {}
    struct Frame {
        bytes data;
        int fd;
    };
    std::vector<Frame> frames;
    int closes = 0;
    int stopAfter = -1;  // onRx returns false on this frame number (1-based)
    ~Rec() override {
        for (auto& f : frames)
            if (f.fd >= 0) close(f.fd);
    }
    std::string name() const override { return "rec"; }
    bool onRx(MessageBuf* b) override {
        frames.push_back({bytes(b->payload(), b->payload() + b->length), b->releaseFd()});
        MessageBuf::destroy(b);
        return stopAfter < 0 || int(frames.size()) != stopAfter;
    }
    void onClose() override { closes++; }
};

class MsgSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        g_log.clear();
        setLogSink(captureLog);
        sock.attach(sp[0]);
        ASSERT_EQ(sock.skfd, sp[0]);
        g_hook = Hook{};
        g_hook.skfd = sp[0];
    }
    void TearDown() override {
        g_hook.on = false;
        sock.reset();
        if (sp[1] >= 0) close(sp[1]);
        setLogSink(nullptr);
    }
    void readable() { sock.onSocket(sock.skfd, EV_READ); }
    void writable() { sock.onSocket(sock.skfd, EV_WRITE); }
    bool logged(const std::string& s) const {
        return std::find(g_log.begin(), g_log.end(), s) != g_log.end();
    }

    ThinRunner runner;
    int sp[2] = {-1, -1};
    Rec sock{&runner};
};

// ------------------------------------------------------------ receiving

TEST_F(MsgSocketTest, FrameSplitIntoSingleBytesArrivesWholeOnceWithItsFd) {
    Marker m;
    bytes p = pattern(300);
    bytes f = frame(p);
    for (size_t i = 0; i < f.size(); i++) {
        rawSend(sp[1], &f[i], 1, i == 0 ? m.wr : -1);
        readable();
        if (i + 1 < f.size()) {
            ASSERT_TRUE(sock.frames.empty()) << "at byte " << i;
        }
    }
    ASSERT_EQ(sock.frames.size(), 1u);
    EXPECT_EQ(sock.frames[0].data, p);
    ASSERT_GE(sock.frames[0].fd, 0);
    EXPECT_TRUE(m.identify(sock.frames[0].fd));
    EXPECT_FALSE(sock.hasPendingFd());
    EXPECT_EQ(sock.rxBuffered(), 0u);
    EXPECT_TRUE(g_log.empty());
}

// An incomplete frame is kept in a buffer of its own, the rest read
// straight into it; only the first bytes of a frame whose length is not
// known yet stay with the socket.
TEST_F(MsgSocketTest, IncompleteFramesAreKeptInABufferOfTheirOwn) {
    struct Case {
        const char* what;
        u32 lead;       // payload of a complete frame in front (0: none)
        u32 n;          // payload of the frame under test
        u32 firstPart;  // bytes of it in the first write (prefix included)
    } cases[] = {
        {"1020 at the start", 0, 1020, 500},
        {"1021 at the start", 0, 1021, 500},
        {"500 at offset 800", 796, 500, 200},
        {"200 at offset 800", 796, 200, 100},
        {"0xffff", 0, 0xffff, 1024},
        {"prefix cut", 796, 200, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sock.frames.clear();
        bytes lead = c.lead ? frame(pattern(c.lead, 3)) : bytes{};
        bytes p = pattern(c.n, 9);
        bytes f = frame(p);
        bytes first = cat({lead, bytes(f.begin(), f.begin() + c.firstPart)});
        rawSend(sp[1], first);
        readable();
        ASSERT_EQ(sock.frames.size(), c.lead ? 1u : 0u);
        if (c.firstPart >= 4) {
            EXPECT_EQ(sock.bigMissing(), c.n + 4 - c.firstPart);
            EXPECT_EQ(sock.rxBuffered(), 0u);
        } else {
            EXPECT_EQ(sock.bigMissing(), 0u);
            EXPECT_EQ(sock.rxBuffered(), c.firstPart);
        }
        // The rest, in pieces the socket may read in several passes.
        size_t off = c.firstPart;
        while (off < f.size()) {
            size_t n = std::min<size_t>(f.size() - off, 30000);
            rawSend(sp[1], f.data() + off, n);
            off += n;
            readable();
        }
        while (sock.frames.size() < (c.lead ? 2u : 1u) && sock.isOpen()) readable();
        ASSERT_EQ(sock.frames.size(), c.lead ? 2u : 1u);
        EXPECT_EQ(sock.frames.back().data, p);
        EXPECT_EQ(sock.bigMissing(), 0u);
        EXPECT_EQ(sock.rxBuffered(), 0u);
    }
    EXPECT_TRUE(sock.isOpen());
    EXPECT_EQ(sock.closes, 0);
}

TEST_F(MsgSocketTest, TwoFramesInOneReadGiveTheFdToTheSecond) {
    Marker m;
    bytes a = pattern(40, 1), b = pattern(50, 2);
    rawSend(sp[1], cat({frame(a), frame(b)}), m.wr);
    readable();
    ASSERT_EQ(sock.frames.size(), 2u);
    EXPECT_EQ(sock.frames[0].data, a);
    EXPECT_EQ(sock.frames[0].fd, -1);
    EXPECT_EQ(sock.frames[1].data, b);
    ASSERT_GE(sock.frames[1].fd, 0);
    EXPECT_TRUE(m.identify(sock.frames[1].fd));
}

TEST_F(MsgSocketTest, FdWithAnIncompleteFrameWaitsForIt) {
    Marker m;
    bytes a = pattern(40, 1), b = pattern(60, 2);
    bytes fb = frame(b);
    // A complete frame and the start of the next, with the descriptor.
    rawSend(sp[1], cat({frame(a), bytes(fb.begin(), fb.begin() + 20)}), m.wr);
    readable();
    ASSERT_EQ(sock.frames.size(), 1u);
    EXPECT_EQ(sock.frames[0].fd, -1);
    EXPECT_TRUE(sock.hasPendingFd());
    rawSend(sp[1], bytes(fb.begin() + 20, fb.end()));
    readable();
    ASSERT_EQ(sock.frames.size(), 2u);
    EXPECT_EQ(sock.frames[1].data, b);
    EXPECT_TRUE(m.identify(sock.frames[1].fd));
}

TEST_F(MsgSocketTest, SecondFdForOneFrameIsClosedAndTheFirstKept) {
    Marker m1, m2;
    int second = m2.wr;
    bytes p = pattern(100);
    bytes f = frame(p);
    rawSend(sp[1], bytes(f.begin(), f.begin() + 10), m1.wr);
    readable();
    rawSend(sp[1], bytes(f.begin() + 10, f.end()), second);
    readable();
    ASSERT_EQ(sock.frames.size(), 1u);
    EXPECT_TRUE(logged("WARNING: received double fd"));
    EXPECT_TRUE(m1.identify(sock.frames[0].fd));
    // Our own copy of the second is the only one left: its read end sees
    // end of file once we close it.
    close(m2.take());
    char c;
    EXPECT_EQ(read(m2.rd, &c, 1), 0);
}

TEST_F(MsgSocketTest, BigMessageKeepsTheFdItBeganWith) {
    Marker m1, m2, m3;
    bytes p = pattern(3000);
    bytes f = frame(p);
    // Two bytes of prefix with fd 1 (pending), then more with fd 2 (double,
    // big message), then the rest with fd 3 (arrives during the big message).
    rawSend(sp[1], bytes(f.begin(), f.begin() + 2), m1.wr);
    readable();
    EXPECT_TRUE(sock.hasPendingFd());
    rawSend(sp[1], bytes(f.begin() + 2, f.begin() + 1000), m2.wr);
    readable();
    EXPECT_TRUE(logged("WARNING: received double fd big msg"));
    EXPECT_GT(sock.bigMissing(), 0u);
    rawSend(sp[1], bytes(f.begin() + 1000, f.end()), m3.wr);
    readable();
    ASSERT_EQ(sock.frames.size(), 1u);
    EXPECT_EQ(sock.frames[0].data, p);
    EXPECT_TRUE(m1.identify(sock.frames[0].fd));
    char c;
    close(m2.take());
    close(m3.take());
    EXPECT_EQ(read(m2.rd, &c, 1), 0);
    EXPECT_EQ(read(m3.rd, &c, 1), 0);
}

TEST_F(MsgSocketTest, FrameLengthLimit) {
    // 0xffff passed in the size table above; one more closes.
    Marker m;
    rawSend(sp[1], bytes{0x00, 0x00, 0x01, 0x00, 'M', '2'}, m.wr);
    readable();
    EXPECT_TRUE(logged("Bad message header"));
    EXPECT_FALSE(sock.isOpen());
    EXPECT_EQ(sock.closes, 1);
    EXPECT_TRUE(sock.frames.empty());
    char c;
    close(m.take());
    EXPECT_EQ(read(m.rd, &c, 1), 0) << "the descriptor of the bad read must be closed";
}

TEST_F(MsgSocketTest, HangupDeliversEveryUnreadFrameBeforeClosing) {
    bytes all;
    for (int i = 0; i < 6; i++) all = cat({all, frame(pattern(600, u8(i)))});
    all = cat({all, frame(pattern(5000, 77))});
    rawSend(sp[1], all);
    close(sp[1]);
    sp[1] = -1;
    sock.onSocket(sock.skfd, EV_READ | EV_HUP);
    ASSERT_EQ(sock.frames.size(), 7u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(sock.frames[i].data, pattern(600, u8(i)));
    EXPECT_EQ(sock.frames[6].data, pattern(5000, 77));
    EXPECT_TRUE(logged("read failed (EOF)"));
    EXPECT_EQ(sock.closes, 1);
    EXPECT_FALSE(sock.isOpen());
}

TEST_F(MsgSocketTest, FalseFromOnRxClosesAndStopsTheRead) {
    sock.stopAfter = 2;
    rawSend(sp[1], cat({frame(pattern(10)), frame(pattern(11)), frame(pattern(12))}));
    readable();
    EXPECT_EQ(sock.frames.size(), 2u);
    EXPECT_EQ(sock.closes, 1);
    EXPECT_FALSE(sock.isOpen());
}

// A socket destroyed from inside its own onRx is not touched afterwards
// (ASan build shows it).
TEST(MsgSocket, DestroyedFromOnRx) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    ThinRunner runner;
    struct Self : MessageSocket {
        using MessageSocket::MessageSocket;
        Self** owner = nullptr;
        int n = 0;
        bool onRx(MessageBuf* b) override {
            MessageBuf::destroy(b);
            ++n;
            Self** o = owner;
            delete this;
            *o = nullptr;
            return true;
        }
    };
    Self* s = new Self(&runner);
    s->owner = &s;
    s->attach(sp[0]);
    rawSend(sp[1], cat({frame(pattern(10)), frame(pattern(11))}));
    s->onSocket(sp[0], EV_READ | EV_HUP);
    EXPECT_EQ(s, nullptr);
    close(sp[1]);
}

// ------------------------------------------------------------ sending

TEST_F(MsgSocketTest, QueueSetsWritableAndSendsInOneBatch) {
    g_hook.on = true;
    for (int i = 0; i < 3; i++) ASSERT_TRUE(sock.send(MessageBuf::fromBytes(pattern(20 + i).data(), 20 + i)));
    EXPECT_EQ(sock.sk_flags, u32(EV_READ | EV_WRITE));
    EXPECT_EQ(sock.txQueueSize(), 3u);
    EXPECT_EQ(sock.txQueueBytes(), 24u + 25u + 26u);
    writable();
    ASSERT_EQ(g_hook.calls.size(), 1u);
    EXPECT_EQ(g_hook.calls[0].iovcnt, 3u);
    EXPECT_EQ(sock.sk_flags, u32(EV_READ));
    EXPECT_EQ(sock.txQueueSize(), 0u);
    EXPECT_EQ(sock.txQueueBytes(), 0u);
    Received r;
    rawRecv(sp[1], 75, r);
    EXPECT_EQ(r.data, cat({frame(pattern(20)), frame(pattern(21)), frame(pattern(22))}));
}

TEST_F(MsgSocketTest, BatchesHoldAtMost1024Frames) {
    g_hook.on = true;
    for (int i = 0; i < 1500; i++) sock.send(MessageBuf::fromBytes(pattern(8, u8(i)).data(), 8));
    writable();
    ASSERT_EQ(g_hook.calls.size(), 2u);
    EXPECT_EQ(g_hook.calls[0].iovcnt, 1024u);
    EXPECT_EQ(g_hook.calls[1].iovcnt, 476u);
    Received r;
    rawRecv(sp[1], 1500 * 12, r);
    EXPECT_EQ(bytes(r.data.end() - 12, r.data.end()), frame(pattern(8, u8(1499))));
}

TEST_F(MsgSocketTest, FdFrameBehindPlainFramesGoesInASendmsgOfItsOwn) {
    Marker m;
    g_hook.on = true;
    sock.send(MessageBuf::fromBytes(pattern(10, 1).data(), 10));
    sock.send(MessageBuf::fromBytes(pattern(10, 2).data(), 10));
    sock.send(MessageBuf::fromBytes(pattern(30, 3).data(), 30, m.take()));
    sock.send(MessageBuf::fromBytes(pattern(10, 4).data(), 10));
    writable();
    ASSERT_EQ(g_hook.calls.size(), 3u);
    EXPECT_EQ(g_hook.calls[0].iovcnt, 2u);
    EXPECT_FALSE(g_hook.calls[0].withFd);
    EXPECT_EQ(g_hook.calls[1].iovcnt, 1u);
    EXPECT_TRUE(g_hook.calls[1].withFd);
    EXPECT_EQ(g_hook.calls[1].bytes, 34u);
    EXPECT_EQ(g_hook.calls[2].iovcnt, 1u);
    EXPECT_FALSE(g_hook.calls[2].withFd);
    Received r;
    rawRecv(sp[1], 14 + 14 + 34 + 14, r);
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(r.fdAt[0], 28u + 34u) << "the fd rides with the frame's bytes";
    EXPECT_TRUE(m.identify(r.fds[0]));
}

TEST_F(MsgSocketTest, PartialWriteOfAnFdFrameClosesOurCopyAtOnce) {
    Marker m;
    int fd = m.take();
    g_hook.on = true;
    g_hook.limits = {10};
    bytes p = pattern(100);
    sock.send(MessageBuf::fromBytes(p.data(), 100, fd));
    writable();
    // The first call took 10 bytes and the descriptor; the rest went out
    // in a second call without it.
    ASSERT_EQ(g_hook.calls.size(), 2u);
    EXPECT_TRUE(g_hook.calls[0].withFd);
    EXPECT_EQ(g_hook.calls[0].result, 10);
    EXPECT_FALSE(g_hook.calls[1].withFd);
    EXPECT_EQ(g_hook.calls[1].bytes, 94u);
    EXPECT_FALSE(fdOpen(fd));
    Received r;
    rawRecv(sp[1], 104, r);
    EXPECT_EQ(r.data, frame(p));
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(r.fdAt[0], 10u);
    EXPECT_TRUE(m.identify(r.fds[0]));
}

TEST_F(MsgSocketTest, PartialWritesResumeWhereTheyStopped) {
    g_hook.on = true;
    g_hook.limits = {7, 1, 20};
    bytes a = pattern(10, 1), b = pattern(10, 2), c = pattern(10, 3);
    for (auto* p : {&a, &b, &c}) sock.send(MessageBuf::fromBytes(p->data(), 10));
    writable();
    Received r;
    rawRecv(sp[1], 42, r);
    EXPECT_EQ(r.data, cat({frame(a), frame(b), frame(c)}));
    EXPECT_EQ(g_hook.calls.size(), 4u);
    EXPECT_EQ(g_hook.calls[1].iovcnt, 3u);  // rest of a, b, c
    EXPECT_EQ(g_hook.calls[3].iovcnt, 1u);  // rest of c
}

// Frames written into the contiguous block keep their place among frames
// queued as buffers (one with a descriptor among them), go out as one
// gather element per run, and are counted until their last byte has left,
// however the socket cuts the writes.
TEST_F(MsgSocketTest, FramesQueuedInTheBlockKeepTheirPlaceAmongBuffers) {
    Marker m;
    int small = 4096;
    setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<bytes> ps;
    for (int i = 0; i < 8; i++) ps.push_back(pattern(1500 + 100 * i, u8(i)));
    const size_t held = MessageBuf::bytesInUse();
    auto block = [&](int i) { std::memcpy(sock.queueFrame(u32(ps[i].size())), ps[i].data(), ps[i].size()); };
    for (int i = 0; i < 3; i++) block(i);
    sock.send(MessageBuf::fromBytes(ps[3].data(), u32(ps[3].size()), m.take()));
    sock.send(MessageBuf::fromBytes(ps[4].data(), u32(ps[4].size())));
    for (int i = 5; i < 8; i++) block(i);
    bytes want;
    size_t total = 0;
    std::vector<size_t> ends;  // where each frame ends in the stream
    for (const bytes& p : ps) {
        want = cat({want, frame(p)});
        total += p.size() + 4;
        ends.push_back(total);
    }
    EXPECT_EQ(sock.txQueueSize(), 8u);
    EXPECT_EQ(sock.txQueueBytes(), total);
    EXPECT_EQ(sock.txQueueFds(), 1u);
    g_hook.on = true;
    Received r;
    while (sock.txQueueSize() > 0) {
        writable();
        // Every frame not yet sent whole is still counted.
        const size_t sent = total - sock.txQueueBytes();
        size_t left = 0;
        for (size_t e : ends) left += e > sent ? 1 : 0;
        EXPECT_EQ(sock.txQueueSize(), left);
        rawRecv(sp[1], sent, r);
    }
    EXPECT_EQ(r.data, want);
    ASSERT_EQ(r.fds.size(), 1u);
    // Its frame went alone with it: the read that brought it ends there.
    EXPECT_EQ(r.fdAt[0], ends[3]);
    EXPECT_TRUE(m.identify(r.fds[0]));
    EXPECT_EQ(sock.txQueueBytes(), 0u);
    EXPECT_EQ(sock.sk_flags, u32(EV_READ));
    // Emptied, the socket holds no block (an idle connection costs none).
    EXPECT_EQ(MessageBuf::bytesInUse(), held);
    // The first write gathered the three block frames in front as one
    // element and stopped before the frame with the descriptor.
    ASSERT_FALSE(g_hook.calls.empty());
    EXPECT_EQ(g_hook.calls[0].iovcnt, 1u);
    EXPECT_FALSE(g_hook.calls[0].withFd);
}

// The copies of a fan-out share the bytes behind their own leading fields:
// each goes out as its head and the shared tail, and writes cut anywhere
// (prefix, head, tail, between frames) resume where they stopped.
TEST_F(MsgSocketTest, FramesSharingATailGoOutWholeWhateverTheWriteSizes) {
    const bytes tailBytes = pattern(300, 9);
    FrameTail tail = FrameTail::copyOf(tailBytes.data(), u32(tailBytes.size()));
    bytes h1 = pattern(10, 1), h2 = pattern(12, 2), h3 = pattern(8, 3), plain = pattern(20, 4);
    g_hook.on = true;
    g_hook.limits = {5, 12, 300, 7, 1, 330, 2};
    sock.send(MessageBuf::withTail(h1.data(), u32(h1.size()), tail));
    sock.send(MessageBuf::fromBytes(plain.data(), u32(plain.size())));
    sock.send(MessageBuf::withTail(h2.data(), u32(h2.size()), tail));
    sock.send(MessageBuf::withTail(h3.data(), u32(h3.size()), tail));
    EXPECT_EQ(sock.txQueueBytes(), 4 * 4 + 10 + 20 + 12 + 8 + 3 * 300u);
    writable();
    auto whole = [&](const bytes& h) { return frame(cat({h, tailBytes})); };
    Received r;
    bytes want = cat({whole(h1), frame(plain), whole(h2), whole(h3)});
    rawRecv(sp[1], want.size(), r);
    EXPECT_EQ(r.data, want);
    EXPECT_EQ(g_hook.calls[0].iovcnt, 7u);  // two elements for each shared frame
    EXPECT_EQ(sock.txQueueSize(), 0u);
}

// A frame that needs two gather elements never splits the batch limit.
TEST_F(MsgSocketTest, SharedFrameBehindAFullBatchGoesInTheNext) {
    bytes tb = pattern(40, 5);
    FrameTail tail = FrameTail::copyOf(tb.data(), u32(tb.size()));
    g_hook.on = true;
    for (u32 i = 0; i < MessageSocket::MAX_BATCH - 1; i++)
        sock.send(MessageBuf::fromBytes(pattern(8, u8(i)).data(), 8));
    bytes h = pattern(6, 7);
    sock.send(MessageBuf::withTail(h.data(), u32(h.size()), tail));
    writable();
    ASSERT_EQ(g_hook.calls.size(), 2u);
    EXPECT_EQ(g_hook.calls[0].iovcnt, MessageSocket::MAX_BATCH - 1);
    EXPECT_EQ(g_hook.calls[1].iovcnt, 2u);
    Received r;
    rawRecv(sp[1], (MessageSocket::MAX_BATCH - 1) * 12 + 4 + 46, r);
    EXPECT_EQ(bytes(r.data.end() - 50, r.data.end()), frame(cat({h, tb})));
}

// Frames that carry descriptors are counted while they are queued.
TEST_F(MsgSocketTest, QueuedDescriptorsAreCounted) {
    Marker a, b;
    g_hook.on = true;
    g_hook.failErrno = EAGAIN;
    sock.send(MessageBuf::fromBytes(pattern(10).data(), 10, a.take()));
    sock.send(MessageBuf::fromBytes(pattern(10).data(), 10));
    sock.send(MessageBuf::fromBytes(pattern(10).data(), 10, b.take()));
    writable();  // the socket takes nothing yet
    EXPECT_EQ(sock.txQueueFds(), 2u);
    g_hook.limits = {0, 0, 0, 0};
    writable();
    EXPECT_EQ(sock.txQueueSize(), 0u);
    EXPECT_EQ(sock.txQueueFds(), 0u);
    Received r;
    rawRecv(sp[1], 42, r);
    EXPECT_EQ(r.fds.size(), 2u);
}

TEST_F(MsgSocketTest, FullSocketKeepsTheQueueAndWritableInterest) {
    int big = 256 * 1024;
    setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    bytes p = pattern(60000);
    int n = 0;
    while (n < 400) {
        sock.send(MessageBuf::fromBytes(p.data(), u32(p.size())));
        n++;
        writable();
        if (sock.txQueueSize() > 0) break;
    }
    ASSERT_GT(sock.txQueueSize(), 0u) << "socket never filled";
    EXPECT_EQ(sock.sk_flags, u32(EV_READ | EV_WRITE));
    EXPECT_TRUE(sock.isOpen());
    // Drain the peer while writing: every frame arrives intact and in order.
    Received r;
    size_t want = size_t(n) * (p.size() + 4);
    while (r.data.size() < want) {
        writable();
        rawRecv(sp[1], std::min(want, r.data.size() + 100000), r);
    }
    EXPECT_EQ(sock.txQueueSize(), 0u);
    EXPECT_EQ(sock.sk_flags, u32(EV_READ));
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(std::equal(p.begin(), p.end(), r.data.begin() + i * (p.size() + 4) + 4)) << i;
}

TEST_F(MsgSocketTest, WriteErrorLogsResetsAndCloses) {
    g_hook.on = true;
    g_hook.failErrno = ECONNRESET;
    Marker m;
    int fd = m.take();
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5));
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5));
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5, fd));
    writable();
    EXPECT_TRUE(logged("write failed " + std::to_string(ECONNRESET) + ", iovcnt 2")) << (g_log.empty() ? "" : g_log[0]);
    EXPECT_EQ(sock.closes, 1);
    EXPECT_FALSE(sock.isOpen());
    EXPECT_FALSE(fdOpen(fd)) << "queued descriptors are closed by the reset";
}

// A connection that fails hands what never left to onClosing(): every
// frame of which no byte was written, in order, block and buffer frames
// alike, the descriptor with its frame; the frame under way is not among
// them.
TEST_F(MsgSocketTest, FramesThatNeverLeftAreHandedOnWhenTheConnectionFails) {
    struct Keeper : Rec {
        using Rec::Rec;
        std::vector<MessageBuf*> kept;
        void onClosing() override { kept = takeUnsent(); }
    } keeper{&runner};
    sock.reset();  // closes sp[0]
    close(sp[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keeper.attach(sp[0]);
    Marker m;
    std::vector<bytes> ps;
    for (int i = 0; i < 6; i++) ps.push_back(pattern(1500 + 100 * i, u8(i)));
    auto block = [&](int i) { std::memcpy(keeper.queueFrame(u32(ps[i].size())), ps[i].data(), ps[i].size()); };
    block(0);
    block(1);
    keeper.send(MessageBuf::fromBytes(ps[2].data(), u32(ps[2].size())));
    keeper.send(MessageBuf::fromBytes(ps[3].data(), u32(ps[3].size()), m.take()));
    block(4);
    keeper.send(MessageBuf::fromBytes(ps[5].data(), u32(ps[5].size())));
    size_t total = 0;
    std::vector<size_t> starts;
    for (const bytes& p : ps) {
        starts.push_back(total);
        total += p.size() + 4;
    }
    // The first write stops inside frame 1, the next one fails.
    const size_t sent = starts[1] + 100;
    g_hook.on = true;
    g_hook.skfd = keeper.skfd;
    g_hook.limits = {sent};
    g_hook.failErrno = EPIPE;
    g_hook.failFrom = 1;
    keeper.onSocket(keeper.skfd, EV_WRITE);
    EXPECT_EQ(keeper.closes, 1);
    std::vector<size_t> want;
    for (size_t i = 0; i < ps.size(); i++)
        if (starts[i] >= sent) want.push_back(i);
    ASSERT_EQ(keeper.kept.size(), want.size()) << "sent " << sent;
    for (size_t k = 0; k < want.size(); k++) {
        MessageBuf* b = keeper.kept[k];
        EXPECT_EQ(bytes(b->payload(), b->payload() + b->length), ps[want[k]]) << "frame " << want[k];
        if (want[k] == 3) EXPECT_TRUE(b->fd >= 0 && m.identify(b->fd));
        else EXPECT_EQ(b->fd, -1);
        MessageBuf::destroy(b);
    }
}

TEST_F(MsgSocketTest, WriteToAVanishedPeerIsEpipeNotASignal) {
    close(sp[1]);
    sp[1] = -1;
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5));
    writable();
    EXPECT_TRUE(logged("write failed " + std::to_string(EPIPE) + ", iovcnt 1"));
    EXPECT_EQ(sock.closes, 1);
}

// ------------------------------------------------------------ the end-of-pass flush

// Frames queued during a pass leave at its end, after every before-sleep
// hook, in one sendmsg and in queue order, without asking the runner to
// watch for writable.
TEST_F(MsgSocketTest, FramesQueuedDuringAPassLeaveInOneWriteAfterEveryHook) {
    g_hook.on = true;
    std::vector<std::string> order;
    bool active = true;
    runner.addBeforeSleep([&] {
        if (!active) return;
        order.push_back("hook 1");
        sock.send(MessageBuf::fromBytes(pattern(10, 1).data(), 10));
        sock.send(MessageBuf::fromBytes(pattern(10, 2).data(), 10));
        EXPECT_TRUE(g_hook.calls.empty()) << "nothing is written from inside a hook";
    });
    runner.addBeforeSleep([&] {
        if (!active) return;
        order.push_back("hook 2");
        sock.send(MessageBuf::fromBytes(pattern(10, 3).data(), 10));
        EXPECT_EQ(sock.sk_flags, u32(EV_READ | EV_WRITE));
    });
    runner.runOnce(0);
    EXPECT_EQ(order, (std::vector<std::string>{"hook 1", "hook 2"}));
    ASSERT_EQ(g_hook.calls.size(), 1u);
    EXPECT_EQ(g_hook.calls[0].iovcnt, 3u);
    EXPECT_EQ(sock.txQueueSize(), 0u);
    EXPECT_EQ(sock.sk_flags, u32(EV_READ));
    Received r;
    rawRecv(sp[1], 42, r);
    EXPECT_EQ(r.data, cat({frame(pattern(10, 1)), frame(pattern(10, 2)), frame(pattern(10, 3))}));
    // A pass with nothing queued writes nothing.
    active = false;
    g_hook.calls.clear();
    runner.runOnce(0);
    EXPECT_TRUE(g_hook.calls.empty());
}

// What the socket does not take waits for writable and goes out, in order,
// from the runner's readiness reports.
TEST_F(MsgSocketTest, FlushLeavesTheRestToWritableReadiness) {
    int small = 4096;
    setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    bytes p = pattern(3000);
    const int n = 200;
    for (int i = 0; i < n; i++) sock.send(MessageBuf::fromBytes(p.data(), u32(p.size())));
    runner.runOnce(0);
    ASSERT_GT(sock.txQueueSize(), 0u) << "the socket took everything";
    EXPECT_EQ(sock.sk_flags, u32(EV_READ | EV_WRITE));
    Received r;
    size_t want = size_t(n) * (p.size() + 4);
    for (int i = 0; i < 10000 && r.data.size() < want; i++) {
        runner.runOnce(10);
        int avail = 0;
        ioctl(sp[1], FIONREAD, &avail);
        if (avail) rawRecv(sp[1], r.data.size() + size_t(avail), r);
    }
    ASSERT_EQ(r.data.size(), want);
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(std::equal(p.begin(), p.end(), r.data.begin() + i * (p.size() + 4) + 4)) << i;
    EXPECT_EQ(sock.txQueueSize(), 0u);
    EXPECT_EQ(sock.sk_flags, u32(EV_READ));
}

// A write error met by the flush is reported from the next pass: the flush
// itself never runs close handling.
TEST_F(MsgSocketTest, WriteErrorInTheFlushIsReportedFromTheNextPass) {
    g_hook.on = true;
    g_hook.failErrno = ECONNRESET;
    Marker m;
    int fd = m.take();
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5));
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5, fd));
    runner.runOnce(0);
    ASSERT_EQ(g_hook.calls.size(), 1u);
    EXPECT_EQ(sock.closes, 0);
    EXPECT_TRUE(sock.isOpen());
    EXPECT_TRUE(g_log.empty());
    runner.runOnce(0);
    EXPECT_TRUE(logged("write failed " + std::to_string(ECONNRESET) + ", iovcnt 1"));
    EXPECT_EQ(sock.closes, 1);
    EXPECT_FALSE(sock.isOpen());
    EXPECT_FALSE(fdOpen(fd));
    runner.runOnce(0);
    EXPECT_EQ(sock.closes, 1);
    EXPECT_EQ(g_log.size(), 1u);
}

// A socket reset or destroyed with a flush pending is not touched by it.
TEST_F(MsgSocketTest, ResetOrDestroyedSocketIsNotFlushed) {
    g_hook.on = true;
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5));
    sock.reset();
    int p2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p2), 0);
    {
        MessageSocket gone(&runner);
        gone.attach(p2[0]);
        gone.send(MessageBuf::fromBytes(pattern(5).data(), 5));
    }
    runner.runOnce(0);
    EXPECT_TRUE(g_hook.calls.empty());
    close(p2[1]);
}

// ------------------------------------------------------------ reading on

// A stream of small frames is read in one readiness report, one read per
// buffer's worth (the frame straddling the buffer's end is finished by the
// read that also fills the buffer again).
TEST_F(MsgSocketTest, AStreamOfSmallFramesCostsOneReadPerBuffer) {
    bytes all;
    const int n = 150;
    for (int i = 0; i < n; i++) all = cat({all, frame(pattern(63, u8(i)))});
    rawSend(sp[1], all);
    g_hook.on = true;
    readable();
    ASSERT_EQ(sock.frames.size(), size_t(n));
    for (int i = 0; i < n; i++) ASSERT_EQ(sock.frames[i].data, pattern(63, u8(i))) << i;
    // 10050 bytes: ten reads of a buffer's worth and a short last one.
    EXPECT_LE(g_hook.reads.size(), all.size() / MessageSocket::RXBUF_SIZE + 2);
    EXPECT_EQ(sock.rxBuffered(), 0u);
    EXPECT_EQ(sock.bigMissing(), 0u);
}

// A peer with more waiting than one report may read is served in several
// reports (the others get their turn between them); nothing is lost.
TEST_F(MsgSocketTest, OneReadinessReportReadsABoundedAmount) {
    int big = 1024 * 1024;
    setsockopt(sp[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    bytes all;
    // More than MAX_READ_PASSES reads of the shared buffer can take.
    const int n = 3 * MessageSocket::MAX_READ_PASSES * MessageSocket::RXBUF_SIZE / 64 / 2;
    for (int i = 0; i < n; i++) all = cat({all, frame(pattern(60, u8(i)))});
    rawSend(sp[1], all);
    g_hook.on = true;
    readable();
    EXPECT_EQ(g_hook.reads.size(), size_t(MessageSocket::MAX_READ_PASSES));
    EXPECT_LT(sock.frames.size(), size_t(n));
    for (int i = 0; i < 200 && sock.frames.size() < size_t(n); i++) readable();
    ASSERT_EQ(sock.frames.size(), size_t(n));
    for (int i = 0; i < n; i++) ASSERT_EQ(sock.frames[i].data, pattern(60, u8(i))) << i;
}

// The read that finishes a big message may bring the frames behind it: a
// descriptor that came with those belongs to the frame that ends the read,
// not to the big message.
TEST_F(MsgSocketTest, DescriptorBehindABigMessageGoesWithItsOwnFrame) {
    Marker m;
    bytes lead = frame(pattern(900, 1));
    bytes x = frame(pattern(400, 2));
    bytes y = frame(pattern(30, 3));
    size_t cut = 1024 - lead.size();  // the first read fills the buffer
    rawSend(sp[1], cat({lead, bytes(x.begin(), x.begin() + cut)}));
    rawSend(sp[1], bytes(x.begin() + cut, x.end()));
    rawSend(sp[1], y, m.wr);
    readable();
    ASSERT_EQ(sock.frames.size(), 3u);
    EXPECT_EQ(sock.frames[1].data, pattern(400, 2));
    EXPECT_EQ(sock.frames[1].fd, -1);
    EXPECT_EQ(sock.frames[2].data, pattern(30, 3));
    ASSERT_GE(sock.frames[2].fd, 0);
    EXPECT_TRUE(m.identify(sock.frames[2].fd));
    EXPECT_TRUE(g_log.empty());
}

TEST_F(MsgSocketTest, SendOnAResetSocketDestroysTheBufferAndItsFd) {
    sock.reset();
    EXPECT_EQ(sock.skfd, -1);
    Marker m;
    int fd = m.take();
    EXPECT_FALSE(sock.send(MessageBuf::fromBytes(pattern(5).data(), 5, fd)));
    EXPECT_FALSE(fdOpen(fd));
    EXPECT_EQ(sock.closes, 0);
}

TEST_F(MsgSocketTest, ResetClosesEverythingItHolds) {
    Marker q, pend, big;
    int qfd = q.take();
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5, qfd));
    bytes f = frame(pattern(50));
    int pfd = pend.take();
    rawSend(sp[1], bytes(f.begin(), f.begin() + 10), pfd);
    close(pfd);  // the socket holds the only copy now
    readable();
    ASSERT_TRUE(sock.hasPendingFd());
    sock.reset();
    EXPECT_FALSE(fdOpen(qfd));
    char c;
    EXPECT_EQ(read(pend.rd, &c, 1), 0);
    // Reusable: attach again and receive a big message with an fd, then reset.
    int sp2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp2), 0);
    sock.attach(sp2[0]);
    bytes g = frame(pattern(4000));
    int bfd = big.take();
    rawSend(sp2[1], bytes(g.begin(), g.begin() + 2000), bfd);
    close(bfd);
    sock.onSocket(sp2[0], EV_READ);
    EXPECT_GT(sock.bigMissing(), 0u);
    sock.reset();
    EXPECT_EQ(read(big.rd, &c, 1), 0);
    close(sp2[1]);
    EXPECT_EQ(sock.closes, 0);
}

TEST_F(MsgSocketTest, OverLongBufferIsNeverWritten) {
    MessageBuf* b = MessageBuf::create(0x10000);
    memset(b->payload(), 0, 0x10000);
    EXPECT_TRUE(sock.send(b));
    EXPECT_EQ(sock.txQueueSize(), 0u);
    EXPECT_TRUE(sock.isOpen());
    EXPECT_EQ(g_log.size(), 1u);
}

TEST_F(MsgSocketTest, DumpXml) {
    sock.send(MessageBuf::fromBytes(pattern(5).data(), 5));
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    sock.dumpXml(f, 2);
    fclose(f);
    char want[256];
    snprintf(want, sizeof want, "  <MessageSocket skfd=\"%d\" sk_flags=\"5\"\n    <tx_queue size=\"1\">\n  </MessageSocket>\n", sp[0]);
    EXPECT_EQ(std::string(text, len), want);
    free(text);
}

TEST_F(MsgSocketTest, AttachFailureStaysClosed) {
    sock.attach(-1);
    EXPECT_TRUE(logged("fcntl on socket failed"));
    EXPECT_FALSE(sock.isOpen());
}

TEST_F(MsgSocketTest, RunsFromTheRunnerBothWays) {
    // Through the real loop: our socket echoes each frame back.
    struct Echo : MessageSocket {
        using MessageSocket::MessageSocket;
        bool onRx(MessageBuf* b) override { return send(b); }
    };
    int p2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p2), 0);
    Echo e(&runner);
    e.attach(p2[0]);
    EXPECT_TRUE(fcntl(p2[0], F_GETFD) & FD_CLOEXEC);
    Marker m;
    bytes msgs = cat({frame(pattern(100, 1)), frame(pattern(2000, 2))});
    rawSend(p2[1], msgs, m.wr);
    Received r;
    for (int i = 0; i < 20 && r.data.size() < msgs.size(); i++) {
        runner.runOnce(50);
        int avail = 0;
        ioctl(p2[1], FIONREAD, &avail);
        if (avail) rawRecv(p2[1], r.data.size() + size_t(avail), r);
    }
    EXPECT_EQ(r.data, msgs);
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_TRUE(m.identify(r.fds[0]));
    close(p2[1]);
}

// ------------------------------------------------------------ MessageBuf

TEST(MessageBuf, FromMessageAndBackCarryTheDescriptor) {
    Marker mk;
    message m;
    m.insert_vector<u32>(SYS_TO, {5, 1});
    m.insert_vector<u32>(SYS_FROM, {9});
    m.insert<std::string>(4, "hello");
    m.insert<u32>(SYS_FD, u32(mk.wr));
    MessageBuf* b = MessageBuf::fromMessage(m);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->fd, mk.wr);
    EXPECT_EQ(b->length, m.max_length());
    EXPECT_EQ(bytes(b->payload(), b->payload() + b->length), m.flatten());
    int dup = fcntl(mk.take(), F_DUPFD_CLOEXEC, 100);  // as if received elsewhere
    MessageBuf::destroy(b);                            // closes the original
    // Back: SYS_FD names the buffer's descriptor, which passes to the caller.
    MessageBuf* c = MessageBuf::fromBytes(m.flatten().data(), u32(m.max_length()), dup);
    message out;
    ASSERT_TRUE(MessageBuf::toMessage(c, out));
    EXPECT_EQ(out.get<u32>(SYS_FD), u32(dup));
    EXPECT_TRUE(mk.identify(dup));
    close(dup);
    // No descriptor: the key is removed.
    message out2;
    ASSERT_TRUE(MessageBuf::toMessage(MessageBuf::fromBytes(m.flatten().data(), u32(m.max_length())), out2));
    EXPECT_FALSE(out2.has<u32>(SYS_FD));
    EXPECT_EQ(out2.getVector<u32>(SYS_TO), (std::vector<u32>{5, 1}));
}

TEST(MessageBuf, RefusedPayloadClosesTheDescriptor) {
    Marker mk;
    int fd = mk.take();
    const u8 junk[] = {'X', 'Y', 1, 2};
    message out;
    EXPECT_FALSE(MessageBuf::toMessage(MessageBuf::fromBytes(junk, 4, fd), out));
    EXPECT_FALSE(fdOpen(fd));
}

TEST(MessageBuf, OverLongMessageMakesNoBuffer) {
    message m;
    m.insert<bytes>(4, bytes(0xffff, 1));
    EXPECT_EQ(MessageBuf::fromMessage(m), nullptr);
}

namespace {
bytes le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
bytes arr(u32 tid, std::vector<u32> ids, int count = -1) {
    u32 n = count < 0 ? u32(ids.size()) : u32(count);
    bytes b = cat({le32(tid), {u8(n), u8(n >> 8)}});
    for (u32 i : ids) b = cat({b, le32(i)});
    return b;
}
const bytes M2{'M', '2'};
}  // namespace

TEST(MessageBuf, PeekAcceptsOnlyTheFastPathLayout) {
    bytes kindField = cat({le32(u32_id(SYS_KIND)), le32(1)});
    struct Case {
        const char* what;
        bytes payload;
        bool valid;
        u32 dst;
    } cases[] = {
        {"to, from", cat({M2, arr(TID_SYS_TO, {5, 2}), arr(TID_SYS_FROM, {9})}), true, 5},
        {"to, empty from, more", cat({M2, arr(TID_SYS_TO, {7}), arr(TID_SYS_FROM, {}), kindField}), true, 7},
        {"empty", {}, false, 0},
        {"one byte", {'M'}, false, 0},
        {"bad magic", cat({{'M', '3'}, arr(TID_SYS_TO, {5}), arr(TID_SYS_FROM, {9})}), false, 0},
        {"to count 0", cat({M2, arr(TID_SYS_TO, {}), arr(TID_SYS_FROM, {9})}), false, 0},
        {"no from", cat({M2, arr(TID_SYS_TO, {5})}), false, 0},
        {"from not second", cat({M2, arr(TID_SYS_TO, {5}), kindField, arr(TID_SYS_FROM, {9})}), false, 0},
        {"from first", cat({M2, arr(TID_SYS_FROM, {9}), arr(TID_SYS_TO, {5})}), false, 0},
        {"to count past end", cat({M2, arr(TID_SYS_TO, {5}, 3), arr(TID_SYS_FROM, {9})}), false, 0},
        {"from count past end", cat({M2, arr(TID_SYS_TO, {5}), arr(TID_SYS_FROM, {9}, 2)}), false, 0},
        {"to cut in the count", cat({M2, le32(TID_SYS_TO), {1}}), false, 0},
        {"to as u32", cat({M2, le32(u32_id(SYS_TO)), le32(5), arr(TID_SYS_FROM, {9})}), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageBuf* b = MessageBuf::fromBytes(c.payload.data(), u32(c.payload.size()));
        PeekResult r = peekDestination(b);
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(b->peeked, 1);
        EXPECT_EQ(b->peekValid, c.valid ? 1 : 0);
        if (c.valid) {
            EXPECT_EQ(r.dst, c.dst);
            // Stored: a second peek gives the same without re-reading.
            PeekResult r2 = peekDestination(b);
            EXPECT_TRUE(r2.valid);
            EXPECT_EQ(r2.dst, c.dst);
        }
        MessageBuf::destroy(b);
    }
}

// The in-place edits give the same message as editing the unflattened one.
TEST(MessageBuf, InPlaceEditsMatchTheSlowPath) {
    message m;
    m.insert_vector<u32>(SYS_TO, {40, 3, 7});
    m.insert_vector<u32>(SYS_FROM, {1025, 8});
    m.insert<u32>(SYS_KIND, KIND_REQUEST);
    m.insert<u32>(SYS_REQUEST_ID, 77);
    m.insert<std::string>(4, "payload");
    const bytes flat = m.flatten();
    auto make = [&] { return MessageBuf::fromBytes(flat.data(), u32(flat.size())); };
    auto check = [&](MessageBuf* b, std::vector<u32> to, std::vector<u32> from, bool edited = true) {
        message want = m;
        want.insert_vector<u32>(SYS_TO, to);
        want.insert_vector<u32>(SYS_FROM, from);
        EXPECT_EQ(bytes(b->payload(), b->payload() + b->length), want.flatten());
        if (edited) {
            EXPECT_EQ(b->peeked, 0);
        }
        message got;
        ASSERT_TRUE(MessageBuf::toMessage(b, got));
        EXPECT_EQ(got, want);
    };
    MessageBuf* b = make();
    ASSERT_TRUE(b->forwardEdit(5000));
    check(b, {3, 7}, {5000, 1025, 8});

    b = make();
    ASSERT_TRUE(b->popTo());
    EXPECT_EQ(peekDestination(b).dst, 3u);
    ASSERT_TRUE(b->pushFrom(12));
    EXPECT_EQ(peekFrom(b).count, 3u);
    EXPECT_EQ(peekFrom(b).at(0), 12u);
    check(b, {3, 7}, {12, 1025, 8}, false);

    b = make();
    const u32 redirect[] = {41, 42, 43};
    ASSERT_TRUE(b->replaceFirstTo(redirect, 3));
    check(b, {41, 42, 43, 3, 7}, {1025, 8});

    b = make();
    ASSERT_TRUE(b->replaceFirstTo(nullptr, 0));
    check(b, {3, 7}, {1025, 8});

    // Headroom is bounded: a growth beyond it changes nothing.
    b = make();
    std::vector<u32> many(MessageBuf::HEADROOM / 4 + 2, 9);
    EXPECT_FALSE(b->replaceFirstTo(many.data(), u32(many.size())));
    check(b, {40, 3, 7}, {1025, 8}, false);

    // The last destination id removed by forwarding leaves an empty SYS_TO.
    message one;
    one.insert_vector<u32>(SYS_TO, {40});
    one.insert_vector<u32>(SYS_FROM, {});
    bytes f1 = one.flatten();
    b = MessageBuf::fromBytes(f1.data(), u32(f1.size()));
    ASSERT_TRUE(b->forwardEdit(3));
    EXPECT_FALSE(peekDestination(b).valid);
    message got;
    ASSERT_TRUE(MessageBuf::toMessage(b, got));
    EXPECT_TRUE(got.getVector<u32>(SYS_TO).empty());
    EXPECT_EQ(got.getVector<u32>(SYS_FROM), (std::vector<u32>{3}));

    // Edits refuse a frame that is not in the fast-path layout.
    message slow;
    slow.insert_vector<u32>(SYS_TO, {40});
    bytes f2 = slow.flatten();
    b = MessageBuf::fromBytes(f2.data(), u32(f2.size()));
    EXPECT_FALSE(b->forwardEdit(3));
    EXPECT_FALSE(b->pushFrom(3));
    EXPECT_EQ(bytes(b->payload(), b->payload() + b->length), f2);
    MessageBuf::destroy(b);
}

TEST(MessageBuf, GrowingEditsUseHeadroomAndTheBufferStillSends) {
    message m;
    m.insert_vector<u32>(SYS_TO, {40});
    m.insert_vector<u32>(SYS_FROM, {1});
    bytes f = m.flatten();
    MessageBuf* b = MessageBuf::fromBytes(f.data(), u32(f.size()));
    u32 room = b->headroom();
    EXPECT_EQ(room, MessageBuf::HEADROOM);
    for (u32 i = 0; i < room / 4; i++) ASSERT_TRUE(b->pushFrom(100 + i)) << i;
    EXPECT_FALSE(b->pushFrom(999));
    EXPECT_EQ(b->length, f.size() + room);
    // The prefix still fits in front of the moved payload.
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    ThinRunner r;
    MessageSocket s(&r);
    s.attach(sp[0]);
    u32 n = b->length;
    ASSERT_TRUE(s.send(b));
    s.onSocket(sp[0], EV_WRITE);
    Received got;
    rawRecv(sp[1], n + 4, got);
    message out;
    ASSERT_TRUE(out.unflatten(got.data.data() + 4, n));
    EXPECT_EQ(out.getVector<u32>(SYS_FROM).size(), room / 4 + 1);
    EXPECT_EQ(out.getVector<u32>(SYS_FROM).front(), 100 + room / 4 - 1);
    close(sp[1]);
}

// A dropped message closes the descriptor it names, once.
// A frame with a shared tail: the tail counts once in the bytes in use,
// whatever the number of frames; the frame reads as the whole message, its
// leading fields peek as usual, and in-place edits leave it alone.
TEST(MessageBuf, SharedTailCountsOnceAndReadsAsTheWholeMessage) {
    const size_t before = MessageBuf::bytesInUse();
    message m;
    m.insert_vector<u32>(SYS_TO, {7, 8});
    m.insert_vector<u32>(SYS_FROM, {1500});
    m.insert<bytes>(9, bytes(20000, 'z'));
    m.insert<u32>(SYS_COMMAND, 0x55);
    bytes flat = m.flatten();
    message rest = m;
    rest.removeVector<u32>(SYS_TO);
    rest.removeVector<u32>(SYS_FROM);
    bytes restFlat = rest.flatten();
    const size_t headLen = flat.size() - (restFlat.size() - 2);
    ASSERT_EQ(bytes(flat.begin() + headLen, flat.end()), bytes(restFlat.begin() + 2, restFlat.end()));
    std::vector<MessageBuf*> bufs;
    {
        FrameTail tail = FrameTail::copyOf(restFlat.data() + 2, u32(restFlat.size() - 2));
        for (int i = 0; i < 100; i++) bufs.push_back(MessageBuf::withTail(flat.data(), u32(headLen), tail));
    }
    const size_t used = MessageBuf::bytesInUse() - before;
    EXPECT_GE(used, 20000u);
    EXPECT_LT(used, 20000u + 100 * 1024u) << "the tail is held once, not per frame";
    MessageBuf* b = bufs[0];
    EXPECT_TRUE(b->isShared());
    EXPECT_EQ(b->length, u32(flat.size()));
    EXPECT_TRUE(b->fitsFrame());
    auto pk = peekDestination(b);
    EXPECT_TRUE(pk.valid);
    EXPECT_EQ(pk.dst, 7u);
    EXPECT_FALSE(b->popTo());
    EXPECT_FALSE(b->pushFrom(3));
    message back;
    ASSERT_TRUE(MessageBuf::parse(b, back));
    EXPECT_EQ(back, m);
    // The forwarding edit keeps the length and touches only the head.
    ASSERT_TRUE(bufs[1]->forwardEdit(3));
    message fwd = m;
    fwd.insert_vector<u32>(SYS_TO, {8});
    fwd.insert_vector<u32>(SYS_FROM, {3, 1500});
    for (size_t i = 0; i < bufs.size(); i++) {
        message got;
        ASSERT_TRUE(MessageBuf::toMessage(bufs[i], got));  // destroys it
        EXPECT_EQ(got, i == 1 ? fwd : m);
    }
    EXPECT_EQ(MessageBuf::bytesInUse(), before) << "the last frame freed the tail";
}

TEST(CloseMessageFd, ClosesTheNamedDescriptorAndDropsTheKey) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    message m;
    m.insert<u32>(SYS_FD, u32(p[0]));
    m.insert<u32>(1, 7);
    closeMessageFd(m);
    EXPECT_FALSE(m.has<u32>(SYS_FD));
    EXPECT_EQ(m.get<u32>(1), 7u);
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    closeMessageFd(m);  // nothing named any more
    EXPECT_NE(fcntl(p[1], F_GETFD), -1);
    message none;
    none.insert<u32>(SYS_FD, 0xffffffff);  // names no descriptor
    closeMessageFd(none);
    EXPECT_FALSE(none.has<u32>(SYS_FD));
    close(p[1]);
}

}  // namespace
