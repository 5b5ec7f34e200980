// The loop over a socket pair whose other end plays the loader.
#include "vo/bus/looper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "vo/testing/looper_testutil.h"
#include "vo/bus/error.h"

using namespace vo;
using vo::test::FakeLoader;
using vo::test::isCtrlCode;
using vo::test::msgTo;

namespace {

// Runs a Looper against FakeLoader, which holds the other end of its connection and sends it
// requests, replies and control codes. Handlers such as this one record what the loop dispatches
// to them, and the tests compare that with what arrives back on the wire. In single-threaded tests
// the calls to fake.recv() and fake.silent() also drive the loop. Where the loop itself blocks, in
// run() or exchangeCmd(), a peer thread plays the loader and passes false to the receive calls,
// and its results are checked after the join.
class Recorder : public Handler {
public:
    std::vector<message> got;
    std::vector<message> replies;
    std::vector<message> brk;
    message state;
    message saved;
    message handleCmd(const message& req, u32 cmd) override {
        got.push_back(req);
        // The request is recorded before the code is looked at, so commands without a reply count
        // in got too. 0x77 is answered with a string in field 1, 0x78 gets no reply, and other
        // codes take the default of Handler.
        if (cmd == 0x77) {
            message r;
            r.insert<std::string>(1, "answer");
            return r;
        }
        if (cmd == 0x78) return noReply();
        return Handler::handleCmd(req, cmd);
    }
    // Called when the path goes on past this handler, as {2, 5} does for handler 2; the base class
    // supplies the error reply.
    message handleBrkpath(const message& msg) override {
        brk.push_back(msg);
        return Handler::handleBrkpath(msg);
    }
    void handleReply(const message& r) override { replies.push_back(r); }
    void loadPermData(const message& s) override { state = s; }
    // Hands out whatever the test put in saved; left empty, the handler has no state to keep.
    void savePermData(message& s) override { s = saved; }
};

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop = std::make_unique<Looper>();
        // Constructing a Looper makes it the one getLooper() returns; handlers rely on this to
        // reach it.
        ASSERT_EQ(getLooper(), loop.get());
        loop->addHandler(2, &h2);
    }
    void TearDown() override {
        // The loop goes first, while h2 and fake still exist, and the runner then gets three
        // passes that do not wait.
        loop.reset();
        for (int i = 0; i < 3; i++) getRunner()->runOnce(0);
    }
    void attachProgram() {
        // A failed ASSERT returns from this helper only, so the test body would still go on. The
        // true marks a program started by the loader.
        ASSERT_TRUE(loop->attach(fake.programEnd(), true));
        EXPECT_TRUE(loop->startedByLoader());
    }
    FakeLoader fake;
    std::unique_ptr<Looper> loop;
    Recorder h2;
};

// ---------------------------------------------------------------- dispatch

