/*
 * Turns scenario text into directives and their arguments into numbers, id lists and message
 * fields. load() reads a file and hands its text to parse(), which cuts it into lines and has
 * splitLine() resolve quotes and escapes. A caller that knows a directive's arguments then passes
 * them to parseFields(), which calls parseField() once per outer field, and that function calls
 * itself for nested messages. Nothing is kept between calls: results go to out parameters, and
 * failure is a false return, with a text in err where the function has one.
 */
#include "scenario.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "vo/core/sys.h"

namespace scenario {

namespace {

// The arguments of one line; false and err on a bad quote or escape.
bool splitLine(const std::string& line, std::vector<std::string>& words, std::string& err) {
    // inWord is separate from cur being empty, so that "" yields an empty argument while a run of
    // blanks yields none. Quotes may open and close in mid-word: a"b c"d becomes the one argument
    // ab cd.
    std::string cur;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                // A backslash as the last character leaves quoted set, so the check after the loop
                // reports an unterminated quote. Outside quotes a backslash is an ordinary
                // character.
                if (++i == line.size()) break;
                switch (line[i]) {
                case '"': cur += '"'; break;
                case '\\': cur += '\\'; break;
                case 'n': cur += '\n'; break;
                case 't': cur += '\t'; break;
                default:
                    err = std::string("unknown escape \\") + line[i];
                    return false;
                }
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            inWord = true;
            if (c == '"')
                quoted = true;
            else
                cur += c;
        }
    }
    if (quoted) {
        err = "unterminated quote";
        return false;
    }
    if (inWord) words.push_back(cur);
    return true;
}

bool parseBool(const std::string& s, bool& out) {
    if (s == "true" || s == "1") {
        out = true;
    } else if (s == "false" || s == "0") {
        out = false;
    } else {
        return false;
    }
    return true;
}

bool parseHex(const std::string& s, vo::bytes& out) {
    // Two digits make one byte, so an odd count is refused; an empty text gives empty bytes.
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end = nullptr;
        std::string byte = s.substr(i, 2);
        // Both digits are checked first because strtoul itself would accept a blank or a sign, as
        // in "+1".
        if (!isxdigit(static_cast<unsigned char>(byte[0])) ||
            !isxdigit(static_cast<unsigned char>(byte[1])))
            return false;
        out.push_back(static_cast<vo::u8>(strtoul(byte.c_str(), &end, 16)));
    }
    return true;
}

