// What the configuration containers (AHolder, AMap, AOmap) share.
//
// Daemons do not use this header directly: they derive from AHolder, AMap,
// AOmap or the typed templates.  It holds
//   - small helpers every container uses alike (namespace vo::container);
//   - GetAllBatch, the batching of get-all replies;
//   - MapBase, the common part of AMap and AOmap: the index of objects by
//     id, the id allocator, the store with its write-back switch, and the
//     steps of the standard commands that both maps run the same way.
//     MapBase calls the map's own slots (newObject, copyObject, allocateId,
//     useMerge, onAdded, onChanged, onRemoved, getDefaultCfg, flushConfig)
//     and its idTaken(id) (whether the map counts an id as allocated)
//     through the derived class, so each map keeps its slots, hook orders
//     and store layout in its own header and source.
//
// Store failures: a change from the bus whose store write fails is answered
// ERR_FAILED "store write failed" and leaves the container as it was
// before the change (no object added or removed, the old fields, no
// notification, no undo record, no on* hook).  The do* hook that accepted
// the change has run by then: a daemon puts a change into effect in its
// on* hooks.  The daemon's own changes (add, changed, remove) stay made
// when their write fails; their ids join the dirty set, and the records are
// written with the next change that reaches the store (or flushConfig()).
//
// Size: a change from the bus after which an object would no longer fit
// a reply (its fields written with flags 5, with the default fields that
// a get may add, plus room for routing) is refused with ERR_FAILED "object
// too large" before any hook runs, so that every get, get-all batch and
// notification of an object can be sent in one frame.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vo/cfg/delta.h"
#include "vo/cfg/object.h"
#include "vo/core/allocator.h"
#include "vo/bus/error.h"
#include "vo/bus/handler.h"
#include "vo/store/store.h"

namespace vo {

namespace container {

// The standard commands that change configuration (CMD_SET, CMD_SETOBJ,
// CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ) need POLICY_WRITE.
void requireWriteBit(policies& p);

// The fields of `fresh` written with flags 5; deletes `fresh`.
message defaultFieldsOf(Object* fresh);

// {OBJ_ID id} + o's fields written with `flags` as they are.
message objectEntry(u32 id, const Object& o, u32 flags);

// Adds the command and object id of an undo record (the inverse command).
void stampUndo(message& undo, u32 cmd, u32 id);

// The answer to a change whose store write failed.
message writeFailed();
// The answer to a change after which the object would not fit a reply.
message tooLarge();

// Room a reply keeps beside an object's entry: the routing fields (paths of
// a few dozen hops), the reply's own fields, the get-all list around it,
// OBJ_CONTINUE and OBJ_NEXT.
constexpr size_t REPLY_ROOM = 512;

// Whether an entry of `entryBytes` (flattened), with `defaultBytes` of
// default fields beside it, fits one reply.
inline bool fitsReply(size_t entryBytes, size_t defaultBytes) {
    return entryBytes + defaultBytes + REPLY_ROOM <= MAX_FRAME;
}

// The store writes of one change as one transaction: opened on the store
// (when there is one) unless a batch of the same handle is open already,
// which the writes then join.
class Batch {
public:
    explicit Batch(Store* store) : store_(store), own_(store && store->begin()) {}
    ~Batch() {
        if (own_) store_->rollback();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Ends the batch: kept (committed) when `ok`, every write having gone
    // through, else dropped.  true when the writes are in the store.
    bool end(bool ok) {
        if (!own_) return ok;
        own_ = false;
        if (!ok) {
            store_->rollback();
            return false;
        }
        return store_->commit();
    }

private:
    Store* store_;
    bool own_;
};

}  // namespace container

// One get-all reply being filled.  The batch ends before the entry that
// would take the flattened entries past 0x4000 bytes (a first entry always
// goes, however large), or once it holds min(count, 1000) entries (count 0
// means 1000).
class GetAllBatch {
public:
    static constexpr size_t MAX_BYTES = 0x4000;
    static constexpr u32 MAX_COUNT = 1000;

