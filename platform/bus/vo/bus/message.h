// vo::message: the typed record carried on the bus.
//
// A message maps typed ids to values.  A typed id holds the type code in
// bits 27-31 and the key in the low 24 bits (bits 24-26 are zero); the same
// key under two type codes names two different fields.  The typed accessors
// take the bare key and a C++ type; the generic interface (find/set/erase,
// iteration) takes the whole typed id.
//
// The flattened form ("M2", then typed id and value of each field, every
// integer little-endian) is the bus's wire format: docs/ARCHITECTURE.md,
// "Wire format".  Fields go out in canonical order: SYS_TO, then SYS_FROM,
// then ascending typed id, so equal messages flatten to equal bytes.
// unflatten() accepts any order and refuses every malformed payload.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vo/core/types.h"

namespace vo {

class message;

// Type codes (bits 27-31 of a typed id).
enum : u32 {
    CODE_BOOL = 0,
    CODE_U32 = 1,
    CODE_U64 = 2,
    CODE_ADDR6 = 3,
    CODE_STRING = 4,
    CODE_MESSAGE = 5,
    CODE_RAW = 6,
    CODE_ARRAY = 16,  // added to a scalar code
};

constexpr u32 KEY_MASK = 0x00ffffff;
constexpr u32 typedId(u32 code, u32 key) { return (code << 27) | (key & KEY_MASK); }
constexpr u32 typeCode(u32 tid) { return tid >> 27; }
constexpr u32 keyOf(u32 tid) { return tid & KEY_MASK; }
constexpr bool isArrayCode(u32 code) { return code >= 16 && code <= 22; }
constexpr bool isValidTypedId(u32 tid) {
    return (tid & 0x07000000) == 0 && (typeCode(tid) <= 6 || isArrayCode(typeCode(tid)));
}

constexpr u32 bool_id(u32 k) { return typedId(CODE_BOOL, k); }
constexpr u32 u32_id(u32 k) { return typedId(CODE_U32, k); }
constexpr u32 be32_id(u32 k) { return typedId(CODE_U32, k); }
constexpr u32 u64_id(u32 k) { return typedId(CODE_U64, k); }
constexpr u32 addr6_id(u32 k) { return typedId(CODE_ADDR6, k); }
constexpr u32 string_id(u32 k) { return typedId(CODE_STRING, k); }
constexpr u32 message_id(u32 k) { return typedId(CODE_MESSAGE, k); }
constexpr u32 raw_id(u32 k) { return typedId(CODE_RAW, k); }
constexpr u32 bool_array_id(u32 k) { return typedId(CODE_ARRAY + CODE_BOOL, k); }
constexpr u32 u32_array_id(u32 k) { return typedId(CODE_ARRAY + CODE_U32, k); }
constexpr u32 be32_array_id(u32 k) { return typedId(CODE_ARRAY + CODE_U32, k); }
constexpr u32 u64_array_id(u32 k) { return typedId(CODE_ARRAY + CODE_U64, k); }
constexpr u32 addr6_array_id(u32 k) { return typedId(CODE_ARRAY + CODE_ADDR6, k); }
constexpr u32 string_array_id(u32 k) { return typedId(CODE_ARRAY + CODE_STRING, k); }
constexpr u32 message_array_id(u32 k) { return typedId(CODE_ARRAY + CODE_MESSAGE, k); }
constexpr u32 raw_array_id(u32 k) { return typedId(CODE_ARRAY + CODE_RAW, k); }

// An IPv4 address in network order (s_addr order) for the typed accessors.
// The field itself keeps the host-order number, so get<u32> on the same key
// gives 0x0a000001 for 10.0.0.1.
struct be32 {
    u32 s_addr = 0;  // network order
    friend bool operator==(const be32&, const be32&) = default;
};

// A nested message held by value (deep copy).
class MsgBox {
public:
    MsgBox();
    MsgBox(const message& m);
    MsgBox(message&& m);
    MsgBox(const MsgBox& o);
    MsgBox(MsgBox&&) noexcept;
    MsgBox& operator=(const MsgBox& o);
    MsgBox& operator=(MsgBox&&) noexcept;
    ~MsgBox();
    // A moved-from box reads as an empty message.
    message& get();
    const message& get() const;
    friend bool operator==(const MsgBox& a, const MsgBox& b);

private:
    std::unique_ptr<message> p_;
};

// One field's value; the alternative's index is not the type code, use
// Value::code().
using Value = std::variant<bool, u32, u64, Addr6, std::string, MsgBox, bytes,
                           std::vector<bool>, std::vector<u32>, std::vector<u64>,
                           std::vector<Addr6>, std::vector<std::string>, std::vector<message>,
                           std::vector<bytes>>;

// Type code of a value.
u32 valueCode(const Value& v);

// Maps a C++ type used by the typed accessors to its type code.
template <class T>
struct TypeOf;
template <> struct TypeOf<bool> { static constexpr u32 code = CODE_BOOL; using Stored = bool; };
template <> struct TypeOf<u32> { static constexpr u32 code = CODE_U32; using Stored = u32; };
template <> struct TypeOf<be32> { static constexpr u32 code = CODE_U32; using Stored = u32; };
template <> struct TypeOf<u64> { static constexpr u32 code = CODE_U64; using Stored = u64; };
template <> struct TypeOf<Addr6> { static constexpr u32 code = CODE_ADDR6; using Stored = Addr6; };
template <> struct TypeOf<std::string> { static constexpr u32 code = CODE_STRING; using Stored = std::string; };
template <> struct TypeOf<message> { static constexpr u32 code = CODE_MESSAGE; using Stored = MsgBox; };
template <> struct TypeOf<bytes> { static constexpr u32 code = CODE_RAW; using Stored = bytes; };

namespace detail {
template <class S> struct ArrayOf { using type = std::vector<S>; };
template <> struct ArrayOf<MsgBox> { using type = std::vector<message>; };
}  // namespace detail
// The element vector of an array field of type T (vector<message> for
// message arrays, host-order u32 for be32 arrays).
template <class T>
using ArrayT = typename detail::ArrayOf<typename TypeOf<T>::Stored>::type;

class message {
public:
    using Fields = std::map<u32, Value>;  // typed id -> value

