// Library-internal access between the loop and the handlers.  Private to
// the bus library.
#pragma once

#include <functional>

#include "vo/bus/handler.h"

namespace vo {

class Looper;

// The process's loop when one exists (never creates it).
Looper* currentLooper();

// Sends the queued change notifications of every handler.
void flushAllNotifies();

struct HandlerAccess {
    // The subscriptions of h as a message for the state blob, and back.
    static message saveSubscriptions(Handler& h);
    static void loadSubscriptions(Handler& h, const message& m);
    static void dropPending(Handler& h, void* cookie);
    // Removes every subscription of h for which match(path, cmd, filter)
    // holds, drops its queued notifications and calls onUnsubscribe.
    static void dropSubscriptions(
        Handler& h, const std::function<bool(const Path&, u32, const message&)>& match);
};

}  // namespace vo
