/*
 * Runs a daemon's loop against a simulated bus: requests are written to the peer, the loop runs in
 * passes, and service() sorts the frames that come back into replies, requests, control messages
 * and the rest. The daemon's own requests go on to handleOwnRequest, which looks for a script to
 * answer them. service() is called after a loop pass and also from the clock's wait hook, so
 * frames are handled even while a handler blocks in the middle of a pass. Undo records bypass the
 * peer and arrive through the undo sink.
 */
#include "vo/testing/busdouble.h"

#include <unistd.h>

#include <cstdlib>

#include "vo/bus/error.h"
#include "vo/core/runner.h"

namespace vo::test {

BusDouble::BusDouble(Looper& loop, u32 ownId) : loop_(loop), ownId_(ownId) {
    clock_.setAutoAdvance(true);
    // A handler blocked in an exchange keeps runOnce from returning, so the service() call after
    // the pass cannot come yet. The hook reads the request and writes its scripted reply during
    // that wait.
    clock_.setWaitHook([this] { service(); });
    if (!loop_.attach(peer_.takeOtherEnd(), true)) abort();
    setUndoSink([this](const message& req, const message& inverse, const std::string& text) {
        undos_.push_back({req, inverse, text});
    });
}

// Both callbacks capture this, so they are cleared before the members they use are destroyed.
BusDouble::~BusDouble() {
    setUndoSink(nullptr);
    clock_.setWaitHook(nullptr);
    peer_.hangUp();  // the loop learns of it when it next runs
}

void BusDouble::send(message m) {
    if (!peer_.send(m)) abort();
}

// ---------------------------------------------------------------- requests

u32 BusDouble::post(const Path& to, u32 cmd, message fields, const Sender& from) {
    // The first id is 5001 and each post takes a new one, so a late reply to a call that timed out
    // is stored under its own id and is not mistaken for a newer one.
    u32 rid = ++nextRid_;
    fields.insert_vector<u32>(SYS_TO, to);
    fields.insert_vector<u32>(SYS_FROM, from.path);
    fields.insert<u32>(SYS_KIND, KIND_REQUEST);
    fields.insert<u32>(SYS_REQUEST_ID, rid);
    fields.insert<bool>(SYS_WANTREPLY, true);
    if (cmd != CMD_NONE) fields.insert<u32>(SYS_COMMAND, cmd);
    fields.insert<u32>(SYS_POLICY, from.policy);
    if (!from.user.empty()) fields.insert<std::string>(SYS_USER, from.user);
    send(std::move(fields));
    return rid;
}

// Sets the routing fields as post does, but no kind, request id or reply flag.
void BusDouble::deliver(const Path& to, u32 cmd, message fields, const Sender& from) {
    fields.insert_vector<u32>(SYS_TO, to);
    fields.insert_vector<u32>(SYS_FROM, from.path);
    if (cmd != CMD_NONE) fields.insert<u32>(SYS_COMMAND, cmd);
    fields.insert<u32>(SYS_POLICY, from.policy);
    if (!from.user.empty()) fields.insert<std::string>(SYS_USER, from.user);
    send(std::move(fields));
}

std::optional<message> BusDouble::call(const Path& to, u32 cmd, message fields, const Sender& from,
                                       u32 limitTicks) {
    u32 rid = post(to, cmd, std::move(fields), from);
    // A tick is 10 ms, so a limit of 300 ticks gives 3000 ms. The cast comes before the
    // multiplication to keep large limits from wrapping in 32 bits.
    bool got = runUntil([&] { return replies_.count(rid) != 0; }, u64(limitTicks) * 10);
    if (!got) return std::nullopt;
    return takeReply(rid);
}

// ---------------------------------------------------------------- running

void BusDouble::settle() {
    int quiet = 0;
    // One pass without traffic is not enough, as the loop may still have work queued; three in a
    // row end the run. The cap of 10000 passes stops a daemon that never goes quiet.
    for (int pass = 0; pass < 10000 && quiet < 3; pass++) {
        getRunner()->runOnce(0);
        bool any = service();
        quiet = any ? 0 : quiet + 1;
    }
}

void BusDouble::runFor(u64 ms) {
    // The end is fixed before settling, so time that a blocking handler uses up inside settle()
    // counts towards ms.
    const u64 end = clock_.now() + ms;
    settle();
    while (clock_.now() < end) {
        u64 left = end - clock_.now();
        getRunner()->runOnce(int(left > 0x7fffffff ? 0x7fffffff : left));
        service();
    }
    settle();
}

bool BusDouble::runUntil(const std::function<bool()>& pred, u64 limitMs) {
    const u64 end = clock_.now() + limitMs;
    for (;;) {
        settle();
        if (pred()) return true;
        // Tested after pred, so a reply that arrives exactly at the limit still counts, and a
        // limit of 0 still gets one settled check.
        if (clock_.now() >= end) return false;
        u64 left = end - clock_.now();
        getRunner()->runOnce(int(left > 0x7fffffff ? 0x7fffffff : left));
        service();
        if (pred()) return true;
    }
}

// ---------------------------------------------------------------- the loader's side

bool BusDouble::service() {
    bool any = peer_.readAvailable();
    while (auto f = peer_.takeFrame()) {
        any = true;
        message m = std::move(f->msg);
        if (!f->ok) {
            // A frame that could not be decoded is marked with key 0xbad and kept among the sent
            // messages, where a test can see it. Its other fields are not used for sorting.
            m.insert<std::string>(0xbad, "unflatten failed");
            sent_.push_back(std::move(m));
            continue;
        }
        if (isCtrl(m)) {
            u32 code = m.get<u32>(SYS_CTRL);
            controls_.push_back(m);
            if (code == READY) {
                message conf = ctrlMsg(READY_CONFIRM);
                conf.insert<u32>(CTRL_KEY_ID, ownId_);
                send(std::move(conf));
            }
            continue;
        }
        if (m.get<u32>(SYS_KIND, 0) == KIND_REPLY) {
            // Keyed by request id: a second reply to the same id replaces one not yet taken.
            replies_[m.get<u32>(SYS_REQUEST_ID, 0)] = std::move(m);
            continue;
        }
        if (isRequest(m)) {
            requests_.push_back(m);
            handleOwnRequest(m);
            continue;
        }
        sent_.push_back(std::move(m));
    }
    // Descriptors the daemon passed are not looked at here.
    while (!peer_.receivedFds().empty()) {
        ::close(peer_.receivedFds().front());
        peer_.receivedFds().pop_front();
    }
    return any;
}

void BusDouble::handleOwnRequest(const message& req) {
    Path to = req.getVector<u32>(SYS_TO);
    u32 cmd = req.get<u32>(SYS_COMMAND, CMD_NONE);
    const Script* s = nullptr;
    // Searched from the newest script back, so a later ANY script also hides an earlier one for a
    // specific command.
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it)
        if (it->to == to && (it->cmd == ANY || it->cmd == cmd)) {
            s = &*it;
            break;
        }
    std::optional<message> answer =
        s ? s->fn(req) : std::optional<message>(errorMsg(ERR_UNREACHABLE, ""));
    // An empty answer comes from a script that chose silence; a request with no script has already
    // been given ERR_UNREACHABLE above.
    if (!answer) return;
    message r = std::move(*answer);
    r.insert<u32>(SYS_KIND, KIND_REPLY);
    r.insert<u32>(SYS_REQUEST_ID, req.get<u32>(SYS_REQUEST_ID));
    // The addresses are swapped: a request from {1} to {20, 0} is answered to {1} from {20, 0}.
    r.insert_vector<u32>(SYS_TO, req.getVector<u32>(SYS_FROM));
    r.insert_vector<u32>(SYS_FROM, to);
    r.insert<u32>(SYS_POLICY, POLICY_ALL);
    send(std::move(r));
}

