/*
 * Hands each log line to the sink if one is set, otherwise writes it to stdout or stderr with a
 * newline added. printLog bypasses the sink, so a sink can pass lines on without calling itself.
 */
#include "vo/core/log.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

namespace vo {

namespace {

LogSink& sink() {
    static LogSink* s = new LogSink;  // never destroyed: lines may come from exit handlers
    return *s;
}

void put(LogStream stream, const std::string& text) {
    FILE* f = stream == LOG_STDOUT ? stdout : stderr;
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    fwrite(line.data(), 1, line.size(), f);
    fflush(f);
}

}  // namespace

void writeLog(u32 topic, u32 level, LogStream stream, const std::string& text) {
    if (LogSink& s = sink()) {
        s(LogLine{topic, level, stream, text});
        return;
    }
    put(stream, text);
}

void logErrno(u32 topic, const char* what) {
    // Saved first, since building and writing the text may change errno; the caller gets it back
    // unchanged.
    int e = errno;
    std::string text = what && *what ? std::string(what) + ": " : std::string();
    text += strerror(e);
    writeLog(topic, LOG_ERROR, LOG_STDERR, text);
    errno = e;
}

void setLogSink(LogSink s) { sink() = std::move(s); }

void printLog(const LogLine& line) { put(line.stream, line.text); }

}  // namespace vo