// Empty elements are kept: "x,,y" gives three strings and "1," gives "1" and "". Only an empty
// text gives an empty list, which is how an empty array is written.
std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t at = 0;
    for (;;) {
        size_t comma = s.find(',', at);
        out.push_back(s.substr(at, comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

template <class T, class Parse>
bool parseList(const std::string& s, std::vector<T>& out, Parse parseOne) {
    for (const auto& e : splitCommas(s)) {
        T v{};
        if (!parseOne(e, v)) return false;
        out.push_back(v);
    }
    return true;
}

// One field at args[i] (a nested message takes the arguments up to its
// "}"); i is left on the last argument used.
bool parseField(const std::vector<std::string>& args, size_t& i, vo::message& m,
                std::string& err) {
    // The first '=' ends the head and the colon is sought in the head alone, so a value may itself
    // contain both characters.
    const std::string& a = args[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos) {
        err = "field " + a + ": no '='";
        return false;
    }
    std::string head = a.substr(0, eq), value = a.substr(eq + 1);
    size_t colon = head.find(':');
    std::string type = colon == std::string::npos ? "u32" : head.substr(0, colon);
    std::string keyText = colon == std::string::npos ? head : head.substr(colon + 1);
    u32 key = 0;
    if (!parseU32(keyText, key) || key > vo::KEY_MASK) {
        err = "field " + a + ": bad key";
        return false;
    }
    // Returns false so that a failed conversion can be reported and left in one statement.
    auto bad = [&] {
        err = "field " + a + ": bad " + type + " value";
        return false;
    };
    vo::Value v;
    if (type == "u32") {
        u32 n;
        if (!parseU32(value, n)) return bad();
        v = n;
    } else if (type == "u64") {
        u64 n;
        if (!parseU64(value, n)) return bad();
        v = n;
    } else if (type == "bool") {
        bool b;
        if (!parseBool(value, b)) return bad();
        v = b;
    } else if (type == "str") {
        v = value;
    } else if (type == "raw") {
        vo::bytes b;
        if (!parseHex(value, b)) return bad();
        v = b;
    } else if (type == "msg") {
        if (value != "{") return bad();
        vo::message inner;
        // Each nested call leaves j on its own last argument, so an inner "}" is already consumed
        // when this loop tests for one. With msg:1={ msg:2={ u32:3=9 } } at 0 to 4, the inner call
        // ends on 3 and this loop stops on 4.
        size_t j = i + 1;
        for (; j < args.size() && args[j] != "}"; ++j)
            if (!parseField(args, j, inner, err)) return false;
        if (j == args.size()) {
            err = "field " + a + ": no closing }";
            return false;
        }
        // Leaves i on the closing "}", which the caller's ++i then steps over.
        i = j;
        v = vo::MsgBox(std::move(inner));
    } else if (type == "u32[]") {
        std::vector<u32> l;
        if (!parseList(value, l, parseU32)) return bad();
        v = l;
    } else if (type == "u64[]") {
        std::vector<u64> l;
        if (!parseList(value, l, parseU64)) return bad();
        v = l;
    } else if (type == "bool[]") {
        std::vector<bool> l;
        for (const auto& e : splitCommas(value)) {
            bool b;
            if (!parseBool(e, b)) return bad();
            l.push_back(b);
        }
        v = l;
    } else if (type == "str[]") {
        v = splitCommas(value);
    } else {
        err = "field " + a + ": unknown type " + type;
        return false;
    }
    // The id combines the value's type code with the key, and it is this pair that must not
    // repeat. Testing before set() makes a second field an error.
    u32 tid = vo::typedId(vo::valueCode(v), key);
    if (m.hasId(tid)) {
        err = "field " + a + ": given twice";
        return false;
    }
    m.set(tid, std::move(v));
    return true;
}

}  // namespace

bool parse(const std::string& text, std::vector<Line>& out, std::string& err) {
    out.clear();
    int number = 0;
    size_t at = 0;
    // The bound is inclusive, and a last line without a newline moves at to size + 1, which ends
    // the loop. Text ending in a newline gives one more, empty line, which is skipped.
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // Counted before blank and comment lines are skipped, so numbers match the file as an
        // editor shows it.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> words;
        std::string why;
        if (!splitLine(line, words, why)) {
            err = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        Line l;
        l.number = number;
        // words has at least one element here, since the line holds a non-blank character. On a
        // later bad line the directives gathered so far stay in out, so use out only after a true
        // return.
        l.word = words[0];
        l.args.assign(words.begin() + 1, words.end());
        out.push_back(std::move(l));
    }
    return true;
}

bool load(const std::string& path, std::vector<Line>& out, std::string& err, bool* found) {
    out.clear();
    if (found) *found = false;
    // Tested apart from reading, so that a missing file counts as an empty scenario while an
    // unreadable one is an error.
    if (!vo::fileExists(path)) return true;
    std::string text;
    if (!vo::readFile(path, text)) {
        err = "cannot read it";
        return false;
    }
    // Set before parsing: a file with a bad line is still reported as found.
    if (found) *found = true;
    return parse(text, out, err);
}

std::string pathFor(const std::string& name) {
    return vo::sysPath("/vorn/etc/scenario/" + name);
}

bool parseU64(const std::string& s, u64& out) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest value,
    // so these are refused beforehand.
    if (s.empty() || s[0] == '-' || s[0] == '+' || isspace(static_cast<unsigned char>(s[0])))
        return false;
    // strtoull reports overflow through errno but does not reset it on success, so an older error
    // would otherwise be taken for one of this call.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    // "012" would be octal: numbers are decimal or 0x hex only.
    if (s.size() > 1 && s[0] == '0' && s[1] != 'x' && s[1] != 'X') return false;
    out = v;
    return true;
}

bool parseU32(const std::string& s, u32& out) {
    u64 v = 0;
    // Parsed at 64 bits first, so that 4294967296 is refused and not cut to 0. On failure out is
    // left untouched.
    if (!parseU64(s, v) || v > 0xffffffffULL) return false;
    out = static_cast<u32>(v);
    return true;
}

bool parseIds(const std::string& s, std::vector<u32>& out) {
    out.clear();
    for (const auto& part : splitCommas(s)) {
        u32 id = 0;
        if (!parseU32(part, id)) {
            out.clear();
            return false;
        }
        out.push_back(id);
    }
    // An empty text has no parts and fails here; "1," fails above, on its empty second part.
    return !out.empty();
}

bool parseFields(const std::vector<std::string>& args, size_t from, vo::message& m,
                 std::string& err) {
    for (size_t i = from; i < args.size(); ++i) {
        // The "}" of a nested message is consumed by parseField(), so one met here has no opening.
        // Fields are added to whatever m holds, and those before a bad one remain in it.
        if (args[i] == "}") {
            err = "a } without a nested message";
            return false;
        }
        if (!parseField(args, i, m, err)) return false;
    }
    return true;
}

}  // namespace scenario
