// The agent's loop in process: settings over the bus, the store, the
// socket, the raw PDU shell, the reply cache and the blacklist.  The bus is
// the kit's double, time its settable clock; the socket is real, on a free
// port of the loopback addresses.
#include "snmplooper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "vo/bus/error.h"
#include "vo/core/log.h"
#include "vo/core/sys.h"
#include "vo/store/store.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

using namespace vo;
using vo::test::BusDouble;
using vo::test::Sender;
namespace k = snmpkeys;

namespace {

// The parse result is dereferenced without a test, so this helper and v4() take well-formed
// address literals and nothing else.
Addr6 addr6(const char* text) { return IPAddr6::parse(text)->addr(); }
be32 v4(const char* text) { return be32{IPAddr::parse(text)->raw()}; }

// Builds one entry of the trap target list (key 26). The same key placed at the top level of a
// record means one target by itself, which several tests below rely on.
message target4(const char* a) {
    message m;
    m.insert<be32>(k::TARGET_V4, v4(a));
    return m;
}
message target6(const char* a) {
    message m;
    m.insert<Addr6>(k::TARGET_V6, addr6(a));
    return m;
}

// The settings fields of a reply or record (system keys dropped).
message fieldsOf(const message& m) {
    // A key is dropped when its bits 16 to 23 are all set: 0xff0001 masks to 0xff0000 and goes,
    // while 13 masks to 0 and stays. OBJ_VERSION survives the mask, so the result can be compared
    // directly with a stored record.
    message f;
    for (const auto& [tid, v] : m)
        if ((keyOf(tid) & 0xff0000) != 0xff0000) f.set(tid, v);
    return f;
}

// Binds to port 0 so that the kernel picks an unused port, reads the choice back with
// getsockname() and releases it for the agent. Port 161 itself would need privileges and could
// clash with a running agent.
u32 freeUdpPort() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t l = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
    close(fd);
    return ntohs(sa.sin6_port);
}

// A client socket connected to addr:port: it sees only replies from there.
struct Client {
    int fd = -1;
    // A colon in the text selects IPv6, otherwise IPv4. Connecting a UDP socket sends nothing; it
    // fixes the peer, and the kernel then discards datagrams from any other address or port. When
    // connect() fails, fd goes back to -1, which callers test before use.
    Client(const char* addr, u32 port) {
        sockaddr_storage ss{};
        socklen_t len;
        if (strchr(addr, ':')) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(uint16_t(port));
            inet_pton(AF_INET6, addr, &s6->sin6_addr);
            len = sizeof *s6;
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, addr, &s4->sin_addr);
            len = sizeof *s4;
        }
        fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    bool send(const std::string& data) {
        return ::send(fd, data.data(), data.size(), 0) == ssize_t(data.size());
    }
    // The socket is non-blocking, so an empty queue gives nullopt at once, as does a socket error
    // such as a refused port. An empty datagram is still a reply and comes back as an empty
    // string. The buffer exceeds the largest UDP payload, so nothing is cut off.
    std::optional<std::string> take() {
        char buf[70000];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, size_t(n));
    }
};

// Binding to ::1 tests more than socket() does: a host can offer IPv6 sockets and still have no
// loopback address configured. Tests leave out their ::1 part when this is false.
bool haveIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Bytes of a literal that may hold NULs.
template <size_t N>
std::string bin(const char (&s)[N]) {
    // N counts the terminating NUL of the literal, hence N - 1. bin("\x30\x00") has two bytes,
    // whereas building a string from the bare pointer would stop at the NUL and give one.
    return std::string(s, N - 1);
}

// A reply maker that answers every message with its own bytes (written
// anew as one element), and remembers what it saw.
struct Echo {
    std::vector<std::string> seen;
    std::vector<IPAddr6> peers;
    int busRequests = 0;
};

// The maker keeps a reference to e, so e must live as long as requests can arrive. It takes the
// outer element apart and writes it again: for 30 03 02 01 05 the tag is 0x30 and the content the
// last three bytes, and the output has the same five bytes. A message whose length does not decode
// is recorded in `seen` but refused.
ReplyMaker echoMaker(Echo& e) {
    return [&e](const unsigned char* d, size_t n, const IPAddr6& peer, const message* bus,
                OutStream& out) {
        e.seen.emplace_back(reinterpret_cast<const char*>(d), n);
        e.peers.push_back(peer);
        if (bus) e.busRequests++;
        InStream in(d, n);
        unsigned char tag = in.getType();
        const unsigned char* content = nullptr;
        int len = in.getStringBuf(content);
        if (len < 0) return false;
        out.add(content, unsigned(len), tag);
        return true;
    };
}

