/*
 * Checks the readings against the machine's real loopback, and flag changes in both modes: logged
 * only when sandboxed, applied when the process has its own network namespace. The second mode
 * runs in a forked child, which reports to the parent through its exit status.
 */
#include "vo/device/netif.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

using namespace vo;
using NetifTest = votest::TmpRootTest;

TEST(Netif, ReadingsOfLoopback) {
    EXPECT_EQ(kernelGetIfindex("lo"), if_nametoindex("lo"));
    EXPECT_GT(kernelGetIfindex("lo"), 0u);
    EXPECT_EQ(kernelGetIPAddr("lo").str(), "127.0.0.1");
    EXPECT_EQ(kernelGetNetMask("lo").str(), "255.0.0.0");
    // An empty, an absent and an overlong name must all give the same "nothing" result, though the
    // first and last are refused before the kernel is asked.
    for (const char* bad : {"", "no-such-if0", "a-name-much-too-long-for-an-interface"}) {
        EXPECT_EQ(kernelGetIfindex(bad), 0u) << bad;
        EXPECT_TRUE(kernelGetIPAddr(bad).isAny()) << bad;
        EXPECT_TRUE(kernelGetNetMask(bad).isAny()) << bad;
    }
}

TEST_F(NetifTest, SandboxedFlagChangesAreOnlyRecorded) {
    unsetenv("VO_NETNS");
    u32 before = 0;
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strcpy(ifr.ifr_name, "lo");
        ioctl(s, SIOCGIFFLAGS, &ifr);
        before = u16(ifr.ifr_flags);
        close(s);
    }
    // IFF_UP is 0x1, hence the logged clear value; a real change would take the host's loopback
    // down.
    EXPECT_TRUE(kernelModFlags("lo", IFF_UP, 0x4000));
    std::string log;
    ASSERT_TRUE(readFile("/ram/netif.log", log));
    EXPECT_EQ(log, "flags lo clear 0x1 set 0x4000\n");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    ioctl(s, SIOCGIFFLAGS, &ifr);
    close(s);
    EXPECT_EQ(u32(u16(ifr.ifr_flags)), before);  // the host's lo is as it was
}

// In a network namespace of its own (VO_NETNS=1) the change is real.
TEST_F(NetifTest, FlagsChangeInAnOwnNetworkNamespace) {
    // unshare() and setenv() affect the whole process, so a child takes them and the later tests
    // keep the original namespace and environment.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Creating a namespace usually needs privilege; status 77 lets the parent skip instead of
        // fail. The other codes each name the step that failed, since a gtest failure recorded in
        // the child would not reach the parent.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        setenv("VO_NETNS", "1", 1);
        auto flags = [] {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq ifr{};
            strcpy(ifr.ifr_name, "lo");
            ioctl(s, SIOCGIFFLAGS, &ifr);
            close(s);
            return u32(u16(ifr.ifr_flags));
        };
        if (flags() & IFF_UP) _exit(10);  // a new namespace's lo starts down
        if (!kernelModFlags("lo", 0, IFF_UP)) _exit(11);
        if (!(flags() & IFF_UP)) _exit(12);
        if (!kernelModFlags("lo", IFF_UP, 0)) _exit(13);
        if (flags() & IFF_UP) _exit(14);
        // The name fits, so this failure comes from the kernel's lookup and not from the length
        // check.
        if (kernelModFlags("no-such-if0", 0, IFF_UP)) _exit(15);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A child killed by a signal has no exit status to read, so this must hold first.
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}
