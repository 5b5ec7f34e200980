// Field utilities on whole typed ids.
//
// A typed id held in a plain u32 names one field: the type code in bits
// 27-31 and the key in the low 24 bits.  Codes 0-6 are bool, u32, u64,
// addr6, string, message and raw; 16-22 are the arrays of the same seven.
// Every other code names no field: has() is false, remove() and copy()
// change nothing and dumpUId() prints nothing.
#pragma once

#include <ostream>

// Every program that includes the library's headers builds the item
// manager's task queue in its static initializer.
#include "vo/cfg/cfgman.h"
#include "vo/bus/message.h"

namespace vo {

// Whether the type code of `uid` is one of the fourteen field types.
bool isFieldType(u32 uid);

// Whether msg holds the field of that type and key.
bool has(const message& msg, u32 uid);
// Removes the field of that type and key, if present.
void remove(message* msg, u32 uid);
// Makes dst's field equal to src's: src's whole value (arrays and nested
// messages whole) replaces dst's, or dst's field is removed when src lacks
// it.
void copy(message* dst, const message& src, u32 uid);
// Prints the key in the stream's current base followed by the type's
// suffix ("_b" "_u" "_q" "_a" "_s" "_m" "_r", "a" appended for arrays).
std::ostream& dumpUId(std::ostream& os, u32 uid);

}  // namespace vo