// Runs one agent against a bus double and a temporary root. Tests that need a stored record call
// store() before start(), because init() reads it; after that they talk to the agent through
// call(), get() and set(). The agent, bus and log lines are then inspected directly.
class LoopTest : public votest::TmpRootTest {
protected:
    // The temporary root has to exist before anything opens the settings store. If that setup
    // fails, the assertion returns here and the rest is left undone.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        setLogSink([this](const LogLine& l) { lines.push_back(l); });
        port = freeUdpPort();
    }
    void TearDown() override {
        // The agent is stopped while the log sink still stands, since the sink writes into this
        // fixture. `scribers` and `interfaceFilter` are globals and would carry over into the next
        // test if they were not emptied.
        stop();
        setLogSink(nullptr);
        scribers.clear();
        interfaceFilter.clear();
        TmpRootTest::TearDown();
    }

    // Both helpers open the store themselves instead of going through the agent, so stored() shows
    // what was really written and not what the agent holds in memory.
    void store(const message& rec) { ASSERT_TRUE(Store("/vorn/store/snmpd").set(0, rec)); }
    message stored() { return Store("/vorn/store/snmpd").get(0); }

    // The order matters: the port must be set before init(), which may bind at once when the
    // stored record is enabled, and the bus double must be attached before init() so that the
    // requests made during start are recorded. Call stop() first if an agent is already running.
    void start() {
        agent = std::make_unique<SnmpLooper>();
        agent->servicePort = port;
        bus = std::make_unique<BusDouble>(*agent, ID_SNMP);
        agent->init();
        bus->settle();
    }
    void stop() {
        // The double holds a reference to the agent and so has to go first. Everything it recorded
        // goes with it: after restart(), leaves() and the other records start empty, whereas
        // `lines` keeps growing over the whole test.
        bus.reset();
        agent.reset();
    }
    void restart() {
        stop();
        start();
    }

    // Sends as program 500 with every policy bit unless told otherwise. A missing reply fails the
    // test and is turned into a timeout error, so the caller can go on examining a message.
    message call(u32 cmd, message fields = {}, u32 policy = POLICY_ALL) {
        auto r =
            bus->call({}, cmd, std::move(fields), {.path = {500}, .policy = policy, .user = ""});
        EXPECT_TRUE(r);
        return r ? *r : errorMsg(ERR_TIMEOUT, "no reply");
    }
    message get(u32 flags = FLAGS_DEFAULT) {
        message f;
        f.insert<u32>(OBJ_FLAGS, flags);
        return call(CMD_GET, f);
    }
    message set(message fields) { return call(CMD_SET, std::move(fields)); }

    bool logged(const std::string& text) const {
        for (const LogLine& l : lines)
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }
    size_t countLogged(const std::string& text) const {
        size_t n = 0;
        for (const LogLine& l : lines)
            if (l.text.find(text) != std::string::npos) n++;
        return n;
    }
    // The idle limits the agent asked the loader for, in order.
    std::vector<u32> leaves() const {
        // 1000 means the agent may be stopped after that many idle ticks, 0 that it must be kept
        // running. Tests look at the last entry for the present state and at the whole list to
        // show that no further request was made.
        std::vector<u32> v;
        for (const message& c : bus->controls())
            if (c.get<u32>(SYS_CTRL) == SETUP) v.push_back(c.get<u32>(SYS_CTRL_ARG));
        return v;
    }

    std::vector<LogLine> lines;
    u32 port = 0;
    std::unique_ptr<SnmpLooper> agent;
    std::unique_ptr<BusDouble> bus;
};

// ---------------------------------------------------------------- settings

TEST_F(LoopTest, FreshStartServesDefaultsAndStoresTheFirstBoot) {
    // The store is empty here, so boots count from 0 to 1 during init() and the record is written
    // although nobody changed a setting.
    start();
    message r = get();
    ASSERT_FALSE(isError(r)) << getError(r);
    message want;
    want.insert<u32>(OBJ_VERSION, 1);
    want.insert<std::string>(k::COMMUNITY_TEXT, "public");
    want.insert<std::string>(k::CONTACT, "");
    want.insert<std::string>(k::LOCATION, "");
    want.insert<std::string>(k::ENGINE_TAIL, "");
    want.insert_vector<message>(k::TARGETS, {});
    // A src-address of :: is reported under the IPv6 key; key 27 is absent. An IPv4 address takes
    // key 27 instead, so a settings record holds one of the two.
    want.insert<Addr6>(k::SRC_V6, Addr6{});
    want.insert<u32>(k::TRAP_VERSION, 0);
    want.insert<u32>(k::TRAP_COMMUNITY, 0);
    want.insert_vector<u32>(k::GENERATORS, {GEN_TEMP_EXCEPTION});
    want.insert<u32>(k::BOOTS, 1);
    want.insert<bool>(k::ENABLED, false);
    EXPECT_EQ(fieldsOf(r), want) << r.dump();
    EXPECT_EQ(stored(), want);
    // The engine id is the five head bytes alone.
    EXPECT_EQ(agent->engineId(), std::string("\x80\x00\x9c\xbf\x04", 5));
    EXPECT_TRUE(logged("engine = 1 80009cbf04"));
    // Off: the loader may stop it when idle.
    EXPECT_EQ(leaves(), (std::vector<u32>{1000}));

    // Bit 29 adds the defaults (no key 4, no key 13).
    r = get(FLAGS_DEFAULT | FLAG_DEFAULTS);
    message d = r.get<message>(OBJ_DEFAULTS);
    message wantD;
    wantD.insert<std::string>(k::CONTACT, "");
    wantD.insert<std::string>(k::LOCATION, "");
    wantD.insert<std::string>(k::ENGINE_TAIL, "");
    wantD.insert_vector<message>(k::TARGETS, {});
    wantD.insert<u32>(k::TRAP_VERSION, 0);
    wantD.insert<u32>(k::TRAP_COMMUNITY, 0);
    wantD.insert_vector<u32>(k::GENERATORS, {GEN_TEMP_EXCEPTION});
    wantD.insert<bool>(k::ENABLED, false);
    // The defaults carry both src-address keys, unlike the settings record, and no OBJ_VERSION.
    wantD.insert<be32>(k::SRC_V4, be32{0});
    wantD.insert<Addr6>(k::SRC_V6, Addr6{});
    EXPECT_EQ(d, wantD) << d.dump();
    EXPECT_FALSE(get().has<message>(OBJ_DEFAULTS));

    // Every start counts.
    restart();
    // The new agent loads the 1 stored by the first start and adds one. SNMPv3 peers depend on
    // this count rising with each restart to tell old messages from new ones.
    EXPECT_EQ(get().get<u32>(k::BOOTS), 2u);
    EXPECT_EQ(stored().get<u32>(k::BOOTS), 2u);
    EXPECT_TRUE(logged("engine = 2 80009cbf04"));
}

