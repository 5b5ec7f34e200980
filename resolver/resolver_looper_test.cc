// The program's shell: its start, the loop's own commands 3, 6 and 4, the
// RESOLVE subscriber count and the leave requests it sends the loader.
#include "resolver_looper.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <csignal>

#include "local_result.h"
#include "vo/testing/resolver.h"
#include "vo/core/text.h"

using namespace rtest;
using vo::message;
using vo::u32;

namespace {

class ShellTest : public ResolverTest {};

message named(const std::string& name) {
    message m;
    m.insert<std::string>(localkey::NAME, name);
    return m;
}

message address(const char* a) {
    message m;
    m.insert<vo::be32>(localkey::ADDRESS, vo::be32{v4(a).raw()});
    return m;
}

message subscription(u32 cmd) {
    message m;
    m.insert<u32>(vo::SYS_SUBSCRIBE_CMD, cmd);
    return m;
}

}  // namespace

TEST_F(ShellTest, StartOpensPortFiftyThreeThenFollowsTheConfiguration) {
    // The listeners were opened twice: by the start (port 53, 512 bytes) and
    // by the stored (here: default) configuration.
    EXPECT_EQ(loop->listener().openings(), 2u);
    EXPECT_TRUE(logged("open listeners: port53:1 hotspot:0 hotspot port:0 packet size:512"));
    EXPECT_EQ(loop->listener().lastOpening(), (DnsListener::Opening{false, false, 0, 4096}));
    EXPECT_EQ(loop->cache().limit(), 2048u * 1024);
    EXPECT_EQ(loop->doh().changes(), 1u);
    EXPECT_EQ(loop->doh().url(), "");
    // Neither opening lets the loader stop the program: no static entry
    // ever allowed it.
    EXPECT_EQ(setups(), (std::vector<u32>{0, 0}));
    // Handlers 1 to 4 are registered.
    for (u32 h : {1u, 2u, 3u, 4u}) EXPECT_NE(loop->findHandler(h), nullptr) << h;
    EXPECT_EQ(loop->listener().now, time_t(vo::getUptime()));
}

TEST_F(ShellTest, CommandsRefuseMissingAndBadArguments) {
    struct Case {
        u32 cmd;
        message fields;
        u32 code;
        const char* text;
    } cases[] = {
        {3, {}, vo::ERR_MISSING_ARG, "no name"},
        {6, {}, vo::ERR_MISSING_ARG, "no name"},
        {4, {}, vo::ERR_MISSING_ARG, "no address"},
        {4, named("example.com"), vo::ERR_MISSING_ARG, "no address"},
        {3, named(std::string(64, 'a') + ".com"), vo::ERR_FAILED, "bad name"},
        {6, named("a..b"), vo::ERR_FAILED, "bad name"},
        {3, named(""), vo::ERR_FAILED, "bad name"},
        {3, named(std::string(256, 'a')), vo::ERR_FAILED, "bad name"},
    };
    for (auto& c : cases) {
        message r = call({}, c.cmd, c.fields);
        u32 code = 0;
        std::string text;
        EXPECT_TRUE(vo::isError(r, &code, &text)) << c.cmd << " " << c.text;
        EXPECT_EQ(code, c.code) << c.cmd << " " << c.text;
        EXPECT_EQ(text, c.text) << c.cmd;
    }
    EXPECT_EQ(loop->queryCount(), 0u);
}

TEST_F(ShellTest, AcceptedCommandsLogAndFailWithoutServers) {
    takeLines();
    message r = call({}, 3, named("www.Example.com"));
    EXPECT_EQ(vo::getErrorCode(r), ERR_DNS_SERVER_FAILURE);
    EXPECT_EQ(vo::getError(r), "dns server failure");
    std::vector<std::string> l = takeLines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "cmd_resolve: www.Example.com");
    EXPECT_EQ(l[2], "no dns server");
    // The label entries of the converted name, as the bus library dumps them.
    DnsName n = *nameFromText("www.Example.com");
    std::string dump = vo::niceHexDump(n.data(), n.size());
    dump.pop_back();
    EXPECT_EQ(l[1], "xxx: " + dump);
    EXPECT_EQ(l[1].substr(0, 16), "xxx: 0000: 00 06");

    r = call({}, 6, named("host.example"));
    EXPECT_EQ(vo::getErrorCode(r), ERR_DNS_SERVER_FAILURE);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"cmd_resolve6: host.example", "no dns server"}));

    // A server on this machine that never answers: a bound socket nobody
    // reads (no traffic leaves the machine, and no port-unreachable comes
    // back).
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t salen = sizeof sa;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &salen), 0);
    message rev = address("192.0.2.7");
    rev.insert<vo::be32>(localkey::SERVER_V4, vo::be32{v4("127.0.0.1").raw()});
    rev.insert<u32>(localkey::PORT, ntohs(sa.sin_port));
    r = call({}, 4, rev);
    EXPECT_EQ(vo::getErrorCode(r), ERR_DNS_SERVER_FAILURE);
    // The named server never answers: four server timeouts (2 s each),
    // then the query timeout (10 s) ends the fifth attempt.
    const std::string q = "q 7.2.0.192.in-addr.arpa.:PTR:1: ";
    const std::string send = q + "send udp:127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    std::vector<std::string> want{"cmd_reverse: 192.0.2.7"};
    for (int i = 0; i < 4; i++) want.insert(want.end(), {send, q + "server timeout"});
    want.insert(want.end(), {send, q + "query timeout"});
    EXPECT_EQ(takeLines(), want);
    close(silent);
    // Every query is gone with its reply.
    EXPECT_EQ(loop->queryCount(), 0u);
}

