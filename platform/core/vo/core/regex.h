// Regular expressions compiled into a flat area of the caller's (static
// entries keep theirs inside the entry and copy it with the entry, byte by
// byte).
//
//   u8 area[vo::RE_AREA_SIZE];
//   std::string err = "bad regexp";
//   if (vo::reMake(area, p.data(), p.data() + p.size(), &err, 0) != 0) refuse(err);
//   if (vo::reMatchChar(area, name.data(), name.data() + name.size())) ...
//
// Patterns are POSIX extended regular expressions (as egrep reads them),
// matched anywhere in the text (anchor with ^ and $); RE_ICASE ignores
// letter case.  Back-references (\1 to \9) are refused, so that matching
// takes polynomial time.  The area holds only plain bytes (the pattern and
// its flags, checked by reMake); the compiled form is kept by the process,
// so copying, moving or dropping an area needs no care.
#pragma once

#include <cstddef>
#include <string>

#include "vo/core/types.h"

namespace vo {

constexpr size_t RE_AREA_SIZE = 2600;
constexpr u32 RE_ICASE = 1;
// The longest pattern an area holds.
constexpr size_t RE_MAX_PATTERN = RE_AREA_SIZE - 13;

// Compiles [begin, end) into area (RE_AREA_SIZE bytes); 0 on success.  On
// failure the area matches nothing and *error (when given) may be replaced
// by a more precise text ("regexp too long", "back-references not
// supported"); a syntax error leaves it as the caller set it.
int reMake(void* area, const char* begin, const char* end, std::string* error, u32 flags);
// Non-zero when the text [begin, end) matches the area's pattern.
int reMatchChar(const void* area, const char* begin, const char* end);

}  // namespace vo
