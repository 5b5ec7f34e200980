// The bus frame and the non-blocking socket that carries it.
//
// Frames (a u32 little-endian length 0..0xffff, then the flattened
// message) and the descriptor that rides beside one as SCM_RIGHTS, with the
// first byte of the frame's prefix: docs/ARCHITECTURE.md, "Wire format".
// The message's SYS_FD names the descriptor: the sender writes its own
// number, the receiver's toMessage() replaces it with the number under
// which the descriptor arrived (or removes the key when none came).
//
// MessageBuf is one frame in memory (header, spare headroom, 4-byte prefix,
// payload, all in one allocation).  It owns its descriptor.  The copies of
// a broadcast or multicast share one payload: such a frame holds its own
// leading fields (the head) and a reference to the bytes behind them (a
// FrameTail), and goes out as both in one gathered write.
//
// MessageSocket is a non-blocking stream socket driven by the process's
// vo::ThinRunner.  Frames are read into one large receive buffer that the
// process's sockets share (a read drains what a wake-up brings) and handed
// on from there (onFrame(): a view of the bytes, or a buffer of its own on
// request); a socket keeps only its incomplete frame between reads, in a
// buffer of that frame's size, so an idle connection holds no receive
// memory.  The transmit queue keeps plain frames back to back in one
// contiguous block (queueFrame() writes one there directly) and frames
// with a descriptor or a shared tail as buffers of their own; a sendmsg()
// gathers a few runs, not one element per frame.  Subclasses override
// onFrame() or onRx() (one complete frame), onClose() and name().
//
// Writing: send() and queueFrame() only queue.  The first frame queued on
// an idle socket asks the runner for a flush at the end of the pass (after
// every before-sleep hook), which writes everything queued meanwhile in as
// few sendmsg() calls as the batching rules allow; the runner is asked to
// watch for writable only when the socket did not take everything.
// sk_flags shows writable while the queue is not empty, whether or not the
// runner watches for it.  A write error met by a flush is reported (log
// line, reset, onClose) from the loop's next pass, never from inside the
// flush.
//
// Reading: one readiness report reads on while reads fill the space
// offered (up to MAX_READ_PASSES reads), so that a busy peer costs one
// wake-up per many frames.  The read that finishes a kept frame also
// offers the shared buffer for the bytes behind it; a descriptor that came
// with those bytes belongs to the frames behind.
//
// Single-threaded; everything runs from the bus loop.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "vo/bus/message.h"
#include "vo/core/runner.h"
#include "vo/core/types.h"

namespace vo {

// Typed ids of the two leading fields that the fast path reads in place.
constexpr u32 TID_SYS_TO = 0x88ff0001;    // u32_array_id(SYS_TO)
constexpr u32 TID_SYS_FROM = 0x88ff0002;  // u32_array_id(SYS_FROM)

// Bytes shared by the frames of one fan-out (the fields behind their
// leading SYS_TO and SYS_FROM), freed with the last frame that uses them.
// A handle counts one reference; single-threaded like the frames.
class FrameTail {
public:
    FrameTail() = default;
    // A tail holding a copy of `len` bytes.
    static FrameTail copyOf(const u8* data, u32 len);
    FrameTail(const FrameTail& o);
    FrameTail& operator=(const FrameTail& o);
    FrameTail(FrameTail&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    FrameTail& operator=(FrameTail&& o) noexcept;
    ~FrameTail() {
        if (b_) release();
    }

    explicit operator bool() const { return b_ != nullptr; }
    const u8* data() const;
    u32 size() const;

    struct Block;  // the counted bytes (msgsocket.cc)

private:
    friend class MessageBuf;
    explicit FrameTail(Block* b) : b_(b) {}
    void release();
    Block* b_ = nullptr;
};

// One frame in memory.  Create with create(), fromMessage() or withTail(),
// free with destroy() (never delete).  All fields are public for the
// routing code; payload() is the flattened message, or its head when the
// frame shares a tail (isShared()).
class MessageBuf {
public:
    // Spare bytes in front of the prefix, so that growing the leading
    // SYS_TO/SYS_FROM fields by a few ids needs no new allocation.
    static constexpr u32 HEADROOM = 32;

