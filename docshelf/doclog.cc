/*
 * Hands the file manager's lines to the shared vo log under one topic, with level and stream fixed
 * per function.
 */
#include "doclog.h"

#include "vo/core/log.h"

namespace docshelf {

void say(const std::string& line) {
    vo::writeLog(DOCSHELF_TOPIC, vo::LOG_INFO, vo::LOG_STDOUT, line);
}

void complain(const std::string& line) {
    vo::writeLog(DOCSHELF_TOPIC, vo::LOG_ERROR, vo::LOG_STDERR, line);
}

void sayErrno(const char* what) { vo::logErrno(DOCSHELF_TOPIC, what); }

}  // namespace docshelf
