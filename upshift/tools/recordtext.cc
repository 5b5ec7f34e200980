/*
 * Reads typed-record text into store records and writes records back as text, both for strings in
 * memory and for the stores on disk. The parser makes one forward pass with a single cursor: run()
 * takes the store and record lines, and each record goes through messageBody() and field() down to
 * single values, coming back to messageBody() for nested messages. A helper that fails leaves its
 * reason in one member and returns false, and run() adds the line number. The dump functions
 * recurse the same way and write text the parser accepts.
 */
#include "recordtext.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "vo/core/sys.h"
#include "vo/store/store.h"

namespace rectext {

using namespace vo;

namespace {

constexpr char STORE_ROOT[] = "/vorn/store";  // sysPath() at use

// The remainder drops the array part of a code, so an array gets its element's name and the caller
// adds "[]".
const char* typeName(u32 code) {
    switch (code % 16) {
    case CODE_BOOL: return "bool";
    case CODE_U32: return "u32";
    case CODE_U64: return "u64";
    case CODE_ADDR6: return "a6";
    case CODE_STRING: return "str";
    case CODE_MESSAGE: return "msg";
    case CODE_RAW: return "raw";
    }
    return "?";
}

std::string num(u32 v) {
    if (v < 0x10000) return std::to_string(v);
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// The loop variable is unsigned so that a byte such as 0xc3 prints as \xc3 and not sign-extended.
// Everything outside printable ASCII is escaped, which keeps a string on one line whatever it
// holds.
std::string quote(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02x", c);
                o += buf;
            } else {
                o += char(c);
            }
        }
    }
    return o + "\"";
}

// Two digits for every byte, so 0x01 gives 01 and raw() can insist on an even count; no bytes give
// <>.
std::string hex(const bytes& b) {
    std::string o = "<";
    char buf[4];
    for (u8 c : b) {
        snprintf(buf, sizeof buf, "%02x", c);
        o += buf;
    }
    return o + ">";
}

std::string a6text(const Addr6& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.b.data(), buf, sizeof buf);
    return buf;
}

std::string pad(int n) { return std::string(size_t(n), ' '); }

template <class V, class F>
std::string inlineArray(const std::vector<V>& v, F f) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); i++) o += (i ? ", " : "") + f(v[i]);
    return o + "]";
}

// The branch is picked by the type the Value holds. Messages and arrays of messages reach the last
// branch and give an empty text, so dumpMessage() must handle those two before it calls this.
std::string scalarText(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) return x ? "1" : "0";
            else if constexpr (std::is_same_v<T, u32> || std::is_same_v<T, u64>) return std::to_string(x);
            else if constexpr (std::is_same_v<T, Addr6>) return a6text(x);
            else if constexpr (std::is_same_v<T, std::string>) return quote(x);
            else if constexpr (std::is_same_v<T, bytes>) return hex(x);
            else if constexpr (std::is_same_v<T, std::vector<bool>>)
                return inlineArray(x, [](bool b) { return std::string(b ? "1" : "0"); });
            else if constexpr (std::is_same_v<T, std::vector<u32>> || std::is_same_v<T, std::vector<u64>>)
                return inlineArray(x, [](auto n) { return std::to_string(n); });
            else if constexpr (std::is_same_v<T, std::vector<Addr6>>) return inlineArray(x, a6text);
            else if constexpr (std::is_same_v<T, std::vector<std::string>>) return inlineArray(x, quote);
            else if constexpr (std::is_same_v<T, std::vector<bytes>>) return inlineArray(x, hex);
            else return "";
        },
        v);
}

// ---- parser ----

class Parser {
public:
    explicit Parser(const std::string& t) : t_(t) {}

    // Adds to whatever `out` already holds, so several texts can be merged into one list. After a
    // failure the stores and records read before it are still in `out`.
    bool run(std::vector<StoreText>& out, std::string& error) {
        // Points into `out`, whose elements may move when it grows; it is set again right after
        // every push_back.
        StoreText* cur = nullptr;
        for (;;) {
            skip();
            if (at_ >= t_.size()) return true;
            std::string w = word();
            if (w == "store") {
                skip();
                std::string p = word();
                if (p.empty() || p[0] != '/') return fail(error, "store path expected");
                auto it = std::find_if(out.begin(), out.end(), [&](const StoreText& s) { return s.path == p; });
                if (it == out.end()) {
                    out.push_back({p, {}});
                    cur = &out.back();
                } else {
                    cur = &*it;
                }
            } else if (w == "record") {
                if (!cur) return fail(error, "record before any store line");
                skip();
                u32 id;
                if (!number32(word(), id)) return fail(error, "record id expected");
                message m;
                if (!messageBody(m)) return fail(error, err_);
                // Reached only once the whole body has parsed. A repeated id replaces the earlier
                // record; fields are not merged.
                cur->records[id] = std::move(m);
            } else {
                return fail(error, "'store' or 'record' expected, got '" + w + "'");
            }
        }
    }

private:
    bool fail(std::string& error, const std::string& what) {
        int line = 1 + int(std::count(t_.begin(), t_.begin() + long(std::min(at_, t_.size())), '\n'));
        error = "line " + std::to_string(line) + ": " + what;
        return false;
    }
    // Keeps the reason without a position. Callers return at once, so the cursor still marks the
    // place when run() calls fail().
    bool bad(const std::string& what) {
        err_ = what;
        return false;
    }

