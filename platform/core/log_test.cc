/*
 * Tests which stream a log line reaches, the text of errno reports and the handing of lines to a
 * sink. Capture points descriptors 1 and 2 at temporary files. Its out() and err() end the capture
 * before returning the text, so the lines under test must be written before either is called.
 */
#include "vo/core/log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vo/core/lstream.h"

using namespace vo;

namespace {

// Standard output and standard error sent to two files while it lives; what
// went to each is read back by out() and err().
class Capture {
public:
    Capture() {
        // Text buffered earlier must reach the real streams, not the capture files.
        fflush(stdout);
        fflush(stderr);
        for (int i = 0; i < 2; i++) {
            char tmpl[] = "/tmp/vo-log-test.XXXXXX";
            file_[i] = mkstemp(tmpl);
            // The open descriptor keeps the file usable without its name, so nothing stays behind
            // in /tmp.
            unlink(tmpl);
            saved_[i] = dup(i + 1);
            dup2(file_[i], i + 1);
        }
    }
    ~Capture() { restore(); }
    void restore() {
        // Lets out(), err() and the destructor all call this; only the first call restores and
        // reads.
        if (saved_[0] < 0) return;
        // Text still buffered must go to the files before the descriptors are switched back.
        fflush(stdout);
        fflush(stderr);
        for (int i = 0; i < 2; i++) {
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            saved_[i] = -1;
            text_[i] = readAll(file_[i]);
            close(file_[i]);
        }
    }
    const std::string& out() {
        restore();
        return text_[0];
    }
    const std::string& err() {
        restore();
        return text_[1];
    }

private:
    static std::string readAll(int fd) {
        std::string s;
        char buf[512];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
        return s;
    }
    int file_[2] = {-1, -1}, saved_[2] = {-1, -1};
    std::string text_[2];
};

}  // namespace

TEST(Log, EachLineGoesToItsStreamWithOneNewline) {
    unsetenv("VO_LOG_LEVEL");
    unsetenv("VO_LOG_MUTE");
    Capture c;
    writeLog(TOPIC_SOCKET, LOG_WARN, LOG_STDOUT, "Bad message header");
    writeLog(TOPIC_LOADER, LOG_INFO, LOG_STDERR, " run! ");
    writeLog(TOPIC_LOADER, LOG_INFO, LOG_STDOUT, "");
    lstream(64, LOG_WARN) << "CA not found: " << 3;
    // The second newline is the line with empty text.
    EXPECT_EQ(c.out(), "Bad message header\n\n");
    EXPECT_EQ(c.err(), " run! \nCA not found: 3\n");
}

TEST(Log, ErrnoReportsAreWhatPerrorWrites) {
    std::string want;
    {
        Capture c;
        for (const char* what : {"SIOCSIFMTU", "socket error\n", ""}) {
            errno = ENODEV;
            // perror's own output is the reference, so the test does not depend on the system's
            // wording of the error.
            perror(what);
        }
        want = c.err();
    }
    Capture c;
    for (const char* what : {"SIOCSIFMTU", "socket error\n", ""}) {
        errno = ENODEV;
        logErrno(TOPIC_DEVICE, what);
        EXPECT_EQ(errno, ENODEV);
    }
    EXPECT_EQ(c.err(), want);
    EXPECT_EQ(c.out(), "");
}

TEST(Log, SinkTakesEveryLineWithItsTopicAndStream) {
    std::vector<LogLine> got;
    setLogSink([&](const LogLine& l) {
        // Other lines go on through printLog; writeLog here would call the sink again without end.
        if (l.topic == TOPIC_LOADER) got.push_back(l);
        else printLog(l);
    });
    Capture c;
    writeLog(TOPIC_LOADER, LOG_INFO, LOG_STDOUT, "init");
    writeLog(TOPIC_SOCKET, LOG_WARN, LOG_STDOUT, "read failed (EOF)");
    errno = EPERM;
    logErrno(TOPIC_DEVICE, "SIOCSIFADDR");
    lstream(TOPIC_PLATFORM, LOG_DEBUG) << "below the echo level: never written";
    // An empty sink tests false in writeLog, so the next line goes to stderr directly.
    setLogSink(nullptr);
    writeLog(TOPIC_LOADER, LOG_INFO, LOG_STDERR, "after the sink");

    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "init");
    EXPECT_EQ(got[0].stream, LOG_STDOUT);
    EXPECT_EQ(got[0].level, u32(LOG_INFO));
    EXPECT_EQ(c.out(), "read failed (EOF)\n");
    EXPECT_EQ(c.err(), std::string("SIOCSIFADDR: ") + strerror(EPERM) + "\nafter the sink\n");
}