TEST_F(LoopTest, RequestsAreDispatchedByPathAndAnswered) {
    attachProgram();
    struct Case {
        const char* what;
        std::vector<u32> to;
        u32 cmd;
        u32 policy;  // 0xffffffff: no SYS_POLICY
        u32 wantCode;  // 0: success reply
    };
    // Command 0x77 now asks for bit 0x80. A request with policy 0x80 passes, one with 0x40 shares
    // no bit with it and is denied, and one without SYS_POLICY passes as well.
    h2.getPolicies().set_policy(0x77, 0x80);
    const Case cases[] = {
        {"own command", {2}, 0x77, 0xffffffff, 0},
        {"allowed by policy", {2}, 0x77, 0x80, 0},
        {"refused by policy", {2}, 0x77, 0x40, ERR_DENIED},
        {"unknown handler", {9}, 0x77, 0xffffffff, ERR_UNREACHABLE},
        {"further path", {2, 5}, 0x77, 0xffffffff, ERR_UNREACHABLE},
        {"default command", {2}, CMD_GETOBJ, 0xffffffff, ERR_NOT_SUPPORTED},
        {"the loop itself", {}, CMD_SETOBJ, 0xffffffff, ERR_NOT_SUPPORTED},
    };
    // Incremented before use, so the cases get 101, 102 and so on, and an answer left over from an
    // earlier case would not match.
    u32 rid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        message req = msgTo(c.to, {1025, 4}, c.cmd, ++rid);
        if (c.policy != 0xffffffff) req.insert<u32>(SYS_POLICY, c.policy);
        fake.send(req);
        auto r = fake.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get<u32>(SYS_KIND), KIND_REPLY);
        EXPECT_EQ(r->get<u32>(SYS_REQUEST_ID), rid);
        // The reply goes back along the whole sender path of the request, not just to its first
        // id.
        EXPECT_EQ(r->getVector<u32>(SYS_TO), (std::vector<u32>{1025, 4}));
        u32 code = 0;
        // Starts as non-empty so that the check for a denial proves isError() wrote an empty text.
        std::string text = "x";
        bool err = isError(*r, &code, &text);
        EXPECT_EQ(err, c.wantCode != 0);
        EXPECT_EQ(code, c.wantCode);
        if (c.wantCode == ERR_DENIED) {
            EXPECT_EQ(text, "");
        }
        if (!err) {
            EXPECT_EQ(r->get<std::string>(1), "answer");
        }
        // Only replies made for the path {2} are checked for their sender; {9}, {2, 5} and the
        // empty path are answered in other ways.
        if (c.to.size() == 1 && c.to[0] == 2) {
            EXPECT_EQ(r->getVector<u32>(SYS_FROM), (std::vector<u32>{2}));
        }
    }
    // Of all the cases only {2, 5} goes beyond handler 2, and it arrives with its path uncut.
    ASSERT_EQ(h2.brk.size(), 1u);
    EXPECT_EQ(h2.brk[0].getVector<u32>(SYS_TO), (std::vector<u32>{2, 5}));
}

TEST_F(LoopTest, NonRequestsAndSuppressedRepliesGetNoAnswer) {
    attachProgram();
    fake.send(msgTo({2}, {1025}, 0x77));        // not a request
    fake.send(msgTo({2}, {1025}, 0x78, 5));     // request, handler says no reply
    fake.send(msgTo({9}, {1025}, 0x77));        // unknown handler, not a request
    EXPECT_TRUE(fake.silent(100)) << fake.last_.dump();
    // Both messages for handler 2 were delivered: being no request, or wanting no reply, affects
    // the answer and not the dispatch.
    EXPECT_EQ(h2.got.size(), 2u);
}

TEST_F(LoopTest, ControlCodesFromPeersAreOrdinaryMessages) {
    attachProgram();
    // A routed message (it has SYS_FROM) that carries SYS_CTRL TERM must not
    // stop the program.
    message forged = msgTo({2}, {1025}, 0x77, 9);
    forged.insert<u32>(SYS_CTRL, TERM);
    fake.send(forged);
    auto r = fake.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(SYS_REQUEST_ID), 9u);
    // The ordinary answer to request 9 shows the message went to the handler; an answer of the
    // control protocol would carry SYS_CTRL.
    EXPECT_FALSE(r->has<u32>(SYS_CTRL));
    ASSERT_EQ(h2.got.size(), 1u);
}

TEST_F(LoopTest, OverlongFramesAreRefused) {
    attachProgram();
    message big = msgTo({5}, {});
    // The payload alone is 65535 bytes, so with the other fields the frame must exceed the limit.
    big.insert<bytes>(1, bytes(0xffff, 'x'));
    EXPECT_FALSE(loop->writeMessage(big));
    message fits = msgTo({5}, {});
    fits.insert<bytes>(1, bytes(0xffff - 100, 'x'));
    // Replaces field 1 with a payload that fills the frame exactly. If the other fields took 60
    // bytes, the first try would measure 65495, and 65535 - 65495 + 65435 gives a payload of
    // 65475, for a total of 65535.
    fits.insert<bytes>(1, bytes(0xffff - fits.max_length() + 0xffff - 100, 'x'));
    // The limit is inclusive: a frame of exactly 0xffff is still accepted.
    ASSERT_EQ(fits.max_length(), 0xffffu);
    EXPECT_TRUE(loop->writeMessage(fits));
    auto r = fake.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fits);
    // Nothing else arrives, so the refused message left no partial frame behind.
    EXPECT_TRUE(fake.silent());
}

