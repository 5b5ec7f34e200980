// Small helpers of the loader around frames and the descriptors that
// messages name.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/bus/msgsocket.h"

namespace loaderutil {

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

// Closes the descriptor named by SYS_FD and removes the key.
inline void closeMsgFd(vo::message& m) {
    if (m.has<u32>(vo::SYS_FD)) {
        int fd = int(m.get<u32>(vo::SYS_FD));
        if (fd >= 0) ::close(fd);
        m.remove<u32>(vo::SYS_FD);
    }
}

inline std::string hex(u32 v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

}  // namespace loaderutil
