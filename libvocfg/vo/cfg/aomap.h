// AOmap: a bus handler for an ordered list of configuration objects, where
// the order is configuration too.
//
// The objects stand in a ring in list order; the head (id 0xfffffffe, never
// in the index) is the ring's sentinel.  CMD_ADDOBJ takes the position in
// OBJ_NEXT (frontMarker() = the front, absent or 0xffffffff = the end, an
// object's id = before that object), CMD_MOVEOBJ moves an object before
// OBJ_NEXT (an unknown target means the end), and get replies carry
// OBJ_NEXT = the ring successor.  Get-all walks the ring; its entries
// carry no OBJ_NEXT.
//
// Store layout (chain): every storable object has a record
//   {OBJ_ID id, OBJ_NEXT next storable id or 0xffffffff} + saveTo(0x80000005)
// and the head record 0xfffffffe is {OBJ_ID 0xfffffffe, OBJ_NEXT first
// storable id or 0xffffffff}.  Objects that are not storable stay in the
// ring but are left out of the chain.  init() also reads two older layouts
// and rewrites them as a chain: a head record holding the list as a u32
// array under key 1, or no usable head (records in ascending id order).
//
// Crash safety: the store writes of each change (an add, set, remove or
// move, from the bus or the daemon) are one transaction, so that a crash
// leaves the store with the old or the new order.  Inside it a removal
// rewrites the predecessor (or head) record before it removes the object's
// record.  With auto-store off (or while loading) writes are put off, and
// flushConfig() writes them as one transaction, records before removals.
//
// A change from the bus whose store write fails is answered ERR_FAILED
// "store write failed" and changes nothing (the ring stays as it was); one
// after which the object would not fit a reply is answered ERR_FAILED
// "object too large" (see vo/cfg/container.h).  A stored record that does
// not decode keeps its id reserved and stays as it is.
// Loading never hangs on a damaged chain and never invents an object: the
// walk ends at a repeated id, at 0xfffffffe or 0xffffffff, at frontMarker()
// or at an id outside the range, and at an id without a record; records the
// walk did not reach are appended in ascending id order and the chain is
// rewritten.
//
// Undo records:
//   add    -> {CMD_REMOVEOBJ, OBJ_ID}                    "<name> added"
//   set    -> {CMD_SETOBJ, OBJ_ID, old fields}           "<name> changed"
//   remove -> {CMD_ADDOBJ, OBJ_ID, OBJ_NEXT, fields}     "<name> removed"
//   move   -> {CMD_MOVEOBJ, OBJ_ID, old OBJ_NEXT}        "<name> moved"
// The changing commands need policy bit 0x80 (POLICY_WRITE).
//
// The destructor does NOT flush: with auto-store off, store writes still
// put off at destruction are lost.
//
// Tests kill a writer at any store write (or before the commit of a
// change) from the store's write hook (vo::Store::setWriteHook).
#pragma once

#include <map>
#include <string>

#include "vo/cfg/container.h"
#include "vo/cfg/object.h"

namespace vo {

// The index, allocator, store, lookups (findObject, find, begin, end,
// objects, size), getCount() and setAutoStore() come from MapBase
// (vo/cfg/container.h).
class AOmap : public MapBase<AOmap, OObject> {
public:
    using Base = MapBase<AOmap, OObject>;
    using Index = Base::Index;
    using AOmapIterator = Base::Iterator;

    // An empty path gives a map without store.  The range must leave out
    // 0xfffffffe, 0xffffffff and frontMarker() (daemons pass 1..0xfffffffd).
    AOmap(const std::string& path, u32 first, u32 last);
    ~AOmap() override;

