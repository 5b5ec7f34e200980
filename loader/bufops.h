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

inline std::string hex(u32 v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

}  // namespace loader
