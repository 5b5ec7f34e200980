// Probe objects and handlers shared by the libvocfg unit tests and the
// cfg_testd test daemon.
//
// Probe fields (bare keys):
//   1 u32 num, 2 string name, 3 raw payload,
//   4 string secret (written only in the store form),
//   5 bool storable (drives isStorable), 9 bool undoable,
//   6 string refuse: every hook refuses with ERR_BAD_VALUE and this text,
//   7 u32 old layout value, 8 u32 value: a record without OBJ_VERSION is of
//     the old layout, whose key 7 becomes key 8; saveTo writes OBJ_VERSION 1.
// Hooks append a line to `trace`.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "vo/cfg/typed.h"
#include "vo/bus/error.h"

namespace probe {

using vo::message;
using vo::u32;

template <class Base>
struct Fields : Base {
    u32 num = 0;
    std::string name;
    vo::bytes payload;
    std::string secret;
    bool storable = true;
    bool undoable = true;
    std::string refuse;
    u32 value = 0;
    mutable u32 lastSaveFlags = 0;

    bool isStorable() const override { return storable; }
    bool isUndoable() const override { return Base::isUndoable() && undoable; }
    std::string objName() const override { return "probe"; }
    void saveTo(message& m, u32 flags) const override {
        lastSaveFlags = flags;
        m.insert<u32>(1, num);
        m.insert<std::string>(2, name);
        if (!payload.empty()) m.insert<vo::bytes>(3, payload);
        if (flags & vo::FLAG_STORE) m.insert<std::string>(4, secret);
        if (!storable) m.insert<bool>(5, false);
        if (!undoable) m.insert<bool>(9, false);
        if (!refuse.empty()) m.insert<std::string>(6, refuse);
        m.insert<u32>(8, value);
        m.insert<u32>(vo::OBJ_VERSION, 1);
    }
    void loadFrom(const message& m, u32 flags) override {
        num = m.get<u32>(1, num);
        name = m.get<std::string>(2, name);
        if (m.has<vo::bytes>(3)) payload = m.get<vo::bytes>(3);
        if ((flags & vo::FLAG_STORE) || m.has<std::string>(4))
            secret = m.get<std::string>(4, secret);
        storable = m.get<bool>(5, storable);
        undoable = m.get<bool>(9, undoable);
        refuse = m.get<std::string>(6, refuse);
        if ((flags & vo::FLAG_STORE) && m.get<u32>(vo::OBJ_VERSION, 0) == 0) {
            value = m.get<u32>(7, value);  // old layout
        } else {
            value = m.get<u32>(8, value);
        }
    }
};

using Item = Fields<vo::Object>;
using Entry = Fields<vo::OObject>;

inline std::string idOf(const vo::Object* o) {
    return o ? std::to_string(o->id) : std::string("null");
}

template <class T>
message check(const T* o) {
    if (!o->refuse.empty()) return vo::errorMsg(vo::ERR_BAD_VALUE, o->refuse);
    return {};
}

// The hook trace of the handlers below; off in the test daemon.
struct Trace {
    bool on = true;
    std::vector<std::string> lines;
    void push_back(const std::string& s) {
        if (on) lines.push_back(s);
    }
    std::string& back() { return lines.back(); }
    void clear() { lines.clear(); }
    bool empty() const { return lines.empty(); }
    size_t size() const { return lines.size(); }
    bool operator==(const std::vector<std::string>& v) const { return lines == v; }
    // The answer of a do* hook: records `line`, then refuses as o says.
    template <class T>
    message answer(const std::string& line, const T* o) {
        push_back(line);
        return check(o);
    }
};

inline std::ostream& operator<<(std::ostream& os, const Trace& t) {
    for (auto& l : t.lines) os << "[" << l << "] ";
    return os;
}

class Holder : public vo::TypedHolder<Item> {
public:
    using TypedHolder::TypedHolder;
    Trace trace;
    message apply(Item* old, Item* obj) override {
        return trace.answer(
            "apply " + std::string(old ? "old" : "null") + " " + std::to_string(obj->num), obj);
    }
};

class Map : public vo::TypedMap<Item> {
public:
    using TypedMap::TypedMap;
    Trace trace;
    message doRestore(Item* o) override { return trace.answer("doRestore " + idOf(o), o); }
    message doAdd(Item* o) override { return trace.answer("doAdd " + idOf(o), o); }
    message doSet(Item* old, Item* o) override {
        return trace.answer("doSet " + idOf(old) + " " + idOf(o), o);
    }
    message doRemove(Item* o) override { return trace.answer("doRemove " + idOf(o), o); }
    void onAdded(Item* o) override {
        if (trace.on) trace.push_back("onAdded " + idOf(o) + state(o->id));
    }
    void onChanged(Item* old, Item* o) override { trace.push_back("onChanged " + idOf(o)); }
    void onRemoved(Item* o) override {
        if (trace.on) trace.push_back("onRemoved " + idOf(o) + state(o->id));
    }

    // What the map shows at a hook: in the index, has a record.
    std::string state(u32 id) {
        std::string s = findObject(id) ? " indexed" : " unindexed";
        if (store()) s += store()->has(id) ? " stored" : " unstored";
        return s;
    }
};

class Omap : public vo::TypedOmap<Entry> {
public:
    using TypedOmap::TypedOmap;
    Trace trace;
    message doRestore(Entry* o) override { return trace.answer("doRestore " + idOf(o), o); }
    message doAdd(Entry* o, Entry* before) override {
        return trace.answer("doAdd " + idOf(o) + " " + idOf(before), o);
    }
    message doSet(Entry* old, Entry* o, Entry* next) override {
        return trace.answer("doSet " + idOf(o) + " " + idOf(next), o);
    }
    message doRemove(Entry* o, Entry* next) override {
        return trace.answer("doRemove " + idOf(o) + " " + idOf(next), o);
    }
    message doMove(Entry* o, Entry* oldNext, Entry* before) override {
        return trace.answer("doMove " + idOf(o) + " " + idOf(oldNext) + " " + idOf(before), o);
    }
    void onAdded(Entry* o) override { trace.push_back("onAdded " + idOf(o)); }
    void onChanged(Entry* old, Entry* o) override { trace.push_back("onChanged " + idOf(o)); }
    void onRemoved(Entry* o) override { trace.push_back("onRemoved " + idOf(o)); }
    void onMoved(Entry* o) override { trace.push_back("onMoved " + idOf(o)); }

    // The list in ring order, e.g. "3 1 2".
    std::string order() {
        std::ostringstream os;
        for (vo::OObject* o = getNextObj(nullptr); o; o = getNextObj(o))
            os << (os.tellp() > 0 ? " " : "") << o->id;
        return os.str();
    }
};

}  // namespace probe
