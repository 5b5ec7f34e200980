// vo::Reget and vo::FullReget: every object of a remote handler for one
// request, read synchronously and handed out object by object.
//
//   vo::FullReget all;
//   all.setBase(req);                 // {SYS_TO [20,0], SYS_COMMAND 6, IF_TYPE 3}
//   while (!all.isEmpty()) use(all.pop());
//   if (all.failed()) ...             // all.error(): the error reply
//
// The request is sent as it is (SYS_COMMAND CMD_GETALL when it has none;
// its other fields, filters and OBJ_FLAGS included, go along every time)
// with exchangeMessage from the sending handler (the loop when none is
// given).  A reply lists objects in OBJ_LIST; an OBJ_CONTINUE in it names
// the first object of the next page, which is asked for with the same
// request plus that OBJ_CONTINUE.  The walk ends at a reply without
// OBJ_CONTINUE, or at an error: an error reply, the time-out, a reply that
// names the continuation just asked for (no progress).
//
// Reget reads a page when the objects of the last one are used up, so a
// walk abandoned half-way (destroyed, or setBase again) tells the server
// with CMD_STOPGETALL.  FullReget reads every page in setBase, before the
// first pop; when the server refuses a continuation with ERR_NO_OBJECT
// (the object it named went away meanwhile) it starts over from the first
// page, up to three times, so what it hands out is one consistent walk.
// After an error, isEmpty() is true and what was read stays unread by pop
// for FullReget (all or nothing), while Reget still hands out what it had.
#pragma once

#include <deque>

#include "vo/bus/handler.h"
#include "vo/bus/ids.h"
#include "vo/bus/message.h"

namespace vo {

class Reget {
public:
    // via: the handler that sends the requests (null: the process's loop).
    explicit Reget(Handler* via = nullptr, u32 timeoutTicks = DEFAULT_TIMEOUT);
    virtual ~Reget();
    Reget(const Reget&) = delete;
    Reget& operator=(const Reget&) = delete;

    // Starts a walk with this request (SYS_TO required); the first page is
    // read at once.
    virtual void setBase(const message& request);
    // No object left (reads the next page first when there is one).
    bool isEmpty();
    // The next object; an empty message when there is none.
    message pop();

    bool failed() const { return failed_; }
    // The error that ended the walk (empty when none).
    const message& error() const { return error_; }
    // Pages read in this walk.
    u32 pages() const { return pages_; }

protected:
    // Sends one page's request and returns the reply (tests may replace).
    virtual message fetch(message request);
    // Reads the page at cont (ID_NONE: the first); false on an error.
    bool readPage(u32 cont);
    void stopWalk();

    Handler* via_;
    u32 timeout_;
    message base_;
    std::deque<message> objects_;
    u32 next_ = ID_NONE;  // continuation of the next page, ID_NONE: none
    bool active_ = false;
    bool failed_ = false;
    message error_;
    u32 pages_ = 0;
};

class FullReget : public Reget {
public:
    using Reget::Reget;
    void setBase(const message& request) override;
    // Walks started over because a continuation vanished.
    u32 restarts() const { return restarts_; }

private:
    u32 restarts_ = 0;
};

}  // namespace vo
