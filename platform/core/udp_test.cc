/*
 * Sends datagrams over the loopback interface and checks which address the answers come from and
 * how cut datagrams are reported. Client and server run in one thread: a sent datagram waits in
 * the receiving socket's queue until the test reads it. Servers bind to port 0, so the kernel
 * picks a free port and portOf finds it out afterwards. The packet info option is left to each
 * test, since its absence is tested too.
 */
#include "vo/core/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace vo;

namespace {

// Owns a descriptor for the length of a scope, so an ASSERT that returns early still closes it. A
// negative value from a failed socket call is left alone.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A colon in the text decides for IPv6. The port is given in host order and swapped here.
sockaddr_storage addr(const char* ip, u16 port) {
    sockaddr_storage ss{};
    if (strchr(ip, ':')) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &s->sin6_addr);
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(port);
        inet_pton(AF_INET, ip, &s->sin_addr);
    }
    return ss;
}

socklen_t lenOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Needed after a bind to port 0, when only the kernel knows the number.
u16 portOf(int fd) {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A server on the wildcard address of family fam (dual-stack for IPv6).
int server(int fam) {
    int fd = socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fam == AF_INET6) {
        // Set before bind, as the option can't be changed afterwards. The default depends on the
        // system, so it is not relied on.
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    sockaddr_storage any = addr(fam == AF_INET ? "0.0.0.0" : "::", 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), lenOf(any)), 0);
    return fd;
}

// Sends "q" from a fresh client to ip:port; the server answers; returns
// the text address the answer came from ("" when none came).
std::string askAndSeeWhoAnswers(int srv, const char* ip, bool withInfo, UdpRequest* got = nullptr) {
    // The client takes its family from ip, not from the server: an IPv4 client reaches a
    // dual-stack server on the same port.
    sockaddr_storage to = addr(ip, portOf(srv));
    Fd cl(socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(sendto(cl.fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), lenOf(to)), 1);
    char buf[64];
    UdpRequest rq;
    EXPECT_EQ(udpReceive(srv, buf, sizeof buf, rq), 1);
    if (got) *got = rq;
    if (withInfo) {
        EXPECT_EQ(udpReply(srv, rq, "a", 1), 1) << strerror(errno);
    } else {
        // Leaves out the local address, to show where an answer comes from without it.
        EXPECT_EQ(sendto(srv, "a", 1, 0, reinterpret_cast<sockaddr*>(&rq.peer), rq.peerLen), 1);
    }
    pollfd p{cl.fd, POLLIN, 0};
    // Waits two seconds at most, so a lost answer ends in "" and not in a hanging test.
    if (poll(&p, 1, 2000) != 1) return "";
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    if (recvfrom(cl.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) != 1)
        return "";
    std::string t = sockaddrText(from);
    // Cuts at the last colon, so "[::1]:4000" becomes "[::1]" with the inner colons kept.
    return t.substr(0, t.rfind(':'));
}

}  // namespace

// 127.0.0.1 and 127.0.0.2 are both addresses of lo: a host with two.
TEST(Udp, AnswersFromTheAddressAsked) {
    Fd srv(server(AF_INET));
    ASSERT_TRUE(enablePacketInfo(srv.fd));
    UdpRequest rq;
    EXPECT_EQ(askAndSeeWhoAnswers(srv.fd, "127.0.0.2", true, &rq), "127.0.0.2");
    EXPECT_TRUE(rq.hasLocal);
    // The datagram never leaves the host, so it must have arrived on lo.
    EXPECT_EQ(rq.ifindex, int(if_nametoindex("lo")));
    EXPECT_EQ(askAndSeeWhoAnswers(srv.fd, "127.0.0.1", true), "127.0.0.1");
    // The plain reply of a wildcard socket leaves from the routed address:
    // what the packet information is there for.
    EXPECT_EQ(askAndSeeWhoAnswers(srv.fd, "127.0.0.2", false), "127.0.0.1");
}

TEST(Udp, DualStackSocketAnswersBothFamiliesFromTheAddressAsked) {
    Fd srv(server(AF_INET6));
    ASSERT_TRUE(enablePacketInfo(srv.fd));
    UdpRequest rq;
    // The IPv4 client is seen by this IPv6 socket as mapped traffic, and the answer must still
    // come from 127.0.0.2.
    EXPECT_EQ(askAndSeeWhoAnswers(srv.fd, "127.0.0.2", true, &rq), "127.0.0.2");
    EXPECT_TRUE(rq.hasLocal);
    // The same rq is filled again, so the checks below look at the second request alone.
    EXPECT_EQ(askAndSeeWhoAnswers(srv.fd, "::1", true, &rq), "[::1]");
    EXPECT_TRUE(rq.hasLocal);
    EXPECT_EQ(rq.local.ss_family, AF_INET6);
    EXPECT_EQ(rq.ifindex, int(if_nametoindex("lo")));
}

TEST(Udp, WithoutPacketInfoTheReplyIsRouted) {
    Fd srv(server(AF_INET));
    UdpRequest rq;
    EXPECT_EQ(askAndSeeWhoAnswers(srv.fd, "127.0.0.1", true, &rq), "127.0.0.1");
    EXPECT_FALSE(rq.hasLocal);
}

TEST(Udp, TruncatedDatagramIsReported) {
    Fd srv(server(AF_INET));
    ASSERT_TRUE(enablePacketInfo(srv.fd));
    Fd cl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to = addr("127.0.0.1", portOf(srv.fd));
    // 512 fits exactly and 513 is one byte over, which pins the limit. The empty datagram must
    // return 0 as a valid result, not as an error.
    struct Case {
        size_t sent, cap;
        bool truncated;
    } cases[] = {{3000, 512, true}, {512, 512, false}, {513, 512, true}, {0, 512, false}};
    for (const Case& c : cases) {
        std::string big(c.sent, 'x');
        ASSERT_EQ(
            sendto(cl.fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), lenOf(to)),
            ssize_t(c.sent));
        std::string buf(c.cap, '\0');
        UdpRequest rq;
        ssize_t n = udpReceive(srv.fd, buf.data(), buf.size(), rq);
        EXPECT_EQ(rq.truncated, c.truncated) << c.sent;
        EXPECT_EQ(rq.length, c.sent);
        // The result is the number of bytes in the buffer: 512 for the 3000-byte datagram, whose
        // full size is in length.
        EXPECT_EQ(size_t(n), std::min(c.sent, c.cap));
        EXPECT_EQ(rq.stored, size_t(n));
        EXPECT_TRUE(rq.hasLocal);  // the packet information survives the cut
    }
    // Nothing waiting on a non-blocking socket.
    Fd nb(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    UdpRequest rq;
    char b[8];
    EXPECT_EQ(udpReceive(nb.fd, b, sizeof b, rq), -1);
    // errno from recvmsg must reach the caller, who needs it to tell an empty queue from a real
    // failure.
    EXPECT_EQ(errno, EAGAIN);
}
