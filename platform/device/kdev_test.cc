#include "vo/device/kdev.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vo/core/sys.h"
#include "vo/testing/tmproot.h"

using namespace vo;
using KdevTest = votest::TmpRootTest;

namespace {
// The records of the devices the daemons use, as their interfaces give
// them (only the sizes matter here).
struct VrrpRecord {
    char name[16];
    u8 family, vrid, pad[2];
    u32 parentIndex;
};
struct FlowStats {
    u32 words[4];
};
}  // namespace

// Every number the device interfaces give in the target's encoding comes
// out of the host's macros from (type, number, size).
TEST(KernelDevice, RequestNumbersFromTheTargetEncoding) {
    static_assert(sizeof(VrrpRecord) == 24);
    struct Case {
        u32 target;
        unsigned long host;
    } cases[] = {
        {0x80187801, _IOW('x', 1, VrrpRecord)},       // VRRP add
        {0x80187802, _IOW('x', 2, VrrpRecord)},       // VRRP remove
        {0x80a47801, _IOC(_IOC_WRITE, 'x', 1, 164)},  // flow start
        {0x40107802, _IOR('x', 2, FlowStats)},        // flow statistics
        {0x80407804, _IOC(_IOC_WRITE, 'x', 4, 64)},
        {0x80407805, _IOC(_IOC_WRITE, 'x', 5, 64)},
        {0xc0147805, _IOC(_IOC_READ | _IOC_WRITE, 'x', 5, 20)},  // traffic generator MTU
        {0xc0387806, _IOC(_IOC_READ | _IOC_WRITE, 'x', 6, 56)},
        {0x20007301, _IO('s', 1)},  // smart card activate
        {0x20007303, _IO('s', 3)},
        {0x4108730B, _IOC(_IOC_READ, 's', 11, 264)},
        {0xC1087315, _IOC(_IOC_READ | _IOC_WRITE, 's', 0x15, 264)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ioctlFromTarget(c.target), c.host) << std::hex << c.target;
        EXPECT_EQ(_IOC_SIZE(ioctlFromTarget(c.target)), (c.target >> 16) & 0x1fff);
    }
}

TEST_F(KdevTest, StandInRecordsEveryCallAndAnswersAsTold) {
    StandinRecord& rec = standinRecord("/dev/vrrp");
    rec.clear();
    const unsigned long ADD = _IOW('x', 1, VrrpRecord);
    const unsigned long STATS = _IOR('x', 2, FlowStats);
    {
        auto dev = openKernelDevice("/dev/vrrp", O_RDWR);
        ASSERT_TRUE(dev);
        EXPECT_EQ(dev->fd(), -1);
        VrrpRecord r{};
        strcpy(r.name, "vrrp0");
        r.family = 1;
        r.vrid = 51;
        r.parentIndex = 7;
        EXPECT_EQ(dev->ioctl(ADD, &r), 0);
        // An answer for one request: result and the bytes the device fills.
        rec.answer(STATS, 0, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0});
        FlowStats st{};
        EXPECT_EQ(dev->ioctl(STATS, &st), 0);
        EXPECT_EQ(st.words[0], 1u);
        EXPECT_EQ(st.words[3], 4u);
        rec.answer(ADD, -1, {}, EEXIST);
        EXPECT_EQ(dev->ioctl(ADD, &r), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(dev->write("ab", 2), 2);
    }
    auto ioctls = rec.callsOf("ioctl");
    ASSERT_EQ(ioctls.size(), 3u);
    EXPECT_EQ(ioctls[0].request, ADD);
    ASSERT_EQ(ioctls[0].data.size(), 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ioctls[0].data.data())), "vrrp0");
    EXPECT_EQ(ioctls[0].data[17], 51);
    ASSERT_EQ(rec.calls.size(), 6u);
    EXPECT_EQ(rec.calls.front().op, "open");
    EXPECT_EQ(rec.calls.front().flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(rec.calls.back().op, "close");
    // The same calls in the log under the root, for tests of a started program.
    std::string log;
    ASSERT_TRUE(readFile("/ram/kdev/vrrp.log", log));
    EXPECT_EQ(log.substr(0, log.find('\n')), "open 2");
    char line[96];
    snprintf(line, sizeof line, "ioctl 0x%08lx %s\n", ADD,
             "767272703000000000000000000000000133000007000000");
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("write 6162\nclose\n"), std::string::npos);
}

