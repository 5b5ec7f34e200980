// The one path of every log line a program writes.
//
// The topic loggers (vo::lstream), the frame sockets, the loader's own lines
// and errno reports all end in writeLog(): the line and its newline in one
// write, flushed at once, to standard output or standard error.  A program
// started by the loader has both on its log device ("/dev/log%d"), so the
// stream a line takes is part of what the line is; each source keeps the
// stream it has always used.
//
// Every line names its topic: the number of a daemon's topic logger (62, 64,
// 65, ...) or one of the platform's own topics below.  Tests take every line
// instead with setLogSink() and pick theirs by topic.
//
// Single-threaded, like everything that runs from a program's loop.
#pragma once

#include <functional>
#include <string>

#include "vo/core/types.h"

namespace vo {

enum LogLevel : u32 { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_CRIT = 4 };

enum LogStream : u32 { LOG_STDOUT = 1, LOG_STDERR = 2 };

// The platform's topics.  Daemons' topic loggers use numbers below 0x100.
enum LogTopic : u32 {
    // Topic loggers of the platform libraries (runner, bus loop and
    // handlers, stores, markup, device facilities): standard error.
    TOPIC_PLATFORM = 0,
    // The frame sockets (vo::MessageSocket): standard output.
    TOPIC_SOCKET = 0x100,
    // The loader's own lines: standard output and standard error.
    TOPIC_LOADER = 0x101,
    // errno reports of the device facilities: standard error.
    TOPIC_DEVICE = 0x102,
};

struct LogLine {
    u32 topic;
    u32 level;
    LogStream stream;
    std::string text;  // without the newline
};

// Writes `text` and a newline to `stream` (or hands the line to the sink).
// Levels and muting are the topic loggers' business (vo::lstream): every
// line that reaches here is written.
void writeLog(u32 topic, u32 level, LogStream stream, const std::string& text);

// An errno report in perror()'s form: "<what>: <strerror(errno)>" (the bare
// error text when `what` is empty) to standard error, level LOG_ERROR.
// errno is left as it was.
void logErrno(u32 topic, const char* what);

// Takes every line instead of the streams (tests); an empty sink restores
// them.
using LogSink = std::function<void(const LogLine& line)>;
void setLogSink(LogSink sink);

// Writes a line to its stream as writeLog() does without a sink (for a sink
// that keeps some topics and passes the others on).
void printLog(const LogLine& line);

}  // namespace vo
