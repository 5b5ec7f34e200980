#include "vo/cfg/delta.h"

#include <gtest/gtest.h>

#include <functional>

#include "vo/bus/ids.h"

using namespace vo;

namespace {

// One value of each of the fourteen types, and a second, different value.
struct TypeCase {
    const char* name;
    u32 uid;
    Value a, b;
};

message nested(u32 k, u32 v) {
    message m;
    m.insert<u32>(k, v);
    return m;
}

Addr6 addr(u8 last) {
    Addr6 x;
    x.b[15] = last;
    return x;
}

std::vector<TypeCase> typeCases() {
    const u32 k = 0x42;
    return {
        {"bool", bool_id(k), Value(false), Value(true)},
        {"u32", u32_id(k), Value(u32(1)), Value(u32(2))},
        {"u64", u64_id(k), Value(u64(1) << 40), Value((u64(1) << 40) | 1)},
        {"addr6", addr6_id(k), Value(addr(1)), Value(addr(2))},
        {"string", string_id(k), Value(std::string("ab")), Value(std::string("abc"))},
        {"message", message_id(k), Value(MsgBox(nested(1, 1))), Value(MsgBox(nested(1, 2)))},
        {"raw", raw_id(k), Value(bytes{1, 2}), Value(bytes{1, 3})},
        {"bool[]", bool_array_id(k), Value(std::vector<bool>{true, false}),
         Value(std::vector<bool>{false, true})},
        {"u32[]", u32_array_id(k), Value(std::vector<u32>{1, 2}), Value(std::vector<u32>{2, 1})},
        {"u64[]", u64_array_id(k), Value(std::vector<u64>{1, 2}), Value(std::vector<u64>{2, 1})},
        {"addr6[]", addr6_array_id(k), Value(std::vector<Addr6>{addr(1), addr(2)}),
         Value(std::vector<Addr6>{addr(2), addr(1)})},
        {"string[]", string_array_id(k), Value(std::vector<std::string>{"x", "y"}),
         Value(std::vector<std::string>{"y", "x"})},
        {"message[]", message_array_id(k), Value(std::vector<message>{nested(1, 1), nested(2, 2)}),
         Value(std::vector<message>{nested(2, 2), nested(1, 1)})},
        {"raw[]", raw_array_id(k), Value(std::vector<bytes>{{1}, {2}}), Value(std::vector<bytes>{{2}, {1}})},
    };
}

// What the current message and the delta hold of the field.
enum class Cur { Absent, A };
enum class Delta { None, SetA, SetB, Unset, SetBAndUnset };

const char* curName(Cur c) { return c == Cur::Absent ? "absent" : "a"; }
const char* deltaName(Delta d) {
    switch (d) {
    case Delta::None: return "none";
    case Delta::SetA: return "set a";
    case Delta::SetB: return "set b";
    case Delta::Unset: return "unset";
    case Delta::SetBAndUnset: return "set b + unset";
    }
    return "?";
}

message makeCur(const TypeCase& t, Cur c) {
    message m;
    m.insert<u32>(1, 7);  // an unrelated field that must survive
    if (c == Cur::A) m.set(t.uid, t.a);
    return m;
}

message makeDelta(const TypeCase& t, Delta d) {
    message m;
    if (d == Delta::SetA) m.set(t.uid, t.a);
    if (d == Delta::SetB || d == Delta::SetBAndUnset) m.set(t.uid, t.b);
    if (d == Delta::Unset || d == Delta::SetBAndUnset) m.vec<u32>(SYS_UNSET).push_back(t.uid);
    return m;
}

// The property table: for every type and every (current, delta) presence
// case, merge reports exactly the changes, writes the expected result, and
// the undo it builds, merged into the result, restores the original.
TEST(DeltaMerge, PropertyTableOverTypesAndPresence) {
    struct Row {
        Cur cur;
        Delta delta;
        bool changed;
        std::optional<int> result;  // nullopt: absent; 0: a; 1: b
    };
    const std::vector<Row> rows = {
        {Cur::Absent, Delta::None, false, std::nullopt},
        {Cur::Absent, Delta::SetA, true, 0},
        {Cur::Absent, Delta::Unset, false, std::nullopt},
        {Cur::Absent, Delta::SetBAndUnset, true, 1},
        {Cur::A, Delta::None, false, 0},
        {Cur::A, Delta::SetA, false, 0},
        {Cur::A, Delta::SetB, true, 1},
        {Cur::A, Delta::Unset, true, std::nullopt},
        {Cur::A, Delta::SetBAndUnset, true, 1},
    };
    for (const TypeCase& t : typeCases()) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(t.name) + ", cur " + curName(r.cur) + ", delta " + deltaName(r.delta));
            const message cur = makeCur(t, r.cur);
            const message delta = makeDelta(t, r.delta);
            message out = cur;
            message undo;
            EXPECT_EQ(merge(cur, delta, &out, &undo, t.uid), r.changed);
            if (!r.result) {
                EXPECT_EQ(out.find(t.uid), nullptr);
            } else {
                ASSERT_NE(out.find(t.uid), nullptr);
                EXPECT_TRUE(isEqualValue(*out.find(t.uid), *r.result == 0 ? t.a : t.b));
            }
            EXPECT_EQ(out.get<u32>(1), 7u);
            if (!r.changed) {
                EXPECT_TRUE(undo.empty());
            }
            // The undo is a delta that restores the original field.
            message back = out;
            merge(out, undo, &back, nullptr, t.uid);
            EXPECT_TRUE(isEqual(back, cur, t.uid));
            EXPECT_EQ(back, cur);
            // In place (out == cur) gives the same result.
            message inPlace = cur;
            EXPECT_EQ(merge(inPlace, delta, &inPlace, nullptr, t.uid), r.changed);
            EXPECT_EQ(inPlace, out);
        }
    }
}

