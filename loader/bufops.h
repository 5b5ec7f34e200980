// Small helpers of the loader around the fields of messages.
#pragma once

#include <string>
#include <vector>

#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/bus/msgsocket.h"

namespace loader {

using vo::u32;

// The u32 array of `key`, or null when absent.
inline std::vector<u32>* u32Array(vo::message& m, u32 key) {
    vo::Value* v = m.find(vo::u32_array_id(key));
    return v ? std::get_if<std::vector<u32>>(v) : nullptr;
}
inline const std::vector<u32>* u32Array(const vo::message& m, u32 key) {
    const vo::Value* v = m.find(vo::u32_array_id(key));
    return v ? std::get_if<std::vector<u32>>(v) : nullptr;
}

// Little-endian words of the flat frame (unaligned); the writers return
// the position behind what they wrote.
inline u32 rd16(const vo::u8* p) { return u32(p[0]) | (u32(p[1]) << 8); }
inline u32 rd32(const vo::u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
inline vo::u8* wr16(vo::u8* p, u32 v) {
    p[0] = vo::u8(v);
    p[1] = vo::u8(v >> 8);
    return p + 2;
}
inline vo::u8* wr32(vo::u8* p, u32 v) {
    p[0] = vo::u8(v);
    p[1] = vo::u8(v >> 8);
    p[2] = vo::u8(v >> 16);
    p[3] = vo::u8(v >> 24);
    return p + 4;
}

inline std::string hex(u32 v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

}  // namespace loader