    u8 peeked = 0;     // 1 once peekDestination() has run on this buffer
    u8 peekValid = 0;  // 1 when that peek found usable SYS_TO and SYS_FROM
    u8 broadcast = 0;  // 1 for a broadcast copy queued for a stopped program
    // After a peek: the SYS_TO field in the payload.  Once queued for
    // sending: the next byte to send.
    u8* cursor = nullptr;
    // After a peek: the SYS_FROM field in the payload.
    u8* fromField = nullptr;
    // Payload length N.  Once queued for sending: the bytes still to send,
    // prefix included.
    u32 length = 0;
    // The descriptor carried with the frame, -1 for none.  Owned.
    int fd = -1;

    // A buffer of n payload bytes (uninitialised), all flags 0, both
    // pointers null, carrying `fd` (-1 for none; ownership passes to the
    // buffer).  n may exceed MAX_FRAME (such a buffer is never sent).
    static MessageBuf* create(u32 n, int fd = -1);
    // A buffer holding a copy of `len` bytes of payload.
    static MessageBuf* fromBytes(const u8* data, u32 len, int fd = -1);
    // Closes the descriptor (when not -1) and frees the buffer; null is
    // accepted.
    static void destroy(MessageBuf* b);

    // The flattened `msg`, carrying the descriptor named by its SYS_FD (or
    // -1).  The message keeps its SYS_FD key; the descriptor now belongs to
    // the buffer.  Null, taking nothing, when the flattened size exceeds
    // MAX_FRAME (the caller still owns the descriptor).
    static MessageBuf* fromMessage(const message& msg);
    // A frame of `headLen` bytes of its own (the leading fields, copied)
    // followed by the shared `tail`; carries `fd` (-1 for none).  The whole
    // may exceed MAX_FRAME (check fitsFrame()).
    static MessageBuf* withTail(const u8* head, u32 headLen, const FrameTail& tail, int fd = -1);
    // Unflattens the payload into `msg`; false when the payload is refused.
    // On success msg's SYS_FD is set to the buffer's descriptor, or removed
    // when the buffer has none, and the descriptor passes to the caller.
    // The buffer is destroyed in every case (a refused payload's
    // descriptor is closed).
    static bool toMessage(MessageBuf* b, message& msg);
    // Unflattens the payload (head and tail) into `msg` and keeps the
    // buffer; SYS_FD is left as the payload names it.
    static bool parse(const MessageBuf* b, message& msg);

    // Bytes of frames alive in this thread (headers, payloads and shared
    // tails, each counted once): the memory a router holds in frames.
    static size_t bytesInUse();

    u8* payload() { return data_; }
    const u8* payload() const { return data_; }
    // A frame whose payload continues in a shared tail; headLength() bytes
    // lie at payload(), the rest in tail().
    bool isShared() const { return bool(tail_); }
    u32 headLength() const { return tail_ ? headLen_ : length; }
    const FrameTail& tail() const { return tail_; }
    // The 4 bytes directly in front of the payload.
    u8* prefix() { return data_ - 4; }
    // True while the payload fits one frame.
    bool fitsFrame() const { return length <= MAX_FRAME; }

    // Hands the descriptor to the caller (the buffer's copy becomes -1).
    int releaseFd() {
        int f = fd;
        fd = -1;
        return f;
    }

