/*
 * Turns a message of typed fields into flat bytes and back, and prints it as text. Fields sit in a
 * map keyed by typed id, which joins a type code with a key, so one key can hold values of several
 * types. To flatten, Sizer measures the values and Writer emits them; the two must agree byte for
 * byte, because nested length prefixes come from the measured size. Parsing runs a bounds-checked
 * Reader over the input, recursing into nested messages, and keeps the result only if the whole
 * input is well formed. Dumper renders the same fields and can hide strings and raw bytes.
 */
#include "vo/bus/message.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "vo/bus/ids.h"
#include "vo/core/lstream.h"

namespace vo {

// ---------------------------------------------------------------- MsgBox

MsgBox::MsgBox() : p_(std::make_unique<message>()) {}
MsgBox::MsgBox(const message& m) : p_(std::make_unique<message>(m)) {}
MsgBox::MsgBox(message&& m) : p_(std::make_unique<message>(std::move(m))) {}
// Reads through get(), so copying a box whose pointer was moved away yields an empty message
// instead of dereferencing null.
MsgBox::MsgBox(const MsgBox& o) : p_(std::make_unique<message>(o.get())) {}
// Leaves o with a null pointer, a state both get() overloads handle.
MsgBox::MsgBox(MsgBox&& o) noexcept : p_(std::move(o.p_)) {}
MsgBox& MsgBox::operator=(const MsgBox& o) {
    // The copy is built before the old message is released, so o may even live inside the message
    // being replaced.
    if (this != &o) p_ = std::make_unique<message>(o.get());
    return *this;
}
MsgBox& MsgBox::operator=(MsgBox&& o) noexcept {
    // The old message passes to o, which frees it later. Nothing is allocated here, in keeping
    // with noexcept.
    p_.swap(o.p_);
    return *this;
}
MsgBox::~MsgBox() = default;

message& MsgBox::get() {
    // Allocates on demand, so a moved-from box becomes a usable empty message again.
    if (!p_) p_ = std::make_unique<message>();
    return *p_;
}
const message& MsgBox::get() const {
    // A const box cannot fill itself in, so null boxes share this one empty message and still
    // compare, measure and flatten as empty.
    static const message empty;
    return p_ ? *p_ : empty;
}

bool operator==(const MsgBox& a, const MsgBox& b) { return a.get() == b.get(); }

// ---------------------------------------------------------------- codes

u32 valueCode(const Value& v) {
    // Depends on the order of alternatives in Value: indexes 0 to 6 are the scalar codes, and from
    // 7 on the arrays follow in the same order. Index 8, for example, gives CODE_ARRAY + 1, the
    // u32 array. Reordering Value would break the match with typed ids.
    size_t i = v.index();
    return i <= 6 ? u32(i) : u32(CODE_ARRAY + (i - 7));
}

bool operator==(const message& a, const message& b) { return a.fields_ == b.fields_; }

// Null when the id is absent. The pointer leads into fields_, so it must not outlive the field.
const Value* message::find(u32 tid) const {
    auto it = fields_.find(tid);
    return it == fields_.end() ? nullptr : &it->second;
}

Value* message::find(u32 tid) {
    auto it = fields_.find(tid);
    return it == fields_.end() ? nullptr : &it->second;
}

bool message::set(u32 tid, Value v) {
    // The id decides how the value is decoded later, so a value of another type must not be stored
    // under it. A refused call leaves the message as it was; an accepted one replaces any earlier
    // value of that id.
    if (!isValidTypedId(tid) || valueCode(v) != typeCode(tid)) {
        lstream(TOPIC_PLATFORM, LOG_ERROR) << "message::set: value of type " << valueCode(v)
                                           << " refused for typed id 0x" << std::hex << tid;
        return false;
    }
    fields_.insert_or_assign(tid, std::move(v));
    return true;
}

void message::merge(const message& other) {
    if (&other == this) return;
    // On a shared typed id the value from other wins. The same key under two types makes two
    // separate fields, and both stay.
    for (const auto& [tid, v] : other.fields_) fields_.insert_or_assign(tid, v);
}

// ---------------------------------------------------------------- flatten

namespace {

// These two fields are written ahead of the rest by flattenTo, wherever they fall in the map.
constexpr u32 TID_TO = typedId(CODE_ARRAY + CODE_U32, SYS_TO);
constexpr u32 TID_FROM = typedId(CODE_ARRAY + CODE_U32, SYS_FROM);
// The largest count a 16-bit prefix can hold. Sizer and arrayCount must cap at the same number, or
// measured lengths drift from the bytes written.
constexpr size_t MAX_COUNT = 0xffff;

// Least significant byte first: 34 becomes the bytes 0x22, 0x00. Reader::get16 undoes this.
void put16(bytes& o, u16 v) {
    o.push_back(u8(v));
    o.push_back(u8(v >> 8));
}
void put32(bytes& o, u32 v) {
    for (int i = 0; i < 4; i++) o.push_back(u8(v >> (8 * i)));
}
void put64(bytes& o, u64 v) {
    for (int i = 0; i < 8; i++) o.push_back(u8(v >> (8 * i)));
}
// A four-byte length and then the bytes unchanged, with no terminator, so embedded zero bytes
// survive.
void putBlob(bytes& o, const void* p, size_t n) {
    put32(o, u32(n));
    const u8* b = static_cast<const u8*>(p);
    o.insert(o.end(), b, b + n);
}

// Arrays carry a 16-bit count; longer arrays are cut (and logged) so that
// the payload stays well-formed.
size_t arrayCount(size_t n, u32 tid) {
    if (n <= MAX_COUNT) return n;
    lstream(TOPIC_PLATFORM, LOG_ERROR) << "message: array 0x" << std::hex << tid << " of "
                                       << std::dec << n << " elements cut to 65535 in flat form";
    return MAX_COUNT;
}

// Gives the encoded size of a value without its typed id. Each overload must match its counterpart
// in Writer: a u32 array {34, 2} measures 2 + 4 + 4 = 10, the count followed by two elements.
struct Sizer {
    size_t operator()(bool) const { return 1; }
    size_t operator()(u32) const { return 4; }
    size_t operator()(u64) const { return 8; }
    size_t operator()(const Addr6&) const { return 16; }
    size_t operator()(const std::string& s) const { return 4 + s.size(); }
    size_t operator()(const MsgBox& m) const { return 4 + m.get().max_length(); }
    size_t operator()(const message& m) const { return 4 + m.max_length(); }
    size_t operator()(const bytes& b) const { return 4 + b.size(); }
    template <class E>
    size_t operator()(const std::vector<E>& v) const {
        size_t n = std::min(v.size(), MAX_COUNT), s = 2;
        // Converting to E picks the overload for the element type, also for vector<bool>, whose
        // subscript may yield a proxy object.
        for (size_t i = 0; i < n; i++) s += (*this)(E(v[i]));
        return s;
    }
    // Non-template overloads win over the template above, so strings, messages and byte vectors
    // are measured in place rather than copied by the E(...) conversion.
    size_t operator()(const std::vector<std::string>& v) const { return elems(v); }
    size_t operator()(const std::vector<message>& v) const { return elems(v); }
    size_t operator()(const std::vector<bytes>& v) const { return elems(v); }
    template <class V>
    size_t elems(const V& v) const {
        size_t n = std::min(v.size(), MAX_COUNT), s = 2;
        for (size_t i = 0; i < n; i++) s += (*this)(v[i]);
        return s;
    }
};

// Appends the encoded value to o; tid serves only to name the field when arrayCount logs a cut.
struct Writer {
    bytes& o;
    u32 tid;
    void operator()(bool b) const { o.push_back(b ? 1 : 0); }
    void operator()(u32 v) const { put32(o, v); }
    void operator()(u64 v) const { put64(o, v); }
    void operator()(const Addr6& a) const { o.insert(o.end(), a.b.begin(), a.b.end()); }
    void operator()(const std::string& s) const { putBlob(o, s.data(), s.size()); }
    void operator()(const bytes& b) const { putBlob(o, b.data(), b.size()); }
    void operator()(const message& m) const {
        // The length goes out before the body, so it has to be computed up front. If max_length()
        // were off by one byte, the reader would take the wrong slice for the nested message.
        put32(o, u32(m.max_length()));
        m.flattenTo(o);
    }
    void operator()(const MsgBox& m) const { (*this)(m.get()); }
    template <class V>
    void arr(const V& v) const {
        // The loop must use the capped n, not v.size(), so that the elements match the count just
        // written.
        size_t n = arrayCount(v.size(), tid);
        put16(o, u16(n));
        for (size_t i = 0; i < n; i++) (*this)(v[i]);
    }
    void operator()(const std::vector<bool>& v) const {
        size_t n = arrayCount(v.size(), tid);
        put16(o, u16(n));
        for (size_t i = 0; i < n; i++) o.push_back(v[i] ? 1 : 0);
    }
    void operator()(const std::vector<u32>& v) const { arr(v); }
    void operator()(const std::vector<u64>& v) const { arr(v); }
    void operator()(const std::vector<Addr6>& v) const { arr(v); }
    void operator()(const std::vector<std::string>& v) const { arr(v); }
    void operator()(const std::vector<message>& v) const { arr(v); }
    void operator()(const std::vector<bytes>& v) const { arr(v); }
};

}  // namespace

size_t message::max_length() const {
    // Starts with the two header bytes, and each field adds four for its typed id. One bool and
    // one u32 make 2 + 5 + 8 = 15.
    size_t n = 2;
    for (const auto& [tid, v] : fields_) n += 4 + std::visit(Sizer{}, v);
    return n;
}

void message::flattenTo(bytes& out) const {
    // Reserving the full size here also covers the nested flattenTo calls, which append to the
    // same buffer.
    out.reserve(out.size() + max_length());
    out.push_back('M');
    out.push_back('2');
    auto one = [&](u32 tid, const Value& v) {
        put32(out, tid);
        std::visit(Writer{out, tid}, v);
    };
    // The two leading ids go first when present and are skipped in the loop below, so each field
    // is written once. As the rest follows map order, equal messages give equal bytes however they
    // were filled.
    auto to = fields_.find(TID_TO), from = fields_.find(TID_FROM);
    if (to != fields_.end()) one(to->first, to->second);
    if (from != fields_.end()) one(from->first, from->second);
    for (const auto& [tid, v] : fields_)
        if (tid != TID_TO && tid != TID_FROM) one(tid, v);
}

bytes message::flatten() const {
    bytes out;
    flattenTo(out);
    return out;
}

// ---------------------------------------------------------------- unflatten

namespace {

// A cursor over [p, end) with a sticky failure flag. After one failed read, later reads return 0
// and leave p alone, so a caller may do several reads and test ok once.
struct Reader {
    const u8* p;
    const u8* end;
    bool ok = true;

