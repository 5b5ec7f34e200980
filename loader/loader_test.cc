// Routing core: stamping, error replies, the loader's commands, fan-out
// peers, limits.  Peers are capturing stand-ins or socket pairs.
#include "loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "vo/testing/loader_testutil.h"
#include "vo/bus/error.h"
#include "vo/core/log.h"

using namespace loader;
using namespace loadertest;
using vo::message;

namespace {

// Fixture that gives a test its own Loader plus a record of what the loader logged. Peers go in
// through add(), messages through routeFrom(), and both drain the event queue before they return,
// so a test can check a peer's got vector or logs right after the call.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the Loader is built, so lines logged during construction are captured
        // too. The lambda keeps this, so TearDown has to remove the sink before the fixture goes
        // away. Lines of other topics are printed and don't reach logs.
        vo::setLogSink([this](const vo::LogLine& l) {
            if (l.topic == vo::TOPIC_LOADER) logs.push_back(l.text);
            else vo::printLog(l);
        });
        loader = std::make_unique<Loader>();
        // Handles whatever construction may have posted, so that a test's first message doesn't
        // share the queue with it.
        loader->drainEvents();
    }
    void TearDown() override {
        // The loader goes first, while the sink and logs still exist, so lines logged by its
        // destruction have somewhere to land. Then the sink is cleared, since it points into this
        // fixture.
        loader.reset();
        vo::setLogSink({});
        // A static flag, so it outlives the loader. A test that turns tracing on and leaves early
        // through a failed ASSERT would otherwise hand it to the next test.
        Loader::trace = false;
    }
    // Counts lines, not occurrences: a line that contains needle twice adds one. Tests that expect
    // a message exactly once compare with this instead of logged().
    int countLogged(const std::string& needle) const {
        return int(std::count_if(logs.begin(), logs.end(),
                                 [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }
    bool logged(const std::string& needle) const { return countLogged(needle) > 0; }

    // Returns the pointer with its own type. A peer built with id 0 gets its number during
    // registration, so p->id is to be read after this call and not before.
    template <class P>
    P* add(P* p) {
        loader->addPeer(p);
        loader->drainEvents();
        return p;
    }
    // With bc set the peer takes part in broadcasts; with the default it is passed over, as peer
    // 32 shows in the broadcast test.
    CapturePeer* capture(u32 id, bool bc = false) { return add(new CapturePeer(id, bc)); }

    // A local client that has reported READY; its id in *id.
    std::unique_ptr<RawClient> client(u32* id, u32 policy = vo::POLICY_ALL) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        // The loader's end becomes the peer, with policy as the rights its messages are stamped
        // with. The other end, sv[1], is what the test reads and writes.
        auto* d = add(new DynamicPeer(sv[0], policy));
        auto c = std::make_unique<RawClient>(sv[1]);
        // Frames for a dynamic peer stay queued until it reports READY, so the handshake is
        // finished here; otherwise a later recv() would see READY_CONFIRM before the message under
        // test.
        c->send(ctrl(vo::READY));
        auto conf = c->recv();
        EXPECT_TRUE(conf && conf->get<u32>(vo::SYS_CTRL) == vo::READY_CONFIRM);
        // EXPECT_TRUE above doesn't stop the function, so the optional is tested again before it
        // is dereferenced.
        if (conf) {
            EXPECT_EQ(d->id, conf->get<u32>(vo::CTRL_KEY_ID));
        }
        *id = d->id;
        return c;
    }

    // Routes m as coming from `source` with the given credentials.
    void routeFrom(message m, u32 source, Creds c) {
        // Default credentials mean different things by source. A registered id is stamped with
        // what that peer holds now, an unregistered one gets policy 0, and ID_NONE is an internal
        // route whose SYS_POLICY is left as it is. Credentials passed in explicitly count even if
        // the source id isn't registered.
        loader->postMessage(std::move(m), source, std::move(c));
        loader->drainEvents();
    }

    std::vector<std::string> logs;
    std::unique_ptr<Loader> loader;
};

// fcntl fails on a number that isn't open. The kernel hands closed numbers out again, so the check
// must come before another descriptor is opened, or a reused number reads as still open.
bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// ------------------------------------------------------------------ stamping

TEST_F(LoaderTest, StampingTable) {
    // One row gives the sender's credentials, the optional fields of the message, and what must
    // arrive. P matters just when msgPolicy is set, and expUidVal just when expUid is.
    struct Case {
        const char* what;
        bool hasSender;      // credentials given (else an internal route)
        Creds sender;
        bool msgPolicy;
        u32 P;
        const char* msgUser;  // nullptr: none
        bool msgUid;
        u32 expPolicy;
        const char* expUser;  // nullptr: absent
        bool expUid;
        u32 expUidVal;
        bool ctrlKept;
    };
    // Left at its default values. Together with source id 3000, which this test doesn't register,
    // it must end up as policy 0 and not as an internal route.
    Creds unknown;  // an unregistered sender
    // The stamped policy is the bitwise AND of the sender's policy and the message's, an absent
    // one counting as all ones. With sender 0x80000040, a message of 0xff gives 0x40, and one
    // without the field gives 0x80000040. A sender below all ones also loses the user, uid and
    // control fields it wrote itself; its own user or uid is put in where it has one.
    const Case cases[] = {
        {"all ones keeps the message's own", true, credsOf(vo::POLICY_ALL), false, 0, "bob", true, vo::POLICY_ALL,
         "bob", true, 7, true},
        {"all ones, explicit P", true, credsOf(vo::POLICY_ALL), true, 0x80, nullptr, false, 0x80, nullptr, false, 0,
         true},
        {"remote policy 0", true, credsOf(0), false, 0, "bob", true, 0, nullptr, false, 0, false},
        {"granted with user", true, credsOf(0x80000040, "alice"), true, 0xff, "bob", false, 0x40, "alice", false, 0,
         false},
        {"granted, message all ones", true, credsOf(0x80000040, "alice"), false, 0, nullptr, false, 0x80000040,
         "alice", false, 0, false},
        {"no admin bit, own uid", true, credsOf(0x40, "", 5), false, 0, "bob", true, 0x40, nullptr, true, 5, false},
        {"unregistered sender", true, unknown, false, 0, "bob", true, 0, nullptr, false, 0, false},
        {"internal, unknown FROM", false, {}, true, 0x1234, "bob", true, 0x1234, nullptr, false, 0, true},
    };
    CapturePeer* dst = capture(50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dst->got.clear();
        // Routing takes the first entry off SYS_TO, so {50, 3} reaches peer 50 as {3}, which is
        // checked at the end of the loop.
        message m = msgTo({50, 3});
        // The sender's existing path. The source id goes in front of it, so from source 3000 it
        // arrives as {3000, 4242}.
        m.insert_vector<u32>(vo::SYS_FROM, {4242});
        if (c.msgPolicy) m.insert<u32>(vo::SYS_POLICY, c.P);
        if (c.msgUser) m.insert<std::string>(vo::SYS_USER, c.msgUser);
        if (c.msgUid) m.insert<u32>(vo::SYS_USERID, 7);
        // Control fields may pass from an all-ones sender or an internal route. From a sender with
        // a lesser policy both the field and its argument must be gone, or it could pass control
        // messages on to another peer.
        m.insert<u32>(vo::SYS_CTRL, 9);
        m.insert<u32>(vo::SYS_CTRL_ARG, 1);
        if (c.hasSender) routeFrom(m, 3000, c.sender);
        else routeFrom(m, vo::ID_NONE, {});
        // An ASSERT, because got[0] is read next.
        ASSERT_EQ(1u, dst->got.size());
        const message& g = dst->got[0];
        // An absent SYS_POLICY reads as all ones; a result of all ones for
        // a message without one stays implicit (the frame keeps its length).
        EXPECT_EQ(c.expPolicy, g.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL));
        // The first row sends no policy and results in all ones, so no field is expected. The
        // policy 0 row sends none either, but 0 differs from all ones, so the field must have been
        // added.
        EXPECT_EQ(c.msgPolicy || c.expPolicy != vo::POLICY_ALL, g.has<u32>(vo::SYS_POLICY));
        if (c.expUser) {
            EXPECT_EQ(c.expUser, g.get<std::string>(vo::SYS_USER));
        } else {
            EXPECT_FALSE(g.has<std::string>(vo::SYS_USER));
        }
        EXPECT_EQ(c.expUid, g.has<u32>(vo::SYS_USERID));
        if (c.expUid) {
            EXPECT_EQ(c.expUidVal, g.get<u32>(vo::SYS_USERID));
        }
        EXPECT_EQ(c.ctrlKept, g.has<u32>(vo::SYS_CTRL));
        EXPECT_EQ(c.ctrlKept, g.has<u32>(vo::SYS_CTRL_ARG));
        EXPECT_EQ((std::vector<u32>{3}), g.getVector<u32>(vo::SYS_TO));
        // An internal route has no source id to put in front, so the path is compared just for
        // rows with a sender.
        if (c.hasSender) {
            EXPECT_EQ((std::vector<u32>{3000, 4242}), g.getVector<u32>(vo::SYS_FROM));
        }
    }
}

