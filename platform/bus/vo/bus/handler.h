// vo::Handler: a bus handler registered in the program's loop under a small
// id.  The loop hands it every message whose remaining path starts with
// that id; the handler checks the command's policy (refusal: ERR_DENIED with
// an empty text) and dispatches by SYS_COMMAND to the cmd* operations.
//
// What a handler returns from handle()/handleCmd() is the reply to a request
// (SYS_KIND 1 with SYS_REQUEST_ID); a result carrying the no-reply marker
// (vo::noReply()) is not sent.  Every cmd* default answers ERR_NOT_SUPPORTED
// with an empty text.  Handler ids are at most 0xffffff (they key the state
// blob); ids from 0xf00000 up are taken by the library's own handlers.
//
// Subscriptions and notifications (the messages: docs/ARCHITECTURE.md,
// "Objects and library services"):
//  - subscribe: {SYS_COMMAND CMD_SUBSCRIBE, SYS_SUBSCRIBE_CMD n, OBJ_FLAGS,
//    filter fields} sent to the handler's path; n = CMD_OBJ_CHANGED asks for
//    change notifications.  The subscriber's path is the request's SYS_FROM;
//    its filter is every field of the request outside the system keys
//    (0xff00xx), OBJ_FLAGS included.  A subscription equal to an existing one
//    (path, n and filter) is not added twice.  Sent as a request, it is
//    answered with an empty message (or ERR_MISSING_ARG without SYS_FROM or
//    SYS_SUBSCRIBE_CMD).  onSubscribe(req, follow) runs for every new one;
//    follow is true for n = CMD_OBJ_CHANGED.
//  - CMD_UNSUBSCRIBE with the same fields cancels that subscription; one
//    without filter fields cancels every subscription of that path and n.
//  - a change notification is {SYS_COMMAND CMD_OBJ_CHANGED} plus
//    getObject(id, flags) (or {OBJ_ID id, OBJ_GONE 1} when gone), sent as a
//    non-request to the subscriber's path.  flags is the subscription's
//    OBJ_FLAGS (default 5) with bit 31 always cleared.
//  - notifyChange(id, gone, cookie): cookie null queues the change for the
//    plain subscribers (those whose onSubscribe gave a null cookie), a cookie
//    for that subscription only.  Queued changes coalesce per (id, cookie)
//    and go out at flushNotifies() or before the loop sleeps; a change queued
//    while a flush runs goes out in the same flush.
//  - CMD_DISCONNECTED from the loader drops every subscription whose path
//    begins with the message's SYS_FROM (onUnsubscribe runs for each).  The
//    loop hands a death notice addressed to it to every handler.
//  - subscriptions survive an idle stop: they travel in the state blob and
//    onSubscribe runs again for each after the restart.
//  - undo records go to the undo destination (setUndoSink, setUndoPath or
//    VO_UNDO_PATH); with none they are logged at debug level and dropped.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vo/bus/error.h"
#include "vo/core/function.h"
#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/bus/policies.h"

namespace vo {

class Looper;

// Handler ids from here up are taken by the library's own handlers (follow).
constexpr u32 FIRST_LIBRARY_HANDLER = 0xf00000;

using Path = std::vector<u32>;
// Reads a path written as ids separated by commas ("40,1"; each id decimal,
// 0x hex or 0 octal, blanks around it allowed).  false, with `out` empty,
// on an empty text, an empty part or anything that is not an id.
bool parsePath(const std::string& text, Path& out);
using ReplyFn = vo::function<void(const message& reply)>;
using PostHandle = u32;  // the request id; 0 = not posted

class Handler {
public:
    Handler();
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // The handler's id in its loop (0 until registered) and its own path
    // ({id}); outgoing messages carry SYS_FROM = path().
    u32 handlerId() const { return id_; }
    Path path() const { return isLoop_ ? Path{} : Path{id_}; }

    // ---- state hand-over across a stop (see Looper) ----
    virtual void loadPermData(const message& state);
    virtual void savePermData(message& state);

    // ---- dispatch ----
    // Entry from the loop: replies go to handleReply, messages with a
    // further path to handleBrkpath, others are policy-checked and passed
    // to handleCmd.
    virtual message handle(const message& msg);
    virtual message handleBrkpath(const message& msg);
    // A reply that matches no post of this handler.
    virtual void handleReply(const message& reply);
    // Dispatch by command (cmd = SYS_COMMAND, CMD_NONE when absent).
    virtual message handleCmd(const message& req, u32 cmd);

    // Default: the handler's policies (policies::get_policies).
    virtual message cmdGetPolicies(const message& req);
    virtual message cmdGet(const message& req);
    virtual message cmdSet(const message& req);
    virtual message cmdReset(const message& req);
    virtual message cmdGetObj(const message& req, u32 id);
    virtual message cmdSetObj(const message& req, u32 id);
    // startId: OBJ_CONTINUE, 0xffffffff when absent; count: OBJ_MAX_COUNT (0 absent).
    virtual message cmdGetAll(const message& req, u32 startId, u32 count);
    virtual message cmdStopGetAll(const message& req);
    virtual message cmdAddObj(const message& req);
    virtual message cmdRemoveObj(const message& req, u32 id);
    virtual message cmdMoveObj(const message& req, u32 id);
    // Default: {OBJ_COUNT getCount()}, ERR_NOT_SUPPORTED while unknown.
    virtual message cmdGetCount(const message& req);
    virtual message cmdUnknown(const message& req, u32 cmd);
    virtual message cmdShutdown(const message& req);
    // The loader's death notice of the peer SYS_FROM[0] (broadcast).  The
    // default drops that peer's subscriptions.
    virtual void cmdDisconnected(const message& msg);