    bool need(size_t n) {
        // Compares against the bytes left rather than computing p + n, which could run past the
        // buffer for a huge n.
        if (!ok || size_t(end - p) < n) return ok = false;
        return true;
    }
    u8 get8() {
        if (!need(1)) return 0;
        return *p++;
    }
    u16 get16() {
        if (!need(2)) return 0;
        u16 v = u16(p[0] | (p[1] << 8));
        p += 2;
        return v;
    }
    u32 get32() {
        if (!need(4)) return 0;
        u32 v = u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
        p += 4;
        return v;
    }
    u64 get64() {
        // The two reads are separate declarators and so run in order, low half first. If just four
        // bytes remain, the second read clears ok and the caller must drop the value.
        u64 lo = get32(), hi = get32();
        return lo | (hi << 32);
    }
};

bool parseMessage(const u8* data, size_t len, int depth, message& out);

bool readBool(Reader& r, bool& b) {
    u8 v = r.get8();
    // Accepting just 0 and 1 gives each bool a single encoding.
    if (!r.ok || v > 1) return false;
    b = v == 1;
    return true;
}
bool readAddr6(Reader& r, Addr6& a) {
    if (!r.need(16)) return false;
    memcpy(a.b.data(), r.p, 16);
    r.p += 16;
    return true;
}
template <class S>
bool readBlob(Reader& r, S& s) {
    u32 n = r.get32();
    // The length is checked before anything is allocated, so a claimed 0xffffffff with no bytes
    // behind it fails at once.
    if (!r.ok || !r.need(n)) return false;
    s.assign(r.p, r.p + n);
    r.p += n;
    return true;
}
bool readMsg(Reader& r, int depth, message& m) {
    u32 n = r.get32();
    if (!r.ok || !r.need(n)) return false;
    // The nested parse sees exactly n bytes and must use them up, so it cannot read into the
    // fields that follow. Only then is the outer cursor moved past them.
    if (!parseMessage(r.p, n, depth + 1, m)) return false;
    r.p += n;
    return true;
}

template <class E, class F>
bool readArray(Reader& r, std::vector<E>& v, F elem) {
    u16 n = r.get16();
    if (!r.ok) return false;
    v.clear();
    // The count comes from the input, so the reservation is capped by the bytes left: a count of
    // 65535 with 4 bytes remaining reserves 4 slots. The elements themselves are still checked one
    // by one.
    v.reserve(std::min<size_t>(n, size_t(r.end - r.p)));
    for (u16 i = 0; i < n; i++) {
        E e{};
        if (!elem(e)) return false;
        v.push_back(std::move(e));
    }
    return true;
}

// An array of E, each element read by elem, as the value `out`.
template <class E, class F>
bool readArrayValue(Reader& r, Value& out, F elem) {
    std::vector<E> v;
    if (!readArray(r, v, elem)) return false;
    out = std::move(v);
    return true;
}

// Decodes one value whose typed id has been consumed already. On false, out may hold a partial
// value, as in the u32 and u64 cases, and must be discarded.
bool readValue(Reader& r, u32 code, int depth, Value& out) {
    switch (code) {
        case CODE_BOOL: {
            bool b;
            if (!readBool(r, b)) return false;
            out = b;
            return true;
        }
        case CODE_U32: {
            u32 v = r.get32();
            out = v;
            return r.ok;
        }
        case CODE_U64: {
            u64 v = r.get64();
            out = v;
            return r.ok;
        }
        case CODE_ADDR6: {
            Addr6 a;
            if (!readAddr6(r, a)) return false;
            out = a;
            return true;
        }
        case CODE_STRING: {
            std::string s;
            if (!readBlob(r, s)) return false;
            out = std::move(s);
            return true;
        }
        case CODE_MESSAGE: {
            MsgBox m;
            // Passes the depth of the enclosing message; readMsg adds one. The message array case
            // does the same, so both count towards one limit.
            if (!readMsg(r, depth, m.get())) return false;
            out = std::move(m);
            return true;
        }
        case CODE_RAW: {
            bytes b;
            if (!readBlob(r, b)) return false;
            out = std::move(b);
            return true;
        }
        case CODE_ARRAY + CODE_BOOL: {
            std::vector<bool> v;
            u16 n = r.get16();
            if (!r.ok) return false;
            // A count larger than the bytes left fails at the first missing element, since
            // readBool checks each one.
            for (u16 i = 0; i < n; i++) {
                bool b;
                if (!readBool(r, b)) return false;
                v.push_back(b);
            }
            out = std::move(v);
            return true;
        }
        case CODE_ARRAY + CODE_U32:
            return readArrayValue<u32>(r, out, [&](u32& e) {
                e = r.get32();
                return r.ok;
            });
        case CODE_ARRAY + CODE_U64:
            return readArrayValue<u64>(r, out, [&](u64& e) {
                e = r.get64();
                return r.ok;
            });
        case CODE_ARRAY + CODE_ADDR6:
            return readArrayValue<Addr6>(r, out, [&](Addr6& e) { return readAddr6(r, e); });
        case CODE_ARRAY + CODE_STRING:
            return readArrayValue<std::string>(r, out,
                                               [&](std::string& e) { return readBlob(r, e); });
        case CODE_ARRAY + CODE_MESSAGE:
            return readArrayValue<message>(r, out,
                                           [&](message& e) { return readMsg(r, depth, e); });
        case CODE_ARRAY + CODE_RAW:
            return readArrayValue<bytes>(r, out, [&](bytes& e) { return readBlob(r, e); });
    }
    return false;
}

// depth: number of messages enclosing this one (0 at the top).
bool parseMessage(const u8* data, size_t len, int depth, message& out) {
    out.clear();
    // Bounds the recursion between readMsg and this function. A message at depth MAX_NESTING is
    // still accepted, one deeper is not.
    if (depth > MAX_NESTING) return false;
    if (len < 2 || data[0] != 'M' || data[1] != '2') return false;
    Reader r{data + 2, data + len};
    // There is no field count or end mark, so input cut exactly between two fields still parses as
    // a shorter message. A stray byte fails, because get32 needs four.
    while (r.p < r.end) {
        u32 tid = r.get32();
        // A repeated id is an error, not an overwrite.
        if (!r.ok || !isValidTypedId(tid) || out.hasId(tid)) return false;
        Value v;
        if (!readValue(r, typeCode(tid), depth, v)) return false;
        // The result needs no check: the id was validated above and readValue built the type that
        // its code names.
        out.set(tid, std::move(v));
    }
    return true;
}

}  // namespace

bool message::unflatten(const u8* data, size_t len) {
    if (!data && len) {
        clear();
        return false;
    }
    // Parsing into a local keeps a half-read message out of *this: on failure the caller finds it
    // empty, not partly filled. Null data with length 0 also ends here, refused by the length test
    // before any byte is read.
    message m;
    if (!parseMessage(data, len, 0, m)) {
        clear();
        return false;
    }
    *this = std::move(m);
    return true;
}

std::optional<message> message::parse(const u8* data, size_t len) {
    message m;
    if (!m.unflatten(data, len)) return std::nullopt;
    return m;
}

// ---------------------------------------------------------------- dump

namespace {

// The mask drops the array flag, so u32 and u32[] share a name; field() adds the brackets. The low
// bits must be 0 to 6, the range of the table.
const char* codeName(u32 code) {
    static const char* names[] = {"bool", "u32", "u64", "addr6", "str", "msg", "raw"};
    return names[code & 15];
}

std::string quote(const std::string& s) {
    std::string o = "\"";
    // Iterating as unsigned char keeps bytes from 0x80 up positive, so they print as two hex
    // digits. Escaping control bytes such as newline keeps each string on one line.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c >= 0x20 && c < 0x7f) {
            o += char(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        }
    }
    return o + "\"";
}

std::string hexBytes(const bytes& b) {
    std::string o;
    char t[4];
    for (u8 c : b) {
        snprintf(t, sizeof t, "%02x", c);
        o += t;
    }
    return o;
}

std::string addrText(const Addr6& a) {
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.b.data(), t, sizeof t);
    return t;
}