    // ---- in-place edits of the leading fields ----
    // Each needs a valid peek (they run it when not yet done) and leaves
    // the buffer re-peekable: peeked and peekValid are cleared, the cursor
    // and fromField reset.  None reallocates; they return false, changing
    // nothing, when the layout is not the fast-path layout, the headroom
    // is used up or (but forwardEdit) the frame shares a tail.  Check
    // fitsFrame() after an edit that grows the frame.
    //
    // The forwarding edit: removes the first id of SYS_TO and puts
    // `sender` in front of SYS_FROM.  The length is unchanged.
    bool forwardEdit(u32 sender);
    // Removes the first id of SYS_TO.
    bool popTo();
    // Puts `id` in front of the SYS_FROM ids (4 bytes more).
    bool pushFrom(u32 id);
    // Replaces the first id of SYS_TO by `n` ids (a redirect; n may be 0).
    bool replaceFirstTo(const u32* ids, u32 n);
    // Bytes still free in front of the payload for growing edits.
    u32 headroom() const;

private:
    MessageBuf() = default;
    ~MessageBuf() = default;
    // Moves the first `k` payload bytes `delta` bytes (negative: towards
    // the front, using headroom) and adjusts data_ and length.
    bool shiftFront(u32 k, int delta);

    u8* data_ = nullptr;  // payload
    u8* base_ = nullptr;  // first byte behind the header
    bool pooled_ = false;  // a block of the small size, recycled by destroy()
    u32 alloc_ = 0;        // bytes of the allocation (counted in bytesInUse())
    u32 headLen_ = 0;      // bytes at data_ when the frame shares a tail
    FrameTail tail_;
};

// Closes the descriptor that msg's SYS_FD names (when it names one) and
// removes the key: for a message that is dropped while it owns one.
void closeMessageFd(message& msg);

// Result of peekDestination().
struct PeekResult {
    bool valid = false;
    u32 dst = 0;  // first id of SYS_TO when valid
};

// Reads the first SYS_TO id without unflattening: valid only when the
// payload is "M2", then SYS_TO (u32 array, count >= 1), then directly
// SYS_FROM (u32 array), all inside the payload.  The result is stored in
// the buffer (peeked, peekValid, cursor, fromField); a second call returns
// it again.
PeekResult peekDestination(MessageBuf* b);

// The SYS_TO or SYS_FROM ids of a buffer whose peek is valid: count and a
// pointer to the little-endian elements (unaligned).  {0, nullptr} when the peek is
// not valid.
struct PeekIds {
    u32 count = 0;
    const u8* ids = nullptr;
    u32 at(u32 i) const {
        const u8* p = ids + 4 * i;
        return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
    }
};
PeekIds peekTo(MessageBuf* b);
PeekIds peekFrom(MessageBuf* b);

// One complete frame as the socket read it: its payload, valid during the
// onFrame() call only, and the descriptor that came with it.
class RxFrame {
public:
    const u8* data() const { return data_; }
    u32 size() const { return size_; }
    int fd() const { return buf_ ? buf_->fd : fd_; }
    // The frame as a buffer of its own, now the caller's (with the
    // descriptor): the buffer it was read into, or a copy of the bytes.
    // Null once taken.
    MessageBuf* take();

private:
    friend class MessageSocket;
    RxFrame(const u8* d, u32 n, int fd, MessageBuf* b) : data_(d), size_(n), fd_(fd), buf_(b) {}
    // What the callee did not take: destroyed, the descriptor closed.
    ~RxFrame();
    RxFrame(const RxFrame&) = delete;
    RxFrame& operator=(const RxFrame&) = delete;
    const u8* data_;
    u32 size_;
    int fd_;
    MessageBuf* buf_;
    bool taken_ = false;
};

class MessageSocket : private Flushable {
public:
    // Size of the receive buffer the process's sockets share.
    static constexpr u32 RXBUF_SIZE = 64 * 1024;
    // Frames of up to this many bytes (prefix included) follow the small
    // frame's descriptor rules while incomplete: a descriptor that comes
    // with their later bytes is theirs (a second one is refused with
    // "WARNING: received double fd"); a longer frame keeps the one it
    // began with and closes later ones silently.
    static constexpr u32 SMALL_FRAME = 1024;
    // The most gather elements of one sendmsg().
    static constexpr u32 MAX_BATCH = 1024;

    // Uses vo::getRunner() unless `runner` is given.
    explicit MessageSocket(ThinRunner* runner = nullptr);
    MessageSocket(const MessageSocket&) = delete;
    MessageSocket& operator=(const MessageSocket&) = delete;

