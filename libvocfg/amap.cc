/*
 * Keeps a map of configuration objects by id, each with a store record under the same id. init
 * restores the records through restoreOne; the commands hand the doAdd, doSet and doRemove hooks
 * and the store steps to shared routines, while add, changed and remove serve the daemon's own
 * changes without asking those hooks. alloc_ tracks the ids in use, index_ the live objects. With
 * auto store off, storeObj and removeObj note the id in dirty_, and flushConfig later settles each
 * one from index_.
 */
#include "vo/cfg/amap.h"

#include <iostream>

#include "vo/cfg/delta.h"
#include "vo/bus/error.h"

namespace vo {

AMap::AMap(const std::string& path, u32 first, u32 last) : Base(path, first, last) {}

AMap::~AMap() {
    // The dirty set is not flushed (see the header).
    destroyObjects();
}

message AMap::getDefaultCfg() { return container::defaultFieldsOf(newObject()); }

bool AMap::isIdAllocated(u32 id) { return alloc_.isAllocated(id); }
u32 AMap::allocateId() { return alloc_.allocate(); }
// Returns the id itself when it could be taken and ID_NONE when not, so callers test one value for
// both forms of allocateId.
u32 AMap::allocateId(u32 id) { return alloc_.allocate(id) ? id : ID_NONE; }
void AMap::freeId(u32 id) { alloc_.free(id); }
bool AMap::useMerge() { return false; }

void AMap::init() {
    if (!store_) return;
    // Every record is read (in ascending id order) before any is restored,
    // so removing a refused record does not disturb the walk.
    size_t total = 0, refused = 0;
    std::vector<u32> unreadable;
    store_->forEach(
        [&](u32 id, const message& record) {
            ++total;
            if (!restoreOne(record, id, FLAGS_STORE, true)) ++refused;
        },
        &unreadable);
    keepUnreadable(unreadable);
    // Said once more in summary when nothing was restored, for example 3 records read and 3
    // refused. An empty store prints nothing.
    if (total > 0 && refused == total)
        std::cout << "AMap: every stored record of " << store_->path() << " was refused; removed "
                  << refused << " record(s)" << std::endl;
}

// The record may come from elsewhere, so this map's store is left alone: a refused record is not
// removed from it and a changed id moves nothing.
void AMap::restoreObj(const message& record, u32 id, u32 flags) {
    restoreOne(record, id, flags, false);
}

// Returns false only when doRestore refused the record.
bool AMap::restoreOne(const message& record, u32 id, u32 flags, bool ownStore) {
    // A taken id gets a fresh one. If record 4 finds 4 in use and receives 9, the object lives as
    // 9 and, for the map's own store, the record is moved from 4 to 9.
    u32 newId = isIdAllocated(id) ? allocateId() : allocateId(id);
    if (newId == ID_NONE) {
        // Out of range, or no fresh id left: the record is kept.
        std::cout << "AMap: load from store error: no id for record " << id << " (" << ERR_FAILED
                  << ")" << std::endl;
        return true;
    }
    Object* obj = newObject();
    // The id is set before loadFrom and doRestore, so both can already use it.
    obj->id = newId;
    obj->loadFrom(record, flags);
    message r = doRestore(obj);
    u32 code = 0;
    std::string text;
    if (isError(r, &code, &text)) {
        std::cout << "AMap: load from store error: " << text << " (" << code << ")" << std::endl;
        // The record read, and only from this map's own store.
        if (ownStore && store_) store_->remove(id);
        // The id was taken above for this object and must be given back, or it would stay in use
        // with no object behind it.
        freeId(newId);
        delete obj;
        return false;
    }
    index_[newId] = obj;
    if (ownStore && store_ && newId != id) {
        // The record's id was taken: the record moves to the object's id
        // (in one transaction, so that it is never in both places nor in
        // none).
        container::Batch b(store_.get());
        // The old record is removed only after the new one is saved. An object that is not
        // storable gets no new record, and the old one just goes.
        bool ok = (!obj->isStorable() || saveObj(obj)) && store_->remove(id);
        if (!b.end(ok))
            std::cout << "AMap: load from store error: record " << id << " not moved to " << newId
                      << " (" << ERR_FAILED << ")" << std::endl;
    }
    onAdded(obj);
    return true;
}

message AMap::cmdAddObj(const message& req) {
    u32 id = req.get<u32>(OBJ_ID, ID_NONE);
    // Comes before the object is made, so a refusal can return with nothing to free.
    message refused = reserveRequestedId(id);
    if (isError(refused)) return refused;
    Object* obj = newObject();
    obj->id = id;
    obj->loadFrom(req, FLAGS_DEFAULT);
    // The four functions ask the doAdd hook, enter the object in the index, store it, and take it
    // out of the index again. An object that is not storable counts as stored.
    return addObject(
        req, obj, [this](Object* o) { return doAdd(o); },
        [this](Object* o) { index_[o->id] = o; },
        [this](Object* o) { return !o->isStorable() || storeObj(o); },
        [this](Object* o) { index_.erase(o->id); });
}

message AMap::cmdSetObj(const message& req, u32 id) {
    return setObject(
        req, id, [this](Object* old, Object* obj) { return doSet(old, obj); },
        [this, id](Object* old, Object* obj) {
            if (obj->isStorable()) return storeObj(obj);
            if (old->isStorable()) return removeObj(id);
            return true;
        });
}

message AMap::cmdRemoveObj(const message& req, u32 id) {
    return removeObject(
        req, id, [](message&, Object*) {}, [this](Object* obj) { return doRemove(obj); },
        [this, id](Iterator it, Object*, bool storable) {
            // The store comes first: if the record cannot be removed, the index entry and the id
            // stay as they were.
            if (storable && !removeObj(id)) return false;
            index_.erase(it);
            freeId(id);
            return true;
        });
}

message AMap::cmdGetObj(const message& req, u32 id) {
    auto it = index_.find(id);
    if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
    // FLAG_STORE is cleared whatever the request asks, so a reply is not made in the store form.
    return container::objectEntry(id, *it->second,
                                  req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE);
}

// startId is included and must exist. With ids 2, 5 and 9, a start at 5 begins with 5, and a start
// at 4 gives ERR_NO_OBJECT.
message AMap::cmdGetAll(const message& req, u32 startId, u32 count) {
    Object* first = firstObject();
    if (startId != ID_NONE) {
        first = findObject(startId);
        if (!first) return errorMsg(ERR_NO_OBJECT, "");
    }
    return getAllFrom(req, first, count, [this](Object* o) { return nextObject(o->id); });
}

// Unlike cmdGetObj, a missing id is no error here: the answer is a message with the id and
// OBJ_GONE.
message AMap::getObject(u32 id, u32 flags) {
    auto it = index_.find(id);
    if (it != index_.end()) return container::objectEntry(id, *it->second, flags);
    message m;
    m.insert<u32>(OBJ_ID, id);
    m.insert<u32>(OBJ_GONE, 1);
    return m;
}

// ---- the daemon's own changes ----

AMapIterator AMap::add(Object* obj, bool store) {
    // An id the caller reserved beforehand is taken as it is.
    auto it = enterObject(obj, "AMap");
    if (it != index_.end()) changed(obj, store);
    return it;
}

// The change in memory stands even if the write fails; the id is then put off. Other unsaved ids
// are retried only when this write went through.
bool AMap::changed(Object* obj, bool store) {
    bool ok = !(store && obj->isStorable()) || storeObj(obj);
    if (!ok) putOff(obj->id, "AMap");
    if (obj->isNotifiable()) notifyChange(obj->id, false, nullptr);
    if (ok) retryUnsaved();
    return ok;
}

// Unlike cmdRemoveObj, a failed store removal does not keep the object; the id is put off instead.
// Object and id are copied out first because erase ends the iterator, and delete comes after
// isNotifiable has been asked.
bool AMap::remove(AMapIterator it) {
    if (it == index_.end()) return true;
    Object* obj = it->second;
    u32 id = it->first;
    bool ok = !obj->isStorable() || removeObj(id);
    if (!ok) putOff(id, "AMap");
    index_.erase(it);
    freeId(id);
    if (obj->isNotifiable()) notifyChange(id, false, nullptr);
    delete obj;
    if (ok) retryUnsaved();
    return ok;
}

// ---- walks ----

Object* AMap::firstObject() const { return index_.empty() ? nullptr : index_.begin()->second; }

// The id itself need not exist, so a walk can go on after its object was removed. With ids 2, 5
// and 9, 3 gives 5, 5 gives 9 and 9 gives null.
Object* AMap::nextObject(u32 id) const {
    auto it = index_.upper_bound(id);
    return it == index_.end() ? nullptr : it->second;
}

// Includes the id itself: with 2, 5 and 9, 5 gives 5 and 6 gives 9.
Object* AMap::objectFrom(u32 id) const {
    auto it = index_.lower_bound(id);
    return it == index_.end() ? nullptr : it->second;
}

// ---- store ----

bool AMap::saveObj(Object* obj) {
    if (!store_) return true;
    message record;
    record.insert<u32>(OBJ_ID, obj->id);
    obj->saveTo(record, FLAGS_STORE);
    return store_->set(obj->id, record);
}

bool AMap::storeObj(Object* obj) {
    if (!store_) return true;
    if (autoStore_) return saveObj(obj);
    dirty_.insert(obj->id);
    return true;
}

// Shares dirty_ with storeObj and notes no kind of change. An id changed and then removed before
// the flush is one entry, which the flush treats as a removal.
bool AMap::removeObj(u32 id) {
    if (!store_) return true;
    if (autoStore_) return store_->remove(id);
    dirty_.insert(id);
    return true;
}

bool AMap::flushConfig() {
    if (!store_ || dirty_.empty()) {
        dirty_.clear();
        return true;
    }
    // One batch covers all ids. The first failure ends the loop and dirty_ is kept whole, so the
    // next flush goes through every id again.
    container::Batch b(store_.get());
    bool ok = true;
    for (u32 id : dirty_) {
        auto it = index_.find(id);
        if (it != index_.end() && it->second->isStorable())
            ok = saveObj(it->second);
        else
            ok = store_->remove(id);
        if (!ok) break;
    }
    // What could not be written stays to be written.
    if (!b.end(ok)) return false;
    dirty_.clear();
    return true;
}

}  // namespace vo
