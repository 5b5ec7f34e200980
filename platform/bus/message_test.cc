/*
 * Exercises messages through their public interface: storing and reading typed fields, flattening,
 * parsing, merging, copying and dumping. Round trips check that sizes and bytes agree, while
 * hand-built payloads pin down the exact layout and the inputs that must be refused. Helpers
 * supply a common sample message and little-endian writers, so that the expected bytes do not come
 * from the encoder under test. Further tests fix the canonical field order and the nesting limit.
 */
#include "vo/bus/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "vo/bus/ids.h"

using namespace vo;

namespace {

// addr(1) is the address that prints as fe80::1, which the Dump test relies on.
Addr6 addr(u8 last) {
    Addr6 a;
    a.b[0] = 0xfe;
    a.b[1] = 0x80;
    a.b[15] = last;
    return a;
}

// Flattens to 46 bytes: 2 for the header, then 14, 10, 8 and 12 for the four fields. Tests that
// need a known non-empty message start from here.
message sample() {
    message m;
    m.vec<u32>(SYS_TO) = {34, 2};
    m.vec<u32>(SYS_FROM) = {7};
    m.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    m.insert<std::string>(5, "eth1");
    return m;
}

// Little-endian helpers for hand-made payloads.
void le32(bytes& b, u32 v) {
    for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
}
void le16(bytes& b, u16 v) {
    b.push_back(u8(v));
    b.push_back(u8(v >> 8));
}
bytes hdr() { return {'M', '2'}; }

}  // namespace

