// CfgMan: the item manager.
//
// A CfgMan keeps items as messages rather than objects: every item has an
// id, a configuration message and a state message.  Two sets of typed ids,
// configIds and stateIds, decide field by field which parts of a delta are
// taken.  Items come from the manager's store (setStore), from followed
// remote handlers (addRemote/setRemote) and from the daemon itself (plant,
// scheduleUpdate).
//
// Every change of an item is a delta handed to scheduleUpdate() and applied
// later by one update procedure, run as a task of the process-wide task
// queue between bus events (before the loop sleeps, through a 0-tick timer).
// Nothing of a scheduled change is visible before its task runs: the item,
// the store and the subscribers are unchanged and a bus request gets its
// reply only then.
//
// Item ids run from 1 to 0xfffffffd.  0xffffffff means none (or asks for a
// new id); 0xfffffffe is the head record of an ordered store.  Explicit ids
// outside the allocator's range (unless isExternalId accepts them) and the
// ids 0xfffffffe and 0xffffffff are always refused with ERR_NO_OBJECT, so
// nothing is ever stored under the head record's id.
//
// Store records: record id = item id, holding the item's configuration as
// last accepted (OBJ_ID included).  An ordered manager adds the head record
// 0xfffffffe {OBJ_NEXT = first stored item} ({} when none) and chains the
// stored items: an item's record keeps the OBJ_NEXT it was placed with
// (which may name an item that is not stored); its stored predecessor's
// record, or the head, is rewritten to name it.
//
// The bus face (CfgHandler, setHandler, defDoCmd, defGetAll, subscriptions,
// NotifyGuard) is declared below as well.  A bus client's command changes
// configuration only: it can never write an item's state, and an add of an
// item that exists (and is not gone) is answered ERR_EXISTS.  Commands that
// reach the handler before the store is loaded are run, in order, once it
// is (so that the request that started a daemon sees its configuration).
// A bus client's change whose store records cannot be written is answered
// ERR_FAILED "store write failed" and changes nothing; one after which the
// item would not fit a reply, ERR_FAILED "object too large".  The records
// an update writes (in an ordered manager also the predecessor's and the
// head) are one transaction, so that a crash leaves the old or the new
// order.  A stored record that does not decode keeps its id reserved.  The flags of a
// bus client's get never carry bit 31 (the store form).  Item-phase get-all
// replies stop before the entry that would take them past 61440 bytes,
// counting each entry's length word, so that a reply always fits a frame.
//
// Single-threaded: a manager is used only from its daemon's bus loop.
#pragma once

#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vo/cfg/vset.h"
#include "vo/core/allocator.h"
#include "vo/core/function.h"
#include "vo/bus/handler.h"
#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/core/runner.h"
#include "vo/store/store.h"

namespace vo {

// Bool field of a state delta: replace the whole state instead of merging.
constexpr u32 STATE_REPLACE = 0xfd3e1d;

class CfgHandler;

class CfgMan {
public:
    using IdSet = vset<u32>;
    struct Item;
    struct OrderRec;
    class Subscription;

    // Observer of every accepted update (the manager's bus handler is one).
    class Link {
    public:
        virtual void itemChanged(Item* item, const message& oldConfig, const message& newConfig,
                                 const message& oldState, const message& newState,
                                 IdSet changed) = 0;
        virtual void describe(std::ostream& os) = 0;

    protected:
        ~Link() = default;
    };

    // A daemon's link attached to one item; owned by the item, which calls
    // release() when it drops the link (default: delete).
    class ItemLink {
    public:
        virtual ~ItemLink();
        virtual void release();
    };

    using WarningProvider = function_obj<std::string()>;

