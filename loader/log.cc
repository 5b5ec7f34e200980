// The loader's log lines: the limiting of repeated kinds, and the writer
// thread that keeps log output from ever holding up routing.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "loader.h"
#include "vo/core/clock.h"
#include "vo/core/runner.h"

namespace loader {

// ------------------------------------------------------------------ LogLimiter

namespace {
// Lines of one kind that pass in a window before the others are counted:
// a few, so that ordinary diagnostics (some clients in one second, a few
// unknown destinations) stay whole.
constexpr u64 BURST = 5;
}  // namespace

bool LogLimiter::pass(const std::string& key, u64 now, vo::LogStream stream, const std::string& line) {
    auto [it, fresh] = windows_.try_emplace(key);
    Window& w = it->second;
    if (fresh) {
        w.start = now;
        w.passed = 1;
        return true;
    }
    if (w.passed < BURST) {
        w.passed++;
        return true;
    }
    w.suppressed++;
    w.stream = stream;
    w.last = line;
    return false;
}

std::vector<LogLimiter::Summary> LogLimiter::due(u64 now) {
    std::vector<Summary> out;
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window& w = it->second;
        if (now - w.start < WINDOW_MS) {
            ++it;
            continue;
        }
        if (w.suppressed) out.push_back({w.stream, summaryText(w.suppressed, w.last)});
        it = windows_.erase(it);
    }
    return out;
}

bool LogLimiter::pending() const {
    for (const auto& [k, w] : windows_)
        if (w.suppressed) return true;
    return false;
}

std::string LogLimiter::summaryText(u64 count, const std::string& last) {
    return "last line repeated " + std::to_string(count) + " times in 1 s: " + last;
}

std::string socketLineKind(const std::string& text) {
    std::string k;
    k.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
            k += '#';
        } else {
            k += text[i];
        }
    }
    return k;
}

// ------------------------------------------------------------------ the lines

namespace {

bool g_limiting = false;
LogLimiter g_limiter;
bool g_summaryArmed = false;

void writeLine(u32 topic, vo::LogStream stream, const std::string& line) {
    if (!line.empty() && line.back() == '\n')
        vo::writeLog(topic, vo::LOG_INFO, stream, line.substr(0, line.size() - 1));
    else
        vo::writeLog(topic, vo::LOG_INFO, stream, line);
}

std::string kindKey(LogKind k) { return "k" + std::to_string(u32(k)); }

void writeSummaries(u64 now);

// The summaries of windows that end later come from a timer of the loop.
void armSummaries() {
    if (g_summaryArmed || !g_limiter.pending()) return;
    g_summaryArmed = true;
    vo::getRunner()->addTimer(u32(LogLimiter::WINDOW_MS / 10), [] {
        g_summaryArmed = false;
        writeSummaries(vo::monotonicMs());
        armSummaries();
    });
}

void writeSummaries(u64 now) {
    for (const LogLimiter::Summary& s : g_limiter.due(now)) writeLine(vo::TOPIC_LOADER, s.stream, s.line);
}

// Whether a line of `key` is written now (summaries that are due go first).
bool limitedPass(const std::string& key, vo::LogStream stream, const std::string& line) {
    if (!g_limiting) return true;
    u64 now = vo::monotonicMs();
    writeSummaries(now);
    if (g_limiter.pass(key, now, stream, line)) return true;
    armSummaries();
    return false;
}

}  // namespace

void logOut(const std::string& line) { writeLine(vo::TOPIC_LOADER, vo::LOG_STDOUT, line); }
void logErr(const std::string& line) { writeLine(vo::TOPIC_LOADER, vo::LOG_STDERR, line); }

void logOut(LogKind kind, const std::string& line) {
    if (limitedPass(kindKey(kind), vo::LOG_STDOUT, line)) logOut(line);
}
void logErr(LogKind kind, const std::string& line) {
    if (limitedPass(kindKey(kind), vo::LOG_STDERR, line)) logErr(line);
}

void setLogLimiting(bool on) { g_limiting = on; }

// ------------------------------------------------------------------ the writer

namespace {

class LogWriter {
public:
    void start() {
        thread_ = std::thread([this] { run(); });
        thread_.detach();  // lives as long as the process
    }

    void put(vo::LogStream stream, std::string text, bool block) {
        std::lock_guard<std::mutex> g(mu_);
        if (!block && bytes_ + text.size() > LOG_QUEUE_BYTES) {
            dropped_++;
            return;
        }
        bytes_ += text.size();
        queue_.push_back({stream, std::move(text)});
        cv_.notify_one();
    }

    void flush() {
        std::unique_lock<std::mutex> g(mu_);
        idle_.wait(g, [this] { return queue_.empty() && !writing_; });
    }

private:
    struct Entry {
        vo::LogStream stream;
        std::string text;
    };

    static void writeAll(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t w = ::write(fd, s.data() + off, s.size() - off);
            if (w > 0) {
                off += size_t(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
            } else {
                return;  // the stream is gone: nothing more to do with this text
            }
        }
    }

    void run() {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [this] { return !queue_.empty() || dropped_; });
            std::deque<Entry> batch;
            batch.swap(queue_);
            const u64 lost = dropped_;  // dropped behind everything queued
            dropped_ = 0;
            bytes_ = 0;
            writing_ = true;
            g.unlock();
            // Consecutive lines of one stream go out in one write.
            std::string run;
            vo::LogStream cur = vo::LOG_STDOUT;
            for (Entry& e : batch) {
                if (!run.empty() && e.stream != cur) {
                    writeAll(cur == vo::LOG_STDOUT ? 1 : 2, run);
                    run.clear();
                }
                cur = e.stream;
                run += e.text;
            }
            if (!run.empty()) writeAll(cur == vo::LOG_STDOUT ? 1 : 2, run);
            if (lost)
                writeAll(1, "log output too slow, " + std::to_string(lost) + " lines dropped\n");
            g.lock();
            writing_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<Entry> queue_;
    size_t bytes_ = 0;
    u64 dropped_ = 0;
    bool writing_ = false;
    std::thread thread_;
};

LogWriter* g_writer = nullptr;  // never destroyed: lines may come until the end

void sinkLine(const vo::LogLine& l) {
    if (l.topic == vo::TOPIC_SOCKET && !limitedPass("s" + socketLineKind(l.text), l.stream, l.text))
        return;
    std::string text;
    text.reserve(l.text.size() + 1);
    text += l.text;
    text += '\n';
    g_writer->put(l.stream, std::move(text), false);
}

}  // namespace

void startLogWriter() {
    if (g_writer) return;
    fflush(stdout);
    fflush(stderr);
    g_writer = new LogWriter;
    g_writer->start();
    vo::setLogSink(sinkLine);
    std::atexit(flushLogWriter);
}

void flushLogWriter() {
    if (g_writer) g_writer->flush();
}

void printBlock(FILE* out, const std::string& text) {
    if (g_writer && out == stdout) {
        g_writer->put(vo::LOG_STDOUT, text, true);
        return;
    }
    fputs(text.c_str(), out);
    fflush(out);
}

}  // namespace loader
