// TestHelper: the part of a test both sides share once the control
// handshake is over.  It starts the workers (the program again, with the
// worker command line) and hands them the test's sockets, asks them once a
// second for what they received, adds the local processor load, forwards
// the combined report to the workers (which pass it to the remote side in
// the test traffic), collects the remote side's reports, keeps statistics
// in both directions and builds the status message.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "vo/bus/handler.h"
#include "vo/bus/message.h"
#include "vo/core/runner.h"
#include "wire.h"

namespace bw {

struct TestSettings {
    u32 remoteIPv4 = 0;  // network order; 0 for an IPv6 remote
    vo::Addr6 remoteIPv6{};
    u32 scopeId = 0;
    u16 port = CONTROL_PORT;
    u32 protocol = PROTO_TCP;
    u32 direction = 0;  // seen from this side
    u16 sendMin = 0, sendMax = 0, remoteMin = 0, remoteMax = 0;
    u64 sendSpeed = 0, remoteSpeed = 0;
    std::string user, password;
    u32 duration = 0;
    bool random = true;
    u32 connections = 20;
};

struct TestStats {
    std::deque<PipeRecord> recent;  // oldest first, taken by the status
    u64 windowSum = 0;
    std::deque<u64> window;
    u64 total = 0;
    PipeRecord last{};
    u64 windowAverage = 0, totalAverage = 0;
    bool any = false;

    void add(const PipeRecord& r);
    void clear() { *this = TestStats(); }
};

// Status keys of a test.
enum : u32 {
    ST_SEND_BITS = 1,       // u64 array
    ST_SEND_SEQ = 4,        // u32 array
    ST_RECV_BITS = 11,      // u64 array
    ST_RECV_SEQ = 14,       // u32 array
    ST_RESULT = 20,
    ST_SECONDS = 21,
    ST_REMOTE_V4 = 30,
    ST_PROTOCOL = 31,
    ST_DIRECTION = 32,
    ST_USER = 33,
    ST_SEND_SPEED = 36,
    ST_REMOTE_SPEED = 37,
    ST_RANDOM = 40,
    ST_SEND_MIN = 41,
    ST_SEND_MAX = 42,
    ST_REMOTE_MIN = 43,
    ST_REMOTE_MAX = 44,
    ST_CONNECTIONS = 45,
    ST_REMOTE_V6 = 46,
    ST_TX_LAST = 51,
    ST_TX_WINDOW = 52,
    ST_TX_TOTAL = 53,
    ST_TX_SEQ = 54,
    ST_RX_LAST = 61,
    ST_RX_WINDOW = 62,
    ST_RX_TOTAL = 63,
    ST_RX_SEQ = 64,
    ST_RX_LOST = 72,
    ST_LOCAL_LOAD = 80,
    ST_REMOTE_LOAD = 81,
};

// Result codes.
enum : u32 {
    RESULT_HANDSHAKE = 0,
    RESULT_START_FAILED = 1,
    RESULT_RUNNING = 5,
    RESULT_PIPE_FAILED = 6,
};

extern const char* const CPU_WARNING;

class TestHelper {
public:
    // owner posts the processor-load requests (null: none are made).
    explicit TestHelper(vo::Handler* owner, bool serverSide = false);
    ~TestHelper();
    TestHelper(const TestHelper&) = delete;
    TestHelper& operator=(const TestHelper&) = delete;

    TestSettings settings;
    // The test's connected sockets, the control connection first; they
    // belong to the helper (closed when the workers run or it goes).
    std::vector<int> sockets;
    u32 result = RESULT_HANDSHAKE;
    bool serverSide = false;

    void startTest();
    void stopWorkers();
    vo::message buildStatus();

    const std::vector<pid_t>& workers() const { return pids_; }
    bool owns(pid_t pid) const;
    bool started() const { return start_ != 0; }
    u32 lastPoll() const { return lastPoll_; }

    // The number of workers of a test on `cpus` processors, and the
    // socket positions [from, to) of each of k workers.
    static u32 workerCount(const TestSettings& s, u32 cpus);
    static std::vector<std::pair<size_t, size_t>> shares(size_t sockets, u32 k);

    // ---- seams for tests ----
    void setProgram(std::string path) { program_ = std::move(path); }
    void setCpuCount(u32 n) { cpus_ = n; }
    // A worker the test runs itself: its status pipe's read end (watched)
    // and its command pipe's write end.
    void adoptWorker(pid_t pid, int statusRead, int commandWrite);
    void onReportTimer();
    void onLoadReply(const vo::message& reply);
    void onRecord(const PipeRecord& r);
    const TestStats& receiveStats() const { return rx_; }
    const TestStats& sendStats() const { return tx_; }
    const PipeRecord& combined() const { return combined_; }
    bool loadPending() const { return loadPost_ != 0; }

private:
    std::string prefix() const;
    void onStatusPipe(int fd);
    void forward();
    void closeSockets();
    std::vector<std::string> commandLine(size_t from, size_t to, int statusW, int cmdR) const;

    vo::Handler* owner_;
    std::string program_;
    u32 cpus_ = 0;
    std::vector<pid_t> pids_;
    std::vector<int> statusPipes_, commandPipes_;
    u32 lastPoll_ = 0, start_ = 0;
    TestStats rx_, tx_;
    vo::PostHandle loadPost_ = 0;
    u32 reportsThisSecond_ = 0;
    bool forwarded_ = false;
    PipeRecord combined_{};
    bool cpuWarning_ = false;
    vo::Timer reportTimer_;
};

}  // namespace bw
