// The resolver's log lines: topic 65.
//
// say() writes a line on standard output (most of the program's lines go
// there).  The four streams of the loop:
//   info    query intake and completions   LOG_DEBUG, standard error
//   error   errors                         LOG_ERROR, standard error
//   warn    warnings                       standard output, always
//   packet  packet dumps                   LOG_DEBUG, standard error
// A stream line is written only while the stream is not muted (the topic
// loggers' level and VO_LOG_MUTE, vo/core/lstream.h, read once when the
// stream is made); callers test muted() before building a line, so a muted
// per-query line costs one test of a flag.
#pragma once

#include <string>

#include "vo/core/log.h"
#include "vo/core/types.h"

constexpr vo::u32 RESOLVER_TOPIC = 65;

void say(const std::string& line);

class LogStream {
public:
    LogStream(vo::u32 level, bool toStdout);
    bool muted() const { return muted_; }
    void line(const std::string& text) const;

private:
    vo::u32 level_;
    bool toStdout_;
    bool muted_;
};

struct ResolverLogs {
    LogStream info{vo::LOG_DEBUG, false};
    LogStream error{vo::LOG_ERROR, false};
    LogStream warn{vo::LOG_WARN, true};
    LogStream packet{vo::LOG_DEBUG, false};
};
