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

void CfgMan::runItemUpdate(Task& t) {
    message& req = t.request;
    message reply;
    // 1. Origin.
    u32 origin;
    if (req.hasVector<u32>(SYS_FROM)) {
        reply.insert_vector<u32>(SYS_TO, req.getVector<u32>(SYS_FROM));
        origin = (req.get<u32>(SYS_POLICY, POLICY_ALL) & 0x80000000u) ? 2 : 1;
    } else {
        origin = req.has<u32>(SYS_COMMAND) ? 3 : 0;
        req.clear();
    }
    updateOrigin = origin;
    const bool fromReq = !req.empty();
    const bool answer = fromReq && handler_ != nullptr;
    auto finish = [&](message r, bool withId, u32 id) {
        if (!answer) return;
        if (withId) r.insert<u32>(OBJ_ID, id);
        handler_->replyMessage(req, std::move(r));
    };

    // 2.
    if (!alloc_) setAllocator(1, 0xfffffffd);
    u32 id = t.id;
    Item* item = find(id);

    // A bus client's add never turns into a set of an existing item.
    if (fromReq && item && !item->gone() && req.get<u32>(SYS_COMMAND, CMD_NONE) == CMD_ADDOBJ) {
        finish(errorMsg(ERR_EXISTS, ""), false, id);
        return;
    }

    // 3.
    const message oldConfig = item ? item->config : goneConfig();
    const message oldState = item ? item->state : invalidState();
    message newConfig = oldConfig;

    // 4. + 5. Merge the configuration, collecting the undo record.
    message undo;
    message* undoP = nullptr;
    if (fromReq) {
        if (t.configDelta.get<u32>(OBJ_GONE, 0) != 0) undo = oldConfig;
        else undoP = &undo;
    }
    IdSet changed;
    for (u32 uid : configIds)
        if (merge(newConfig, t.configDelta, &newConfig, undoP, uid)) changed.insert(uid);

    // 6. A missing item.
    if (!item) {
        if (isGone(newConfig)) {
            finish(errorMsg(ERR_NO_OBJECT, ""), false, id);
            return;
        }
        if (id == ID_NONE) {
            u32 nid = alloc_->allocate();
            // 0xfffffffe / 0xffffffff are never item ids (a range reaching
            // them keeps them reserved and counts as full).
            if (nid >= ID_OMAP_HEAD) {
                finish(errorMsg(ERR_EXISTS, ""), false, id);
                return;
            }
            id = nid;
        } else {
            const bool external = isExternalId && isExternalId(id);
            if (id >= ID_OMAP_HEAD || (!external && !alloc_->inRange(id))) {
                finish(errorMsg(ERR_NO_OBJECT, ""), false, id);
                return;
            }
            if (!external) {
                if (alloc_->isAllocated(id)) {
                    finish(errorMsg(ERR_EXISTS, ""), false, id);
                    return;
                }
                alloc_->allocate(id);
            }
        }
        auto ni = std::make_unique<Item>();
        ni->id = id;
        ni->config = goneConfig();
        ni->state = invalidState();
        ni->store = !newConfig.get<bool>(OBJ_DYNAMIC, false);
        ni->inIndex = true;
        item = ni.get();
        index_[id] = std::move(ni);
    }

    // 7. Id and default name.
    newConfig.insert<u32>(OBJ_ID, id);
    if (!newConfig.has<std::string>(OBJ_NAME) && !isGone(newConfig)) {
        bool named = false;
        std::string name;
        if (makeDefaultName) {
            name = makeDefaultName();
            named = true;
        } else if (!namePrefix.empty() && namePrefix[0] != '_') {
            name = generateDefaultName();
            named = true;
        }
        if (named) {
            newConfig.insert<std::string>(OBJ_NAME, name);
            changed.insert(OBJ_NAME);  // the bare key, as observers have always seen it
        }
    }

    // 8. + 9.
    const bool configChanged = !changed.empty();
    directUpdateState(item, t.stateDelta, &changed);
    changed.insert(t.extra);

    // 10. Hooks.
    if ((doUpdate || doApply) && (configChanged || !t.extra.empty())) {
        std::list<ItemLink*> aside;
        aside.swap(item->links);
        delete item->about;
        item->about = nullptr;
        curItem = item;
        curChanged = &changed;
        if (doUpdate) {
            doUpdate(this, item, newConfig, &changed, &reply);
        } else {
            std::swap(item->config, newConfig);
            doApply(this, item, &changed, &reply);
            std::swap(item->config, newConfig);
        }
        curItem = nullptr;
        curChanged = nullptr;
        if (isError(reply)) aside.swap(item->links);
        releaseLinks(aside);
    }

    // 11. Refused.
    if (isError(reply)) {
        if (isGone(item->config) && !item->cookie) discard(item);
        else item->state = oldState;
        finish(std::move(reply), true, id);
        return;
    }

    // 12a. Undo.
    const bool oldGone = isGone(oldConfig);
    const bool newGone = isGone(newConfig);
    if (fromReq && handler_ && item->store) {
        if (!req.hasVector<u32>(SYS_UNSET)) req.vec<u32>(SYS_UNSET);
        if (!undo.hasVector<u32>(SYS_UNSET)) undo.vec<u32>(SYS_UNSET);
        if (oldGone) {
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
        handler_->sendUndo(req, undo, "");
    }

    // 12b. Observers, the item showing the new configuration.
    {
        std::swap(item->config, newConfig);
        std::list<Link*> links = links_;
        for (Link* l : links) l->itemChanged(item, oldConfig, item->config, oldState, item->state, changed);
        std::swap(item->config, newConfig);
    }

    // 12c. Order, configuration, store.
    if (configChanged) {
        if (ordered_) maintainOrder(item, newConfig);
        item->config = newConfig;
        if (item->store && store_ && origin != 3) {
            if (newGone) store_->remove(id);
            else store_->set(id, item->config);
        }
    }

    // 12d. Gone.
    if (newGone) {
        releaseLinks(item->links);
        freeOrd(item);
        if (!item->cookie) {
            if (!(isExternalId && isExternalId(id))) alloc_->free(id);
            index_.erase(id);
            item = nullptr;
        }
    }

    // 13.
    finish(std::move(reply), true, id);
}

}  // namespace vo
