// The SNMP agent's log lines.
//
// Four topic loggers, each writing one line per use:
//
//   slog() << "get from " << peer;     // one summary line per request (stdout)
//   dlog() << "bad tag " << tag;       // protocol errors (debug)
//   wlog() << "timeout ...";           // warnings
//   plog() << hexdump;                 // packet dumps (debug, topic 35)
//
// slog (topic 34, info) goes to standard output, dlog (34, debug), wlog (34,
// warning) and plog (35, debug) to standard error.  Levels and muting are the
// platform's (VO_LOG_LEVEL, VO_LOG_MUTE): debug lines are dropped unless
// asked for, and isMuted() tells a caller that need not build one.
//
// outLine/errLine write the agent's plain lines (the start sequence, plug-in
// loading, settings changes) to standard output and standard error.
//
// This header is exported to MIB plug-ins.
#pragma once

#include <sstream>
#include <string>

#include "vo/core/log.h"
#include "vo/core/types.h"

// Topics of the agent's lines.
constexpr vo::u32 TOPIC_SNMP = 34;
constexpr vo::u32 TOPIC_SNMP_PACKETS = 35;

// One line under construction; written when it is destroyed.
class SnmpLogLine {
public:
    SnmpLogLine(vo::u32 topic, vo::u32 level, vo::LogStream stream);
    SnmpLogLine(SnmpLogLine&& o) noexcept;
    SnmpLogLine(const SnmpLogLine&) = delete;
    SnmpLogLine& operator=(const SnmpLogLine&) = delete;
    ~SnmpLogLine();

    template <class T>
    SnmpLogLine& operator<<(const T& v) {
        if (on_) os_ << v;
        return *this;
    }

private:
    vo::u32 topic_, level_;
    vo::LogStream stream_;
    bool on_;
    std::ostringstream os_;
};

class SnmpLog {
public:
    constexpr SnmpLog(vo::u32 topic, vo::u32 level, vo::LogStream stream)
        : topic_(topic), level_(level), stream_(stream) {}
    SnmpLogLine operator()() const { return SnmpLogLine(topic_, level_, stream_); }
    bool isMuted() const;
    vo::u32 topic() const { return topic_; }
    vo::u32 level() const { return level_; }

private:
    vo::u32 topic_, level_;
    vo::LogStream stream_;
};

extern const SnmpLog slog;
extern const SnmpLog dlog;
extern const SnmpLog wlog;
extern const SnmpLog plog;

void outLine(const std::string& text);
void errLine(const std::string& text);
