// CfgMan: bus handler, gets, subscriptions, NotifyGuard and the dump.
#include <map>
#include <ostream>

#include "vo/cfg/cfgman.h"
#include "vo/cfg/fields.h"
#include "vo/bus/error.h"
#include "vo/bus/looper.h"

namespace vo {

namespace {

// Serves configuration items to bus clients and tells subscribers when an item changes. Requests
// enter at CfgHandler::handleCmd, pass through the owner's replaceable doCmd, and split in
// defDoCmd into writes, which become scheduled updates, and reads, which go through the
// replaceable doGet. Configuration changes reach subscribers through itemChanged, while
// NotifyGuard compares what they can read before and after a scope. The handler owns its
// subscription objects; a null cookie stands for a plain subscriber, which is merely counted. The
// rest prints managers, items and iterators as text.
bool isGone(const message& m) { return m.get<u32>(OBJ_GONE, 0) != 0; }

// An item-phase get-all reply stops before the entry that would take the
// entries past this many bytes.
constexpr size_t GETALL_LIMIT = 61440;
// Each entry of a message array costs its length word beside its bytes.
constexpr size_t ARRAY_ELEM_OVERHEAD = 4;

// Flags of a bus request: the store form is never served to the bus.
u32 requestFlags(const message& req) {
    u32 f = req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT);
    // A sender list in SYS_FROM is what tells a bus request from a local one; a request without it
    // keeps FLAG_STORE.
    if (req.hasVector<u32>(SYS_FROM)) f &= ~FLAG_STORE;
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// commands and gets

void CfgMan::setHandler(u32 id) {
    // The first call wins: a later one changes nothing, even if it names another id.
    if (handler_) return;
    handler_ = new CfgHandler(this);
    links_.push_back(handler_);
    getLooper()->addHandler(id, handler_);
}

// Writes are handed to scheduleUpdate together with the request, reads are answered on the spot,
// and both return suppressReply() because the return value is not the answer. Commands not listed
// here fall through to the base Handler.
message CfgMan::defDoCmd(const message& request) {
    const u32 cmd = request.get<u32>(SYS_COMMAND, CMD_NONE);
    switch (cmd) {
    case CMD_SETOBJ:
    case CMD_ADDOBJ:
    case CMD_REMOVEOBJ:
    case CMD_MOVEOBJ: {
        // 0xffffffff ("a new id") and the order head's id are never ids a
        // request may name.
        if (request.has<u32>(OBJ_ID) && request.get<u32>(OBJ_ID) >= ID_OMAP_HEAD)
            return errorMsg(ERR_NO_OBJECT, "");
        message delta;
        // Only an add starts from defcfg, with the request merged on top. An add that carries no
        // OBJ_COMMENT thus takes the one in defcfg, while a set never brings defaults in.
        if (cmd == CMD_ADDOBJ && !defcfg.empty()) {
            delta = defcfg;
            delta.merge(request);
        } else {
            delta = request;
        }
        if (cmd == CMD_ADDOBJ) delta.insert<u32>(OBJ_GONE, 0);
        if (cmd == CMD_REMOVEOBJ) delta.insert<u32>(OBJ_GONE, 1);
        // A move that names no position gets an explicit ID_NONE, so the delta of a move carries
        // OBJ_NEXT in either case.
        if (cmd == CMD_MOVEOBJ && !delta.has<u32>(OBJ_NEXT)) delta.insert<u32>(OBJ_NEXT, ID_NONE);
        // A bus client changes configuration only, never an item's state.
        message stateDelta = request.hasVector<u32>(SYS_FROM) ? message() : delta;
        scheduleUpdate(request.get<u32>(OBJ_ID, ID_NONE), delta, stateDelta, {}, request);
        return suppressReply();
    }
    case CMD_GETOBJ:
    case CMD_GETALL:
    case CMD_GETCOUNT: {
        message r = doGet(this, request.get<u32>(OBJ_ID, ID_NONE), requestFlags(request), request);
        // A replaced doGet may return suppressReply() itself; then nothing is sent here.
        if (handler_ && !isNoReply(r)) handler_->replyMessage(request, std::move(r));
        return suppressReply();
    }
    default:
        if (!handler_) return message();
        // The qualified call goes past CfgHandler's override. An unqualified one would run doCmd
        // again and, with this function bound there, never end.
        return handler_->Handler::handleCmd(request, cmd);
    }
}

// Builds the reply for three commands in stages: the count if no id is given, then the defaults if
// the flags ask for them, then either a page of items or a single one. An empty request marks a
// call from the library itself, as getObject and getCount make it.
message defGetAll(CfgMan* cm, u32 id, u32 flags, const message& request) {
    message result;
    const u32 cmd = request.get<u32>(SYS_COMMAND, CMD_NONE);
    // The count takes in gone items, which the list below leaves out, so it can exceed the number
    // of entries a client collects.
    if (id == ID_NONE) result.insert<u32>(OBJ_COUNT, u32(cm->itemCount()));
    if (cmd == CMD_GETCOUNT || (request.empty() && id == ID_NONE)) return result;
    if ((flags & FLAG_DEFAULTS) && !cm->defcfg.empty()) result.insert<message>(OBJ_DEFAULTS, cm->defcfg);
    if (cmd == CMD_GETALL) {
        CfgMan::Item* it;
        if (request.has<u32>(OBJ_CONTINUE)) {
            // The continue id is inclusive: it names the first entry not yet sent. If that item
            // can no longer be found the position is lost, and the client gets an error instead of
            // a restart from the beginning.
            it = cm->find(request.get<u32>(OBJ_CONTINUE));
            if (!it) return errorMsg(ERR_BAD_POSITION, "");
        } else {
            it = cm->firstItem();
        }
        // Zero means no limit on the number of entries.
        const u32 maxCount = request.get<u32>(OBJ_MAX_COUNT, 0);
        std::vector<message> list;
        size_t total = result.max_length();
        for (; it; it = cm->nextItem(it)) {
            // Skipped items are passed over before the limits are checked, so OBJ_CONTINUE names
            // an item that would have been listed, and trailing gone items don't cause an extra
            // page. With items 1, 2, 3 and a maximum of 2, the loop stops at 3 and returns it as
            // the continue id.
            if ((flags & FLAG_STORED_ONLY) && !it->store) continue;
            if (isGone(it->config)) continue;
            if (maxCount && list.size() >= maxCount) {
                result.insert<u32>(OBJ_CONTINUE, it->id);
                break;
            }
            message m = cm->getMsg(it, flags);
            total += m.max_length() + ARRAY_ELEM_OVERHEAD;
            // The total already includes the entry just built. With 100 bytes to start and 996 per
            // entry, 61 entries make 61100; the 62nd would make 62100, so it is left for the next
            // page. The first entry goes in whatever its size, otherwise an item above the limit
            // would yield the same empty page forever.
            if (!list.empty() && total > GETALL_LIMIT) {
                result.insert<u32>(OBJ_CONTINUE, it->id);
                break;
            }
            list.push_back(std::move(m));
        }
        result.insert_vector<message>(OBJ_LIST, std::move(list));
        return result;
    }
    // Without an id a single get answers with the first item, beside the count set above.
    CfgMan::Item* it = id == ID_NONE ? cm->firstItem() : cm->find(id);
    if (it) {
        result.merge(cm->getMsg(it, flags));
    } else if (!request.empty()) {
        // A client asking for an id that does not exist gets an error; the library's own call,
        // with its empty request, gets a gone message below, which callers can compare like any
        // other item.
        return errorMsg(0xfe0001, "");
    } else {
        result.insert<u32>(OBJ_ID, id);
        result.insert<u32>(OBJ_GONE, 1);
    }
    return result;
}

// ---------------------------------------------------------------------------
// handler

CfgHandler::CfgHandler(CfgMan* owner) : owner_(owner) {
    policies_.set_write_policy(POLICY_WRITE);
}

// Unhooks the handler from its owner first, then deletes the subscriptions it still holds.
CfgHandler::~CfgHandler() {
    if (owner_) {
        owner_->links_.remove(this);
        // links_ can hold other handlers too, so handler_ is cleared only if it points to this
        // one.
        if (owner_->handler_ == this) owner_->handler_ = nullptr;
    }
    // Nobody can unsubscribe from a handler that is gone: its subscription
    // objects go with it.
    std::list<CfgMan::Subscription*> subs;
    subs.swap(subs_);
    for (CfgMan::Subscription* s : subs) {
        // Cleared before the delete, as ~Subscription would otherwise erase its node through subs_
        // while this loop is walking the list.
        s->handler_ = nullptr;
        delete s;
    }
}

message CfgHandler::handleCmd(const message& req, u32 /*cmd*/) {
    if (!owner_->doCmd) return message();
    // When deferUntilLoaded() returns true, doCmd is not run for this call and no reply goes out.
    if (owner_->deferUntilLoaded(req)) return CfgMan::suppressReply();
    return owner_->doCmd(this, req);
}

// Returns the cookie that later comes back to onUnsubscribe and the hooks. If there is no factory,
// or it returns null, the subscriber is counted as plain and its cookie is null.
void* CfgHandler::onSubscribe(const message& req, bool follow) {
    if (owner_->makeSubscription) {
        if (CfgMan::Subscription* s = owner_->makeSubscription(req, follow)) {
            s->handler_ = this;
            // The list position is kept in the object so that its destructor can remove it without
            // a search.
            s->node_ = subs_.insert(subs_.end(), s);
            return s;
        }
    }
    ++plain_;
    return nullptr;
}

void CfgHandler::onUnsubscribe(const message& /*req*/, void* cookie) {
    // Deleting the object is enough, since its destructor takes it out of subs_.
    if (cookie) delete static_cast<CfgMan::Subscription*>(cookie);
    else if (plain_ > 0) --plain_;
}

void CfgHandler::subscriberHookA(void* cookie, const message& msg) {
    if (cookie) static_cast<CfgMan::Subscription*>(cookie)->subscriberHookA(msg);
}

void CfgHandler::subscriberHookB(void* cookie, const message& msg) {
    if (cookie) static_cast<CfgMan::Subscription*>(cookie)->subscriberHookB(msg);
}

// Passes the flags on unfiltered, so a local caller may ask for the store form.
message CfgHandler::getObject(u32 id, u32 flags) { return owner_->doGet(owner_, id, flags, message()); }

// With the default get bound, the count is read directly. A replaced doGet is asked instead, with
// no id and an empty request, and ID_NONE comes back if its reply has no OBJ_COUNT.
u32 CfgHandler::getCount() {
    if (owner_->doGet.sameBinding(owner_->defGet_)) return u32(owner_->itemCount());
    return owner_->doGet(owner_, ID_NONE, 0, message()).get<u32>(OBJ_COUNT, ID_NONE);
}

// The owner's hook replaces flushNotifies(); it is not called in addition.
void CfgHandler::doFlushNotifies() {
    if (owner_->onFlushNotifies) owner_->onFlushNotifies();
    else flushNotifies();
}

// Runs twice for one death notice when doCmd uses the default dispatch. The outer call hands the
// notice to doCmd, whose base dispatch comes back here; inDisconnect_ sends that inner call to the
// base class and baseDisconnected_ records it. The outer call then runs the base cleanup only if
// the inner one did not, so it happens once either way.
void CfgHandler::cmdDisconnected(const message& msg) {
    if (inDisconnect_) {  // back from doCmd's default dispatch
        baseDisconnected_ = true;
        Handler::cmdDisconnected(msg);
        return;
    }
    inDisconnect_ = true;
    baseDisconnected_ = false;
    message m = msg;
    m.insert<u32>(SYS_COMMAND, CMD_DISCONNECTED);
    if (owner_->doCmd) owner_->doCmd(this, m);
    inDisconnect_ = false;
    // Subscriptions of the dead peer go whatever the daemon's doCmd did.
    if (!baseDisconnected_) Handler::cmdDisconnected(msg);
}

// Notifies on configuration changes only; both state arguments are ignored. Plain subscribers hear
// of each change, the others only if their interest matches.
void CfgHandler::itemChanged(CfgMan::Item* item, const message& oldConfig, const message& newConfig,
                             const message& /*oldState*/, const message& /*newState*/,
                             CfgMan::IdSet changed) {
    if (changed.empty()) return;
    const u32 id = item->id;
    const bool gone = isGone(newConfig);
    if (plain_) notifyChange(id, gone, nullptr);
    std::list<CfgMan::Subscription*> subs = subs_;
    for (CfgMan::Subscription* s : subs) {
        // The old configuration counts as well, so a subscriber learns that an item has left its
        // interest. For a removed item only the old one is tested, and for a newly added one only
        // the new.
        bool n = (!gone && s->interesting(id, newConfig)) ||
                 (!isGone(oldConfig) && s->interesting(id, oldConfig));
        if (n) notifyChange(id, gone, s);
    }
}

void CfgHandler::describe(std::ostream& os) { os << "{handler subscription link type}"; }

// ---------------------------------------------------------------------------
// subscriptions

CfgMan::Subscription::Subscription(u32 f, const message& req) : flags(f), request(req) {}

CfgMan::Subscription::~Subscription() {
    // handler_ is null for an object that was never registered, or whose handler is being
    // destroyed.
    if (handler_) handler_->subs_.erase(node_);
}

bool CfgMan::Subscription::interesting(u32, const message&) { return true; }
void CfgMan::Subscription::subscriberHookA(const message&) {}
void CfgMan::Subscription::subscriberHookB(const message&) {}

CfgMan::Subscription* mkSubscrBasic(const message& request, bool) {
    return new CfgMan::Subscription(request.get<u32>(OBJ_FLAGS, OBJ_DEFAULTS), request);
}

// ---------------------------------------------------------------------------
// NotifyGuard

struct NotifyGuard::Snapshot {
    CfgMan* cm;
    u32 id;
    // A missing entry means the subscription had no interest at the start, or did not exist yet.
    std::map<CfgMan::Subscription*, message> seen;  // null: plain subscribers
};

namespace {

// Runs doGet once per flags value, however many subscribers share it. std::map does not move its
// nodes, so a returned reference survives later insertions. The guard needs a fresh cache for each
// phase, or it would compare the old message with itself.
struct MsgCache {
    CfgMan* cm;
    u32 id;
    std::map<u32, message> byFlags;
    const message& get(u32 flags) {
        auto it = byFlags.find(flags);
        if (it == byFlags.end()) it = byFlags.emplace(flags, cm->doGet(cm, id, flags, message())).first;
        return it->second;
    }
};

// Lets the guard skip the gets entirely when nobody would be told.
bool watched(CfgMan* cm) {
    CfgHandler* h = cm ? cm->handler() : nullptr;
    return h && (!h->subscriptions().empty() || h->plainSubscribers() != 0);
}

}  // namespace

// Records what each interested subscriber can read now; the destructor reads again and reports the
// differences. When it returns early, snap_ stays unset and the destructor does nothing. The
// manager must outlive the guard.
NotifyGuard::NotifyGuard(CfgMan* cm, u32 id) {
    if (!watched(cm) || id == ID_NONE) return;
    snap_ = new Snapshot{cm, id, {}};
    MsgCache cache{cm, id, {}};
    CfgHandler* h = cm->handler();
    for (CfgMan::Subscription* s : h->subscriptions()) {
        const message& m = cache.get(s->flags);
        if (s->interesting(id, m)) snap_->seen[s] = m;
    }
    if (h->plainSubscribers()) snap_->seen[nullptr] = cache.get(FLAGS_DEFAULT);
}

NotifyGuard::~NotifyGuard() {
    if (!snap_) return;
    CfgMan* cm = snap_->cm;
    // Checked again, because subscribers may have left during the guarded scope.
    if (watched(cm)) {
        const u32 id = snap_->id;
        MsgCache cache{cm, id, {}};
        CfgHandler* h = cm->handler();
        auto before = [&](CfgMan::Subscription* s) {
            auto it = snap_->seen.find(s);
            return it == snap_->seen.end() ? message() : it->second;
        };
        std::list<CfgMan::Subscription*> subs = h->subscriptions();
        for (CfgMan::Subscription* s : subs) {
            const message fresh = cache.get(s->flags);
            const message old = before(s);
            // Gone before and after is no news, even if other fields differ.
            if (isGone(old) && isGone(fresh)) continue;
            if (old == fresh) continue;
            // A recorded message means the subscriber was interested before, so it is told even if
            // the item no longer matches. Without one, the new message has to match.
            if (!old.empty() || s->interesting(id, fresh)) h->notifyChange(id, isGone(fresh), s);
        }
        if (h->plainSubscribers()) {
            const message fresh = cache.get(FLAGS_DEFAULT);
            const message old = before(nullptr);
            if (!(isGone(old) && isGone(fresh)) && !(old == fresh))
                h->notifyChange(id, isGone(fresh), nullptr);
        }
    }
    delete snap_;
}

// ---------------------------------------------------------------------------
// dump

void CfgMan::describe(std::ostream& os, u32 flags) {
    os << "CfgMan { *" << static_cast<const void*>(this);
    if (ordered_) os << " ordered";
    if (!namePrefix.empty()) os << " \"" << namePrefix << "\"";
    os << "\n";
    if (store_) {
        os << "    store: ";
        if (store_->firstTime()) os << "firstTime ";
        os << "\n";
    }
    if (handler_) os << "    handler: \n";
    for (const Remote& r : remotes_) {
        os << "    remote: ";
        if (r.loaded) os << " loaded";
        os << "\n";
    }
    if (alloc_) {
        os << "    alloc: " << std::hex << alloc_->smallest() << "-" << alloc_->largest() << " unused="
           << std::dec << alloc_->freeCount() << " min=" << std::hex << min_ << " max=" << max_ << std::dec
           << "\n";
    }
    if (!links_.empty()) {
        os << "    links:\n";
        for (Link* l : links_) {
            l->describe(os);
            os << "\n";
        }
    }
    if (flags & 1) {
        os << "    config ids:\n";
        for (u32 uid : configIds) {
            os << "        id=";
            dumpUId(os, uid);
            os << "\n";
        }
        os << "    state ids:\n";
        for (u32 uid : stateIds) {
            os << "        id=";
            dumpUId(os, uid);
            os << "\n";
        }
    }
    if (!defcfg.empty()) os << "    defcfg: " << defcfg.dump("  ") << "\n";
    if (!index_.empty()) {
        os << std::hex << "    ~US\tid\tcookie\tnlinks";
        if (ordered_) os << "\tnext\tprev\tsnext\tsprev";
        for (const auto& [id, up] : index_) {
            const Item* it = up.get();
            // Two marks precede the id: ~ for a gone item and S for one with a store entry.
            os << "\n    " << (isGone(it->config) ? '~' : ' ') << (it->store ? 'S' : ' ') << "\t" << id
               << "\t" << it->cookie << "\t";
            if (!it->links.empty()) os << std::dec << it->links.size() << std::hex;
            if (ordered_) {
                os << "\t";
                const OrderRec* r = it->ord;
                if (!r) {
                    os << "NULL";
                } else {
                    // Prints the neighbour's id, or nothing at either end of the list. The
                    // membership flag is tested first, since the saved iterator may be followed
                    // only while the item is on that list.
                    auto idOf = [&](const std::list<OrderRec*>& l, std::list<OrderRec*>::iterator n,
                                    bool on, bool fwd) {
                        if (!on) return;
                        if (fwd) {
                            auto x = std::next(n);
                            if (x != l.end()) os << (*x)->item->id;
                        } else if (n != l.begin()) {
                            os << (*std::prev(n))->item->id;
                        }
                    };
                    idOf(order_, r->node, r->onOrder, true);
                    os << "\t";
                    idOf(order_, r->node, r->onOrder, false);
                    os << "\t";
                    idOf(storedOrder_, r->snode, r->onStored, true);
                    os << "\t";
                    idOf(storedOrder_, r->snode, r->onStored, false);
                }
            }
            if (flags & 2) {
                if (!it->config.empty()) os << "\n" << it->config.dump("        ");
                if (!it->state.empty()) os << "\n" << it->state.dump("        ");
            }
        }
        os << std::dec << "\n";
    }
    os << "};\n";
}

// Prints a word only for what is set, so a bare item shows just its address.
std::ostream& operator<<(std::ostream& os, const CfgMan::Item& item) {
    os << "Item{ " << static_cast<const void*>(&item);
    if (item.inIndex) os << " node";
    if (item.ord) {
        os << " ord{ item=" << static_cast<const void*>(item.ord->item);
        if (item.ord->onOrder) os << " node";
        if (item.ord->onStored) os << " snode";
        os << " }";
    }
    if (item.cookie) os << " cookie=" << item.cookie;
    if (item.about) os << " about";
    if (item.store) os << " store";
    if (!item.links.empty()) os << " #links=" << item.links.size();
    os << " }";
    return os;
}

// An iterator at id 31 of a manager with the prefix net prints as *net:1f, one past the last item
// as *net:END.
std::ostream& operator<<(std::ostream& os, const CfgMan::Iterator& it) {
    if (!it.cm) return os << "(null)";
    os << '*';
    if (it.cm->namePrefix.empty()) os << static_cast<const void*>(it.cm);
    else os << it.cm->namePrefix;
    if (it.item) os << ':' << std::hex << it.item->id << std::dec;
    else os << ":END";
    return os;
}

}  // namespace vo
