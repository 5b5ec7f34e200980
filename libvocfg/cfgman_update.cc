// CfgMan: the update procedure and the order of an ordered manager.
#include <algorithm>

#include "vo/cfg/cfgman.h"
#include "vo/cfg/delta.h"
#include "vo/bus/error.h"

namespace vo {

namespace {

bool isGone(const message& config) { return config.get<u32>(OBJ_GONE, 0) != 0; }

message goneConfig() {
    message m;
    m.insert<u32>(OBJ_GONE, 1);
    return m;
}

message invalidState() {
    message m;
    m.insert<bool>(OBJ_INVALID, true);
    return m;
}

}  // namespace

void CfgMan::releaseLinks(std::list<ItemLink*>& links) {
    std::list<ItemLink*> l;
    l.swap(links);
    for (ItemLink* p : l) p->release();
}

void CfgMan::freeOrd(Item* item) {
    OrderRec* r = item->ord;
    if (!r) return;
    if (r->onOrder) order_.erase(r->node);
    if (r->onStored) storedOrder_.erase(r->snode);
    delete r;
    item->ord = nullptr;
}

void CfgMan::discard(Item* item) {
    u32 id = item->id;
    freeOrd(item);
    if (!(isExternalId && isExternalId(id)) && alloc_) alloc_->free(id);
    index_.erase(id);  // deletes the item (and releases its links)
}

// The item's current successor: on the stored-order list when `stored`,
// else on the order list.
CfgMan::Item* CfgMan::succOf(Item* item, bool stored) const {
    OrderRec* r = item->ord;
    if (!r) return nullptr;
    if (stored) {
        if (!r->onStored) return nullptr;
        auto n = std::next(r->snode);
        return n == storedOrder_.end() ? nullptr : (*n)->item;
    }
    if (!r->onOrder) return nullptr;
    auto n = std::next(r->node);
    return n == order_.end() ? nullptr : (*n)->item;
}

void CfgMan::leavePlace(Item* item) {
    OrderRec* rec = item->ord;
    if (item->store && store_ && rec->onStored) {
        auto sn = std::next(rec->snode);
        Item* ss = sn == storedOrder_.end() ? nullptr : (*sn)->item;
        if (rec->snode == storedOrder_.begin()) {
            message head;
            if (ss) head.insert<u32>(OBJ_NEXT, ss->id);
            store_->set(ID_OMAP_HEAD, head);
        } else {
            Item* p = (*std::prev(rec->snode))->item;
            if (ss) p->config.insert<u32>(OBJ_NEXT, ss->id);
            else p->config.remove<u32>(OBJ_NEXT);
            store_->set(p->id, p->config);
        }
    }
    if (rec->onOrder && rec->node != order_.begin()) {
        Item* p = (*std::prev(rec->node))->item;
        auto on = std::next(rec->node);
        message sd;
        if (on != order_.end()) {
            sd.vec<u32>(SYS_UNSET);
            sd.insert<u32>(OBJ_NEXT, (*on)->item->id);
        } else {
            sd.vec<u32>(SYS_UNSET).push_back(u32_id(OBJ_NEXT));
        }
        scheduleUpdate(p->id, {}, sd, {}, {});
    }
    freeOrd(item);
}

void CfgMan::maintainOrder(Item* item, message& newConfig) {
    const u32 id = item->id;
    const bool stored = item->store && store_ != nullptr;
    // 1. "before myself" keeps the place.
    if (newConfig.has<u32>(OBJ_NEXT) && newConfig.get<u32>(OBJ_NEXT) == id) {
        Item* s = succOf(item, stored);
        if (s && s->id != ID_NONE) newConfig.insert<u32>(OBJ_NEXT, s->id);
        else newConfig.remove<u32>(OBJ_NEXT);
    }
    const bool gone = isGone(newConfig);
    // 2. Still before the same successor: nothing moves.
    if (item->ord && !gone) {
        Item* s = succOf(item, stored);
        u32 sid = s ? s->id : ID_NONE;
        if (newConfig.get<u32>(OBJ_NEXT, sid) == sid) return;
    }
    // 3. Leave the old place.
    if (item->ord) leavePlace(item);
    // 4.
    if (gone) return;
    // 5. A new place before the anchor.
    auto* rec = new OrderRec();
    rec->item = item;
    item->ord = rec;
    u32 nextId = newConfig.get<u32>(OBJ_NEXT, ID_NONE);
    Item* anchor = (nextId != ID_NONE && nextId != id) ? find(nextId) : nullptr;
    // 6. The stored chain.
    if (stored) {
        auto pos = storedOrder_.end();
        if (anchor && anchor->ord) {
            if (anchor->store && anchor->ord->onStored) {
                pos = anchor->ord->snode;
            } else if (!anchor->store && anchor->ord->onOrder) {
                for (auto it = anchor->ord->node; it != order_.end(); ++it) {
                    if ((*it)->item != item && (*it)->onStored) {
                        pos = (*it)->snode;
                        break;
                    }
                }
            }
        }
        rec->snode = storedOrder_.insert(pos, rec);
        rec->onStored = true;
        if (rec->snode == storedOrder_.begin()) {
            message head;
            head.insert<u32>(OBJ_NEXT, id);
            store_->set(ID_OMAP_HEAD, head);
        } else {
            Item* p = (*std::prev(rec->snode))->item;
            p->config.insert<u32>(OBJ_NEXT, id);
            store_->set(p->id, p->config);
        }
    }
    // 7. The order list.
    if (order_.empty()) rec->position = 0x80000000;
    auto opos = (anchor && anchor->ord && anchor->ord->onOrder) ? anchor->ord->node : order_.end();
    rec->node = order_.insert(opos, rec);
    rec->onOrder = true;
    if (rec->node != order_.begin()) {
        Item* p = (*std::prev(rec->node))->item;
        message sd;
        sd.insert<u32>(OBJ_NEXT, id);
        scheduleUpdate(p->id, {}, sd, {}, {});
    }
    // 8. Positions: +-2 at the ends, else renumbered on demand.
    if (rec->position == ID_NONE) {
        auto nx = std::next(rec->node);
        if (nx == order_.end()) {
            OrderRec* p = *std::prev(rec->node);
            if (u64(p->position) + 2 < 0xfffffff0u) rec->position = p->position + 2;
            else positionsValid_ = false;
        } else if (rec->node == order_.begin()) {
            OrderRec* s = *nx;
            if (s->position > 0x10) rec->position = s->position - 2;
            else positionsValid_ = false;
        } else {
            positionsValid_ = false;
        }
    }
}

// ---- the update procedure ----
//
// runItemUpdate() runs one task as the steps below, in this order; each
// step is one member of ItemUpdate, which holds what the steps share.
//   1. origin: who asked (0 internal, 1/2 bus, 3 store load), and whether
//      a bus request is answered;
//   2. the item: a bus client's add of an existing item is refused;
//   3.-5. the new configuration: the delta merged field by field over
//      configIds, collecting the undo record;
//   6. a missing item is created under its id (or a fresh one);
//   7. OBJ_ID and a default name;
//   8.-9. the state delta and the extra changed ids;
//   10. the daemon's hooks (doUpdate or doApply) decide;
//   11. refused: the item as it was, the error is the answer;
//   12. accepted: the undo record, the observers, the order, the item's
//       configuration and the store, and a gone item dropped;
//   13. the answer, with OBJ_ID.

struct CfgMan::ItemUpdate {
    CfgMan& cm;
    Task& t;
    message& req;  // the bus request (empty when internal)
    message reply;
    u32 origin = 0;
    bool fromReq = false;  // a bus client's request
    bool answer = false;   // ... that gets an answer
    u32 id;
    Item* item = nullptr;
    message oldConfig, oldState, newConfig;
    message undo;
    IdSet changed;
    bool configChanged = false;
    bool newGone = false;