    // ---- slots, in order ----
    virtual OObject* newObject() = 0;
    virtual void copyObject(OObject* dst, OObject* src) = 0;
    virtual message getDefaultCfg();
    virtual message doRestore(OObject* obj) = 0;
    // before: the object it goes in front of, null = the end.
    virtual message doAdd(OObject* obj, OObject* before) = 0;
    // next: the object after it, null for the last.
    virtual message doSet(OObject* old, OObject* obj, OObject* next) = 0;
    virtual message doRemove(OObject* obj, OObject* next) = 0;
    // oldNext: its successor before the move; before: null = to the end.
    virtual message doMove(OObject* obj, OObject* oldNext, OObject* before) = 0;
    virtual void onAdded(OObject* obj) = 0;
    virtual void onChanged(OObject* old, OObject* obj) = 0;
    virtual void onRemoved(OObject* obj) = 0;
    virtual void onMoved(OObject* obj) = 0;
    // The next free id, ID_NONE when the range is exhausted.
    virtual u32 allocateId();
    // Reserves id; returns it, or ID_NONE when it is out of range or taken.
    virtual u32 allocateId(u32 id);
    virtual void freeId(u32 id);
    virtual bool useMerge();
    // The OBJ_NEXT value meaning "before the first object".
    virtual u32 frontMarker();
    virtual void init();

    // ---- bus commands (CMD_GETCOUNT: MapBase::getCount) ----
    message cmdGetObj(const message& req, u32 id) override;
    message cmdSetObj(const message& req, u32 id) override;
    message cmdGetAll(const message& req, u32 startId, u32 count) override;
    message cmdAddObj(const message& req) override;
    message cmdRemoveObj(const message& req, u32 id) override;
    message cmdMoveObj(const message& req, u32 id) override;
    message getObject(u32 id, u32 flags) override;

    // Restores record `id`, appending the object at the end of the ring,
    // and returns the id its OBJ_NEXT names (ID_NONE when absent).  A
    // missing record creates nothing; a refused record stays in the store.
    u32 restoreObj(u32 id);

    // ---- the daemon's own changes (no hook, no undo) ----
    // Takes ownership of obj and inserts it before `before` (null: the
    // end).  When no id can be had the object is deleted, a line is logged
    // and end() is returned.
    // The daemon's changes stay made when their store write fails (false);
    // the records are written with the next change that reaches the store.
    AOmapIterator add(OObject* obj, OObject* before);
    // Moves obj before `before` (null: the end); nothing when already there.
    bool move(OObject* obj, OObject* before);
    bool remove(AOmapIterator it);
    bool changed(OObject* obj, bool store);

    // ---- navigation ----
    // The object after o (the first when o is null); null at the end.
    OObject* getNextObj(OObject* o) const;
    // The object before o (the last when o is null); null at the start.
    OObject* getPrevObj(OObject* o) const;
    // Nearest storable object after/before o; the head when there is none.
    OObject* findNextStorable(OObject* o) const;
    OObject* findPrevStorable(OObject* o) const;
    void addNextId(message& m, OObject* o) const;
    void addNextStorableId(message& m, OObject* o) const;
    OObject* head() { return &head_; }

    // ---- store (false: the write failed) ----
    bool saveObj(OObject* obj);
    bool storeObj(OObject* obj);
    // Writes the dirty set as one transaction; on failure it stays dirty.
    bool flushConfig();

protected:
    OObject head_;
    bool loading_ = false;

private:
    friend Base;
    // There is no isIdAllocated slot: the allocator decides.
    bool idTaken(u32 id) const { return alloc_.isAllocated(id); }
    // Writes are made at once (auto-store on and not loading).
    bool writesNow() const { return store_ && autoStore_ && !loading_; }
    // The records read at the start of init() (null otherwise).
    const std::map<u32, message>* preload_ = nullptr;
    bool readRecord(u32 id, message& out) const;
    bool hasRecord(u32 id) const;
    void linkBefore(OObject* obj, OObject* before);
    void unlink(OObject* obj);
    // Moves obj before `before` (null: the end) and stores the records whose
    // OBJ_NEXT changes, in one transaction: obj, its new and its old
    // storable predecessor.  When the writes fail obj goes back to its
    // place, or (keep) stays moved with the records put off; false.
    bool relink(OObject* obj, OObject* before, bool keep);
    // Removes record id now (auto-store on) or puts it off; callers write
    // the predecessor first.
    bool dropRecord(u32 id);
    OObject* resolveTarget(u32 pos, bool* known);
    bool takeId(u32 id);
};

using AOmapIterator = AOmap::AOmapIterator;

}  // namespace vo