// Every type survives flatten/unflatten, and max_length is exact.
TEST(Message, RoundTripEveryType) {
    message inner;
    inner.insert<u32>(1, 11);
    inner.insert<std::string>(2, "in");
    message deep;
    deep.insert<message>(3, inner);

    struct Case {
        const char* name;
        std::function<void(message&)> fill;
    };
    // The rows favour edge values: a string with a zero byte inside, empty strings, raw values,
    // vectors and messages, the key KEY_MASK, and one key used under three types at once.
    std::vector<Case> cases = {
        {"empty", [](message&) {}},
        {"bool", [](message& m) { m.insert<bool>(1, true); m.insert<bool>(2, false); }},
        {"u32", [](message& m) { m.insert<u32>(1, 0xdeadbeef); m.insert<u32>(KEY_MASK, 0); }},
        {"be32", [](message& m) { m.insert<be32>(1, be32{htonl(0x0a000001)}); }},
        {"u64", [](message& m) { m.insert<u64>(1, 0x0123456789abcdefull); }},
        {"addr6", [](message& m) { m.insert<Addr6>(1, addr(1)); }},
        {"string", [](message& m) { m.insert<std::string>(1, std::string("a\0b", 3)); m.insert<std::string>(2, ""); }},
        {"raw", [](message& m) { m.insert<bytes>(1, bytes{0, 1, 255}); m.insert<bytes>(2, bytes{}); }},
        {"message", [&](message& m) { m.insert<message>(1, inner); m.insert<message>(2, message{}); }},
        {"nested2", [&](message& m) { m.insert<message>(1, deep); }},
        {"bool[]", [](message& m) { m.insert_vector<bool>(1, {true, false, true}); }},
        {"u32[]", [](message& m) { m.insert_vector<u32>(1, {1, 2, 0xffffffff}); m.insert_vector<u32>(2, {}); }},
        {"be32[]", [](message& m) { m.insert_vector<be32>(1, {0x0a000001, 0xc0a80001}); }},
        {"u64[]", [](message& m) { m.insert_vector<u64>(1, {1ull << 40, 0}); }},
        {"addr6[]", [](message& m) { m.insert_vector<Addr6>(1, {addr(1), addr(2)}); }},
        {"string[]", [](message& m) { m.insert_vector<std::string>(1, {"a", "", "ccc"}); }},
        {"message[]", [&](message& m) { m.insert_vector<message>(1, {inner, message{}, deep}); }},
        {"raw[]", [](message& m) { m.insert_vector<bytes>(1, {bytes{1}, bytes{}}); }},
        {"sys", [](message& m) { m = sample(); m.insert<u32>(SYS_FD, 5); m.insert<bool>(SYS_WANTREPLY, true); }},
        {"same key two types", [](message& m) { m.insert<u32>(9, 1); m.insert<std::string>(9, "x"); m.insert_vector<u32>(9, {2}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        message m;
        c.fill(m);
        bytes b = m.flatten();
        // Equality matters here, not just an upper bound, because nested messages are written with
        // max_length() as their length prefix.
        EXPECT_EQ(b.size(), m.max_length());
        message back;
        ASSERT_TRUE(back.unflatten(b));
        EXPECT_EQ(back, m);
        // Flattening the parsed copy again must give the same bytes, which also catches a field
        // that compares equal but encodes differently.
        EXPECT_EQ(back.flatten(), b);
    }
}

// The type is part of a field's identity: reading key 1 as a string does not see the u32 stored
// under key 1, and a missing field gives the supplied default.
TEST(Message, TypedAccessors) {
    message m;
    m.insert<be32>(1, be32{htonl(0x0a000001)});
    EXPECT_EQ(m.get<u32>(1), 0x0a000001u);  // the field keeps the host-order number
    EXPECT_EQ(m.get<be32>(1).s_addr, htonl(0x0a000001));
    EXPECT_EQ(m.get<u32>(2, 77), 77u);
    EXPECT_EQ(m.get<std::string>(1, "def"), "def");  // other type, other field
    // A plain literal without a template argument must land in the string field, as the next lines
    // confirm.
    m.insert(3, "text");
    EXPECT_EQ(m.get<std::string>(3), "text");
    EXPECT_TRUE(m.has<std::string>(3));
    m.remove<std::string>(3);
    EXPECT_FALSE(m.has<std::string>(3));
    // vec() creates the field on first use and then returns the same vector, so the second
    // push_back appends instead of starting over.
    m.vec<u32>(SYS_TO).push_back(5);
    m.vec<u32>(SYS_TO).push_back(6);
    EXPECT_EQ(m.getVector<u32>(SYS_TO), (std::vector<u32>{5, 6}));
    EXPECT_TRUE(m.hasVector<u32>(SYS_TO));
    EXPECT_TRUE(m.getVector<u64>(SYS_TO).empty());
    message inner;
    inner.insert<u32>(1, 2);
    m.insert<message>(4, inner);
    EXPECT_EQ(m.get<message>(4), inner);
}

TEST(Message, SetChecksTheTypeCode) {
    message m;
    EXPECT_TRUE(m.set(u32_id(1), Value(u32(5))));
    EXPECT_FALSE(m.set(u32_id(2), Value(std::string("x"))));
    EXPECT_FALSE(m.set(string_array_id(3), Value(std::vector<u32>{1})));
    // Type code 0 matches the bool value, so the stray bit alone causes the refusal.
    EXPECT_FALSE(m.set(0x01000000 | 4, Value(false)));  // bit 24 set
    EXPECT_FALSE(m.set(typedId(7, 1), Value(false)));    // unknown code
    // The four refused calls must leave nothing behind; just the first field counts.
    EXPECT_EQ(m.size(), 1u);
    // The last alternative checks the far end of the index arithmetic in valueCode: 13 - 7 = 6,
    // the raw code.
    EXPECT_EQ(valueCode(Value(std::vector<bytes>{})), u32(CODE_ARRAY + CODE_RAW));
}

TEST(Message, CanonicalOrderAndEqualBytes) {
    message a = sample();
    message b;
    // Same fields as sample() in another order; neither equality nor the flat bytes may depend on
    // it.
    b.insert<std::string>(5, "eth1");
    b.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    b.vec<u32>(SYS_FROM) = {7};
    b.vec<u32>(SYS_TO) = {34, 2};
    EXPECT_EQ(a, b);
    bytes fa = a.flatten();
    EXPECT_EQ(fa, b.flatten());
    // SYS_TO first, then SYS_FROM, then ascending typed id.
    std::vector<u32> order;
    // Walks the payload field by field without a parser. A message holding one field measures the
    // header plus that field, so subtracting 2 gives the step: 14 for SYS_TO with two elements,
    // which moves p from 2 to 16.
    for (size_t p = 2; p < fa.size();) {
        u32 tid = fa[p] | fa[p + 1] << 8 | fa[p + 2] << 16 | u32(fa[p + 3]) << 24;
        order.push_back(tid);
        message one;
        one.set(tid, *a.find(tid));
        p += one.max_length() - 2;
    }
    // The u32 field precedes the string although its key is larger, since the type code sits above
    // the key in a typed id.
    EXPECT_EQ(order, (std::vector<u32>{u32_array_id(SYS_TO), u32_array_id(SYS_FROM),
                                        u32_id(SYS_COMMAND), string_id(5)}));
    // Exact bytes of a small message.
    message s;
    s.insert<u32>(1, 0x01020304);
    s.insert<bool>(2, true);
    bytes want = hdr();
    // The bool with key 2 comes before the u32 with key 1, again because the type code orders
    // first. The total is 2 + 5 + 8 = 15 bytes.
    le32(want, bool_id(2));
    want.push_back(1);
    le32(want, u32_id(1));
    le32(want, 0x01020304);
    EXPECT_EQ(s.flatten(), want);
}

TEST(Message, NestedEqualityIgnoresInsertionOrder) {
    message i1, i2;
    i1.insert<u32>(1, 1);
    i1.insert<u32>(2, 2);
    i2.insert<u32>(2, 2);
    i2.insert<u32>(1, 1);
    message a, b;
    a.insert<message>(1, i1);
    b.insert<message>(1, i2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.flatten(), b.flatten());
    i2.insert<u32>(3, 3);
    // Inserting under key 1 again replaces the nested message, which now has three fields against
    // two.
    b.insert<message>(1, i2);
    EXPECT_FALSE(a == b);
}

TEST(Message, Merge) {
    message a, b;
    a.insert<u32>(1, 1);
    a.insert<std::string>(2, "old");
    b.insert<std::string>(2, "new");
    b.insert<bool>(3, true);
    a.merge(b);
    EXPECT_EQ(a.get<u32>(1), 1u);
    EXPECT_EQ(a.get<std::string>(2), "new");
    EXPECT_TRUE(a.get<bool>(3));
    // Merging a message into itself must change nothing, hence the three fields below.
    a.merge(a);
    EXPECT_EQ(a.size(), 3u);
}

TEST(Message, MsgBoxIsADeepCopy) {
    message inner;
    inner.insert<u32>(1, 1);
    MsgBox box(inner);
    MsgBox copy = box;
    // Writing through the copy must not reach the original, which is read back as 1 on the next
    // line.
    copy.get().insert<u32>(1, 2);
    EXPECT_EQ(box.get().get<u32>(1), 1u);
    // The move takes the pointer out of copy, so the later get() on it has to allocate a fresh
    // empty message.
    MsgBox moved(std::move(copy));
    EXPECT_EQ(moved.get().get<u32>(1), 2u);
    EXPECT_TRUE(copy.get().empty());  // NOLINT: a moved-from box reads as empty
}

TEST(Message, RejectsMalformedPayloads) {
    // Serves as a control at the end: the same parser that refuses the broken payloads must accept
    // this one.
    bytes good = sample().flatten();
    struct Bad {
        const char* name;
        bytes b;
    };
    std::vector<Bad> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"one byte", {'M'}});
    cases.push_back({"bad magic", {'M', '1'}});
    {
        bytes b = hdr();
        // Code 7 is one past raw, the last scalar code. Four value bytes follow, so the payload is
        // not refused merely for being short.
        le32(b, typedId(7, 1));
        le32(b, 0);
        cases.push_back({"unknown code 7", b});
    }
    {
        bytes b = hdr();
        le32(b, typedId(23, 1));
        le16(b, 0);
        cases.push_back({"unknown code 23", b});
    }
    // These bits lie between the 24-bit key and the type code. The rest of the payload is a
    // complete u32 field, so the extra bit is the sole reason to refuse it.
    for (u32 bit : {24u, 25u, 26u}) {
        bytes b = hdr();
        le32(b, u32_id(1) | (1u << bit));
        le32(b, 0);
        cases.push_back({"bits 24-26", b});
    }
    {
        bytes b = hdr();
        le32(b, bool_id(1));
        b.push_back(2);
        cases.push_back({"bool 2", b});
    }
    {
        bytes b = hdr();
        le32(b, bool_array_id(1));
        le16(b, 1);
        b.push_back(7);
        cases.push_back({"bool array element 7", b});
    }
    {
        // Both fields are well formed on their own; the second is refused because its id has been
        // seen.
        bytes b = hdr();
        le32(b, u32_id(1));
        le32(b, 1);
        le32(b, u32_id(1));
        le32(b, 2);
        cases.push_back({"duplicate id", b});
    }
    {
        bytes b = hdr();
        le32(b, u32_array_id(1));
        // Claims three elements but supplies one, so reading the second must fail.
        le16(b, 3);
        le32(b, 1);
        cases.push_back({"array count beyond the end", b});
    }
    {
        bytes b = hdr();
        le32(b, string_id(1));
        // No bytes follow the length, so this has to fail on the bounds check rather than try to
        // build a 4 GiB string.
        le32(b, 0xffffffff);
        cases.push_back({"huge string length", b});
    }
    {
        // nested message with a byte left over after its own fields
        bytes in = hdr();
        le32(in, bool_id(1));
        in.push_back(1);
        // After its bool the nested message has one byte left, too few for another typed id. The
        // outer length covers that byte, so the fault lies inside the nested message alone.
        in.push_back(0);
        bytes b = hdr();
        le32(b, message_id(1));
        le32(b, u32(in.size()));
        b.insert(b.end(), in.begin(), in.end());
        cases.push_back({"leftover bytes in nested", b});
    }
    {
        bytes in = {'X', 'X'};
        bytes b = hdr();
        le32(b, message_array_id(1));
        le16(b, 1);
        le32(b, u32(in.size()));
        b.insert(b.end(), in.begin(), in.end());
        cases.push_back({"nested bad magic", b});
    }
    // Truncation at every point of a payload holding every field form.
    message all = sample();
    // With these additions the payload grows from 46 to 137 bytes, and the loop below cuts it at
    // each length from 2 up.
    all.insert<u64>(1, 1);
    all.insert<Addr6>(2, addr(3));
    all.insert<bytes>(3, bytes{1, 2});
    message in;
    in.insert<u32>(1, 1);
    all.insert<message>(4, in);
    all.insert_vector<std::string>(6, {"x", "yy"});
    all.insert_vector<u64>(7, {3});
    bytes full = all.flatten();
    // Cuts that end exactly between two top-level fields are well-formed.
    std::set<size_t> boundaries = {2};
    {
        // Follows the order used by flattenTo, the two leading fields and then map order. The
        // initial boundary 2 is the bare header, a valid empty message.
        size_t p = 2;
        for (u32 tid : {u32_array_id(SYS_TO), u32_array_id(SYS_FROM)}) {
            message one;
            one.set(tid, *all.find(tid));
            p += one.max_length() - 2;
            boundaries.insert(p);
        }
        for (const auto& [tid, v] : all) {
            if (tid == u32_array_id(SYS_TO) || tid == u32_array_id(SYS_FROM)) continue;
            message one;
            one.set(tid, v);
            p += one.max_length() - 2;
            boundaries.insert(p);
        }
        // Proves that the computed steps cover the whole payload; a wrong step would put the
        // boundaries in the wrong places.
        ASSERT_EQ(p, full.size());
    }
    // Shorter cuts than the header are covered by the "empty" and "one byte" cases.
    for (size_t n = 2; n < full.size(); n++) {
        message m;
        if (boundaries.count(n)) {
            EXPECT_TRUE(m.unflatten(full.data(), n)) << "cut at field boundary " << n;
        } else {
            EXPECT_FALSE(m.unflatten(full.data(), n)) << "truncated at " << n;
            // A failed parse must not keep the fields it read before the cut.
            EXPECT_TRUE(m.empty());
        }
    }
    for (const auto& c : cases) {
        // Starting from a filled message shows that failure clears the old contents too, not just
        // the new ones.
        message m = sample();
        EXPECT_FALSE(m.unflatten(c.b)) << c.name;
        EXPECT_TRUE(m.empty()) << c.name;
        EXPECT_FALSE(message::parse(c.b.data(), c.b.size()).has_value()) << c.name;
    }
    message ok;
    EXPECT_TRUE(ok.unflatten(good));
}

// Canonical order is a property of the writer, not a demand of the parser: here SYS_TO comes
// second and the bool last.
TEST(Message, AcceptsFieldsInAnyOrder) {
    bytes b = hdr();
    le32(b, u32_id(9));
    le32(b, 9);
    le32(b, u32_array_id(SYS_TO));
    le16(b, 1);
    le32(b, 4);
    le32(b, bool_id(1));
    b.push_back(0);
    message m;
    ASSERT_TRUE(m.unflatten(b));
    EXPECT_EQ(m.get<u32>(9), 9u);
    EXPECT_EQ(m.getVector<u32>(SYS_TO), std::vector<u32>{4});
    // The default is true, so false can come only from the parsed field.
    EXPECT_FALSE(m.get<bool>(1, true));
    EXPECT_NE(m.flatten(), b);  // re-flattened in canonical order
}

TEST(Message, NestingLimit) {
    // Wraps a plain message the given number of times, so the innermost one ends up at depth
    // levels; nest(0) has no nesting at all.
    auto nest = [](int levels) {
        message m;
        m.insert<u32>(1, 1);
        for (int i = 0; i < levels; i++) {
            message outer;
            outer.insert<message>(1, m);
            m = outer;
        }
        return m;
    };
    message m;
    // The limit is inclusive: depth MAX_NESTING passes, and one more wrapper fails.
    EXPECT_TRUE(m.unflatten(nest(MAX_NESTING).flatten()));
    EXPECT_FALSE(m.unflatten(nest(MAX_NESTING + 1).flatten()));
    // The same limit holds inside message arrays.
    message arr;
    // Sitting in an array adds one level, so nest(MAX_NESTING - 1) just reaches the limit and
    // nest(MAX_NESTING) goes past it.
    arr.insert_vector<message>(1, {nest(MAX_NESTING - 1)});
    EXPECT_TRUE(m.unflatten(arr.flatten()));
    arr.insert_vector<message>(1, {nest(MAX_NESTING)});
    EXPECT_FALSE(m.unflatten(arr.flatten()));
}

TEST(Message, Dump) {
    message m;
    m.vec<u32>(SYS_TO) = {34, 2};
    m.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    m.insert<std::string>(4, "se\"cret");
    // These bytes equal the header 'M', '2', yet a raw field must print as plain hex and not be
    // taken for a message.
    m.insert<bytes>(5, bytes{0x4d, 0x32});
    m.insert<bool>(6, true);
    message in;
    in.insert<u64>(1, 7);
    m.insert<message>(7, in);
    m.insert<Addr6>(8, addr(1));
    std::string d = m.dump("> ");
    // Lines come in typed-id order, so scalars run from bool to raw and the array is last although
    // SYS_TO leads the flat form. The quote inside the string is escaped, and the nested message
    // has no " =" after its type.
    EXPECT_EQ(d,
              "> 000006:bool = true\n"
              "> ff0007:u32 = 16646147 (0xfe0003)\n"
              "> 000008:addr6 = fe80::1\n"
              "> 000004:str = \"se\\\"cret\"\n"
              "> 000007:msg\n"
              ">   000001:u64 = 7 (0x7)\n"
              "> 000005:raw = 4d32\n"
              "> ff0001:u32[] = [34, 2]\n");
    // The search for "cret" shows that no part of the string's tail leaks, while its length, 7
    // bytes with the quote counted, still appears.
    std::string r = m.dumpRedacted();
    EXPECT_EQ(r.find("cret"), std::string::npos);
    EXPECT_NE(r.find("000004:str = <7 bytes>"), std::string::npos);
    EXPECT_NE(r.find("000005:raw = <2 bytes>"), std::string::npos);
}
