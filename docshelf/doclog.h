// The file manager's log lines: topic 72.  Its lines go to standard output,
// errors (errno reports, assertion failures) to standard error.
#pragma once

#include <string>

#include "vo/core/types.h"

namespace docshelf {

constexpr vo::u32 DOCSHELF_TOPIC = 72;

void say(const std::string& line);
void complain(const std::string& line);
// "<what>: <strerror(errno)>" on standard error, as perror() writes it.
void sayErrno(const char* what);

}  // namespace docshelf