// A sender's messages read before it changed its id keep the credentials
// it had when they were read; a later look-up by the old id (now free)
// must not make them unrestricted.
TEST_F(LoaderTest, StampingUsesCredentialsCapturedAtRead) {
    CapturePeer* dst = capture(50);
    u32 id = 0;
    // POLICY_ADMIN is enough to change an id but is less than all ones, so the stamped policy
    // shows whether the restriction survived the change.
    auto c = client(&id, vo::POLICY_ADMIN);
    message change = msgTo({1}, 77, Loader::CMD_CHANGE_ID);
    change.insert<u32>(Loader::KEY_NEWID, 2000);
    message forged = msgTo({50});
    // Asks for all ones. ANDed with the sender's POLICY_ADMIN it has to come out as POLICY_ADMIN.
    forged.insert<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
    bytes both = frameOf(change.flatten());
    bytes f2 = frameOf(forged.flatten());
    // Both frames go out in one write so that the loader can read the second before it has carried
    // out the first. With two writes the id change could be finished before the second frame is
    // read, and the case under test would not occur.
    both.insert(both.end(), f2.begin(), f2.end());
    ASSERT_TRUE(c->writeBytes(both));
    auto rep = c->recv();
    ASSERT_TRUE(rep);
    EXPECT_FALSE(vo::isError(*rep));
    EXPECT_EQ(77u, rep->get<u32>(vo::SYS_REQUEST_ID));
    // The reply reached the caller under its new id.
    EXPECT_EQ(2000u, loader->findPeer(2000) ? 2000u : 0u);
    EXPECT_EQ(nullptr, loader->findPeer(id));
    ASSERT_EQ(1u, dst->got.size());
    EXPECT_EQ(vo::POLICY_ADMIN, dst->got[0].get<u32>(vo::SYS_POLICY));
    // The path too shows the id at the time of reading, although no peer is registered under it
    // any more.
    EXPECT_EQ(id, dst->got[0].getVector<u32>(vo::SYS_FROM).front());
}

// ------------------------------------------------------------------ error replies

