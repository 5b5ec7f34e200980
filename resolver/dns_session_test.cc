// TCP sessions of the listener on the kit's clock: the idle sweep.  The
// test runs in a network namespace of its own (port 53 of its loopback).
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vo/testing/resolver.h"

using namespace rtest;

namespace {

bool ownNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    return up;
}

class SessionTest : public ResolverTest {
protected:
    void SetUp() override {
        static const bool own = ownNetwork();
        if (!own) GTEST_SKIP() << "needs a network namespace of its own (root)";
        ResolverTest::SetUp();
        loop->listener().openListeners(true, false, 0, 512);
    }
    // A client connected to port 53, taken as a session.
    int connectClient() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        bus->runFor(100);
        return fd;
    }
    // Whether the resolver closed the client's connection.
    static bool closedByPeer(int fd) {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
};

}  // namespace

TEST_F(SessionTest, IdleSessionsAreSweptWithinTwoSweeps) {
    int idle = connectClient();
    int busy = connectClient();
    ASSERT_EQ(loop->listener().sessionCount(), 2u);
    // The first sweep (120 s) finds both within their 120 s.
    bus->runFor(119000);
    EXPECT_EQ(loop->listener().sessionCount(), 2u);
    // Any byte moves the deadline on.
    bus->runFor(81000);
    ASSERT_EQ(send(busy, "\0", 1, 0), 1);
    bus->runFor(100);
    // The second sweep (240 s) closes the idle one only.
    bus->runFor(45000);
    EXPECT_EQ(loop->listener().sessionCount(), 1u);
    EXPECT_TRUE(closedByPeer(idle));
    EXPECT_FALSE(closedByPeer(busy));
    bus->runFor(120000);
    EXPECT_EQ(loop->listener().sessionCount(), 0u);
    EXPECT_TRUE(closedByPeer(busy));
    close(idle);
    close(busy);
}
