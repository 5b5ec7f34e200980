// TestHelper: socket shares, the combined report that waits for every
// worker and for the processor load, send reports taken once per sequence,
// the load keys and the kept warning, sample arrays taken by the status,
// and real workers (the built program) started, shared out and lost.
#include "testhelper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "vo/bus/error.h"
#include "vo/core/log.h"
#include "vo/testing/busdouble.h"

namespace bw {
namespace {

using vo::message;

// In these cases a TCP test gets the smaller of its connections and its processors as workers, so
// 20 connections on 4 processors give 4 and 2 on 15 give 2. The UDP case gets one worker however
// many processors there are.
TEST(Shares, WorkersAndSockets) {
    struct Case {
        u32 protocol, connections, cpus, workers;
    } cases[] = {
        {PROTO_TCP, 20, 4, 4}, {PROTO_TCP, 7, 4, 4}, {PROTO_TCP, 2, 15, 2},
        {PROTO_TCP, 20, 1, 1}, {PROTO_TCP, 1, 8, 1}, {PROTO_UDP, 20, 8, 1},
    };
    for (auto c : cases) {
        TestSettings s;
        s.protocol = c.protocol;
        s.connections = c.connections;
        EXPECT_EQ(TestHelper::workerCount(s, c.cpus), c.workers) << c.connections << " " << c.cpus;
    }
    using Shares = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(TestHelper::shares(20, 4), (Shares{{0, 5}, {5, 10}, {10, 15}, {15, 20}}));
    // Seven sockets do not divide by four: the cut points are 7*i/4 rounded down, that is 0, 1, 3,
    // 5 and 7. The first worker therefore gets one socket and the others two, with no gap or
    // overlap.
    EXPECT_EQ(TestHelper::shares(7, 4), (Shares{{0, 1}, {1, 3}, {3, 5}, {5, 7}}));
    EXPECT_EQ(TestHelper::shares(1, 1), (Shares{{0, 1}}));
}

// A worker played by the test: a child that only waits, and its pipes.
struct FakeWorker {
    pid_t pid = -1;
    int status[2] = {-1, -1}, command[2] = {-1, -1};
    // The forked child exists only to give the helper a real process id. It never touches the
    // pipes; the test process writes the reports and reads the commands itself.
    FakeWorker() {
        EXPECT_EQ(pipe(status), 0);
        EXPECT_EQ(pipe(command), 0);
        pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~FakeWorker() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Only the test's own two ends are closed here; the status read end and the command write
        // end were handed over through adoptWorker.
        for (int fd : {status[1], command[0]}) close(fd);
    }
    void report(u32 type, u64 bytes, u32 seq, i32 load = -1, u32 lost = 0) {
        PipeRecord r{};
        r.type = type;
        r.bytes = bytes;
        r.sequence = seq;
        r.load = load;
        r.lost = lost;
        ASSERT_TRUE(writePipeRecord(status[1], r));
    }
    std::vector<PipeRecord> commands() {
        std::vector<PipeRecord> out;
        PipeRecord r;
        // Without O_NONBLOCK the read after the last record would wait for ever, since the write
        // end is still open. With it an empty pipe makes readPipeRecord return false and the loop
        // ends.
        fcntl(command[0], F_SETFL, O_NONBLOCK);
        while (readPipeRecord(command[0], r)) out.push_back(r);
        return out;
    }
};

class Fixture : public ::testing::Test {
protected:
    vo::Looper loop;
    vo::Handler owner;
    std::unique_ptr<vo::test::BusDouble> bus;
    std::unique_ptr<TestHelper> t;
    FakeWorker w1, w2;
    i32 load = 37;

    void SetUp() override {
        loop.addHandler(1, &owner);
        bus = std::make_unique<vo::test::BusDouble>(loop);
        // Stands in for the object that answers load requests. The tests change `load` between
        // seconds to steer the next answer; -2 produces an error reply instead of a value.
        bus->answer({vo::ID_SYSTEM, 2}, vo::CMD_GET, [this](const message&) -> std::optional<message> {
            if (load == -2) return vo::errorMsg(vo::ERR_TIMEOUT, "");
            message m;
            m.insert<u32>(9, u32(load));
            return m;
        });
        // A real owner is passed because with a null one the helper makes no load requests, and
        // the tests of the load would have nothing to observe.
        t = std::make_unique<TestHelper>(&owner, true);
        t->settings.protocol = PROTO_TCP;
        t->settings.direction = DIR_BOTH;
        t->settings.remoteIPv4 = htonl(0x0a000001);
        t->adoptWorker(w1.pid, w1.status[0], w1.command[1]);
        t->adoptWorker(w2.pid, w2.status[0], w2.command[1]);
    }
    void TearDown() override {
        // The helper holds a pointer to the owner, so it goes while that handler is still
        // registered with the loop.
        t.reset();
        loop.removeHandler(1);
    }