    message() = default;
    message(const message&) = default;
    message(message&&) noexcept = default;
    message& operator=(const message&) = default;
    message& operator=(message&&) noexcept = default;

    // ---- typed accessors (bare key) ----
    // get<T>(key, def): the value, or def when absent.
    // T is one of bool, u32, be32, u64, Addr6, std::string, message, bytes.
    template <class T>
    T get(u32 key, T def = T{}) const;
    // The array of type T, or an empty array when absent.
    template <class T>
    ArrayT<T> getVector(u32 key) const;
    // Reference to the array field, created empty when absent; e.g.
    // m.vec<u32>(SYS_TO).push_back(5).  (For be32 arrays the elements are
    // host-order numbers.)
    template <class T>
    ArrayT<T>& vec(u32 key);
    template <class T>
    void insert(u32 key, T value);
    // const char* goes in as a string.
    void insert(u32 key, const char* s) { insert<std::string>(key, std::string(s)); }
    template <class T>
    void insert_vector(u32 key, ArrayT<T> values);
    template <class T>
    bool has(u32 key) const { return fields_.count(typedId(TypeOf<T>::code, key)) != 0; }
    template <class T>
    bool hasVector(u32 key) const {
        return fields_.count(typedId(CODE_ARRAY + TypeOf<T>::code, key)) != 0;
    }
    template <class T>
    void remove(u32 key) { fields_.erase(typedId(TypeOf<T>::code, key)); }
    template <class T>
    void removeVector(u32 key) { fields_.erase(typedId(CODE_ARRAY + TypeOf<T>::code, key)); }

    // ---- generic interface (whole typed id) ----
    const Value* find(u32 tid) const;
    Value* find(u32 tid);
    bool hasId(u32 tid) const { return fields_.count(tid) != 0; }
    // Sets a field; the value's type code must match the id's (checked:
    // a mismatch or an invalid typed id is logged, refused, and gives false).
    bool set(u32 tid, Value v);
    void erase(u32 tid) { fields_.erase(tid); }
    const Fields& fields() const { return fields_; }
    Fields::const_iterator begin() const { return fields_.begin(); }
    Fields::const_iterator end() const { return fields_.end(); }
    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }

    // Inserts every field of `other`, replacing fields of the same typed id.
    void merge(const message& other);

    // ---- flat form ----
    bytes flatten() const;
    void flattenTo(bytes& out) const;  // appends
    // Exact size of flatten().
    size_t max_length() const;
    // Replaces this message by the payload's content; false (and an empty
    // message) on any malformed payload.
    bool unflatten(const u8* data, size_t len);
    bool unflatten(const bytes& b) { return unflatten(b.data(), b.size()); }
    static std::optional<message> parse(const u8* data, size_t len);

    // Readable dump, one line per field in ascending typed id:
    //   <prefix><key, 6 hex digits>:<type>[ "[]" for arrays] = <value>
    // e.g. "ff0007:u32 = 16646147 (0xfe0003)", "000004:str = \"x\"",
    // "ff0001:u32[] = [34, 2]", "000005:raw = 4d32".  A nested message's
    // fields follow on their own lines, indented by two more spaces (each
    // element of a message array under a "  [i]" line).
    std::string dump(const std::string& prefix = "") const;
    // Same, with string and raw values shown by length only (for traces
    // that must not show passwords or keys).
    std::string dumpRedacted(const std::string& prefix = "") const;

    friend bool operator==(const message& a, const message& b);

private:
    Fields fields_;
};

// Nesting limit of unflatten.
constexpr int MAX_NESTING = 16;
// Largest payload of one bus frame.
constexpr size_t MAX_FRAME = 0xffff;

}  // namespace vo

#include "vo/bus/message_impl.h"
