#include "vo/core/lstream.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vo {

namespace {

u32 echoLevel() {
    const char* e = getenv("VO_LOG_LEVEL");
    if (!e || !*e) return LOG_INFO;
    char* end = nullptr;
    unsigned long v = strtoul(e, &end, 10);
    return (end && *end == 0) ? u32(v) : LOG_INFO;
}

// VO_LOG_MUTE: topics separated by commas or blanks.
bool topicMuted(u32 topic) {
    const char* e = getenv("VO_LOG_MUTE");
    if (!e) return false;
    const char* p = e;
    while (*p) {
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, 0);
        if (end == p) {
            p++;
            continue;
        }
        if (v == topic) return true;
        p = end;
    }
    return false;
}

}  // namespace

bool lstream::isMuted(u32 topic, u32 level) { return level < echoLevel() || topicMuted(topic); }

lstream::lstream(u32 topic, u32 level) : topic_(topic), level_(level), on_(!isMuted(topic, level)) {}

lstream::~lstream() {
    if (on_) writeLog(topic_, level_, LOG_STDERR, os_.str());
}

}  // namespace vo
