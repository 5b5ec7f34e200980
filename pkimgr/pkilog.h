// The certificate manager's topic loggers (topic 64).  Each has a level and
// a stream its lines are echoed to; the quiet one echoes nothing.  Most of
// the daemon's lines go straight to standard output or standard error
// instead; these carry the few that name a level.
//
//   pki::plog(pki::kLogTrust) << "trust store updated";
//
// VO_LOG_MUTE="64" mutes them all.  Never give them a secret.
#pragma once

#include <sstream>
#include <string>

#include "vo/core/log.h"
#include "vo/core/types.h"

namespace pki {

using vo::u32;

constexpr u32 PKI_TOPIC = 64;

struct Logger {
    u32 level;
    int echo;  // 0 none, vo::LOG_STDOUT or vo::LOG_STDERR
};

inline constexpr Logger kLogCrit{4, vo::LOG_STDERR};
inline constexpr Logger kLogInfo{1, vo::LOG_STDOUT};
inline constexpr Logger kLogError{3, vo::LOG_STDERR};
inline constexpr Logger kLogQuiet{5, 0};  // levels 5 and 6, not echoed
inline constexpr Logger kLogTrust{5, vo::LOG_STDOUT};

// One line, written when the object is destroyed.
class LogLine {
public:
    explicit LogLine(const Logger& l);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine(LogLine&& o) noexcept : log_(o.log_), on_(o.on_), os_(std::move(o.os_)) { o.on_ = false; }
    template <class T>
    LogLine& operator<<(const T& v) {
        if (on_) os_ << v;
        return *this;
    }

private:
    Logger log_;
    bool on_;
    std::ostringstream os_;
};

inline LogLine plog(const Logger& l) { return LogLine(l); }

}  // namespace pki
