// The loader's log lines: the limiting of repeated kinds, and the writer
// in the loop that keeps log output from ever holding up routing.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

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

// Log output in the loader's own loop, never held up by a slow reader of
// standard output or standard error: each line is written at once as far
// as the stream takes it without blocking (O_NONBLOCK); what a full stream
// does not take waits in memory, in order, while the loop watches the
// stream, and goes out once it takes more.  Beyond LOG_QUEUE_BYTES waiting,
// lines are dropped and counted, and one line with their number follows
// once the rest is out.
class LogWriter {
public:
    // The streams become non-blocking; a terminal stays as it is (it is a
    // person's, shared with their shell).
    void start() {
        for (int fd : {1, 2}) {
            if (::isatty(fd)) continue;
            int fl = ::fcntl(fd, F_GETFL);
            if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        }
    }

    void put(vo::LogStream stream, std::string text, bool block) {
        if (!block && bytes_ + text.size() > LOG_QUEUE_BYTES) {
            dropped_++;
            return;
        }
        bytes_ += text.size();
        queue_.push_back({stream, std::move(text)});
        // Written at once unless a full stream holds the queue (start-up
        // lines too, before the loop runs).
        if (!watching_) writeSome(false);
    }

    // Waits until everything is written (a stream that stays full for a
    // second, or is gone, loses what is left for it).
    void flushAll() { drain(true); }

private:
    struct Entry {
        vo::LogStream stream;
        std::string text;
    };

    static int fdOf(vo::LogStream s) { return s == vo::LOG_STDOUT ? 1 : 2; }

    // Writes from the front of the queue until it is empty (true) or a
    // stream is full (false, the stream now watched).  With `wait` a full
    // stream is waited for, and one that stays full for a second loses the
    // lines that wait for it.  Consecutive lines of one stream go out in
    // one write.
    bool writeSome(bool wait) {
        std::string run;
        for (;;) {
            if (queue_.empty()) {
                if (!dropped_) return true;
                // Everything queued is out: now the count of what was lost.
                std::string t = "log output too slow, " + std::to_string(dropped_) + " lines dropped\n";
                dropped_ = 0;
                bytes_ += t.size();
                queue_.push_back({vo::LOG_STDOUT, std::move(t)});
            }
            const vo::LogStream cur = queue_.front().stream;
            run.clear();
            for (const Entry& e : queue_) {
                if (e.stream != cur || run.size() >= 64 * 1024) break;
                run += e.text;
            }
            const int fd = fdOf(cur);
            const ssize_t w = ::write(fd, run.data(), run.size());
            if (w < 0 && errno == EINTR) continue;
            if ((w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                if (!wait) {
                    watch(fd);
                    return false;
                }
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 1000) > 0) continue;
                while (!queue_.empty() && queue_.front().stream == cur) consume(queue_.front().text.size());
                continue;
            }
            // An error or a stream that takes nothing: it is gone, and so is
            // the text for it.
            consume(w > 0 ? size_t(w) : run.size());
        }
    }

    // Drops n written bytes from the front of the queue.
    void consume(size_t n) {
        while (n > 0 && !queue_.empty()) {
            std::string& t = queue_.front().text;
            if (n < t.size()) {
                t.erase(0, n);
                bytes_ -= n;
                return;
            }
            n -= t.size();
            bytes_ -= t.size();
            queue_.pop_front();
        }
    }

    void drain(bool wait) {
        unwatch();
        writeSome(wait);
    }

    void watch(int fd) {
        vo::ThinRunner* r = vo::getRunner();
        if (!r || watching_) return;
        watching_ = fd;
        r->addSocket(fd, vo::EV_WRITE, [this](int, u32) {
            unwatch();
            writeSome(false);  // watches again when the stream fills up again
        });
    }

    void unwatch() {
        if (!watching_) return;
        if (vo::ThinRunner* r = vo::getRunner()) r->removeSocket(watching_);
        watching_ = 0;
    }

    std::deque<Entry> queue_;
    size_t bytes_ = 0;
    u64 dropped_ = 0;
    int watching_ = 0;  // the stream watched for writable, 0 for none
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
    if (g_writer) g_writer->flushAll();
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