    struct Item {
        bool inIndex = false;            // the node in the index
        u32 id = ID_NONE;
        OrderRec* ord = nullptr;         // null when unordered or gone
        std::vector<WarningProvider>* about = nullptr;  // owned; null when none
        bool store = true;               // written to the store
        message config;                  // OBJ_GONE != 0: does not exist
        message state;
        std::list<ItemLink*> links;      // owned
        void* cookie = nullptr;          // set by plant: never deleted

        bool gone() const { return config.get<u32>(OBJ_GONE, 0) != 0; }
        ~Item();
    };

    struct OrderRec {
        Item* item = nullptr;
        u32 position = ID_NONE;
        std::list<OrderRec*>::iterator node;   // on the order list
        bool onOrder = false;
        std::list<OrderRec*>::iterator snode;  // on the stored-order list
        bool onStored = false;
    };

    // {manager, item}; a null item is the end.
    struct Iterator {
        CfgMan* cm = nullptr;
        Item* item = nullptr;
        Item* operator->() const { return item; }
        Item& operator*() const { return *item; }
        bool atEnd() const { return item == nullptr; }
        // Steps to the next item in item order.
        Iterator& operator++();
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.cm == b.cm && a.item == b.item;
        }
    };

    // A subscriber of the manager's handler with its own flags and interest.
    // Deleting it takes it off its handler's list.
    class Subscription {
    public:
        Subscription(u32 flags, const message& request);
        virtual ~Subscription();
        // Whether the item with this message concerns the subscriber.
        virtual bool interesting(u32 id, const message& itemMessage);
        virtual void subscriberHookA(const message& msg);
        virtual void subscriberHookB(const message& msg);

        u32 flags;        // OBJ_FLAGS of this subscriber's item messages
        message request;  // the subscribe request

    private:
        friend class CfgHandler;
        CfgHandler* handler_ = nullptr;
        std::list<Subscription*>::iterator node_;
    };

    // ---- hooks (unset hooks are skipped) ----
    function_obj<message(CfgMan*, u32 id, u32 flags, const message& request)> doGet;
    function_obj<void(message&, CfgMan*, u32 id, u32 flags)> fillMsg;
    function_obj<void(CfgMan*, Item*, message&, u32 flags)> fillItemMsg;
    // Accepts, adjusts (newConfig) or refuses (an error in reply) a change;
    // the item still shows the old configuration.
    function_obj<void(CfgMan*, Item*, message& newConfig, IdSet* changed, message* reply)> doUpdate;
    // The same, with the new configuration swapped into the item.
    function_obj<void(CfgMan*, Item*, IdSet* changed, message* reply)> doApply;
    // Handles each command of the handler (default: defDoCmd).
    function_obj<message(Handler*, const message& request)> doCmd;
    function_obj<bool(u32 id)> isExternalId;
    function_obj<std::string()> makeDefaultName;
    function_obj<void()> onFlushNotifies;
    std::string namePrefix;
    function_obj<Subscription*(const message& request, bool follow)> makeSubscription;
    message defcfg;
    u32 updateOrigin = ID_NONE;  // 0 internal, 1/2 bus, 3 store load
    IdSet configIds;
    IdSet stateIds;
    Item* curItem = nullptr;
    IdSet* curChanged = nullptr;

    CfgMan();
    ~CfgMan();
    CfgMan(const CfgMan&) = delete;
    CfgMan& operator=(const CfgMan&) = delete;

    // ---- items ----
    void setAllocator(u32 min, u32 max);
    // A reserved item (configuration {OBJ_GONE 1}, state {OBJ_INVALID
    // true}); dynamic: not stored, OBJ_DYNAMIC true.  End iterator when no
    // id is free.
    Iterator plant(bool dynamic, void* cookie);
    std::string generateDefaultName();
    // The item's message: configuration, and unless flags bit 30, the state
    // and the fields of fillMsg, fillItemMsg and the warning providers;
    // then OBJ_ID (and OBJ_NEXT from the order list when ordered).
    message getMsg(Item* item, u32 flags);
    // Applies a state delta to the item at once (notifies nobody).
    void directUpdateState(Item* item, message stateDelta, IdSet* changed);
    int updatePositions();

