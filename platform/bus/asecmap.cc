/*
 * Gives objects ids out of a fixed range and answers bus reads from an ordered index of id to
 * pointer. add() enters an object and remove() takes it out; both write the object's own id field
 * and, like changed(), can queue a notification, whose content is fetched later through
 * getObject(). Bus reads serialise objects on demand with the store flag cleared. The map does not
 * own its objects, so one must be removed before it is destroyed while the map stays in use.
 */
#include "vo/bus/asecmap.h"

#include "vo/bus/error.h"

namespace vo {

SecObject::~SecObject() = default;
bool SecObject::isStorable() const { return false; }
bool SecObject::isUndoable() const { return false; }
bool SecObject::isNotifiable() const { return true; }

// ID_NONE marks an object without an id, so a range ending there is cut by one.
ASecMap::ASecMap(const std::string&, u32 first, u32 last, bool busChanges)
    : first_(first), last_(last == ID_NONE ? ID_NONE - 1 : last), next_(first), busChanges_(busChanges) {}

// The objects may be gone already: the map touches none of them.
ASecMap::~ASecMap() = default;

u32 ASecMap::add(SecObject* obj, bool notify) {
    // A free id must exist from here on, or the search below would not end.
    if (first_ > last_ || u64(index_.size()) >= u64(last_) - first_ + 1) return ID_NONE;
    // Rising ids; after a wrap the taken ones are stepped over (at most
    // size() of them before a free one).
    u32 id = next_;
    auto hint = index_.lower_bound(id);
    while (hint != index_.end() && hint->first == id) {
        if (id == last_) {
            id = first_;
            hint = index_.lower_bound(id);
        } else {
            ++id;
            ++hint;
        }
    }
    next_ = id == last_ ? first_ : id + 1;
    index_.emplace_hint(hint, id, obj);
    obj->id = id;
    if (notify && obj->isNotifiable()) notifyChange(id);
    return id;
}

// A stale or foreign id is caught by comparing the pointer. The id is reset last because the
// notification needs it.
void ASecMap::remove(SecObject* obj) {
    auto it = index_.find(obj->id);
    if (it == index_.end() || it->second != obj) return;
    index_.erase(it);
    if (obj->isNotifiable()) notifyChange(obj->id, true);
    obj->id = ID_NONE;
}

void ASecMap::changed(SecObject* obj) {
    if (obj->isNotifiable() && find(obj->id) == obj) notifyChange(obj->id);
}

SecObject* ASecMap::find(u32 id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
}

SecObject* ASecMap::objectFrom(u32 id) const {
    auto it = index_.lower_bound(id);
    return it == index_.end() ? nullptr : it->second;
}

namespace {

message entryOf(const SecObject& obj, u32 flags) {
    message m;
    m.insert<u32>(OBJ_ID, obj.id);
    obj.saveTo(m, flags);
    return m;
}

}  // namespace

message ASecMap::handleCmd(const message& req, u32 cmd) {
    if (!busChanges_ && (cmd == CMD_ADDOBJ || cmd == CMD_SETOBJ || cmd == CMD_REMOVEOBJ))
        return errorMsg(ERR_NOT_SUPPORTED, "");
    return Handler::handleCmd(req, cmd);
}

message ASecMap::cmdGetObj(const message& req, u32 id) {
    SecObject* obj = find(id);
    if (!obj) return errorMsg(ERR_NO_OBJECT, "");
    return entryOf(*obj, req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE);
}

message ASecMap::cmdGetAll(const message& req, u32 startId, u32 count) {
    u32 flags = req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE;
    u32 most = count >= 1 && count <= BATCH_COUNT ? count : BATCH_COUNT;
    // lower_bound lets a walk resume when the object at startId has gone: with 3 and 5 left, a
    // start at 4 yields 5.
    auto it = startId == ID_NONE ? index_.begin() : index_.lower_bound(startId);
    std::vector<message> list;
    size_t bytes = 0;
    for (; it != index_.end() && list.size() < most; ++it) {
        message e = entryOf(*it->second, flags);
        size_t len = e.max_length();
        // The first entry goes whatever its size, so a walk always advances.
        if (!list.empty() && bytes + len > BATCH_BYTES) break;
        bytes += len;
        list.push_back(std::move(e));
    }
    message reply;
    reply.insert_vector<message>(OBJ_LIST, std::move(list));
    if (it != index_.end()) reply.insert<u32>(OBJ_CONTINUE, it->first);
    return reply;
}

// Supplies notification content; an id that is not in the index gets the base answer, marked gone.
message ASecMap::getObject(u32 id, u32 flags) {
    if (SecObject* obj = find(id)) return entryOf(*obj, flags & ~FLAG_STORE);
    return Handler::getObject(id, flags);
}

}  // namespace vo
