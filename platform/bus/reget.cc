/*
 * Reads a remote handler's object list in pages, each fetched by a blocking exchange. setBase
 * keeps the request and reads the first page into a queue; isEmpty and pop drain it, and a plain
 * Reget asks for the next page only once the queue is empty. FullReget reads every page inside
 * setBase, so it ends with the whole list or none of it. A next_ of ID_NONE means that no page is
 * left.
 */
#include "vo/bus/reget.h"

#include "vo/bus/error.h"
#include "vo/bus/looper.h"
#include "vo/core/lstream.h"

namespace vo {

namespace {
// Caps FullReget at four walks in all, so a list that keeps changing cannot hold the caller
// forever.
constexpr u32 MAX_RESTARTS = 3;

std::string pathText(const message& m) {
    std::string s;
    for (u32 id : m.getVector<u32>(SYS_TO)) s += (s.empty() ? "" : ",") + std::to_string(id);
    return "[" + s + "]";
}
}  // namespace

Reget::Reget(Handler* via, u32 timeoutTicks) : via_(via), timeout_(timeoutTicks) {}

// May still send through via_, so a handler given to the constructor must outlive this object.
Reget::~Reget() { stopWalk(); }

message Reget::fetch(message request) {
    Handler* h = via_ ? via_ : getLooper();
    return h->exchangeMessage(std::move(request), timeout_);
}

void Reget::stopWalk() {
    // A walk left with pages still unread: the server may drop its state.
    if (!active_ || next_ == ID_NONE || failed_) return;
    message stop;
    stop.insert_vector<u32>(SYS_TO, base_.getVector<u32>(SYS_TO));
    stop.insert<u32>(SYS_COMMAND, CMD_STOPGETALL);
    Handler* h = via_ ? via_ : getLooper();
    h->sendMessage(std::move(stop));
    next_ = ID_NONE;
}

void Reget::setBase(const message& request) {
    // Must come before base_ is replaced: the stop message goes to the old walk's path.
    stopWalk();
    base_ = request;
    // A leftover OBJ_CONTINUE would start the first page in the middle of the list.
    for (u32 k : {SYS_KIND, SYS_REQUEST_ID, OBJ_CONTINUE}) base_.remove<u32>(k);
    if (!base_.has<u32>(SYS_COMMAND)) base_.insert<u32>(SYS_COMMAND, CMD_GETALL);
    objects_.clear();
    next_ = ID_NONE;
    failed_ = false;
    error_.clear();
    pages_ = 0;
    active_ = true;
    if (base_.getVector<u32>(SYS_TO).empty()) {
        failed_ = true;
        error_ = errorMsg(ERR_MISSING_ARG, "no destination");
        return;
    }
    readPage(ID_NONE);
}

bool Reget::readPage(u32 cont) {
    message req = base_;
    if (cont != ID_NONE) req.insert<u32>(OBJ_CONTINUE, cont);
    message r = fetch(std::move(req));
    pages_++;
    next_ = ID_NONE;
    if (isError(r)) {
        failed_ = true;
        error_ = r;
        lstream(TOPIC_PLATFORM, LOG_INFO) << "bus: reading " << pathText(base_)
                                          << " failed: " << getErrorCode(r) << " " << getError(r);
        return false;
    }
    // Queued before the continuation is checked, so a page that repeats its continuation still
    // delivers its objects.
    for (message& o : r.vec<message>(OBJ_LIST)) objects_.push_back(std::move(o));
    if (r.has<u32>(OBJ_CONTINUE)) {
        u32 c = r.get<u32>(OBJ_CONTINUE);
        if (cont != ID_NONE && c == cont) {
            failed_ = true;
            error_ = errorMsg(ERR_FAILED, "listing makes no progress");
            lstream(TOPIC_PLATFORM, LOG_WARN) << "bus: reading " << pathText(base_)
                                              << ": continuation " << c << " came back unchanged";
            return false;
        }
        next_ = c;
    }
    return true;
}

// Loops because a page may hold no objects and still name a continuation.
bool Reget::isEmpty() {
    while (objects_.empty() && next_ != ID_NONE && !failed_) readPage(next_);
    return objects_.empty();
}

message Reget::pop() {
    if (isEmpty()) return message();
    message m = std::move(objects_.front());
    objects_.pop_front();
    return m;
}

void FullReget::setBase(const message& request) {
    restarts_ = 0;
    for (;;) {
        Reget::setBase(request);
        while (!failed_ && next_ != ID_NONE) readPage(next_);
        // ERR_NO_OBJECT on the first page (pages_ is 1) cannot come from a continuation, so it is
        // final.
        if (!failed_ || pages_ < 2 || getErrorCode(error_) != ERR_NO_OBJECT ||
            restarts_ >= MAX_RESTARTS)
            break;
        // The object the last page named is gone: read the whole list again.
        restarts_++;
        lstream(TOPIC_PLATFORM, LOG_INFO)
            << "bus: reading " << pathText(base_) << ": continuation vanished, starting over";
    }
    if (failed_) objects_.clear();
    active_ = false;
}

}  // namespace vo
