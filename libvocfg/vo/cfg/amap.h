// AMap: a bus handler for configuration objects keyed by 32-bit ids.
//
// Ids come from the map's allocator over [first, last] (never 0xffffffff).
// Every storable object has one store record: record id = object id,
// contents {OBJ_ID id} + saveTo(record, 0x80000005).
//
// Standard commands served: CMD_GETOBJ, CMD_SETOBJ, CMD_ADDOBJ,
// CMD_REMOVEOBJ, CMD_GETALL (and CMD_GETCOUNT through getCount()).  The
// changing commands need policy bit 0x80 (POLICY_WRITE); reads need none.
// Accepted commands store, call the on* hook, notify (notifiable objects)
// and send an undo record (undoable objects):
//   add    -> {CMD_REMOVEOBJ, OBJ_ID}                "<name> added"
//   set    -> {CMD_SETOBJ, OBJ_ID, old fields}       "<name> changed"
//   remove -> {CMD_ADDOBJ, OBJ_ID, fields}           "<name> removed"
// A command refused by a do* hook changes nothing and replies with the
// hook's message unchanged.  The map's own errors carry an empty text
// (ERR_NO_OBJECT, ERR_EXISTS), except an exhausted id range, answered with
// ERR_FAILED "no free id".
//
// A get-all batch walks ascending ids and ends before the entry that would
// take the flattened entries past 0x4000 bytes (a first entry is always
// sent), or after min(count, 1000) entries (count 0 means 1000);
// OBJ_CONTINUE names the first object not sent.
//
// The daemon's own add(), changed() and remove() store and notify but call
// no hook and send no undo record.
//
// A change from the bus whose store write fails is answered ERR_FAILED
// "store write failed" and changes nothing; one after which the object
// would not fit a reply is answered ERR_FAILED "object too large" (see
// vo/cfg/container.h).  A stored record that does not decode keeps its id
// reserved and stays as it is.
//
// Positions kept across loop passes must be ids, not iterators: an iterator
// dies with its object.  Walk with firstObject()/nextObject(id), which
// find the next object by id even after the current one was removed.
//
// The destructor does NOT flush: with auto-store off, store writes still
// put off at destruction are lost.  Call flushConfig() (or
// setAutoStore(true)) before destroying such a map.
#pragma once

#include <string>

#include "vo/cfg/container.h"
#include "vo/cfg/object.h"

namespace vo {

// The index, allocator, store, lookups (findObject, find, begin, end,
// objects, size), getCount() and setAutoStore() come from MapBase
// (vo/cfg/container.h).
class AMap : public MapBase<AMap, Object> {
public:
    using Base = MapBase<AMap, Object>;
    using Index = Base::Index;
    using AMapIterator = Base::Iterator;

    // An empty path gives a map without store.
    AMap(const std::string& path, u32 first, u32 last);
    ~AMap() override;

    // ---- slots, in order ----
    virtual Object* newObject() = 0;
    virtual void copyObject(Object* dst, Object* src) = 0;
    // Fields of a fresh object written with flags 5.
    virtual message getDefaultCfg();
    virtual message doRestore(Object* obj) = 0;
    virtual message doAdd(Object* obj) = 0;
    virtual message doSet(Object* old, Object* obj) = 0;
    virtual message doRemove(Object* obj) = 0;
    virtual void onAdded(Object* obj) = 0;
    virtual void onChanged(Object* old, Object* obj) = 0;
    // After a removal, before the object is deleted.
    virtual void onRemoved(Object* obj) = 0;
    virtual bool isIdAllocated(u32 id);
    // The next free id, ID_NONE when the range is exhausted.
    virtual u32 allocateId();
    // Reserves id; returns it, or ID_NONE when it is out of range or taken.
    virtual u32 allocateId(u32 id);
    virtual void freeId(u32 id);
    virtual bool useMerge();
    // Restores every record of the store in ascending id order (once,
    // before the loop runs).  A record that doRestore refuses is logged and
    // removed from the store; one whose id cannot be placed (out of range,
    // no id left) is logged and kept.  Restoring writes nothing else.
    virtual void init();

    // ---- bus commands (CMD_GETCOUNT: MapBase::getCount) ----
    message cmdGetObj(const message& req, u32 id) override;
    message cmdSetObj(const message& req, u32 id) override;
    message cmdGetAll(const message& req, u32 startId, u32 count) override;
    message cmdAddObj(const message& req) override;
    message cmdRemoveObj(const message& req, u32 id) override;
    // {OBJ_ID id} + saveTo(flags) (flags unchanged), or {OBJ_ID, OBJ_GONE 1}.
    message getObject(u32 id, u32 flags) override;

    // Rebuilds one object from a record (init, and migrations of records of
    // other stores, which call changed(obj, true) afterwards to write it
    // into this map's store).  A refused record is logged; only a record of
    // this map's own store read by init() is removed.
    void restoreObj(const message& record, u32 id, u32 flags);

    // ---- the daemon's own changes (no hook, no undo) ----
    // Takes ownership of obj.  ID_NONE gets a fresh id, any other id is
    // reserved.  When no id can be had (range exhausted, id out of range,
    // taken or already in the map) the object is deleted, a line is
    // logged and end() is returned.
    // The change stays made when the store write fails (false); the record
    // is written with the next change that reaches the store.
    AMapIterator add(Object* obj, bool store);
    bool changed(Object* obj, bool store);
    bool remove(AMapIterator it);

    // ---- walks in id order ----
    bool empty() const { return index_.empty(); }
    // The object with the smallest id (null when empty).
    Object* firstObject() const;
    // The object with the smallest id greater than `id` (null when none).
    // `id` need not be in the map any more.
    Object* nextObject(u32 id) const;
    // The object with the smallest id not below `id` (null when none).
    Object* objectFrom(u32 id) const;

    // ---- store (false: the write failed) ----
    bool saveObj(Object* obj);
    bool storeObj(Object* obj);
    bool removeObj(u32 id);
    // Writes the dirty set as one transaction; on failure it stays dirty.
    bool flushConfig();

private:
    friend Base;
    bool idTaken(u32 id) { return isIdAllocated(id); }
    bool writesNow() const { return true; }
    bool restoreOne(const message& record, u32 id, u32 flags, bool ownStore);
};

using AMapIterator = AMap::AMapIterator;

}  // namespace vo
