// vo::Handler: dispatch by command, replies, posts and exchanges, and the
// handler services (subscriptions, change notifications, undo records).
#include "vo/bus/handler.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <set>

#include "handler_internal.h"
#include "vo/bus/looper.h"
#include "vo/core/lstream.h"
#include "vo/core/runner.h"

namespace vo {

namespace {

// True when bits 16 to 23 of the key are all set. filterOf() drops such fields, while sendUndo()
// keeps them when it must shorten a request.
bool isSystemKey(u32 tid) { return (keyOf(tid) & 0xff0000) == 0xff0000; }

// The filter of a subscription request: every field outside the system keys,
// with bit 31 of OBJ_FLAGS cleared.
message filterOf(const message& req) {
    message f;
    for (const auto& [tid, v] : req)
        if (!isSystemKey(tid)) f.set(tid, v);
    // Cleared here so that a subscribe and an unsubscribe that differ only in this bit have equal
    // filters.
    if (f.has<u32>(OBJ_FLAGS)) f.insert<u32>(OBJ_FLAGS, f.get<u32>(OBJ_FLAGS) & ~FLAG_STORE);
    return f;
}

// A subscribe or unsubscribe request (`command`) to `to` for notification
// `cmd` with the filter fields of `filter`.
message subscriptionMsg(u32 command, const Path& to, u32 cmd, const message& filter) {
    // filterOf() goes first: it strips system keys from the caller's filter, so the message
    // carries just the three set below.
    message m = filterOf(filter);
    m.insert_vector<u32>(SYS_TO, to);
    m.insert<u32>(SYS_COMMAND, command);
    m.insert<u32>(SYS_SUBSCRIBE_CMD, cmd);
    return m;
}

// An empty prefix matches every path, so cmdDisconnected() turns an empty one away first.
bool startsWith(const Path& p, const Path& prefix) {
    if (prefix.size() > p.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (p[i] != prefix[i]) return false;
    return true;
}

// Handlers with queued notifications, flushed before the loop sleeps.
std::set<Handler*>& dirtySet() {
    // Never freed, so a handler destroyed late during static teardown can still take itself out.
    static std::set<Handler*>* s = new std::set<Handler*>;
    return *s;
}

void flushHook() { flushAllNotifies(); }

// The first call hooks the flush into the runner; later calls only add to the set, which holds a
// handler once however many changes it queues.
void markDirty(Handler* h) {
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        getRunner()->addBeforeSleep(TimerFn(&flushHook));
    }
    dirtySet().insert(h);
}

// ---- undo destination ----
struct UndoConfig {
    UndoSink sink;
    Path path;
    // True once a path was set or the environment was consulted, even if the path stayed empty, so
    // the variable is read at most once.
    bool pathSet = false;
};

UndoConfig& undoConfig() {
    static UndoConfig* c = new UndoConfig;
    return *c;
}

}  // namespace

namespace {

// One id of a path: a whole number in C notation, nothing else.
bool parseId(const std::string& s, u32& id) {
    // strtoull would also take leading blanks and a sign, turning -1 into a huge number; asking
    // for a digit first rules both out.
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 reads 0x10 as 16 and 010 as 8. The check below refuses trailing characters, as in
    // 12a, and values over 32 bits.
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > 0xffffffffULL) return false;
    id = u32(v);
    return true;
}

}  // namespace

// Splits at commas and trims blanks: "1, 0x10" gives {1, 16}. An empty element, as in "1,,2" or an
// empty text, fails the whole path and leaves out empty.
bool parsePath(const std::string& text, Path& out) {
    out.clear();
    for (size_t i = 0;;) {
        size_t j = std::min(text.find(',', i), text.size());
        std::string part = text.substr(i, j - i);
        size_t a = part.find_first_not_of(" \t");
        u32 id;
        if (a == std::string::npos ||
            !parseId(part.substr(a, part.find_last_not_of(" \t") - a + 1), id)) {
            out.clear();
            return false;
        }
        out.push_back(id);
        if (j == text.size()) return true;
        i = j + 1;
    }
}

// ---------------------------------------------------------------- services

