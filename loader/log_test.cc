// The limiting of repeated log lines, on a clock of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "loader.h"
#include "vo/core/runner.h"

using namespace loader;

namespace {

struct Seen {
    LogLimiter lim;
    std::vector<std::string> written;
    // One line of `key` at `now`: due summaries first, then the line when
    // it passes (as the loader's log helpers do).
    void line(const std::string& key, u64 now, const std::string& text,
              vo::LogStream s = vo::LOG_STDOUT) {
        for (auto& sum : lim.due(now)) written.push_back(sum.line);
        if (lim.pass(key, now, s, text)) written.push_back(text);
    }
};

}  // namespace

TEST(LogLimiter, AFewLinesOfAKindPassThenOneSummaryCountsTheRest) {
    Seen s;
    for (int i = 0; i < 1000; i++) s.line("nodest", 1000 + u64(i) % 900, "could not find destination " + std::to_string(i));
    // Another kind in the same second is not affected.
    s.line("accept", 1500, "building dynamic peer");
    ASSERT_EQ(s.written.size(), 6u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(s.written[i], "could not find destination " + std::to_string(i));
    EXPECT_EQ(s.written[5], "building dynamic peer");
    EXPECT_TRUE(s.lim.pending());
    // The window is over: the summary names the count and the last line.
    auto due = s.lim.due(2000);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].line, "last line repeated 995 times in 1 s: could not find destination 999");
    EXPECT_EQ(due[0].stream, vo::LOG_STDOUT);
    EXPECT_FALSE(s.lim.pending());
    // A new window: its first lines pass again.
    s.line("nodest", 2100, "could not find destination 5");
    EXPECT_EQ(s.written.back(), "could not find destination 5");
}

TEST(LogLimiter, SummaryComesBeforeTheFirstLineOfTheNextWindowAndKeepsItsStream) {
    Seen s;
    for (int i = 0; i < 7; i++) s.line("k", 10, "line " + std::to_string(i), vo::LOG_STDERR);
    s.line("k", 1010, "line 7");
    ASSERT_EQ(s.written.size(), 7u);
    EXPECT_EQ(s.written[5], "last line repeated 2 times in 1 s: line 6");
    EXPECT_EQ(s.written[6], "line 7");
    auto d = s.lim.due(5000);
    EXPECT_TRUE(d.empty()) << "a window without suppressed lines ends silently";
}

TEST(LogLimiter, SocketLinesAreOneKindWhateverTheirNumbers) {
    EXPECT_EQ(socketLineKind("write failed 32, iovcnt 1"), "write failed #, iovcnt #");
    EXPECT_EQ(socketLineKind("write failed 104, iovcnt 1024"), socketLineKind("write failed 32, iovcnt 1"));
    EXPECT_EQ(socketLineKind("Bad message header"), "Bad message header");
    EXPECT_NE(socketLineKind("read failed (EOF)"), socketLineKind("read failed"));
}

// The log path in the loop: with standard output on a pipe that nobody
// reads, logging never blocks; what the pipe does not take waits (up to
// LOG_QUEUE_BYTES, the rest dropped and counted) and goes out in order as
// the loop runs once the pipe is read again.  In a child process: the
// writer takes over the process's log sink and its standard output.
TEST(LogWriter, AFullStreamNeverBlocksAndCatchesUpFromTheLoop) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a blocked write ends the child: the test fails
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        startLogWriter();
        const std::string pad(200, 'x');
        for (int i = 0; i < 10000; i++) logOut("line " + std::to_string(i) + " " + pad);  // 2 MB
        // Nobody reads yet: still here.  Now the loop writes the rest.
        for (int i = 0; i < 300; i++) vo::getRunner()->runOnce(5);
        _exit(0);
    }
    close(p[1]);
    usleep(300000);  // the child logs everything meanwhile
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "the child was killed (blocked?)";
    // The first lines in order, then the count of what was dropped.
    EXPECT_EQ(out.rfind("line 0 ", 0), 0u);
    EXPECT_NE(out.find("\nline 1 "), std::string::npos);
    const size_t cut = out.find("log output too slow, ");
    ASSERT_NE(cut, std::string::npos);
    size_t lines = 0;
    for (size_t i = 0; i < cut; i++) lines += out[i] == '\n';
    unsigned long dropped = strtoul(out.c_str() + cut + 21, nullptr, 10);
    EXPECT_EQ(lines + dropped, 10000u);
    EXPECT_LT(lines, 10000u);
    EXPECT_GE(lines * 210, LOG_QUEUE_BYTES - 4096);
}
