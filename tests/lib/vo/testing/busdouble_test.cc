/*
 * Tests the bus double by running a small handler, Probe, behind it. Each test makes a BusDouble
 * on the fixture's loop, scripts the answers of other programs where it needs them, sends commands
 * to handler 1 and checks what comes back. Probe reports elapsed clock time and error codes in its
 * replies, so a test can tell a scripted answer, which takes 0 ms, from a time-out, which takes
 * exactly its limit. The remaining tests cover sender fields, policy checks, notifications and
 * undo records.
 */
#include "vo/testing/busdouble.h"

#include <gtest/gtest.h>

#include "vo/bus/error.h"
#include "vo/core/runner.h"

using namespace vo;
using vo::test::BusDouble;

namespace {

constexpr u32 CMD_ASK_PARENT = 0x10;  // exchange with [20,0], 300 ticks
constexpr u32 CMD_RUN_SCRIPT = 0x11;  // post to [48], 500 ticks, delayed reply
constexpr u32 CMD_WHO = 0x12;         // who is asking
constexpr u32 CMD_GUARDED = 0x13;     // needs policy 0x80

// A daemon's handler in miniature: it asks other programs, replies late,
// notifies and leaves undo records.
class Probe : public Handler {
public:
    Probe() { getPolicies().set_policy(CMD_GUARDED, POLICY_WRITE); }

    // The replies share a layout that the tests read by number: for the two commands that ask
    // other programs, key 1 is the elapsed time in ms and key 2 the error code, 0 for none.
    message cmdUnknown(const message& req, u32 cmd) override {
        switch (cmd) {
            case CMD_ASK_PARENT: {
                u64 t0 = monotonicMs();
                message q;
                q.insert<u32>(OBJ_ID, 7);
                // Blocks inside the handler until the reply or the limit. The double answers from
                // the clock's wait hook meanwhile, so the enclosing loop pass has not ended when
                // the reply arrives.
                message r = exchangeCmd({20, 0}, CMD_GETOBJ, q, 300);
                message out;
                out.insert<u64>(1, monotonicMs() - t0);
                out.insert<u32>(2, getErrorCode(r));
                out.insert<message>(3, r);
                return out;
            }
            case CMD_RUN_SCRIPT: {
                u64 t0 = monotonicMs();
                message q;
                q.insert_vector<u32>(SYS_TO, {48});
                q.insert<u32>(SYS_COMMAND, 1);
                q.insert<std::string>(101, "/interface print");
                // The callback runs after this handler has returned, so it captures req and t0 by
                // value; a reference to req could be gone by then.
                postMessage(
                    q,
                    [this, req, t0](const message& r) {
                        message out;
                        out.insert<u64>(1, monotonicMs() - t0);
                        out.insert<u32>(2, getErrorCode(r));
                        replyMessage(req, out);
                    },
                    500);
                // Holds back the automatic reply; the callback above sends the real one through
                // replyMessage, for a time-out as well as for an answer.
                return noReply();
            }
            case CMD_WHO: {
                message out;
                out.insert<std::string>(1, req.get<std::string>(SYS_USER));
                out.insert<u32>(2, req.get<u32>(SYS_POLICY));
                out.insert_vector<u32>(3, req.getVector<u32>(SYS_FROM));
                return out;
            }
            case CMD_GUARDED:
                // An empty message carries no error, so the caller sees success once the policy
                // check has let the command through.
                return message();
        }
        return Handler::cmdUnknown(req, cmd);
    }

    // One set command produces three things for the double to collect: an undo record through the
    // sink, a change notification to subscribers and an empty success reply.
    message cmdSetObj(const message& req, u32 id) override {
        message inverse;
        inverse.insert<u32>(OBJ_ID, id);
        sendUndo(req, inverse, "probe changed");
        notifyChange(id);
        return message();
    }
    message getObject(u32 id, u32) override {
        message m;
        m.insert<u32>(OBJ_ID, id);
        // The name is built from the id, so a notification for object 4 can be recognised by
        // "obj4".
        m.insert<std::string>(OBJ_NAME, "obj" + std::to_string(id));
        return m;
    }
};

class BusDoubleTest : public ::testing::Test {
protected:
    Looper loop;
    Probe probe;
    // Registered under id 1, which is why the tests address their commands to {1}.
    void SetUp() override { loop.addHandler(1, &probe); }
};

}  // namespace

TEST_F(BusDoubleTest, ExchangeWithoutAnswerTimesOutAfterItsLimitOnTheClock) {
    BusDouble bus(loop);
    // No command is given, so ANY applies and every request to {20, 0} goes unanswered.
    bus.silence({20, 0});
    const u64 t0 = bus.clock().now();
    auto r = bus.call({1}, CMD_ASK_PARENT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(2), ERR_TIMEOUT);
    EXPECT_EQ(r->get<u64>(1), 3000u);  // 300 ticks, not a tick more
    // The clock moved by the same 3000 ms that the handler measured, so neither settling nor
    // delivering the reply added time.
    EXPECT_EQ(bus.clock().now() - t0, 3000u);
    auto asked = bus.requestsTo({20, 0}, CMD_GETOBJ);
    // The time-out did not make the handler's exchange send its request again.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].get<u32>(OBJ_ID), 7u);
    EXPECT_EQ(asked[0].getVector<u32>(SYS_FROM), (Path{1}));
    // The exchange sent READY first; the double confirmed the program's id.
    ASSERT_FALSE(bus.controls().empty());
    EXPECT_EQ(bus.controls()[0].get<u32>(SYS_CTRL), READY);
    // 1030 is the double's default ownId, which the loop learned from the READY confirmation.
    EXPECT_EQ(loop.ownId(), 1030u);
}