void BusDouble::answer(const Path& to, u32 cmd, message reply) {
    answer(to, cmd, Responder([reply](const message&) { return std::optional<message>(reply); }));
}

void BusDouble::answer(const Path& to, u32 cmd, Responder fn) {
    scripts_.push_back({to, cmd, std::move(fn)});
}

void BusDouble::silence(const Path& to, u32 cmd) {
    answer(to, cmd, Responder([](const message&) { return std::optional<message>(); }));
}

// ---------------------------------------------------------------- collected

std::optional<message> BusDouble::takeReply(u32 requestId) {
    // Picks up frames the loop has already written, but does not run the loop.
    service();
    auto it = replies_.find(requestId);
    if (it == replies_.end()) return std::nullopt;
    message m = std::move(it->second);
    replies_.erase(it);
    return m;
}

std::vector<message> BusDouble::takeNotifications() {
    service();
    std::vector<message> v;
    for (auto it = sent_.begin(); it != sent_.end();) {
        if (it->get<u32>(SYS_COMMAND, 0) == CMD_OBJ_CHANGED) {
            v.push_back(std::move(*it));
            it = sent_.erase(it);
        } else {
            ++it;
        }
    }
    return v;
}

std::vector<message> BusDouble::takeSent() {
    service();
    std::vector<message> v(std::make_move_iterator(sent_.begin()),
                           std::make_move_iterator(sent_.end()));
    sent_.clear();
    return v;
}

// No service() call is needed, as the sink fills undos_ directly. The swap leaves it empty for the
// next take.
std::vector<UndoRecord> BusDouble::takeUndos() {
    std::vector<UndoRecord> v;
    v.swap(undos_);
    return v;
}

// Being const, it cannot read the peer: it sees the requests recorded by earlier service() calls.
// It returns copies, so asking twice gives the same result.
std::vector<message> BusDouble::requestsTo(const Path& to, u32 cmd) const {
    std::vector<message> v;
    for (const message& m : requests_)
        if (m.getVector<u32>(SYS_TO) == to &&
            (cmd == ANY || m.get<u32>(SYS_COMMAND, CMD_NONE) == cmd))
            v.push_back(m);
    return v;
}

}  // namespace vo::test
