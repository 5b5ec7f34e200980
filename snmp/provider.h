// Table providers over the bus: rows are the objects of a handler of
// another program, read with CMD_GETALL through the loop's reply cache.
//
//   auto* p = new GetAllProvider({24, 7}, &MyRow::build);
//   auto* t = new MapTable(p);
//   t->addIndex(new DataNumPacker<MyRow>(&MyRow::id, 2), vo::OBJ_ID);
//
// This header is exported to MIB plug-ins.
#pragma once

#include <vector>

#include "mib.h"

// Builds a row from one bus object (null: the object is skipped).
using RowBuilder = Data* (*)(const vo::message& object);

// A std-key table whose rows are the objects of `path`, in id order.
class GetAllProvider : public TableProvider {
public:
    GetAllProvider(std::vector<vo::u32> path, RowBuilder build)
        : path_(std::move(path)), build_(build) {}

    bool setData(Data* row, MapTable* table) override;
    VData* getData(const Key& key, const MapTable* table, unsigned count) override;
    VData* getFirst(unsigned count, const MapTable* table) override;
    bool getCountCMD(unsigned& n) override;

    // Up to `count` rows from object id `start` on (NO_KEY: the first),
    // skipping ids up to and including `skipUpTo` (NO_KEY: none).  Null
    // when the owner fails; *gone when `start` names no object.
    VData* walk(vo::u32 start, unsigned count, vo::u32 skipUpTo, bool* gone);

private:
    std::vector<vo::u32> path_;
    RowBuilder build_;
};
