#include "vo/core/lstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace vo {

namespace {

lstream::Sink g_sink = nullptr;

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

void lstream::setSink(Sink s) { g_sink = s; }

lstream::lstream(u32 topic, u32 level) : topic_(topic), level_(level), on_(!isMuted(topic, level)) {}

lstream::~lstream() {
    if (!on_) return;
    std::string line = os_.str();
    if (g_sink) {
        g_sink(topic_, level_, line);
        return;
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

}  // namespace vo