    void skip() {
        while (at_ < t_.size()) {
            char c = t_[at_];
            if (c == '#') {
                while (at_ < t_.size() && t_[at_] != '\n') at_++;
            } else if (isspace(static_cast<unsigned char>(c))) {
                at_++;
            } else {
                break;
            }
        }
    }
    // Blanks before the character are passed even when the answer is false, so a caller may look
    // at at_ afterwards and find the next token or the end.
    bool eat(char c) {
        skip();
        if (at_ < t_.size() && t_[at_] == c) {
            at_++;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skip();
        return at_ < t_.size() && t_[at_] == c;
    }
    // A run of characters other than blanks and punctuation of the syntax.
    std::string word() {
        size_t s = at_;
        while (at_ < t_.size()) {
            char c = t_[at_];
            if (isspace(static_cast<unsigned char>(c)) || c == '{' || c == '}' || c == '[' || c == ']' ||
                c == ',' || c == '=' || c == '#' || c == '"' || c == '<')
                break;
            // The colon matters only in a key: "4:a6" stops after 4, while the value fe80::1 is
            // read whole.
            if (c == ':' && s != at_ && looksLikeKey(s)) break;
            at_++;
        }
        return t_.substr(s, at_ - s);
    }
    // Inside a field head "KEY:TYPE" the colon ends the key.
    bool looksLikeKey(size_t s) const { return keyMode_ && at_ > s; }

    static bool number64(const std::string& w, u64& v) {
        if (w.empty()) return false;
        char* end = nullptr;
        // strtoull reports overflow only through errno and never clears it.
        errno = 0;
        // Base 0 takes the 0x prefix; it also reads a leading 0 as octal, so 010 is 8.
        unsigned long long x = strtoull(w.c_str(), &end, 0);
        // *end catches trailing characters as in 12ab. strtoull accepts a minus and wraps, so -1
        // would otherwise become the largest u64.
        if (errno || *end || w[0] == '-') return false;
        v = x;
        return true;
    }
    static bool number32(const std::string& w, u32& v) {
        u64 x;
        // Parsing in 64 bits first lets 4294967296 be refused where a cast would make it 0.
        if (number64(w, x) && x <= 0xffffffffull) {
            v = u32(x);
            return true;
        }
        in_addr a;
        if (std::count(w.begin(), w.end(), '.') == 3 && inet_pton(AF_INET, w.c_str(), &a) == 1) {
            // inet_pton gives network order; the record holds the host number, 0x0a000001 for
            // 10.0.0.1.
            v = ntohl(a.s_addr);
            return true;
        }
        return false;
    }

    bool messageBody(message& m) {
        if (!eat('{')) return bad("'{' expected");
        while (!eat('}')) {
            if (at_ >= t_.size()) return bad("'}' expected");
            if (!field(m)) return false;
        }
        return true;
    }

    bool field(message& m) {
        skip();
        // On for this one word only; left on, it would cut an IPv6 value at its first colon.
        keyMode_ = true;
        std::string k = word();
        keyMode_ = false;
        u32 key;
        // Key and type code share one typed id, so a key above KEY_MASK has no room in it.
        if (!number32(k, key) || key > KEY_MASK) return bad("field key expected, got '" + k + "'");
        if (!eat(':')) return bad("':' expected after key " + k);
        skip();
        std::string type = word();
        bool array = false;
        if (eat('[')) {
            if (!eat(']')) return bad("']' expected");
            array = true;
        }
        u32 code;
        // The names must match typeName(), or a dump would not read back.
        static const std::pair<const char*, u32> kTypes[] = {{"bool", CODE_BOOL}, {"u32", CODE_U32},
                                                             {"u64", CODE_U64},   {"a6", CODE_ADDR6},
                                                             {"str", CODE_STRING}, {"msg", CODE_MESSAGE},
                                                             {"raw", CODE_RAW}};
        auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](auto& p) { return type == p.first; });
        if (it == std::end(kTypes)) return bad("unknown type '" + type + "'");
        code = it->second;
        if (!eat('=')) return bad("'=' expected");
        Value v;
        if (!array) {
            if (!scalar(code, v)) return false;
        } else {
            if (!eat('[')) return bad("'[' expected");
            if (!arrayBody(code, v)) return false;
        }
        // The type is part of the id: 1:u32 and 1:str are two fields.
        m.set(typedId(code + (array ? u32(CODE_ARRAY) : 0u), key), std::move(v));
        return true;
    }

    bool str(std::string& o) {
        if (!eat('"')) return bad("'\"' expected");
        while (at_ < t_.size() && t_[at_] != '"') {
            char c = t_[at_++];
            if (c != '\\') {
                o += c;
                continue;
            }
            if (at_ >= t_.size()) break;
            char e = t_[at_++];
            switch (e) {
            case 'n': o += '\n'; break;
            case 'r': o += '\r'; break;
            case 't': o += '\t'; break;
            case 'x': {
                if (at_ + 2 > t_.size()) return bad("bad \\x escape");
                unsigned x;
                if (sscanf(t_.substr(at_, 2).c_str(), "%2x", &x) != 1) return bad("bad \\x escape");
                o += char(x);
                at_ += 2;
                break;
            }
            // Any other escaped character stands for itself, which covers the backslash and the
            // quote.
            default: o += e;
            }
        }
        if (at_ >= t_.size()) return bad("unterminated string");
        at_++;
        return true;
    }

    // Takes everything up to '>' and then decodes it in pairs: <4d32> gives 0x4d, 0x32. An odd
    // count such as <abc> is refused, and <> is an empty value.
    bool raw(bytes& o) {
        if (!eat('<')) return bad("'<' expected");
        std::string h;
        while (at_ < t_.size() && t_[at_] != '>') h += t_[at_++];
        if (at_ >= t_.size() || h.size() % 2) return bad("bad raw value");
        at_++;
        for (size_t i = 0; i < h.size(); i += 2) {
            unsigned x;
            // sscanf alone would skip a blank or stop after one digit, so both characters are
            // checked first.
            if (!isxdigit(static_cast<unsigned char>(h[i])) || !isxdigit(static_cast<unsigned char>(h[i + 1])) ||
                sscanf(h.substr(i, 2).c_str(), "%2x", &x) != 1)
                return bad("bad raw value");
            o.push_back(u8(x));
        }
        return true;
    }

    template <class T>
    bool one(u32 code, T& out) {
        skip();
        if constexpr (std::is_same_v<T, std::string>) {
            return str(out);
        } else if constexpr (std::is_same_v<T, bytes>) {
            return raw(out);
        } else if constexpr (std::is_same_v<T, message>) {
            return messageBody(out);
        } else {
            std::string w = word();
            if constexpr (std::is_same_v<T, bool>) {
                if (w == "1" || w == "true") return out = true, true;
                if (w == "0" || w == "false") return out = false, true;
                return bad("bool expected, got '" + w + "'");
            } else if constexpr (std::is_same_v<T, u32>) {
                return number32(w, out) ? true : bad("u32 expected, got '" + w + "'");
            } else if constexpr (std::is_same_v<T, u64>) {
                return number64(w, out) ? true : bad("u64 expected, got '" + w + "'");
            } else {
                return inet_pton(AF_INET6, w.c_str(), out.b.data()) == 1 ? true
                                                                        : bad("IPv6 address expected, got '" + w + "'");
            }
        }
    }

    // Each case assigns v only after one() succeeds. field() passes only codes from its table, so
    // the default is always a message, boxed to fit in a Value.
    bool scalar(u32 code, Value& v) {
        switch (code) {
        case CODE_BOOL: { bool x; if (!one(code, x)) return false; v = x; return true; }
        case CODE_U32: { u32 x; if (!one(code, x)) return false; v = x; return true; }
        case CODE_U64: { u64 x; if (!one(code, x)) return false; v = x; return true; }
        case CODE_ADDR6: { Addr6 x; if (!one(code, x)) return false; v = x; return true; }
        case CODE_STRING: { std::string x; if (!one(code, x)) return false; v = x; return true; }
        case CODE_RAW: { bytes x; if (!one(code, x)) return false; v = x; return true; }
        default: { message x; if (!one(code, x)) return false; v = MsgBox(std::move(x)); return true; }
        }
    }

    template <class T>
    bool elements(u32 code, std::vector<T>& out) {
        if (eat(']')) return true;
        for (;;) {
            // A fresh value each round, because str() and raw() append to what they are given.
            T x{};
            if (!one(code, x)) return false;
            out.push_back(std::move(x));
            if (eat(']')) return true;
            if (!eat(',')) return bad("',' or ']' expected");
        }
    }

    // v gets the vector type of its code even for [], which keeps an empty array typed. On failure
    // v may hold part of the list; field() then returns without storing it.
    bool arrayBody(u32 code, Value& v) {
        bool ok;
        switch (code) {
        case CODE_BOOL: { std::vector<bool> x; ok = boolElements(x); v = x; break; }
        case CODE_U32: { std::vector<u32> x; ok = elements(code, x); v = x; break; }
        case CODE_U64: { std::vector<u64> x; ok = elements(code, x); v = x; break; }
        case CODE_ADDR6: { std::vector<Addr6> x; ok = elements(code, x); v = x; break; }
        case CODE_STRING: { std::vector<std::string> x; ok = elements(code, x); v = x; break; }
        case CODE_RAW: { std::vector<bytes> x; ok = elements(code, x); v = x; break; }
        default: { std::vector<message> x; ok = elements(code, x); v = x; break; }
        }
        return ok;
    }
    bool boolElements(std::vector<bool>& out) {
        if (eat(']')) return true;
        for (;;) {
            bool b;
            if (!one(CODE_BOOL, b)) return false;
            out.push_back(b);
            if (eat(']')) return true;
            if (!eat(',')) return bad("',' or ']' expected");
        }
    }

    const std::string& t_;
    size_t at_ = 0;
    bool keyMode_ = false;
    // Set by bad() and read by run() after messageBody() fails.
    std::string err_;
};

}  // namespace

