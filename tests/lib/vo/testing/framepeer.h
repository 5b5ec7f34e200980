// Test support: one end of a bus connection played by a test.  It speaks
// the frame format itself (a 32-bit little-endian length, then the
// flattened message) on a local stream socket, with descriptors passed
// beside frames, and so stands in for whoever is on the other side: the
// loader for a program's loop (FakeLoader, BusDouble), a program or
// client for the loader (RawClient), a peer of the item manager's loop.
//
// It never blocks for long and never runs a loop itself: the facades above
// it decide what runs while they wait (the process's runner, the loader's
// loop, nothing).  Waits are in real time, whatever clock the code under
// test uses.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "vo/bus/ids.h"
#include "vo/bus/message.h"

namespace vo::test {

class FramePeer {
public:
    // Makes a socket pair; the other end is handed out by takeOtherEnd().
    // The own end is non-blocking.
    FramePeer();
    // Adopts a connected stream socket (closed with the peer).
    explicit FramePeer(int fd);
    virtual ~FramePeer();
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    int fd() const { return fd_; }
    // The other end of the pair (once; -1 afterwards or for an adopted fd).
    int takeOtherEnd();
    // Closes the own end now.
    void hangUp();
    // End of stream was read.
    bool eof() const { return eof_; }

    // One frame of m: length and flattened bytes.
    static bytes frame(const message& m);
    // Writes bytes, with passFd (when >= 0) beside the first of them;
    // waits while the socket is full.  false when the socket failed.
    bool sendBytes(const bytes& b, int passFd = -1);
    bool send(const message& m, int passFd = -1) { return sendBytes(frame(m), passFd); }

    // Reads whatever the socket holds now; true when anything came.
    bool readAvailable();
    // Waits at most ms (real time) for the socket to become readable.
    bool waitReadable(int ms);

    struct Frame {
        message msg;
        bool ok = true;  // false: the payload did not unflatten (msg empty)
        u32 size = 0;    // payload bytes
    };
    // The next complete frame among the bytes read so far.
    std::optional<Frame> takeFrame();
    bool hasFrame() const;
    size_t bufferedBytes() const { return rx_.size(); }

    // Descriptors that arrived, in order, not yet claimed by a facade (they
    // are closed with the peer).
    std::deque<int>& receivedFds() { return fds_; }

    // Real-time deadlines for the facades' waits.
    using Deadline = std::chrono::steady_clock::time_point;
    static Deadline after(int ms) {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    static bool passed(Deadline d) { return std::chrono::steady_clock::now() >= d; }
    static int msLeft(Deadline d);

protected:
    int fd_ = -1;

private:
    int other_ = -1;
    bool eof_ = false;
    bytes rx_;
    std::deque<int> fds_;
};

// A message to `to` from `from` (a request with id reqId when it is not 0).
message msgTo(std::vector<u32> to, std::vector<u32> from, u32 cmd = CMD_NONE, u32 reqId = 0);
// A control message {SYS_CTRL code}.
message ctrlMsg(u32 code);
// A control message (SYS_CTRL and no SYS_FROM) of that code.
bool isCtrl(const message& m);
bool isCtrlCode(const std::optional<message>& m, u32 code);

}  // namespace vo::test
