// vo::follow: every object of a remote handler, then an empty message, then
// its change notifications.
#include <map>

#include "vo/bus/error.h"
#include "vo/bus/handler.h"
#include "vo/bus/looper.h"
#include "vo/core/lstream.h"
#include "vo/core/runner.h"

namespace vo {

namespace {

constexpr u32 RETRY_TICKS = 1000;

// System keys have bits 16 to 23 all set: 0xff0001 is dropped, 0x000001 kept.
message withoutSystemKeys(const message& m) {
    message r;
    for (const auto& [tid, v] : m)
        if ((keyOf(tid) & 0xff0000) != 0xff0000) r.set(tid, v);
    return r;
}

// Each follow has one of these. Until listed is set, change notifications are stored in held;
// after the last batch and the empty message they are replayed, then new ones go straight to fn.
class FollowHandler : public Handler {
public:
    FollowHandler(vo::function<void(const message&)> f, Path t, u32 fl)
        : fn(std::move(f)), target(std::move(t)), flags(fl) {}

    vo::function<void(const message&)> fn;
    Path target;
    u32 flags;
    Path source;  // SYS_FROM of the server's replies
    bool listed = false;
    // Set by stopFollow(); the loops in onBatch() test it between calls of fn, as fn may stop its
    // own follow.
    bool dead = false;
    // Calls of fn now running; above zero, stopFollow() puts off the deletion.
    int depth = 0;
    std::vector<message> held;  // notifications that came during the walk
    Timer retry;

    // Subscribe and unsubscribe must send equal fields, since the server matches the filter.
    message flagsMsg() const {
        message m;
        m.insert<u32>(OBJ_FLAGS, flags);
        return m;
    }

    // Subscribing comes before listing so that a change made during the walk is not lost. A
    // restart subscribes again, which Handler treats as a duplicate, and delivers the objects from
    // the beginning.
    void start() {
        listed = false;
        held.clear();
        subscribe(target, CMD_OBJ_CHANGED, flagsMsg());
        requestBatch(ID_NONE);
    }

    void requestBatch(u32 cont) {
        message req = flagsMsg();
        req.insert_vector<u32>(SYS_TO, target);
        req.insert<u32>(SYS_COMMAND, CMD_GETALL);
        if (cont != ID_NONE) req.insert<u32>(OBJ_CONTINUE, cont);
        postMessage(std::move(req), [this](const message& r) { onBatch(r); });
    }

    void deliver(const message& m) {
        depth++;
        fn(m);
        depth--;
    }

    // A notification counts only from the handler followed.
    bool fromTarget(const message& m) const {
        Path from = m.getVector<u32>(SYS_FROM);
        return from == target || (!source.empty() && from == source);
    }

    void onBatch(const message& r) {
        if (isError(r)) {
            lstream(TOPIC_PLATFORM, LOG_INFO) << "bus: follow: listing failed (" << getErrorCode(r)
                                              << " " << getError(r) << "), starting over later";
            retry = Timer(RETRY_TICKS, [this] { start(); });
            return;
        }
        source = r.getVector<u32>(SYS_FROM);
        for (const message& o : r.getVector<message>(OBJ_LIST)) {
            deliver(o);
            if (dead) return;
        }
        if (r.has<u32>(OBJ_CONTINUE)) {
            requestBatch(r.get<u32>(OBJ_CONTINUE));
            return;
        }
        listed = true;
        deliver(message());
        std::vector<message> h;
        h.swap(held);
        for (const message& m : h) {
            if (dead) return;
            if (fromTarget(m)) deliver(withoutSystemKeys(m));
        }
    }

    message cmdUnknown(const message& req, u32 cmd) override {
        if (cmd != CMD_OBJ_CHANGED) return Handler::cmdUnknown(req, cmd);
        // Kept unfiltered: the server's reply path may not be known yet. The sender is checked on
        // replay.
        if (!listed) held.push_back(req);
        else if (fromTarget(req)) deliver(withoutSystemKeys(req));
        return noReply();
    }
};

struct FollowRegistry {
    std::map<FollowHandle, FollowHandler*> all;
    FollowHandle next = 0;
};

FollowRegistry& registry() {
    static FollowRegistry* r = new FollowRegistry;
    return *r;
}

}  // namespace

FollowHandle follow(vo::function<void(const message&)> fn, const Path& target, bool storedOnly) {
    FollowRegistry& R = registry();
    constexpr u32 span = KEY_MASK - FIRST_LIBRARY_HANDLER;
    Looper* loop = getLooper();
    FollowHandle h = 0;
    // Handles run from 1 to span and wrap, span % span + 1 being 1 again; 0 stands for failure. A
    // handle is free only if its handler id is too.
    for (u32 tries = 0; tries < span; tries++) {
        R.next = R.next % span + 1;
        if (!R.all.count(R.next) && !loop->findHandler(FIRST_LIBRARY_HANDLER + R.next)) {
            h = R.next;
            break;
        }
    }
    if (!h) {
        lstream(TOPIC_PLATFORM, LOG_ERROR) << "bus: follow: no free handler id";
        return 0;
    }
    u32 flags = FLAGS_DEFAULT | (storedOnly ? FLAG_STORED_ONLY : 0);
    auto* f = new FollowHandler(std::move(fn), target, flags);
    R.all[h] = f;
    // Added to the loop before start() sends, so replies and notifications can reach it.
    loop->addHandler(FIRST_LIBRARY_HANDLER + h, f);
    f->start();
    return h;
}

// An unknown or already stopped handle is ignored.
void stopFollow(FollowHandle h) {
    FollowRegistry& R = registry();
    auto it = R.all.find(h);
    if (it == R.all.end()) return;
    FollowHandler* f = it->second;
    R.all.erase(it);
    f->dead = true;
    f->unsubscribe(f->target, CMD_OBJ_CHANGED, f->flagsMsg());
    f->cancelAllPosts();
    f->retry.cancel();
    if (Looper* l = getLooper()) l->removeHandler(f->handlerId());
    // onBatch() and deliver() still use the object after fn returns, so a stop from inside fn
    // deletes it from a timer.
    if (f->depth > 0) getRunner()->addTimer(0, [f] { delete f; });  // stopped from inside fn
    else delete f;
}

}  // namespace vo