    // A text for logs.
    virtual std::string name() const { return "?"; }
    // One complete frame as read.  The base hands it to onRx() as a buffer
    // of its own (frame.take()).  false asks the socket to close, as from
    // onRx().
    virtual bool onFrame(RxFrame& frame);
    // One complete frame; the callee takes the buffer.  false asks the
    // socket to close (reset, then onClose()).  The base destroys the
    // buffer and keeps the socket open.
    virtual bool onRx(MessageBuf* buf);
    // The socket has been reset after an error, the end of the stream, a
    // bad header or a false onRx().  The base does nothing.  The object
    // may be destroyed from here.
    virtual void onClose() {}
    // The connection is closing on its own (end of stream, error, a bad
    // header): called before the reset drops the send queue, so that a
    // subclass can take what never left with takeUnsent().  Not called
    // when the owner closes or resets the socket.  The base does nothing.
    virtual void onClosing() {}
    // Resets the socket.
    virtual ~MessageSocket();
    // "<MessageSocket skfd=.. sk_flags=..", "<tx_queue size=..>", and the
    // closing line, to `out` at `indent`.
    virtual void dumpXml(FILE* out, int indent) const;

    // Takes `fd` (a stream socket): resets first, sets O_NONBLOCK alone
    // and close-on-exec, and watches it for readable.  On failure logs
    // "fcntl on socket failed" and stays closed (fd is left to the caller).
    void attach(int fd);
    // Unregisters and closes the socket, destroys the big message and all
    // queued buffers (closing their descriptors), closes the pending
    // descriptor, empties the receive buffer.  Does not call onClose().
    void reset();
    // Queues `buf` for sending.  On a closed socket the buffer is
    // destroyed and false returned (the caller resets and runs its close
    // handling).  A buffer longer than MAX_FRAME is never written: it is
    // logged, destroyed, and true returned (the connection stays usable).
    bool send(MessageBuf* buf);
    // Queues a frame of n payload bytes (at most MAX_FRAME, no descriptor)
    // in the contiguous block and returns where its payload goes: the
    // caller writes the n bytes there at once, before anything else is
    // queued.  Null on a closed socket.
    u8* queueFrame(u32 n);
    // The readiness handler: revents carries EV_READ, EV_WRITE, EV_HUP.
    // Sends first when writable, then receives when readable or hung up.
    void onSocket(int fd, u32 revents);
    // Writes what the socket takes of the queue now (the end-of-pass
    // flush; callers that wait for an answer outside the loop use it too).
    // Leftovers wait for writable.  Never closes the socket itself.
    void flush() override;
    // A write error met by a flush waits to be reported (by the next
    // onSocket() call or the loop's next pass).
    bool writeFailed() const { return failErrno_ != 0; }

    bool isOpen() const { return skfd >= 0; }
    // Frames queued for sending, their bytes still to send (prefixes
    // included) and how many of them carry a descriptor: for per-peer
    // queue caps.
    size_t txQueueSize() const { return txFrames_; }
    size_t txQueueBytes() const { return txBytes_; }
    size_t txQueueFds() const { return txFds_; }
    // Bytes kept of a frame whose length is not yet known (fewer than 4),
    // and the bytes still missing of a kept frame being read (0 when none).
    u32 rxBuffered() const { return partLen_; }
    u32 bigMissing() const { return big_ ? bigMissing_ : 0; }
    // A descriptor waits for the frame it came with.
    bool hasPendingFd() const { return pendingFd_ >= 0 || (big_ && big_->fd >= 0); }

    int skfd = -1;     // -1 when closed
    u32 sk_flags = 0;  // EV_READ while open, | EV_WRITE while the queue is not empty