    explicit GetAllBatch(u32 count)
        : limit_(count >= 1 && count <= MAX_COUNT ? count : MAX_COUNT) {}
    // Appends the entry, or returns false (and keeps nothing) when it does
    // not fit; the batch is then complete.
    bool add(message&& entry);
    bool full() const { return list_.size() >= limit_; }
    size_t bytes() const { return bytes_; }
    // Moves the entries out into reply's OBJ_LIST.
    void putInto(message& reply);

private:
    u32 limit_;
    size_t bytes_ = 0;
    std::vector<message> list_;
};

// The common part of AMap (Derived = AMap, Obj = Object) and AOmap
// (Derived = AOmap, Obj = OObject).
template <class Derived, class Obj>
class MapBase : public Handler {
public:
    using Index = std::map<u32, Obj*>;
    using Iterator = typename Index::iterator;

    u32 getCount() override { return static_cast<u32>(index_.size()); }

    // ---- lookups ----
    Obj* findObject(u32 id) const {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : it->second;
    }
    Iterator find(u32 id) { return index_.find(id); }
    Iterator begin() { return index_.begin(); }
    Iterator end() { return index_.end(); }
    const Index& objects() const { return index_; }
    size_t size() const { return index_.size(); }

    // ---- store ----
    // Turning auto-store on writes what was put off (flushConfig()).
    void setAutoStore(bool on) {
        autoStore_ = on;
        if (on) self().flushConfig();
    }
    bool autoStore() const { return autoStore_; }
    Store* store() const { return store_.get(); }
    const Allocator& allocator() const { return alloc_; }

protected:
    // An empty path gives a map without store.
    MapBase(const std::string& path, u32 first, u32 last) : alloc_(first, last) {
        container::requireWriteBit(policies_);
        if (!path.empty()) store_ = std::make_unique<Store>(path);
    }

    // Closes the store and deletes every object (the dirty set is not
    // flushed).  Called by the maps' destructors.
    void destroyObjects() {
        store_.reset();
        for (auto& [id, obj] : index_) delete obj;
        index_.clear();
    }

    // The id CMD_ADDOBJ asks for in `id`: ID_NONE gets a fresh one; any other
    // id must be in range, not taken and not in the index, and is reserved.
    // Returns an error reply, or an empty message with the id in `id`.
    message reserveRequestedId(u32& id) {
        if (id == ID_NONE) {
            id = self().allocateId();
            if (id == ID_NONE) return failedMsg("no free id");
            return message();
        }
        if (!alloc_.inRange(id)) return errorMsg(ERR_NO_OBJECT, "");
        if (self().idTaken(id) || index_.count(id)) return errorMsg(ERR_EXISTS, "");
        if (self().allocateId(id) == ID_NONE) return errorMsg(ERR_EXISTS, "");
        return message();
    }

    // The id for the daemon's own add() of an object wanting `wanted`:
    // ID_NONE gets a fresh id; an id in range and not in the index is
    // reserved, or taken as it is when the caller reserved it beforehand.
    // ID_NONE when none can be had, with a line "<who>: add refused: ...".
    u32 idForAdd(u32 wanted, const char* who) {
        u32 id = ID_NONE;
        if (wanted == ID_NONE) {
            id = self().allocateId();
        } else if (!index_.count(wanted) && alloc_.inRange(wanted) && !unreadable_.count(wanted)) {
            id = self().idTaken(wanted) ? wanted : self().allocateId(wanted);
        }
        if (id == ID_NONE) {
            std::cout << who << ": add refused: no free id";
            if (wanted != ID_NONE) std::cout << " (" << wanted << " taken or out of range)";
            std::cout << std::endl;
        }
        return id;
    }

    // The start of the daemon's own add(): obj enters the index under the
    // id idForAdd() gives it.  Without one obj is deleted and end() is
    // returned.
    Iterator enterObject(Obj* obj, const char* who) {
        u32 id = idForAdd(obj->id, who);
        if (id == ID_NONE) {
            delete obj;
            return index_.end();
        }
        obj->id = id;
        return index_.emplace(id, obj).first;
    }