    ItemUpdate(CfgMan& m, Task& task) : cm(m), t(task), req(task.request), id(task.id) {}

    // 13. (and the answer of every early end)
    void finish(message r, bool withId) {
        if (!answer) return;
        if (withId) r.insert<u32>(OBJ_ID, id);
        cm.handler_->replyMessage(req, std::move(r));
    }

    // 1.
    void takeOrigin() {
        if (req.hasVector<u32>(SYS_FROM)) {
            reply.insert_vector<u32>(SYS_TO, req.getVector<u32>(SYS_FROM));
            origin = (req.get<u32>(SYS_POLICY, POLICY_ALL) & 0x80000000u) ? 2 : 1;
        } else {
            origin = req.has<u32>(SYS_COMMAND) ? 3 : 0;
            req.clear();
        }
        cm.updateOrigin = origin;
        fromReq = !req.empty();
        answer = fromReq && cm.handler_ != nullptr;
    }

    // 2.  false when the update ends here (answered).
    bool findItem() {
        if (!cm.alloc_) cm.setAllocator(1, 0xfffffffd);
        item = cm.find(id);
        // A bus client's add never turns into a set of an existing item.
        if (fromReq && item && !item->gone() &&
            req.get<u32>(SYS_COMMAND, CMD_NONE) == CMD_ADDOBJ) {
            finish(errorMsg(ERR_EXISTS, ""), false);
            return false;
        }
        return true;
    }