// Holds references to the output and the prefix, so both must outlive it. With redact set, strings
// and raw bytes shrink to their length, while keys, numbers, bools and addresses still print.
struct Dumper {
    std::string& o;
    const std::string& prefix;
    bool redact;

    std::string u32Text(u32 v) const {
        char t[32];
        snprintf(t, sizeof t, "%u (0x%x)", v, v);
        return t;
    }
    std::string u64Text(u64 v) const {
        char t[48];
        snprintf(t, sizeof t, "%llu (0x%llx)", (unsigned long long)v, (unsigned long long)v);
        return t;
    }
    std::string strText(const std::string& s) const {
        return redact ? "<" + std::to_string(s.size()) + " bytes>" : quote(s);
    }
    std::string rawText(const bytes& b) const {
        // Exactly 64 bytes still print in full; 65 print the length, the first 64 in hex and three
        // dots.
        if (redact || b.size() > 64) {
            std::string t = "<" + std::to_string(b.size()) + " bytes>";
            if (!redact) t += " " + hexBytes(bytes(b.begin(), b.begin() + 64)) + "...";
            return t;
        }
        return b.empty() ? "<0 bytes>" : hexBytes(b);
    }
    void nested(const message& m, std::string head) {
        // Fields arrive with a head ending in " =", which is dropped because nothing follows on
        // that line. Array elements arrive as "[0]" and are left alone.
        if (head.size() >= 2 && head.compare(head.size() - 2, 2, " =") == 0) head.resize(head.size() - 2);
        o += head + (m.empty() ? " {}\n" : "\n");
        // Recurses through the matching public method, so redaction carries down to inner messages
        // while the indent grows by two spaces per level.
        o += redact ? m.dumpRedacted(prefix + "  ") : m.dump(prefix + "  ");
    }