    // ERR_FAILED "object too large" when obj would not fit a reply, else
    // an empty message.
    message checkSize(Obj* obj) {
        if (defaultBytes_ == SIZE_MAX) {
            message d;
            d.insert<message>(OBJ_DEFAULTS, self().getDefaultCfg());
            defaultBytes_ = d.max_length();
        }
        size_t entry = container::objectEntry(obj->id, *obj, FLAGS_DEFAULT).max_length();
        return container::fitsReply(entry, defaultBytes_) ? message() : container::tooLarge();
    }

    // Record `id` could not be written now: it joins the dirty set, to be
    // written with the next change that reaches the store.
    void putOff(u32 id, const char* who) {
        if (!store_) return;
        if (dirty_.insert(id).second)
            std::cout << who << ": record " << id
                      << " not written; it is written again with the next change" << std::endl;
    }

    // With auto-store on the dirty set holds only records whose write
    // failed: after a change that reached the store they are tried again.
    void retryUnsaved() {
        if (store_ && autoStore_ && !dirty_.empty() && self().writesNow()) self().flushConfig();
    }

    // Reserves the ids of records that do not decode, which stay as they
    // are: such an id is never handed out, nor taken by an add.
    void keepUnreadable(const std::vector<u32>& ids) {
        for (u32 id : ids) {
            if (!alloc_.inRange(id) || index_.count(id)) continue;
            if (!self().idTaken(id)) self().allocateId(id);
            unreadable_.insert(id);
        }
    }

    // Loads `in` into obj with `flags`.  With useMerge() the fields are
    // merged into the object's own, and *undo (when given) receives what
    // the merge replaced; otherwise `in` is loaded as it is and *undo (when
    // given) receives every old field (flags 5) of an undoable object.
    void loadFields(Obj* obj, const message& in, u32 flags, message* undo) {
        if (self().useMerge()) {
            message scratch;
            obj->saveTo(scratch, flags);
            merge(scratch, in, undo);
            obj->loadFrom(scratch, flags);
        } else {
            if (undo && obj->isUndoable()) obj->saveTo(*undo, FLAGS_DEFAULT);
            obj->loadFrom(in, flags);
        }
    }

    // CMD_ADDOBJ of `obj`, loaded and holding the reserved id: the size
    // check and `hook(obj)` decide (a refusal frees the id, deletes the
    // object and is the reply); `insert(obj)` puts it in the index (and the
    // map's order), `store(obj)` writes it (false: `takeOut(obj)` undoes the
    // insert and the reply is ERR_FAILED); then finishAdd.
    template <class Hook, class Insert, class StoreNew, class TakeOut>
    message addObject(const message& req, Obj* obj, Hook hook, Insert insert, StoreNew store,
                      TakeOut takeOut) {
        u32 id = obj->id;
        message r = checkSize(obj);
        if (!isError(r)) r = hook(obj);
        if (isError(r)) {
            self().freeId(id);
            delete obj;
            return r;
        }
        insert(obj);
        if (!store(obj)) {
            takeOut(obj);
            self().freeId(id);
            delete obj;
            return container::writeFailed();
        }
        message reply = finishAdd(req, std::move(r), obj, id);
        retryUnsaved();
        return reply;
    }

    // What follows an accepted CMD_ADDOBJ once object `id` is in the index:
    // onAdded, the notification, the undo record {CMD_REMOVEOBJ, OBJ_ID}
    // "<name> added"; returns the hook's reply r with OBJ_ID.
    message finishAdd(const message& req, message r, Obj* obj, u32 id) {
        self().onAdded(obj);
        if (obj->isNotifiable()) notifyChange(id, false, nullptr);
        if (obj->isUndoable()) {
            message undo;
            container::stampUndo(undo, CMD_REMOVEOBJ, id);
            sendUndo(req, undo, obj->objName() + " added");
        }
        r.insert<u32>(OBJ_ID, id);
        return r;
    }