struct Handler::Services {
    // path, cmd and filter together identify a subscription; req is kept so that it can be saved
    // and handed to onUnsubscribe().
    struct Sub {
        Path path;
        u32 cmd = 0;
        u32 flags = FLAGS_DEFAULT;
        message req;     // the subscribe request (sanitised)
        message filter;  // its non-system fields
        // Returned by onSubscribe(). A queued change reaches only subscriptions with an equal
        // cookie, null matching null.
        void* cookie = nullptr;
    };
    // A list, so that the iterator held across onSubscribe() stays valid if that hook adds a
    // subscription.
    std::list<Sub> subs;

    struct Pending {
        u32 id;
        bool gone;
        void* cookie;
    };
    std::vector<Pending> pending;
    std::map<std::pair<u32, void*>, size_t> index;  // (id, cookie) -> pending slot
    bool flushing = false;
};

// Forgets queued changes of a subscription that is gone.
void HandlerAccess::dropPending(Handler& h, void* cookie) {
    // A null cookie is shared by all subscriptions without one, so their queued changes must stay
    // for the others.
    if (!cookie || !h.svc_) return;
    Handler::Services& s = *h.svc_;
    std::vector<Handler::Services::Pending> keep;
    for (const auto& p : s.pending)
        if (p.cookie != cookie) keep.push_back(p);
    s.pending.swap(keep);
    // Removal shifts the slots: without the entry in slot 0, slots 1 and 2 become 0 and 1. The
    // index is therefore rebuilt.
    s.index.clear();
    for (size_t i = 0; i < s.pending.size(); i++)
        s.index.emplace(std::make_pair(s.pending[i].id, s.pending[i].cookie), i);
}

// Created on first need. A handler keeps svc_ null until then, which is why the methods that only
// read it test it first.
Handler::Services& Handler::svc() {
    if (!svc_) svc_ = std::make_unique<Services>();
    return *svc_;
}

Handler::Handler() = default;

// Leaves the dirty set so that a later flush does not call a destroyed handler, then tells the
// current loop, unless this object is the loop itself.
Handler::~Handler() {
    dirtySet().erase(this);
    if (!isLoop_) {
        if (Looper* l = currentLooper()) l->handlerGone(this);
    }
}

void flushAllNotifies() {
    // A flush may queue changes in other handlers; those go out in the same
    // pass (bounded, so that a handler that keeps queueing cannot spin us).
    for (int round = 0; round < 64 && !dirtySet().empty(); round++) {
        // Works on a copy because flushing adds to and erases from the set.
        std::vector<Handler*> hs(dirtySet().begin(), dirtySet().end());
        dirtySet().clear();
        for (Handler* h : hs) h->doFlushNotifies();
    }
}

// ---------------------------------------------------------------- state

void Handler::loadPermData(const message&) {}
void Handler::savePermData(message&) {}

// ---------------------------------------------------------------- dispatch

message Handler::handle(const message& msg) {
    if (msg.get<u32>(SYS_KIND, 0) == KIND_REPLY) {
        handleReply(msg);
        return noReply();
    }
    // A handler finds its own id still in SYS_TO, the loop does not. For a handler {5} is
    // therefore its own message, while {5, 6} points past it.
    size_t own = isLoop_ ? 0 : 1;
    if (msg.getVector<u32>(SYS_TO).size() > own) return handleBrkpath(msg);
    if (!isAllowed(msg)) return errorMsg(ERR_DENIED, "");
    return handleCmd(msg, msg.get<u32>(SYS_COMMAND, CMD_NONE));
}

message Handler::handleBrkpath(const message&) { return errorMsg(ERR_UNREACHABLE, ""); }

void Handler::handleReply(const message& reply) {
    lstream(TOPIC_PLATFORM, LOG_DEBUG)
        << "bus: unexpected reply " << reply.get<u32>(SYS_REQUEST_ID, 0) << " for handler " << id_;
}

