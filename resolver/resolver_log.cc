/*
 * Passes lines to the topic log; a standard output stream is never muted, and the others keep the
 * mute state found at construction.
 */
#include "resolver_log.h"

#include "vo/core/lstream.h"

void say(const std::string& line) {
    vo::writeLog(RESOLVER_TOPIC, vo::LOG_INFO, vo::LOG_STDOUT, line);
}

LogStream::LogStream(vo::u32 level, bool toStdout)
    : level_(level), toStdout_(toStdout), muted_(!toStdout && vo::lstream::isMuted(RESOLVER_TOPIC, level)) {}

void LogStream::line(const std::string& text) const {
    if (toStdout_)
        vo::writeLog(RESOLVER_TOPIC, level_, vo::LOG_STDOUT, text);
    else if (!muted())
        vo::writeLog(RESOLVER_TOPIC, level_, vo::LOG_STDERR, text);
}
