#include "startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vo/sys.h"

using startup::Options;

namespace {

struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "loader");
        for (auto& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
    char** argv() { return ptrs.data(); }
};

// Runs parseOptions and gives back its result and what it wrote.
int parse(std::vector<std::string> args, Options& o, std::string& err) {
    Argv a(std::move(args));
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    int rc = startup::parseOptions(a.argc(), a.argv(), o, f);
    fclose(f);
    err.assign(buf, len);
    free(buf);
    return rc;
}

std::string tempRoot() {
    char tmpl[] = "/tmp/vo.stXXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? d : "";
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(StartupOptions, Table) {
    const std::string usage =
        "Usage: loader OPTIONS\n\n"
        "  -d            debug dump\n"
        "  -h            show help\n"
        "  -t [filename] trace messages (default filename \"/loader.trace\")\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        bool debug, trace;
        std::string file, err;
    } cases[] = {
        {{}, -1, false, false, "/loader.trace", ""},
        {{"-d"}, -1, true, false, "/loader.trace", ""},
        {{"-dz"}, -1, true, false, "/loader.trace", ""},
        {{"-z", "plain", "-d"}, -1, true, false, "/loader.trace", ""},
        {{"-h"}, 0, false, false, "/loader.trace", usage},
        {{"-d", "-h"}, 0, true, false, "/loader.trace", usage},
        {{"-x"}, 1, false, false, "/loader.trace", "unknown option: x, try loader -h\n"},
        {{"-dq"}, 1, true, false, "/loader.trace", "unknown option: q, try loader -h\n"},
        {{"-t"}, -1, false, true, "/loader.trace", ""},
        {{"-tfoo"}, -1, false, true, "foo", ""},
        {{"-dtfoo"}, -1, true, true, "foo", ""},
        // The next argument is the file name, even when it looks like an
        // option: -t -d detaches.
        {{"-t", "-d"}, -1, false, true, "-d", ""},
        {{"-t", "out", "-d"}, -1, true, true, "out", ""},
    };
    for (auto& c : cases) {
        Options o;
        std::string err;
        std::string label;
        for (auto& a : c.args) label += a + " ";
        EXPECT_EQ(parse(c.args, o, err), c.rc) << label;
        EXPECT_EQ(o.debug, c.debug) << label;
        EXPECT_EQ(o.trace, c.trace) << label;
        EXPECT_EQ(o.traceFile, c.file) << label;
        EXPECT_EQ(err, c.err) << label;
    }
}

TEST(StartupHandshake, ExitStatusTable) {
    EXPECT_EQ(startup::exitStatusFor(3 << 8), 3);       // exit(3): not 0 as the low byte of 0x300
    EXPECT_EQ(startup::exitStatusFor(1 << 8), 1);
    EXPECT_EQ(startup::exitStatusFor(0), 1);            // ended before it was ready
    EXPECT_EQ(startup::exitStatusFor(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(startup::exitStatusFor(SIGSEGV | 0x80), 128 + SIGSEGV);  // with core dump
    EXPECT_EQ(startup::exitStatusFor(-1), 1);           // wait failed
}

namespace {
// Runs detach() in a fresh process; the second process does `second` with
// the pid of the first.  Gives the wait status of the first process.
template <class F>
int runDetached(F second) {
    pid_t first = fork();
    if (first == 0) {
        pid_t parent = 0;
        startup::detach(&parent);
        second(parent);
        _exit(0);
    }
    int st = 0;
    waitpid(first, &st, 0);
    return st;
}
}  // namespace

TEST(StartupHandshake, FirstProcessReportsTheSecond) {
    // The second exits 3 (a listening socket failed): the first exits 3.
    int st = runDetached([](pid_t) { _exit(3); });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);

    // Killed: 128 + signal.
    st = runDetached([](pid_t) { raise(SIGKILL); });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGKILL);

    // The second signals that it is up: the first exits 0 at once while the
    // second goes on.
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    st = runDetached([&](pid_t parent) {
        close(pfd[0]);
        // Only the first process is signalled, and only while it is ours.
        bool sent = startup::notifyStarter(parent);
        // Give the first process time to go, then check that a second
        // notice is no longer sent to anyone.
        for (int i = 0; i < 200 && getppid() == parent; ++i) usleep(10000);
        bool again = startup::notifyStarter(parent);
        char r[2] = {char(sent ? '1' : '0'), char(again ? '1' : '0')};
        (void)!write(pfd[1], r, 2);
        _exit(0);
    });
    close(pfd[1]);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    char r[2] = {0, 0};
    ASSERT_EQ(read(pfd[0], r, 2), 2);
    close(pfd[0]);
    EXPECT_EQ(r[0], '1');
    EXPECT_EQ(r[1], '0');
}