TEST_F(KdevTest, StandInOpenFailureAndFileAnswers) {
    StandinRecord& rec = standinRecord("/dev/flowtally");
    rec.clear();
    rec.openError = ENOENT;
    errno = 0;
    EXPECT_FALSE(openKernelDevice("/dev/flowtally", O_RDWR));
    EXPECT_EQ(errno, ENOENT);
    rec.openError = 0;
    const unsigned long STATS = _IOR('x', 2, FlowStats);
    char name[64];
    snprintf(name, sizeof name, "/ram/kdev/flowtally.ioctl-%lx", STATS);
    ASSERT_TRUE(makeDirs("/ram/kdev"));
    ASSERT_TRUE(writeFile(name, "0 0 0a000000140000001e00000028000000\n"));
    auto dev = openKernelDevice("/dev/flowtally", O_RDWR);
    ASSERT_TRUE(dev);
    FlowStats st{};
    EXPECT_EQ(dev->ioctl(STATS, &st), 0);
    EXPECT_EQ(st.words[1], 20u);
    ASSERT_TRUE(writeFile(name, "-1 12\n"));
    EXPECT_EQ(dev->ioctl(STATS, &st), -1);
    EXPECT_EQ(errno, ENOMEM);
}

// What a test of a started program scripts with files: an open failure,
// an answer for the next call only, and the numbers the device knows.
TEST_F(KdevTest, StandInScriptedByFilesForStartedPrograms) {
    StandinRecord& rec = standinRecord("/dev/flowtally");
    rec.clear();
    ASSERT_TRUE(makeDirs("/ram/kdev"));
    ASSERT_TRUE(writeFile("/ram/kdev/flowtally.open", "19\n"));
    errno = 0;
    EXPECT_FALSE(openKernelDevice("/dev/flowtally", O_RDWR));
    EXPECT_EQ(errno, ENODEV);
    ASSERT_EQ(unlink(sysPath("/ram/kdev/flowtally.open").c_str()), 0);
    auto dev = openKernelDevice("/dev/flowtally", O_RDWR);
    ASSERT_TRUE(dev);

    const unsigned long START = _IOC(_IOC_WRITE, 'x', 1, 164);
    const unsigned long STATS = _IOR('x', 2, FlowStats);
    char once[64], lasting[64];
    snprintf(once, sizeof once, "/ram/kdev/flowtally.ioctl-%lx.once", START);
    snprintf(lasting, sizeof lasting, "/ram/kdev/flowtally.ioctl-%lx", START);
    ASSERT_TRUE(writeFile(once, "-1 12\n"));
    u8 arg[164] = {};
    EXPECT_EQ(dev->ioctl(START, arg), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_FALSE(fileExists(once));
    EXPECT_EQ(dev->ioctl(START, arg), 0);  // used up
    ASSERT_TRUE(writeFile(lasting, "-1 16\n"));
    ASSERT_TRUE(writeFile(once, "0 0\n"));
    EXPECT_EQ(dev->ioctl(START, arg), 0);  // the next call's answer goes first
    EXPECT_EQ(dev->ioctl(START, arg), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(unlink(sysPath(lasting).c_str()), 0);

    // A device that knows its numbers refuses another one, and the same
    // number of another size, as the kernel does; both are still recorded.
    char known[64];
    snprintf(known, sizeof known, "%lx\n0x%lx", START, STATS);
    ASSERT_TRUE(writeFile("/ram/kdev/flowtally.requests", known));
    FlowStats st{};
    EXPECT_EQ(dev->ioctl(STATS, &st), 0);
    EXPECT_EQ(dev->ioctl(START, arg), 0);
    const unsigned long wrongSize = _IOC(_IOC_WRITE, 'x', 1, 160);
    const unsigned long targetEncoding = 0x80a47801;  // the router's number, not the host's
    for (unsigned long bad : {wrongSize, targetEncoding}) {
        errno = 0;
        EXPECT_EQ(dev->ioctl(bad, arg), -1) << std::hex << bad;
        EXPECT_EQ(errno, ENOTTY);
    }
    EXPECT_EQ(rec.callsOf("ioctl").size(), 8u);
}

TEST_F(KdevTest, HostNetworkChangesOnlyInAnOwnNamespace) {
    unsetenv("VO_NETNS");
    EXPECT_FALSE(mayChangeHostNetwork());
    setenv("VO_NETNS", "1", 1);
    EXPECT_TRUE(mayChangeHostNetwork());
    setenv("VO_NETNS", "yes", 1);
    EXPECT_FALSE(mayChangeHostNetwork());
    unsetenv("VO_NETNS");
}