TEST_F(LoopTest, StoredRecordsLoad) {
    // `check` gets the CMD_GET reply and the running agent, since the full engine id can be read
    // from the agent but not from the reply.
    struct Case {
        const char* name;
        message rec;
        std::function<void(const message& got, const SnmpLooper& a)> check;
    };
    // With `versioned` false the record has no OBJ_VERSION at all, which is how an old layout
    // looks. An explicit 0 cannot be made this way, so that case builds its record by hand.
    auto rec = [](std::function<void(message&)> fill, bool versioned) {
        message m;
        if (versioned) m.insert<u32>(OBJ_VERSION, 1);
        fill(m);
        return m;
    };
    std::vector<Case> cases = {
        {"old layout gains temp-exception",
         rec([](message& m) { m.insert_vector<u32>(k::GENERATORS, {GEN_START_TRAP}); }, false),
         [](const message& g, const SnmpLooper&) {
             // The added generator goes to the end and the stored order is kept.
             EXPECT_EQ(g.getVector<u32>(k::GENERATORS),
                       (std::vector<u32>{GEN_START_TRAP, GEN_TEMP_EXCEPTION}));
         }},
        {"version 0 is an old layout too",
         [] {
             message m;
             m.insert<u32>(OBJ_VERSION, 0);
             m.insert_vector<u32>(k::GENERATORS, {});
             return m;
         }(),
         [](const message& g, const SnmpLooper&) {
             EXPECT_EQ(g.getVector<u32>(k::GENERATORS), (std::vector<u32>{GEN_TEMP_EXCEPTION}));
         }},
        {"version 1 gains nothing",
         rec([](message& m) { m.insert_vector<u32>(k::GENERATORS, {GEN_START_TRAP}); }, true),
         [](const message& g, const SnmpLooper&) {
             EXPECT_EQ(g.getVector<u32>(k::GENERATORS), (std::vector<u32>{GEN_START_TRAP}));
         }},
        {"one target at the top level",
         rec([](message& m) { m.insert<be32>(k::TARGET_V4, v4("10.0.0.1")); }, false),
         [](const message& g, const SnmpLooper&) {
             // The single target becomes a list of one, so readers of the settings never see the
             // top-level form.
             EXPECT_EQ(g.getVector<message>(k::TARGETS),
                       (std::vector<message>{target4("10.0.0.1")}));
         }},
        {"key 26 wins over the top level",
         rec(
             [](message& m) {
                 m.insert_vector<message>(k::TARGETS,
                                          {target4("10.0.0.1"), target6("2001:db8::1")});
                 m.insert<Addr6>(k::TARGET_V6, addr6("2001:db8::2"));
             },
             true),
         [](const message& g, const SnmpLooper&) {
             // The top-level 2001:db8::2 is dropped, not appended, when the same record has key
             // 26.
             EXPECT_EQ(g.getVector<message>(k::TARGETS),
                       (std::vector<message>{target4("10.0.0.1"), target6("2001:db8::1")}));
         }},
        {"interface filter, an entry without id as -1",
         rec(
             [](message& m) {
                 message a, b;
                 a.insert<u32>(k::IF_ID, 5);
                 m.insert_vector<message>(k::IF_FILTER, {a, b});
             },
             true),
         [](const message& g, const SnmpLooper&) {
             // The filter is a set, so its entries come back in ascending order: 5 first, then
             // 0xffffffff for the entry without an id. The global `interfaceFilter` must follow
             // the settings as well.
             std::vector<message> f = g.getVector<message>(k::IF_FILTER);
             ASSERT_EQ(f.size(), 2u);
             EXPECT_EQ(f[0].get<u32>(k::IF_ID), 5u);
             EXPECT_EQ(f[1].get<u32>(k::IF_ID), 0xffffffffu);
             EXPECT_EQ(interfaceFilter, (std::set<u32>{5, 0xffffffff}));
         }},
        {"engine id tail",
         rec([](message& m) { m.insert<std::string>(k::ENGINE_TAIL, "test"); }, true),
         [](const message& g, const SnmpLooper& a) {
             EXPECT_EQ(a.engineId(), std::string("\x80\x00\x9c\xbf\x04test", 9));
             EXPECT_EQ(g.get<std::string>(k::ENGINE_TAIL), "test");
         }},
        {"IPv4 src-address",
         rec([](message& m) { m.insert<be32>(k::SRC_V4, v4("192.0.2.1")); }, true),
         [](const message& g, const SnmpLooper&) {
             // The record leaves the agent disabled, so no bind is tried and an address foreign to
             // this host can be loaded.
             EXPECT_EQ(g.get<be32>(k::SRC_V4), v4("192.0.2.1"));
             EXPECT_FALSE(g.has<Addr6>(k::SRC_V6));
         }},
        {"texts and numbers, boots counted on",
         rec(
             [](message& m) {
                 m.insert<std::string>(k::CONTACT, "noc");
                 m.insert<std::string>(k::LOCATION, "rack 4");
                 m.insert<std::string>(k::COMMUNITY_TEXT, "kept");
                 m.insert<u32>(k::TRAP_VERSION, 3);
                 m.insert<u32>(k::TRAP_COMMUNITY, 0xffffffff);
                 m.insert<u32>(k::BOOTS, 41);
             },
             true),
         [](const message& g, const SnmpLooper&) {
             EXPECT_EQ(g.get<std::string>(k::CONTACT), "noc");
             EXPECT_EQ(g.get<std::string>(k::LOCATION), "rack 4");
             EXPECT_EQ(g.get<std::string>(k::COMMUNITY_TEXT), "kept");
             EXPECT_EQ(g.get<u32>(k::TRAP_VERSION), 3u);
             EXPECT_EQ(g.get<u32>(k::TRAP_COMMUNITY), 0xffffffffu);
             // The stored 41 is the count of the previous start; init() adds one.
             EXPECT_EQ(g.get<u32>(k::BOOTS), 42u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one temporary root and one process. Each therefore clears the global
        // filter, overwrites record 0 and runs its own agent, which is stopped before the next
        // record is written.
        interfaceFilter.clear();
        store(c.rec);
        start();
        message g = get();
        c.check(g, *agent);
        // What was loaded is stored back, in the current layout.
        EXPECT_EQ(stored(), fieldsOf(g));
        // This holds for the unversioned cases too: an old layout is converted once, and the next
        // start no longer adds temp-exception to it.
        EXPECT_EQ(stored().get<u32>(OBJ_VERSION), 1u);
        stop();
    }
}

TEST_F(LoopTest, SetChangesStoresNotifiesAndLeavesAnUndoRecord) {
    start();
    // Program 700 subscribes to object changes, so the set below has somebody to notify. Without a
    // subscriber the check on notifications would have nothing to see.
    message sub;
    sub.insert<u32>(SYS_SUBSCRIBE_CMD, CMD_OBJ_CHANGED);
    ASSERT_FALSE(isError(
        *bus->call({}, CMD_SUBSCRIBE, sub, {.path = {700}, .policy = POLICY_ALL, .user = ""})));
    message before = fieldsOf(get());

    message req;
    req.insert<std::string>(k::CONTACT, "noc@example.net");
    req.insert_vector<message>(k::TARGETS, {target4("192.0.2.7"), target6("2001:db8::7")});
    req.insert_vector<u32>(k::GENERATORS, {GEN_START_TRAP, GEN_TEMP_EXCEPTION, GEN_START_TRAP});
    req.insert<std::string>(k::ENGINE_TAIL, "test");
    message r = set(req);
    ASSERT_FALSE(isError(r)) << getError(r);
    // Success is an empty reply apart from system keys; the new values have to be fetched or taken
    // from the notification.
    EXPECT_TRUE(fieldsOf(r).empty());
    EXPECT_TRUE(logged("cmd_set from 500"));

    message after = fieldsOf(get());
    EXPECT_EQ(after.get<std::string>(k::CONTACT), "noc@example.net");
    EXPECT_EQ(after.getVector<message>(k::TARGETS),
              (std::vector<message>{target4("192.0.2.7"), target6("2001:db8::7")}));
    // Generators lose their repeats, in order.
    EXPECT_EQ(after.getVector<u32>(k::GENERATORS),
              (std::vector<u32>{GEN_START_TRAP, GEN_TEMP_EXCEPTION}));
    EXPECT_EQ(agent->engineId(), std::string("\x80\x00\x9c\xbf\x04test", 9));
    EXPECT_TRUE(agent->hasTrap(GEN_START_TRAP));
    EXPECT_FALSE(agent->hasTrap(0));
    EXPECT_EQ(stored(), after);

    auto undos = bus->takeUndos();
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "changed snmp settings");
    message inverse = undos[0].inverse;
    // The undo record is itself a CMD_SET that carries the complete former settings, not just the
    // four keys changed. Taking out the command leaves exactly `before`.
    EXPECT_EQ(inverse.get<u32>(SYS_COMMAND), CMD_SET);
    inverse.remove<u32>(SYS_COMMAND);
    EXPECT_EQ(inverse, before);

    auto notes = bus->takeNotifications();
    // One request gives one notification however many keys it changes. It is addressed to the
    // subscriber's path and carries the new values.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].getVector<u32>(SYS_TO), (Path{700}));
    EXPECT_EQ(notes[0].get<std::string>(k::CONTACT), "noc@example.net");

    // A top-level target adds one; key 26 replaces them all.
    message add;
    add.insert<Addr6>(k::TARGET_V6, addr6("2001:db8::8"));
    ASSERT_FALSE(isError(set(add)));
    EXPECT_EQ(get().getVector<message>(k::TARGETS),
              (std::vector<message>{target4("192.0.2.7"), target6("2001:db8::7"),
                                    target6("2001:db8::8")}));
    message repl;
    repl.insert_vector<message>(k::TARGETS, {target4("198.51.100.1")});
    ASSERT_FALSE(isError(set(repl)));
    EXPECT_EQ(get().getVector<message>(k::TARGETS),
              (std::vector<message>{target4("198.51.100.1")}));
    // An empty tail gives the bare head again; key 13 sets the boots.
    message tail;
    tail.insert<std::string>(k::ENGINE_TAIL, "");
    tail.insert<u32>(k::BOOTS, 77);
    ASSERT_FALSE(isError(set(tail)));
    EXPECT_EQ(agent->engineId().size(), 5u);
    EXPECT_EQ(get().get<std::string>(k::ENGINE_TAIL), "");
    EXPECT_EQ(agent->engineBoots(), 77u);
    EXPECT_EQ(stored().get<u32>(k::BOOTS), 77u);
}

TEST_F(LoopTest, PoliciesOfTheLoopsCommands) {
    start();
    // `error` is 0 where the command must succeed. The value 0x7f sets every bit below the write
    // policy 0x80, showing that lower rights do not add up to it; likewise the write policy does
    // not cover command 2, which needs 0x200.
    struct Case {
        u32 cmd;
        u32 policy;
        u32 error;
    } cases[] = {
        {CMD_GET, 0, 0},
        {CMD_SET, 0, ERR_DENIED},
        {CMD_SET, 0x7f, ERR_DENIED},
        {CMD_SET, POLICY_WRITE, 0},
        {CMD_SNMP_NOTIFY, 0, ERR_DENIED},
        {CMD_SNMP_NOTIFY, POLICY_WRITE, 0},
        {CMD_SNMP_GET_OID, POLICY_WRITE, ERR_DENIED},
    };
    for (const Case& c : cases) {
        message f;
        // The text records which attempt wrote it. POLICY_WRITE is 0x80, so the accepted set
        // leaves "by 128", and a refused one that slipped through would leave "by 0" or "by 127".
        if (c.cmd == CMD_SET) f.insert<std::string>(k::LOCATION, "by " + std::to_string(c.policy));
        message r = call(c.cmd, f, c.policy);
        EXPECT_EQ(getErrorCode(r), c.error) << std::hex << c.cmd << " policy " << c.policy;
    }
    // The refused change left nothing behind.
    EXPECT_EQ(get().get<std::string>(k::LOCATION), "by 128");
    // Three sets were tried and one accepted, so a single undo record may exist.
    EXPECT_EQ(bus->takeUndos().size(), 1u);
}

TEST_F(LoopTest, FailedBindChangesNothing) {
    start();
    message sub;
    sub.insert<u32>(SYS_SUBSCRIBE_CMD, CMD_OBJ_CHANGED);
    bus->call({}, CMD_SUBSCRIBE, sub, {.path = {700}, .policy = POLICY_ALL, .user = ""});
    message before = fieldsOf(get());
    std::string engine = agent->engineId();

    // The request mixes an address that cannot be bound with keys that would be fine alone. Since
    // the bind comes before the commit, the engine id and the targets must stay untouched as well.
    message req;
    req.insert<bool>(k::ENABLED, true);
    req.insert<Addr6>(k::SRC_V6, addr6("fd00::5"));  // no such address here
    req.insert<std::string>(k::ENGINE_TAIL, "x");
    req.insert_vector<message>(k::TARGETS, {target4("192.0.2.9")});
    message r = set(req);
    EXPECT_EQ(getErrorCode(r), ERR_FAILED);
    EXPECT_EQ(getError(r), "cannot bind to requested src-address");
    EXPECT_TRUE(logged("bind: "));

    EXPECT_EQ(fieldsOf(get()), before);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(agent->engineId(), engine);
    EXPECT_FALSE(agent->serving());
    // The socket opened for the attempt is closed again, not left behind unbound.
    EXPECT_EQ(agent->socketFd(), -1);
    EXPECT_TRUE(bus->takeNotifications().empty());
    EXPECT_TRUE(bus->takeUndos().empty());
    // Off again: idle stops allowed again.
    ASSERT_FALSE(leaves().empty());
    EXPECT_EQ(leaves().back(), 1000u);

    // Serving on any address, a failed move keeps serving there.
    message on;
    on.insert<bool>(k::ENABLED, true);
    ASSERT_FALSE(isError(set(on)));
    ASSERT_TRUE(agent->serving());
    // Here a working socket already exists. The new address has to be tried without giving up the
    // old socket first, or the failure would leave the agent deaf.
    message move;
    move.insert<Addr6>(k::SRC_V6, addr6("fd00::5"));
    move.insert<std::string>(k::CONTACT, "lost?");
    EXPECT_EQ(getError(set(move)), "cannot bind to requested src-address");
    EXPECT_TRUE(agent->serving());
    EXPECT_EQ(get().get<std::string>(k::CONTACT), "");
    EXPECT_EQ(get().get<Addr6>(k::SRC_V6), Addr6{});
    EXPECT_EQ(leaves().back(), 0u);
}

TEST_F(LoopTest, EnablingAndDisabling) {
    start();
    EXPECT_EQ(agent->engineBoots(), 1u);
    // The first start counted boots to 1 although the agent was off. Going from off to on resets
    // the count to 0, and the restart further down makes it 1 again.
    message on;
    on.insert<bool>(k::ENABLED, true);
    ASSERT_FALSE(isError(set(on)));
    EXPECT_TRUE(agent->serving());
    // Enabling a disabled agent starts the boots over.
    EXPECT_EQ(get().get<u32>(k::BOOTS), 0u);
    EXPECT_EQ(stored().get<u32>(k::BOOTS), 0u);
    EXPECT_EQ(leaves().back(), 0u);

    // Other changes leave the socket as it is.
    int fd = agent->socketFd();
    message loc;
    loc.insert<std::string>(k::LOCATION, "lab");
    ASSERT_FALSE(isError(set(loc)));
    EXPECT_EQ(agent->socketFd(), fd);

    // A restart serves at once and counts the boot.
    restart();
    EXPECT_TRUE(agent->serving());
    EXPECT_EQ(agent->engineBoots(), 1u);
    // The double is new since the restart, so this is everything the agent asked for: keep
    // running, requested once, with no idle limit set in between.
    EXPECT_EQ(leaves(), (std::vector<u32>{0}));

    message off;
    off.insert<bool>(k::ENABLED, false);
    ASSERT_FALSE(isError(set(off)));
    EXPECT_FALSE(agent->serving());
    EXPECT_EQ(agent->socketFd(), -1);
    // Switching off leaves the boots alone; the reset belongs to the change from off to on.
    EXPECT_EQ(agent->engineBoots(), 1u);
    EXPECT_EQ(leaves().back(), 1000u);
}

TEST_F(LoopTest, StoredAddressIsRetriedUntilDisabled) {
    message rec;
    rec.insert<u32>(OBJ_VERSION, 1);
    rec.insert<bool>(k::ENABLED, true);
    rec.insert<Addr6>(k::SRC_V6, addr6("fd00::5"));
    store(rec);
    start();
    EXPECT_FALSE(agent->serving());
    EXPECT_TRUE(agent->bindRetryPending());
    // While a bind is being retried the socket stays open, so an open descriptor alone does not
    // mean the agent serves. That is why serving() also looks at the retry timer.
    EXPECT_GE(agent->socketFd(), 0);
    // At start a failed bind is retried instead of reported, because a stored address may appear
    // later, once its interface is up. A set over the bus gets the error at once.
    EXPECT_FALSE(logged("cannot bind"));
    // Retries come every 100 ticks, so 350 ticks span three of them, at 100, 200 and 300, and all
    // must fail and arm the timer again.
    bus->runForTicks(350);
    EXPECT_TRUE(agent->bindRetryPending());
    EXPECT_EQ(leaves(), (std::vector<u32>{0}));

    message off;
    off.insert<bool>(k::ENABLED, false);
    ASSERT_FALSE(isError(set(off)));
    // Disabling has to cancel the timer too, or a later retry would act on a closed socket.
    EXPECT_FALSE(agent->bindRetryPending());
    EXPECT_EQ(agent->socketFd(), -1);
    EXPECT_EQ(leaves().back(), 1000u);
}

// ---------------------------------------------------------------- the socket

class SocketTest : public LoopTest {
protected:
    // The reply maker is installed before the socket opens, so the first datagram already finds
    // it. `extra` carries further settings, such as a src-address, in the same request that
    // enables the agent.
    void enableWith(ReplyMaker m, message extra = {}) {
        start();
        agent->setReplyMaker(std::move(m));
        extra.insert<bool>(k::ENABLED, true);
        ASSERT_FALSE(isError(set(extra)));
        ASSERT_TRUE(agent->serving());
    }
    // Sends from a socket connected to addr and returns the reply, if one
    // came from addr.
    std::optional<std::string> ask(const char* addr, const std::string& data) {
        Client c(addr, port);
        EXPECT_GE(c.fd, 0) << addr;
        if (c.fd < 0 || !c.send(data)) return std::nullopt;
        // The agent runs in this thread, so settle() must be called for it to see the datagram.
        // The socket is real while the bus clock is not, hence the short real wait of 5 ms per
        // round. A test that expects no reply waits through all 20 rounds, about 100 ms.
        for (int i = 0; i < 20; i++) {
            bus->settle();
            if (auto r = c.take()) return r;
            poll(nullptr, 0, 5);
        }
        return std::nullopt;
    }
};

TEST_F(SocketTest, RepliesLeaveFromTheAddressAsked) {
    Echo echo;
    enableWith(echoMaker(echo));
    std::vector<const char*> addrs = {"127.0.0.1", "127.0.0.2"};
    if (haveIPv6Loopback()) addrs.push_back("::1");
    for (const char* a : addrs) {
        // Appends the number of addresses as the integer's value. With two addresses the request
        // is 30 03 02 01 02: a sequence of three bytes holding the integer 2.
        std::string req = bin("\x30\x03\x02\x01") + char(addrs.size());
        auto r = ask(a, req);
        ASSERT_TRUE(r) << "no reply from " << a;
        EXPECT_EQ(*r, req);
    }
    ASSERT_EQ(echo.peers.size(), addrs.size());
    EXPECT_TRUE(echo.peers[0].isIPv4Mapped());
    EXPECT_EQ(echo.peers[0].ipv4().str(), "127.0.0.1");
    // A datagram has no bus request, so the maker gets null; only a raw PDU brings one.
    EXPECT_EQ(echo.busRequests, 0);
}

TEST_F(SocketTest, OnlyTheSrcAddressIsServed) {
    Echo echo;
    message src;
    src.insert<be32>(k::SRC_V4, v4("127.0.0.2"));
    enableWith(echoMaker(echo), src);
    EXPECT_TRUE(ask("127.0.0.2", bin("\x30\x00")));
    // The maker must not run for this request at all, so `seen` stays at the one message sent to
    // 127.0.0.2.
    EXPECT_FALSE(ask("127.0.0.1", bin("\x30\x00")));
    EXPECT_EQ(echo.seen.size(), 1u);
}

TEST_F(SocketTest, NothingIsSentWithoutAWholeReply) {
    struct Case {
        const char* name;
        ReplyMaker maker;
    } cases[] = {
        {"no reply maker", ReplyMaker()},
        {"refused", [](const unsigned char*, size_t, const IPAddr6&, const message*,
                       OutStream&) { return false; }},
        // 65,536 content bytes: more than a sequence can hold.
        {"sequence too long",
         [](const unsigned char*, size_t, const IPAddr6&, const message*, OutStream& out) {
             // The octet string needs four header bytes (tag, 0x82 and a two-byte length), so
             // 65,532 characters make 65,536 bytes of content, one more than a two-byte length can
             // express. startSeq() has put down two bytes before it, hence the size checked below.
             // The maker still returns true: the agent must notice the failed stream by itself.
             out.startSeq(0x30);
             std::string big(65536 - 4, 'x');
             out.add(big, 4);
             EXPECT_EQ(out.size(), 65536u + 2);
             out.endSeq();
             return true;
         }},
        {"sequence left open",
         [](const unsigned char*, size_t, const IPAddr6&, const message*, OutStream& out) {
             // The sequence is never closed, so its length is not final. Returning true is again
             // not enough for the reply to be sent.
             out.startSeq(0x30);
             return true;
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives each case, so from the second one on the agent is already enabled and
        // serving when start() returns, and this set leaves it so.
        enableWith(c.maker);
        EXPECT_FALSE(ask("127.0.0.1", bin("\x30\x00")));
        // The agent still answers the next request once it has a reply.
        Echo echo;
        agent->setReplyMaker(echoMaker(echo));
        EXPECT_TRUE(ask("127.0.0.1", bin("\x30\x00")));
        // Stopping here frees the port for the next case and ends the agent before `echo`, to
        // which its maker refers, goes out of scope.
        stop();
    }
}

TEST_F(LoopTest, RawPduIsWrappedAndTheReplyPduReturned) {
    start();
    message req;
    // A GetRequest: 0xa0, then length 11 for three integers of three bytes each and an empty
    // varbind list of two, 13 bytes in all.
    std::string pdu = bin("\xa0\x0b\x02\x01\x07\x02\x01\x00\x02\x01\x00\x30\x00");
    req.insert<bytes>(k::PDU, bytes(pdu.begin(), pdu.end()));
    // Without request processing nothing answers it.
    message r = call(CMD_SNMP_RAW_PDU, req);
    EXPECT_EQ(getErrorCode(r), ERR_FAILED);
    EXPECT_EQ(getError(r), "wrong SNMP req");

    Echo echo;
    agent->setReplyMaker(echoMaker(echo));
    r = call(CMD_SNMP_RAW_PDU, req);
    ASSERT_FALSE(isError(r)) << getError(r);
    EXPECT_EQ(r.get<bytes>(k::PDU), bytes(pdu.begin(), pdu.end()));
    ASSERT_EQ(echo.seen.size(), 1u);
    // The agent wraps the PDU into a whole message: version 1 (SNMPv2c) in 3 bytes, the community
    // in 6 and the PDU in 13 make 22, which is 0x16. The literal is split because "\x04fa" would
    // be read as one longer hex escape. The count 11 covers everything before the PDU.
    EXPECT_EQ(echo.seen[0], std::string("\x30\x16\x02\x01\x01\x04\x04"
                                        "fake",
                                        11) +
                                pdu);
    EXPECT_TRUE(echo.peers[0].isAny());
    EXPECT_EQ(echo.busRequests, 1);

    // A long PDU gets a long length.
    std::string longPdu = "\xa0\x81\xc8" + std::string(200, '\x05');
    req.insert<bytes>(k::PDU, bytes(longPdu.begin(), longPdu.end()));
    r = call(CMD_SNMP_RAW_PDU, req);
    EXPECT_EQ(r.get<bytes>(k::PDU), bytes(longPdu.begin(), longPdu.end()));
    EXPECT_EQ(echo.seen[1].substr(0, 3), bin("\x30\x81\xd4"));

    // A reply that does not decode.
    agent->setReplyMaker(
        [](const unsigned char*, size_t, const IPAddr6&, const message*, OutStream& out) {
            // This reply is valid BER but ends after the version, with no community and no PDU to
            // hand back.
            out.startSeq(0x30);
            out.add(1u, 2);
            out.endSeq();
            return true;
        });
    r = call(CMD_SNMP_RAW_PDU, req);
    EXPECT_EQ(getError(r), "internal err");
}

// Command 3 serves reads to any peer; a Set PDU needs the write policy and
// is refused without reaching request processing.
TEST_F(LoopTest, RawSetPduNeedsTheWritePolicy) {
    start();
    Echo echo;
    agent->setReplyMaker(echoMaker(echo));
    // The length is passed along because the PDU holds NUL bytes. The two PDUs differ in their
    // first byte alone, 0xa0 for Get and 0xa3 for Set, so the tag decides which policy is needed.
    auto raw = [&](const char* pdu, size_t n, u32 policy) {
        message req;
        req.insert<bytes>(k::PDU, bytes(pdu, pdu + n));
        return call(CMD_SNMP_RAW_PDU, req, policy);
    };
    const char get[] = "\xa0\x0b\x02\x01\x07\x02\x01\x00\x02\x01\x00\x30\x00";
    const char set[] = "\xa3\x0b\x02\x01\x07\x02\x01\x00\x02\x01\x00\x30\x00";
    EXPECT_FALSE(isError(raw(get, 13, 0)));
    EXPECT_EQ(echo.seen.size(), 1u);
    EXPECT_EQ(getErrorCode(raw(set, 13, 0)), ERR_DENIED);
    EXPECT_EQ(getErrorCode(raw(set, 13, 0x7f)), ERR_DENIED);
    EXPECT_EQ(echo.seen.size(), 1u);
    EXPECT_FALSE(isError(raw(set, 13, POLICY_WRITE)));
    EXPECT_EQ(echo.seen.size(), 2u);
}

// ---------------------------------------------------------------- exchanges

class ExchangeTest : public LoopTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LoopTest::SetUp());
        start();
        // Key 1 of the answer counts how often the program was really asked, and key 2 repeats the
        // request's key 7. A cached reply therefore shows an old count, and a mixed-up one the
        // wrong number.
        bus->answer({24, 2}, CMD_GET, [this](const message& q) {
            asked++;
            message r;
            r.insert<u32>(1, asked);
            r.insert<u32>(2, q.get<u32>(7));
            return std::optional<message>(r);
        });
    }
    message request(u32 n) {
        message q;
        q.insert_vector<u32>(SYS_TO, {24, 2});
        q.insert<u32>(SYS_COMMAND, CMD_GET);
        q.insert<u32>(7, n);
        return q;
    }
    u32 asked = 0;
};

TEST_F(ExchangeTest, RepeatedRequestsWithinTenTicksComeFromTheCache) {
    bool hit = true;
    message a = agent->cachedExchangeMessage(request(1), false, &hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(a.get<u32>(1), 1u);
    // Another request id is the same request.
    message again = request(1);
    again.insert<u32>(SYS_REQUEST_ID, 99);
    // One tick is 10 ms. At an age of 9 ticks the entry still answers; one tick later it is 10 old
    // and the program is asked again. The hit in between does not renew the entry, or the second
    // lookup would hit as well.
    bus->clock().advanceTicks(9);
    message b = agent->cachedExchangeMessage(again, false, &hit);
    EXPECT_TRUE(hit);
    EXPECT_EQ(b.get<u32>(1), 1u);
    EXPECT_EQ(asked, 1u);
    bus->clock().advanceTicks(1);
    message c = agent->cachedExchangeMessage(request(1), false, &hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(c.get<u32>(1), 2u);
    // The fresh reply replaces the expired one under the same key, so the cache does not grow.
    EXPECT_EQ(agent->cacheSize(), 1u);
    EXPECT_EQ(bus->requestsTo({24, 2}, CMD_GET).size(), 2u);

    // Errors are cached too.
    bus->answer({24, 3}, CMD_GET, errorMsg(ERR_NO_OBJECT, "gone"));
    message e = request(0);
    e.insert_vector<u32>(SYS_TO, {24, 3});
    EXPECT_EQ(getErrorCode(agent->cachedExchangeMessage(e, false, &hit)), ERR_NO_OBJECT);
    EXPECT_FALSE(hit);
    EXPECT_EQ(getError(agent->cachedExchangeMessage(e, false, &hit)), "gone");
    EXPECT_TRUE(hit);
    EXPECT_EQ(bus->requestsTo({24, 3}).size(), 1u);
}

TEST_F(ExchangeTest, CacheHoldsTwentyKeysUnlessKept) {
    bool hit;
    // Requests 0 to 20 are 21 different keys, so storing the last one drops request 0. The clock
    // stands still meanwhile, so a miss here means eviction and not age.
    for (u32 i = 0; i < 21; i++) agent->cachedExchangeMessage(request(i), false, &hit);
    EXPECT_EQ(agent->cacheSize(), 20u);
    agent->cachedExchangeMessage(request(20), false, &hit);
    EXPECT_TRUE(hit);
    agent->cachedExchangeMessage(request(0), false, &hit);  // the oldest went
    EXPECT_FALSE(hit);
    EXPECT_EQ(agent->cacheSize(), 20u);

    // Kept entries stay beyond twenty, until a plain one evicts the oldest.
    for (u32 i = 100; i < 110; i++) agent->cachedExchangeMessage(request(i), true, &hit);
    EXPECT_EQ(agent->cacheSize(), 30u);
    // A plain insert removes one entry, the oldest, and does not shrink the cache to twenty: 30
    // less one plus one is 30. Request 100 survives because older plain entries were ahead of it.
    agent->cachedExchangeMessage(request(200), false, &hit);
    EXPECT_EQ(agent->cacheSize(), 30u);
    agent->cachedExchangeMessage(request(100), false, &hit);
    EXPECT_TRUE(hit);
}

TEST_F(ExchangeTest, ReplyOutlivesEvictionOfItsEntry) {
    bool hit;
    message held = agent->cachedExchangeMessage(request(1), false, &hit);
    // These 21 further requests push the entry of request 1 out while `held` is still in use. A
    // reply handed out by reference would now refer to a destroyed entry.
    for (u32 i = 2; i <= 22; i++) agent->cachedExchangeMessage(request(i), false, &hit);
    agent->cachedExchangeMessage(request(1), false, &hit);
    EXPECT_FALSE(hit);  // evicted meanwhile
    EXPECT_EQ(held.get<u32>(1), 1u);
    EXPECT_EQ(held.get<u32>(2), 1u);
}

TEST_F(ExchangeTest, SilentProgramIsGivenUpAfterThreeSecondsAndBlacklisted) {
    bus->silence({48});
    message q;
    q.insert_vector<u32>(SYS_TO, {48});
    q.insert<u32>(SYS_COMMAND, 1);
    u64 t0 = bus->clock().now();
    // The 6000 passed here has no effect: the wait ends after EXCHANGE_TIMEOUT_TICKS, 300 ticks or
    // 3000 ms. One silent program would otherwise hold up the whole loop for longer.
    message r = agent->exchangeMessage(q, 6000);
    EXPECT_EQ(getErrorCode(r), ERR_TIMEOUT);
    EXPECT_EQ(bus->clock().now() - t0, 3000u);
    EXPECT_TRUE(logged("exchange error: "));
    EXPECT_TRUE(logged("timeout while waiting for program 48"));
    EXPECT_TRUE(agent->isBlacklisted(48));

    // Not asked again: an error with an empty text at once, also through
    // the cache.
    t0 = bus->clock().now();
    r = agent->exchangeMessage(q, 6000);
    EXPECT_EQ(getErrorCode(r), ERR_FAILED);
    EXPECT_EQ(getError(r), "");
    bool hit;
    EXPECT_TRUE(isError(agent->cachedExchangeMessage(q, false, &hit)));
    // The clock has not moved, so neither call waited, and the single recorded request is the one
    // that timed out.
    EXPECT_EQ(bus->clock().now(), t0);
    EXPECT_EQ(bus->requestsTo({48}).size(), 1u);
    EXPECT_EQ(countLogged("skipping due to blacklisted program: 48"), 2u);
    for (const LogLine& l : lines)
        if (l.text.find("skipping") == 0) {
            EXPECT_EQ(l.stream, LOG_STDOUT);
        }
    // Others are still asked.
    EXPECT_FALSE(isError(agent->exchangeMessage(request(1), 0)));

    // Ten minutes later the check lets it be asked again.
    bus->clock().advance(599 * 1000);
    agent->checkBlacklist();
    EXPECT_TRUE(agent->isBlacklisted(48));
    bus->clock().advance(1000);
    agent->checkBlacklist();
    EXPECT_FALSE(agent->isBlacklisted(48));
}

TEST_F(ExchangeTest, BlacklistCheckRunsEveryThousandTicks) {
    bus->silence({48});
    message q;
    q.insert_vector<u32>(SYS_TO, {48});
    agent->exchangeMessage(q, 0);
    ASSERT_TRUE(agent->isBlacklisted(48));
    agent->armTimers();
    // Checks come every 1000 ticks, or 10 s, so one may fall just before the entry is 600 s old.
    // One more interval ensures that a later check has run.
    bus->runForTicks(60000 + 1000);  // 610 s: at least one check after 600 s
    EXPECT_FALSE(agent->isBlacklisted(48));
}

TEST(BlacklistEarly, InTheFirstTenMinutesOnlyUntilTheNextCheck) {
    // The fixture is not used because its start() runs init() before a test can set the clock. The
    // root must be made before the agent, whose constructor opens the store, and the inner block
    // ends both agent and bus before the root is removed.
    std::string root = votest::makeTmpRoot("vo.snmp.");
    ASSERT_FALSE(root.empty());
    {
        SnmpLooper agent;
        BusDouble bus(agent, ID_SNMP);
        bus.clock().set(100 * 1000);  // 100 s since boot
        agent.init();
        bus.silence({48});
        message q;
        q.insert_vector<u32>(SYS_TO, {48});
        agent.exchangeMessage(q, 0);
        ASSERT_TRUE(agent.isBlacklisted(48));
        // The timeout puts the uptime at about 103 s, inside the first 600, so the entry is
        // dropped although it is new. Programs may be slow to answer while the system is still
        // starting.
        agent.checkBlacklist();
        EXPECT_FALSE(agent.isBlacklisted(48));
    }
    votest::removeTmpRoot(root);
}

// ---------------------------------------------------------------- sources

TEST_F(LoopTest, SourcesFollowTheGenerators) {
    int subA = 0, subB = 0;
    bool onA = false, onB = false;
    // An entry has a name, a subscribe function and an unsubscribe function that returns whether
    // it was subscribed. Generators are positions in this list, so "a" is 0 and "b" is 1.
    scribers.push_back({"a",
                        [&] {
                            subA++;
                            onA = true;
                        },
                        [&] {
                            bool w = onA;
                            onA = false;
                            return w;
                        }});
    scribers.push_back({"b",
                        [&] {
                            subB++;
                            onB = true;
                        },
                        [&] {
                            bool w = onB;
                            onB = false;
                            return w;
                        }});
    message rec;
    rec.insert<u32>(OBJ_VERSION, 1);
    // Generator 1 is there twice. Loading keeps repeats as stored, so "b" is subscribed twice at
    // start, whereas a set removes them.
    rec.insert_vector<u32>(k::GENERATORS, {1, 1, GEN_TEMP_EXCEPTION});
    store(rec);
    start();
    // At start as stored (repeats included), with no log.
    agent->startSubscribers();
    EXPECT_EQ(subB, 2);
    EXPECT_EQ(subA, 0);
    EXPECT_FALSE(logged("subscribed"));

    message set1;
    // Everything is unsubscribed before the new selection is subscribed, and a source is logged as
    // unsubscribed only if it was on, hence "b" but not "a". The repeat of 0 is removed, so "a" is
    // subscribed once; 7 has no source here, yet it is kept in the settings.
    set1.insert_vector<u32>(k::GENERATORS, {0, 7, 0});
    ASSERT_FALSE(isError(set(set1)));
    EXPECT_TRUE(logged("unsubscribed from b"));
    EXPECT_FALSE(logged("unsubscribed from a"));
    EXPECT_EQ(countLogged("subscribed to a"), 1u);
    EXPECT_EQ(subA, 1);
    EXPECT_EQ(get().getVector<u32>(k::GENERATORS), (std::vector<u32>{0, 7}));

    // Every change goes round again; no generators: all unsubscribed.
    message set2;
    set2.insert_vector<u32>(k::GENERATORS, {});
    ASSERT_FALSE(isError(set(set2)));
    EXPECT_TRUE(logged("unsubscribed from a"));
    // An empty list is a real selection of nothing, not a missing key, so it ends every
    // subscription.
    EXPECT_FALSE(onA || onB);
    EXPECT_EQ(subA, 1);
}

TEST_F(LoopTest, NotificationSourcesAreAcceptedWithAnEmptyReply) {
    start();
    for (u32 cmd : {CMD_SNMP_NOTIFY, NOTIFY_INTERFACE_CHANGE, CMD_SNMP_NOTIFY_B}) {
        message r = call(cmd);
        EXPECT_FALSE(isError(r)) << std::hex << cmd;
    }
    // A command that the loop does not know is refused, which shows that the three above are
    // recognized and not just let through.
    EXPECT_EQ(getErrorCode(call(0x7777)), ERR_NOT_SUPPORTED);
}

}  // namespace
