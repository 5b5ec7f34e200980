/*
 * Keeps objects in a chosen order, findable by id through index_ and linked in order as a ring
 * around the sentinel head_. In the store the order is a chain: a record names the next storable
 * object under OBJ_NEXT, and the head record names the first, so a change of order must rewrite
 * the predecessor's record along with the object's own. Bus commands ask a hook, change the ring
 * and put it back if the store fails. The daemon's own add, move, remove and changed keep their
 * change and put off the writes that failed. init() walks the chain to rebuild the ring and
 * repairs a damaged one.
 */
#include "vo/cfg/aomap.h"

#include <stdlib.h>
#include <string.h>

#include <iostream>

#include "vo/bus/error.h"

namespace vo {

namespace {

constexpr u32 KEY_OLD_LIST = 1;  // u32 array of the list layout's head record

}  // namespace

AOmap::AOmap(const std::string& path, u32 first, u32 last) : Base(path, first, last) {
    head_.id = ID_OMAP_HEAD;
    // An empty ring is the head pointing at itself, so linking and unlinking need no special case
    // for the first or last object.
    head_.prev = head_.next = &head_;
}

AOmap::~AOmap() {
    // From the last object to the first: objects that are not storable are
    // unlinked, and every storable object met after the first unlinking is
    // stored once more.  The dirty set is not flushed.
    bool unlinked = false;
    for (OObject* o = head_.prev; o != &head_;) {
        // Read before unlink(), which clears the object's own pointers.
        OObject* prev = o->prev;
        if (!o->isStorable()) {
            unlink(o);
            unlinked = true;
        } else if (unlinked) {
            storeObj(o);
        }
        o = prev;
    }
    destroyObjects();
}

message AOmap::getDefaultCfg() { return container::defaultFieldsOf(newObject()); }

u32 AOmap::allocateId() { return alloc_.allocate(); }
// Returns the id itself when it could be reserved, or ID_NONE when not.
u32 AOmap::allocateId(u32 id) { return alloc_.allocate(id) ? id : ID_NONE; }
void AOmap::freeId(u32 id) { alloc_.free(id); }
bool AOmap::useMerge() { return false; }
// The position value that means "before the first object". An object can't be restored under this
// id, because init() would confuse it with the marker.
u32 AOmap::frontMarker() { return 0; }

// ---- ring ----

void AOmap::linkBefore(OObject* obj, OObject* before) {
    // Null means the end of the ring, that is, just before the head. In the ring head, A, B,
    // linking X before B sets A.next and B.prev to X; before->prev is overwritten last because the
    // two lines above still read it.
    if (!before) before = &head_;
    obj->next = before;
    obj->prev = before->prev;
    before->prev->next = obj;
    before->prev = obj;
}

void AOmap::unlink(OObject* obj) {
    // Null pointers mark an object that is not in the ring, so a second unlink does nothing.
    if (!obj->prev || !obj->next) return;
    obj->prev->next = obj->next;
    obj->next->prev = obj->prev;
    obj->prev = obj->next = nullptr;
}

// Moves obj and writes the three records whose successor may have changed. In the ring A, B, C,
// moving C before A makes the head name C, C name A and B name none. If the store fails, keep
// decides: true leaves the new order and puts the writes off, false restores the old order. The
// caller must not pass obj itself as before.
bool AOmap::relink(OObject* obj, OObject* before, bool keep) {
    OObject* oldNext = obj->next;
    // Must be found before unlink(), while obj still has its old neighbours.
    OObject* oldPred = findPrevStorable(obj);
    unlink(obj);
    linkBefore(obj, before);
    OObject* newPred = findPrevStorable(obj);
    container::Batch b(store_.get());
    bool ok = storeObj(obj) && storeObj(newPred) && storeObj(oldPred);
    if (b.end(ok)) return true;
    if (keep) {
        for (OObject* o : {obj, newPred, oldPred})
            if (o == &head_ || o->isStorable()) putOff(o->id, "AOmap");
    } else {
        unlink(obj);
        // oldNext may be the head itself, which links the object last, just as null would.
        linkBefore(obj, oldNext);
    }
    return false;
}

OObject* AOmap::getNextObj(OObject* o) const {
    // Null stands for the head, so getNextObj(nullptr) is the first object. The head is never
    // returned; the end of the ring comes back as null.
    const OObject* from = o ? o : &head_;
    OObject* n = from->next;
    return n == &head_ ? nullptr : n;
}

OObject* AOmap::getPrevObj(OObject* o) const {
    const OObject* from = o ? o : &head_;
    OObject* p = from->prev;
    return p == &head_ ? nullptr : p;
}

// Unlike getNextObj, this returns the head and not null when no storable object follows.
OObject* AOmap::findNextStorable(OObject* o) const {
    OObject* n = (o ? o : const_cast<OObject*>(&head_))->next;
    while (n != &head_ && !n->isStorable()) n = n->next;
    return n;
}

// Returns the head when no storable object comes before; storing that result then updates the head
// record, which names the first object.
OObject* AOmap::findPrevStorable(OObject* o) const {
    OObject* p = (o ? o : const_cast<OObject*>(&head_))->prev;
    while (p != &head_ && !p->isStorable()) p = p->prev;
    return p;
}

void AOmap::addNextId(message& m, OObject* o) const {
    // The neighbour in the ring, storable or not, as replies and undo records need it.
    OObject* n = getNextObj(o);
    m.insert<u32>(OBJ_NEXT, n ? n->id : ID_NONE);
}

void AOmap::addNextStorableId(message& m, OObject* o) const {
    // Skips objects that are not storable, since they have no record for the chain to name. With
    // A, B, C and B not storable, a reply for A names B but the record of A names C.
    OObject* n = findNextStorable(o);
    m.insert<u32>(OBJ_NEXT, n == &head_ ? ID_NONE : n->id);
}

// The object a position names: frontMarker() = the first object, ID_NONE =
// the end (null), an id in the index = that object.  *known is false for
// any other value (then null, the end).
OObject* AOmap::resolveTarget(u32 pos, bool* known) {
    *known = true;
    // In an empty map this is null too, and the end is then the same place as the front.
    if (pos == frontMarker()) return getNextObj(nullptr);
    if (pos == ID_NONE) return nullptr;
    auto it = index_.find(pos);
    if (it != index_.end()) return it->second;
    *known = false;
    return nullptr;
}

// ---- store ----

bool AOmap::saveObj(OObject* obj) {
    // A map without a store reports success, so callers can join these calls with && without
    // asking first.
    if (!store_) return true;
    message record;
    record.insert<u32>(OBJ_ID, obj->id);
    // The successor is read from the ring at the time of writing, so obj must already be linked in
    // its final place.
    addNextStorableId(record, obj);
    obj->saveTo(record, FLAGS_STORE);
    return store_->set(obj->id, record);
}

bool AOmap::storeObj(OObject* obj) {
    if (!store_ || !obj) return true;
    // The head is exempt from this test: its record is the start of the chain and is written
    // whatever the objects are.
    if (obj != &head_ && !obj->isStorable()) return true;
    if (writesNow()) return saveObj(obj);
    // Keeps just the id; flushConfig() later writes whatever state the object has by then.
    dirty_.insert(obj->id);
    return true;
}

bool AOmap::dropRecord(u32 id) {
    if (!store_) return true;
    // A record that does not exist counts as removed.
    if (writesNow()) return !store_->has(id) || store_->remove(id);
    dirty_.insert(id);
    return true;
}

bool AOmap::flushConfig() {
    if (!store_ || dirty_.empty()) {
        dirty_.clear();
        return true;
    }
    // One transaction; inside it writes first, removals after, so that no
    // record written names a record already gone.
    container::Batch b(store_.get());
    bool ok = true;
    std::vector<u32> gone;
    for (u32 id : dirty_) {
        if (!ok) break;
        // What happens to an id depends on the state now and not on the change that queued it: a
        // storable object is written, the head is written, and an id without a storable object has
        // its record removed.
        auto it = index_.find(id);
        if (it != index_.end() && it->second->isStorable())
            ok = saveObj(it->second);
        else if (id == ID_OMAP_HEAD)
            ok = saveObj(&head_);
        else
            gone.push_back(id);
    }
    for (u32 id : gone) {
        if (!ok) break;
        ok = store_->remove(id);
    }
    // What could not be written stays to be written.
    if (!b.end(ok)) return false;
    dirty_.clear();
    return true;
}

// ---- loading ----

bool AOmap::takeId(u32 id) { return allocateId(id) != ID_NONE; }

bool AOmap::readRecord(u32 id, message& out) const {
    // While init() runs, its snapshot of the records answers and the store is not asked.
    if (preload_) {
        auto it = preload_->find(id);
        if (it == preload_->end()) return false;
        out = it->second;
        return true;
    }
    return store_ && store_->get(id, out);
}

bool AOmap::hasRecord(u32 id) const {
    if (preload_) return preload_->count(id) != 0;
    return store_ && store_->has(id);
}

u32 AOmap::restoreObj(u32 id) {
    message record;
    if (!readRecord(id, record)) return ID_NONE;  // creates nothing
    // Returned even when the object is not restored, so that the walk in init() can go on past it
    // to the rest of the chain.
    u32 next = record.get<u32>(OBJ_NEXT, ID_NONE);
    if (!takeId(id)) {
        std::cout << "AOmap::init error:id " << id << " out of range or taken" << std::endl;
        return next;
    }
    OObject* obj = newObject();
    obj->id = id;
    loadFields(obj, record, FLAGS_STORE, nullptr);
    message r = doRestore(obj);
    if (isError(r)) {
        std::cout << "AOmap::init error:" << getError(r) << std::endl;
        // Gives back the id reserved by takeId() above, as no object will hold it.
        freeId(id);
        delete obj;
        return next;  // the record stays
    }
    index_[id] = obj;
    // Appends at the end, so the order of the calls becomes the order of the ring. The hook runs
    // once the object can be found both by id and in the ring.
    linkBefore(obj, nullptr);
    onAdded(obj);
    return next;
}

void AOmap::init() {
    if (!store_) return;
    loading_ = true;
    // Snapshot of the whole store, so the walk and the search for unreached records work on the
    // same data. preload_ points at this local variable and must be cleared before it goes.
    std::map<u32, message> records;
    std::vector<u32> unreadable;
    store_->forEach([&](u32 id, const message& r) { records.emplace(id, r); }, &unreadable);
    keepUnreadable(unreadable);
    preload_ = &records;
    message headRec;
    bool hasHead = readRecord(ID_OMAP_HEAD, headRec);
    std::set<u32> visited;
    // Whether an id may be restored: a walk ends at a repeated id, at the
    // head or "none", at the front marker and at an id outside the range.
    auto usable = [&](u32 id) {
        return id != ID_NONE && id != ID_OMAP_HEAD && id != frontMarker() && alloc_.inRange(id) &&
               !visited.count(id);
    };
    bool rewrite = false;
    bool chain = hasHead && headRec.has<u32>(OBJ_NEXT);
    if (chain) {
        u32 id = headRec.get<u32>(OBJ_NEXT);
        while (usable(id) && hasRecord(id)) {
            // Marked before the next step, so a chain 5, 2, 5 stops at the second 5. A sound chain
            // ends with ID_NONE; stopping at another value means damage.
            visited.insert(id);
            id = restoreObj(id);
        }
        if (id != ID_NONE) {
            // A damaged chain: a repeated id, the head, an id out of range
            // or without a record.  It is written again below.
            std::cout << "AOmap::init error:chain broken at " << id << std::endl;
            rewrite = true;
        }
    } else if (hasHead && headRec.hasVector<u32>(KEY_OLD_LIST)) {
        // List layout: the ids in list order under key 1.
        for (u32 id : headRec.getVector<u32>(KEY_OLD_LIST)) {
            if (!usable(id) || !hasRecord(id)) continue;
            visited.insert(id);
            restoreObj(id);
        }
        rewrite = true;
    } else {
        // No usable head: ascending ids (below).
        rewrite = true;
    }
    // Records the walk did not reach (all of them without a usable head)
    // are appended in ascending id order.
    for (const auto& [id, r] : records) {
        // With the chain 1, 2 and an unreached record 7, the ring becomes 1, 2, 7. Record 2 must
        // then name 7, which is why an append leads to a rewrite.
        if (id == ID_OMAP_HEAD || visited.count(id)) continue;
        if (!usable(id)) {
            std::cout << "AOmap::init error:record " << id << " out of range, kept" << std::endl;
            continue;
        }
        visited.insert(id);
        if (chain)
            std::cout << "AOmap::init error:record " << id << " not in the chain, appended"
                      << std::endl;
        // restoreObj() returns the next id and not whether it succeeded, so the size of the index
        // tells if an object was added.
        u32 before = static_cast<u32>(index_.size());
        restoreObj(id);
        if (index_.size() != before) rewrite = true;
    }
    preload_ = nullptr;
    if (rewrite) {
        // Brings the stored successors in line with the ring just built, the head record included.
        for (OObject* o = getNextObj(nullptr); o; o = getNextObj(o)) storeObj(o);
        storeObj(&head_);
    }
    loading_ = false;
    flushConfig();
}

// ---- bus commands ----

message AOmap::cmdAddObj(const message& req) {
    u32 id = req.get<u32>(OBJ_ID, ID_NONE);
    u32 pos = req.get<u32>(OBJ_NEXT, ID_NONE);
    bool known = false;
    // Resolved before an id is reserved, so a bad position has nothing to undo.
    OObject* before = resolveTarget(pos, &known);
    if (!known) return errorMsg(ERR_BAD_POSITION, "");
    message refused = reserveRequestedId(id);
    if (isError(refused)) return refused;
    OObject* obj = newObject();
    loadFields(obj, req, FLAGS_DEFAULT, nullptr);
    // Set after the fields are loaded, so the reserved id stands whatever the request contained.
    obj->id = id;
    return addObject(
        req, obj, [this, before](OObject* o) { return doAdd(o, before); },
        [this, before](OObject* o) {
            linkBefore(o, before);
            index_[o->id] = o;
        },
        [this](OObject* o) {
            // An object that is not storable does not appear in the chain, so no record changes.
            if (!o->isStorable() || !store_) return true;
            // The object's record and its predecessor's, in one transaction.
            container::Batch b(store_.get());
            // Adding 4 between 1 and 2 writes record 4 naming 2 and record 1 naming 4.
            return b.end(storeObj(o) && storeObj(findPrevStorable(o)));
        },
        [this](OObject* o) {
            // Reverses the step that linked and indexed the object.
            unlink(o);
            index_.erase(o->id);
        });
}

message AOmap::cmdSetObj(const message& req, u32 id) {
    return setObject(
        req, id, [this](OObject* old, OObject* obj) { return doSet(old, obj, getNextObj(obj)); },
        [this, id](OObject* old, OObject* obj) {
            // The object keeps its place, so the predecessor's record changes only when
            // storability does. If the object was not storable and still is not, nothing is
            // written.
            bool was = old->isStorable();
            bool is = obj->isStorable();
            container::Batch b(store_.get());
            bool ok = true;
            if (is) {
                // The chain takes it in: its predecessor names it.
                ok = storeObj(obj) && (was || storeObj(findPrevStorable(obj)));
            } else if (was && store_) {
                // It leaves the chain: the predecessor names its successor.
                ok = storeObj(findPrevStorable(obj)) && dropRecord(id);
            }
            return b.end(ok);
        });
}

message AOmap::cmdRemoveObj(const message& req, u32 id) {
    // The undo record names the successor, so replaying it puts the object back in the same place.
    return removeObject(
        req, id, [this](message& undo, OObject* obj) { addNextId(undo, obj); },
        [this](OObject* obj) { return doRemove(obj, getNextObj(obj)); },
        [this, id](Iterator it, OObject* obj, bool storable) {
            // Looked up before unlink() clears obj->prev.
            OObject* pred = storable ? findPrevStorable(obj) : nullptr;
            OObject* oldNext = obj->next;
            unlink(obj);
            // The predecessor (or head) no longer names the object, and its
            // record goes, in one transaction.
            container::Batch b(store_.get());
            if (!b.end((!pred || storeObj(pred)) && dropRecord(id))) {
                // The index entry and the id have not been touched yet, so relinking is enough to
                // restore the old state.
                linkBefore(obj, oldNext);
                return false;
            }
            index_.erase(it);
            freeId(id);
            return true;
        });
}

message AOmap::cmdMoveObj(const message& req, u32 id) {
    auto it = index_.find(id);
    if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
    OObject* obj = it->second;
    bool known = false;
    OObject* before = resolveTarget(req.get<u32>(OBJ_NEXT, ID_NONE), &known);
    if (before == obj) return failedMsg("can not move object before itself");
    OObject* oldNext = getNextObj(obj);
    message r = doMove(obj, oldNext, before);
    if (isError(r)) return r;
    bool undoable = obj->isUndoable();
    message undo;
    if (undoable) {
        container::stampUndo(undo, CMD_MOVEOBJ, id);
        // Built before the move, since it must name the old successor. If 3 moves to the front of
        // 1, 2, 3, the undo holds ID_NONE, the end.
        addNextId(undo, obj);
    }
    if (!relink(obj, before, false)) return container::writeFailed();
    onMoved(obj);
    if (obj->isNotifiable()) notifyChange(id, false, nullptr);
    if (undoable) sendUndo(req, undo, obj->objName() + " moved");
    retryUnsaved();
    return r;
}

message AOmap::cmdGetObj(const message& req, u32 id) {
    auto it = index_.find(id);
    if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
    // The store flag is masked out, so a bus caller doesn't get the store form; getObject() passes
    // the flags on as given.
    message reply = container::objectEntry(id, *it->second,
                                           req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE);
    addNextId(reply, it->second);
    return reply;
}

message AOmap::cmdGetAll(const message& req, u32 startId, u32 count) {
    // ID_NONE starts at the first object. Paging follows the ring and not ascending ids.
    OObject* o = getNextObj(nullptr);
    if (startId != ID_NONE) {
        o = findObject(startId);
        if (!o) return errorMsg(ERR_NO_OBJECT, "");
    }
    return getAllFrom(req, o, count, [this](OObject* cur) { return getNextObj(cur); });
}

message AOmap::getObject(u32 id, u32 flags) {
    auto it = index_.find(id);
    if (it != index_.end()) {
        message m = container::objectEntry(id, *it->second, flags);
        addNextId(m, it->second);
        return m;
    }
    message m;
    m.insert<u32>(OBJ_ID, id);
    m.insert<u32>(OBJ_GONE, 1);
    return m;
}

// ---- the daemon's own changes ----

AOmapIterator AOmap::add(OObject* obj, OObject* before) {
    auto it = enterObject(obj, "AOmap");
    if (it == index_.end()) return it;
    linkBefore(obj, before);
    OObject* pred = findPrevStorable(obj);
    container::Batch b(store_.get());
    bool ok = b.end(storeObj(obj) && storeObj(pred));
    // The object stays in the map although the write failed, unlike in cmdAddObj. If it is not
    // storable, the chain has not changed and nothing needs to be put off.
    if (!ok && obj->isStorable()) {
        putOff(obj->id, "AOmap");
        putOff(pred->id, "AOmap");
    }
    if (obj->isNotifiable()) notifyChange(obj->id, false, nullptr);
    if (ok) retryUnsaved();
    return it;
}

bool AOmap::move(OObject* obj, OObject* before) {
    if (!obj || before == obj) return true;
    // Saves the writes and the notification when the order would not change.
    if (getNextObj(obj) == before) return true;  // already there
    bool ok = relink(obj, before, true);
    if (obj->isNotifiable()) notifyChange(obj->id, false, nullptr);
    if (ok) retryUnsaved();
    return ok;
}

bool AOmap::remove(AOmapIterator it) {
    if (it == index_.end()) return true;
    OObject* obj = it->second;
    // Copied because the iterator and the object are both gone before the function ends.
    u32 id = it->first;
    OObject* pred = findPrevStorable(obj);
    unlink(obj);
    // The predecessor no longer names it, and its record goes, in one
    // transaction.
    container::Batch b(store_.get());
    // The predecessor is rewritten only if its record could have named the object; the object's
    // own record is dropped either way.
    bool ok = b.end((!obj->isStorable() || storeObj(pred)) && dropRecord(id));
    if (!ok) {
        if (obj->isStorable()) putOff(pred->id, "AOmap");
        putOff(id, "AOmap");
    }
    index_.erase(it);
    freeId(id);
    if (obj->isNotifiable()) notifyChange(id, false, nullptr);
    // Comes after the notification check, which still reads the object.
    delete obj;
    if (ok) retryUnsaved();
    return ok;
}

bool AOmap::changed(OObject* obj, bool store) {
    // The order does not change here, so the object's own record is enough. With store false
    // nothing is written and the call counts as successful.
    bool ok = !store || storeObj(obj);
    if (!ok) putOff(obj->id, "AOmap");
    if (obj->isNotifiable()) notifyChange(obj->id, false, nullptr);
    if (ok) retryUnsaved();
    return ok;
}

}  // namespace vo