TEST_F(LoopTest, TooLongReplyBecomesAnError) {
    // Command 0x99 has no meaning to Handler, so it ends in cmdUnknown(), whose reply of 70000
    // bytes cannot fit a frame.
    class Big : public Handler {
        message cmdUnknown(const message&, u32) override {
            message r;
            r.insert<bytes>(1, bytes(70000, 'x'));
            return r;
        }
    } big;
    // The handler is destroyed before TearDown() resets the loop; its destructor unregisters it,
    // as DestroyedHandlerLosesItsPosts checks.
    loop->addHandler(3, &big);
    attachProgram();
    fake.send(msgTo({3}, {1025}, 0x99, 4));
    auto r = fake.recv();
    ASSERT_TRUE(r);
    // The requester is told of the failure under its own request id instead of waiting for a reply
    // that cannot be sent.
    EXPECT_EQ(getErrorCode(*r), ERR_FAILED);
    EXPECT_EQ(r->get<u32>(SYS_REQUEST_ID), 4u);
}

// ---------------------------------------------------------------- descriptors

TEST_F(LoopTest, ReceivedDescriptorGoesToTheHandlerOrIsClosed) {
    class Taker : public Handler {
    public:
        bool take = true;
        // -2 means the handler never ran, -1 that no descriptor came with the message, and -3 that
        // writing to it failed.
        int seen = -2;
        message cmdUnknown(const message& m, u32) override {
            seen = m.has<u32>(SYS_FD) ? int(m.get<u32>(SYS_FD)) : -1;
            if (take) {
                // takeFd() moves the descriptor from the loop to the handler, which must then
                // close it itself.
                int fd = getLooper()->takeFd();
                if (write(fd, "hi", 2) != 2) seen = -3;
                close(fd);
            }
            return message();
        }
    } t;
    loop->addHandler(3, &t);
    attachProgram();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fake.send(msgTo({3}, {1025}, 0x50), p[1]);
    // The test gives up its own write end; otherwise the pipe would keep a writer and the second
    // read below would block instead of returning 0.
    close(p[1]);
    ASSERT_TRUE(fake.silent(100));
    EXPECT_GE(t.seen, 0);
    char buf[4] = {};
    EXPECT_EQ(read(p[0], buf, 4), 2);  // written, and the only writer closed
    EXPECT_EQ(read(p[0], buf, 4), 0);
    close(p[0]);

    // Not taken: the loop closes it after dispatch (the pipe sees EOF).
    t.take = false;
    ASSERT_EQ(pipe(p), 0);
    fake.send(msgTo({3}, {1025}, 0x50), p[1]);
    close(p[1]);
    ASSERT_TRUE(fake.silent(100));
    // With O_NONBLOCK a write end left open makes the read fail with -1, where a blocking read
    // would hang the test.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(read(p[0], buf, 4), 0);
    close(p[0]);
}

TEST_F(LoopTest, SentDescriptorTravelsAndCallerKeepsItsCopy) {
    attachProgram();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    message m = msgTo({5}, {});
    m.insert<u32>(SYS_FD, u32(p[1]));
    ASSERT_TRUE(loop->writeMessage(m));
    auto r = fake.recv();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has<u32>(SYS_FD));
    int got = int(r->get<u32>(SYS_FD));
    // Both ends of the connection live in this process, so the passed descriptor must have a
    // number of its own while p[1] is open.
    EXPECT_NE(got, p[1]);
    EXPECT_EQ(write(got, "a", 1), 1);
    EXPECT_EQ(write(p[1], "b", 1), 1);  // still ours
    char buf[2];
    // One read returns both bytes, which shows that the two descriptors lead to the same pipe.
    EXPECT_EQ(read(p[0], buf, 2), 2);
    close(got);
    close(p[0]);
    close(p[1]);
}

// ---------------------------------------------------------------- posts

