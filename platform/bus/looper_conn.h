// The loop's bus connection: frames of a 32-bit little-endian length and a
// flattened message on a non-blocking stream socket watched by the
// process's runner, with a descriptor beside a frame (SYS_FD).  Private to
// the bus library.
#pragma once

#include <memory>

#include "vo/core/function.h"
#include "vo/bus/message.h"

namespace vo {

class LooperConn {
public:
    // A received message (SYS_FD = the descriptor that came with it, now
    // the message's).
    using RxFn = vo::function<void(message&& msg)>;
    // The connection ended (end of stream, error, bad frame header).
    using CloseFn = vo::function<void()>;
    // The frames of one readiness report have been handed to RxFn (called
    // from the runner only, never from pump() or flush()).
    using ReadyFn = vo::function<void()>;

    LooperConn();
    ~LooperConn();
    LooperConn(const LooperConn&) = delete;
    LooperConn& operator=(const LooperConn&) = delete;

    // Takes fd as the connection and watches it from the runner.
    bool attach(int fd, RxFn onRx, CloseFn onClose, ReadyFn onReady = {});
    int fd() const;
    // Closes the connection, dropping unsent frames; onClose is not called.
    void close();

    // Queues msg; it is written by the runner's flush at the end of the
    // pass (or by writeNow(), pump(), flush()).  A descriptor named by
    // SYS_FD is duplicated; the caller keeps its own.  false when the frame
    // is too long or the connection is closed.
    bool send(const message& msg);
    bool txPending() const;
    // Writes what the socket takes of the queue now.
    void writeNow();
    // Writes queued frames, then waits at most timeoutMs for the socket and
    // handles what it reports (writes the rest, reads and delivers frames).
    // For waits that must not run the rest of the loop.
    void pump(int timeoutMs);
    // Waits at most timeoutMs for the send queue to empty.
    void flush(int timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vo