message Handler::handleCmd(const message& req, u32 cmd) {
    switch (cmd) {
    case CMD_GETPOLICIES: return cmdGetPolicies(req);
    case CMD_GET: return cmdGet(req);
    case CMD_SET: return cmdSet(req);
    case CMD_GETOBJ: return cmdGetObj(req, req.get<u32>(OBJ_ID, ID_NONE));
    case CMD_SETOBJ: return cmdSetObj(req, req.get<u32>(OBJ_ID, ID_NONE));
    case CMD_GETALL:
        return cmdGetAll(req, req.get<u32>(OBJ_CONTINUE, ID_NONE), req.get<u32>(OBJ_MAX_COUNT, 0));
    case CMD_STOPGETALL: return cmdStopGetAll(req);
    case CMD_ADDOBJ: return cmdAddObj(req);
    case CMD_REMOVEOBJ: return cmdRemoveObj(req, req.get<u32>(OBJ_ID, ID_NONE));
    case CMD_MOVEOBJ: return cmdMoveObj(req, req.get<u32>(OBJ_ID, ID_NONE));
    case CMD_GETCOUNT: return cmdGetCount(req);
    case CMD_DISCONNECTED:
        cmdDisconnected(req);
        return message();
    case CMD_SUBSCRIBE: {
        Path from = req.getVector<u32>(SYS_FROM);
        // The sender's path is where notifications will go, so a subscription without one is
        // refused.
        if (from.empty() || !req.has<u32>(SYS_SUBSCRIBE_CMD)) return errorMsg(ERR_MISSING_ARG, "");
        message clean = req;
        if (clean.has<u32>(OBJ_FLAGS)) clean.insert<u32>(OBJ_FLAGS, clean.get<u32>(OBJ_FLAGS) & ~FLAG_STORE);
        Services& s = svc();
        u32 n = clean.get<u32>(SYS_SUBSCRIBE_CMD);
        message filter = filterOf(clean);
        // Repeating a subscription succeeds without a second entry or a second onSubscribe() call,
        // so a client may simply subscribe again.
        for (const auto& sub : s.subs)
            if (sub.path == from && sub.cmd == n && sub.filter == filter) return message();
        Services::Sub sub;
        sub.path = from;
        sub.cmd = n;
        sub.flags = clean.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE;
        sub.filter = std::move(filter);
        sub.req = clean;
        auto it = s.subs.insert(s.subs.end(), std::move(sub));
        it->cookie = onSubscribe(clean, n == CMD_OBJ_CHANGED);
        return message();
    }
    case CMD_UNSUBSCRIBE: {
        Path from = req.getVector<u32>(SYS_FROM);
        if (from.empty() || !req.has<u32>(SYS_SUBSCRIBE_CMD)) return errorMsg(ERR_MISSING_ARG, "");
        u32 n = req.get<u32>(SYS_SUBSCRIBE_CMD);
        message filter = filterOf(req);
        Services& s = svc();
        bool exact = false;
        // An identical filter removes only that subscription. With none identical, a request
        // without filter fields removes every subscription of the sender to this command, and one
        // with fields removes nothing. With filters A and B held, an empty filter drops both, B
        // drops one, C drops none.
        for (const auto& sub : s.subs)
            if (sub.path == from && sub.cmd == n && sub.filter == filter) exact = true;
        HandlerAccess::dropSubscriptions(*this, [&](const Path& p, u32 c, const message& f) {
            return p == from && c == n && (exact ? f == filter : filter.empty());
        });
        return message();
    }
    default: return cmdUnknown(req, cmd);
    }
}

message Handler::cmdGetPolicies(const message& req) { return policies_.get_policies(req); }
message Handler::cmdGet(const message&) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdSet(const message&) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdReset(const message&) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdGetObj(const message&, u32) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdSetObj(const message&, u32) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdGetAll(const message&, u32, u32) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdStopGetAll(const message&) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdAddObj(const message&) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdRemoveObj(const message&, u32) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdMoveObj(const message&, u32) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdGetCount(const message&) {
    // 0xffffffff is getCount()'s value for a handler that does not count; 0 is a real answer.
    u32 n = getCount();
    if (n == 0xffffffff) return errorMsg(ERR_NOT_SUPPORTED, "");
    message r;
    r.insert<u32>(OBJ_COUNT, n);
    return r;
}
message Handler::cmdUnknown(const message&, u32) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
message Handler::cmdShutdown(const message&) { return errorMsg(ERR_NOT_SUPPORTED, ""); }

