#include "libvocfg/amap.h"

#include <iostream>

#include "libvocfg/delta.h"
#include "vo/error.h"

namespace vo {

// ---- GetAllBatch ----

bool GetAllBatch::add(message&& entry) {
    size_t len = entry.max_length();
    if (!list_.empty() && bytes_ + len > MAX_BYTES) return false;
    bytes_ += len;
    list_.push_back(std::move(entry));
    return true;
}

void GetAllBatch::putInto(message& reply) {
    reply.insert_vector<message>(OBJ_LIST, std::move(list_));
    list_.clear();
}

// ---- AMap ----

AMap::AMap(const std::string& path, u32 first, u32 last) : alloc_(first, last) {
    for (u32 cmd : {CMD_SET, CMD_SETOBJ, CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ})
        policies_.add_policy(cmd, POLICY_WRITE);
    if (!path.empty()) store_ = std::make_unique<Store>(path);
}

AMap::~AMap() {
    // The dirty set is not flushed (see the header).
    store_.reset();
    for (auto& [id, obj] : index_) delete obj;
    index_.clear();
}

message AMap::getDefaultCfg() {
    Object* fresh = newObject();
    message m;
    fresh->saveTo(m, FLAGS_DEFAULT);
    delete fresh;
    return m;
}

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
    if (id == ID_NONE) {
        id = allocateId();
        if (id == ID_NONE) return failedMsg("no free id");
    } else {
        if (!alloc_.inRange(id)) return errorMsg(ERR_NO_OBJECT, "");
        if (isIdAllocated(id) || index_.count(id)) return errorMsg(ERR_EXISTS, "");
        if (allocateId(id) == ID_NONE) return errorMsg(ERR_EXISTS, "");
    }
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
    onAdded(obj);
    if (obj->isNotifiable()) notifyChange(id, false, nullptr);
    if (obj->isUndoable()) {
        message undo;
        undo.insert<u32>(SYS_COMMAND, CMD_REMOVEOBJ);
        undo.insert<u32>(OBJ_ID, id);
        sendUndo(req, undo, obj->objName() + " added");
    }
    r.insert<u32>(OBJ_ID, id);
    return r;
}

message AMap::cmdSetObj(const message& req, u32 id) {
    auto it = index_.find(id);
    if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
    Object* obj = it->second;
    message undo;
    Object* backup = newObject();
    copyObject(backup, obj);
    if (useMerge()) {
        message scratch;
        obj->saveTo(scratch, FLAGS_DEFAULT);
        merge(scratch, req, &undo);
        obj->loadFrom(scratch, FLAGS_DEFAULT);
    } else {
        if (obj->isUndoable()) obj->saveTo(undo, FLAGS_DEFAULT);
        obj->loadFrom(req, FLAGS_DEFAULT);
    }
    message r = doSet(backup, obj);
    if (isError(r)) {
        copyObject(obj, backup);
        delete backup;
        return r;
    }
    if (obj->isStorable())
        storeObj(obj);
    else if (backup->isStorable())
        removeObj(id);
    onChanged(backup, obj);
    if (obj->isNotifiable()) notifyChange(id, false, nullptr);
    if (obj->isUndoable() && backup->isUndoable()) {
        undo.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
        undo.insert<u32>(OBJ_ID, id);
        sendUndo(req, undo, obj->objName() + " changed");
    }
    delete backup;
    return r;
}

message AMap::cmdRemoveObj(const message& req, u32 id) {
    auto it = index_.find(id);
    if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
    Object* obj = it->second;
    bool storable = obj->isStorable();
    bool undoable = obj->isUndoable();
    bool notifiable = obj->isNotifiable();
    message undo;
    if (undoable) {
        undo.insert<u32>(SYS_COMMAND, CMD_ADDOBJ);
        undo.insert<u32>(OBJ_ID, id);
        obj->saveTo(undo, FLAGS_DEFAULT);
    }
    message r = doRemove(obj);
    if (isError(r)) return r;
    it = index_.find(id);  // the hook may have changed the index
    if (it == index_.end() || it->second != obj) return r;
    index_.erase(it);
    freeId(id);
    if (storable) removeObj(id);
    onRemoved(obj);
    std::string name = obj->objName();
    delete obj;
    if (notifiable) notifyChange(id, false, nullptr);
    if (undoable) sendUndo(req, undo, name + " removed");
    return r;
}

message AMap::cmdGetObj(const message& req, u32 id) {
    auto it = index_.find(id);
    if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
    message reply;
    reply.insert<u32>(OBJ_ID, id);
    it->second->saveTo(reply, req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE);
    return reply;
}

message AMap::cmdGetAll(const message& req, u32 startId, u32 count) {
    auto it = index_.begin();
    if (startId != ID_NONE) {
        it = index_.find(startId);
        if (it == index_.end()) return errorMsg(ERR_NO_OBJECT, "");
    }
    u32 flags = req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT);
    message reply;
    if (flags & FLAG_DEFAULTS) reply.insert<message>(OBJ_DEFAULTS, getDefaultCfg());
    GetAllBatch batch(count);
    for (; it != index_.end() && !batch.full(); ++it) {
        message entry;
        entry.insert<u32>(OBJ_ID, it->first);
        it->second->saveTo(entry, flags & ~FLAG_STORE);
        if (!batch.add(std::move(entry))) break;
    }
    batch.putInto(reply);
    if (it != index_.end()) reply.insert<u32>(OBJ_CONTINUE, it->first);
    return reply;
}

message AMap::getObject(u32 id, u32 flags) {
    message m;
    m.insert<u32>(OBJ_ID, id);
    auto it = index_.find(id);
    if (it == index_.end())
        m.insert<u32>(OBJ_GONE, 1);
    else
        it->second->saveTo(m, flags);
    return m;
}

u32 AMap::getCount() { return static_cast<u32>(index_.size()); }

// ---- the daemon's own changes ----

AMapIterator AMap::add(Object* obj, bool store) {
    u32 wanted = obj->id;
    u32 id = ID_NONE;
    if (wanted == ID_NONE) {
        id = allocateId();
    } else if (!index_.count(wanted) && alloc_.inRange(wanted)) {
        // An id the caller reserved beforehand is taken as it is.
        id = isIdAllocated(wanted) ? wanted : allocateId(wanted);
    }
    if (id == ID_NONE) {
        std::cout << "AMap: add refused: no free id";
        if (wanted != ID_NONE) std::cout << " (" << wanted << " taken or out of range)";
        std::cout << std::endl;
        delete obj;
        return index_.end();
    }
    obj->id = id;
    auto it = index_.emplace(id, obj).first;
    changed(obj, store);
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

// ---- lookups ----

Object* AMap::findObject(u32 id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
}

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

void AMap::setAutoStore(bool on) {
    autoStore_ = on;
    if (on) flushConfig();
}

}  // namespace vo