TEST_F(LoopTest, PostCallbackRunsExactlyOnce) {
    attachProgram();
    struct Calls {
        std::vector<message> v;
    } a, b, c;
    message req = msgTo({30}, {}, 0x10);
    PostHandle ha = h2.postMessage(req, [&](const message& r) { a.v.push_back(r); });
    // Posts b and c get a timeout of 3 ticks: b is left to run into it and c is cancelled first,
    // while a is answered.
    PostHandle hb = h2.postMessage(req, [&](const message& r) { b.v.push_back(r); }, 3);
    PostHandle hc = h2.postMessage(req, [&](const message& r) { c.v.push_back(r); }, 3);
    ASSERT_TRUE(ha && hb && hc);
    EXPECT_NE(ha, hb);
    std::vector<message> sent;
    for (int i = 0; i < 3; i++) {
        auto m = fake.recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->get<u32>(SYS_KIND), KIND_REQUEST);
        EXPECT_TRUE(m->get<bool>(SYS_WANTREPLY));
        EXPECT_EQ(m->getVector<u32>(SYS_FROM), (std::vector<u32>{2}));
        sent.push_back(*m);
    }
    // The handle is the request id used on the wire, which lets the test build matching replies
    // from it.
    EXPECT_EQ(sent[0].get<u32>(SYS_REQUEST_ID), ha);
    EXPECT_TRUE(h2.cancelPost(hc));
    // Cancelling works once; afterwards the handle names no pending post. The same holds for a
    // post that was answered, as the last check shows.
    EXPECT_FALSE(h2.cancelPost(hc));
    // Reply to a, twice: the second is no longer a post's.
    message rep;
    rep.insert_vector<u32>(SYS_TO, {2});
    rep.insert_vector<u32>(SYS_FROM, {30});
    rep.insert<u32>(SYS_KIND, KIND_REPLY);
    rep.insert<u32>(SYS_REQUEST_ID, ha);
    rep.insert<u32>(7, 42);
    fake.send(rep);
    fake.send(rep);
    // Lets the loop handle both replies and gives b time to expire.
    fake.silent(80);  // b times out meanwhile (3 ticks)
    ASSERT_EQ(a.v.size(), 1u);
    EXPECT_EQ(a.v[0].get<u32>(7), 42u);
    ASSERT_EQ(b.v.size(), 1u);
    EXPECT_EQ(getErrorCode(b.v[0]), ERR_TIMEOUT);
    EXPECT_TRUE(c.v.empty());
    ASSERT_EQ(h2.replies.size(), 1u);  // the duplicate
    // A late reply to b goes to handleReply, never to b's callback.
    rep.insert<u32>(SYS_REQUEST_ID, hb);
    fake.send(rep);
    fake.silent(50);
    EXPECT_EQ(b.v.size(), 1u);
    EXPECT_EQ(h2.replies.size(), 2u);
    EXPECT_FALSE(h2.cancelPost(ha));
}

// A reply counts only from where the request went (the first id of its
// SYS_FROM, which the loader writes) or from a fully trusted sender; a
// restricted peer's reply with a pending request id is dropped, for posts
// and exchanges alike.  Request ids are not a count a peer could follow.
TEST_F(LoopTest, RepliesCountOnlyFromWhereTheRequestWent) {
    attachProgram();
    std::vector<message> got;
    PostHandle h = h2.postMessage(msgTo({30, 4}, {}, 0x10), [&](const message& r) { got.push_back(r); });
    ASSERT_TRUE(h);
    // Sends a reply for request rid from a chosen sender. Without a policy SYS_POLICY is left out,
    // and mark goes into field 7 to tell which reply got through.
    auto reply = [&](u32 rid, std::vector<u32> from, std::optional<u32> policy, u32 mark) {
        message rep;
        rep.insert_vector<u32>(SYS_TO, {2});
        rep.insert_vector<u32>(SYS_FROM, std::move(from));
        rep.insert<u32>(SYS_KIND, KIND_REPLY);
        rep.insert<u32>(SYS_REQUEST_ID, rid);
        if (policy) rep.insert<u32>(SYS_POLICY, *policy);
        rep.insert<u32>(7, mark);
        fake.send(rep);
    };
    // Both the request and this reply have 4 as second id, but the first ids are 30 and 1030, and
    // the first one decides.
    reply(h, {1030, 4}, 0u, 1);           // a policy-0 peer the request never reached
    reply(h, {1031}, 0x80000040u, 2);     // granted, but not all ones: still not it
    fake.silent(50);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(h2.replies.empty()) << "a forged reply is dropped, not handed on";
    reply(h, {30, 4}, 0u, 3);             // from the destination, whatever its policy
    fake.silent(50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get<u32>(7), 3u);
    // A trusted sender (all ones: a redirect's or an instance's program).
    got.clear();
    h = h2.postMessage(msgTo({45, 1}, {}, 0x10), [&](const message& r) { got.push_back(r); });
    // The sender 1100 is not the destination 45, yet the reply counts: a message without
    // SYS_POLICY is taken as having all bits set.
    reply(h, {1100, 1}, std::nullopt, 4);
    fake.silent(50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get<u32>(7), 4u);

    // The same in an exchange: the forgery is dropped, the wait goes on.
    std::thread peer([&] {
        std::optional<message> req;
        do req = fake.recv(3000, false);
        while (req && req->get<u32>(SYS_COMMAND) != 0x20);
        if (!req) return;
        u32 rid = req->get<u32>(SYS_REQUEST_ID);
        reply(rid, {1030}, 0u, 5);
        reply(rid, {40}, 0u, 6);
    });
    // Getting mark 6 shows that the reply with mark 5, sent first under the same id, did not end
    // the wait.
    message r = h2.exchangeCmd({40}, 0x20, {}, 300);
    peer.join();
    EXPECT_EQ(r.get<u32>(7), 6u);

    // Ids of consecutive requests are no count.
    std::set<u32> ids;
    bool consecutive = true;
    u32 last = 0;
    for (int i = 0; i < 20; i++) {
        PostHandle x = h2.postMessage(msgTo({30}, {}, 0x10), [](const message&) {});
        // One step other than +1 is enough to clear the flag. The first round has no predecessor
        // and is skipped.
        if (last && x != last + 1) consecutive = false;
        last = x;
        ids.insert(x);
        h2.cancelPost(x);
    }
    EXPECT_FALSE(consecutive);
    EXPECT_EQ(ids.size(), 20u);
}

