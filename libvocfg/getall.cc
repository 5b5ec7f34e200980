// StatefulGetall: resumable batched get-all over a CfgMan.
#include "vo/cfg/getall.h"

#include "vo/bus/error.h"

namespace vo {

namespace {

// OBJ_CONTINUE carries either an item id or a session id. Session ids start here, and handleCmd()
// looks in the session table before it takes the value for an item.
constexpr u32 SESSION_FIRST = 0xfffff001;
constexpr size_t ITEM_PHASE_LIMIT = 61440;
constexpr size_t ARRAY_ELEM_OVERHEAD = 4;  // length word of an array entry
constexpr size_t BATCH_LIMIT = 65535;
constexpr u32 FLUSH_AFTER_ADD = 10;
constexpr u32 FLUSH_AFTER_REQUEST = 100;
constexpr u32 CLEANUP_TICKS = 100;

bool isGone(const message& m) { return m.get<u32>(OBJ_GONE, 0) != 0; }

}  // namespace

// One-shot hand-over of a record from startSession() to the GetallState constructor, since
// newState() is not given the record. The constructor clears it, so a state built at any other
// time has no record and ignores add() and done().
GetallState::Impl* GetallState::Impl::backdoorCtorArg = nullptr;

// ---------------------------------------------------------------------------
// GetallState

GetallState::GetallState() : impl_(Impl::backdoorCtorArg) {
    Impl::backdoorCtorArg = nullptr;
    if (impl_) impl_->owner = this;
}

// Takes the session out of the table, so code that deletes states must not be iterating over the
// table at that moment. The last session to go also stops the cleanup timer.
GetallState::~GetallState() {
    if (!impl_) return;
    StatefulGetall::Impl* table = impl_->server ? impl_->server->impl_.get() : nullptr;
    if (table) {
        table->sessions.erase(StatefulGetall::Impl::Key{impl_->id, impl_->path});
        if (table->sessions.empty()) table->cleanupTimer.cancel();
    }
    delete impl_;
}

void GetallState::requestMore() {}

void GetallState::add(flat_message msg) {
    Impl* r = impl_;
    if (!r || r->overflowed) return;
    // flush() subtracts the same size plus 8 for each message it sends. Both sums must stay alike
    // or pendingBytes drifts from the real queue.
    const u32 cost = u32(msg.size()) + 8;
    if (r->server && u64(r->pendingBytes) + cost > r->server->maxPendingBytes) {
        // The requester does not keep up: fail the session rather than
        // hold an unbounded queue.
        r->pending.clear();
        r->pendingBytes = 32;
        r->overflowed = true;
        r->done = true;
        r->flush();
        return;
    }
    // Armed only by the first message on an empty queue, so further messages do not put the reply
    // off.
    if (r->awaiting && r->pending.empty()) r->flushTimer = Timer(FLUSH_AFTER_ADD, [r] { r->flush(); });
    r->pendingBytes += cost;
    r->pending.push_back(std::move(msg));
    if (r->awaiting && full()) r->flush();
}

bool GetallState::full() const {
    const Impl* r = impl_;
    if (!r) return true;
    // The queue must exceed the batch count: with a count of 3, the fourth message makes it full,
    // not the third. A count of 0 leaves only the byte limit.
    const u32 batch = r->request.get<u32>(OBJ_BATCH_COUNT, 0);
    if (batch != 0 && batch < r->pending.size()) return true;
    return r->pendingBytes > 0xfffe;
}

// Only the first call counts. Messages still queued are kept, and the requester goes on fetching
// them with the session id.
void GetallState::done() {
    if (!impl_ || impl_->done) return;
    impl_->done = true;
    impl_->flush();
}

void GetallState::Impl::applyRequest(const message& req) {
    idleCleanups = 0;
    // Only one request is held at a time, so a waiting one is answered with what is queued before
    // the new one overwrites it.
    if (awaiting) flush();
    request = req;
    awaiting = true;
    if (done || owner->full()) flush();
    // requestMore() may call add() or done() and so answer the request at once, hence the second
    // test before the timer is armed.
    if (awaiting) {
        owner->requestMore();
        if (awaiting) flushTimer = Timer(FLUSH_AFTER_REQUEST, [this] { flush(); });
    }
}

void GetallState::Impl::flush() {
    if (!awaiting) return;
    message reply;
    if (overflowed) {
        // overflowed is not reset and add() has set done as well, so later requests in this
        // session get the same error without waiting, until the session is removed.
        reply = errorMsg(ERR_FAILED, "get-all session overflow");
    } else {
        const u32 limit = request.get<u32>(OBJ_BATCH_COUNT, 0);
        size_t total = message().max_length() + 32;
        std::vector<message> batch;
        while (!pending.empty() && (limit == 0 || batch.size() < limit)) {
            const size_t cost = pending.front().size() + 8;
            // The message that would reach the limit stays at the front for the next request. Of
            // five messages slightly over 20000 bytes, three fit and the fourth would pass 65535.
            if (total + cost >= BATCH_LIMIT) break;
            total += cost;
            message m;
            m.unflatten(pending.front());
            batch.push_back(std::move(m));
            pending.pop_front();
            pendingBytes -= u32(cost);
        }
        reply.insert_vector<message>(OBJ_LIST, std::move(batch));
        // The session id is left out only when the source is done and the queue is drained; that
        // is how the requester sees the end. An empty list with an id means that more may come.
        if (!(done && pending.empty())) reply.insert<u32>(OBJ_CONTINUE, id);
    }
    awaiting = false;
    flushTimer.cancel();
    message req = std::move(request);
    // full() reads the batch count from here, so between requests only the byte limit applies.
    request = message();
    if (Handler* h = server ? server->handler() : nullptr) h->replyMessage(req, std::move(reply));
}

// ---------------------------------------------------------------------------
// session table

u32 StatefulGetall::Impl::getFreeId(const std::vector<u32>& path) {
    // Finds the lowest free id for this path. The scan needs the table to yield the ids of one
    // path in ascending order: with 0xfffff001, 0xfffff002 and 0xfffff004 taken it stops at
    // 0xfffff003. Other paths are skipped, so two requesters can hold the same id.
    u32 cand = SESSION_FIRST;
    for (const auto& [key, rec] : sessions) {
        if (key.path != path || key.id < cand) continue;
        if (key.id != cand) break;
        ++cand;
    }
    return cand;
}

void StatefulGetall::Impl::drop(const std::vector<u32>& path, u32 sessionId) {
    // ID_NONE selects the path and all paths below it: {12} matches {12} and {12, 3} but not
    // {120}. The states are collected first because deleting one erases its table entry, which
    // would break the loop. A request waiting in a dropped session gets no reply.
    std::vector<GetallState*> victims;
    for (const auto& [key, rec] : sessions) {
        bool hit;
        if (sessionId == ID_NONE)
            hit = key.path.size() >= path.size() && std::equal(path.begin(), path.end(), key.path.begin());
        else
            hit = key.id == sessionId && key.path == path;
        if (hit && rec->owner) victims.push_back(rec->owner);
    }
    for (GetallState* s : victims) delete s;
}

void StatefulGetall::Impl::cleanup() {
    std::vector<GetallState*> victims;
    for (const auto& [key, rec] : sessions) {
        if (rec->awaiting) continue;
        if (rec->done && rec->pending.empty()) {
            victims.push_back(rec->owner);
            continue;
        }
        // Counts the passes since the last request, as applyRequest() sets it back to 0. With
        // maxIdleCleanups 0, the first pass that finds no request waiting removes the session.
        if (++rec->idleCleanups > server->maxIdleCleanups) victims.push_back(rec->owner);
    }
    for (GetallState* s : victims) delete s;
    if (!sessions.empty()) cleanupTimer = Timer(CLEANUP_TICKS, [this] { cleanup(); });
}

// ---------------------------------------------------------------------------
// StatefulGetall

StatefulGetall::StatefulGetall() : impl_(std::make_unique<Impl>()) { impl_->server = this; }

StatefulGetall::~StatefulGetall() {
    // The states must go while impl_ still exists, because each destructor reaches the session
    // table through it.
    std::vector<GetallState*> owners;
    for (const auto& [key, rec] : impl_->sessions) owners.push_back(rec->owner);
    for (GetallState* s : owners) delete s;
    impl_->cleanupTimer.cancel();
    impl_.reset();
    if (ownCm_ && cm_ == ownCm_.get()) cm_ = nullptr;
    ownCm_.reset();
}

u32 StatefulGetall::count(const message&) { return ID_NONE; }

// While OBJ_GONE is nonzero in the result, the callers answer ERR_NO_OBJECT; otherwise they return
// the message as the object itself.
message StatefulGetall::missingMsg(u32 id) {
    message m;
    m.insert<u32>(OBJ_ID, id);
    m.insert<u32>(OBJ_GONE, 1);
    return m;
}

void StatefulGetall::decorate(CfgMan*, CfgMan::Item*, message&) {}

// Items with a cookie are left out of the item phase, except under FLAG_STORED_ONLY, where
// itemPhase() tests the item's store instead.
bool StatefulGetall::include(CfgMan*, CfgMan::Item* item, u32) { return item->cookie == nullptr; }

size_t StatefulGetall::sessionCount() const { return impl_->sessions.size(); }

void StatefulGetall::setCm(CfgMan* cm) {
    cm_ = cm;
    if (!cm) return;
    auto prev = cm->doCmd;
    cm->doCmd = [this, prev](Handler* h, const message& req) -> message {
        // A handled command is answered through replyMessage(), now or later, so the normal reply
        // is suppressed. Other commands go on to the previous hook.
        if (handleCmd(req)) return CfgMan::suppressReply();
        return prev(h, req);
    };
    cm->doGet = [this](CfgMan*, u32 id, u32 flags, const message& req) -> message {
        if (!req.empty()) return handleCmd(req) ? CfgMan::suppressReply() : errorMsg(ERR_FAILED, "");
        return handleCmGet(id, flags);
    };
}

CfgMan* StatefulGetall::cm() {
    if (!cm_) {
        ownCm_ = std::make_unique<CfgMan>();
        setCm(ownCm_.get());
    }
    return cm_;
}

Handler* StatefulGetall::handler() {
    if (!handler_) handler_ = cm()->handler();
    return handler_;
}

// Returns 1 when the request is taken over, even if its reply comes later, and 0 when the caller
// should go on with it.
u32 StatefulGetall::handleCmd(const message& req) {
    Handler* h = handler();
    if (!h) return 0;
    const u32 cmd = req.get<u32>(SYS_COMMAND, CMD_NONE);
    const std::vector<u32> from = req.getVector<u32>(SYS_FROM);
    if (cmd == CMD_DISCONNECTED || cmd == CMD_STOPGETALL) {
        // An empty path is a prefix of every path, so a disconnect without a sender would drop all
        // sessions.
        if (!from.empty()) {
            if (cmd == CMD_DISCONNECTED) impl_->drop(from, ID_NONE);
            else if (req.has<u32>(OBJ_CONTINUE)) impl_->drop(from, req.get<u32>(OBJ_CONTINUE));
        }
        // Returns 0 even after dropping sessions, so the previous command hook sees these commands
        // too.
        return 0;
    }
    if (cmd != CMD_GETOBJ && cmd != CMD_GETALL && cmd != CMD_GETCOUNT) return 0;
    const u32 id = req.get<u32>(OBJ_ID, ID_NONE);
    const u32 cont = req.get<u32>(OBJ_CONTINUE, ID_NONE);
    u32 flags = req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT);
    if (!from.empty()) flags &= ~FLAG_STORE;  // never the store form to the bus
    if (cmd == CMD_GETCOUNT) {
        message r;
        r.insert<u32>(OBJ_COUNT, count(req));
        h->replyMessage(req, std::move(r));
        return 1;
    }
    if (cmd == CMD_GETOBJ) {
        CfgMan::Item* item = cm_ ? cm_->find(id) : nullptr;
        message r;
        if (item) {
            r = cm_->getMsg(item, flags);
            if (!(flags & FLAG_STORED_ONLY)) decorate(cm_, item, r);
        } else {
            r = missingMsg(id);
            if (isGone(r)) r = errorMsg(ERR_NO_OBJECT, "");
        }
        h->replyMessage(req, std::move(r));
        return 1;
    }
    // The path is part of the key, so a session id works only for the path that opened it. A value
    // that matches no session is taken as an item id.
    auto it = impl_->sessions.find(Impl::Key{cont, from});
    if (it != impl_->sessions.end()) {
        it->second->applyRequest(req);
        return 1;
    }
    if (!cm_) return startSession(req, from, {});
    return itemPhase(req, from, cont, flags);
}

