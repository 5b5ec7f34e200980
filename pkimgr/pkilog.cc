/*
 * Fixes at construction whether a line is live; an echo of 0 or a muted topic drops it.
 */
#include "pkilog.h"

#include "vo/core/lstream.h"

namespace pki {

LogLine::LogLine(const Logger& l) : log_(l), on_(l.echo != 0 && !vo::lstream::isMuted(PKI_TOPIC, 0x7fffffff)) {}

LogLine::~LogLine() {
    if (on_) vo::writeLog(PKI_TOPIC, log_.level, vo::LogStream(log_.echo), os_.str());
}

}  // namespace pki