bool parse(const std::string& text, std::vector<StoreText>& out, std::string& error) {
    return Parser(text).run(out, error);
}

// Returns whole lines, each starting at `indent`, in the order the message iterates its typed ids.
// Fields of a nested message sit two columns deeper and those in an array of messages four, since
// the element braces take the step between.
std::string dumpMessage(const message& m, int indent) {
    std::string o;
    for (const auto& [tid, v] : m) {
        u32 code = typeCode(tid);
        o += pad(indent) + num(keyOf(tid)) + ":" + typeName(code) + (isArrayCode(code) ? "[]" : "") + " = ";
        if (code == CODE_MESSAGE) {
            const message& n = std::get<MsgBox>(v).get();
            o += n.empty() ? "{}\n" : "{\n" + dumpMessage(n, indent + 2) + pad(indent) + "}\n";
        } else if (code == CODE_ARRAY + CODE_MESSAGE) {
            const auto& arr = std::get<std::vector<message>>(v);
            if (arr.empty()) {
                o += "[]\n";
                continue;
            }
            o += "[\n";
            for (size_t i = 0; i < arr.size(); i++) {
                o += pad(indent + 2) + (arr[i].empty() ? "{}" : "{\n" + dumpMessage(arr[i], indent + 4) + pad(indent + 2) + "}");
                // No comma after the last element: the parser would expect another value.
                o += i + 1 < arr.size() ? ",\n" : "\n";
            }
            o += pad(indent) + "]\n";
        } else {
            o += scalarText(v) + "\n";
        }
    }
    return o;
}

