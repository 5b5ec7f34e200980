// CfgMan: items, store load, remotes, the task queue.
#include "vo/cfg/cfgman.h"

#include <algorithm>
#include <map>
#include <ostream>

#include "vo/cfg/delta.h"
#include "vo/bus/error.h"
#include "vo/bus/looper.h"

namespace vo {

// ---------------------------------------------------------------------------
// process-wide state (built once, never destroyed: nothing here may touch the
// runner after it is gone)

CfgMan::TaskQueue* CfgMan::taskQueue = nullptr;
// Read when a manager is constructed and no hook is registered yet. If it is false for all
// managers, nothing here arms the queue timer and the program must call runTask() or
// runTaskQueue() itself.
bool CfgMan::useBeforeSleep = true;

namespace {

struct Live {
    CfgMan* cm;
    u64 serial;
};

// Every manager of the process, in construction order.
std::list<Live>& managers() {
    static auto* l = new std::list<Live>();
    return *l;
}

// Queued tasks hold a bare CfgMan pointer. A new manager can be built at the address of a
// destroyed one, so the address alone proves nothing; the serial tells the two apart. The pointer
// is only compared here, never followed.
bool isLive(const CfgMan* cm, u64 serial) {
    for (const Live& l : managers())
        if (l.cm == cm && l.serial == serial) return true;
    return false;
}

// The 0-tick timer that runs the queue; allocated on first use, never freed.
Timer* queueTimer() {
    static Timer* t = new Timer();
    return t;
}

bool hookRegistered = false;
u64 nextSerial = 1;

}  // namespace

void CfgMan::initTaskQueue() {
    if (!taskQueue) taskQueue = new TaskQueue();
}

// The library's own initializer (the header's covers programs).
static const int cfgManLibInit = (CfgMan::initTaskQueue(), 0);

// Runs the first task and then everything queued meanwhile, before the tasks that were already
// waiting. With A, B and C queued and A queueing X, one call runs A and X and leaves B and C. The
// result tells whether tasks remain, and between runs after each task.
bool CfgMan::runTask(function_ref<void()> between) {
    initTaskQueue();
    if (taskQueue->empty()) return false;
    TaskQueue aside;
    aside.swap(*taskQueue);
    {
        function_obj<void()> first = std::move(aside.front());
        aside.pop_front();
        first();
        between();
    }
    while (!taskQueue->empty()) {
        function_obj<void()> t = std::move(taskQueue->front());
        taskQueue->pop_front();
        t();
        between();
    }
    // The live queue is empty here: what was set aside is the queue again.
    taskQueue->swap(aside);
    return !taskQueue->empty();
}

void CfgMan::runTaskQueue() {
    initTaskQueue();
    if (taskQueue->empty()) return;
    Timer* t = queueTimer();
    // One armed timer is enough, since a single timer event runs a single runTask(). Whatever
    // remains is picked up when the before-sleep hook calls here again.
    if (t->pending()) return;
    *t = Timer(0, [] { CfgMan::runTask(); });
}

// ---------------------------------------------------------------------------
// items

CfgMan::ItemLink::~ItemLink() = default;
void CfgMan::ItemLink::release() { delete this; }

// Frees the links and the warning providers but not ord; that record belongs to the item as well
// and is deleted by the manager's destructor.
CfgMan::Item::~Item() {
    for (ItemLink* l : links) l->release();
    links.clear();
    delete about;
}

CfgMan::Iterator& CfgMan::Iterator::operator++() {
    if (cm && item) item = cm->nextItem(item);
    return *this;
}

CfgMan::CfgMan() {
    initTaskQueue();
    defGet_ = function_obj<message(CfgMan*, u32, u32, const message&)>(defGetAll);
    doGet = defGet_;
    doCmd = [this](Handler*, const message& req) { return defDoCmd(req); };
    configIds = {bool_id(OBJ_DYNAMIC), bool_id(OBJ_DISABLED), bool_id(OBJ_DEFAULT),
                 u32_id(OBJ_NEXT),     u32_id(OBJ_GONE),      string_id(OBJ_COMMENT),
                 string_id(OBJ_NAME),  message_id(OBJ_DEFAULTS)};
    stateIds = {bool_id(OBJ_INVALID), u32_id(OBJ_NEXT)};
    serial_ = nextSerial++;
    managers().push_back({this, serial_});
    if (useBeforeSleep && !hookRegistered) {
        hookRegistered = true;
        getRunner()->addBeforeSleep([] { CfgMan::runTaskQueue(); });
    }
}

CfgMan::~CfgMan() {
    // Leaving the registry first turns the tasks queued by setStore(), deferUntilLoaded() and
    // scheduleUpdate() into no-ops, since they test isLive() before touching the manager.
    managers().remove_if([this](const Live& l) { return l.cm == this; });
    for (Remote& r : remotes_) stopFollow(r.handle);
    remotes_.clear();
    if (handler_) {
        CfgHandler* h = handler_;
        handler_ = nullptr;
        if (h->handlerId() != 0) getLooper()->removeHandler(h->handlerId());
        delete h;  // takes its link off links_
    }
    store_.reset();
    alloc_.reset();
    links_.clear();
    for (auto& [id, item] : index_) {
        // The list order_ holds bare pointers to these records, so it must not be read between
        // here and its clear().
        delete item->ord;  // every order record belongs to one item
        item->ord = nullptr;
    }
    order_.clear();
    storedOrder_.clear();
    index_.clear();
}

// A new allocator knows nothing of ids handed out before, so the range has to be set before the
// first item is planted or a store is loaded.
void CfgMan::setAllocator(u32 min, u32 max) {
    alloc_ = std::make_unique<Allocator>(min, max);
    min_ = min;
    max_ = max;
}

// An item starts with OBJ_GONE 1 and OBJ_INVALID true, present in the index but not in the order.
// The iterator holds a null item when no id could be had, so callers have to test it.
CfgMan::Iterator CfgMan::plant(bool dynamic, void* cookie) {
    if (!alloc_) setAllocator(1, 0xfffffffd);
    u32 id = alloc_->allocate();
    // 0xfffffffe and 0xffffffff are never item ids, whatever the range.
    if (id >= ID_OMAP_HEAD) return Iterator{this, nullptr};
    auto item = std::make_unique<Item>();
    item->id = id;
    item->cookie = cookie;
    item->store = !dynamic;
    item->config.insert<u32>(OBJ_GONE, 1);
    if (dynamic) item->config.insert<bool>(OBJ_DYNAMIC, true);
    item->state.insert<bool>(OBJ_INVALID, true);
    item->inIndex = true;
    Item* p = item.get();
    index_[id] = std::move(item);
    return Iterator{this, p};
}

CfgMan::Item* CfgMan::find(u32 id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second.get();
}

CfgMan::Item* CfgMan::firstItem() const {
    if (ordered_) return order_.empty() ? nullptr : order_.front()->item;
    return index_.empty() ? nullptr : index_.begin()->second.get();
}

CfgMan::Item* CfgMan::nextItem(Item* item) const {
    if (!item) return nullptr;
    if (ordered_) {
        if (!item->ord || !item->ord->onOrder) return nullptr;
        auto n = std::next(item->ord->node);
        return n == order_.end() ? nullptr : (*n)->item;
    }
    auto it = index_.upper_bound(item->id);
    return it == index_.end() ? nullptr : it->second.get();
}

CfgMan::Iterator CfgMan::begin() { return Iterator{this, firstItem()}; }

// Finds the highest name made of the prefix and digits and counts one up. With prefix "in" and
// names in9 and in10 the result is in11; with no match it starts from in0 and gives in1.
std::string CfgMan::generateDefaultName() {
    const std::string& pre = namePrefix;
    std::string best = pre + "0";
    for (Item* it = firstItem(); it; it = nextItem(it)) {
        if (!it->config.has<std::string>(OBJ_NAME)) continue;
        std::string name = it->config.get<std::string>(OBJ_NAME);
        if (name.size() <= pre.size() || name.compare(0, pre.size(), pre) != 0) continue;
        if (name.find_first_not_of("0123456789", pre.size()) != std::string::npos) continue;
        // A longer run of digits counts as higher, and equal lengths compare as text, so in10
        // beats in9 without converting to a number that could overflow.
        if (name.size() > best.size() || (name.size() == best.size() && name >= best)) best = name;
    }
    // Increment the number after the prefix (never carrying into the
    // prefix, even when it ends in digits).
    for (size_t i = best.size(); i > pre.size(); --i) {
        char& c = best[i - 1];
        if (c < '0' || c > '9') break;
        if (c != '9') {
            ++c;
            break;
        }
        c = '0';
    }
    // When all digits were nines they are now zeros, so in99 has become in00 and needs a 1 in
    // front: in100.
    if (best.size() > pre.size() && best[pre.size()] == '0') best.insert(pre.size(), "1");
    return best;
}

message CfgMan::getMsg(Item* item, u32 flags) {
    message r = item->config;
    if (!(flags & FLAG_STORED_ONLY)) {
        r.merge(item->state);
        if (fillMsg) fillMsg(r, this, item->id, flags);
        if (fillItemMsg) fillItemMsg(this, item, r, flags);
        if (item->about)
            for (const WarningProvider& w : *item->about)
                r.vec<std::string>(OBJ_WARNINGS).push_back(w());
    }
    // Written after the fill hooks, so a hook cannot override the id. The successor is set late
    // for the same effect, except for the last item, which gets none here.
    r.insert<u32>(OBJ_ID, item->id);
    if (ordered_ && item->ord && item->ord->onOrder) {
        auto n = std::next(item->ord->node);
        if (n != order_.end()) r.insert<u32>(OBJ_NEXT, (*n)->item->id);
    }
    return r;
}

// Only ids listed in stateIds are merged or reported as changed. With STATE_REPLACE the delta
// becomes the whole state, minus the flag itself.
void CfgMan::directUpdateState(Item* item, message delta, IdSet* changed) {
    if (delta.get<bool>(STATE_REPLACE, false)) {
        delta.remove<bool>(STATE_REPLACE);
        for (u32 uid : stateIds)
            if (!isEqual(item->state, delta, uid) && changed) changed->insert(uid);
        item->state = std::move(delta);
        return;
    }
    // The merge() call stands first in the condition because it must run even when changed is
    // null.
    for (u32 uid : stateIds)
        if (merge(item->state, delta, &item->state, nullptr, uid) && changed) changed->insert(uid);
}

// Returns 0 when unordered, 1 when the numbers still hold and 2 after renumbering. Steps of two,
// 0x80000000, 0x80000002 and so on, leave one free number between neighbours.
int CfgMan::updatePositions() {
    if (!ordered_) return 0;
    if (positionsValid_) return 1;
    positionsValid_ = true;
    u32 pos = 0x80000000;
    for (OrderRec* r : order_) {
        r->position = pos;
        pos += 2;
    }
    return 2;
}

// ---------------------------------------------------------------------------
// store and remotes

void CfgMan::setStore(const std::string& path, bool ordered) {
    if (store_) return;
    ordered_ = ordered;
    store_ = std::make_unique<Store>(path);
    // From here until the load has run, deferUntilLoaded() holds commands back. The load itself is
    // a queued task, so setStore() does not read the records itself.
    loading_ = true;
    initTaskQueue();
    u64 serial = serial_;
    taskQueue->push_back([this, serial, path] {
        if (isLive(this, serial)) setStoreImpl(path);
    });
    if (hookRegistered) runTaskQueue();
}

void CfgMan::setStoreImpl(const std::string& /*path*/) {
    if (!store_) return;
    message request;
    request.insert<u32>(SYS_COMMAND, CMD_ADDOBJ);
    std::map<u32, message> records;
    std::vector<u32> unreadable;
    store_->forEach([&](u32 id, const message& r) { records.emplace(id, r); }, &unreadable);
    // A record that does not decode stays as it is, and its id is never
    // given to another item.
    if (!unreadable.empty()) {
        if (!alloc_) setAllocator(1, 0xfffffffd);
        for (u32 id : unreadable)
            if (id < ID_OMAP_HEAD && alloc_->inRange(id) && !alloc_->isAllocated(id)) alloc_->allocate(id);
    }
    // The load ends after its updates: commands that came meanwhile run then.
    auto loaded = [this] {
        u64 serial = serial_;
        taskQueue->push_back([this, serial] {
            if (isLive(this, serial)) loading_ = false;
        });
    };
    auto schedule = [&](u32 id) {
        message rec = records[id];
        rec.insert<u32>(OBJ_GONE, 0);
        scheduleUpdate(id, rec, {}, {}, request);
    };
    if (!ordered_) {
        for (const auto& [id, rec] : records) schedule(id);
        return loaded();
    }
    // Reverse chain order: an item is placed only after its successor.
    std::vector<u32> ready;
    std::multimap<u32, u32> pending;  // next id -> record id
    for (const auto& [id, rec] : records) {
        if (id == ID_NONE) continue;
        u32 next = rec.get<u32>(OBJ_NEXT, ID_NONE);
        // Records whose successor is none, the head id or the record itself can go at once; the
        // others wait in pending under the id they name. With 1 naming 2, 2 naming 3 and 3 naming
        // none, the scheduling order is 3, 2, 1.
        if (next >= ID_OMAP_HEAD || next == id) ready.push_back(id);
        else pending.emplace(next, id);
    }
    for (;;) {
        u32 id;
        if (!ready.empty()) {
            id = ready.back();
            ready.pop_back();
        } else if (!pending.empty()) {
            // Only links into a cycle or to an absent record are left. Taking one out breaks the
            // deadlock: with 1 naming 2 and 2 naming 1, record 2 goes first and then frees 1.
            auto it = pending.begin();
            id = it->second;
            pending.erase(it);
        } else {
            break;
        }
        // The head record takes part in the walk but never becomes an item.
        if (id < ID_OMAP_HEAD) schedule(id);
        auto range = pending.equal_range(id);
        for (auto it = range.first; it != range.second; ++it) ready.push_back(it->second);
        pending.erase(range.first, range.second);
    }
    loaded();
}

// True means the request has been queued and the caller must not run it now.
bool CfgMan::deferUntilLoaded(const message& request) {
    if (!loading_ && deferred_ == 0) return false;
    // Also after the load, while earlier commands wait: they keep their order.
    ++deferred_;
    u64 serial = serial_;
    taskQueue->push_back([this, serial, request] {
        if (isLive(this, serial)) runDeferred(request);
    });
    if (hookRegistered) runTaskQueue();
    return true;
}

void CfgMan::runDeferred(const message& request) {
    if (deferred_ > 0) --deferred_;
    if (!handler_ || !doCmd) return;
    message r = doCmd(handler_, request);
    if (!isNoReply(r)) handler_->replyMessage(request, std::move(r));
}

void CfgMan::addRemote(const message& target, function_obj<void()> onLoaded, bool flag) {
    size_t index = remotes_.size();
    u64 serial = serial_;
    Remote r;
    r.onLoaded = std::move(onLoaded);
    remotes_.push_back(std::move(r));
    // The callback keeps an index, not a reference, as remotes_ may move its elements when it
    // grows.
    FollowHandle h = follow(
        [this, serial, index](const message& m) {
            if (isLive(this, serial)) onRemoteObject(index, m);
        },
        target.getVector<u32>(SYS_TO), !flag);
    if (index < remotes_.size()) remotes_[index].handle = h;
}

void CfgMan::setRemote(const message& target, function_obj<void()> onLoaded) {
    for (Remote& r : remotes_) stopFollow(r.handle);
    remotes_.clear();
    addRemote(target, std::move(onLoaded), false);
}

void CfgMan::setRemote(u32 program, u32 handler, function_obj<void()> onLoaded) {
    message target;
    if (handler == ID_NONE) target.insert_vector<u32>(SYS_TO, {program});
    else target.insert_vector<u32>(SYS_TO, {program, handler});
    setRemote(target, std::move(onLoaded));
}

void CfgMan::onRemoteObject(size_t index, const message& msg) {
    if (index >= remotes_.size()) return;
    if (msg.empty()) {
        Remote& r = remotes_[index];
        // Moved out first, since the callback may change remotes_ and with it r.
        function_obj<void()> fn = std::move(r.onLoaded);
        r.onLoaded = {};
        r.loaded = true;
        fn();  // runs once: dropped before the call
        return;
    }
    // The same message serves as config and state delta. An object without OBJ_GONE counts as
    // present and gets 0.
    message copy = msg;
    if (!copy.has<u32>(OBJ_GONE)) copy.insert<u32>(OBJ_GONE, 0);
    scheduleUpdate(msg.get<u32>(OBJ_ID, ID_NONE), copy, copy, {}, {});
}

// ---------------------------------------------------------------------------
// updates

void CfgMan::scheduleUpdate(u32 id, message configDelta, message stateDelta, IdSet extraChanged,
                            message request) {
    auto t = std::make_shared<Task>(Task{this, serial_, id, std::move(configDelta),
                                         std::move(stateDelta), std::move(extraChanged),
                                         std::move(request)});
    initTaskQueue();
    taskQueue->push_back([t] {
        if (isLive(t->cm, t->serial)) t->cm->runItemUpdate(*t);
    });
    // Runs on the next loop pass, whatever hook or callback queued it.
    if (hookRegistered) runTaskQueue();
}

void CfgMan::dump(std::ostream& os, u32 flags) {
    // Walks a copy of the registry, so a manager constructed during describe() does not disturb
    // the loop.
    std::list<Live> all = managers();
    for (const Live& l : all) l.cm->describe(os, flags);
    os << std::endl;
}

message CfgMan::suppressReply() {
    static const message* marker = new message(noReply());
    return *marker;
}

}  // namespace vo
