// The loop's bus connection: frames of a 32-bit little-endian length and a
// flattened message, non-blocking, with a descriptor beside a frame
// (SYS_FD).  Private to the bus library.
#pragma once

#include <deque>

#include "vo/message.h"

namespace vo {

class LooperConn {
public:
    LooperConn();
    ~LooperConn();
    LooperConn(const LooperConn&) = delete;
    LooperConn& operator=(const LooperConn&) = delete;

    int fd() const;
    // Takes fd (non-blocking) as the connection.
    void attach(int fd);
    // Closes the connection, dropping unsent frames.
    void close();

    // Queues msg and writes what the socket takes.  A descriptor named by
    // SYS_FD is duplicated; the caller keeps its own.  false when the frame
    // is too long or the connection is broken (broken() tells).
    bool send(const message& msg);
    bool broken() const;
    bool txPending() const;
    // Writes queued frames; false when the connection broke.
    bool writeSome();
    // Waits at most timeoutMs for the queue to empty.
    void flush(int timeoutMs);

    // Reads what is available and appends each complete message (SYS_FD
    // set to the received descriptor) to out.  false at the end of the
    // stream or on an error (complete messages read before are appended).
    bool readSome(std::deque<message>& out);

private:
    struct Impl;
    Impl* impl_;
};

// Closes the descriptor named by msg's SYS_FD and removes the key.
void closeMessageFd(message& msg);

}  // namespace vo