u32 StatefulGetall::itemPhase(const message& req, const std::vector<u32>& from, u32 cont, u32 flags) {
    Handler* h = handler();
    CfgMan::Item* it;
    if (cont == ID_NONE) {
        it = cm_->firstItem();
    } else {
        it = cm_->find(cont);
        if (!it) {
            h->replyMessage(req, errorMsg(ERR_NO_OBJECT, ""));
            return 1;
        }
    }
    const u32 maxCount = req.get<u32>(OBJ_MAX_COUNT, 0);
    const bool storedOnly = (flags & FLAG_STORED_ONLY) != 0;
    size_t total = 32;
    std::vector<message> list;
    for (; it; it = cm_->nextItem(it)) {
        if (storedOnly ? !it->store : !include(cm_, it, flags)) continue;
        // Tested after the filter, so the item named in OBJ_CONTINUE is one that belongs in the
        // list. Starting at 3 with a maximum of 2, the reply holds 3 and 4 and continues at 5.
        if (maxCount && list.size() >= maxCount) break;
        message m = cm_->getMsg(it, flags);
        if (!storedOnly) decorate(cm_, it, m);
        total += m.max_length() + ARRAY_ELEM_OVERHEAD;
        // The first item goes out whatever its size; otherwise the requester would be sent back to
        // the same id forever.
        if (!list.empty() && total > ITEM_PHASE_LIMIT) break;
        list.push_back(std::move(m));
    }
    if (it) {
        message r;
        r.insert<u32>(OBJ_CONTINUE, it->id);
        r.insert_vector<message>(OBJ_LIST, std::move(list));
        h->replyMessage(req, std::move(r));
        return 1;
    }
    // The items ran out, so the last of them open the session and go out in its first batches.
    return startSession(req, from, std::move(list));
}

