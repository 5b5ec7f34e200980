// CfgMan: the update procedure and the order of an ordered manager.
#include <algorithm>

#include <iostream>

#include "vo/cfg/cfgman.h"
#include "vo/cfg/container.h"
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

// The head record of an ordered store naming `first` (none: {}).
message headRecord(const CfgMan::Item* first) {
    message head;
    if (first) head.insert<u32>(OBJ_NEXT, first->id);
    return head;
}

}  // namespace

void CfgMan::retryUnsaved() {
    if (unsaved_.empty() || !store_) return;
    container::Batch b(store_.get());
    bool ok = true;
    for (u32 id : unsaved_) {
        if (!ok) break;
        if (id == ID_OMAP_HEAD) {
            ok = store_->set(id, headRecord(storedOrder_.empty() ? nullptr : storedOrder_.front()->item));
            continue;
        }
        Item* it = find(id);
        if (it && it->store && !it->gone()) ok = store_->set(id, it->config);
        else ok = store_->remove(id);
    }
    if (b.end(ok)) unsaved_.clear();
}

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

// Memory only: the records that change with it were written before (see
// planOrder).
void CfgMan::leavePlace(Item* item) {
    OrderRec* rec = item->ord;
    if (item->store && store_ && rec->onStored && rec->snode != storedOrder_.begin()) {
        auto sn = std::next(rec->snode);
        Item* ss = sn == storedOrder_.end() ? nullptr : (*sn)->item;
        Item* p = (*std::prev(rec->snode))->item;
        if (ss) p->config.insert<u32>(OBJ_NEXT, ss->id);
        else p->config.remove<u32>(OBJ_NEXT);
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

void CfgMan::keepPlaceNext(Item* item, message& newConfig) const {
    // "Before myself" keeps the place.
    if (newConfig.has<u32>(OBJ_NEXT) && newConfig.get<u32>(OBJ_NEXT) == item->id) {
        Item* s = succOf(item, item->store && store_ != nullptr);
        if (s && s->id != ID_NONE) newConfig.insert<u32>(OBJ_NEXT, s->id);
        else newConfig.remove<u32>(OBJ_NEXT);
    }
}

bool CfgMan::keepsPlace(Item* item, const message& newConfig) const {
    if (!item->ord || isGone(newConfig)) return false;
    Item* s = succOf(item, item->store && store_ != nullptr);
    u32 sid = s ? s->id : ID_NONE;
    return newConfig.get<u32>(OBJ_NEXT, sid) == sid;
}

// Where a stored item placed before `anchor` goes on the stored-order list
// (the item itself left out): the item it comes before, null at the end.
CfgMan::Item* CfgMan::storedAnchor(Item* item, Item* anchor) const {
    if (!anchor || !anchor->ord) return nullptr;
    if (anchor->store && anchor->ord->onStored) return anchor;
    if (!anchor->store && anchor->ord->onOrder) {
        for (auto it = anchor->ord->node; it != order_.end(); ++it)
            if ((*it)->item != item && (*it)->onStored) return (*it)->item;
    }
    return nullptr;
}

void CfgMan::planOrder(Item* item, const message& newConfig,
                       std::vector<std::pair<u32, message>>& writes) const {
    if (!item->store || !store_ || keepsPlace(item, newConfig)) return;
    std::vector<Item*> chain;  // the stored order, then as the change leaves it
    for (OrderRec* r : storedOrder_) chain.push_back(r->item);
    std::map<u32, message> configs;  // predecessors' configurations as rewritten
    auto configOf = [&](Item* p) -> message& {
        auto it = configs.find(p->id);
        if (it == configs.end()) it = configs.emplace(p->id, p->config).first;
        return it->second;
    };
    // Its predecessor (or the head) names the item after it, or `to`.
    auto rename = [&](size_t at, Item* to) {
        if (at == 0) {
            writes.emplace_back(ID_OMAP_HEAD, headRecord(to));
            return;
        }
        message& c = configOf(chain[at - 1]);
        if (to) c.insert<u32>(OBJ_NEXT, to->id);
        else c.remove<u32>(OBJ_NEXT);
        writes.emplace_back(chain[at - 1]->id, c);
    };
    if (item->ord && item->ord->onStored) {
        auto at = size_t(std::find(chain.begin(), chain.end(), item) - chain.begin());
        rename(at, at + 1 < chain.size() ? chain[at + 1] : nullptr);
        chain.erase(chain.begin() + long(at));
    }
    if (isGone(newConfig)) return;
    const u32 nextId = newConfig.get<u32>(OBJ_NEXT, ID_NONE);
    Item* anchor = (nextId != ID_NONE && nextId != item->id) ? find(nextId) : nullptr;
    Item* before = storedAnchor(item, anchor);
    size_t at = before ? size_t(std::find(chain.begin(), chain.end(), before) - chain.begin())
                       : chain.size();
    chain.insert(chain.begin() + long(at), item);
    rename(at, item);
}

// Memory only: the records that change with it were written before (see
// planOrder).
void CfgMan::maintainOrder(Item* item, message& newConfig) {
    const u32 id = item->id;
    const bool stored = item->store && store_ != nullptr;
    // 1. "before myself" keeps the place.
    keepPlaceNext(item, newConfig);
    const bool gone = isGone(newConfig);
    // 2. Still before the same successor: nothing moves.
    if (keepsPlace(item, newConfig)) return;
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
        Item* before = storedAnchor(item, anchor);
        auto pos = before ? before->ord->snode : storedOrder_.end();
        rec->snode = storedOrder_.insert(pos, rec);
        rec->onStored = true;
        if (rec->snode != storedOrder_.begin()) {
            Item* p = (*std::prev(rec->snode))->item;
            p->config.insert<u32>(OBJ_NEXT, id);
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
//   10. the daemon's hooks (doUpdate or doApply) decide (a bus client's
//       change after which the item would not fit a reply is refused
//       first);
//   11. refused: the item as it was, the error is the answer;
//   12. accepted: the store records (the item's, and in an ordered manager
//       the predecessors' and the head that its move rewrites) as one
//       transaction; when that fails the update is refused as in 11 (the
//       daemon's own updates stay made, their records written later);
//       then the undo record, the observers, the order, the item's
//       configuration, and a gone item dropped;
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
    std::list<ItemLink*> asideLinks;  // the item's links while the hooks decide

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

    // 10a.  ERR_FAILED when a bus client's change would leave the item
    // too large for a reply.
    void checkSize() {
        if (!fromReq || isGone(newConfig)) return;
        message m = newConfig;
        m.merge(item->state);
        message d;
        if (!cm.defcfg.empty()) d.insert<message>(OBJ_DEFAULTS, cm.defcfg);
        if (!container::fitsReply(m.max_length(), d.max_length())) reply = container::tooLarge();
    }

    // 10.  The item's links are set aside while the hook runs; they are
    // dropped once the change is kept (the hook attaches the links it
    // keeps), see settleLinks().
    void runHooks() {
        if (!(cm.doUpdate || cm.doApply) || !(configChanged || !t.extra.empty())) return;
        std::list<ItemLink*>& aside = asideLinks;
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
    }

    // The links set aside by runHooks(): dropped when the change is kept,
    // else back on the item (and the hook's new ones dropped).
    void settleLinks(bool kept) {
        if (!kept) asideLinks.swap(item->links);
        cm.releaseLinks(asideLinks);
    }

    // 12a.  The store records the change rewrites, as one transaction;
    // false when they could not be written and the change is refused.
    bool writeStore() {
        if (!configChanged || !cm.store_) return true;
        if (cm.ordered_) cm.keepPlaceNext(item, newConfig);
        std::vector<std::pair<u32, message>> writes;
        if (cm.ordered_) cm.planOrder(item, newConfig, writes);
        const bool own = item->store && origin != 3;  // a load keeps the records it reads
        if (writes.empty() && !own) return true;
        // Records left from failed writes first (as memory has them), so
        // that this change's records come last.
        cm.retryUnsaved();
        container::Batch b(cm.store_.get());
        bool ok = true;
        for (auto& [rid, rec] : writes)
            if (ok) ok = cm.store_->set(rid, rec);
        if (ok && own) ok = newGone ? cm.store_->remove(id) : cm.store_->set(id, newConfig);
        if (b.end(ok)) return true;
        if (origin == 1 || origin == 2) return false;
        // The daemon's own change (or a load) stays made; its records are
        // written with the next change that reaches the store.
        if (origin == 0) {
            for (auto& w : writes) cm.unsaved_.insert(w.first);
            if (own) cm.unsaved_.insert(id);
            std::cout << "CfgMan: records of item " << id
                      << " not written; they are written again with the next change" << std::endl;
        }
        return true;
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

    // 12c.  Order and configuration (the store has them already).
    void keepConfig() {
        if (!configChanged) return;
        if (cm.ordered_) cm.maintainOrder(item, newConfig);
        item->config = newConfig;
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
    u.checkSize();
    if (!isError(u.reply)) u.runHooks();
    if (isError(u.reply)) {
        u.settleLinks(false);
        return u.refuse();
    }
    u.newGone = isGone(u.newConfig);
    if (!u.writeStore()) {
        u.settleLinks(false);
        u.reply = container::writeFailed();
        return u.refuse();
    }
    u.settleLinks(true);
    u.sendUndoRecord();
    u.tellLinks();
    u.keepConfig();
    if (u.newGone) u.dropGone();
    u.finish(std::move(u.reply), true);
}

}  // namespace vo
