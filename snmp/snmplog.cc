/*
 * Whether a line is muted is decided once, when it is created; an unmuted line gathers its text
 * and hands it to vo::writeLog on destruction, while outLine and errLine write directly.
 */
#include "snmplog.h"

#include "vo/core/lstream.h"

SnmpLogLine::SnmpLogLine(vo::u32 topic, vo::u32 level, vo::LogStream stream)
    : topic_(topic), level_(level), stream_(stream), on_(!vo::lstream::isMuted(topic, level)) {}

SnmpLogLine::SnmpLogLine(SnmpLogLine&& o) noexcept
    : topic_(o.topic_), level_(o.level_), stream_(o.stream_), on_(o.on_), os_(std::move(o.os_)) {
    // The moved-from line is still destroyed; with on_ cleared it writes nothing, so the text
    // comes out once.
    o.on_ = false;
}

SnmpLogLine::~SnmpLogLine() {
    if (on_) vo::writeLog(topic_, level_, stream_, os_.str());
}

bool SnmpLog::isMuted() const { return vo::lstream::isMuted(topic_, level_); }

const SnmpLog slog(TOPIC_SNMP, vo::LOG_INFO, vo::LOG_STDOUT);
const SnmpLog dlog(TOPIC_SNMP, vo::LOG_DEBUG, vo::LOG_STDERR);
const SnmpLog wlog(TOPIC_SNMP, vo::LOG_WARN, vo::LOG_STDERR);
const SnmpLog plog(TOPIC_SNMP_PACKETS, vo::LOG_DEBUG, vo::LOG_STDERR);

void outLine(const std::string& text) {
    vo::writeLog(TOPIC_SNMP, vo::LOG_INFO, vo::LOG_STDOUT, text);
}

void errLine(const std::string& text) {
    vo::writeLog(TOPIC_SNMP, vo::LOG_INFO, vo::LOG_STDERR, text);
}