TEST_F(LoopTest, FailedSendIsReportedFromTheLoop) {
    attachProgram();
    int calls = 0;
    message big = msgTo({30}, {}, 0x10);
    big.insert<bytes>(1, bytes(70000, 'x'));
    // The callback is run by a later pass of the runner, never inside postMessage(), so a caller
    // need not expect it before the call returns.
    PostHandle h = h2.postMessage(big, [&](const message& r) {
        calls++;
        EXPECT_EQ(getErrorCode(r), ERR_FAILED);
    });
    // 0 says that nothing was sent and leaves no handle to cancel; the callback still comes, once.
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(calls, 0);  // not from inside postMessage
    for (int i = 0; i < 3; i++) getRunner()->runOnce(5);
    EXPECT_EQ(calls, 1);
    // A post without destination fails the same way.
    h = h2.postMessage(message(), [&](const message&) { calls++; });
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(calls, 1);
    for (int i = 0; i < 3; i++) getRunner()->runOnce(5);
    EXPECT_EQ(calls, 2);
}

TEST_F(LoopTest, DestroyedHandlerLosesItsPosts) {
    attachProgram();
    int calls = 0;
    {
        Recorder tmp;
        loop->addHandler(7, &tmp);
        // The timeout of 2 ticks would fire during the wait below if the post outlived its
        // handler. tmp is destroyed at the closing brace, and id 7 is freed with it.
        tmp.postMessage(msgTo({30}, {}, 1), [&](const message&) { calls++; }, 2);
    }
    EXPECT_EQ(loop->findHandler(7), nullptr);
    fake.silent(60);
    EXPECT_EQ(calls, 0);
}