    // Reads one readiness report may run while reads fill the space
    // offered (twice the shared buffer).
    static constexpr int MAX_READ_PASSES = 2;

protected:
    // From onClosing() only: the frames of the send queue of which nothing
    // was written, in order, each as a buffer of its payload (as send()
    // takes one, its descriptor with it).  The queue is dropped right after.
    std::vector<MessageBuf*> takeUnsent();
    // The sockets' log lines ("write failed ...", "Bad message header",
    // ...): standard output, topic TOPIC_SOCKET (vo/core/log.h).
    void log(const std::string& line) const;
    // Called by the runner for the socket's readiness; the base calls
    // onSocket().  Subclasses may act after the frames of one report have
    // been delivered.
    virtual void onReady(int fd, u32 revents) { onSocket(fd, revents); }

private:
    // PASS_FULL: the read filled the space offered (more may be waiting).
    enum PassResult { PASS_DONE, PASS_AGAIN, PASS_FULL, PASS_CLOSED, PASS_EAGAIN };
    // Sends what the socket takes; false when the socket was closed (the
    // object may be gone).  From a flush a write error is kept for the
    // next pass instead (failNow()).
    bool sendSome(bool fromFlush);
    // Reports a write error kept by a flush: log line, reset, onClose().
    void failNow();
    ThinRunner* runner() const { return runner_ ? runner_ : getRunner(); }
    void watchWrite(bool on);
    // One read and the frames it completes (msgsocket.cc names the steps).
    PassResult readPass();
    // One recvmsg() into the space offered; its result (errno kept), the
    // bytes offered, and the descriptor that came with it (or -1).
    ssize_t receive(size_t& offered, int& gotFd);
    // n bytes read while a frame is kept; false when the socket must not
    // be touched any more.
    bool fillBig(u32 n, int& gotFd);
    PassResult splitFrames(int gotFd, PassResult done);
    // Hands on the complete frame of n bytes at the read position.
    bool takeFrame(u32 n, int& gotFd);
    // Keeps the incomplete frame of n bytes at the read position.
    void startBig(u32 n, int gotFd);
    // Hands a frame to onFrame; false when the socket must not be touched
    // any more (closed or destroyed).
    bool deliver(const u8* data, u32 n, int fd, MessageBuf* whole);
    void keepPendingFd(int fd);
    void closeAndNotify();
    // The shared receive buffer, held while a read pass runs.
    void holdRxBuffer();
    void releaseRxBuffer();
    // The transmit queue: runs of plain frames in the contiguous block
    // (buf null) and frames of their own, in order.
    struct TxItem {
        MessageBuf* buf;
        u32 bytes;   // a run: bytes still to send
        u32 frames;  // a run: frames that begin or continue in it
    };
    // Drops k sent bytes from the front of the block; the frames finished.
    u32 consumeFlat(u32 k);
    void freeFlat();
    // Asks for the end-of-pass flush unless the queue had frames already.
    void wantWrite();

    ThinRunner* runner_;
    // Receiving: the shared buffer while a pass holds it, the read and
    // end positions in it; between reads the first bytes of a frame whose
    // length is not known yet, or the kept frame.
    u8* rbuf_ = nullptr;
    u32 rpos_ = 0, rend_ = 0;
    int passes_ = 0;  // read passes running on this socket (they nest)
    u8 part_[4] = {};
    u32 partLen_ = 0;
    int pendingFd_ = -1;
    MessageBuf* big_ = nullptr;
    u8* bigPos_ = nullptr;
    u32 bigMissing_ = 0;
    // Sending.
    std::deque<TxItem> txQueue_;
    size_t txFrames_ = 0;
    size_t txBytes_ = 0;
    size_t txFds_ = 0;
    size_t sharedQueued_ = 0;  // queued frames that share a tail
    u8* flat_ = nullptr;       // the contiguous block of plain frames
    u32 flatCap_ = 0, flatHead_ = 0, flatTail_ = 0;
    u32 flatFrameLeft_ = 0;    // bytes left of the frame at flatHead_ (0: at a frame's start)
    bool watchingWrite_ = false;  // the runner watches for writable
    int failErrno_ = 0;           // a write error met by a flush, not yet reported
    u32 failCount_ = 0;           // its gather element count
    TimerHandle failTimer_ = 0;
    // Set while onSocket runs; the destructor marks it so the handler
    // stops touching the object.
    bool* gone_ = nullptr;
    u64 generation_ = 0;  // bumped by reset()
};

}  // namespace vo