TEST_F(BusDoubleTest, ExchangeGetsItsScriptedReplyWithoutTimePassing) {
    BusDouble bus(loop);
    message parent;
    parent.insert<u32>(OBJ_ID, 7);
    parent.insert<u32>(0x10002, 2);
    bus.answer({20, 0}, CMD_GETOBJ, parent);
    auto r = bus.call({1}, CMD_ASK_PARENT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(2), 0u);
    EXPECT_EQ(r->get<u64>(1), 0u);
    message got = r->get<message>(3);
    EXPECT_EQ(got.get<u32>(0x10002), 2u);
    // The script set no sender; the double filled in the path the request was addressed to.
    EXPECT_EQ(got.getVector<u32>(SYS_FROM), (Path{20, 0}));
    // A responder sees the request; an error reply passes as it is.
    bus.answer({20, 0}, CMD_GETOBJ, [](const message& q) {
        return std::optional<message>(
            errorMsg(ERR_NO_OBJECT, "no " + std::to_string(q.get<u32>(OBJ_ID))));
    });
    r = bus.call({1}, CMD_ASK_PARENT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(2), ERR_NO_OBJECT);
    EXPECT_EQ(getError(r->get<message>(3)), "no 7");
}

TEST_F(BusDoubleTest, PostTimesOutExactlyAtItsLimit) {
    BusDouble bus(loop);
    bus.silence({48}, 1);
    u32 rid = bus.post({1}, CMD_RUN_SCRIPT);
    // The post is handled while runFor settles, before the clock moves, so the 500 ticks count
    // from the start: at 4990 ms the time-out is still 10 ms away.
    bus.runFor(4990);
    EXPECT_FALSE(bus.takeReply(rid));
    ASSERT_EQ(bus.requestsTo({48}, 1).size(), 1u);
    EXPECT_EQ(bus.requestsTo({48}, 1)[0].get<std::string>(101), "/interface print");
    // Brings the clock to exactly 5000 ms, when the callback gets its time-out and sends the
    // delayed reply.
    bus.runFor(10);
    auto r = bus.takeReply(rid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(2), ERR_TIMEOUT);
    EXPECT_EQ(r->get<u64>(1), 5000u);
}

TEST_F(BusDoubleTest, UnscriptedRequestIsUnreachableAsWithTheLoader) {
    BusDouble bus(loop);
    auto r = bus.call({1}, CMD_RUN_SCRIPT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(2), ERR_UNREACHABLE);
    // The error is an immediate answer, not a time-out, so no clock time passes.
    EXPECT_EQ(r->get<u64>(1), 0u);
}

TEST_F(BusDoubleTest, RequestCarriesTheChosenSenderPolicyAndUser) {
    BusDouble bus(loop);
    auto r = bus.call({1}, CMD_WHO, {}, {.path = {600, 3}, .policy = 0x1234, .user = "admin"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<std::string>(1), "admin");
    EXPECT_EQ(r->get<u32>(2), 0x1234u);
    EXPECT_EQ(r->getVector<u32>(3), (Path{600, 3}));
    EXPECT_EQ(r->getVector<u32>(SYS_TO), (Path{600, 3}));  // the reply went back to the sender

    struct Case {
        u32 policy;
        // 0x7f has all the lower bits set but lacks 0x80, so it is denied, while 0x80 alone is
        // enough.
        u32 error;
    } cases[] = {{0, ERR_DENIED}, {0x7f, ERR_DENIED}, {0x80, 0}, {POLICY_ALL, 0}};
    for (const Case& c : cases) {
        auto g = bus.call({1}, CMD_GUARDED, {}, {.path = {500}, .policy = c.policy, .user = ""});
        ASSERT_TRUE(g);
        EXPECT_EQ(getErrorCode(*g), c.error) << std::hex << c.policy;
    }
    // No handler 9: the loop answers it.
    auto u = bus.call({9}, CMD_GETOBJ);
    ASSERT_TRUE(u);
    EXPECT_EQ(getErrorCode(*u), ERR_UNREACHABLE);
}

TEST_F(BusDoubleTest, NotificationsAndUndoRecordsAreCollected) {
    BusDouble bus(loop);
    message sub;
    sub.insert<u32>(SYS_SUBSCRIBE_CMD, CMD_OBJ_CHANGED);
    // The subscriber is {700} while the change below comes from the default sender {500}, so the
    // notification's address shows that it follows the subscription and not the request.
    auto s = bus.call({1}, CMD_SUBSCRIBE, sub, {.path = {700}, .policy = POLICY_ALL, .user = ""});
    ASSERT_TRUE(s);
    EXPECT_FALSE(isError(*s));
    message set;
    set.insert<u32>(OBJ_ID, 4);
    auto r = bus.call({1}, CMD_SETOBJ, set);
    ASSERT_TRUE(r);
    EXPECT_FALSE(isError(*r));
    // Taken before takeSent() below, which would otherwise return the notification too and not be
    // empty.
    auto notes = bus.takeNotifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].getVector<u32>(SYS_TO), (Path{700}));
    EXPECT_EQ(notes[0].get<u32>(OBJ_ID), 4u);
    EXPECT_EQ(notes[0].get<std::string>(OBJ_NAME), "obj4");
    auto undos = bus.takeUndos();
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "probe changed");
    EXPECT_EQ(undos[0].inverse.get<u32>(OBJ_ID), 4u);
    EXPECT_TRUE(bus.takeSent().empty());
    // A notification to the daemon arrives as a non-request.
    bus.deliver({1}, CMD_WHO);
    bus.settle();
    EXPECT_TRUE(bus.takeSent().empty());  // not answered: it was no request
}