    // One second: the report timer, the load answer, both workers' reports.
    void second(u32 seq, u64 b1, u64 b2) {
        // The order matters: the timer posts the load request and the first settle brings its
        // answer in, so the load is known by the time the second worker's report completes the
        // sum.
        t->onReportTimer();
        bus->settle();
        w1.report(PIPE_RECEIVE_REPORT, b1, seq);
        w2.report(PIPE_RECEIVE_REPORT, b2, seq);
        bus->settle();
    }
};

TEST_F(Fixture, CombinedReportWaitsForEveryWorkerAndTheLoad) {
    t->onReportTimer();
    EXPECT_TRUE(t->loadPending());
    w1.report(PIPE_RECEIVE_REPORT, 1000, 1, 0, 2);
    bus->settle();  // the load is in, one worker of two
    EXPECT_FALSE(t->loadPending());
    EXPECT_FALSE(t->receiveStats().any);
    w2.report(PIPE_RECEIVE_REPORT, 2000, 1, 0, 3);
    bus->settle();
    ASSERT_TRUE(t->receiveStats().any);
    // The combined record adds up both workers: 1000 + 2000 bytes and 2 + 3 lost.
    EXPECT_EQ(t->receiveStats().last.bytes, 3000u);
    EXPECT_EQ(t->receiveStats().last.lost, 5u);
    for (FakeWorker* w : {&w1, &w2}) {
        auto got = w->commands();
        // Each worker got two commands: the timer's request for a report, then the combined report
        // for it to pass on. Its load is the 37 from the bus, not the 0 the workers sent.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].type, PIPE_REPORT_REQUEST);
        EXPECT_EQ(got[1].type, PIPE_RECEIVE_REPORT);
        EXPECT_EQ(got[1].bytes, 3000u);
        EXPECT_EQ(got[1].sequence, 1u);
        EXPECT_EQ(got[1].load, 37);
    }
    // A second whose load request is still out forwards nothing.
    bus->silence({vo::ID_SYSTEM, 2});
    second(2, 10, 10);
    // Both reports of second 2 have arrived, yet the last record is still that of second 1 because
    // the load is missing.
    EXPECT_EQ(t->receiveStats().last.sequence, 1u);
    EXPECT_TRUE(t->loadPending());
}

TEST_F(Fixture, SendReportsOncePerSequence) {
    w1.report(PIPE_SEND_REPORT, 500, 5, 40);
    w2.report(PIPE_SEND_REPORT, 500, 5, 40);  // the same remote report, twice
    w1.report(PIPE_SEND_REPORT, 400, 4, 40);  // older
    w2.report(PIPE_SEND_REPORT, 600, 6, 40);
    bus->settle();
    message st = t->buildStatus();
    // Bytes become bits: 500 * 8 and 600 * 8. The repeated sequence 5 and the older 4 leave no
    // sample.
    EXPECT_EQ(st.getVector<u64>(ST_SEND_BITS), (std::vector<u64>{4000, 4800}));
    EXPECT_EQ(st.getVector<u32>(ST_SEND_SEQ), (std::vector<u32>{5, 6}));
    EXPECT_EQ(st.get<u64>(ST_TX_LAST), 4800u);
    EXPECT_EQ(st.get<u32>(ST_TX_SEQ), 6u);
    // Taken by the first status: the second one has them empty.
    message again = t->buildStatus();
    EXPECT_TRUE(again.hasVector<u64>(ST_SEND_BITS));
    EXPECT_TRUE(again.getVector<u64>(ST_SEND_BITS).empty());
    EXPECT_TRUE(again.getVector<u32>(ST_RECV_SEQ).empty());
}

TEST_F(Fixture, LoadKeysFromTheThirdReportAndTheKeptWarning) {
    load = 95;
    w1.report(PIPE_SEND_REPORT, 100, 1, 30);
    second(1, 100, 100);
    second(2, 100, 100);
    message st = t->buildStatus();
    // Two reports are in at this point, one short of the number from which the load keys and the
    // warning appear.
    EXPECT_FALSE(st.has<u32>(ST_LOCAL_LOAD));
    EXPECT_FALSE(st.hasVector<std::string>(vo::OBJ_WARNINGS));
    EXPECT_EQ(st.getVector<u64>(ST_RECV_BITS), (std::vector<u64>{1600, 1600}));
    second(3, 100, 200);
    st = t->buildStatus();
    EXPECT_EQ(st.get<u32>(ST_LOCAL_LOAD), 95u);
    EXPECT_EQ(st.get<u32>(ST_REMOTE_LOAD), 30u);
    EXPECT_EQ(st.getVector<std::string>(vo::OBJ_WARNINGS), (std::vector<std::string>{CPU_WARNING}));
    EXPECT_EQ(st.get<u64>(ST_RX_LAST), 2400u);
    // Averages of bytes, then in bits.
    EXPECT_EQ(st.get<u64>(ST_RX_WINDOW), (200u + 200u + 300u) / 3 * 8);
    // The average is rounded down in bytes before it is turned into bits: 700 / 3 gives 233, and
    // 233 * 8 gives 1864. Multiplying first would give 1866.
    EXPECT_EQ(st.get<u64>(ST_RX_TOTAL), (200u + 200u + 300u) / 3 * 8);
    // A calm processor later: the warning stays.
    load = 20;
    second(4, 100, 100);
    st = t->buildStatus();
    EXPECT_EQ(st.get<u32>(ST_LOCAL_LOAD), 20u);
    EXPECT_TRUE(st.hasVector<std::string>(vo::OBJ_WARNINGS));
    EXPECT_FALSE(st.has<bool>(vo::OBJ_DONE));
}

TEST_F(Fixture, UnknownLoadIsNoBusyProcessor) {
    struct Case {
        i32 answer;  // -2: an error reply
        bool key;
        // The unknown load comes first because a warning stays once it is given: after the case of
        // 95 the check for no warning could no longer hold.
        i32 forwarded;
    } cases[] = {{-2, false, -1}, {150, true, 100}, {95, true, 95}};
    u32 seq = 0;
    for (auto c : cases) {
        load = c.answer;
        // Three seconds per case, since the load keys need three reports; the sequence runs on
        // from case to case.
        for (int i = 0; i < 3; ++i) second(++seq, 10, 10);
        message st = t->buildStatus();
        EXPECT_EQ(st.has<u32>(ST_LOCAL_LOAD), c.key) << c.answer;
        EXPECT_EQ(t->combined().load, c.forwarded) << c.answer;
        EXPECT_EQ(loadByte(t->combined().load) & 0x80, c.key ? 0x80 : 0) << c.answer;
        if (!c.key) {
            EXPECT_FALSE(st.hasVector<std::string>(vo::OBJ_WARNINGS));
        }
        w1.commands();
        w2.commands();
    }
}

TEST(RealWorkers, SharedOutAndLost) {
    const char* build = getenv("VO_BUILD_DIR");
    if (!build) GTEST_SKIP() << "VO_BUILD_DIR not set";
    std::string program = std::string(build) + "/bwprobe/bwprobe";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not built";
    vo::Looper loop;
    vo::test::BusDouble bus(loop);
    std::vector<std::string> lines;
    vo::setLogSink([&](const vo::LogLine& l) { lines.push_back(l.text); });
    std::vector<int> peers;
    {
        // No owner, so the reports of this test do not depend on a load answer.
        TestHelper t(nullptr, true);
        t.settings.protocol = PROTO_TCP;
        t.settings.direction = DIR_RECEIVE;
        t.settings.connections = 7;
        t.setProgram(program);
        t.setCpuCount(4);
        for (int i = 0; i < 7; ++i) {
            int sp[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
            t.sockets.push_back(sp[0]);
            // The far ends stay open until the test is over. Closing one would make its worker
            // read end of stream and leave on its own, before the kill below.
            peers.push_back(sp[1]);
        }
        t.startTest();
        EXPECT_EQ(t.result, u32(RESULT_RUNNING));
        ASSERT_EQ(t.workers().size(), 4u);
        // The helper has closed its copies; the workers hold the connections now.
        EXPECT_TRUE(t.sockets.empty());
        std::vector<size_t> shares;
        for (auto& l : lines) {
            std::smatch m;
            if (std::regex_search(l, m, std::regex("new test pid: \\d+ tcps:\\[(.*)\\]"))) {
                std::string list = m[1].str();
                // A list of n sockets has n - 1 commas, so the count plus one is the worker's
                // share.
                shares.push_back(size_t(std::count(list.begin(), list.end(), ',')) + 1);
            }
        }
        EXPECT_EQ(shares, (std::vector<size_t>{1, 2, 2, 2}));
        // A worker that dies closes its status pipe: result 6, and done.
        pid_t victim = t.workers()[1];
        kill(victim, SIGKILL);
        waitpid(victim, nullptr, 0);
        EXPECT_TRUE(bus.runUntil([&] { return t.result == RESULT_PIPE_FAILED; }, 5000));
        EXPECT_TRUE(t.buildStatus().get<bool>(vo::OBJ_DONE));
        // The ids are copied before stopWorkers, which works on the helper's own list. Waiting for
        // the victim a second time merely fails, as it has been reaped already.
        std::vector<pid_t> pids = t.workers();
        t.stopWorkers();
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
    // The sink refers to `lines`, a local of this test, and must not outlive it.
    vo::setLogSink(nullptr);
    for (int fd : peers) close(fd);
}

}  // namespace
}  // namespace bw
