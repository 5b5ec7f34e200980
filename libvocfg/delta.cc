// Delta merge, stacking and equality of message fields.
#include "vo/cfg/delta.h"

#include <algorithm>
#include <set>

#include "vo/bus/ids.h"

namespace vo {

namespace {

// The whole typed id with bits 24-26 dropped, or 0 with ok=false when the
// type code is none of the fourteen field types.
bool normalize(u32 uid, u32* tid) {
    u32 code = typeCode(uid);
    // On false *tid stays unwritten, so callers must return before using it.
    if (!(code <= CODE_RAW || isArrayCode(code))) return false;
    *tid = (uid & 0xf8000000u) | (uid & KEY_MASK);
    return true;
}

// Flat bytes are compared so that insertion order does not matter.
bool sameFlat(const message& a, const message& b) { return a.flatten() == b.flatten(); }

// Null when `m` has no such list; the pointer refers into `m` and must not outlive a change to it.
const std::vector<u32>* unsetList(const message& m) {
    const Value* v = m.find(u32_array_id(SYS_UNSET));
    return v ? std::get_if<std::vector<u32>>(v) : nullptr;
}

bool listsUnset(const message& delta, u32 uid) {
    const auto* l = unsetList(delta);
    return l && std::find(l->begin(), l->end(), uid) != l->end();
}

}  // namespace

// Once the indexes match, both sides hold the same alternative, so the std::get calls on `b`
// cannot throw.
bool isEqualValue(const Value& a, const Value& b) {
    if (a.index() != b.index()) return false;
    if (auto* ma = std::get_if<MsgBox>(&a)) return sameFlat(ma->get(), std::get<MsgBox>(b).get());
    if (auto* va = std::get_if<std::vector<message>>(&a)) {
        const auto& vb = std::get<std::vector<message>>(b);
        if (va->size() != vb.size()) return false;
        for (size_t i = 0; i < va->size(); ++i)
            if (!sameFlat((*va)[i], vb[i])) return false;
        return true;
    }
    // Numbers, addresses, strings, raw values and the remaining arrays:
    // whole-value comparison, element by element in order.
    return a == b;
}

// A field absent on both sides is equal, but an id of unknown type is unequal even to itself.
bool isEqual(const message& a, const message& b, u32 uid) {
    u32 tid;
    if (!normalize(uid, &tid)) return false;
    const Value* va = a.find(tid);
    const Value* vb = b.find(tid);
    if (!va && !vb) return true;
    if (!va || !vb) return false;
    return isEqualValue(*va, *vb);
}

// Merges one field and returns whether it changed. A value in `delta` wins over an unset entry for
// the same id. With 5=1 in `cur` and 5=2 in `delta`, `out` gets 5=2 and `undo` gets 5=1; had `cur`
// lacked the field, `undo` would list it under SYS_UNSET instead.
bool merge(const message& cur, const message& delta, message* out, message* undo, u32 uid) {
    u32 tid;
    if (!normalize(uid, &tid)) return false;
    const Value* vc = cur.find(tid);
    const Value* vd = delta.find(tid);
    if (vc && vd) {
        if (isEqualValue(*vc, *vd)) return false;
        // Copy before writing: out may be cur, undo may be delta.
        Value newVal = *vd;
        if (undo) undo->set(tid, *vc);
        out->set(tid, std::move(newVal));
        return true;
    }
    if (vc) {
        if (!listsUnset(delta, uid)) return false;
        if (undo) undo->set(tid, *vc);
        out->erase(tid);
        return true;
    }
    if (vd) {
        Value newVal = *vd;
        out->set(tid, std::move(newVal));
        if (undo) undo->vec<u32>(SYS_UNSET).push_back(uid);
        return true;
    }
    return false;
}

// Folds a later delta into `acc`, so that merging `acc` once equals merging both in turn.
void stack(message* acc, const message& delta, u32 uid) {
    u32 tid;
    if (!normalize(uid, &tid)) return;
    if (const Value* vd = delta.find(tid)) {
        Value v = *vd;
        acc->set(tid, std::move(v));
        // The array stays in place even when this empties it.
        if (Value* l = acc->find(u32_array_id(SYS_UNSET))) {
            if (auto* vec = std::get_if<std::vector<u32>>(l)) {
                auto it = std::find(vec->begin(), vec->end(), uid);
                if (it != vec->end()) vec->erase(it);
            }
        }
        return;
    }
    if (!listsUnset(delta, uid)) return;
    // The earlier value has to go, since merge() would prefer it to the unset entry.
    acc->erase(tid);
    auto& vec = acc->vec<u32>(SYS_UNSET);
    if (std::find(vec.begin(), vec.end(), uid) == vec.end()) vec.push_back(uid);
}

bool merge(message& fields, const message& delta, message* inverse) {
    // Collect first: the merge below may change `fields`, and `delta` is
    // only read.
    std::vector<u32> uids;
    std::set<u32> seen;
    auto consider = [&](u32 uid) {
        u32 key = keyOf(uid);
        // Leaves out the object's id and the bus fields a request carries, such as SYS_COMMAND and
        // SYS_UNSET itself.
        if (key >= 0xff0000 || key == OBJ_ID) return;
        if (seen.insert(uid).second) uids.push_back(uid);
    };
    for (const auto& [tid, v] : delta.fields()) consider(tid);
    if (const auto* l = unsetList(delta))
        for (u32 uid : *l) consider(uid);
    bool changed = false;
    // With `fields` as both input and output, each field is merged in place; `inverse` may be
    // null.
    for (u32 uid : uids)
        if (merge(fields, delta, &fields, inverse, uid)) changed = true;
    return changed;
}

}  // namespace vo
