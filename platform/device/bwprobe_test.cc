// The traffic device's engine on a development machine: attach takes only
// a connected UDP socket, paced datagrams arrive and are counted (bytes of
// whole IP packets, gaps as lost), statistics reset, the rate re-paces, and
// a sandboxed test can make the open or a request fail.
#include "vo/device/bwprobe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

namespace vo {
namespace {

// Two UDP sockets on the loopback, connected to each other.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        a = socket(AF_INET, SOCK_DGRAM, 0);
        b = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in x{};
        x.sin_family = AF_INET;
        x.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in ax = x, bx = x;
        socklen_t l = sizeof x;
        // Bound to port 0, so the kernel picks free ports; getsockname reads them back, and only
        // then can each socket connect to the other.
        bind(a, reinterpret_cast<sockaddr*>(&ax), sizeof ax);
        bind(b, reinterpret_cast<sockaddr*>(&bx), sizeof bx);
        getsockname(a, reinterpret_cast<sockaddr*>(&ax), &l);
        getsockname(b, reinterpret_cast<sockaddr*>(&bx), &l);
        connect(a, reinterpret_cast<sockaddr*>(&bx), sizeof bx);
        connect(b, reinterpret_cast<sockaddr*>(&ax), sizeof ax);
        int big = 1 << 22;
        // b is the receiving end in these tests; a larger buffer lets it ride out a scheduling
        // delay without dropping datagrams, which would show up as loss.
        setsockopt(b, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~Pair() {
        close(a);
        close(b);
    }
};

BwprobeAttach attach(int fd, u32 mode, u32 size, u64 rate) {
    BwprobeAttach r;
    r.socket = fd;
    r.mode = mode;
    // Equal limits give a fixed packet size, so the byte counts can be worked out exactly.
    r.minSize = r.maxSize = size;
    r.rate = rate;
    r.random = 1;
    return r;
}

// Resets the device's counters as a side effect, so two calls in a row measure separate spans.
BwprobeStats stats(KernelDevice& d) {
    BwprobeStats s;
    EXPECT_EQ(d.ioctl(BWPROBE_IOCTL_STATS, &s), 0);
    return s;
}

// The target's numbers are written out as literals, so a change of a request definition in the
// header fails here.
TEST(Bwprobe, RequestNumbersAreTheTargetsOnes) {
    EXPECT_EQ(BWPROBE_IOCTL_ATTACH, ioctlFromTarget(0x80207801));
    EXPECT_EQ(BWPROBE_IOCTL_STATS, ioctlFromTarget(0x40187802));
    EXPECT_EQ(BWPROBE_IOCTL_RATE, ioctlFromTarget(0x80087803));
}

TEST(Bwprobe, AttachTakesOnlyAConnectedUdpSocket) {
    auto d = openBwprobe();
    ASSERT_TRUE(d);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    int loose = socket(AF_INET, SOCK_DGRAM, 0);
    // Each one fails a different step: the TCP socket has the wrong type, the loose one has no
    // peer, and -1 is no socket at all.
    for (int fd : {tcp, loose, -1}) {
        auto a = attach(fd, 1, 1500, 1000);
        EXPECT_EQ(d->ioctl(BWPROBE_IOCTL_ATTACH, &a), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    Pair p;
    // Neither sending nor receiving is asked for, which is refused too. The refusal leaves the
    // device free, so the next attach with the same socket succeeds.
    auto none = attach(p.a, 0, 1500, 1000);
    EXPECT_EQ(d->ioctl(BWPROBE_IOCTL_ATTACH, &none), -1);
    auto a = attach(p.a, 1, 1500, 1000);
    EXPECT_EQ(d->ioctl(BWPROBE_IOCTL_ATTACH, &a), 0);
    EXPECT_EQ(d->ioctl(BWPROBE_IOCTL_ATTACH, &a), -1);  // one socket per descriptor
    EXPECT_EQ(errno, EBUSY);
    close(tcp);
    close(loose);
}

TEST(Bwprobe, PacedTrafficIsCountedAndRepaced) {
    Pair p;
    auto tx = openBwprobe(), rx = openBwprobe();
    ASSERT_TRUE(tx && rx);
    // The receiver is attached before the sender starts, so the datagrams find their reader in
    // place.
    auto ra = attach(p.b, 2, 1500, 0);
    ASSERT_EQ(rx->ioctl(BWPROBE_IOCTL_ATTACH, &ra), 0);
    const u64 rate = 2000000;  // bytes a second, in 1500-byte packets
    auto ta = attach(p.a, 1, 1500, rate);
    ASSERT_EQ(tx->ioctl(BWPROBE_IOCTL_ATTACH, &ta), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stats(*rx);  // reset: the start is not counted
    std::this_thread::sleep_for(std::chrono::seconds(1));
    BwprobeStats s = stats(*rx);
    // About 1333 packets of 1500 bytes arrive in the second; 5 percent, or 100000 bytes, is left
    // for timer and scheduling error.
    EXPECT_NEAR(double(s.bytes), double(rate), rate * 0.05);
    EXPECT_EQ(s.bytes % 1500, 0u);  // whole IP packets
    EXPECT_EQ(s.lost, 0u);
    // Statistics return and reset.
    EXPECT_LT(stats(*rx).bytes, rate / 10);
    // A new rate takes effect.
    u64 slower = 500000;
    ASSERT_EQ(tx->ioctl(BWPROBE_IOCTL_RATE, &slower), 0);
    // Longer than the 100 ms the traffic thread sleeps at most, so the old rate is out of the way
    // before the counters are reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stats(*rx);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_NEAR(double(stats(*rx).bytes), double(slower), slower * 0.05);
    // A request number the engine does not handle must end in ENOTTY, even on an attached device.
    unsigned long bad = _IOW('x', 9, u64);
    EXPECT_EQ(tx->ioctl(bad, &slower), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST(Bwprobe, GapsAreLostPackets) {
    Pair p;
    auto rx = openBwprobe();
    auto ra = attach(p.b, 2, 100, 0);
    ASSERT_EQ(rx->ioctl(BWPROBE_IOCTL_ATTACH, &ra), 0);
    auto packet = [&](u32 seq) {
        // Sent by hand rather than by a second engine, to control the numbers. 72 bytes of payload
        // plus 28 of headers make a 100-byte IP packet.
        u8 b[72] = {};
        u32 m = htonl(BWPROBE_MAGIC), s = htonl(seq);
        memcpy(b, &m, 4);
        memcpy(b + 4, &s, 4);
        send(p.a, b, sizeof b, 0);
    };
    // Missing are 3 and 4, then 7, 8 and 9: two gaps of 2 and 3. The first number only sets the
    // start.
    for (u32 seq : {0u, 1u, 2u, 5u, 6u, 10u}) packet(seq);
    u8 junk[72] = {1, 2, 3};
    // Without the magic it adds neither bytes nor loss, though it is long enough to be parsed.
    send(p.a, junk, sizeof junk, 0);  // not ours: not counted
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    BwprobeStats s = stats(*rx);
    EXPECT_EQ(s.bytes, 6u * 100);
    EXPECT_EQ(s.lost, 2u + 3u);
}

class Sandboxed : public votest::TmpRootTest {};

TEST_F(Sandboxed, Refusals) {
    Pair p;
    // 19 is ENODEV on Linux; the open must return null and leave exactly that in errno.
    put("/ram/kdev/bwprobe.open", "19\n");
    EXPECT_FALSE(openBwprobe());
    EXPECT_EQ(errno, ENODEV);
    // Removed so that the next open succeeds and the scripted request can be reached.
    ASSERT_EQ(unlink(sysPath("/ram/kdev/bwprobe.open").c_str()), 0);
    char name[64];
    snprintf(name, sizeof name, "/ram/kdev/bwprobe.ioctl-%lx", BWPROBE_IOCTL_ATTACH);
    // Result and errno of the scripted answer; 22 is EINVAL. The attach below is valid and would
    // succeed otherwise, so the failure can come only from the file.
    put(name, "-1 22\n");
    auto d = openBwprobe();
    ASSERT_TRUE(d);
    auto a = attach(p.a, 1, 1500, 1000);
    EXPECT_EQ(d->ioctl(BWPROBE_IOCTL_ATTACH, &a), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace vo
