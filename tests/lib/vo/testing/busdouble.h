// Test support: the bus around a daemon whose loop and handlers run in
// the test's own process.
//
//   MyLooper loop;                  // a vo::Looper with the daemon's handlers
//   vo::test::BusDouble bus(loop);
//   bus.answer({20, 0}, CMD_GETOBJ, parentObject);   // the daemon's own request
//   bus.silence({48}, 1);                              // never answered
//   auto r = bus.call({1}, CMD_SETOBJ, fields, {.path = {500, 3}, .policy = 0x80, .user =
//   "admin"}); bus.runFor(60000);              // one minute of the settable clock auto notes =
//   bus.takeNotifications();
//
// The double plays the loader: the loop is attached to it as a program
// the loader started (its id ownId, confirmed when the loop sends READY),
// requests reach the loop as the loader routes them (SYS_TO inside the
// program, SYS_FROM the sender's path, SYS_POLICY and SYS_USER as chosen),
// and what the loop sends is collected: replies by request id, requests
// of the daemon to other programs, everything else (change notifications,
// commands, notifications) in order, control messages, undo records.
//
// Time is a SettableClock in auto-advance mode, installed for the
// double's life: nothing waits in real time, and a wait that nothing ends
// moves the clock (a post or exchange that gets no answer times out after
// exactly its limit).  The daemon's own requests are answered from the
// script while the loop waits, so a synchronous exchangeMessage gets its
// scripted reply too.  A request nobody scripted is answered
// ERR_UNREACHABLE, as the loader answers for a program that does not
// exist.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vo/bus/handler.h"
#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/bus/message.h"
#include "vo/testing/framepeer.h"
#include "vo/testing/settable_clock.h"

namespace vo::test {

struct UndoRecord {
    message req, inverse;
    std::string text;
};

// Who sends a request or message to the daemon.
struct Sender {
    Path path = {500};
    u32 policy = POLICY_ALL;
    std::string user;  // SYS_USER when not empty
};

class BusDouble {
public:
    explicit BusDouble(Looper& loop, u32 ownId = 1030);
    ~BusDouble();
    BusDouble(const BusDouble&) = delete;
    BusDouble& operator=(const BusDouble&) = delete;

    SettableClock& clock() { return clock_; }
    FramePeer& peer() { return peer_; }
    Looper& loop() { return loop_; }

    // ---- requests to the daemon ----
    // Sends a request (to: the path inside the program, {} for the loop);
    // returns its request id.  The loop runs when the double runs it.
    u32 post(const Path& to, u32 cmd, message fields = {}, const Sender& from = Sender());
    // post, then runs the loop until the reply came (the clock moving as
    // the loop waits) or `limitTicks` passed on the clock; nullopt then.
    std::optional<message> call(const Path& to, u32 cmd, message fields = {},
                                const Sender& from = Sender(), u32 limitTicks = DEFAULT_TIMEOUT);
    // A message that is not a request (a notification, a command) as the
    // loader delivers it; SYS_FROM = from.path.
    void deliver(const Path& to, u32 cmd, message fields = {}, const Sender& from = Sender());

    // ---- running ----
    // Runs passes, time standing still, until the loop and the double have
    // nothing left to do.
    void settle();
    // Runs the loop while the clock moves on by ms (timers run at their
    // expiry), then settles.
    void runFor(u64 ms);
    void runForTicks(u64 ticks) { runFor(ticks * 10); }
    // Runs until pred() holds or limitMs of the clock passed; pred's value.
    bool runUntil(const std::function<bool()>& pred, u64 limitMs = 60000);

    // ---- what the daemon sent ----
    std::optional<message> takeReply(u32 requestId);
    // Change notifications (SYS_COMMAND CMD_OBJ_CHANGED) received so far.
    std::vector<message> takeNotifications();
    // Every other message that was neither a reply nor a request
    // (notifications included when takeNotifications did not take them).
    std::vector<message> takeSent();
    std::vector<UndoRecord> takeUndos();
    // The daemon's own requests, as it addressed them, in order.
    const std::vector<message>& requests() const { return requests_; }
    std::vector<message> requestsTo(const Path& to, u32 cmd = ANY) const;
    // Control messages (READY, RUNNING, SETUP, TERMREQ, ...), in order.
    const std::vector<message>& controls() const { return controls_; }

    // ---- answers to the daemon's own requests ----
    static constexpr u32 ANY = 0xffffffff;  // any command
    // The reply's fields (an error message for an error reply); nullopt:
    // no answer at all.
    using Responder = std::function<std::optional<message>(const message& req)>;
    // Requests to exactly `to` with command cmd (ANY: any) get this answer;
    // a later script for the same request wins.
    void answer(const Path& to, u32 cmd, message reply);
    void answer(const Path& to, u32 cmd, Responder fn);
    // Never answered: the daemon's time-out decides.
    void silence(const Path& to, u32 cmd = ANY);

    // Reads and handles what the daemon wrote (done on every pass and
    // every wait of the loop; a test rarely needs it).
    bool service();

private:
    struct Script {
        Path to;
        u32 cmd;
        Responder fn;
    };
    void handleOwnRequest(const message& req);
    void send(message m);

    Looper& loop_;
    u32 ownId_;
    SettableClock clock_;
    FramePeer peer_;
    u32 nextRid_ = 5000;
    std::vector<Script> scripts_;
    std::map<u32, message> replies_;
    std::deque<message> sent_;
    std::vector<message> requests_, controls_;
    std::vector<UndoRecord> undos_;
};

}  // namespace vo::test