    void field(u32 tid, const Value& v) {
        char k[48];
        u32 code = typeCode(tid);
        snprintf(k, sizeof k, "%06x:%s%s =", keyOf(tid), codeName(code),
                 isArrayCode(code) ? "[]" : "");
        std::string head = prefix + k;
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, bool>) o += head + (x ? " true\n" : " false\n");
                else if constexpr (std::is_same_v<T, u32>) o += head + " " + u32Text(x) + "\n";
                else if constexpr (std::is_same_v<T, u64>) o += head + " " + u64Text(x) + "\n";
                else if constexpr (std::is_same_v<T, Addr6>) o += head + " " + addrText(x) + "\n";
                else if constexpr (std::is_same_v<T, std::string>) o += head + " " + strText(x) + "\n";
                else if constexpr (std::is_same_v<T, bytes>) o += head + " " + rawText(x) + "\n";
                else if constexpr (std::is_same_v<T, MsgBox>) nested(x.get(), head);
                else if constexpr (std::is_same_v<T, std::vector<message>>) {
                    o += head + " [" + std::to_string(x.size()) + "]\n";
                    for (size_t i = 0; i < x.size(); i++)
                        nested(x[i], prefix + "  [" + std::to_string(i) + "]");
                } else {
                    std::string t = head + " [";
                    for (size_t i = 0; i < x.size(); i++) {
                        if (i) t += ", ";
                        using E = std::decay_t<decltype(x[i])>;
                        // Tests the vector type rather than E, since the subscript of vector<bool>
                        // need not decay to bool.
                        if constexpr (std::is_same_v<T, std::vector<bool>>) t += x[i] ? "true" : "false";
                        else if constexpr (std::is_same_v<E, u32>) t += std::to_string(x[i]);
                        else if constexpr (std::is_same_v<E, u64>) t += std::to_string(x[i]);
                        else if constexpr (std::is_same_v<E, Addr6>) t += addrText(x[i]);
                        else if constexpr (std::is_same_v<E, std::string>) t += strText(x[i]);
                        else if constexpr (std::is_same_v<E, bytes>) t += rawText(x[i]);
                    }
                    o += t + "]\n";
                }
            },
            v);
    }
};

}  // namespace

// Lists fields in map order, so the two fields that lead the flat form get no special place here.
std::string message::dump(const std::string& prefix) const {
    std::string o;
    Dumper d{o, prefix, false};
    for (const auto& [tid, v] : fields_) d.field(tid, v);
    return o;
}

std::string message::dumpRedacted(const std::string& prefix) const {
    std::string o;
    Dumper d{o, prefix, true};
    for (const auto& [tid, v] : fields_) d.field(tid, v);
    return o;
}

}  // namespace vo