    // CMD_SETOBJ: the fields of req are loaded (merged with useMerge()) into
    // the object, `hook(old, obj)` validates them; a refusal puts the old
    // fields back and is the reply.  When accepted, `storeChange(old, obj)`
    // writes the store, then onChanged, the notification and the undo record
    // {CMD_SETOBJ, OBJ_ID, old fields} "<name> changed".
    //
    // An object that would no longer fit a reply is refused before the
    // hook; when storeChange() returns false (the write failed) the old
    // fields come back too and the answer is ERR_FAILED.
    template <class Hook, class StoreChange>
    message setObject(const message& req, u32 id, Hook hook, StoreChange storeChange) {
        auto it = index_.find(id);
        if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
        Obj* obj = it->second;
        message undo;
        Obj* backup = self().newObject();
        self().copyObject(backup, obj);
        loadFields(obj, req, FLAGS_DEFAULT, &undo);
        message r = checkSize(obj);
        if (!isError(r)) r = hook(backup, obj);
        if (isError(r)) {
            self().copyObject(obj, backup);
            delete backup;
            return r;
        }
        if (!storeChange(backup, obj)) {
            self().copyObject(obj, backup);
            delete backup;
            return container::writeFailed();
        }
        self().onChanged(backup, obj);
        if (obj->isNotifiable()) notifyChange(id, false, nullptr);
        if (obj->isUndoable() && backup->isUndoable()) {
            container::stampUndo(undo, CMD_SETOBJ, id);
            sendUndo(req, undo, obj->objName() + " changed");
        }
        delete backup;
        retryUnsaved();
        return r;
    }

    // CMD_REMOVEOBJ: the undo record {CMD_ADDOBJ, OBJ_ID, fields} of an
    // undoable object is taken first (`undoPlace(undo, obj)` adds what the
    // map needs to put it back, between OBJ_ID and the fields), then
    // `hook(obj)` decides; a refusal is the reply.  When the object is still
    // in the index after the hook, `takeOut(it, obj, storable)` takes it out
    // of the index, the allocator and the store (false: the write failed and
    // the object is still there, answered ERR_FAILED); then onRemoved, the
    // object deleted, the notification and the undo record "<name>
    // removed".  The flags are the object's as they were before its hook
    // ran.
    template <class UndoPlace, class Hook, class TakeOut>
    message removeObject(const message& req, u32 id, UndoPlace undoPlace, Hook hook,
                         TakeOut takeOut) {
        auto it = index_.find(id);
        if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
        Obj* obj = it->second;
        const bool storable = obj->isStorable();
        const bool undoable = obj->isUndoable();
        const bool notifiable = obj->isNotifiable();
        message undo;
        if (undoable) {
            container::stampUndo(undo, CMD_ADDOBJ, id);
            undoPlace(undo, obj);
            obj->saveTo(undo, FLAGS_DEFAULT);
        }
        message r = hook(obj);
        if (isError(r)) return r;
        it = index_.find(id);  // the hook may have changed the index
        if (it == index_.end() || it->second != obj) return r;
        if (!takeOut(it, obj, storable)) return container::writeFailed();
        self().onRemoved(obj);
        std::string name = obj->objName();
        delete obj;
        if (notifiable) notifyChange(id, false, nullptr);
        if (undoable) sendUndo(req, undo, name + " removed");
        retryUnsaved();
        return r;
    }

    // A get-all reply from `o` on, the walk going on with next(o): OBJ_DEFAULTS
    // when asked for (flag bit 29), one batch of entries, and OBJ_CONTINUE
    // naming the first object not sent.
    template <class Next>
    message getAllFrom(const message& req, Obj* o, u32 count, Next next) {
        u32 flags = req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT);
        message reply;
        if (flags & FLAG_DEFAULTS) reply.insert<message>(OBJ_DEFAULTS, self().getDefaultCfg());
        GetAllBatch batch(count);
        for (; o && !batch.full(); o = next(o))
            if (!batch.add(container::objectEntry(o->id, *o, flags & ~FLAG_STORE))) break;
        batch.putInto(reply);
        if (o) reply.insert<u32>(OBJ_CONTINUE, o->id);
        return reply;
    }

    Index index_;
    std::set<u32> dirty_;
    Allocator alloc_;
    std::unique_ptr<Store> store_;
    bool autoStore_ = true;
    std::set<u32> unreadable_;  // ids of stored records that do not decode

private:
    size_t defaultBytes_ = SIZE_MAX;
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace vo
