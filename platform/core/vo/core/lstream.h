// Topic loggers: vo::lstream(topic, level) << ... << std::endl-free usage.
//
//   vo::lstream(64, vo::LOG_WARN) << "CA not found: " << name;
//
// A line is written when the temporary is destroyed.  Levels at or above the
// echo level (default LOG_INFO, VO_LOG_LEVEL overrides) go to standard
// error through vo::writeLog (vo/core/log.h, where tests catch them); the
// rest are dropped.  VO_LOG_MUTE="64,65" mutes whole topics.
#pragma once

#include <sstream>
#include <string>

#include "vo/core/log.h"
#include "vo/core/types.h"

namespace vo {

class lstream {
public:
    lstream(u32 topic, u32 level);
    ~lstream();
    lstream(const lstream&) = delete;
    template <class T>
    lstream& operator<<(const T& v) {
        if (on_) os_ << v;
        return *this;
    }
    static bool isMuted(u32 topic, u32 level);

private:
    u32 topic_, level_;
    bool on_;
    std::ostringstream os_;
};

}  // namespace vo
