// Test support only: never include this from library or program code.
//
// MIB fixtures of the SNMP agent's tests: a table whose rows are kept in
// memory in id order, and a writable text scalar.  Used by the request
// processing unit tests and by the system tests' plug-in (which gets the
// agent's symbols from the program).
#pragma once

#include <map>
#include <string>

#include "mib.h"
#include "vo/bus/ids.h"

namespace vo::test {

struct MibRow : Data {
    vo::u32 id = 0;
    std::string name;
    vo::u32 level = 0;
    vo::u32 fixed = 0;
};

// Rows kept in memory, in id order.
struct MibRows : TableProvider {
    std::map<vo::u32, MibRow> rows;
    int gets = 0;            // getData and getFirst calls
    bool refuseSet = false;  // setData answers false

    VData* from(vo::u32 start, bool inclusive, unsigned count) {
        auto* v = new VData;
        for (auto& [id, r] : rows) {
            if (start != NO_KEY && (id < start || (!inclusive && id == start))) continue;
            if (count && v->size() >= count) break;
            v->push_back(new MibRow(r));
        }
        return v;
    }
    bool setData(Data* d, MapTable*) override {
        if (refuseSet) return false;
        auto* r = static_cast<MibRow*>(d);
        rows[r->id] = *r;
        return true;
    }
    VData* getData(const Key& key, const MapTable*, unsigned count) override {
        ++gets;
        if (count == 0) {
            auto it = rows.find(key.stdKey);
            if (it == rows.end()) return nullptr;
            auto* v = new VData;
            v->push_back(new MibRow(it->second));
            return v;
        }
        return from(key.stdKey, !key.skipFirst, count);
    }
    VData* getFirst(unsigned count, const MapTable*) override {
        ++gets;
        return from(NO_KEY, true, count);
    }
    bool getCountCMD(unsigned& n) override {
        n = unsigned(rows.size());
        return true;
    }
};

// Registers `rows` as the table with entry OID `entry`, indexed by id:
// columns 1 id (read-only when idReadOnly), 2 name, 3 level (Gauge32) and
// 4 fixed (read-only).
inline ColumnarBranch* addMibRowsTable(const OID& entry, MibRows* rows, bool idReadOnly) {
    auto* t = new MapTable(rows);
    t->addIndex(new DataNumPacker<MibRow>(&MibRow::id, 2), vo::OBJ_ID);
    return addColumnarBranch(entry, t)
        ->addLeaf(1, new DataNumPacker<MibRow>(&MibRow::id, 2), idReadOnly)
        ->addLeaf(2, new DataStringPacker<MibRow>(&MibRow::name, 4, 0))
        ->addLeaf(3, new DataNumPacker<MibRow>(&MibRow::level, 0x42))
        ->addLeaf(4, new DataNumPacker<MibRow>(&MibRow::fixed, 2), true);
}

struct MibText : Data {
    std::string text;
};

// A scalar holding one text, which a Set replaces.
struct TextScalar : ScalarProvider {
    std::string value;
    explicit TextScalar(std::string initial) : value(std::move(initial)) {}
    Data* get() override {
        auto* t = new MibText;
        t->text = value;
        return t;
    }
    bool set(Data* d) override {
        value = static_cast<MibText*>(d)->text;
        return true;
    }
};

// A scalar whose value counts its reads (1, 2, ...) in MibRow::id; it
// cannot be set.
struct CountingScalar : ScalarProvider {
    vo::u32 n = 0;
    Data* get() override {
        auto* r = new MibRow;
        r->id = ++n;
        return r;
    }
    bool set(Data*) override { return false; }
};

}  // namespace vo::test
