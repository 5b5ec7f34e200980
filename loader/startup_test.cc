#include "startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vo/core/sys.h"
#include "vo/device/device.h"

using namespace loader;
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

// ------------------------------------------------------------------ the real binary

namespace {

std::string loaderBin() {
    const char* b = getenv("VO_BUILD_DIR");
    return std::string(b ? b : ".") + "/loader/loader";
}

// Starts the loader with args under root; its standard output and error go
// to root/out.  Returns the pid.
pid_t startLoader(const std::string& root, std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VO_ROOT", root.c_str(), 1);
        int fd = open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::string bin = loaderBin();
        std::vector<char*> av{bin.data()};
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        execv(bin.c_str(), av.data());
        _exit(127);
    }
    return pid;
}

// The pid of the process listening on a local socket (SO_PEERCRED).
pid_t listenerPid(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    pid_t pid = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ucred cr{};
        socklen_t len = sizeof cr;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) pid = cr.pid;
    }
    close(fd);
    return pid;
}

bool waitForText(const std::string& file, const std::string& text, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (slurp(file).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return slurp(file).find(text) != std::string::npos;
}

std::string sandbox() {
    std::string root = tempRoot();
    for (const char* d : {"/vorn/etc/loader", "/ram", "/rw/logs", "/dev"})
        (void)!system(("mkdir -p " + root + d).c_str());
    return root;
}

}  // namespace

TEST(LoaderBinary, ForegroundStartDescriptionsAndDump) {
    std::string root = sandbox();
    writeFileAt(root + "/vorn/etc/loader/a.xml",
                "<e1>\n"
                "  <e30 a4=\"34\" a7=\"/vorn/bin/snmp\"/>\n"
                "  <e30 a4=\"75\" a7=\"/vorn/bin/worker\" a279=\"1\" a72=\"2\"/>\n"
                "  <e30 a4=\"40\" a56=\"24,7\"/>\n"
                "  <e30 a4=\"1\" a7=\"/vorn/bin/impostor\"/>\n"
                "  <e30 a4=\"41\" a56=\"41,2\"/>\n"
                "</e1>\n");
    pid_t pid = startLoader(root, {"-d"});
    ASSERT_TRUE(waitForText(root + "/out", "entering run...", 5000)) << slurp(root + "/out");
    std::string out = slurp(root + "/out");
    // Start-up in its order.
    size_t a = out.find("creating loader"), b = out.find("init"), c = out.find("loading xmls..."),
           d = out.find("done"), e = out.find("sigusr1");
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << out;
    EXPECT_NE(out.find("refusing program description with reserved id 1"), std::string::npos);
    EXPECT_NE(out.find("refusing redirect 41 to itself"), std::string::npos);
    EXPECT_TRUE(vo::fileExists(root + "/ram/vornsock"));
    EXPECT_NE(slurp(root + "/ram/insmod.log").find("insmod net/bridge/bridge2.ko"), std::string::npos);

    // SIGUSR1: the state dump, from the loop; the loader goes on.
    kill(pid, SIGUSR1);
    ASSERT_TRUE(waitForText(root + "/out", "</Loader>", 5000)) << slurp(root + "/out");
    out = slurp(root + "/out");
    EXPECT_NE(out.find("<Loader dynId=\"1026\""), std::string::npos) << out;  // two instances
    EXPECT_NE(out.find("<StaticPeer name=\"34\" name=\"34\""), std::string::npos);
    EXPECT_NE(out.find("<StaticPeer name=\"1024\" name=\"1024\""), std::string::npos);
    EXPECT_NE(out.find("<StaticPeer name=\"1025\" name=\"1025\""), std::string::npos);
    EXPECT_EQ(out.find("impostor"), std::string::npos);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0);  // still running
    kill(pid, SIGTERM);
    waitpid(pid, &st, 0);
    (void)!system(("rm -rf " + root).c_str());
}

TEST(LoaderBinary, DetachHandshake) {
    // Up: the first process exits 0 once the second is ready; the second
    // stays and serves its socket.
    std::string root = sandbox();
    pid_t first = startLoader(root, {});
    int st = 0;
    ASSERT_EQ(waitpid(first, &st, 0), first);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string out = slurp(root + "/out");
    EXPECT_NE(out.find("forked"), std::string::npos);
    EXPECT_NE(out.find("sigusr1"), std::string::npos);
    EXPECT_TRUE(vo::fileExists(root + "/ram/vornsock"));
    // The second process is the one listening on the socket: ask the
    // socket who it is and end that process.
    pid_t second = listenerPid(root + "/ram/vornsock");
    ASSERT_GT(second, 1);
    EXPECT_NE(second, first);
    EXPECT_EQ(kill(second, 0), 0);
    kill(second, SIGTERM);
    for (int i = 0; i < 200 && kill(second, 0) == 0; ++i) usleep(10000);
    (void)!system(("rm -rf " + root).c_str());

    // Failure: /ram is not a folder, the socket cannot be bound, the second
    // exits 3 and so does the first (not 0, the low byte of 0x300).
    root = sandbox();
    (void)!system(("rm -rf " + root + "/ram && touch " + root + "/ram").c_str());
    first = startLoader(root, {});
    ASSERT_EQ(waitpid(first, &st, 0), first);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3) << slurp(root + "/out");
    EXPECT_NE(slurp(root + "/out").find("can not bind server socket"), std::string::npos);
    (void)!system(("rm -rf " + root).c_str());
}
