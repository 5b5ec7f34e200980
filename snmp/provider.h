// Data providers: how the values of scalars and the rows of tables are
// fetched from the programs that own them, over the bus and through the
// loop's reply cache.
//
//   // A scalar whose row is one object of a holder ([24,2] CMD_GET):
//   addScalarLeaf(OID("1.3.6.1.4.1.99.5"), new DataNumPacker<Sys>(&Sys::up, 0x43),
//                 new GetProvider(&Sys::build, {24, 2}, vo::CMD_GET, vo::CMD_SET, 5));
//
//   // A table of the objects of [24,7], in id order:
//   auto* p = new GetAllProvider(&MyRow::append, {24, 7}, 5);
//   auto* t = new MapTable(p);
//   t->addIndex(new DataNumPacker<MyRow>(&MyRow::id, 2), vo::OBJ_ID);
//
//   // One table over two programs, told apart by the id's top bits:
//   auto* m = new GetAllMultiProvider;
//   m->addSource(&Light::append, {109, 1}, 5, 0x10000);
//   m->addSource(&Kvm::append, {112, 1}, 5, 0x20000);
//
// Providers report no error to the manager themselves: a read gives null or
// a short list, a set or a count failure; the request processing turns that
// into an SNMP status.
//
// This header is exported to MIB plug-ins.
#pragma once

#include <functional>
#include <vector>

#include "mib.h"

// A new row from one bus object, or null.
using GetBuilder = std::function<Data*(const vo::message& object)>;
// Appends zero or more rows for one bus object.
using VoidBuilder = void (*)(const vo::message& object, std::vector<Data*>* rows);
// For one bus object either appends rows and returns null, or appends
// nothing and returns one key-only object: it positions the walk but is no
// row.  Both at once is a programming error (the process stops).
using KeyBuilder = Data* (*)(const vo::message& object, std::vector<Data*>* rows);
// A source that supplies rows itself: called with the key, the number of
// rows wanted and the list for reads (returns the list), with no key, 0 and
// no list but a row for a Set.
using SourceFunction = std::function<VData*(Key* key, unsigned count, VData* rows, Data* row)>;

// Time-out of the providers' uncached exchanges and of the release of an
// unfinished get-all, in ticks (6 s).
constexpr vo::u32 PROVIDER_TIMEOUT_TICKS = 600;

// After a CMD_GETALL reply that carries OBJ_CONTINUE: releases the server's
// unfinished get-all (CMD_STOPGETALL, posted, not waited for).
void abandonGetAll(const vo::message& request, const vo::message& reply);

// ---- scalar providers ----

// The row is the reply to one command (e.g. CMD_GET of a holder); a Set
// sends the row's fields with the set command.
class GetProvider : public ScalarProvider {
public:
    GetProvider(GetBuilder builder, std::vector<vo::u32> path, vo::u32 getCommand,
                vo::u32 setCommand, vo::u32 flags);
    Data* get() override { return getData(); }
    bool set(Data* row) override { return setData(row); }

    // The builder gets the reply, or an empty message for an error reply.
    Data* getData();
    bool setData(Data* row);

    std::vector<vo::u32> path;
    vo::u32 getCommand, setCommand;
    GetBuilder builder;
    vo::u32 flags;
};

// The row of the first object of a handler that the builder takes (one
// object per get-all, the filter field in each request when filterKey is
// not 0).  Cannot be written.
class GetFirstProvider : public ScalarProvider {
public:
    GetFirstProvider(GetBuilder builder, std::vector<vo::u32> path, vo::u32 filterKey = 0,
                     vo::u32 filterValue = 0);
    Data* get() override { return getData(); }
    bool set(Data*) override { return false; }

    Data* getData();
    // The object id of that first object (0xffffffff: none).
    vo::u32 getFirstObjId();

    std::vector<vo::u32> path;
    vo::u32 filterKey, filterValue;
    GetBuilder builder;
    vo::u32 lastId = NO_KEY;
};

// The row count of a table.
struct CountData : Data {
    vo::u32 count = 0;
};

class CountProvider : public ScalarProvider {
public:
    explicit CountProvider(Table* table) : table(table) {}
    // The table's count (0 when counting fails).
    Data* get() override;
    bool set(Data*) override;

    Table* table;
};

// ---- table providers ----

// Rows from the objects of one handler, read with CMD_GETALL.  The walk
// positions every batch itself (after the last object it saw) and never
// follows a server's continuation.
class GetAllProvider : public TableProvider {
public:
    struct Source {
        std::vector<vo::u32> path;
        VoidBuilder voidBuilder = nullptr;
        KeyBuilder keyBuilder = nullptr;
        // Fields of every get-all: OBJ_FLAGS and the module's filter
        // fields (e.g. an interface type).
        vo::message extra;
        // Objects whose id has one of these bits are not listed (they would
        // alias another source's rows in a table over several sources).
        vo::u32 skipMask = 0;
    };

    GetAllProvider() = default;
    GetAllProvider(VoidBuilder builder, std::vector<vo::u32> path, vo::u32 flags) {
        setSource(builder, std::move(path), flags);
    }
    GetAllProvider(KeyBuilder builder, std::vector<vo::u32> path, vo::u32 flags) {
        setSource(builder, std::move(path), flags);
    }
    // Path, one builder and a whole extra message (filters included).
    explicit GetAllProvider(Source s) : source(std::move(s)) {}

    void setSource(VoidBuilder builder, std::vector<vo::u32> path, vo::u32 flags);
    void setSource(KeyBuilder builder, std::vector<vo::u32> path, vo::u32 flags);

    bool setData(Data* row, MapTable* table) override;
    VData* getData(const Key& key, const MapTable* table, unsigned count) override;
    VData* getFirst(unsigned count, const MapTable* table) override;
    bool getCountCMD(unsigned& n) override;

    // The work for one given source, appending to `rows` (a new list when
    // null).  count 0: exactly the row at key; otherwise up to count rows
    // after it.  Null when the key names nothing (a list made here is
    // deleted then; a given one keeps what it held).
    virtual VData* getFirst(unsigned count, const MapTable* table, Source& src, VData* rows);
    virtual VData* getData(const Key& key, const MapTable* table, Source& src, unsigned count,
                           VData* rows);

    Source source;
};

// Rows of several sources, in ascending mask order (equal masks in the
// order added).  A source's rows carry its mask in their id; a position
// is handed to the sources whose mask bits it has, with those bits
// cleared.
class GetAllMultiProvider : public GetAllProvider {
public:
    struct MultiSource {
        Source src;
        vo::u32 idMask = 0;
        SourceFunction function;  // set: the source supplies rows itself
    };

    void addSource(VoidBuilder builder, std::vector<vo::u32> path, vo::u32 flags,
                   vo::u32 idMask);
    void addSource(SourceFunction function, vo::u32 idMask);

    bool setData(Data* row, MapTable* table) override;
    VData* getData(const Key& key, const MapTable* table, unsigned count) override;
    VData* getFirst(unsigned count, const MapTable* table) override;
    bool getCountCMD(unsigned& n) override;
    using GetAllProvider::getData;
    using GetAllProvider::getFirst;

    std::vector<MultiSource> sources;

private:
    void insert(MultiSource s);
};
