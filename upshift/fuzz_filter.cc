// Route-filter translation of arbitrary v6 filter rules: the rule text must
// stay one well-formed line whatever the rule holds (strings closed, no
// structure spliced in from a value, braces balanced), and nothing may
// crash.  The input is either a flattened message or, when it does not
// parse as one, a list of fields of the keys the translator reads.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "filters.h"
#include "state.h"
#include "vo/testing/fuzzbytes.h"

using namespace upshift;
using namespace vo;

namespace {

// Keys are grouped by the type of value they are written with, so pick() on one table never gives
// a key meant for another type. A key found in none of the tables, except the 4000 to 4003 of the
// nested records, is reached only by a flattened input.
const u32 kBools[] = {2,    2010, 1010, 2020, 1020, 2030, 1030, 2040, 2050, 1050, 2060, 1060, 2070, 1070,
                      2080, 1080, 2090, 1090, 2160, 1160, 2170, 1170, 2180, 1180, 2140, 1140, 2130, 1130,
                      2150, 1150, 2190, 1190, 2110, 1110, 526,  1526, 531,  1531, 2200, 1200, 2240, 2230,
                      2100, 1100, 2210, 210,  2220, 501,  502,  503,  504,  507,  513,  511,  512,  510,
                      514,  525,  527,  532,  528,  516,  515,  509,  508,  408,  506,  520,  521,  522,
                      523,  517,  518,  519,  529,  429};
const u32 kU32s[] = {3,   10,  11,  20,  21,  40,  50,  51,  60,  61,  70,  71,  80,  81,  170, 171, 180, 181,
                     140, 141, 130, 131, 110, 200, 240, 230, 221, 401, 402, 403, 404, 407, 413, 411, 412, 410,
                     416, 415, 417};
const u32 kStrings[] = {30, 90, 160, 100, 409, 406, 3001};
const u32 kU32Arrays[] = {190, 414, 425, 430, 420, 422, 424};
const u32 kA6s[] = {220, 418, 419};
const u32 kA6Arrays[] = {421, 423};
const u32 kMsgArrays[] = {426, 431, 427, 432, 428};

struct Reader : vo::test::FuzzBytes {
    std::string text() {
        // At most 23 characters of any byte value, so quotes, backslashes, braces and control
        // characters all reach the translator. The loop also stops when n is zero, which gives a
        // shorter or empty string.
        size_t len = byte() % 24;
        std::string s;
        while (len-- && n) s += char(byte());
        return s;
    }
};

template <size_t N>
u32 pick(Reader& r, const u32 (&keys)[N]) {
    // The size is deduced from the array, so the remainder is always a valid index. With the three
    // keys of kA6s, byte 7 gives 7 % 3 = 1 and so key 418.
    return keys[r.byte() % N];
}

message structured(const u8* data, size_t size) {
    Reader r{{data, size}};
    message m;
    while (r.n) {
        switch (r.byte() % 7) {
        case 0: m.insert<bool>(pick(r, kBools), r.byte() & 1); break;
        // Two remainders of three give a number from 0 to 9, the third a whole word, so both small
        // and extreme values occur.
        case 1: m.insert<u32>(pick(r, kU32s), r.byte() % 3 ? r.byte() % 10 : r.word()); break;
        case 2: m.insert<std::string>(pick(r, kStrings), r.text()); break;
        case 3: {
            u32 k = pick(r, kU32Arrays);
            std::vector<u32> v;
            // The remainder is taken before the bitwise or: an odd byte followed by a 6 adds
            // 0xffffff00 | 2 = 0xffffff02. An even byte adds an arbitrary word. The list may stay
            // empty.
            for (int i = r.byte() % 6; i > 0; i--) v.push_back(r.byte() % 2 ? 0xffffff00 | r.byte() % 4 : r.word());
            m.insert_vector<u32>(k, v);
            break;
        }
        case 4: m.insert<Addr6>(pick(r, kA6s), r.a6()); break;
        case 5: {
            u32 k = pick(r, kA6Arrays);
            std::vector<Addr6> v;
            for (int i = r.byte() % 4; i > 0; i--) v.push_back(r.a6());
            m.insert_vector<Addr6>(k, v);
            break;
        }
        default: {
            u32 k = pick(r, kMsgArrays);
            std::vector<message> v;
            for (int i = r.byte() % 4; i > 0; i--) {
                message e;
                e.insert<u32>(4000, r.byte() % 4);
                e.insert<u32>(4001, r.word());
                e.insert<u32>(4002, r.word());
                e.insert<u32>(4003, r.word());
                v.push_back(e);
            }
            m.insert_vector<message>(k, v);
        }
        }
    }
    return m;
}

// One line; quoted strings closed with only escaped quotes inside; braces
// outside strings balanced, and parentheses before the first brace;
// "if (" ... ") { ... }" shape.
void checkText(const std::string& t) {
    // The flag holds only for a text that starts with "if (", and only up to its first brace;
    // parentheses are counted in that span alone. In "if (a) { b; }" the count goes to 1 and back
    // to 0 before the brace ends the span.
    bool inString = false, conditions = t.rfind("if (", 0) == 0;
    int braces = 0, parens = 0;
    for (size_t i = 0; i < t.size(); i++) {
        // Unsigned, so that bytes from 0x80 up are not negative where char is signed and do not
        // fail the control character test.
        unsigned char c = t[i];
        if (c < 0x20 || c == 0x7f) abort();
        if (inString) {
            if (c == '\\') {
                // The escaped character is consumed here, so an escaped quote does not close the
                // string. A text that ends right after the backslash aborts.
                if (++i >= t.size() || (t[i] != '\\' && t[i] != '"')) abort();
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '\\') abort();
        if (c == '"') inString = true;
        if (c == '{') {
            if (conditions && parens) abort();
            conditions = false;
            braces++;
        }
        if (c == '}' && --braces < 0) abort();
        if (c == '(' && conditions) parens++;
        if (c == ')' && conditions && --parens < 0) abort();
    }
    if (inString || braces || parens) abort();
    if (t.rfind("if (", 0) == 0) {
        if (t.size() < 2 || t.compare(t.size() - 2, 2, " }") != 0 || t.find(") {") == std::string::npos) abort();
    } else if (!t.empty() && t.back() != ';') {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static std::ostringstream sink;
    static int runs = 0;
    setStreams(&sink, &sink);
    // State carries over from run to run and is reset only before every 1000th, so a failure may
    // depend on earlier inputs.
    if (++runs % 1000 == 0) resetState();
    sink.str("");
    message m;
    // The assignment replaces whatever a failed parse left in the message.
    if (!m.unflatten(data, size)) m = structured(data, size);
    RuleText rt = buildRuleText(m);
    checkText(rt.text);
    // The outer structure: no value may add a brace outside a string.
    std::string outside;
    bool inString = false;
    for (size_t i = 0; i < rt.text.size(); i++) {
        char c = rt.text[i];
        if (inString && c == '\\') {
            i++;
            continue;
        }
        if (c == '"') inString = !inString;
        else if (!inString) outside += c;
    }
    size_t opens = std::count(outside.begin(), outside.end(), '{');
    // checkText() accepts any number of balanced blocks; this second pass allows at most one
    // opening brace outside strings.
    if (opens > 1) abort();
    return 0;
}