// Stacking two deltas does what applying them in turn does.
TEST(DeltaStack, StackedDeltaEqualsSequentialMerge) {
    const std::vector<Delta> ds = {Delta::None, Delta::SetA, Delta::SetB, Delta::Unset, Delta::SetBAndUnset};
    for (const TypeCase& t : typeCases()) {
        for (Cur c : {Cur::Absent, Cur::A}) {
            for (Delta d1 : ds) {
                for (Delta d2 : ds) {
                    SCOPED_TRACE(std::string(t.name) + ", cur " + curName(c) + ", " + deltaName(d1) +
                                 " then " + deltaName(d2));
                    message seq = makeCur(t, c);
                    merge(seq, makeDelta(t, d1), &seq, nullptr, t.uid);
                    merge(seq, makeDelta(t, d2), &seq, nullptr, t.uid);
                    message acc = makeDelta(t, d1);
                    stack(&acc, makeDelta(t, d2), t.uid);
                    message once = makeCur(t, c);
                    merge(once, acc, &once, nullptr, t.uid);
                    EXPECT_TRUE(isEqual(once, seq, t.uid));
                }
            }
        }
    }
}

TEST(DeltaEqual, PresenceAndOrder) {
    message a, b;
    EXPECT_TRUE(isEqual(a, b, u32_id(5)));
    a.insert<u32>(5, 1);
    EXPECT_FALSE(isEqual(a, b, u32_id(5)));
    EXPECT_FALSE(isEqual(b, a, u32_id(5)));
    b.insert<u32>(5, 1);
    EXPECT_TRUE(isEqual(a, b, u32_id(5)));
    // Same key, other type: a different field.
    EXPECT_TRUE(isEqual(a, b, string_id(5)));

    // Nested messages compare by their flat bytes, whatever the insertion order.
    message n1, n2;
    n1.insert<u32>(1, 1);
    n1.insert<std::string>(2, "x");
    n2.insert<std::string>(2, "x");
    n2.insert<u32>(1, 1);
    message x, y;
    x.insert<message>(9, n1);
    y.insert<message>(9, n2);
    EXPECT_TRUE(isEqual(x, y, message_id(9)));

    // Arrays: order matters, and merge replaces the whole array.
    message p, q;
    p.insert_vector<u32>(3, {1, 2, 3});
    q.insert_vector<u32>(3, {3, 2, 1});
    EXPECT_FALSE(isEqual(p, q, u32_array_id(3)));
    message undo;
    EXPECT_TRUE(merge(p, q, &p, &undo, u32_array_id(3)));
    EXPECT_EQ(p.getVector<u32>(3), (std::vector<u32>{3, 2, 1}));
    EXPECT_EQ(undo.getVector<u32>(3), (std::vector<u32>{1, 2, 3}));
}