    // 3. + 4. + 5.
    void mergeConfig() {
        oldConfig = item ? item->config : goneConfig();
        oldState = item ? item->state : invalidState();
        newConfig = oldConfig;
        message* undoP = nullptr;
        if (fromReq) {
            if (t.configDelta.get<u32>(OBJ_GONE, 0) != 0) undo = oldConfig;
            else undoP = &undo;
        }
        for (u32 uid : cm.configIds)
            if (merge(newConfig, t.configDelta, &newConfig, undoP, uid)) changed.insert(uid);
    }

    // 6.  The missing item enters the index under its id, or under a fresh
    // one; false when the update ends here (answered).
    bool createItem() {
        if (isGone(newConfig)) {
            finish(errorMsg(ERR_NO_OBJECT, ""), false);
            return false;
        }
        if (u32 err = takeId()) {
            finish(errorMsg(err, ""), false);
            return false;
        }
        auto ni = std::make_unique<Item>();
        ni->id = id;
        ni->config = goneConfig();
        ni->state = invalidState();
        ni->store = !newConfig.get<bool>(OBJ_DYNAMIC, false);
        ni->inIndex = true;
        item = ni.get();
        cm.index_[id] = std::move(ni);
        return true;
    }

    // The id of a new item: a fresh one for ID_NONE, else the one asked for
    // when it is free.  0, or the error code of the answer.
    u32 takeId() {
        if (id == ID_NONE) {
            u32 nid = cm.alloc_->allocate();
            // 0xfffffffe / 0xffffffff are never item ids (a range reaching
            // them keeps them reserved and counts as full).
            if (nid >= ID_OMAP_HEAD) return ERR_EXISTS;
            id = nid;
            return 0;
        }
        const bool external = cm.isExternalId && cm.isExternalId(id);
        if (id >= ID_OMAP_HEAD || (!external && !cm.alloc_->inRange(id))) return ERR_NO_OBJECT;
        if (!external) {
            if (cm.alloc_->isAllocated(id)) return ERR_EXISTS;
            cm.alloc_->allocate(id);
        }
        return 0;
    }

    // 7.
    void nameItem() {
        newConfig.insert<u32>(OBJ_ID, id);
        if (newConfig.has<std::string>(OBJ_NAME) || isGone(newConfig)) return;
        std::string name;
        if (cm.makeDefaultName) {
            name = cm.makeDefaultName();
        } else if (!cm.namePrefix.empty() && cm.namePrefix[0] != '_') {
            name = cm.generateDefaultName();
        } else {
            return;
        }
        newConfig.insert<std::string>(OBJ_NAME, name);
        changed.insert(OBJ_NAME);  // the bare key, as observers have always seen it
    }