void Handler::cmdDisconnected(const message& msg) {
    // A lost path takes everything behind it along: losing {4} drops subscribers {4, 1} and {4, 2,
    // 7} but not {5}.
    Path dead = msg.getVector<u32>(SYS_FROM);
    if (dead.empty() || !svc_) return;
    HandlerAccess::dropSubscriptions(
        *this, [&](const Path& p, u32, const message&) { return startsWith(p, dead); });
}

// Matching entries are moved out of the list first and the hooks run afterwards, so a hook may
// change the subscriptions without disturbing the loop. Queued changes go before onUnsubscribe(),
// which gets the cookie last and may release it.
void HandlerAccess::dropSubscriptions(
    Handler& h, const std::function<bool(const Path&, u32, const message&)>& match) {
    Handler::Services& s = h.svc();
    std::vector<Handler::Services::Sub> gone;
    for (auto it = s.subs.begin(); it != s.subs.end();) {
        if (match(it->path, it->cmd, it->filter)) {
            gone.push_back(std::move(*it));
            it = s.subs.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& g : gone) {
        dropPending(h, g.cookie);
        h.onUnsubscribe(g.req, g.cookie);
    }
}

// ---------------------------------------------------------------- subscriptions

bool Handler::shouldNotify(u32, void*) { return true; }
void* Handler::onSubscribe(const message&, bool) { return nullptr; }
void Handler::onUnsubscribe(const message&, void*) {}
void Handler::subscriberHookA(void*, const message&) {}
void Handler::subscriberHookB(void*, const message&) {}

message Handler::getObject(u32 id, u32) {
    message m;
    m.insert<u32>(OBJ_ID, id);
    m.insert<u32>(OBJ_GONE, 1);
    return m;
}

u32 Handler::getCount() { return 0xffffffff; }

bool Handler::isAllowed(const message& req) { return policies_.is_allowed(req); }

bool Handler::hasSubscribers() const { return svc_ && !svc_->subs.empty(); }

size_t Handler::subscriberCount() const { return svc_ ? svc_->subs.size() : 0; }

// Only queues; the content is read at flush time. Three changes and a removal of id 5 make one
// entry, gone set, in the place of the first. Without subscribers the change is dropped, so a
// later subscriber does not hear of it.
void Handler::notifyChange(u32 id, bool gone, void* cookie) {
    if (!svc_ || svc_->subs.empty()) return;
    Services& s = *svc_;
    auto key = std::make_pair(id, cookie);
    auto it = s.index.find(key);
    if (it != s.index.end()) {
        s.pending[it->second].gone = gone;  // coalesced: the latest state counts
    } else {
        s.index.emplace(key, s.pending.size());
        s.pending.push_back({id, gone, cookie});
    }
    markDirty(this);
}

void Handler::doFlushNotifies() { flushNotifies(); }

void Handler::flushNotifies() {
    if (!svc_) return;
    Services& s = *svc_;
    if (s.flushing) return;  // the running flush also sends what is queued now
    s.flushing = true;
    dirtySet().erase(this);
    for (int round = 0; round < 64 && !s.pending.empty(); round++) {
        std::vector<Services::Pending> batch;
        // Taking the queue out lets getObject() and the hooks call notifyChange() meanwhile; those
        // changes form the next round. The index is emptied too, as its slots point into the old
        // queue.
        batch.swap(s.pending);
        s.index.clear();
        struct Target {
            Path path;
            u32 flags;
            void* cookie;
        };
        // Copied, because the calls below may add or drop subscriptions.
        std::vector<Target> targets;
        for (const auto& sub : s.subs)
            if (sub.cmd == CMD_OBJ_CHANGED) targets.push_back({sub.path, sub.flags, sub.cookie});
        for (const auto& p : batch) {
            std::map<u32, message> byFlags;  // getObject once per flags value
            for (const auto& t : targets) {
                if (t.cookie != p.cookie) continue;
                if (!shouldNotify(p.id, t.cookie)) continue;
                message m;
                bool gone = p.gone;
                if (!gone) {
                    auto f = byFlags.find(t.flags);
                    // Two targets with flags 1 and one with flags 3 cost two reads, not three.
                    // Each target then gets its own copy, since the addresses differ.
                    if (f == byFlags.end()) f = byFlags.emplace(t.flags, getObject(p.id, t.flags & ~FLAG_STORE)).first;
                    m = f->second;
                    gone = isError(m);  // an object that cannot be read counts as gone
                }
                // Whatever was read is thrown away, so the notification carries just the id and
                // the mark besides its addressing.
                if (gone) {
                    m.clear();
                    m.insert<u32>(OBJ_ID, p.id);
                    m.insert<u32>(OBJ_GONE, 1);
                }
                m.insert<u32>(SYS_COMMAND, CMD_OBJ_CHANGED);
                m.insert_vector<u32>(SYS_TO, t.path);
                m.insert_vector<u32>(SYS_FROM, path());
                if (!sendMessage(std::move(m)))
                    lstream(TOPIC_PLATFORM, LOG_WARN)
                        << "bus: change notification of " << p.id << " not sent";
            }
        }
    }
    s.flushing = false;
    if (!s.pending.empty()) markDirty(this);  // a handler that keeps queueing: next pass
}

// Sends at once, without queueing or merging, to each subscription to the message's command.
// Filters are not applied, so a path subscribed twice with different filters gets it twice.
void Handler::sendNotify(const message& msg) {
    if (!svc_) return;
    u32 cmd = msg.get<u32>(SYS_COMMAND, CMD_NONE);
    std::vector<Path> to;
    for (const auto& sub : svc_->subs)
        if (sub.cmd == cmd) to.push_back(sub.path);
    for (const auto& p : to) {
        message m = msg;
        m.insert_vector<u32>(SYS_TO, p);
        m.insert_vector<u32>(SYS_FROM, path());
        m.remove<u32>(SYS_KIND);
        m.remove<u32>(SYS_REQUEST_ID);
        sendMessage(std::move(m));
    }
}

// The result tells only about sending. No request id is set, so a refusal by the other side does
// not come back.
bool Handler::subscribe(const Path& to, u32 cmd, const message& filter) {
    return sendMessage(subscriptionMsg(CMD_SUBSCRIBE, to, cmd, filter));
}

bool Handler::unsubscribe(const Path& to, u32 cmd, const message& filter) {
    return sendMessage(subscriptionMsg(CMD_UNSUBSCRIBE, to, cmd, filter));
}

// Saves the requests, not the cookies: loading runs each through the subscribe branch again, where
// onSubscribe() makes new ones.
message HandlerAccess::saveSubscriptions(Handler& h) {
    message m;
    if (!h.svc_ || h.svc_->subs.empty()) return m;
    auto& v = m.vec<message>(1);
    for (const auto& sub : h.svc_->subs) v.push_back(sub.req);
    return m;
}

void HandlerAccess::loadSubscriptions(Handler& h, const message& m) {
    for (const message& req : m.getVector<message>(1)) {
        message r = req;
        r.insert<u32>(SYS_COMMAND, CMD_SUBSCRIBE);
        r.remove<u32>(SYS_KIND);
        r.remove<u32>(SYS_REQUEST_ID);
        // The qualified call goes past an override of handleCmd() in a derived class, and past the
        // policy check in handle().
        h.Handler::handleCmd(r, CMD_SUBSCRIBE);
    }
}

// ---------------------------------------------------------------- sending

bool Handler::sendMessage(message msg) {
    // A sender already present is kept, so a message can be sent on behalf of another path.
    if (msg.getVector<u32>(SYS_FROM).empty()) msg.insert_vector<u32>(SYS_FROM, path());
    return getLooper()->writeMessage(msg);
}

void Handler::replyMessage(const message& req, message result) {
    // Notifications and other messages without a request id get no answer, nor does a request
    // whose handler returned noReply().
    if (!isRequest(req) || isNoReply(result)) return;
    Path to = req.getVector<u32>(SYS_FROM);
    if (to.empty()) return;
    result.insert<u32>(SYS_KIND, KIND_REPLY);
    result.insert<u32>(SYS_REQUEST_ID, req.get<u32>(SYS_REQUEST_ID));
    result.insert_vector<u32>(SYS_TO, to);
    result.insert_vector<u32>(SYS_FROM, path());
    result.remove<bool>(SYS_WANTREPLY);
    // Checked after the addresses are in, since they count towards the frame. The short error
    // takes over kind and request id so that the waiting caller can still match it to its request.
    if (result.max_length() > MAX_FRAME) {
        lstream(TOPIC_PLATFORM, LOG_ERROR)
            << "bus: reply of " << result.max_length()
            << " bytes exceeds the frame limit; answered with an error";
        message e = errorMsg(ERR_FAILED, "reply too long");
        for (u32 k : {SYS_KIND, SYS_REQUEST_ID}) e.insert<u32>(k, result.get<u32>(k));
        e.insert_vector<u32>(SYS_TO, to);
        e.insert_vector<u32>(SYS_FROM, path());
        result = std::move(e);
    }
    sendMessage(std::move(result));
}

void Handler::replyError(const message& req, u32 code, const std::string& text) {
    replyMessage(req, errorMsg(code, text));
}

bool Handler::sendCmd(message msg, u32 cmd) {
    msg.insert<u32>(SYS_COMMAND, cmd);
    return sendMessage(std::move(msg));
}

bool Handler::sendCmd(const Path& to, u32 cmd, message msg) {
    msg.insert_vector<u32>(SYS_TO, to);
    return sendCmd(std::move(msg), cmd);
}

message Handler::exchangeMessage(message req, u32 timeoutTicks) {
    if (req.getVector<u32>(SYS_FROM).empty()) req.insert_vector<u32>(SYS_FROM, path());
    return getLooper()->exchange(std::move(req), timeoutTicks);
}

message Handler::exchangeCmd(const Path& to, u32 cmd, message msg, u32 timeoutTicks) {
    msg.insert_vector<u32>(SYS_TO, to);
    msg.insert<u32>(SYS_COMMAND, cmd);
    return exchangeMessage(std::move(msg), timeoutTicks);
}

PostHandle Handler::postMessage(message req, ReplyFn fn, u32 timeoutTicks) {
    if (req.getVector<u32>(SYS_FROM).empty()) req.insert_vector<u32>(SYS_FROM, path());
    return getLooper()->addPost(this, std::move(req), std::move(fn), timeoutTicks);
}

bool Handler::cancelPost(PostHandle h) {
    Looper* l = currentLooper();
    return l && l->cancelPost(this, h);
}

void Handler::cancelAllPosts() {
    if (Looper* l = currentLooper()) l->cancelPostsOf(this);
}

// ---------------------------------------------------------------- undo

void setUndoSink(UndoSink sink) { undoConfig().sink = std::move(sink); }

void setUndoPath(const Path& path) {
    undoConfig().path = path;
    undoConfig().pathSet = true;
}

// A sink takes precedence over the path, and a path set by setUndoPath() over the environment.
// With none of them the record is dropped with a log line.
void Handler::sendUndo(const message& req, const message& inverse, const std::string& text) {
    UndoConfig& c = undoConfig();
    if (c.sink) {
        c.sink(req, inverse, text);
        return;
    }
    if (!c.pathSet) {
        // Set before parsing: a malformed value leaves the path empty and is not tried again.
        c.pathSet = true;
        if (const char* e = getenv("VO_UNDO_PATH")) parsePath(e, c.path);
    }
    if (c.path.empty()) {
        lstream(TOPIC_PLATFORM, LOG_DEBUG)
            << "bus: undo record \"" << text << "\" dropped (no undo destination)";
        return;
    }
    message m;
    m.insert_vector<u32>(SYS_TO, c.path);
    m.insert<u32>(SYS_COMMAND, CMD_UNDO);
    m.insert<message>(1, req);
    m.insert<message>(2, inverse);
    m.insert<std::string>(3, text);
    if (m.max_length() > MAX_FRAME) {
        // The inverse is what undoes the change; of the request keep who and
        // what.
        message who;
        // System keys tell who asked for what, and OBJ_ID which object; the shortened request then
        // replaces field 1.
        for (const auto& [tid, v] : req)
            if (isSystemKey(tid) || tid == u32_id(OBJ_ID)) who.set(tid, v);
        m.insert<message>(1, who);
    }
    if (!sendMessage(std::move(m)))
        lstream(TOPIC_PLATFORM, LOG_ERROR)
            << "bus: undo record \"" << text << "\" could not be sent";
}

}  // namespace vo