TEST(StartupHandshake, EarlySigusr1DoesNotEndTheSecond) {
    // Before start-up is done, a SIGUSR1 sent to the second process must not
    // end it (it inherited the first's "exit 0" handler): it still exits 7
    // afterwards and the first reports 7.
    int st = runDetached([](pid_t) {
        kill(getpid(), SIGUSR1);
        usleep(20000);
        _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST(StartupModules, LoadedInOrder) {
    std::string root = tempRoot();
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(system(("mkdir -p " + root + "/ram").c_str()), 0);
    setenv("VO_ROOT", root.c_str(), 1);
    startup::loadKernelModules();
    std::string log = slurp(root + "/ram/insmod.log");
    unsetenv("VO_ROOT");
    EXPECT_EQ(log,
              "insmod misc/jiffies.ko\n"
              "insmod kernel/net/netfilter/nf_conntrack.ko acct=1 nf_conntrack_helper=1\n"
              "insmod kernel/net/ipv6/tunnel6.ko\n"
              "insmod drivers/net/packet_hook.ko\n"
              "insmod drivers/net/phy_helper.ko\n"
              "insmod drivers/net/switch.ko\n"
              "insmod net/bridge/bridge2.ko\n");
    (void)!system(("rm -rf " + root).c_str());
}

TEST(StartupDescriptions, InstanceCount) {
    using O = std::optional<vo::u32>;
    using S = std::optional<std::string>;
    struct Case {
        O count;
        S share;
        vo::u32 cpus, want;
    } cases[] = {
        {3, "50%", 4, 2},         // the smaller of count and share
        {1, "50%", 4, 1},
        {O{}, "50%", 1, 1},       // 50 % of one processor: at least 1
        {3, "50%", 1, 1},
        {O{}, S{}, 4, 4},         // neither: one per processor
        {O{}, S{}, 1, 1},
        {5, S{}, 4, 5},           // count alone
        {O{}, "100%", 8, 8},
        {O{}, "25%", 8, 2},
        {O{}, "0%", 8, 8},        // a zero share does not count
        {2, "0%", 8, 2},
        {0, S{}, 4, 1},           // at least 1
        {O{}, "abc", 4, 4},       // unreadable share: not counted
        {O{}, "50", 4, 4},
        {O{}, "50%x", 4, 4},
    };
    for (auto& c : cases) {
        EXPECT_EQ(startup::instanceCount(c.count, c.share, c.cpus), c.want)
            << (c.count ? std::to_string(*c.count) : "-") << " " << (c.share ? *c.share : "-")
            << " " << c.cpus;
    }
}

TEST(StartupDescriptions, ReservedIdsAndSelfRedirectRefused) {
    struct Case {
        vo::u32 id;
        std::string path;
        std::optional<std::vector<vo::u32>> redirect;
        bool ok;
    } cases[] = {
        {0, "/bin/x", {}, false},
        {1, "/bin/x", {}, false},
        {0xff0001, "/bin/x", {}, false},
        {0xff0002, "", std::vector<vo::u32>{24}, false},
        {40, "", std::vector<vo::u32>{40, 2}, false},
        {40, "", std::vector<vo::u32>{24, 40}, true},
        {40, "", std::vector<vo::u32>{24, 7}, true},
        {34, "/bin/x", {}, true},
        {2, "/bin/x", {}, true},
    };
    for (auto& c : cases) {
        startup::ProgramDesc d;
        d.id = c.id;
        d.path = c.path;
        d.redirect = c.redirect;
        std::string why;
        EXPECT_EQ(startup::acceptDescription(d, why), c.ok) << c.id;
        EXPECT_EQ(why.empty(), c.ok) << c.id;
    }
}

namespace {
void writeFileAt(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}
}  // namespace

TEST(StartupDescriptions, ReadFromTheSandbox) {
    std::string root = tempRoot();
    ASSERT_FALSE(root.empty());
    std::string dir = root + "/vorn/etc/loader";
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    writeFileAt(dir + "/10-base.xml",
                "<e1>\n"
                "  <e30 a4=\"34\" a7=\"/vorn/bin/snmp\" a173=\"true\" a294=\"1\" a19=\"1\"/>\n"
                "  <e30 a7=\"/vorn/bin/noid\"/>\n"
                "  <e30 a4=\"0xffffffff\" a7=\"/vorn/bin/none\"/>\n"
                "  <e30 a4=\"41\"/>\n"
                "  <e30 a4=\"40\" a56=\"24,7\"/>\n"
                "  <e31 a4=\"50\" a7=\"/vorn/bin/other-element\"/>\n"
                "</e1>\n");
    writeFileAt(dir + "/20-more.xml",
                "<e1>\n"
                "  <e30 a4=\"75\" a7=\"/vorn/bin/pkimgr-worker\" a279=\"1\" a72=\"3\" a280=\"50%\"\n"
                "       a35=\"7\" a293=\"true\"/>\n"
                "  <e30 a4=\"34\" a7=\"/vorn/bin/snmp2\"/>\n"
                "</e1>\n");
    writeFileAt(dir + "/15-broken.xml", "<e1><e30 a4=\"99\" a7=\"/x\"></e1>");
    setenv("VO_ROOT", root.c_str(), 1);
    auto descs = startup::readDescriptions(vo::sysPath("/vorn/etc/loader"));
    unsetenv("VO_ROOT");
    (void)!system(("rm -rf " + root).c_str());

    ASSERT_EQ(descs.size(), 4u);
    const auto& snmp = descs[0];
    EXPECT_EQ(snmp.id, 34u);
    EXPECT_EQ(snmp.path, "/vorn/bin/snmp");
    EXPECT_EQ(snmp.logID, 34);  // the id when a35 is absent
    EXPECT_TRUE(snmp.restart);
    EXPECT_TRUE(snmp.ping);
    EXPECT_TRUE(snmp.ownGroup);
    EXPECT_FALSE(snmp.critical);
    EXPECT_FALSE(snmp.multiple);

    const auto& redir = descs[1];
    EXPECT_EQ(redir.id, 40u);
    EXPECT_TRUE(redir.path.empty());
    ASSERT_TRUE(redir.redirect.has_value());
    EXPECT_EQ(*redir.redirect, (std::vector<vo::u32>{24, 7}));

    const auto& worker = descs[2];
    EXPECT_EQ(worker.id, 75u);
    EXPECT_TRUE(worker.multiple);
    EXPECT_EQ(worker.count, std::optional<vo::u32>(3));
    EXPECT_EQ(worker.share, std::optional<std::string>("50%"));
    EXPECT_EQ(worker.logID, 7);
    EXPECT_TRUE(worker.critical);

    EXPECT_EQ(descs[3].id, 34u);  // a later description of the same id comes after
    EXPECT_EQ(descs[3].path, "/vorn/bin/snmp2");
}