TEST_F(ShellTest, CommandsNeedPolicyBit0x200) {
    for (u32 cmd : {3u, 4u, 6u}) {
        message fields = cmd == 4 ? address("10.0.0.1") : named("example.com");
        for (u32 policy : {0u, 0x1ffu, vo::POLICY_ALL & ~0x200u}) {
            message r = call({}, cmd, fields, withPolicy(policy));
            EXPECT_EQ(vo::getErrorCode(r), vo::ERR_DENIED) << cmd << " " << policy;
            EXPECT_EQ(vo::getError(r), "");
        }
        message r = call({}, cmd, fields, withPolicy(0x200));
        EXPECT_EQ(vo::getErrorCode(r), ERR_DNS_SERVER_FAILURE) << cmd;
    }
    // Even a missing argument is not looked at without the bit.
    EXPECT_EQ(vo::getErrorCode(call({}, 3, {}, withPolicy(0))), vo::ERR_DENIED);
}

TEST_F(ShellTest, ResolveSubscribersAreCountedAndNeverBelowZero) {
    takeLines();
    vo::test::Sender a, b, c;
    a.path = {700};
    b.path = {701};
    c.path = {702};
    call({}, vo::CMD_SUBSCRIBE, subscription(6), a);
    call({}, vo::CMD_SUBSCRIBE, subscription(6), a);  // the same one again: not counted
    call({}, vo::CMD_SUBSCRIBE, subscription(6), b);
    call({}, vo::CMD_SUBSCRIBE, subscription(vo::CMD_OBJ_CHANGED), c);
    EXPECT_EQ(loop->resolveSubscribers(), 2);
    call({}, vo::CMD_UNSUBSCRIBE, subscription(6), a);
    call({}, vo::CMD_UNSUBSCRIBE, subscription(vo::CMD_OBJ_CHANGED), c);
    call({}, vo::CMD_UNSUBSCRIBE, subscription(6), b);
    call({}, vo::CMD_UNSUBSCRIBE, subscription(6), b);  // none left: no line
    EXPECT_EQ(takeLines(), (std::vector<std::string>{
                               "1 subscribed to RESOLVE notifies",
                               "2 subscribed to RESOLVE notifies",
                               "unsubscribed from RESOLVE notifies, 1 left",
                               "unsubscribed from RESOLVE notifies, 0 left",
                           }));
    // An end without a start (a subscription restored before the count
    // existed) leaves the count at 0.
    loop->onUnsubscribe(subscription(6), nullptr);
    EXPECT_EQ(loop->resolveSubscribers(), 0);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"unsubscribed from RESOLVE notifies, 0 left"}));
    call({}, vo::CMD_SUBSCRIBE, subscription(6), c);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"1 subscribed to RESOLVE notifies"}));
    // A subscriber that dies is an unsubscription too.
    message death;
    bus->deliver({}, vo::CMD_DISCONNECTED, death, c);
    bus->settle();
    EXPECT_EQ(loop->resolveSubscribers(), 0);
}

TEST_F(ShellTest, SignalSixteenLetsTheProgramLeaveWhateverTheRule) {
    takeLines();
    ASSERT_EQ(setups().back(), 0u);
    raise(SIGUSR1);
    bus->settle();
    EXPECT_TRUE(logged("lets leave"));
    EXPECT_EQ(setups().back(), 100u);
    EXPECT_EQ(loop->leaveValue(), 100u);
}

TEST_F(ShellTest, ClockFollowsUptimeNotTheWallClock) {
    // A step of the wall clock neither expires nor prolongs records.
    const time_t start = loop->listener().now;
    bus->clock().setWall(bus->clock().wall() + 5000);
    bus->runFor(1001);
    EXPECT_EQ(loop->listener().now, time_t(vo::getUptime()));
    EXPECT_LT(loop->listener().now, start + 100);
}

TEST_F(ShellTest, TeardownLeavesNoHandlerRegistered) {
    loop->teardown();
    for (u32 h : {1u, 2u, 3u, 4u}) EXPECT_EQ(loop->findHandler(h), nullptr) << h;
    EXPECT_FALSE(loop->listener().anyOpen());
}