    Item* find(u32 id) const;
    Iterator begin();
    Iterator end() { return Iterator{this, nullptr}; }
    // The next item after `item` in item order (null at the end).
    Item* nextItem(Item* item) const;
    Item* firstItem() const;
    size_t itemCount() const { return index_.size(); }
    bool ordered() const { return ordered_; }
    bool positionsValid() const { return positionsValid_; }

    // ---- store and remotes ----
    void setStore(const std::string& path, bool ordered);
    void setStoreImpl(const std::string& path);
    Store* store() const { return store_.get(); }
    void addRemote(const message& target, function_obj<void()> onLoaded, bool flag);
    void setRemote(const message& target, function_obj<void()> onLoaded);
    void setRemote(u32 program, u32 handler, function_obj<void()> onLoaded);

    // ---- updates ----
    // Queues an update of item `id` (0xffffffff: a new id); returns at once.
    void scheduleUpdate(u32 id, message configDelta, message stateDelta, IdSet extraChanged,
                        message request);

    // The process-wide FIFO task queue, built once by the first initializer
    // of any program that includes this header and never destroyed (so that
    // nothing touches the runner at exit).
    using TaskQueue = std::list<function_obj<void()>>;
    static TaskQueue* taskQueue;
    // When true, the first manager constructed registers runTaskQueue as a
    // before-sleep hook of the process's runner.
    static bool useBeforeSleep;
    // Runs the first pending task and every task it caused (transitively,
    // FIFO), calling `between` after each; true when tasks remain.
    static bool runTask(function_ref<void()> between = {});
    // The before-sleep hook: arms the 0-tick timer when tasks are queued.
    static void runTaskQueue();
    // Builds taskQueue once (called by every program's initializer).
    static void initTaskQueue();

    // ---- bus face ----
    void setHandler(u32 id);
    CfgHandler* handler() const { return handler_; }
    // The no-reply marker {SYS_CTRL 0xffffffff}.
    static message suppressReply();
    message defDoCmd(const message& request);
    // Writes every manager of the process (bit 0: id sets, bit 1: items'
    // configuration and state).
    static void dump(std::ostream& os, u32 flags);

    std::list<Link*>& links() { return links_; }
    Allocator* allocator() const { return alloc_.get(); }

private:
    friend class CfgHandler;
    friend std::ostream& operator<<(std::ostream& os, const CfgMan::Item& item);
    struct Task {
        CfgMan* cm;
        u64 serial;
        u32 id;
        message configDelta;
        message stateDelta;
        IdSet extra;
        message request;
    };
    struct Remote {
        FollowHandle handle = 0;
        bool loaded = false;
        function_obj<void()> onLoaded;
    };

    struct ItemUpdate;  // the steps of one update (cfgman_update.cc)
    void runItemUpdate(Task& t);
    void onRemoteObject(size_t index, const message& msg);
    // Order of an ordered manager: the store records an update rewrites
    // (planOrder, before anything changes), then the lists in memory
    // (maintainOrder).
    void keepPlaceNext(Item* item, message& newConfig) const;
    bool keepsPlace(Item* item, const message& newConfig) const;
    Item* storedAnchor(Item* item, Item* anchor) const;
    void planOrder(Item* item, const message& newConfig,
                   std::vector<std::pair<u32, message>>& writes) const;
    void maintainOrder(Item* item, message& newConfig);
    // Writes the records of `unsaved_` as memory has them.
    void retryUnsaved();
    // A command that arrives while the store is loading (or while earlier
    // ones wait) is queued to run after the load: true when it was.
    bool deferUntilLoaded(const message& request);
    void runDeferred(const message& request);
    void leavePlace(Item* item);
    Item* succOf(Item* item, bool stored) const;
    void freeOrd(Item* item);
    void discard(Item* item);
    void releaseLinks(std::list<ItemLink*>& links);
    void describe(std::ostream& os, u32 flags);

