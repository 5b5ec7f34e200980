/*
 * Checks the machine queries and actions against files placed under a temporary root, so that
 * memory, processor and package answers can be dictated. The reboot test uses a forked child as
 * its init, and the descriptor test lowers the process's own limit for a moment. Where no file is
 * given, or its text is malformed, the expected value comes from the real machine.
 */
#include "vo/device/device.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vo/testing/tmproot.h"

using namespace vo;
using RootTest = votest::TmpRootTest;

// Out of descriptors, meminfo cannot be read: the free memory is unknown,
// not 0 kB (which would stop programs as if memory were low).
TEST_F(RootTest, FreeMemoryUnknownWhenNothingCanBeRead) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    put("/proc/meminfo", "MemTotal:  100000 kB\nMemFree:    5000 kB\n");
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // open returns the lowest free number, so a limit equal to it leaves none: with 0 to 4 in use,
    // probe is 5, and a limit of 5 allows only 0 to 4.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(probe);
    rlimit low = old;
    low.rlim_cur = rlim_t(probe);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    u32 kb = getFreeMemory();
    // Restored before the checks, since reporting a failure or reading the file again may need
    // descriptors.
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(kb, FREE_MEMORY_UNKNOWN);
    // The same file reads normally again, which shows that the unknown came from the limit and not
    // from its contents.
    EXPECT_EQ(getFreeMemory(), 5000u);
}

TEST_F(RootTest, FreeMemoryAndCpus) {
    u32 real = getFreeMemory();
    EXPECT_GT(real, 0u);  // /proc/meminfo while no stand-in exists
    put("/proc/meminfo", "MemTotal:  100000 kB\nMemFree:    2499 kB\nBuffers: 1 kB\n");
    EXPECT_EQ(getFreeMemory(), 2499u);
    put("/proc/meminfo", "MemTotal:  100000 kB\nMemFree:  123456 kB\n");
    EXPECT_EQ(getFreeMemory(), 123456u);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(getCpuCount(), u32(online));
    struct {
        const char* text;
        // The malformed entry expects the real count: a bad list is ignored, not reported as zero
        // processors.
        u32 n;
    } cpus[] = {{"0-3\n", 4}, {"0\n", 1}, {"0-1,4,6-7\n", 5}, {"junk\n", u32(online)}};
    for (const auto& c : cpus) {
        put("/sys/devices/system/cpu/online", c.text);
        EXPECT_EQ(getCpuCount(), c.n) << c.text;
    }
}

TEST_F(RootTest, Packages) {
    EXPECT_FALSE(hasOptionPackage());
    // The padded line shows that names are trimmed before they are compared.
    put("/var/pckg/installed", "system\n  option \nwireless\n");
    EXPECT_TRUE(hasOptionPackage());
    EXPECT_TRUE(hasPackage("wireless"));
    EXPECT_FALSE(hasPackage("wire"));
    EXPECT_FALSE(hasPackage(""));
    EXPECT_FALSE(getPackageArch().empty());
}

TEST_F(RootTest, InsmodIsRecordedNeverLoaded) {
    put("/ram/.keep", "");
    EXPECT_EQ(insmod("misc/jiffies.ko"), 0);
    // The arguments follow the path after one space; without arguments, as above, no trailing
    // space is written.
    EXPECT_EQ(insmod("kernel/net/netfilter/nf_conntrack.ko", "acct=1 nf_conntrack_helper=1"), 0);
    EXPECT_EQ(slurp("/ram/insmod.log"),
              "insmod misc/jiffies.ko\n"
              "insmod kernel/net/netfilter/nf_conntrack.ko acct=1 nf_conntrack_helper=1\n");
}

TEST_F(RootTest, RebootIsRecordedAndSignalsOnlyTheTestInit) {
    put("/ram/.keep", "");
    requestReboot();  // no init.pid: recorded only
    EXPECT_EQ(slurp("/ram/reboot.log"), "reboot\n");
    // The request is still recorded, but process 1 must not be signalled from a sandbox.
    put("/run/init.pid", "1\n");  // never process 1
    requestReboot();
    EXPECT_EQ(slurp("/ram/reboot.log"), "reboot\nreboot\n");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        // A signal handler cannot capture variables, so the descriptor has to be static.
        static int fd;
        fd = p[1];
        signal(SIGINT, [](int) {
            (void)!write(fd, "I", 1);
            _exit(0);
        });
        for (;;) pause();
    }
    // With the parent's copy closed, a child that dies without writing gives end of file below
    // instead of a read that blocks forever.
    close(p[1]);
    usleep(50000);  // let the child install its handler
    put("/run/init.pid", std::to_string(child) + "\n");
    requestReboot();
    char c = 0;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'I');
    close(p[0]);
    int st;
    // Collects the child so that it does not stay a zombie.
    waitpid(child, &st, 0);
}

TEST_F(RootTest, LoopbackLeftAloneInASandbox) {
    // An inherited value of 1 would make the call configure a real interface.
    unsetenv("VO_NETNS");
    EXPECT_TRUE(setupLoopback());  // nothing to do, nothing touched
}