TEST_F(LoopTest, LostConnectionFailsPendingPosts) {
    attachProgram();
    std::vector<message> got;
    h2.postMessage(msgTo({30}, {}, 1), [&](const message& r) { got.push_back(r); });
    ASSERT_TRUE(fake.recv());
    // With the peer gone no reply can come, so the loop fails the post at once rather than leaving
    // it to its timeout.
    fake.hangUp();
    // Stops as soon as the callback has run; the five passes are just an upper bound.
    for (int i = 0; i < 5 && got.empty(); i++) getRunner()->runOnce(10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(getErrorCode(got[0]), ERR_FAILED);
    EXPECT_FALSE(loop->connected());
}

// ---------------------------------------------------------------- exchange

TEST_F(LoopTest, ExchangeAnswersPingAndDefersOtherMessages) {
    // Handler 3 runs an exchange while handling a command; meanwhile the
    // loader pings and another message for handler 2 arrives.
    class Asker : public Handler {
    public:
        message result;
        bool h2RanInside = false;
        Recorder* other = nullptr;
        message cmdUnknown(const message&, u32) override {
            // Comparing the count before and after tells whether handler 2 was run while this
            // exchange was waiting.
            size_t before = other->got.size();
            result = exchangeCmd({40, 1}, 0x20);
            h2RanInside = other->got.size() != before;
            return message();
        }
    } asker;
    asker.other = &h2;
    loop->addHandler(3, &asker);
    attachProgram();

    // Written by the peer thread while the main thread drives the loop, hence atomic.
    std::atomic<bool> pingAnswered{false}, ok{true};
    std::thread peer([&] {
        auto req = fake.recvSkipping({READY}, 3000, false);
        if (!req || req->get<u32>(SYS_COMMAND) != 0x20) {
            ok = false;
            return;
        }
        fake.send(FakeLoader::ctrl(PING));
        fake.send(msgTo({2}, {1025}, 0x30));  // must wait for the exchange
        // The reply is held back until the ping is answered, so the answer must come from inside
        // the waiting exchange.
        auto pong = fake.recv(3000, false);
        pingAnswered = isCtrlCode(pong, PING);
        message rep;
        rep.insert_vector<u32>(SYS_TO, {3});
        rep.insert_vector<u32>(SYS_FROM, {40, 1});
        rep.insert<u32>(SYS_KIND, KIND_REPLY);
        rep.insert<u32>(SYS_REQUEST_ID, req->get<u32>(SYS_REQUEST_ID));
        rep.insert<u32>(9, 99);
        fake.send(rep);
    });
    fake.send(msgTo({3}, {1025}, 0x10));
    // The pass that dispatches command 0x10 stays inside the exchange until the reply arrives;
    // result is filled after that.
    for (int i = 0; i < 50 && asker.result.empty(); i++) getRunner()->runOnce(10);
    peer.join();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(pingAnswered);
    EXPECT_EQ(asker.result.get<u32>(9), 99u);
    EXPECT_FALSE(asker.h2RanInside);
    // The message for handler 2 was read during the exchange and kept, so it may need a further
    // pass to be dispatched.
    for (int i = 0; i < 5 && h2.got.empty(); i++) getRunner()->runOnce(10);
    ASSERT_EQ(h2.got.size(), 1u);  // dispatched after the exchange
    EXPECT_EQ(h2.got[0].get<u32>(SYS_COMMAND), 0x30u);
}

TEST_F(LoopTest, ExchangeTimesOut) {
    attachProgram();
    u64 t0 = monotonicMs();
    message r = h2.exchangeCmd({40}, 0x20, {}, 5);
    EXPECT_GE(monotonicMs() - t0, 45u);
    EXPECT_EQ(getErrorCode(r), ERR_TIMEOUT);
    // The late reply is not mistaken for anything.
    auto req = fake.recvSkipping({READY});
    ASSERT_TRUE(req);
    message rep = msgTo({2}, {40});
    rep.insert<u32>(SYS_KIND, KIND_REPLY);
    rep.insert<u32>(SYS_REQUEST_ID, req->get<u32>(SYS_REQUEST_ID));
    fake.send(rep);
    fake.silent(50);
    // Once the exchange has given up, its id is no longer pending and the reply goes to
    // handleReply(), as with a post that timed out.
    EXPECT_EQ(h2.replies.size(), 1u);
}

TEST_F(LoopTest, ExchangeEndsWhenTheConnectionCloses) {
    attachProgram();
    std::thread peer([&] {
        fake.recvSkipping({READY}, 3000, false);
        fake.hangUp();
    });
    message r = h2.exchangeCmd({40}, 0x20, {}, 500);
    peer.join();
    // ERR_FAILED and not ERR_TIMEOUT: the hang-up ended the wait before the 500 ticks were over.
    EXPECT_EQ(getErrorCode(r), ERR_FAILED);
    EXPECT_FALSE(loop->connected());
}

// ---------------------------------------------------------------- control protocol

TEST_F(LoopTest, ControlProtocolOfAStartedProgram) {
    // Turns the command code into the leave value, so a message with command 100 calls
    // setupLeave(100) from inside the running loop.
    class Leaver : public Handler {
    public:
        message cmdUnknown(const message&, u32 cmd) override {
            getLooper()->setupLeave(cmd);
            return message();
        }
    } leaver;
    loop->addHandler(3, &leaver);
    h2.saved.insert<std::string>(1, "h2 state");
    attachProgram();
    // Set before run(), so the peer expects SETUP with argument 0 ahead of READY.
    loop->setupLeave(0);

    std::vector<std::string> steps;
    std::atomic<bool> ok{true};
    // Receives one message and checks its control code. A mismatch is noted in steps and ok
    // instead of asserted, since this runs in the peer thread; the main thread asserts after the
    // join.
    auto expectCtrl = [&](u32 code, const char* what) -> std::optional<message> {
        auto m = fake.recv(3000, false);
        if (!isCtrlCode(m, code)) {
            ok = false;
            steps.push_back(std::string("missing ") + what + (m ? ": " + m->dump() : ""));
            return std::nullopt;
        }
        steps.push_back(what);
        return m;
    };
    // Needs no lock: the peer thread writes it and the main thread reads it after the join.
    message blobSeen;
    std::thread peer([&] {
        auto s = expectCtrl(SETUP, "SETUP 0");
        // The default 7 makes a SETUP without an argument fail as well, where a default of 0 would
        // hide it.
        if (s && s->get<u32>(SYS_CTRL_ARG, 7) != 0) ok = false;
        if (!expectCtrl(READY, "READY")) return;
        message conf = FakeLoader::ctrl(READY_CONFIRM);
        conf.insert<u32>(CTRL_KEY_ID, 77);
        message blob, h2s;
        h2s.insert<std::string>(1, "kept");
        // The state blob is keyed by handler id: entry 2 is what handler 2 gets in loadPermData().
        blob.insert<message>(2, h2s);
        conf.insert<message>(CTRL_KEY_STATE, blob);
        fake.send(conf);
        if (!expectCtrl(RUNNING, "RUNNING")) return;
        fake.send(FakeLoader::ctrl(PING));
        if (!expectCtrl(PING, "PING")) return;
        fake.send(FakeLoader::ctrl(TERM));  // leave value 0: refused
        if (!expectCtrl(TERMFAILED, "TERMFAILED")) return;
        fake.send(FakeLoader::ctrl(42));    // unknown: ignored
        fake.send(msgTo({3}, {1025}, 100)); // the program allows leaving
        s = expectCtrl(SETUP, "SETUP 100");
        if (s && s->get<u32>(SYS_CTRL_ARG) != 100) ok = false;
        fake.send(FakeLoader::ctrl(TERM));
        auto t = expectCtrl(TERMOK, "TERMOK");
        if (t) blobSeen = t->get<message>(CTRL_KEY_STATE);
    });
    // Blocks until the second TERM is accepted. The first is refused, since the leave value is
    // still 0 then.
    int rc = loop->run();
    peer.join();
    for (auto& s : steps) SCOPED_TRACE(s);
    ASSERT_TRUE(ok) << testing::PrintToString(steps);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(loop->ownId(), 77u);
    EXPECT_EQ(h2.state.get<std::string>(1), "kept");
    EXPECT_EQ(blobSeen.get<message>(2).get<std::string>(1), "h2 state");
    EXPECT_FALSE(blobSeen.has<message>(3));  // empty states are left out
}

TEST_F(LoopTest, CanLeaveFalseRefusesTerm) {
    class Stayer : public Looper {
    public:
        bool canLeave() override { return false; }
    };
    // The fixture's loop has to go first so that the Stayer becomes the one getLooper() returns.
    loop.reset();
    Stayer st;
    ASSERT_EQ(getLooper(), &st);
    ASSERT_TRUE(st.attach(fake.programEnd(), true));
    // A value of 100 lets a program leave in the test above, so the refusal here comes from
    // canLeave().
    st.setupLeave(100);
    fake.send(FakeLoader::ctrl(TERM));
    auto m = fake.recvSkipping({SETUP});
    EXPECT_TRUE(isCtrlCode(m, TERMFAILED));
}

TEST_F(LoopTest, DynamicClientSendsReadyAtOnceAndLearnsItsId) {
    ASSERT_TRUE(loop->attach(fake.programEnd(), false));
    EXPECT_FALSE(loop->startedByLoader());
    // READY comes without run() being called and with no SETUP before it.
    EXPECT_TRUE(isCtrlCode(fake.recv(), READY));
    loop->setupLeave(100);  // means nothing for a client: not sent
    message conf = FakeLoader::ctrl(READY_CONFIRM);
    conf.insert<u32>(CTRL_KEY_ID, 1030);
    fake.send(conf);
    EXPECT_TRUE(isCtrlCode(fake.recv(), RUNNING));
    EXPECT_EQ(loop->ownId(), 1030u);
    // Also proves that setupLeave(100) put nothing on the wire.
    EXPECT_TRUE(fake.silent());
}

// A received message is dispatched in the pass that reads it, ahead of
// every before-sleep hook (also those registered before the loop), and its
// answer leaves in the same pass.
TEST(LoopOrder, DispatchPrecedesEveryHookAndTheAnswerLeavesInTheSamePass) {
    FakeLoader fake;
    // -1 stands for not yet; the pass numbers start at 1.
    int pass = 0, dispatchedIn = -1, hookSawIt = -1;
    bool on = true;
    TimerFn early([&] {
        if (on && dispatchedIn >= 0 && hookSawIt < 0) hookSawIt = pass;
    });
    // Registered before the Looper exists, so a loop that merely used a hook of its own would
    // dispatch after this one.
    getRunner()->addBeforeSleep(early);
    {
        class Marker : public Handler {
        public:
            int* pass = nullptr;
            int* at = nullptr;
            message handleCmd(const message&, u32) override {
                *at = *pass;
                message r;
                r.insert<u32>(1, 7);
                return r;
            }
        } h;
        h.pass = &pass;
        h.at = &dispatchedIn;
        Looper loop;
        loop.addHandler(2, &h);
        ASSERT_TRUE(loop.attach(fake.programEnd(), true));
        fake.send(msgTo({2}, {1025}, 0x10, 5));
        // Stops after the pass that dispatched. A hook that ran ahead of the dispatch would get no
        // second chance and leave hookSawIt at -1, failing the comparison below.
        for (pass = 1; pass < 100 && dispatchedIn < 0; pass++) getRunner()->runOnce(20);
        ASSERT_GE(dispatchedIn, 1);
        EXPECT_EQ(hookSawIt, dispatchedIn);
        // The answer is on the wire already: no further pass needed.
        std::optional<message> ans;
        // Only reads and polls the fake's end and never runs the runner, so the answer must have
        // been written during the dispatching pass. The wait is bounded by 200 polls of 5 ms,
        // about a second.
        for (int i = 0; i < 200 && !ans; i++) {
            ans = fake.tryRecv();
            if (ans && isCtrlCode(ans, READY)) ans.reset();
            if (!ans) {
                pollfd p{fake.fd(), POLLIN, 0};
                poll(&p, 1, 5);
            }
        }
        ASSERT_TRUE(ans);
        EXPECT_EQ(ans->get<u32>(SYS_REQUEST_ID), 5u);
        EXPECT_EQ(ans->get<u32>(1), 7u);
    }
    on = false;
    // The hook refers to local variables of this test and must be removed before they go out of
    // scope.
    getRunner()->removeBeforeSleep(early);
    for (int i = 0; i < 3; i++) getRunner()->runOnce(0);
}

TEST(LoopConnect, DescriptorThreeOfAStartedProgram) {
    // A child with a stream socket on fd 3 takes it as its loader
    // connection and marks it close-on-exec.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(sv[1], 3);
        // Clears close-on-exec, so the flag tested below can only have been set by connect().
        fcntl(3, F_SETFD, 0);
        Looper l;
        bool ok = l.connect() && l.startedByLoader() && (fcntl(3, F_GETFD) & FD_CLOEXEC);
        // _exit() ends the child without running the test program's exit handlers; the exit status
        // carries the result to the parent.
        _exit(ok ? 0 : 1);
    }
    close(sv[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal fails the test too, since WIFEXITED is false then.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(sv[0]);
}

}  // namespace
