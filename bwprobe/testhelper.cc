/*
 * Runs a bandwidth test in worker processes and gathers their figures. Starting a test splits the
 * sockets among the workers and gives each a status pipe and a command pipe. A repeating timer
 * then asks the workers for receive reports and the owner for the processor load; once both are
 * in, the sum is recorded and sent back to the workers, while their send reports are recorded as
 * they arrive. Building a status hands out the records gathered since the last one. The lists of
 * pids and pipes grow together and are emptied together.
 */
#include "testhelper.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sockethelper.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/core/clock.h"
#include "vo/core/sys.h"
#include "vo/device/device.h"

namespace bw {

const char* const CPU_WARNING =
    "results can be limited by cpu, note that traffic generation/termination performance might "
    "not be representative of forwarding performance";

namespace {

constexpr u32 REPORT_TICKS = 100;
constexpr u32 LOAD_TIMEOUT = 6000;
constexpr u32 SYSTEM_RESOURCES = 2;
constexpr u32 SYSTEM_KEY_LOAD = 9;

std::string pidList(const std::vector<pid_t>& pids) {
    std::string s = "[";
    for (size_t i = 0; i < pids.size(); ++i) s += (i ? ", " : "") + std::to_string(pids[i]);
    return s + "]";
}

std::string fdList(const std::vector<int>& fds, size_t from, size_t to) {
    std::string s = "[";
    for (size_t i = from; i < to; ++i) s += (i > from ? ", " : "") + std::to_string(fds[i]);
    return s + "]";
}

// Closes every descriptor from 3 up but the kept ones (any number of them,
// past 1023 too).
void closeAllBut(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    // Walks the sorted list and closes the gaps between kept descriptors. Keeping 1, 2, 5 and 8
    // closes 3 to 4, 6 to 7, then 9 and up. Values below the current start are skipped, which also
    // covers duplicates.
    for (int k : keep) {
        if (k < int(from)) continue;
        if (unsigned(k) > from) syscall(SYS_close_range, from, unsigned(k) - 1, 0);
        from = unsigned(k) + 1;
    }
    syscall(SYS_close_range, from, ~0u, 0);
}

std::string localAddressText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        say("getsockname failed: " + std::to_string(errno));
        return "::";
    }
    char buf[INET6_ADDRSTRLEN] = "::";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

// ---- statistics ----

void TestStats::add(const PipeRecord& r) {
    total += r.bytes;
    windowSum += r.bytes;
    recent.push_back(r);
    window.push_back(r.bytes);
    // The running sum covers at most ten records, so the eleventh pushes out the oldest instead of
    // the whole window being summed again.
    if (window.size() > 10) {
        windowSum -= window.front();
        window.pop_front();
    }
    windowAverage = windowSum / window.size();
    // Divides by the sequence number, not by the count of records, so gaps lower the average: 300
    // bytes in records 1 and 3 give 100, not 150. Sequence 0 would divide by zero and gives 0.
    totalAverage = r.sequence ? total / r.sequence : 0;
    // Records wait here for the next status; when nobody polls, only the latest ten are kept.
    if (recent.size() > 10) recent.pop_front();
    last = r;
    any = true;
}

// ---- helper ----

TestHelper::TestHelper(vo::Handler* owner, bool server)
    : serverSide(server), owner_(owner), lastPoll_(vo::getUptime()) {
    combined_.type = PIPE_RECEIVE_REPORT;
    // A load of -1 means unknown, which keeps it apart from an idle processor at 0.
    combined_.load = -1;
}

TestHelper::~TestHelper() {
    stopWorkers();
    closeSockets();
}

bool TestHelper::owns(pid_t pid) const {
    return std::find(pids_.begin(), pids_.end(), pid) != pids_.end();
}

std::string TestHelper::prefix() const {
    return "TestHelper" + ipv4Text(settings.remoteIPv4) + "-" + pidList(pids_) + ": ";
}

u32 TestHelper::workerCount(const TestSettings& s, u32 cpus) {
    // Only TCP with at least two connections on more than one processor is split. 20 connections
    // on 4 processors give 4 workers, 3 connections on 8 give 3, so no worker is left without a
    // socket.
    if (s.protocol != PROTO_TCP || s.connections < 2 || cpus <= 1) return 1;
    return std::min(s.connections, cpus);
}

std::vector<std::pair<size_t, size_t>> TestHelper::shares(size_t n, u32 k) {
    std::vector<std::pair<size_t, size_t>> out;
    // Half-open ranges, multiplied before dividing so that sizes differ by at most one and the
    // last ends at n. Ten sockets for 4 workers give 0-2, 2-5, 5-7 and 7-10. No sockets and one
    // worker give a single empty range, so a worker still starts.
    for (u32 i = 1; i <= k; ++i) out.push_back({(i - 1) * n / k, i * n / k});
    return out;
}

std::vector<std::string> TestHelper::commandLine(size_t from, size_t to, int statusW,
                                                 int cmdR) const {
    const TestSettings& s = settings;
    std::vector<std::string> a = {program_,
                                  serverSide ? "1" : "0",
                                  std::to_string(statusW),
                                  std::to_string(cmdR),
                                  std::to_string(s.connections),
                                  std::to_string(s.protocol),
                                  std::to_string(s.direction),
                                  std::to_string(s.sendMin),
                                  std::to_string(s.sendMax),
                                  std::to_string(s.sendSpeed)};
    for (size_t i = from; i < to; ++i) a.push_back(std::to_string(sockets[i]));
    // The number of descriptors varies, so a value that cannot be a descriptor ends the list
    // before the remaining arguments.
    a.push_back("-1");
    a.push_back(s.random ? "1" : "0");
    if (s.protocol == PROTO_UDP) {
        a.push_back(std::to_string(s.port));
        char buf[INET6_ADDRSTRLEN] = "::";
        // A zero IPv4 address means that the peer is given by its IPv6 address.
        if (s.remoteIPv4)
            a.push_back(ipv4Text(s.remoteIPv4));
        else
            a.push_back(inet_ntop(AF_INET6, s.remoteIPv6.b.data(), buf, sizeof buf) ? buf : "::");
        a.push_back(sockets.empty() ? "::" : localAddressText(sockets[0]));
        a.push_back(std::to_string(s.scopeId));
    }
    return a;
}

void TestHelper::startTest() {
    u32 cpus = cpus_ ? cpus_ : vo::getCpuCount();
    u32 k = workerCount(settings, cpus);
    if (program_.empty()) program_ = vo::sysPath(vo::findFile("/vorn/bin/bwprobe", {}));
    for (int fd : sockets) {
        // The blocking mode and the debug option belong to the open socket, not to this process's
        // descriptor, so what is set here also holds in the workers after fork and exec.
        SocketHelper::setBlocking(fd, true);
        SocketHelper::setDebugOption(fd, true);
    }
    say(prefix() + "startTest processCount:" + std::to_string(k));
    for (auto [from, to] : shares(sockets.size(), k)) {
        int st[2], cm[2];
        if (pipe(st) < 0) {
            say(prefix() + "rx pipe failed: " + std::to_string(errno));
            result = RESULT_START_FAILED;
            return;
        }
        if (pipe(cm) < 0) {
            // Saved first, because the two closes may change errno before it is logged.
            int e = errno;
            close(st[0]);
            close(st[1]);
            say(prefix() + "tx pipe failed: " + std::to_string(e));
            result = RESULT_START_FAILED;
            return;
        }
        // Zero in start_ means not started, so an uptime of 0 is recorded as 1.
        lastPoll_ = start_ = std::max<u32>(vo::getUptime(), 1);
        std::vector<std::string> args = commandLine(from, to, st[1], cm[0]);
        pid_t pid = fork();
        if (pid < 0) {
            for (int fd : {st[0], st[1], cm[0], cm[1]}) close(fd);
            result = RESULT_START_FAILED;
            return;
        }
        if (pid == 0) {
            // The worker keeps only its own pipe ends, its share of the sockets and the standard
            // descriptors. An inherited copy of another worker's socket or pipe would hold that
            // one open after its owner has ended.
            std::vector<int> keep = {st[1], cm[0], 1, 2};
            for (size_t i = from; i < to; ++i) keep.push_back(sockets[i]);
            closeAllBut(keep);
            std::vector<char*> argv;
            // The pointers refer to the strings in args, which must therefore stay unchanged until
            // execv.
            for (auto& s : args) argv.push_back(s.data());
            argv.push_back(nullptr);
            say(prefix() + "exec");
            execv(argv[0], argv.data());
            say(prefix() + "execv " + args[0] + ": " + errText(errno));
            // Reached only when execv fails. Leaving with _exit keeps the child from running the
            // exit handlers and destructors it copied from the service.
            _exit(1);
        }
        // While the service itself held the write end, a worker's death would never show as end of
        // file on its status pipe.
        close(st[1]);
        close(cm[0]);
        adoptWorker(pid, st[0], cm[1]);
        say(prefix() + "new test pid: " + std::to_string(pid) + " tcps:" +
            fdList(sockets, from, to));
    }
    result = RESULT_RUNNING;
    // The workers hold their own copies now; closing these lets a connection end together with its
    // worker.
    closeSockets();
    reportTimer_ = vo::Timer(REPORT_TICKS, [this] { onReportTimer(); });
}

void TestHelper::adoptWorker(pid_t pid, int statusRead, int commandWrite) {
    if (!start_) lastPoll_ = start_ = std::max<u32>(vo::getUptime(), 1);
    pids_.push_back(pid);
    statusPipes_.push_back(statusRead);
    commandPipes_.push_back(commandWrite);
    vo::getRunner()->addSocket(statusRead, vo::EV_READ, [this](int fd, u32) { onStatusPipe(fd); });
}

void TestHelper::closeSockets() {
    for (int fd : sockets) close(fd);
    sockets.clear();
}

void TestHelper::onReportTimer() {
    reportTimer_ = vo::Timer(REPORT_TICKS, [this] { onReportTimer(); });
    // One load request at a time: a slow answer can span several rounds, and until it comes or
    // fails, forward() holds the totals back.
    if (!loadPost_ && owner_) {
        vo::message req;
        req.insert_vector<u32>(vo::SYS_TO, {vo::ID_SYSTEM, SYSTEM_RESOURCES});
        req.insert<u32>(vo::SYS_COMMAND, vo::CMD_GET);
        loadPost_ = owner_->postMessage(
            req, [this](const vo::message& r) { onLoadReply(r); }, LOAD_TIMEOUT);
    }
    // A new round starts from zero. Whatever a late worker had not completed in the previous round
    // is dropped, not carried over.
    reportsThisSecond_ = 0;
    forwarded_ = false;
    PipeRecord ask{};
    ask.type = PIPE_REPORT_REQUEST;
    ask.load = -1;
    for (int fd : commandPipes_) writePipeRecord(fd, ask);
    combined_.type = PIPE_RECEIVE_REPORT;
    combined_.bytes = 0;
    combined_.lost = 0;
}

void TestHelper::onLoadReply(const vo::message& r) {
    loadPost_ = 0;
    // An error (a time-out too) or a reply without the key leaves the load
    // unknown: it must not read as a busy processor.
    i32 load = -1;
    if (!vo::isError(r) && r.has<u32>(SYSTEM_KEY_LOAD)) {
        u32 v = r.get<u32>(SYSTEM_KEY_LOAD);
        load = v > 100 ? 100 : i32(v);
    }
    // The load may arrive before or after the last worker report, so both places call forward()
    // and the later one completes the round.
    combined_.load = load;
    forward();
}

void TestHelper::onStatusPipe(int fd) {
    PipeRecord r;
    if (!readPipeRecord(fd, r)) {
        result = RESULT_PIPE_FAILED;
        // A closed pipe stays readable: take it out of the loop.
        vo::getRunner()->removeSocket(fd);
        return;
    }
    onRecord(r);
}

void TestHelper::onRecord(const PipeRecord& r) {
    if (r.type == PIPE_RECEIVE_REPORT) {
        // Bytes and losses add up over the workers, while the sequence is simply the newest one:
        // reports of 1000 and 1500 bytes combine to 2500.
        combined_.sequence = r.sequence;
        combined_.bytes += r.bytes;
        combined_.lost += r.lost;
        ++reportsThisSecond_;
        forward();
    } else if (r.type == PIPE_SEND_REPORT) {
        // Each sequence number counts once, however many workers deliver it: 5, 5, 6 adds two
        // records. One arriving out of order is ignored too.
        if (!tx_.any || r.sequence > tx_.last.sequence) tx_.add(r);
    }
}

void TestHelper::forward() {
    // Waits for the load answer and for as many reports as there are workers. With three workers
    // the third report passes, and a fourth in the same round is stopped by forwarded_.
    if (loadPost_ || reportsThisSecond_ < pids_.size() || forwarded_) return;
    forwarded_ = true;
    rx_.add(combined_);
    for (int fd : commandPipes_) writePipeRecord(fd, combined_);
}

vo::message TestHelper::buildStatus() {
    vo::message m;
    const TestSettings& s = settings;
    bool sending = s.direction & DIR_SEND, receiving = s.direction & DIR_RECEIVE;
    auto take = [&m](TestStats& st, bool wanted, u32 bitsKey, u32 seqKey) {
        if (wanted) {
            auto& bits = m.vec<u64>(bitsKey);
            auto& seqs = m.vec<u32>(seqKey);
            for (const PipeRecord& r : st.recent)
                if (r.sequence) {
                    bits.push_back(r.bytes * 8);
                    seqs.push_back(r.sequence);
                }
        }
        // Emptied even for a direction that is not wanted. Each record is handed out once, so two
        // callers polling the same test would share the records between them.
        st.recent.clear();
    };
    take(tx_, sending, ST_SEND_BITS, ST_SEND_SEQ);
    take(rx_, receiving, ST_RECV_BITS, ST_RECV_SEQ);
    m.insert<u32>(ST_RESULT, result);
    if (start_) m.insert<u32>(ST_SECONDS, vo::getUptime() - start_);
    // Writes four consecutive keys from base on: last, window average, total average and sequence.
    auto figures = [&m](const TestStats& st, u32 base) {
        m.insert<u64>(base, st.last.bytes * 8);
        m.insert<u64>(base + 1, st.windowAverage * 8);
        m.insert<u64>(base + 2, st.totalAverage * 8);
        m.insert<u32>(base + 3, st.last.sequence);
    };
    if (sending) {
        figures(tx_, ST_TX_LAST);
        if (s.protocol == PROTO_UDP) {
            m.insert<u32>(ST_SEND_MIN, s.sendMin);
            m.insert<u32>(ST_SEND_MAX, s.sendMax);
        }
    }
    if (receiving) {
        figures(rx_, ST_RX_LAST);
        if (s.protocol == PROTO_UDP) {
            m.insert<u32>(ST_RX_LOST, rx_.last.lost);
            if (s.remoteMin || s.remoteMax) {
                m.insert<u32>(ST_REMOTE_MIN, s.remoteMin);
                m.insert<u32>(ST_REMOTE_MAX, s.remoteMax);
            }
        }
    }
    m.insert<u32>(ST_PROTOCOL, s.protocol);
    m.insert<bool>(ST_RANDOM, s.random);
    m.insert<u32>(ST_DIRECTION, s.direction);
    if (s.sendSpeed) m.insert<u64>(ST_SEND_SPEED, s.sendSpeed);
    if (s.remoteSpeed) m.insert<u64>(ST_REMOTE_SPEED, s.remoteSpeed);
    m.insert<std::string>(ST_USER, s.user);
    m.insert<u32>(ST_CONNECTIONS, s.connections);
    if (s.remoteIPv4)
        m.insert<vo::be32>(ST_REMOTE_V4, vo::be32{s.remoteIPv4});
    else
        m.insert<vo::Addr6>(ST_REMOTE_V6, s.remoteIPv6);
    // Loads are left out until the third combined record, so earlier ones can neither be shown nor
    // set off the warning.
    if (rx_.last.sequence >= 3) {
        if (combined_.load != -1) {
            m.insert<u32>(ST_LOCAL_LOAD, u32(combined_.load));
            // Nothing in this method clears the flag: after one load of 91 or more, later statuses
            // carry the warning even when the load has dropped.
            if (combined_.load >= 91) cpuWarning_ = true;
        }
        if (tx_.any && tx_.last.load != -1) {
            m.insert<u32>(ST_REMOTE_LOAD, u32(tx_.last.load));
            if (tx_.last.load >= 91) cpuWarning_ = true;
        }
    }
    if (cpuWarning_) m.insert_vector<std::string>(vo::OBJ_WARNINGS, {CPU_WARNING});
    if (result != RESULT_HANDSHAKE && result != RESULT_RUNNING) m.insert<bool>(vo::OBJ_DONE, true);
    // This is the time the sweep of client tests looks at, so asking for the status is what keeps
    // such a test alive.
    lastPoll_ = vo::getUptime();
    return m;
}

void TestHelper::stopWorkers() {
    for (pid_t pid : pids_) {
        // The log prefix lists all the pids, so they are cleared only after this loop. The emptied
        // lists also make a second call harmless, such as the one from the destructor.
        say(prefix() + "killing pid: " + std::to_string(pid));
        kill(pid, SIGKILL);
    }
    for (int fd : statusPipes_) {
        vo::getRunner()->removeSocket(fd);
        close(fd);
    }
    for (int fd : commandPipes_) close(fd);
    pids_.clear();
    statusPipes_.clear();
    commandPipes_.clear();
    reportTimer_.cancel();
    // The reply callback holds a pointer to this helper and must not run once the helper is gone.
    if (loadPost_ && owner_) owner_->cancelPost(loadPost_);
    loadPost_ = 0;
    rx_.clear();
    tx_.clear();
}

}  // namespace bw