u32 StatefulGetall::startSession(const message& req, const std::vector<u32>& from,
                                 std::vector<message> msgs) {
    Handler* h = handler();
    // Sessions per requester (its peer: the first element of its path).
    size_t open = 0;
    for (const auto& [key, rec] : impl_->sessions)
        if (!key.path.empty() && !from.empty() && key.path[0] == from[0]) ++open;
    const u32 sid = open >= maxSessionsPerRequester ? ID_NONE : impl_->getFreeId(from);
    // Reached at the session limit, and also when the ids of this path have run up to ID_NONE.
    if (sid == ID_NONE) {
        h->replyMessage(req, errorMsg(ERR_BUSY, ""));
        return 1;
    }
    auto* rec = new GetallState::Impl();
    rec->server = this;
    rec->path = from;
    rec->id = sid;
    // Set before the state exists, so full() already sees this request's batch count if it is
    // called during newState().
    rec->request = req;
    GetallState::Impl::backdoorCtorArg = rec;
    if (impl_->sessions.empty())
        impl_->cleanupTimer = Timer(CLEANUP_TICKS, [t = impl_.get()] { t->cleanup(); });
    impl_->sessions[Impl::Key{sid, from}] = rec;
    GetallState* st = newState(req);
    if (GetallState::Impl::backdoorCtorArg == rec || !st) {
        // The state was not built through GetallState's constructor: the
        // record would belong to nobody (and the next GetallState would
        // take it).  Free the record and refuse; the object itself is not
        // known to be ours, so it is left alone.
        if (GetallState::Impl::backdoorCtorArg == rec) {
            GetallState::Impl::backdoorCtorArg = nullptr;
            impl_->sessions.erase(Impl::Key{sid, from});
            delete rec;
        } else {
            delete rec->owner;  // frees the record and leaves the table
        }
        if (impl_->sessions.empty()) impl_->cleanupTimer.cancel();
        h->replyMessage(req, errorMsg(ERR_FAILED, ""));
        return 1;
    }
    // Queued before the request is applied, so that the items come ahead of anything requestMore()
    // adds.
    for (message& m : msgs) st->add(m.flatten());
    rec->applyRequest(req);
    return 1;
}

message StatefulGetall::handleCmGet(u32 id, u32 flags) {
    if (!cm_) return message();
    // ID_NONE asks for the object count instead of an object.
    if (id == ID_NONE) {
        message r;
        r.insert<u32>(OBJ_COUNT, count(message()));
        return r;
    }
    if (CfgMan::Item* item = cm_->find(id)) {
        message m = cm_->getMsg(item, flags);
        if (!(flags & FLAG_STORED_ONLY)) decorate(cm_, item, m);
        return m;
    }
    message m = missingMsg(id);
    if (isGone(m)) return errorMsg(ERR_NO_OBJECT, "");
    return m;
}

}  // namespace vo