    // ---- subscriptions ----
    // Whether a change of `id` is sent to the subscriber (default true).
    virtual bool shouldNotify(u32 id, void* cookie);
    // Called for every new subscription; the result is its cookie, passed
    // back in onUnsubscribe and notifyChange.  Default: null.
    virtual void* onSubscribe(const message& req, bool follow);
    virtual void onUnsubscribe(const message& req, void* cookie);
    // Extension points of a derived handler for its subscriptions; the
    // library itself does not call them (defaults do nothing).
    virtual void subscriberHookA(void* cookie, const message& msg);
    virtual void subscriberHookB(void* cookie, const message& msg);
    // The content of a change notification: the object's fields for flags.
    // Default: {OBJ_ID id, OBJ_GONE 1}.
    virtual message getObject(u32 id, u32 flags);
    // Number of objects; default 0xffffffff (unknown).
    virtual u32 getCount();
    virtual bool isAllowed(const message& req);

    // ---- sending ----
    // Sends msg (SYS_FROM = this handler's path when msg has none or an
    // empty one); false when it could not be written.
    virtual bool sendMessage(message msg);
    // Synchronous request: waits (answering PING, running no other handler)
    // for the reply or the time-out; the result is the reply or an
    // ERR_TIMEOUT error.
    virtual message exchangeMessage(message req, u32 timeoutTicks = DEFAULT_TIMEOUT);
    // Sends the queued change notifications; the default is flushNotifies().
    virtual void doFlushNotifies();

    // Sends `result` as the reply to `req` (a delayed reply).
    void replyMessage(const message& req, message result);
    void replyError(const message& req, u32 code, const std::string& text = "");
    // {SYS_TO to, SYS_COMMAND cmd} plus msg's fields, not a request.
    bool sendCmd(message msg, u32 cmd);
    bool sendCmd(const Path& to, u32 cmd, message msg = {});
    message exchangeCmd(const Path& to, u32 cmd, message msg = {},
                        u32 timeoutTicks = DEFAULT_TIMEOUT);
    // Posts a request (SYS_TO must be set).  fn runs exactly once: with the
    // reply, with errorMsg(ERR_TIMEOUT) after timeoutTicks (NO_TIMEOUT:
    // never), or not at all after cancelPost.  Returns the post's handle
    // (0 when the message could not be sent; fn then runs with an
    // ERR_FAILED error from the loop, never from inside postMessage).
    PostHandle postMessage(message req, ReplyFn fn, u32 timeoutTicks = DEFAULT_TIMEOUT);
    bool cancelPost(PostHandle h);
    void cancelAllPosts();

    // Queues a change notification of object `id` (cookie null: for the
    // plain subscribers, else for that subscription only).  Queued changes
    // coalesce and go out at flushNotifies() or before the loop sleeps.
    void notifyChange(u32 id, bool gone = false, void* cookie = nullptr);
    void flushNotifies();
    // Sends msg to the subscribers whose SYS_SUBSCRIBE_CMD equals msg's
    // SYS_COMMAND.
    void sendNotify(const message& msg);
    // Sends an undo record: the inverse command and old fields, the text
    // "<name> added/changed/removed/moved", for the change made by req.
    void sendUndo(const message& req, const message& inverse, const std::string& text);
    // Subscribes this handler to notification `cmd` of the handler at `to`
    // (sent as a non-request; false when it could not be written).
    // Notifications arrive through handleCmd with SYS_COMMAND = cmd.
    bool subscribe(const Path& to, u32 cmd, const message& filter = {});
    bool unsubscribe(const Path& to, u32 cmd, const message& filter = {});

    bool hasSubscribers() const;
    size_t subscriberCount() const;

    vo::policies& getPolicies() { return policies_; }
    const vo::policies& getPolicies() const { return policies_; }

protected:
    vo::policies policies_;

private:
    friend class Looper;
    friend struct HandlerAccess;
    struct Services;  // subscriptions, queued notifications
    u32 id_ = 0;
    bool isLoop_ = false;
    std::unique_ptr<Services> svc_;
    Services& svc();
};

// Where undo records go.  Default: dropped with a debug log line.
using UndoSink = vo::function<void(const message& req, const message& inverse,
                                   const std::string& text)>;
void setUndoSink(UndoSink sink);
// Sends undo records as {SYS_COMMAND CMD_UNDO, message 1: request,
// message 2: inverse, string 3: text} to `path`, a non-request from the
// handler that made the change.  Without a sink or path, VO_UNDO_PATH
// ("id,id,...", read at the first record, see parsePath) names the path.
// An empty path, or a VO_UNDO_PATH that is not a path, turns sending off.
void setUndoPath(const Path& path);

// follow: fn gets every object of the remote handler at `target` (one call
// per object), then one empty message, then every change notification
// (without the system keys).  It subscribes to CMD_OBJ_CHANGED of target,
// then walks CMD_GETALL over OBJ_CONTINUE; notifications that arrive during
// the walk are held back and delivered, in order, after the empty message.
// A failed walk (error reply or time-out) starts over after 1000 ticks.
// storedOnly selects OBJ_FLAGS bit 30.  The handle (never 0) is for
// stopFollow, which may be called from inside fn.
using FollowHandle = u32;
FollowHandle follow(vo::function<void(const message&)> fn, const Path& target,
                    bool storedOnly = false);
void stopFollow(FollowHandle h);

}  // namespace vo
