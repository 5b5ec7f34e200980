/*
 * Tests, erases, copies and prints single message fields named by a runtime field id. Each
 * operation first turns the id's type code into a suffix; a code without one names no field, so
 * has() is false and the others do nothing.
 */
#include "vo/cfg/fields.h"

namespace vo {

namespace {
const char* suffixOf(u32 code) {
    static const char* const scalar[] = {"_b", "_u", "_q", "_a", "_s", "_m", "_r"};
    static const char* const array[] = {"_ba", "_ua", "_qa", "_aa", "_sa", "_ma", "_ra"};
    if (code <= 6) return scalar[code];
    // An array code is its scalar code plus 16: 1 gives "_u", 17 gives "_ua".
    if (code >= 16 && code <= 22) return array[code - 16];
    return nullptr;
}
}  // namespace

bool isFieldType(u32 uid) { return suffixOf(typeCode(uid)) != nullptr; }

bool has(const message& msg, u32 uid) {
    // Bits 24-26 are always zero in a field id: only the type and the key
    // count.
    u32 tid = uid & 0xf8ffffff;
    return isFieldType(tid) && msg.hasId(tid);
}

void remove(message* msg, u32 uid) {
    u32 tid = uid & 0xf8ffffff;
    if (msg && isFieldType(tid)) msg->erase(tid);
}

void copy(message* dst, const message& src, u32 uid) {
    u32 tid = uid & 0xf8ffffff;
    if (!dst || !isFieldType(tid)) return;
    if (const Value* v = src.find(tid)) {
        Value copyOf = *v;  // src may be *dst
        dst->set(tid, std::move(copyOf));
    } else {
        // A field missing from src goes from dst too.
        dst->erase(tid);
    }
}

std::ostream& dumpUId(std::ostream& os, u32 uid) {
    const char* suffix = suffixOf(typeCode(uid));
    if (!suffix) return os;
    return os << keyOf(uid) << suffix;
}

}  // namespace vo
