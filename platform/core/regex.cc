#include "vo/core/regex.h"

#include <regex.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace vo {

namespace {

constexpr u32 MAGIC = 0x52453031;  // "RE01"

// The area: magic, flags, length, the pattern and its NUL.
struct Area {
    u32 magic;
    u32 flags;
    u32 len;
    char pattern[RE_AREA_SIZE - 12];
};
static_assert(sizeof(Area) == RE_AREA_SIZE);

struct Compiled {
    regex_t re;
    bool ok = false;
    ~Compiled() {
        if (ok) regfree(&re);
    }
};

std::mutex g_mu;
// Compiled patterns by flags and text; bounded (emptied when full).
std::map<std::string, std::shared_ptr<Compiled>>& cache() {
    static auto* c = new std::map<std::string, std::shared_ptr<Compiled>>;
    return *c;
}
constexpr size_t CACHE_MAX = 512;

std::shared_ptr<Compiled> compile(const std::string& pattern, u32 flags) {
    std::string key = char('0' + (flags & RE_ICASE)) + pattern;
    std::lock_guard<std::mutex> lock(g_mu);
    auto& c = cache();
    auto it = c.find(key);
    if (it != c.end()) return it->second;
    auto comp = std::make_shared<Compiled>();
    int cf = REG_EXTENDED | REG_NOSUB | ((flags & RE_ICASE) ? REG_ICASE : 0);
    comp->ok = regcomp(&comp->re, pattern.c_str(), cf) == 0;
    if (c.size() >= CACHE_MAX) c.clear();
    c[key] = comp;
    return comp;
}

bool hasBackReference(const std::string& p) {
    bool inBracket = false;
    for (size_t i = 0; i < p.size(); i++) {
        char ch = p[i];
        if (inBracket) {
            if (ch == ']') inBracket = false;
            continue;
        }
        if (ch == '[') {
            inBracket = true;
            // "[]..." and "[^]..." hold a literal ']'.
            if (i + 1 < p.size() && p[i + 1] == '^') i++;
            if (i + 1 < p.size() && p[i + 1] == ']') i++;
            continue;
        }
        if (ch == '\\' && i + 1 < p.size()) {
            if (p[i + 1] >= '1' && p[i + 1] <= '9') return true;
            i++;
        }
    }
    return false;
}

}  // namespace

int reMake(void* areaP, const char* begin, const char* end, std::string* error, u32 flags) {
    Area* area = static_cast<Area*>(areaP);
    memset(area, 0, sizeof *area);
    if (!begin || !end || end < begin) return -1;
    size_t len = size_t(end - begin);
    if (len > RE_MAX_PATTERN) {
        if (error) *error = "regexp too long";
        return -1;
    }
    std::string pattern(begin, len);
    if (pattern.find('\0') != std::string::npos) return -1;
    if (hasBackReference(pattern)) {
        if (error) *error = "back-references not supported";
        return -1;
    }
    if (!compile(pattern, flags)->ok) return -1;
    area->magic = MAGIC;
    area->flags = flags & RE_ICASE;
    area->len = u32(len);
    memcpy(area->pattern, begin, len);
    return 0;
}

int reMatchChar(const void* areaP, const char* begin, const char* end) {
    const Area* area = static_cast<const Area*>(areaP);
    if (!area || area->magic != MAGIC || area->len > RE_MAX_PATTERN || !begin || !end ||
        end < begin)
        return 0;
    auto comp = compile(std::string(area->pattern, area->len), area->flags);
    if (!comp->ok) return 0;
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = regoff_t(end - begin);
    return regexec(&comp->re, begin, 0, m, REG_STARTEND) == 0 ? 1 : 0;
}

}  // namespace vo