// The map orders ids as unsigned numbers, so 0xfffffffe comes after 1. No records leave just the
// store line, which load() turns into an empty store.
std::string dumpStore(const std::string& path, const std::map<u32, message>& records) {
    std::string o = "store " + path + "\n";
    for (const auto& [id, m] : records) o += "record " + num(id) + " {\n" + dumpMessage(m, 2) + "}\n";
    return o;
}

std::vector<std::string> listStores() {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::string root = sysPath(STORE_ROOT);
    std::error_code ec;
    // With the error_code forms a missing root ends the loop and gives an empty list instead of
    // throwing.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string rel = it->path().string().substr(root.size());
        if (rel.size() > 8 && rel.compare(rel.size() - 8, 8, "-journal") == 0) continue;
        out.push_back(std::string(STORE_ROOT) + rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string dumpAll(const std::vector<std::string>& skip) {
    std::string o;
    for (const std::string& p : listStores()) {
        if (std::find(skip.begin(), skip.end(), p) != skip.end()) continue;
        Store s(p);
        std::map<u32, message> recs;
        s.forEach([&](u32 id, const message& m) { recs[id] = m; });
        o += dumpStore(p, recs);
    }
    return o;
}

// Each store gets its own begin and commit, and a failed write in one does not keep the later ones
// from being written. For a store with records, ids the text does not name are left alone.
bool load(const std::vector<StoreText>& stores) {
    bool ok = true;
    for (const StoreText& st : stores) {
        Store s(st.path);
        s.begin();
        if (st.records.empty()) {
            // An existing, empty store.
            ok = s.set(0, message()) && s.remove(0) && ok;
        }
        // The set() call stands before `ok` in the &&, so a failure is remembered without skipping
        // the writes after it.
        for (const auto& [id, m] : st.records) ok = s.set(id, m) && ok;
        ok = s.commit() && ok;
    }
    return ok;
}

}  // namespace rectext