TEST(DeltaMerge, EdgeCases) {
    // Equal values: false, undo untouched.
    {
        message cur, delta, undo;
        cur.insert<u32>(5, 1);
        delta.insert<u32>(5, 1);
        undo.insert<u32>(99, 9);
        message before = undo;
        EXPECT_FALSE(merge(cur, delta, &cur, &undo, u32_id(5)));
        EXPECT_EQ(undo, before);
    }
    // The same add twice with one undo: the typed id is listed once; two
    // fields each append once (no duplicate test within one call chain).
    {
        message cur, delta, undo;
        delta.insert<u32>(5, 1);
        delta.insert<std::string>(6, "s");
        EXPECT_TRUE(merge(cur, delta, &cur, &undo, u32_id(5)));
        EXPECT_FALSE(merge(cur, delta, &cur, &undo, u32_id(5)));
        EXPECT_TRUE(merge(cur, delta, &cur, &undo, string_id(6)));
        EXPECT_EQ(undo.getVector<u32>(SYS_UNSET), (std::vector<u32>{u32_id(5), string_id(6)}));
    }
    // Unset of an absent field: false, out and undo unchanged.
    {
        message cur, delta, undo;
        cur.insert<u32>(1, 1);
        delta.vec<u32>(SYS_UNSET).push_back(u32_id(5));
        message out = cur;
        EXPECT_FALSE(merge(cur, delta, &out, &undo, u32_id(5)));
        EXPECT_EQ(out, cur);
        EXPECT_TRUE(undo.empty());
    }
    // SYS_UNSET entries are whole typed ids: unsetting string 5 leaves u32 5.
    {
        message cur, delta;
        cur.insert<u32>(5, 1);
        delta.vec<u32>(SYS_UNSET).push_back(string_id(5));
        EXPECT_FALSE(merge(cur, delta, &cur, nullptr, u32_id(5)));
        EXPECT_TRUE(cur.has<u32>(5));
    }
}

TEST(DeltaStack, EdgeCases) {
    // A later clear of a field set earlier: gone, listed exactly once even
    // when stacked twice.
    {
        message acc, clear;
        acc.insert<u32>(5, 1);
        clear.vec<u32>(SYS_UNSET).push_back(u32_id(5));
        stack(&acc, clear, u32_id(5));
        stack(&acc, clear, u32_id(5));
        EXPECT_FALSE(acc.has<u32>(5));
        EXPECT_EQ(acc.getVector<u32>(SYS_UNSET), (std::vector<u32>{u32_id(5)}));
    }
    // A later set of a field cleared earlier: the value, the entry gone, the
    // emptied array still present.
    {
        message acc, set;
        acc.vec<u32>(SYS_UNSET).push_back(u32_id(5));
        set.insert<u32>(5, 3);
        stack(&acc, set, u32_id(5));
        EXPECT_EQ(acc.get<u32>(5), 3u);
        EXPECT_TRUE(acc.hasVector<u32>(SYS_UNSET));
        EXPECT_TRUE(acc.getVector<u32>(SYS_UNSET).empty());
    }
    // Neither set nor cleared: unchanged.
    {
        message acc, other;
        acc.insert<u32>(5, 1);
        other.insert<u32>(6, 1);
        message before = acc;
        stack(&acc, other, u32_id(5));
        EXPECT_EQ(acc, before);
    }
}

TEST(DeltaMerge, TypeCodesOutsideTheFourteenNameNothing) {
    for (u32 code : {7u, 8u, 15u, 23u, 31u}) {
        const u32 uid = (code << 27) | 5;
        SCOPED_TRACE(code);
        message a, b;
        a.insert<u32>(5, 1);
        b.vec<u32>(SYS_UNSET).push_back(uid);
        EXPECT_FALSE(isEqual(a, a, uid));
        message out = a, undo;
        EXPECT_FALSE(merge(a, b, &out, &undo, uid));
        EXPECT_EQ(out, a);
        EXPECT_TRUE(undo.empty());
        message acc = b;
        stack(&acc, b, uid);
        EXPECT_EQ(acc, b);
    }
}

TEST(DeltaMerge, WholeDeltaLeavesItsInverse) {
    message fields;
    fields.insert<u32>(1, 1);
    fields.insert<std::string>(2, "old");
    fields.insert<bool>(3, true);
    message delta;
    delta.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
    delta.insert<u32>(OBJ_ID, 4);
    delta.insert_vector<u32>(SYS_FROM, {12});
    delta.insert<std::string>(2, "new");
    delta.insert<u32>(7, 70);
    delta.vec<u32>(SYS_UNSET).push_back(bool_id(3));
    const message orig = fields;
    message inverse;
    EXPECT_TRUE(merge(fields, delta, &inverse));
    EXPECT_EQ(fields.get<std::string>(2), "new");
    EXPECT_EQ(fields.get<u32>(7), 70u);
    EXPECT_FALSE(fields.has<bool>(3));
    // The bus fields of a request are not applied.
    EXPECT_FALSE(fields.has<u32>(SYS_COMMAND));
    EXPECT_FALSE(fields.has<u32>(OBJ_ID));
    EXPECT_FALSE(fields.hasVector<u32>(SYS_FROM));
    // The inverse restores the original.
    EXPECT_TRUE(merge(fields, inverse, nullptr));
    EXPECT_EQ(fields, orig);
    // Nothing to change: false.
    message none;
    none.insert<u32>(1, 1);
    EXPECT_FALSE(merge(fields, none, nullptr));
}

}  // namespace