    // 8. + 9.
    void mergeState() {
        configChanged = !changed.empty();
        cm.directUpdateState(item, t.stateDelta, &changed);
        changed.insert(t.extra);
    }

    // 10.  The item's links are set aside while the hook runs and dropped
    // when it accepts (the hook attaches the links it keeps).
    void runHooks() {
        if (!(cm.doUpdate || cm.doApply) || !(configChanged || !t.extra.empty())) return;
        std::list<ItemLink*> aside;
        aside.swap(item->links);
        delete item->about;
        item->about = nullptr;
        cm.curItem = item;
        cm.curChanged = &changed;
        if (cm.doUpdate) {
            cm.doUpdate(&cm, item, newConfig, &changed, &reply);
        } else {
            std::swap(item->config, newConfig);
            cm.doApply(&cm, item, &changed, &reply);
            std::swap(item->config, newConfig);
        }
        cm.curItem = nullptr;
        cm.curChanged = nullptr;
        if (isError(reply)) aside.swap(item->links);
        cm.releaseLinks(aside);
    }

    // 11.
    void refuse() {
        if (isGone(item->config) && !item->cookie) cm.discard(item);
        else item->state = oldState;
        finish(std::move(reply), true);
    }

    // 12a.  For a bus request on a stored item: the request as the command
    // it amounts to, and its inverse.
    void sendUndoRecord() {
        if (!fromReq || !cm.handler_ || !item->store) return;
        if (!req.hasVector<u32>(SYS_UNSET)) req.vec<u32>(SYS_UNSET);
        if (!undo.hasVector<u32>(SYS_UNSET)) undo.vec<u32>(SYS_UNSET);
        if (isGone(oldConfig)) {
            req.insert<u32>(SYS_COMMAND, CMD_ADDOBJ);
            undo.insert<u32>(SYS_COMMAND, CMD_REMOVEOBJ);
        } else if (newGone) {
            req.insert<u32>(SYS_COMMAND, CMD_REMOVEOBJ);
            undo.insert<u32>(SYS_COMMAND, CMD_ADDOBJ);
        } else {
            req.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
            undo.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
        }
        undo.insert<u32>(OBJ_ID, id);
        cm.handler_->sendUndo(req, undo, "");
    }

    // 12b.  Observers, the item showing the new configuration.
    void tellLinks() {
        std::swap(item->config, newConfig);
        std::list<Link*> links = cm.links_;
        for (Link* l : links)
            l->itemChanged(item, oldConfig, item->config, oldState, item->state, changed);
        std::swap(item->config, newConfig);
    }

    // 12c.  Order, configuration, store (not while loading the store).
    void keepConfig() {
        if (!configChanged) return;
        if (cm.ordered_) cm.maintainOrder(item, newConfig);
        item->config = newConfig;
        if (item->store && cm.store_ && origin != 3) {
            if (newGone) cm.store_->remove(id);
            else cm.store_->set(id, item->config);
        }
    }

    // 12d.  A gone item leaves the index unless planted.
    void dropGone() {
        cm.releaseLinks(item->links);
        cm.freeOrd(item);
        if (item->cookie) return;
        if (!(cm.isExternalId && cm.isExternalId(id))) cm.alloc_->free(id);
        cm.index_.erase(id);
        item = nullptr;
    }
};

void CfgMan::runItemUpdate(Task& t) {
    ItemUpdate u(*this, t);
    u.takeOrigin();
    if (!u.findItem()) return;
    u.mergeConfig();
    if (!u.item && !u.createItem()) return;
    u.nameItem();
    u.mergeState();
    u.runHooks();
    if (isError(u.reply)) return u.refuse();
    u.newGone = isGone(u.newConfig);
    u.sendUndoRecord();
    u.tellLinks();
    u.keepConfig();
    if (u.newGone) u.dropGone();
    u.finish(std::move(u.reply), true);
}

}  // namespace vo