TEST_F(LoaderTest, ErrorReplies) {
    // The sender of the requests below, so the error replies end up in its got vector.
    CapturePeer* snd = capture(1500);
    // A request to an unregistered id comes back from that id.
    routeFrom(msgTo({999, 4}, 5), 1500, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(1u, snd->got.size());
    const message& e = snd->got[0];
    EXPECT_TRUE(vo::isError(e));
    EXPECT_EQ(vo::ERR_UNREACHABLE, vo::getErrorCode(e));
    EXPECT_FALSE(e.has<std::string>(vo::SYS_ERROR_TEXT));
    EXPECT_EQ(5u, e.get<u32>(vo::SYS_REQUEST_ID));
    EXPECT_EQ(vo::KIND_REPLY, e.get<u32>(vo::SYS_KIND));
    // The reply's sender path is the request's whole SYS_TO, including the part behind the id that
    // couldn't be found, so the caller can match it with the address it used.
    EXPECT_EQ((std::vector<u32>{999, 4}), e.getVector<u32>(vo::SYS_FROM));
    EXPECT_EQ((std::vector<u32>{0}), e.getVector<u32>(vo::SYS_TO));  // the rest of the sender's path
    EXPECT_TRUE(logged("could not find destination 999"));
    EXPECT_TRUE(logged("queuing error message"));

    // Without a request id: only the log line.
    snd->got.clear();
    // Cleared with the captured messages, since logged() searches everything since the last clear
    // and would find lines of the previous step.
    logs.clear();
    routeFrom(msgTo({998}), 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(snd->got.empty());
    EXPECT_TRUE(logged("could not find destination 998"));
    EXPECT_TRUE(logged("request to reply with error to NON-REQUEST message"));

    // A handler inside the loader.
    routeFrom(msgTo({1, 5}, 6), 1500, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(1u, snd->got.size());
    EXPECT_EQ(vo::ERR_UNREACHABLE, vo::getErrorCode(snd->got[0]));
    EXPECT_TRUE(logged("request for handler in LOADER"));

    // An error reply that cannot be delivered is not answered again.
    logs.clear();
    message m = msgTo({997}, 8);
    // The request's origin is 4242, which isn't registered. The error for 997 is therefore sent to
    // 4242 and fails as well; a count of one proves that this second failure produced no further
    // reply.
    m.insert_vector<u32>(vo::SYS_FROM, {4242});
    routeFrom(m, vo::ID_NONE, {});
    EXPECT_EQ(1, countLogged("queuing error message"));
    EXPECT_TRUE(logged("could not find destination 4242"));
    // An error as request.
    logs.clear();
    message err = msgTo({996}, 9);
    // A request id alone would earn an answer, but the error result makes it an error message.
    // Answering those could let two peers send errors back and forth without end.
    err.insert<u32>(vo::SYS_RESULT, vo::RESULT_ERROR);
    routeFrom(err, 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(logged("request to reply with error to error message, error: " + std::to_string(vo::ERR_UNREACHABLE)));
    EXPECT_EQ(0, countLogged("queuing error message"));
    // No SYS_TO at all.
    logs.clear();
    // Built by hand, without a destination or a sender path. The reply still reaches 1500, as the
    // source id is added to the path, and it comes from {1}, the loader, because the request named
    // no destination to answer for.
    message noTo;
    noTo.insert<u32>(vo::SYS_KIND, vo::KIND_REQUEST);
    noTo.insert<u32>(vo::SYS_REQUEST_ID, 10);
    snd->got.clear();
    routeFrom(noTo, 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(logged("message without TO field"));
    ASSERT_EQ(1u, snd->got.size());
    EXPECT_EQ(vo::ERR_UNREACHABLE, vo::getErrorCode(snd->got[0]));
    EXPECT_EQ((std::vector<u32>{1}), snd->got[0].getVector<u32>(vo::SYS_FROM));
}

// ------------------------------------------------------------------ loader commands

message cmdTo1(u32 cmd, u32 req = 1) { return msgTo({1}, req, cmd); }

// Covers the commands that change or report a peer's rights. The order matters: the grant to peer
// 50 comes first, the table then tries commands with too few rights or bad arguments, and the
// policy is read again to show that the refused ones left it alone.
TEST_F(LoaderTest, SetPeerPolicyAndStatus) {
    CapturePeer* snd = capture(1500);
    CapturePeer* target = capture(50);
    // Returns a copy of the newest message. back() on an empty vector is undefined, so the steps
    // below first assert that something arrived.
    auto last = [&]() { return snd->got.back(); };

    message set = cmdTo1(Loader::CMD_SET_PEER_POLICY);
    set.insert_vector<u32>(Loader::KEY_PEER, {50});
    set.insert<u32>(Loader::KEY_POLICY, 0x80000040);
    set.insert<std::string>(Loader::KEY_USER, "alice");
    routeFrom(set, 1500, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(1u, snd->got.size());
    EXPECT_FALSE(vo::isError(last()));
    EXPECT_EQ((std::vector<u32>{1}), last().getVector<u32>(vo::SYS_FROM));
    EXPECT_EQ(0x80000040u, target->policy);
    EXPECT_EQ("alice", target->user);
    EXPECT_EQ(vo::ID_NONE, target->userId);  // absent key keeps the old value
    EXPECT_TRUE(logged("changed policy for peer(50,ffffffff,,BADID)  to 0x80000040 and user to: alice"));

    // Its messages now carry the user and a bounded policy.
    CapturePeer* dst = capture(60);
    message m = msgTo({60});
    m.insert<u32>(vo::SYS_POLICY, 0xff);
    // Default credentials with a registered source make the loader use what peer 50 holds since
    // the grant: 0x80000040 & 0xff = 0x40, and user alice.
    routeFrom(m, 50, {});
    ASSERT_EQ(1u, dst->got.size());
    EXPECT_EQ("alice", dst->got[0].get<std::string>(vo::SYS_USER));
    EXPECT_EQ(0x40u, dst->got[0].get<u32>(vo::SYS_POLICY));

    struct Case {
        const char* what;
        u32 cmd;
        std::vector<u32> peer;  // empty: key 3 absent
        u32 senderPolicy;
        u32 expError;           // 0: success
    };
    // The admin bit alone doesn't allow a grant or an inner route, which need all ones, and status
    // needs 0x40 even from a sender with the admin bit. The unknown command is answered without an
    // error, also for policy 0.
    const Case cases[] = {
        {"set: unknown peer", Loader::CMD_SET_PEER_POLICY, {777}, vo::POLICY_ALL, vo::ERR_NO_OBJECT},
        {"set: key 3 missing", Loader::CMD_SET_PEER_POLICY, {}, vo::POLICY_ALL, vo::ERR_MISSING_ARG},
        {"set: admin bit is not enough", Loader::CMD_SET_PEER_POLICY, {50}, 0x80000040, vo::ERR_DENIED},
        {"status: known", Loader::CMD_PEER_STATUS, {50}, 0x40, 0},
        {"status: key 3 missing", Loader::CMD_PEER_STATUS, {}, 0x40, vo::ERR_MISSING_ARG},
        {"status: needs 0x40", Loader::CMD_PEER_STATUS, {50}, 0x80000000, vo::ERR_DENIED},
        {"route inner: needs all ones", Loader::CMD_ROUTE_INNER, {}, 0x80000040, vo::ERR_DENIED},
        {"dump: needs 0x40", Loader::CMD_DUMP_STATE, {}, 0x0, vo::ERR_DENIED},
        {"unknown command", 77, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        snd->got.clear();
        message r = cmdTo1(c.cmd);
        if (!c.peer.empty()) r.insert_vector<u32>(Loader::KEY_PEER, c.peer);
        // Asks for all ones in every row, including those whose command has no use for it. If the
        // refused grant to peer 50 went through, its policy would rise from 0x80000040 to all
        // ones, and the check after the loop would see it.
        r.insert<u32>(Loader::KEY_POLICY, vo::POLICY_ALL);
        routeFrom(r, 1500, credsOf(c.senderPolicy));
        ASSERT_EQ(1u, snd->got.size());
        // An answer that isn't an error is mapped to 0, so successes and failures share one
        // comparison.
        EXPECT_EQ(c.expError, vo::isError(last()) ? vo::getErrorCode(last()) : 0u);
    }
    EXPECT_EQ(0x80000040u, target->policy);  // never raised by a refused grant

    snd->got.clear();
    message st = cmdTo1(Loader::CMD_PEER_STATUS);
    st.insert_vector<u32>(Loader::KEY_PEER, {778});
    routeFrom(st, 1500, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(1u, snd->got.size());
    // Presence is checked on its own, and the reads below default to true: a field that is missing
    // then fails the test instead of passing as false. An unknown peer is thus a normal answer and
    // not an error.
    EXPECT_TRUE(last().has<bool>(Loader::KEY_ALIVE));
    EXPECT_FALSE(last().get<bool>(Loader::KEY_ALIVE, true));
    EXPECT_FALSE(last().get<bool>(Loader::KEY_RUNNING, true));

    // Policies are listed without a check.
    snd->got.clear();
    routeFrom(cmdTo1(vo::CMD_GETPOLICIES), 1500, credsOf(0));
    ASSERT_EQ(1u, snd->got.size());
    // The answer holds two parallel lists, commands under key 1 and required bits under key 2.
    // Equal length is asserted first, as bitsOf uses one index for both.
    auto cmds = last().getVector<u32>(1);
    auto bits = last().getVector<u32>(2);
    ASSERT_EQ(cmds.size(), bits.size());
    // Returns 0 for a command that isn't listed, so a missing entry can't pass for one that needs
    // 0x40 or all ones.
    auto bitsOf = [&](u32 cmd) {
        for (size_t i = 0; i < cmds.size(); i++)
            if (cmds[i] == cmd) return bits[i];
        return 0u;
    };
    EXPECT_EQ(vo::POLICY_ALL, bitsOf(1));
    EXPECT_EQ(0x40u, bitsOf(2));
    EXPECT_EQ(vo::POLICY_ADMIN, bitsOf(3));
    EXPECT_EQ(0x40u, bitsOf(4));
    EXPECT_EQ(vo::POLICY_ALL, bitsOf(5));
    EXPECT_EQ(vo::POLICY_ADMIN, bitsOf(vo::CMD_SETOBJ));
    EXPECT_EQ(vo::POLICY_ADMIN, bitsOf(1026));

    // A reply to the loader is dropped.
    message rep = msgTo({1});
    rep.insert<u32>(vo::SYS_KIND, vo::KIND_REPLY);
    routeFrom(rep, 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(logged("LOADER received reply message"));
}

// Tries the refusals first, with the peer staying under 1500 throughout, and changes the id for
// real just at the end, since after that the replies no longer go to 1500.
TEST_F(LoaderTest, ChangeIdRules) {
    CapturePeer* snd = capture(1500);
    capture(50);
    loader->reserveId(70);  // a described program's id, not registered now
    struct Case {
        const char* what;
        bool newId;
        u32 nid;
        u32 senderPolicy;
        const char* text;  // nullptr: denied by policy
    };
    // An id in use is reported before a forbidden one. Id 1 is the registered loader and gets the
    // "existing peer" text, while 70 is reserved without being registered and gets "not allowed".
    // The last row has a usable id, so the policy alone can refuse it.
    const Case cases[] = {
        {"no NEWID", false, 0, vo::POLICY_ALL, "No NEWID in CMD_CHANGE_ID message!!"},
        {"NEWID in use", true, 50, vo::POLICY_ALL, "NEWID matches existing peer in CMD_CHANGE_ID"},
        {"id 0", true, 0, vo::POLICY_ALL, "NEWID not allowed in CMD_CHANGE_ID"},
        {"all ones", true, 0xffffffff, vo::POLICY_ALL, "NEWID not allowed in CMD_CHANGE_ID"},
        {"described id", true, 70, vo::POLICY_ALL, "NEWID not allowed in CMD_CHANGE_ID"},
        {"broadcast", true, vo::ID_BROADCAST, vo::POLICY_ALL, "NEWID not allowed in CMD_CHANGE_ID"},
        {"multicast", true, vo::ID_MULTICAST, vo::POLICY_ALL, "NEWID not allowed in CMD_CHANGE_ID"},
        {"loader id (registered)", true, 1, vo::POLICY_ALL, "NEWID matches existing peer in CMD_CHANGE_ID"},
        {"restricted sender", true, 2000, 0x40, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        snd->got.clear();
        logs.clear();
        message r = cmdTo1(Loader::CMD_CHANGE_ID);
        if (c.newId) r.insert<u32>(Loader::KEY_NEWID, c.nid);
        routeFrom(r, 1500, credsOf(c.senderPolicy));
        ASSERT_EQ(1u, snd->got.size());
        const message& a = snd->got[0];
        ASSERT_TRUE(vo::isError(a));
        if (c.text) {
            EXPECT_EQ(vo::ERR_FAILED, vo::getErrorCode(a));
            EXPECT_EQ(c.text, vo::getError(a));
            EXPECT_TRUE(logged(c.text));
        } else {
            EXPECT_EQ(vo::ERR_DENIED, vo::getErrorCode(a));
        }
        // A refused change must leave the table as it was, with the same object under the old id.
        EXPECT_EQ(snd, loader->findPeer(1500));
    }
    EXPECT_TRUE(loader->findPeer(50));

    // Texts for a missing or unknown sender.
    logs.clear();
    message noFrom = cmdTo1(Loader::CMD_CHANGE_ID);
    // handle() is called directly because routing would add the source to SYS_FROM and these cases
    // couldn't arise. The emptied SYS_TO copies what routing leaves after it has taken off the
    // loader's id.
    noFrom.vec<u32>(vo::SYS_TO).clear();  // as routing hands it over
    noFrom.removeVector<u32>(vo::SYS_FROM);
    EXPECT_EQ(0u, loader->handle(noFrom));
    EXPECT_TRUE(logged("No SYS_FROM in CMD_CHANGE_ID message!!"));
    message emptyFrom = cmdTo1(Loader::CMD_CHANGE_ID);
    emptyFrom.vec<u32>(vo::SYS_TO).clear();
    emptyFrom.insert_vector<u32>(vo::SYS_FROM, {});
    loader->handle(emptyFrom);
    EXPECT_TRUE(logged("Empty SYS_FROM in CMD_CHANGE_ID message!!"));
    message unknown = cmdTo1(Loader::CMD_CHANGE_ID);
    unknown.vec<u32>(vo::SYS_TO).clear();
    unknown.insert_vector<u32>(vo::SYS_FROM, {4242});
    loader->handle(unknown);
    EXPECT_TRUE(logged("Unknown SYS_FROM in CMD_CHANGE_ID message!!"));
    // Works off anything the direct calls posted before the captured messages are cleared, so the
    // count of one below belongs to the successful change alone.
    loader->drainEvents();

    // Success: the reply reaches the caller under its new id.
    snd->got.clear();
    message ok = cmdTo1(Loader::CMD_CHANGE_ID, 42);
    ok.insert<u32>(Loader::KEY_NEWID, 2500);
    routeFrom(ok, 1500, credsOf(vo::POLICY_ALL));
    EXPECT_EQ(nullptr, loader->findPeer(1500));
    // The same object is now found under 2500; the peer is moved in the table, not replaced by a
    // new one.
    EXPECT_EQ(snd, loader->findPeer(2500));
    EXPECT_EQ(2500u, snd->id);
    ASSERT_EQ(1u, snd->got.size());
    EXPECT_FALSE(vo::isError(snd->got[0]));
    // The reply has to be addressed after the change. Sent to 1500 it would find no peer, since
    // that id is already free.
    EXPECT_EQ(42u, snd->got[0].get<u32>(vo::SYS_REQUEST_ID));
    EXPECT_TRUE(logged("Peer name changed to 2500"));
    EXPECT_TRUE(logged("Peer reinserted"));
}

// Covers a message wrapped in a loader command, then three ways for a message to keep circling: a
// redirect to itself, two redirects to each other, and commands nested in commands.
TEST_F(LoaderTest, RouteInnerAndHopLimit) {
    CapturePeer* snd = capture(1500);
    CapturePeer* dst = capture(50);
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    // Just the read end is needed. It stays open in the test, so that the checks below can tell
    // whether the loader closed it.
    close(p[1]);
    message inner = msgTo({50, 2});
    inner.insert_vector<u32>(vo::SYS_FROM, {1500, 9});
    // Within a wrapped message the field is a plain number that could name any open descriptor. It
    // must neither be forwarded nor closed, so the field is gone at the receiver, p[0] is still
    // open, and the test closes it itself.
    inner.insert<u32>(vo::SYS_FD, u32(p[0]));  // a number, not a descriptor it may use
    message r = cmdTo1(Loader::CMD_ROUTE_INNER);
    r.insert<message>(Loader::KEY_INNER, inner);
    routeFrom(r, 1500, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(1u, dst->got.size());
    EXPECT_EQ((std::vector<u32>{2}), dst->got[0].getVector<u32>(vo::SYS_TO));
    EXPECT_FALSE(dst->got[0].has<u32>(vo::SYS_FD));
    EXPECT_TRUE(fdOpen(p[0]));
    close(p[0]);
    ASSERT_EQ(1u, snd->got.size());
    EXPECT_FALSE(vo::isError(snd->got[0]));

    // Loops end at the hop limit with ERR_UNREACHABLE.
    add(new RedirectPeer(40, {40}));
    // With 42 pointing back to 41 the path grows on the way: {41} becomes {42, 1}, then {41, 1},
    // then {42, 1, 1}. The hop limit has to stop this as well as the redirect to itself, whose
    // path keeps its length.
    add(new RedirectPeer(41, {42, 1}));
    add(new RedirectPeer(42, {41}));
    for (u32 to : {40u, 41u}) {
        SCOPED_TRACE(to);
        snd->got.clear();
        logs.clear();
        routeFrom(msgTo({to}, 3), 1500, credsOf(vo::POLICY_ALL));
        EXPECT_TRUE(logged("routing loop: hop limit reached"));
        ASSERT_EQ(1u, snd->got.size());
        EXPECT_EQ(vo::ERR_UNREACHABLE, vo::getErrorCode(snd->got[0]));
    }
    // Nested command 5.
    message nest = msgTo({50});
    nest.insert_vector<u32>(vo::SYS_FROM, {1500});
    // Wraps the message for peer 50 in 40 layers of the command, which is beyond the hop limit.
    // Unwrapping must count as hops; otherwise the innermost message would reach dst.
    for (int i = 0; i < 40; i++) {
        message outer = cmdTo1(Loader::CMD_ROUTE_INNER, 0);
        outer.insert_vector<u32>(vo::SYS_FROM, {1500});
        outer.insert<message>(Loader::KEY_INNER, nest);
        nest = outer;
    }
    logs.clear();
    dst->got.clear();
    routeFrom(nest, vo::ID_NONE, {});
    EXPECT_TRUE(logged("routing loop: hop limit reached"));
    EXPECT_TRUE(dst->got.empty());
}

// ------------------------------------------------------------------ peer table

TEST_F(LoaderTest, DynamicIds) {
    // Starts at the top of the range, so the first id handed out is 65535 and the second has to
    // wrap round to 1024.
    loader->setDynId(65535);
    auto* a = add(new CapturePeer(0));
    auto* b = add(new CapturePeer(0));
    EXPECT_EQ(65535u, a->id);
    EXPECT_EQ(1024u, b->id);
    auto* c = add(new CapturePeer(0));
    EXPECT_EQ(1025u, c->id);
    // Every id taken: refused after one lap.
    for (u32 i = 1026; i < 65535; i++) loader->registerPeer(new CapturePeer(i));
    // By now 65535, 1024, 1025 and 1026 to 65534 are taken, which is the whole dynamic range of
    // 64512 ids. The search has to end after one lap instead of running for ever.
    auto* d = new CapturePeer(0);
    EXPECT_FALSE(loader->registerPeer(d));
    EXPECT_TRUE(logged("no free dynamic id"));
    delete d;  // a capture is not deleted on refusal
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    EXPECT_FALSE(loader->registerPeer(new DynamicPeer(sv[0])));  // deleted, its socket closed
    // The client's end sees the close, which shows that refusing the peer also released its
    // socket.
    RawClient rc(sv[1]);
    EXPECT_TRUE(rc.isClosed(200));

    // Removing: only the peer registered under the id.
    CapturePeer other(1025);
    // This object carries id 1025 but isn't the one registered there. Removal compares the object
    // and not just the number, so c stays in the table.
    loader->unregisterPeer(&other, false);
    EXPECT_TRUE(logged("can not find peer to remove"));
    EXPECT_EQ(c, loader->findPeer(1025));
}

// ------------------------------------------------------------------ fan-out peers

TEST_F(LoaderTest, BroadcastMulticastRedirectMultiple) {
    // The fan-out peers are registered like other peers. Without them the broadcast and multicast
    // ids would have no one behind them.
    add(new BroadcastPeer);
    add(new MulticastPeer);
    CapturePeer* snd = capture(1500);
    CapturePeer* p30 = capture(30, true);
    CapturePeer* p31 = capture(31, true);
    CapturePeer* p32 = capture(32, false);
    // Clears the messages and the broadcast flags together, since both grow with each message and
    // are read by the same index.
    auto reset = [&]() {
        for (auto* p : {snd, p30, p31, p32}) {
            p->got.clear();
            p->wasBroadcast.clear();
        }
    };

    routeFrom(msgTo({vo::ID_BROADCAST, 7}), 1500, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(1u, p30->got.size());
    ASSERT_EQ(1u, p31->got.size());
    EXPECT_TRUE(p32->got.empty());
    EXPECT_TRUE(p30->wasBroadcast[0]);
    // The 7 behind the broadcast id is not passed on; a receiver sees an empty path.
    EXPECT_TRUE(p30->got[0].getVector<u32>(vo::SYS_TO).empty());
    EXPECT_EQ((std::vector<u32>{1500, 0}), p30->got[0].getVector<u32>(vo::SYS_FROM));
    // A broadcast copy is never broadcast again.
    reset();
    message again = msgTo({vo::ID_BROADCAST});
    // route() is called directly because its last argument, which marks a broadcast copy, can't be
    // set through routeFrom().
    loader->route(again, vo::ID_NONE, true);
    EXPECT_TRUE(p30->got.empty());

    struct Case {
        std::vector<u32> to;
        std::vector<u32> exp30, exp31;  // {0xdead}: nothing expected
        u32 error;
    };
    // A marker for "no message at all", since an empty vector already means a message that arrived
    // with an empty path.
    const std::vector<u32> none{0xdead};
    // Multicast paths are packed as a length followed by that many entries. {2, 30, 3, 1, 31}
    // means {30, 3} and {31}, so 30 receives {3} and 31 an empty path. In {3, 30} the length
    // exceeds what is left, so nothing is sent and no error comes back. The redirect turns {40, 2}
    // into {30, 7, 2}, which arrives as {7, 2}.
    const Case cases[] = {
        {{vo::ID_MULTICAST, 2, 30, 3, 1, 31}, {3}, {}, 0},
        {{vo::ID_MULTICAST, 3, 30}, none, none, 0},
        {{vo::ID_MULTICAST}, none, none, vo::ERR_UNREACHABLE},
        {{40, 2}, {7, 2}, none, 0},
    };
    add(new RedirectPeer(40, {30, 7}));
    for (const Case& c : cases) {
        reset();
        routeFrom(msgTo(c.to, 11), 1500, credsOf(vo::POLICY_ALL));
        // The ASSERT in here leaves just the lambda, so the remaining checks of the row still run.
        auto check = [&](CapturePeer* p, const std::vector<u32>& exp) {
            if (exp == none) {
                EXPECT_TRUE(p->got.empty());
            } else {
                ASSERT_EQ(1u, p->got.size());
                EXPECT_EQ(exp, p->got[0].getVector<u32>(vo::SYS_TO));
            }
        };
        check(p30, c.exp30);
        check(p31, c.exp31);
        if (c.error) {
            ASSERT_EQ(1u, snd->got.size());
            EXPECT_EQ(c.error, vo::getErrorCode(snd->got[0]));
        } else {
            EXPECT_TRUE(snd->got.empty());
        }
    }

    // Multiple instances: the first with no outstanding request, else the least.
    auto* mp = new MultiplePeer(45);
    CapturePeer* inst[3] = {capture(0), capture(0), capture(0)};
    // Outstanding counts are 2, 0, 0, so the second instance is taken, being the first with none.
    // After the change below they are 2, 3, 3, and the first wins with the least.
    inst[0]->outstanding = 2;
    for (auto* i : inst) mp->addInstance(i);
    add(mp);
    routeFrom(msgTo({45, 1}, 12), 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(inst[0]->got.empty());
    EXPECT_EQ(1u, inst[1]->got.size());
    EXPECT_TRUE(inst[2]->got.empty());
    inst[1]->outstanding = inst[2]->outstanding = 3;
    routeFrom(msgTo({45, 1}, 13), 1500, credsOf(vo::POLICY_ALL));
    EXPECT_EQ(1u, inst[0]->got.size());
    EXPECT_NE(std::string::npos, mp->description().find("multiple(3) peer(45,"));
}

// One descriptor, many copies: each copy gets its own duplicate and the
// original is closed once; every path that drops a message closes its
// descriptor.
TEST_F(LoaderTest, DescriptorPerCopyAndOnDrop) {
    add(new BroadcastPeer);
    add(new MulticastPeer);
    add(new RedirectPeer(40, {30}));
    CapturePeer* p30 = capture(30, true);
    CapturePeer* p31 = capture(31, true);
    auto pipeFd = []() {
        int p[2];
        EXPECT_EQ(0, pipe2(p, O_CLOEXEC));
        // The write end isn't needed; the caller gets the read end and passes it on in a message.
        close(p[1]);
        return p[0];
    };
    // Duplicates of one descriptor share an inode, so equal inodes under different numbers prove
    // that a copy refers to the same pipe.
    auto inode = [](int fd) {
        struct stat st {};
        fstat(fd, &st);
        return st.st_ino;
    };

    int fd = pipeFd();
    auto ino = inode(fd);
    message b = msgTo({vo::ID_BROADCAST});
    b.insert<u32>(vo::SYS_FD, u32(fd));
    routeFrom(b, 1500, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(1u, p30->fds.size());
    ASSERT_EQ(1u, p31->fds.size());
    EXPECT_NE(p30->fds[0], p31->fds[0]);
    EXPECT_EQ(ino, inode(p30->fds[0]));
    EXPECT_EQ(ino, inode(p31->fds[0]));
    // dup() doesn't carry this flag over, so a duplicate needs it set explicitly. Without it a
    // copy would leak into programs started later.
    EXPECT_TRUE(fcntl(p30->fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fdOpen(fd));

    fd = pipeFd();
    message mc = msgTo({vo::ID_MULTICAST, 1, 30, 1, 31});
    mc.insert<u32>(vo::SYS_FD, u32(fd));
    routeFrom(mc, 1500, credsOf(vo::POLICY_ALL));
    // Two, because the first descriptor from the broadcast is still in the vector.
    EXPECT_EQ(2u, p30->fds.size());
    EXPECT_EQ(2u, p31->fds.size());
    EXPECT_FALSE(fdOpen(fd));

    struct Drop {
        const char* what;
        std::vector<u32> to;
        bool noFrom;
        bool broadcastCopy;
    };
    // Each row ends a message by another way. None of them hands the descriptor to a receiver, so
    // nothing but the loader is left to close it.
    const Drop drops[] = {
        {"unknown destination", {999}, false, false},
        {"no FROM", {30}, true, false},
        {"broadcast copy to a redirect", {40}, false, true},
        {"multicast routing nothing", {vo::ID_MULTICAST, 3, 30}, false, false},
        {"to the loader", {1}, false, false},
    };
    for (const Drop& d : drops) {
        SCOPED_TRACE(d.what);
        fd = pipeFd();
        message m = msgTo(d.to, 20);
        if (d.noFrom) m.removeVector<u32>(vo::SYS_FROM);
        m.insert<u32>(vo::SYS_FD, u32(fd));
        // Called directly, as the rows need control over the broadcast flag and, in one case, a
        // message without SYS_FROM.
        loader->route(m, vo::ID_NONE, d.broadcastCopy);
        loader->drainEvents();
        // Checked before the next round opens a pipe, which could be given the same number.
        EXPECT_FALSE(fdOpen(fd));
    }
}

// ------------------------------------------------------------------ socket peers

// The fast path (all-ones sender, frame edited in place), the trace and a
// frame whose first field is not SYS_TO (slow path) give the same result.
TEST_F(LoaderTest, FastAndSlowPathAgree) {
    u32 a = 0, b = 0;
    auto A = client(&a);
    auto B = client(&b);
    add(new BroadcastPeer);

    // A payload with SYS_TO and SYS_FROM at the end (unflatten takes any order).
    auto reordered = [](const message& m) {
        // The path fields are taken out and appended again behind the rest. The content stays
        // equal, but the frame no longer starts with SYS_TO and so can't be edited in place.
        message rest = m;
        rest.removeVector<u32>(vo::SYS_TO);
        rest.removeVector<u32>(vo::SYS_FROM);
        bytes p = rest.flatten();
        // Writes one array field by hand: four bytes of id, two bytes of element count, then four
        // bytes per element, low byte first. A count of 300 (0x012c) is written as 2c 01, so the
        // long path case needs both count bytes.
        auto field = [&](u32 key, const std::vector<u32>& v) {
            u32 tid = vo::u32_array_id(key);
            for (int i = 0; i < 4; i++) p.push_back(u8(tid >> (8 * i)));
            p.push_back(u8(v.size()));
            p.push_back(u8(v.size() >> 8));
            for (u32 x : v)
                for (int i = 0; i < 4; i++) p.push_back(u8(x >> (8 * i)));
        };
        field(vo::SYS_TO, m.getVector<u32>(vo::SYS_TO));
        if (m.hasVector<u32>(vo::SYS_FROM)) field(vo::SYS_FROM, m.getVector<u32>(vo::SYS_FROM));
        return frameOf(p);
    };

    struct Case {
        const char* what;
        message msg;
        bool toB;  // expected at B (else an answer at A, or nothing)
    };
    // A message to B with sender path, user and policy already filled in. A is an all-ones sender,
    // so these must arrive unchanged, with A's id in front of {7, 8}.
    auto withB = [&](std::vector<u32> rest, u32 req) {
        std::vector<u32> to{b};
        to.insert(to.end(), rest.begin(), rest.end());
        message m = msgTo(to, req);
        m.insert_vector<u32>(vo::SYS_FROM, {7, 8});
        m.insert<std::string>(vo::SYS_USER, "bob");
        m.insert<u32>(vo::SYS_POLICY, 0x1234);
        return m;
    };
    std::vector<Case> cases;
    cases.push_back({"request with a path", withB({3, 4}, 5), true});
    cases.push_back({"plain message", withB({}, 0), true});
    message ctl = withB({2}, 0);
    ctl.insert<u32>(vo::SYS_CTRL, vo::TERM);  // with SYS_FROM: an ordinary message
    cases.push_back({"SYS_CTRL with SYS_FROM", ctl, true});
    message unknown = msgTo({999, 1}, 6);
    cases.push_back({"unknown destination", unknown, false});
    cases.push_back({"handler inside the loader", msgTo({1, 5}, 7), false});
    int zsv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, zsv));
    RawClient zombieEnd(zsv[1]);
    // A peer in this state is registered but refuses messages. The error then arises at delivery,
    // not at the look-up of the id.
    add(new FakeProgram(61, zsv[0]))->setState(LocalPeer::ZOMBIE);
    cases.push_back({"destination that refuses", msgTo({61, 2}, 9), false});
    message bigPath = withB({}, 8);
    // Grows {b} to 300 entries, the added ones being 9. Taking one entry off such a path has to
    // work with a count that doesn't fit in one byte.
    bigPath.vec<u32>(vo::SYS_TO).resize(300, 9);
    cases.push_back({"long path", bigPath, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::optional<message>> atB, atA;
        // Mode 0 sends the ordinary frame, mode 1 the same with the trace on, mode 2 the reordered
        // one. An answer is awaited before the next mode starts, so the results line up by index.
        for (int mode = 0; mode < 3; mode++) {
            Loader::trace = mode == 1;
            if (mode == 2) ASSERT_TRUE(A->writeBytes(reordered(c.msg)));
            else ASSERT_TRUE(A->send(c.msg));
            if (c.toB) {
                atB.push_back(B->recv());
                ASSERT_TRUE(atB.back());
            } else {
                atA.push_back(A->recv(300));
            }
            Loader::trace = false;
        }
        if (c.toB) {
            // Whole messages are compared, so a field that one path adds, drops or stamps
            // differently fails even if it isn't checked by name below.
            EXPECT_EQ(*atB[0], *atB[1]);
            EXPECT_EQ(*atB[0], *atB[2]);
            std::vector<u32> from = atB[0]->getVector<u32>(vo::SYS_FROM);
            EXPECT_EQ((std::vector<u32>{a, 7, 8}), from);
            EXPECT_EQ(0x1234u, atB[0]->get<u32>(vo::SYS_POLICY));
            EXPECT_EQ("bob", atB[0]->get<std::string>(vo::SYS_USER));
        } else {
            ASSERT_TRUE(atA[0]);
            EXPECT_TRUE(vo::isError(*atA[0]));
            // As with other errors, the reply comes from the complete address of the request, for
            // instance {999, 1}.
            EXPECT_EQ(c.msg.getVector<u32>(vo::SYS_TO), atA[0]->getVector<u32>(vo::SYS_FROM));
            EXPECT_EQ(*atA[0], *atA[1]);
            EXPECT_EQ(*atA[0], *atA[2]);
        }
    }
    // A frame with SYS_CTRL and no SYS_FROM is a control message in every
    // mode, never routed.
    for (int mode = 0; mode < 2; mode++) {
        Loader::trace = mode == 1;
        message m = msgTo({b});
        // msgTo() fills in a sender path, which has to go: its absence is what makes this a
        // control message. The same field with SYS_FROM is routed as an ordinary message in the
        // table above.
        m.removeVector<u32>(vo::SYS_FROM);
        m.insert<u32>(vo::SYS_CTRL, 77);
        logs.clear();
        A->send(m);
        EXPECT_TRUE(B->quiet(50));
        EXPECT_TRUE(logged(" unknown CTRL message 77"));
        Loader::trace = false;
    }
    // The trace shows strings and raw values by length only.
    Loader::trace = true;
    logs.clear();
    message secret = withB({}, 0);
    secret.insert<std::string>(100, "hunter2");
    A->send(secret);
    ASSERT_TRUE(B->recv());
    Loader::trace = false;
    // Shows that the trace really printed something; without it the missing string below would
    // prove nothing.
    EXPECT_TRUE(logged(" onRx ok "));
    EXPECT_FALSE(logged("hunter2"));
}

// A frame that could go straight from the receive buffer to its
// destination waits its turn behind the events posted before it: here a
// loader command that routes a message to the same destination.
TEST_F(LoaderTest, FramesForwardedAtReadNeverOvertakeWaitingEvents) {
    u32 a = 0, b = 0;
    auto A = client(&a);
    auto B = client(&b);
    message inner = msgTo({b, 1});
    // Field 9 numbers the messages in the order they must arrive: 1 goes through the loader
    // command, 2 directly.
    inner.insert<u32>(9, 1);
    message viaLoader = msgTo({vo::ID_LOADER}, 0, Loader::CMD_ROUTE_INNER);
    viaLoader.insert<message>(Loader::KEY_INNER, inner);
    message direct = msgTo({b, 2});
    direct.insert<u32>(9, 2);
    // Round 0 sends both frames in one write, so the direct one is read while the command may
    // still be waiting. Round 1 sends the direct frame alone, with no event before it, and must
    // give the same result.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        bytes both = frameOf(viaLoader.flatten());
        if (round == 1) both.clear();  // the direct frame alone, once more
        bytes d = frameOf(direct.flatten());
        both.insert(both.end(), d.begin(), d.end());
        ASSERT_TRUE(A->writeBytes(both));
        if (round == 0) {
            auto first = B->recv();
            ASSERT_TRUE(first);
            EXPECT_EQ(1u, first->get<u32>(9));
        }
        auto second = B->recv();
        ASSERT_TRUE(second);
        EXPECT_EQ(2u, second->get<u32>(9));
        EXPECT_EQ((std::vector<u32>{a, 0}), second->getVector<u32>(vo::SYS_FROM));
        EXPECT_EQ((std::vector<u32>{2}), second->getVector<u32>(vo::SYS_TO));
    }
}

// Follows a client from connecting to its end: frames are held before READY, handed out in order
// after it, and those still queued when a client dies are answered on its behalf.
TEST_F(LoaderTest, ClientQueueReadyAndDeath) {
    CapturePeer* snd = capture(1500);
    CapturePeer* prog = capture(30, true);
    add(new BroadcastPeer);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    auto* d = add(new DynamicPeer(sv[0]));
    RawClient c(sv[1]);
    EXPECT_EQ(LocalPeer::WAITING, d->state());
    for (u32 i = 1; i <= 3; i++) routeFrom(msgTo({d->id, i}, i), 1500, credsOf(vo::POLICY_ALL));
    // Nothing may be sent before READY, since the client isn't yet known to be reading messages.
    EXPECT_TRUE(c.quiet(30));
    c.send(ctrl(vo::READY));
    // The confirmation precedes the queued messages, so a client knows its id before it handles
    // the first of them.
    auto conf = c.recv();
    ASSERT_TRUE(conf);
    EXPECT_EQ(vo::READY_CONFIRM, conf->get<u32>(vo::SYS_CTRL));
    EXPECT_EQ(d->id, conf->get<u32>(vo::CTRL_KEY_ID));
    EXPECT_FALSE(conf->has<message>(vo::CTRL_KEY_STATE));
    for (u32 i = 1; i <= 3; i++) {
        auto m = c.recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(i, m->get<u32>(vo::SYS_REQUEST_ID));
    }
    EXPECT_EQ(LocalPeer::READY, d->state());

    // A second client that dies with requests queued.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    auto* e = add(new DynamicPeer(sv[0]));
    u32 eid = e->id;
    routeFrom(msgTo({eid, 4}, 21), 1500, credsOf(vo::POLICY_ALL));
    // Carries no request id. When the client dies this one is dropped silently, so the sender gets
    // one error for the two queued messages, the one for request 21.
    routeFrom(msgTo({eid}), 1500, credsOf(vo::POLICY_ALL));
    close(sv[1]);
    // The close is noticed when the loop next looks at the socket, so this polls and stops as soon
    // as the peer is gone. The bound keeps a failure from hanging the test.
    for (int i = 0; i < 20 && loader->findPeer(eid); i++) {
        RawClient::pump(1);
        usleep(2000);
    }
    EXPECT_EQ(nullptr, loader->findPeer(eid));
    ASSERT_EQ(1u, snd->got.size());
    EXPECT_EQ(vo::ERR_UNREACHABLE, vo::getErrorCode(snd->got[0]));
    EXPECT_EQ(21u, snd->got[0].get<u32>(vo::SYS_REQUEST_ID));
    EXPECT_EQ(eid, snd->got[0].getVector<u32>(vo::SYS_FROM).front());
    // Peer 30 takes part in broadcasts and so learns of the death. The notice carries the dead
    // client's id as its sender, since its command is the same for whichever peer ended.
    ASSERT_EQ(1u, prog->got.size());
    EXPECT_EQ(vo::CMD_DISCONNECTED, prog->got[0].get<u32>(vo::SYS_COMMAND));
    EXPECT_EQ((std::vector<u32>{eid}), prog->got[0].getVector<u32>(vo::SYS_FROM));
}

// Shows the two stages for a client that doesn't read: first new frames are refused while those
// already queued are kept, then, once the queue has been full for too long, the connection is
// given up.
TEST_F(LoaderTest, QueueCapsRefuseThenClose) {
    CapturePeer* snd = capture(1500);
    loader->limits().queueFrames = 3;
    // Large enough that the second stage can't start before the test asks for it by setting the
    // value to 0.
    loader->limits().stuckTicks = 100000;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    auto* d = add(new DynamicPeer(sv[0]));  // never sends READY
    u32 id = d->id;
    for (u32 i = 1; i <= 3; i++) routeFrom(msgTo({id}, i), 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(snd->got.empty());
    routeFrom(msgTo({id}, 4), 1500, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(1u, snd->got.size());
    EXPECT_EQ(vo::ERR_BUSY, vo::getErrorCode(snd->got[0]));
    routeFrom(msgTo({id}), 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(logged("queue full, message dropped"));
    // Neither the refused request nor the dropped message took a place or pushed out an older
    // frame.
    EXPECT_EQ(3u, d->queueSize());
    // Full for too long: closed, queued requests answered, removed.
    loader->limits().stuckTicks = 0;
    snd->got.clear();
    routeFrom(msgTo({id}, 5), 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(logged("queue stays full, closing"));
    loader->drainEvents();
    EXPECT_EQ(nullptr, loader->findPeer(id));
    EXPECT_EQ(4u, snd->got.size());  // ERR_BUSY for 5, ERR_UNREACHABLE for 1..3
    // The client's end wasn't touched until now, so the close seen here was made by the loader.
    RawClient c(sv[1]);
    EXPECT_TRUE(c.isClosed(200));
}

// The copies of a multicast or broadcast for peers behind sockets share one
// payload: they arrive as the message path would deliver them (their own
// SYS_TO, the sender in SYS_FROM, stamped alike, each with its own copy of
// the descriptor), while the loader holds the common bytes once.
TEST_F(LoaderTest, FanOutCopiesShareOnePayload) {
    add(new MulticastPeer);
    add(new BroadcastPeer);
    CapturePeer* cap = capture(40, true);  // the message path, for comparison
    u32 a = 0, b = 0;
    auto A = client(&a);
    auto B = client(&b);
    // Both caps are raised well above 300, so none of the copies is refused while B isn't reading.
    loader->limits().queueFrames = 100000;
    loader->limits().queueFds = 100000;
    message m = msgTo({vo::ID_MULTICAST});
    m.insert<bytes>(9, bytes(20000, 'q'));
    m.insert<u32>(vo::SYS_COMMAND, 0x4242);
    m.insert<std::string>(vo::SYS_USER, "alice");
    std::vector<u32>& to = m.vec<u32>(vo::SYS_TO);
    const u32 copies = 300;
    // Each triple is a length of 2 followed by {b, i}, so copy i arrives with the path {i} and can
    // be told from its neighbours.
    for (u32 i = 0; i < copies; i++) to.insert(to.end(), {2, b, i});
    to.insert(to.end(), {1, 40});
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    close(p[0]);
    m.insert<u32>(vo::SYS_FD, u32(p[1]));
    const size_t before = vo::MessageBuf::bytesInUse();
    // From a restricted sender: stamped (policy, no user), as every copy.
    routeFrom(m, a, credsOf(0x40));
    const size_t held = vo::MessageBuf::bytesInUse() - before;
    // 300 separate copies would hold about 6,000,000 bytes. The bound is 20,000 for the payload
    // plus 1,024 per copy, or 327,200 in all.
    EXPECT_LT(held, 20000u + copies * 1024u) << "the copies hold the payload once";
    EXPECT_FALSE(fdOpen(p[1]));
    ASSERT_EQ(1u, cap->got.size());
    message viaMessage = cap->got[0];
    EXPECT_EQ(0x40u, viaMessage.get<u32>(vo::SYS_POLICY));
    EXPECT_FALSE(viaMessage.has<std::string>(vo::SYS_USER));
    for (u32 i = 0; i < copies; i++) {
        int fd = -1;
        auto got = B->recv(2000, &fd);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ((std::vector<u32>{i}), got->getVector<u32>(vo::SYS_TO));
        ASSERT_GE(fd, 0) << "each copy carries its own descriptor";
        // The received descriptor belongs to the test now; left open, 300 of them could reach the
        // process limit.
        close(fd);
        message g = *got;
        // The numbers differ from copy to copy and say nothing about the content, so the field is
        // taken out on both sides before comparing.
        g.remove<u32>(vo::SYS_FD);
        message c = viaMessage;
        c.remove<u32>(vo::SYS_FD);
        // The capture peer was addressed as {40} and so received an empty path. It is replaced by
        // this copy's own path to make the two comparable.
        c.insert_vector<u32>(vo::SYS_TO, {i});
        EXPECT_EQ(c, g) << "copy " << i << " differs from the message path's";
    }
    // A broadcast reaches the programs' sockets the same way.
    message bc = msgTo({vo::ID_BROADCAST});
    bc.insert<u32>(vo::SYS_COMMAND, 0x4343);
    routeFrom(bc, a, credsOf(vo::POLICY_ALL));
    ASSERT_EQ(2u, cap->got.size());
    EXPECT_TRUE(cap->wasBroadcast[1]);
}

// Beyond the total budget, a peer that already holds more than its reserve
// is refused (requests ERR_BUSY, the rest dropped); one that holds little
// is still served.
TEST_F(LoaderTest, TotalBudgetRefusesPeersThatHoldMuch) {
    CapturePeer* snd = capture(1500);
    u32 slow = 0, other = 0;
    auto S = client(&slow);
    auto O = client(&other);
    // The total is 200,000 bytes and a peer's reserve 30,000. One frame of 20,000 fits in the
    // reserve, while a peer holding two is past it and depends on the total.
    loader->limits().budgetBytes = 200000;
    loader->limits().reserveBytes = 30000;
    loader->limits().stuckTicks = 100000;
    auto big = [](u32 to, u32 req) {
        message m = msgTo({to}, req);
        m.insert<bytes>(9, bytes(20000, 'b'));
        return m;
    };
    int refused = 0;
    // 40 frames of 20,000 bytes make 800,000, four times the budget, so some must be refused. The
    // exact number isn't fixed, as the socket itself takes in part of the data.
    for (u32 i = 1; i <= 40; i++) {
        routeFrom(big(slow, i), 1500, credsOf(vo::POLICY_ALL));
        if (!snd->got.empty()) {
            refused++;
            EXPECT_EQ(vo::ERR_BUSY, vo::getErrorCode(snd->got.back()));
            snd->got.clear();
        }
    }
    EXPECT_GT(refused, 0) << "800 kB queued for a peer that does not read";
    EXPECT_TRUE(logged("queue full, request refused"));
    // The other peer holds nothing: its frame goes through.
    routeFrom(big(other, 99), 1500, credsOf(vo::POLICY_ALL));
    EXPECT_TRUE(snd->got.empty());
    auto got = O->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(99u, got->get<u32>(vo::SYS_REQUEST_ID));
}

// A peer holds at most limits().queueFds frames that carry a descriptor;
// beyond that a frame with one is refused (and its descriptor closed when
// it is dropped), while frames without keep being queued.
TEST_F(LoaderTest, DescriptorsQueuedPerPeerAreCapped) {
    CapturePeer* snd = capture(1500);
    loader->limits().queueFds = 4;
    loader->limits().stuckTicks = 100000;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    auto* d = add(new DynamicPeer(sv[0]));  // never sends READY
    std::vector<int> ends;
    for (u32 i = 1; i <= 8; i++) {
        int p[2];
        ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
        close(p[0]);
        ends.push_back(p[1]);
        // Odd numbers are requests, even ones are not. Messages 1 to 4 fill the cap; of 5 to 8,
        // the requests 5 and 7 are answered and the other two are dropped, which gives the two
        // replies below.
        message m = msgTo({d->id}, i % 2 ? i : 0);
        m.insert<u32>(vo::SYS_FD, u32(p[1]));
        routeFrom(m, 1500, credsOf(vo::POLICY_ALL));
    }
    EXPECT_EQ(4u, d->queueFds());
    int open = 0;
    // A refused descriptor is closed at once, so a later pipe may get the same number and ends may
    // list it twice. The later one is refused and closed too, so the count stays at the four
    // queued.
    for (int f : ends) open += fdOpen(f) ? 1 : 0;
    EXPECT_EQ(4, open) << "the refused and dropped frames' descriptors are closed";
    EXPECT_EQ(2u, snd->got.size());  // the requests among the refused
    routeFrom(msgTo({d->id}, 20), 1500, credsOf(vo::POLICY_ALL));
    // Four frames with a descriptor and one without: the cap on descriptors doesn't block plain
    // frames.
    EXPECT_EQ(5u, d->queueSize());
    close(sv[1]);
}

// A message that stamping or rewriting would grow past one frame is not
// sent: a request is answered ERR_FAILED, anything else dropped with a line.
TEST_F(LoaderTest, FrameLimitAfterStamping) {
    CapturePeer* snd = capture(1500);
    u32 b = 0;
    auto B = client(&b);
    // Builds a message of exactly total bytes. The size without filler plus 8 bytes for the
    // filler's header is subtracted from total, and the rest is filled; total must be at least
    // that base, or the unsigned subtraction wraps.
    auto sized = [&](std::vector<u32> to, u32 req, size_t total) {
        message m = msgTo(std::move(to), req);
        m.insert_vector<u32>(vo::SYS_FROM, {1500});
        m.insert<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
        size_t base = m.max_length() + 8;  // raw field header
        m.insert<bytes>(100, bytes(total - base, 0x55));
        EXPECT_EQ(total, m.max_length());
        return m;
    };
    // From a restricted sender: SYS_USER and SYS_USERID are stamped in.
    message big = sized({b}, 31, 0xffff - 4);
    routeFrom(big, vo::ID_NONE, {});  // internal route, no growth: delivered
    auto got = B->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(31u, got->get<u32>(vo::SYS_REQUEST_ID));

    // Set on the peer directly, without the grant command. The default credentials passed below
    // make the loader pick these values up.
    snd->policy = 0x80000040;
    snd->user = "a-long-user-name";
    snd->userId = 3;
    message grows = sized({b}, 32, 0xffff - 4);
    // The source id will be added, which brings the path back to the one entry the size was
    // computed with. What makes the message too long is then the stamped uid and the 16-character
    // user, not the path.
    grows.vec<u32>(vo::SYS_FROM).clear();
    routeFrom(grows, 1500, {});
    EXPECT_TRUE(B->quiet(30));
    EXPECT_TRUE(logged("exceeds the frame limit, not sent"));
    ASSERT_EQ(1u, snd->got.size());
    EXPECT_EQ(vo::ERR_FAILED, vo::getErrorCode(snd->got[0]));
    EXPECT_EQ(32u, snd->got[0].get<u32>(vo::SYS_REQUEST_ID));

    // A redirect that lengthens the path; not a request: dropped.
    add(new RedirectPeer(40, {b, 7, 7}));
    logs.clear();
    snd->got.clear();
    // The redirect turns the single entry 40 into three, so the message outgrows the frame without
    // any stamping. It has no request id, so the log line is the sole trace of it.
    message viaRedirect = sized({40}, 0, 0xffff - 4);
    routeFrom(viaRedirect, vo::ID_NONE, {});
    EXPECT_TRUE(B->quiet(30));
    EXPECT_TRUE(logged("exceeds the frame limit, not sent"));
    EXPECT_TRUE(snd->got.empty());
}

// ------------------------------------------------------------------ listeners

class ListenTest : public LoaderTest {
protected:
    // The base class goes first, as it creates the loader. The socket lives in a fresh directory
    // of its own, so parallel runs don't meet under one path.
    void SetUp() override {
        LoaderTest::SetUp();
        // mkdtemp() writes the chosen name into its argument, so this has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/vo-route.XXXXXX";
        ASSERT_TRUE(mkdtemp(t));
        dir = t;
        path = dir + "/vornsock";
    }
    void TearDown() override {
        // The loader goes before its files. The socket must then be unlinked first, because
        // rmdir() fails on a directory that isn't empty.
        LoaderTest::TearDown();
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // Returns a connected socket or -1. connect() succeeds as soon as the connection is in the
    // listen queue, so the caller still has to pump before the loader has a peer for it. The path
    // is 29 characters, well within sun_path.
    int connectLocal() {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path.c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    // Gives the last dynamic peer in table order, or null if there is none, so it also serves as
    // the condition for waiting loops.
    DynamicPeer* lastDynamic() {
        DynamicPeer* d = nullptr;
        for (auto& [k, p] : loader->peers())
            if (auto* x = dynamic_cast<DynamicPeer*>(p)) d = x;
        return d;
    }
    std::string dir, path;
};

// The first half runs as any user and checks the socket itself; the second needs root, because it
// connects under a different uid.
TEST_F(ListenTest, LocalSocketModeCredentialsAndCloseOnExec) {
    ASSERT_TRUE(loader->listenLocal(path));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(fcntl(loader->localFd(), F_GETFD) & FD_CLOEXEC);

    RawClient c(connectLocal());
    ASSERT_GE(c.fd, 0);
    for (int i = 0; i < 50 && !lastDynamic(); i++) {
        RawClient::pump(1);
        usleep(1000);
    }
    DynamicPeer* d = lastDynamic();
    ASSERT_TRUE(d);
    EXPECT_TRUE(logged("building dynamic peer"));
    EXPECT_EQ(vo::POLICY_ALL, d->policy);  // our own user
    EXPECT_TRUE(fcntl(d->socketFd(), F_GETFD) & FD_CLOEXEC);

    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Another user: policy 0, so forged fields do not survive.
    CapturePeer* dst = capture(50);
    // mkdtemp() makes the directory accessible to its owner alone. The other user needs search
    // permission on it and write permission on the socket to connect, so both modes are opened.
    // What then limits the client is its uid, not the file mode.
    chmod(dir.c_str(), 0711);
    chmod(path.c_str(), 0666);
    // The child plays the client, since the uid can't be dropped in the parent without losing root
    // for the rest of the run. It leaves through _exit(), which skips the exit handlers inherited
    // from the test program; codes 2 and 3 tell a failed setuid from a failed connect.
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(65534) != 0) _exit(2);
        int s = connectLocal();
        if (s < 0) _exit(3);
        RawClient rc(s);
        rc.send(ctrl(vo::READY));
        message m = msgTo({50});
        m.insert<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
        m.insert<std::string>(vo::SYS_USER, "root");
        rc.send(m);
        // Keeps the connection open for a while, so the parent can accept it and read the message
        // before it sees the end.
        usleep(300000);
        _exit(0);
    }
    for (int i = 0; i < 400 && dst->got.empty(); i++) {
        RawClient::pump(1);
        usleep(1000);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    ASSERT_EQ(1u, dst->got.size());
    // The message asks for all ones, but ANDed with the peer's policy 0 nothing remains, and the
    // claimed user is removed.
    EXPECT_EQ(0u, dst->got[0].get<u32>(vo::SYS_POLICY));
    EXPECT_FALSE(dst->got[0].has<std::string>(vo::SYS_USER));
}

// Checks that running out of descriptors makes the loader pause accepting instead of retrying on
// each turn of the loop, and that the waiting client is still served afterwards.
TEST_F(ListenTest, AcceptPausesOnEmfile) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe; with every descriptor
    // taken they report false errors.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    ASSERT_TRUE(loader->listenLocal(path));
    RawClient c(connectLocal());
    ASSERT_GE(c.fd, 0);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // open() returns the lowest free number. Used as the soft limit it leaves no number for
    // accept(), because all below it are taken, and the loader's present descriptors keep working.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(probe);
    rlimit low = old;
    low.rlim_cur = rlim_t(probe);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    for (int i = 0; i < 20; i++) RawClient::pump(1);
    // Restored before the checks, so a failing one doesn't have to report under the low limit.
    setrlimit(RLIMIT_NOFILE, &old);
    // 20 turns of the loop with a client waiting give one line, so accepting was paused after the
    // first failure.
    EXPECT_EQ(1, countLogged("accept failed"));
    EXPECT_FALSE(logged("building dynamic peer"));
    // The connection stayed in the listen queue meanwhile. The wait allows for the length of the
    // pause and ends once the peer is built.
    for (int i = 0; i < 100 && !logged("building dynamic peer"); i++) {
        RawClient::pump(1);
        usleep(5000);
    }
    EXPECT_TRUE(logged("building dynamic peer"));
}

// Takes one TCP client through its life: no rights at first, then a grant, then the announcement
// of its end. Peer 50 takes part in broadcasts so that it also receives that last notice.
TEST_F(ListenTest, RemotePeer) {
    add(new BroadcastPeer);
    CapturePeer* dst = capture(50, true);
    // Port 0 lets the system pick a free port, so the test can't collide with another listener;
    // remotePort() then tells which one it is. The variable is removed again to keep it from later
    // tests in the process.
    setenv("VO_REMOTE_PORT", "0", 1);
    ASSERT_TRUE(loader->listenRemote());
    unsetenv("VO_REMOTE_PORT");
    EXPECT_TRUE(fcntl(loader->remoteFd(), F_GETFD) & FD_CLOEXEC);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(u16(loader->remotePort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    RawClient c(s);
    RemotePeer* r = nullptr;
    for (int i = 0; i < 100 && !r; i++) {
        RawClient::pump(1);
        usleep(1000);
        for (auto& [k, p] : loader->peers())
            if (auto* x = dynamic_cast<RemotePeer*>(p)) r = x;
    }
    ASSERT_TRUE(r);
    EXPECT_TRUE(logged("made remote peer from 127.0.0.1"));
    EXPECT_EQ(0u, r->policy);
    // A remote peer is active from the start. The client below sends its message without the READY
    // exchange that a local one needs.
    EXPECT_EQ(RemotePeer::ACTIVE, r->state());
    // Kept as a number, because the peer is gone from the table by the end of the test and r may
    // not be used then.
    u32 rid = r->id;

    message m = msgTo({50});
    m.insert<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
    m.insert<std::string>(vo::SYS_USER, "root");
    m.insert<u32>(vo::SYS_CTRL, vo::TERM);
    c.send(m);
    for (int i = 0; i < 100 && dst->got.empty(); i++) {
        RawClient::pump(1);
        usleep(1000);
    }
    ASSERT_EQ(1u, dst->got.size());
    EXPECT_EQ(0u, dst->got[0].get<u32>(vo::SYS_POLICY));
    EXPECT_FALSE(dst->got[0].has<std::string>(vo::SYS_USER));
    EXPECT_FALSE(dst->got[0].has<u32>(vo::SYS_CTRL));

    // A descriptor never travels to a remote peer.
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    close(p[1]);
    message withFd = msgTo({rid, 3});
    withFd.insert<u32>(vo::SYS_FD, u32(p[0]));
    routeFrom(withFd, 50, credsOf(vo::POLICY_ALL));
    auto got = c.recv();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has<u32>(vo::SYS_FD));
    // The field is taken out and the descriptor closed: it can't be sent over TCP, and a bare
    // number would mean nothing on another machine.
    EXPECT_FALSE(fdOpen(p[0]));

    // After a grant its messages carry the user and the bounded policy.
    message set = cmdTo1(Loader::CMD_SET_PEER_POLICY, 0);
    set.insert_vector<u32>(Loader::KEY_PEER, {rid});
    set.insert<u32>(Loader::KEY_POLICY, 0x80000040);
    set.insert<std::string>(Loader::KEY_USER, "alice");
    // Peer 50 sends the grant with all ones. The remote peer can't do this for itself while its
    // policy is 0.
    routeFrom(set, 50, credsOf(vo::POLICY_ALL));
    dst->got.clear();
    message m2 = msgTo({50});
    m2.insert<u32>(vo::SYS_POLICY, 0xff);
    c.send(m2);
    for (int i = 0; i < 100 && dst->got.empty(); i++) {
        RawClient::pump(1);
        usleep(1000);
    }
    ASSERT_EQ(1u, dst->got.size());
    EXPECT_EQ("alice", dst->got[0].get<std::string>(vo::SYS_USER));
    // 0xff & 0x80000040 = 0x40. The same connection now gets the user and part of the policy that
    // were refused before the grant.
    EXPECT_EQ(0x40u, dst->got[0].get<u32>(vo::SYS_POLICY));

    // Its end is announced.
    dst->got.clear();
    close(c.fd);
    // The number is closed and may be reused, so c must not act on it again.
    c.fd = -1;
    for (int i = 0; i < 100 && dst->got.empty(); i++) {
        RawClient::pump(1);
        usleep(1000);
    }
    ASSERT_EQ(1u, dst->got.size());
    EXPECT_EQ(vo::CMD_DISCONNECTED, dst->got[0].get<u32>(vo::SYS_COMMAND));
    EXPECT_EQ((std::vector<u32>{rid}), dst->got[0].getVector<u32>(vo::SYS_FROM));
    EXPECT_EQ(nullptr, loader->findPeer(rid));
}

// The loader's lines keep their streams; a line's own trailing newline is
// its end, not an empty line behind it.
TEST(LoaderLog, LinesKeepTheirStreams) {
    std::vector<vo::LogLine> got;
    // The sink refers to the local vector got and is therefore removed before the function ends.
    // It also replaces the default output, so the lines below are not printed.
    vo::setLogSink([&](const vo::LogLine& l) { got.push_back(l); });
    logOut("creating loader");
    logErr("( static( pname=a pid=7 ) ) run! ");
    logOut("dump\n");
    logErr("");
    vo::setLogSink({});
    const std::vector<std::pair<vo::LogStream, std::string>> want = {
        {vo::LOG_STDOUT, "creating loader"},
        {vo::LOG_STDERR, "( static( pname=a pid=7 ) ) run! "},
        {vo::LOG_STDOUT, "dump"},
        {vo::LOG_STDERR, ""},
    };
    // Fixes the number of lines before they are compared by index. "dump\n" must give one line and
    // not two, while the empty string still gives a line of its own.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].topic, u32(vo::TOPIC_LOADER));
        EXPECT_EQ(got[i].stream, want[i].first) << i;
        EXPECT_EQ(got[i].text, want[i].second) << i;
    }
}

}  // namespace
