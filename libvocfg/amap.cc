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
u32 AMap::allocateId(u32 id) { return alloc_.allocate(id) ? id : ID_NONE; }
void AMap::freeId(u32 id) { alloc_.free(id); }
bool AMap::useMerge() { return false; }

void AMap::init() {
    if (!store_) return;
    // Every record is read (in ascending id order) before any is restored,
    // so removing a refused record does not disturb the walk.
    size_t total = 0, refused = 0;
    store_->forEach([&](u32 id, const message& record) {
        ++total;
        if (!restoreOne(record, id, FLAGS_STORE, true)) ++refused;
    });
    if (total > 0 && refused == total)
        std::cout << "AMap: every stored record of " << store_->path() << " was refused; removed "
                  << refused << " record(s)" << std::endl;
}

void AMap::restoreObj(const message& record, u32 id, u32 flags) {
    restoreOne(record, id, flags, false);
}

// Returns false only when doRestore refused the record.
bool AMap::restoreOne(const message& record, u32 id, u32 flags, bool ownStore) {
    u32 newId = isIdAllocated(id) ? allocateId() : allocateId(id);
    if (newId == ID_NONE) {
        // Out of range, or no fresh id left: the record is kept.
        std::cout << "AMap: load from store error: no id for record " << id << " (" << ERR_FAILED
                  << ")" << std::endl;
        return true;
    }
    Object* obj = newObject();
    obj->id = newId;
    obj->loadFrom(record, flags);
    message r = doRestore(obj);
    u32 code = 0;
    std::string text;
    if (isError(r, &code, &text)) {
        std::cout << "AMap: load from store error: " << text << " (" << code << ")" << std::endl;
        // The record read, and only from this map's own store.
        if (ownStore && store_) store_->remove(id);
        freeId(newId);
        delete obj;
        return false;
    }
    index_[newId] = obj;
    if (ownStore && store_ && newId != id) {
        // The record's id was taken: the record moves to the object's id.
        if (obj->isStorable()) saveObj(obj);
        store_->remove(id);
    }
    onAdded(obj);
    return true;
}

message AMap::cmdAddObj(const message& req) {
    u32 id = req.get<u32>(OBJ_ID, ID_NONE);
    message refused = reserveRequestedId(id);
    if (isError(refused)) return refused;
    Object* obj = newObject();
    obj->id = id;
    obj->loadFrom(req, FLAGS_DEFAULT);
    message r = doAdd(obj);
    if (isError(r)) {
        freeId(id);
        delete obj;
        return r;
    }
    index_[id] = obj;
    if (obj->isStorable()) storeObj(obj);
    return finishAdd(req, std::move(r), obj, id);
}

message AMap::cmdSetObj(const message& req, u32 id) {
    return setObject(
        req, id, [this](Object* old, Object* obj) { return doSet(old, obj); },
        [this, id](Object* old, Object* obj) {
            if (obj->isStorable())
                storeObj(obj);
            else if (old->isStorable())
                removeObj(id);
        });
}

message AMap::cmdRemoveObj(const message& req, u32 id) {
    return removeObject(
        req, id, [](message&, Object*) {}, [this](Object* obj) { return doRemove(obj); },
        [this, id](Iterator it, Object*, bool storable) {
            index_.erase(it);
            freeId(id);
            if (storable) removeObj(id);
        });
}

message AMap::cmdGetObj(const message& req, u32 id) {
    auto it = index_.find(id);
    if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
    return container::objectEntry(id, *it->second,
                                  req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE);
}

message AMap::cmdGetAll(const message& req, u32 startId, u32 count) {
    Object* first = firstObject();
    if (startId != ID_NONE) {
        first = findObject(startId);
        if (!first) return errorMsg(ERR_NO_OBJECT, "");
    }
    return getAllFrom(req, first, count, [this](Object* o) { return nextObject(o->id); });
}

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

void AMap::changed(Object* obj, bool store) {
    if (store && obj->isStorable()) storeObj(obj);
    if (obj->isNotifiable()) notifyChange(obj->id, false, nullptr);
}

void AMap::remove(AMapIterator it) {
    if (it == index_.end()) return;
    Object* obj = it->second;
    u32 id = it->first;
    if (obj->isStorable()) removeObj(id);
    index_.erase(it);
    freeId(id);
    if (obj->isNotifiable()) notifyChange(id, false, nullptr);
    delete obj;
}

// ---- walks ----

Object* AMap::firstObject() const { return index_.empty() ? nullptr : index_.begin()->second; }

Object* AMap::nextObject(u32 id) const {
    auto it = index_.upper_bound(id);
    return it == index_.end() ? nullptr : it->second;
}

Object* AMap::objectFrom(u32 id) const {
    auto it = index_.lower_bound(id);
    return it == index_.end() ? nullptr : it->second;
}

// ---- store ----

void AMap::saveObj(Object* obj) {
    if (!store_) return;
    message record;
    record.insert<u32>(OBJ_ID, obj->id);
    obj->saveTo(record, FLAGS_STORE);
    store_->set(obj->id, record);
}

void AMap::storeObj(Object* obj) {
    if (!store_) return;
    if (autoStore_)
        saveObj(obj);
    else
        dirty_.insert(obj->id);
}

void AMap::removeObj(u32 id) {
    if (!store_) return;
    if (autoStore_)
        store_->remove(id);
    else
        dirty_.insert(id);
}

void AMap::flushConfig() {
    if (store_) {
        for (u32 id : dirty_) {
            auto it = index_.find(id);
            if (it != index_.end() && it->second->isStorable())
                saveObj(it->second);
            else
                store_->remove(id);
        }
    }
    dirty_.clear();
}

}  // namespace vo