    CfgHandler* handler_ = nullptr;
    std::unique_ptr<Store> store_;
    bool ordered_ = false;
    bool positionsValid_ = true;
    std::vector<Remote> remotes_;
    std::map<u32, std::unique_ptr<Item>> index_;
    std::list<OrderRec*> order_;
    std::list<OrderRec*> storedOrder_;
    std::unique_ptr<Allocator> alloc_;
    u32 min_ = ID_NONE, max_ = 0;
    std::list<Link*> links_;
    bool loading_ = false;  // the store's records are still to be loaded
    u32 deferred_ = 0;      // commands waiting for the load, in the task queue
    std::set<u32> unsaved_;  // records whose write failed (the daemon's changes)
    u64 serial_ = 0;  // tells tasks of a destroyed manager apart
    function_obj<message(CfgMan*, u32, u32, const message&)> defGet_;
};

std::ostream& operator<<(std::ostream& os, const CfgMan::Item& item);
std::ostream& operator<<(std::ostream& os, const CfgMan::Iterator& it);

// The default get function: get-object, get-all and get-count over the items.
message defGetAll(CfgMan* cm, u32 id, u32 flags, const message& request);
// A subscription factory for makeSubscription: flags = the request's
// OBJ_FLAGS (0xfe001d when absent), with a copy of the request.
CfgMan::Subscription* mkSubscrBasic(const message& request, bool follow);

// The manager's bus handler, made by CfgMan::setHandler.  Commands go to the
// manager's doCmd.  The standard commands that change configuration need
// policy bit 0x80.
class CfgHandler : public Handler, public CfgMan::Link {
public:
    explicit CfgHandler(CfgMan* owner);
    ~CfgHandler() override;

    message handleCmd(const message& req, u32 cmd) override;
    void* onSubscribe(const message& req, bool follow) override;
    void onUnsubscribe(const message& req, void* cookie) override;
    void subscriberHookA(void* cookie, const message& msg) override;
    void subscriberHookB(void* cookie, const message& msg) override;
    message getObject(u32 id, u32 flags) override;
    u32 getCount() override;
    void doFlushNotifies() override;
    // The loader's death notice (delivered to every handler) also goes
    // through the manager's doCmd, so that a get-all server sees it.
    void cmdDisconnected(const message& msg) override;

    void itemChanged(CfgMan::Item* item, const message& oldConfig, const message& newConfig,
                     const message& oldState, const message& newState,
                     CfgMan::IdSet changed) override;
    void describe(std::ostream& os) override;

    CfgMan* owner() const { return owner_; }
    u32 plainSubscribers() const { return plain_; }
    const std::list<CfgMan::Subscription*>& subscriptions() const { return subs_; }

private:
    friend class CfgMan::Subscription;
    u32 plain_ = 0;
    CfgMan* owner_;
    bool inDisconnect_ = false;
    bool baseDisconnected_ = false;
    std::list<CfgMan::Subscription*> subs_;
};

// Notifies, at its destruction, exactly the subscribers whose view of item
// `id` changed during its lifetime (for changes made outside the update
// procedure, such as directUpdateState).
class NotifyGuard {
public:
    NotifyGuard(CfgMan* cm, u32 id);
    ~NotifyGuard();
    NotifyGuard(const NotifyGuard&) = delete;
    NotifyGuard& operator=(const NotifyGuard&) = delete;

private:
    struct Snapshot;
    Snapshot* snap_ = nullptr;
};

namespace detail {
// Builds CfgMan::taskQueue before any other initializer of the program that
// includes this header may use it.
struct CfgManQueueInit {
    CfgManQueueInit() { CfgMan::initTaskQueue(); }
};
static CfgManQueueInit cfgManQueueInit_;
}  // namespace detail

}  // namespace vo
