#include "vo/bus/msgsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vo/bus/ids.h"
#include "vo/core/log.h"

namespace vo {

namespace {

inline u32 rd16(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8); }
inline u32 rd32(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
inline void wr16(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
inline void wr32(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

// Header of the one allocation, rounded so the bytes behind it are aligned.
constexpr size_t kHeaderSize = (sizeof(MessageBuf) + 15) & ~size_t(15);

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Small frames (nearly all of them) come in blocks of one size that are
// recycled per thread: a router holds many frames at once between reading
// and writing, more than the allocator's own per-thread cache keeps, and
// would otherwise pay the allocator's slow path for most of them.
constexpr u32 kPoolPayload = 256;
constexpr size_t kPoolBlock = kHeaderSize + MessageBuf::HEADROOM + 4 + kPoolPayload;
#if defined(__SANITIZE_ADDRESS__)
#define VO_NO_BLOCK_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VO_NO_BLOCK_POOL 1
#endif
#endif
#ifdef VO_NO_BLOCK_POOL
constexpr size_t kPoolMax = 0;  // the address checker sees every block's life
#else
constexpr size_t kPoolMax = 4096;  // blocks kept per thread (about 1.4 MB)
#endif

struct BlockPool {
    void* head = nullptr;  // free blocks, linked through their first word
    size_t count = 0;
    bool dead = false;  // the thread is ending: blocks go back to the allocator
    ~BlockPool() {
        dead = true;
        while (head) {
            void* next = *static_cast<void**>(head);
            std::free(head);
            head = next;
        }
        count = 0;
    }
    void* take() {
        void* b = head;
        if (b) {
            head = *static_cast<void**>(b);
            count--;
        }
        return b;
    }
    bool give(void* b) {
        if (dead || count >= kPoolMax) return false;
        *static_cast<void**>(b) = head;
        head = b;
        count++;
        return true;
    }
};
// The library is linked at start-up, never loaded later: the cheap model.
__attribute__((tls_model("initial-exec"))) thread_local BlockPool t_pool;
// Bytes of frames alive in this thread (MessageBuf::bytesInUse()): a plain
// value, so that reading it costs no call.  Signed, because a frame may end
// in another thread than the one that made it.
__attribute__((tls_model("initial-exec"))) thread_local i64 t_live = 0;

}  // namespace

// ------------------------------------------------------------ FrameTail

struct FrameTail::Block {
    u32 refs;
    u32 len;
    u8 data[1];
};

namespace {
constexpr size_t tailBytes(u32 len) { return offsetof(FrameTail::Block, data) + size_t(len); }
}  // namespace

FrameTail FrameTail::copyOf(const u8* data, u32 len) {
    void* mem = std::malloc(tailBytes(len) + 1);
    if (!mem) throw std::bad_alloc();
    Block* b = static_cast<Block*>(mem);
    b->refs = 1;
    b->len = len;
    if (len) std::memcpy(b->data, data, len);
    t_live += i64(tailBytes(len));
    return FrameTail(b);
}

FrameTail::FrameTail(const FrameTail& o) : b_(o.b_) {
    if (b_) b_->refs++;
}

FrameTail& FrameTail::operator=(const FrameTail& o) {
    if (o.b_) o.b_->refs++;
    release();
    b_ = o.b_;
    return *this;
}

FrameTail& FrameTail::operator=(FrameTail&& o) noexcept {
    if (this != &o) {
        release();
        b_ = o.b_;
        o.b_ = nullptr;
    }
    return *this;
}

void FrameTail::release() {
    if (b_ && --b_->refs == 0) {
        t_live -= i64(tailBytes(b_->len));
        std::free(b_);
    }
    b_ = nullptr;
}

const u8* FrameTail::data() const { return b_ ? b_->data : nullptr; }
u32 FrameTail::size() const { return b_ ? b_->len : 0; }

// ------------------------------------------------------------ MessageBuf

MessageBuf* MessageBuf::create(u32 n, int fd) {
    const bool small = n <= kPoolPayload;
    BlockPool& pool = t_pool;
    void* mem = small ? pool.take() : nullptr;
    const size_t size = small ? kPoolBlock : kHeaderSize + HEADROOM + 4 + size_t(n);
    if (!mem) mem = std::malloc(size);
    if (!mem) {
        closeFd(fd);
        throw std::bad_alloc();
    }
    MessageBuf* b = new (mem) MessageBuf();
    b->pooled_ = small;
    b->alloc_ = u32(size);
    b->base_ = static_cast<u8*>(mem) + kHeaderSize;
    b->data_ = b->base_ + HEADROOM + 4;
    b->length = n;
    b->fd = fd;
    t_live += i64(size);
    return b;
}

MessageBuf* MessageBuf::withTail(const u8* head, u32 headLen, const FrameTail& tail, int fd) {
    MessageBuf* b = create(headLen, fd);
    if (headLen) std::memcpy(b->data_, head, headLen);
    if (tail) {
        b->tail_ = tail;
        b->headLen_ = headLen;
        b->length = headLen + tail.size();
    }
    return b;
}

size_t MessageBuf::bytesInUse() { return t_live > 0 ? size_t(t_live) : 0; }

MessageBuf* MessageBuf::fromBytes(const u8* data, u32 len, int fd) {
    MessageBuf* b = create(len, fd);
    if (len) std::memcpy(b->data_, data, len);
    return b;
}

void MessageBuf::destroy(MessageBuf* b) {
    if (!b) return;
    closeFd(b->fd);
    bool pooled = b->pooled_;
    t_live -= i64(b->alloc_);
    b->~MessageBuf();
    if (!pooled || !t_pool.give(b)) std::free(b);
}

MessageBuf* MessageBuf::fromMessage(const message& msg) {
    // Flattened once into a scratch vector that keeps its capacity; an
    // over-long message is found by its flattened size (rare, so the
    // wasted work does not matter).
    __attribute__((tls_model("initial-exec"))) thread_local bytes flat;
    flat.clear();
    msg.flattenTo(flat);
    if (flat.size() > MAX_FRAME) {
        if (flat.capacity() > 4 * size_t(MAX_FRAME)) bytes().swap(flat);
        return nullptr;
    }
    int fd = -1;
    if (msg.has<u32>(SYS_FD)) fd = int(msg.get<u32>(SYS_FD));
    MessageBuf* b = create(u32(flat.size()), fd);
    if (!flat.empty()) std::memcpy(b->data_, flat.data(), flat.size());
    return b;
}

bool MessageBuf::parse(const MessageBuf* b, message& msg) {
    if (!b) return false;
    if (!b->tail_) return msg.unflatten(b->data_, b->length);
    bytes whole;
    whole.reserve(size_t(b->headLen_) + b->tail_.size());
    whole.insert(whole.end(), b->data_, b->data_ + b->headLen_);
    whole.insert(whole.end(), b->tail_.data(), b->tail_.data() + b->tail_.size());
    return msg.unflatten(whole);
}

bool MessageBuf::toMessage(MessageBuf* b, message& msg) {
    if (!b) return false;
    bool ok = parse(b, msg);
    if (ok) {
        if (b->fd >= 0) msg.insert<u32>(SYS_FD, u32(b->fd));
        else msg.remove<u32>(SYS_FD);
        b->fd = -1;
    }
    destroy(b);
    return ok;
}

u32 MessageBuf::headroom() const { return u32(data_ - 4 - base_); }

bool MessageBuf::shiftFront(u32 k, int delta) {
    if (delta < 0) {
        u32 need = u32(-delta);
        if (headroom() < need) return false;
        std::memmove(data_ - need, data_, k);
        data_ -= need;
        length += need;
    } else if (delta > 0) {
        u32 d = u32(delta);
        if (k < d || length < d) return false;
        // The first k - d bytes move d bytes towards the payload's end,
        // overwriting bytes k - d .. k - 1.
        std::memmove(data_ + d, data_, k - d);
        data_ += d;
        length -= d;
    }
    return true;
}

namespace {
// Clears the stored peek of an edited buffer.
void unpeek(MessageBuf* b) {
    b->peeked = 0;
    b->peekValid = 0;
    b->cursor = nullptr;
    b->fromField = nullptr;
}
}  // namespace

bool MessageBuf::forwardEdit(u32 sender) {
    // Works on a shared frame too: both fields lie in its head.
    if (!peekDestination(this).valid) return false;
    u8* p = data_;
    u32 nto = rd16(p + 6);
    u32 nfrom = rd16(fromField + 4);
    if (nfrom >= 0xffff) return false;
    // "M2" | to-id count e0 e1.. | from-id count f..
    // becomes "M2" | to-id count-1 e1.. | from-id count+1 sender f..
    std::memmove(p + 8, p + 12, 4 * (nto - 1));
    wr16(p + 6, nto - 1);
    u8* from = p + 8 + 4 * (nto - 1);
    wr32(from, TID_SYS_FROM);
    wr16(from + 4, nfrom + 1);
    wr32(from + 6, sender);
    unpeek(this);
    return true;
}

bool MessageBuf::popTo() {
    if (tail_) return false;
    if (!peekDestination(this).valid) return false;
    u32 nto = rd16(data_ + 6);
    // Drop element 0: bytes 0..7 ("M2", id, count) move 4 bytes on.
    wr16(data_ + 6, nto - 1);
    shiftFront(12, 4);
    unpeek(this);
    return true;
}

bool MessageBuf::pushFrom(u32 id) {
    if (tail_) return false;
    if (!peekDestination(this).valid) return false;
    if (headroom() < 4) return false;
    u32 off = u32(fromField - data_);  // start of the SYS_FROM field
    u32 nfrom = rd16(fromField + 4);
    if (nfrom >= 0xffff) return false;
    // Everything up to and including SYS_FROM's id and count moves 4 bytes
    // to the front; the new element goes into the gap.
    shiftFront(off + 6, -4);
    u8* from = data_ + off;
    wr16(from + 4, nfrom + 1);
    wr32(from + 6, id);
    unpeek(this);
    return true;
}

bool MessageBuf::replaceFirstTo(const u32* ids, u32 n) {
    if (tail_) return false;
    if (!peekDestination(this).valid) return false;
    u32 nto = rd16(data_ + 6);
    if (nto - 1 + n > 0xffff) return false;
    int delta = 4 - int(4 * n);  // > 0 shrinks
    if (delta < 0 && headroom() < u32(-delta)) return false;
    // Bytes 0..7 ("M2", id, count) stay in front; element 0 (8..11) makes
    // way for the n new ids.
    if (delta > 0) shiftFront(12, 4);
    else shiftFront(8, delta);
    wr16(data_ + 6, nto - 1 + n);
    for (u32 i = 0; i < n; i++) wr32(data_ + 8 + 4 * i, ids[i]);
    unpeek(this);
    return true;
}

void closeMessageFd(message& msg) {
    if (!msg.has<u32>(SYS_FD)) return;
    closeFd(int(msg.get<u32>(SYS_FD)));
    msg.remove<u32>(SYS_FD);
}

// ------------------------------------------------------------ peek

PeekResult peekDestination(MessageBuf* b) {
    if (b->peeked) {
        if (!b->peekValid) return {};
        return {true, rd32(b->cursor + 6)};
    }
    b->peeked = 1;
    const u8* p = b->payload();
    // (A frame that shares a tail has both leading fields whole in its
    // head, so the checks below never reach past it.)
    u32 n = b->length;
    if (n < 2 || p[0] != 0x4D || p[1] != 0x32) return {};
    u32 off = 2;
    // SYS_TO: id, count >= 1, elements.
    if (n - off < 6 || rd32(p + off) != TID_SYS_TO) return {};
    u32 cnt = rd16(p + off + 4);
    if (cnt < 1 || (n - off - 6) / 4 < cnt) return {};
    u32 toOff = off;
    off += 6 + 4 * cnt;
    // SYS_FROM right behind it.
    if (n - off < 6 || rd32(p + off) != TID_SYS_FROM) return {};
    u32 fcnt = rd16(p + off + 4);
    if ((n - off - 6) / 4 < fcnt) return {};
    b->cursor = b->payload() + toOff;
    b->fromField = b->payload() + off;
    b->peekValid = 1;
    return {true, rd32(p + toOff + 6)};
}

PeekIds peekTo(MessageBuf* b) {
    if (!peekDestination(b).valid) return {};
    return {rd16(b->cursor + 4), b->cursor + 6};
}

PeekIds peekFrom(MessageBuf* b) {
    if (!peekDestination(b).valid) return {};
    return {rd16(b->fromField + 4), b->fromField + 6};
}

// ------------------------------------------------------------ receive buffers

namespace {

// The shared receive buffers of this thread: one serves every socket; a
// read that runs while another holds it (a frame handler waiting for an
// answer on a second connection) takes a spare.  Kept for reuse.
struct RxBuffers {
    static constexpr int KEEP = 4;
    u8* free[KEEP] = {};
    int count = 0;
    ~RxBuffers() {
        for (int i = 0; i < count; i++) std::free(free[i]);
        count = 0;
    }
    u8* take() {
        if (count) return free[--count];
        void* m = std::malloc(MessageSocket::RXBUF_SIZE);
        if (!m) throw std::bad_alloc();
        return static_cast<u8*>(m);
    }
    void give(u8* b) {
        if (count < KEEP) free[count++] = b;
        else std::free(b);
    }
};
__attribute__((tls_model("initial-exec"))) thread_local RxBuffers t_rx;

// Contiguous transmit blocks: a socket gives its block back as soon as
// everything in it has been sent (an idle connection holds none), to a few
// kept for the next socket that queues; a block in use counts with the
// frames (MessageBuf::bytesInUse()).
constexpr u32 kFlatMin = 4096;
constexpr u32 kFlatKeep = 64 * 1024;  // larger blocks go back to the allocator

struct FlatBlocks {
    static constexpr int KEEP = 4;
    u8* free[KEEP] = {};
    u32 cap[KEEP] = {};
    int count = 0;
    ~FlatBlocks() {
        for (int i = 0; i < count; i++) std::free(free[i]);
        count = 0;
    }
    // A kept block of at least `need` bytes, or null.
    u8* take(u32 need, u32& got) {
        for (int i = count - 1; i >= 0; i--) {
            if (cap[i] < need) continue;
            u8* b = free[i];
            got = cap[i];
            free[i] = free[count - 1];
            cap[i] = cap[count - 1];
            count--;
            return b;
        }
        return nullptr;
    }
    void give(u8* b, u32 c) {
        if (count < KEEP && c <= kFlatKeep) {
            free[count] = b;
            cap[count] = c;
            count++;
        } else {
            std::free(b);
        }
    }
};
__attribute__((tls_model("initial-exec"))) thread_local FlatBlocks t_flat;

}  // namespace

MessageBuf* RxFrame::take() {
    if (taken_) return nullptr;
    taken_ = true;
    if (buf_) {
        MessageBuf* b = buf_;
        buf_ = nullptr;
        return b;
    }
    int fd = fd_;
    fd_ = -1;
    return MessageBuf::fromBytes(data_, size_, fd);
}

RxFrame::~RxFrame() {
    if (taken_) return;
    if (buf_) MessageBuf::destroy(buf_);
    else closeFd(fd_);
}

// ------------------------------------------------------------ MessageSocket

MessageSocket::MessageSocket(ThinRunner* runner) : runner_(runner) {}

MessageSocket::~MessageSocket() {
    if (gone_) *gone_ = true;
    reset();
    // A pass still running on the stack gives nothing back now.
    if (rbuf_) t_rx.give(rbuf_);
    rbuf_ = nullptr;
}

void MessageSocket::log(const std::string& line) const {
    writeLog(TOPIC_SOCKET, LOG_WARN, LOG_STDOUT, line);
}

bool MessageSocket::onFrame(RxFrame& frame) { return onRx(frame.take()); }

bool MessageSocket::onRx(MessageBuf* buf) {
    MessageBuf::destroy(buf);
    return true;
}

void MessageSocket::dumpXml(FILE* out, int indent) const {
    std::fprintf(out, "%*s<MessageSocket skfd=\"%d\" sk_flags=\"%x\"\n", indent, "", skfd, sk_flags);
    std::fprintf(out, "%*s<tx_queue size=\"%d\">\n", indent + 2, "", int(txFrames_));
    std::fprintf(out, "%*s</MessageSocket>\n", indent, "");
}

void MessageSocket::attach(int fd) {
    reset();
    if (fd < 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        log("fcntl on socket failed");
        return;
    }
    int fdf = ::fcntl(fd, F_GETFD);
    if (fdf >= 0 && !(fdf & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fdf | FD_CLOEXEC);
    skfd = fd;
    sk_flags = EV_READ;
    runner()->addSocket(fd, EV_READ, [this](int f, u32 ev) { onReady(f, ev); });
}

void MessageSocket::reset() {
    ++generation_;
    if (skfd >= 0) {
        ThinRunner* r = runner();
        r->removeSocket(skfd);
        ::close(skfd);
        skfd = -1;
    }
    if (flushRequested()) runner()->cancelFlush(this);
    if (failTimer_) runner()->removeTimer(failTimer_);
    failTimer_ = 0;
    failErrno_ = 0;
    failCount_ = 0;
    watchingWrite_ = false;
    sk_flags = 0;
    MessageBuf::destroy(big_);
    big_ = nullptr;
    bigPos_ = nullptr;
    bigMissing_ = 0;
    for (const TxItem& it : txQueue_) MessageBuf::destroy(it.buf);
    txQueue_.clear();
    txFrames_ = 0;
    txBytes_ = 0;
    txFds_ = 0;
    sharedQueued_ = 0;
    freeFlat();
    closeFd(pendingFd_);
    pendingFd_ = -1;
    partLen_ = 0;
    rpos_ = rend_ = 0;
    // The shared buffer goes back when the pass holding it ends.
    if (rbuf_ && passes_ == 0) releaseRxBuffer();
}

void MessageSocket::holdRxBuffer() {
    if (rbuf_) return;  // a pass of this socket holds it already
    rbuf_ = t_rx.take();
    // The first bytes of a frame kept from the last read go in front.
    if (partLen_) std::memcpy(rbuf_, part_, partLen_);
    rpos_ = 0;
    rend_ = partLen_;
    partLen_ = 0;
}

void MessageSocket::releaseRxBuffer() {
    if (!rbuf_) return;
    t_rx.give(rbuf_);
    rbuf_ = nullptr;
    rpos_ = rend_ = 0;
}

void MessageSocket::freeFlat() {
    if (flat_) {
        t_live -= i64(flatCap_);
        t_flat.give(flat_, flatCap_);
    }
    flat_ = nullptr;
    flatCap_ = flatHead_ = flatTail_ = 0;
    flatFrameLeft_ = 0;
}

void MessageSocket::wantWrite() {
    if (!(sk_flags & EV_WRITE)) {
        // The first frame on an idle socket: written by the flush at the
        // end of the pass, together with whatever follows it meanwhile.
        sk_flags |= EV_WRITE;
        runner()->requestFlush(this);
    }
}

bool MessageSocket::send(MessageBuf* buf) {
    if (!buf) return skfd >= 0;
    if (skfd < 0) {
        MessageBuf::destroy(buf);
        return false;
    }
    if (buf->length > MAX_FRAME) {
        log("frame of " + std::to_string(buf->length) + " bytes exceeds the frame limit, not sent");
        MessageBuf::destroy(buf);
        return true;
    }
    wr32(buf->prefix(), buf->length);
    buf->cursor = buf->prefix();
    buf->length += 4;
    txBytes_ += buf->length;
    txFrames_++;
    if (buf->fd >= 0) txFds_++;
    if (buf->isShared()) sharedQueued_++;
    txQueue_.push_back({buf, 0, 0});
    wantWrite();
    return true;
}

u8* MessageSocket::queueFrame(u32 n) {
    if (skfd < 0) return nullptr;
    const u32 need = 4 + n;
    if (flatCap_ - flatTail_ < need) {
        const u32 used = flatTail_ - flatHead_;
        if (flatHead_ > 0 && flatCap_ - used >= need) {
            std::memmove(flat_, flat_ + flatHead_, used);
        } else {
            u32 cap = std::max(kFlatMin, flatCap_ * 2);
            while (cap - used < need) cap *= 2;
            u32 got = 0;
            u8* nb = flat_ ? nullptr : t_flat.take(used + need, got);
            if (nb) {
                cap = got;
            } else {
                nb = static_cast<u8*>(std::malloc(cap));
                if (!nb) throw std::bad_alloc();
            }
            if (used) std::memcpy(nb, flat_ + flatHead_, used);
            if (flat_) t_flat.give(flat_, flatCap_);
            t_live += i64(cap) - i64(flatCap_);
            flat_ = nb;
            flatCap_ = cap;
        }
        flatHead_ = 0;
        flatTail_ = used;
    }
    u8* p = flat_ + flatTail_;
    wr32(p, n);
    flatTail_ += need;
    if (txQueue_.empty() || txQueue_.back().buf) txQueue_.push_back({nullptr, need, 1});
    else {
        txQueue_.back().bytes += need;
        txQueue_.back().frames++;
    }
    txBytes_ += need;
    txFrames_++;
    wantWrite();
    return p + 4;
}

u32 MessageSocket::consumeFlat(u32 k) {
    u32 done = 0;
    while (k > 0) {
        if (flatFrameLeft_ == 0) flatFrameLeft_ = 4 + rd32(flat_ + flatHead_);
        const u32 step = std::min(k, flatFrameLeft_);
        flatHead_ += step;
        flatFrameLeft_ -= step;
        k -= step;
        if (flatFrameLeft_ == 0) done++;
    }
    if (flatHead_ == flatTail_) freeFlat();
    return done;
}

void MessageSocket::watchWrite(bool on) {
    if (watchingWrite_ == on || skfd < 0) return;
    watchingWrite_ = on;
    runner()->changeSocket(skfd, on ? (EV_READ | EV_WRITE) : EV_READ);
}

void MessageSocket::flush() {
    // Nothing to do when closed, idle, already waiting for writable (the
    // readiness report will write) or holding a write error.
    if (skfd < 0 || txQueue_.empty() || watchingWrite_ || failErrno_) return;
    sendSome(true);
}

void MessageSocket::failNow() {
    int e = failErrno_;
    u32 cnt = failCount_;
    if (failTimer_) runner()->removeTimer(failTimer_);
    failTimer_ = 0;
    failErrno_ = 0;
    log("write failed " + std::to_string(e) + ", iovcnt " + std::to_string(cnt));
    closeAndNotify();
}

void MessageSocket::closeAndNotify() {
    onClosing();
    reset();
    onClose();
}

std::vector<MessageBuf*> MessageSocket::takeUnsent() {
    std::vector<MessageBuf*> out;
    u32 flatPos = flatHead_;
    bool front = true;
    for (TxItem& it : txQueue_) {
        if (!it.buf) {
            const u32 end = flatPos + it.bytes;
            // The frame under way at the front of the block has left in part.
            u32 p = flatPos + (front ? flatFrameLeft_ : 0);
            while (p + 4 <= end) {
                const u32 n = rd32(flat_ + p);
                if (p + 4 + n > end) break;
                out.push_back(MessageBuf::fromBytes(flat_ + p + 4, n));
                p += 4 + n;
            }
            flatPos = end;
        } else if (it.buf->length == 4 + rd32(it.buf->prefix())) {
            // Whole: back to a payload buffer, as before send().
            MessageBuf* b = it.buf;
            b->length -= 4;
            b->cursor = nullptr;
            b->peeked = 0;
            b->peekValid = 0;
            if (b->fd >= 0 && txFds_) txFds_--;
            if (sharedQueued_ && b->isShared()) sharedQueued_--;
            it.buf = nullptr;  // the reset right after drops the rest
            it.bytes = 0;
            out.push_back(b);
        }
        front = false;
    }
    return out;
}

bool MessageSocket::sendSome(bool fromFlush) {
    struct iovec iov[MAX_BATCH];
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } ctl;
    // The gather elements of a queued frame that shares a tail: what is
    // left of its prefix and head, then of its tail (its bytes still to
    // send are the last `length` of the whole).  Any other frame is one
    // element from its cursor.
    auto shared = [](MessageBuf* b, struct iovec* v) -> u32 {
        const u32 tail = b->tail().size();
        const u32 front = 4 + b->headLength();  // prefix and head
        u8* tailData = const_cast<u8*>(b->tail().data());
        if (b->length > tail) {
            const u32 sentFront = front - (b->length - tail);
            v[0].iov_base = b->prefix() + sentFront;
            v[0].iov_len = b->length - tail;
            if (!tail) return 1;
            v[1].iov_base = tailData;
            v[1].iov_len = tail;
            return 2;
        }
        v[0].iov_base = tailData + (tail - b->length);
        v[0].iov_len = b->length;
        return 1;
    };
    while (!txQueue_.empty()) {
        u32 cnt = 0;
        int fd = -1;
        u32 flatPos = flatHead_;
        for (const TxItem& it : txQueue_) {
            if (cnt == MAX_BATCH) break;
            MessageBuf* b = it.buf;
            if (!b) {
                iov[cnt].iov_base = flat_ + flatPos;
                iov[cnt].iov_len = it.bytes;
                flatPos += it.bytes;
                cnt++;
                continue;
            }
            // A frame with a descriptor travels alone, its descriptor the
            // batch's control message.
            if (b->fd >= 0) {
                if (cnt) break;
                fd = b->fd;
            }
            if (b->isShared()) {
                if (cnt + 2 > MAX_BATCH) break;
                cnt += shared(b, iov + cnt);
            } else {
                iov[cnt].iov_base = b->cursor;
                iov[cnt].iov_len = b->length;
                cnt++;
            }
            if (fd >= 0) break;
        }
        struct msghdr mh {};
        mh.msg_iov = iov;
        mh.msg_iovlen = cnt;
        if (fd >= 0) {
            std::memset(&ctl, 0, sizeof ctl);
            mh.msg_control = ctl.buf;
            mh.msg_controllen = sizeof ctl.buf;
            struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not SIGPIPE.
        ssize_t w = ::sendmsg(skfd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                watchWrite(true);
                return true;
            }
            if (fromFlush) {
                // Reported from the next pass (timer phase, or this
                // socket's next readiness report, whichever comes first),
                // so that a flush never runs close handling.
                failErrno_ = errno;
                failCount_ = cnt;
                failTimer_ = runner()->addTimer(0, [this] {
                    failTimer_ = 0;
                    if (failErrno_) failNow();
                });
                return true;
            }
            log("write failed " + std::to_string(errno) + ", iovcnt " + std::to_string(cnt));
            closeAndNotify();
            return false;
        }
        size_t left = size_t(w);
        txBytes_ -= std::min(txBytes_, left);
        // A batch with a descriptor is that one frame; the descriptor left
        // with the first byte, whether the frame went whole or in part.
        if (fd >= 0 && left > 0 && txFds_) txFds_--;
        while (left > 0 && !txQueue_.empty()) {
            TxItem& it = txQueue_.front();
            MessageBuf* b = it.buf;
            if (!b) {
                const u32 take = u32(std::min<size_t>(left, it.bytes));
                u32 finished;
                if (take == it.bytes) {
                    // The whole run: it ends where a frame ends.
                    finished = it.frames;
                    flatHead_ += take;
                    flatFrameLeft_ = 0;
                    consumeFlat(0);
                } else {
                    finished = consumeFlat(take);
                }
                left -= take;
                it.bytes -= take;
                it.frames -= std::min(it.frames, finished);
                txFrames_ -= std::min<size_t>(txFrames_, finished);
                if (it.bytes == 0) txQueue_.pop_front();
                continue;
            }
            if (left >= b->length) {
                left -= b->length;
                txQueue_.pop_front();
                txFrames_--;
                if (sharedQueued_ && b->isShared()) sharedQueued_--;
                MessageBuf::destroy(b);  // the peer holds its own copy of the fd
                continue;
            }
            b->cursor += left;
            b->length -= u32(left);
            if (b->fd >= 0) {
                closeFd(b->fd);  // it left with the first byte
                b->fd = -1;
            }
            left = 0;
        }
    }
    sk_flags &= ~u32(EV_WRITE);
    watchWrite(false);
    return true;
}

bool MessageSocket::deliver(const u8* data, u32 n, int fd, MessageBuf* whole) {
    u64 gen = generation_;
    bool* gone = gone_;  // set by onSocket, marked by the destructor
    bool keep;
    {
        RxFrame f(data, n, fd, whole);
        keep = onFrame(f);
    }
    if (gone && *gone) return false;
    if (!keep) {
        if (generation_ == gen) closeAndNotify();
        return false;
    }
    // onFrame may have reset (or reset and re-attached) the socket itself.
    return generation_ == gen;
}

void MessageSocket::keepPendingFd(int fd) {
    if (fd < 0) return;
    if (pendingFd_ >= 0) {
        log("WARNING: received double fd");
        ::close(fd);
        return;
    }
    pendingFd_ = fd;
}

// One read (readPass) in its steps:
//   receive()      one recvmsg() into the space offered: the rest of the
//                  kept frame and the shared buffer behind it, or the free
//                  end of the shared buffer; the descriptor that came with
//                  it;
//   fillBig()      the bytes that belong to the kept frame; it is handed
//                  on once complete, and the bytes behind it are split as
//                  any others;
//   splitFrames()  every complete frame in the shared buffer is handed on
//                  from there (takeFrame()); an incomplete one is kept in a
//                  buffer of its own (startBig()), or, shorter than its
//                  length prefix, in part_.
// The pass that took the shared buffer gives it back at its end; nothing
// of the socket stays in it.
MessageSocket::PassResult MessageSocket::readPass() {
    holdRxBuffer();
    passes_++;
    struct Done {
        MessageSocket* s;
        bool* gone;
        ~Done() {
            if (gone && *gone) return;  // the socket is gone (its destructor gave the buffer back)
            if (--s->passes_ == 0 && s->rend_ == s->rpos_) s->releaseRxBuffer();
        }
    } done{this, gone_};
    size_t offered = 0;
    int gotFd = -1;
    const ssize_t r = receive(offered, gotFd);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PASS_EAGAIN;
    if (r <= 0) {
        closeFd(gotFd);
        log(r == 0 ? "read failed (EOF)" : "read failed");
        closeAndNotify();
        return PASS_CLOSED;
    }
    const PassResult full = size_t(r) == offered ? PASS_FULL : PASS_DONE;
    if (big_) {
        if (!fillBig(u32(r), gotFd)) return PASS_CLOSED;
    } else {
        rend_ += u32(r);
    }
    return splitFrames(gotFd, full);
}

ssize_t MessageSocket::receive(size_t& offered, int& gotFd) {
    // While a frame is kept, the bytes behind it go to the shared buffer in
    // the same read.
    struct iovec iov[2];
    int iovcnt = 1;
    if (big_) {
        iov[0].iov_base = bigPos_;
        iov[0].iov_len = bigMissing_;
        iov[1].iov_base = rbuf_ + rend_;
        iov[1].iov_len = RXBUF_SIZE - rend_;
        iovcnt = 2;
    } else {
        iov[0].iov_base = rbuf_ + rend_;
        iov[0].iov_len = RXBUF_SIZE - rend_;
    }
    offered = iov[0].iov_len + (iovcnt > 1 ? iov[1].iov_len : 0);
    // Room for a few descriptors, so that a peer sending more than one in
    // a frame gets them closed rather than truncated away unseen.
    union {
        char buf[CMSG_SPACE(sizeof(int) * 4)];
        struct cmsghdr align;
    } ctl;
    struct msghdr mh {};
    mh.msg_iov = iov;
    mh.msg_iovlen = size_t(iovcnt);
    mh.msg_control = ctl.buf;
    mh.msg_controllen = sizeof ctl.buf;
    ssize_t r;
    do {
        r = ::recvmsg(skfd, &mh, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    gotFd = -1;
    if (r < 0 || mh.msg_controllen < CMSG_LEN(sizeof(int))) return r;
    // Exactly one SCM_RIGHTS of one descriptor counts as the frame's;
    // anything else that arrived is closed.
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int f;
            std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (gotFd < 0 && c->cmsg_len == CMSG_LEN(sizeof(int))) gotFd = f;
            else ::close(f);
        }
    }
    return r;
}

bool MessageSocket::fillBig(u32 n, int& gotFd) {
    // Bytes beyond the kept frame's end belong to the frames behind it,
    // and so does a descriptor that came with them (it rides with the
    // first byte of its frame).  One that came with the kept frame's own
    // bytes alone is the frame's when it is small and has none yet; else
    // it is closed (a small frame's second one with a warning).
    const u32 intoBig = std::min<u32>(n, bigMissing_);
    const u32 behind = n - intoBig;
    if (!behind && gotFd >= 0) {
        if (big_->length + 4 <= SMALL_FRAME && big_->fd < 0) {
            big_->fd = gotFd;
        } else {
            if (big_->length + 4 <= SMALL_FRAME) log("WARNING: received double fd");
            ::close(gotFd);
        }
        gotFd = -1;
    }
    bigPos_ += intoBig;
    bigMissing_ -= intoBig;
    // (Counted before the frame is handed on: a read that its handler
    // runs on this socket goes behind them.)
    rend_ += behind;
    if (bigMissing_ == 0) {
        MessageBuf* b = big_;
        big_ = nullptr;
        bigPos_ = nullptr;
        if (!deliver(b->payload(), b->length, -1, b)) {
            closeFd(gotFd);
            return false;
        }
    }
    return true;
}

MessageSocket::PassResult MessageSocket::splitFrames(int gotFd, PassResult done) {
    while (rend_ - rpos_ >= 4) {
        const u32 n = rd32(rbuf_ + rpos_);
        if (n > MAX_FRAME) {
            log("Bad message header");
            closeFd(gotFd);
            closeAndNotify();
            return PASS_CLOSED;
        }
        if (rend_ - rpos_ >= n + 4) {
            if (!takeFrame(n, gotFd)) {
                closeFd(gotFd);
                return PASS_CLOSED;
            }
            continue;
        }
        startBig(n, gotFd);
        return done;
    }
    const u32 rem = rend_ - rpos_;
    if (rem > 0) keepPendingFd(gotFd);
    else closeFd(gotFd);
    if (rem) std::memcpy(part_, rbuf_ + rpos_, rem);
    partLen_ = rem;
    rpos_ = rend_ = 0;
    return done;
}

bool MessageSocket::takeFrame(u32 n, int& gotFd) {
    // The descriptor of this read goes with the frame that ends it; one
    // kept from an earlier read goes with the next frame.
    const bool endsRead = rpos_ + 4 + n == rend_;
    int fd = -1;
    if (pendingFd_ >= 0) {
        fd = pendingFd_;
        if (endsRead && gotFd >= 0) {
            log("WARNING: received double fd");
            ::close(gotFd);
            gotFd = -1;
        }
    } else if (endsRead && gotFd >= 0) {
        fd = gotFd;
        gotFd = -1;
    }
    pendingFd_ = -1;
    const u8* p = rbuf_ + rpos_ + 4;
    rpos_ += 4 + n;
    return deliver(p, n, fd, nullptr);
}

void MessageSocket::startBig(u32 n, int gotFd) {
    // Incomplete: kept in a buffer of its own, the rest read straight into
    // it.  It takes the descriptor kept for it, else the one of this read.
    int fd;
    if (pendingFd_ >= 0) {
        fd = pendingFd_;
        pendingFd_ = -1;
        if (gotFd >= 0) {
            log(n + 4 <= SMALL_FRAME ? "WARNING: received double fd" : "WARNING: received double fd big msg");
            ::close(gotFd);
        }
    } else {
        fd = gotFd;
    }
    const u32 have = rend_ - rpos_ - 4;
    big_ = MessageBuf::create(n, fd);
    if (have) std::memcpy(big_->payload(), rbuf_ + rpos_ + 4, have);
    bigPos_ = big_->payload() + have;
    bigMissing_ = n - have;
    rpos_ = rend_ = 0;
}

void MessageSocket::onSocket(int fd, u32 revents) {
    if (skfd < 0 || fd != skfd) return;
    bool gone = false;
    bool* outer = gone_;
    gone_ = &gone;
    struct Restore {
        bool& gone;
        bool*& slot;
        bool* outer;
        ~Restore() {
            if (!gone) slot = outer;
            else if (outer) *outer = true;
        }
    } restore{gone, gone_, outer};

    if (failErrno_) {
        failNow();
        return;
    }
    if ((revents & EV_WRITE) && !txQueue_.empty()) {
        if (!sendSome(false) || gone) return;
    }
    if (!(revents & (EV_READ | EV_HUP))) return;
    int passes = 0;
    for (;;) {
        if (gone || skfd < 0) return;
        PassResult r = readPass();
        if (gone) return;
        if (r == PASS_CLOSED || r == PASS_EAGAIN) return;
        if (revents & EV_HUP) continue;  // read to the end of the stream
        // A read that filled the space offered likely left more behind:
        // read on, but only so far, so that one busy peer cannot hold up
        // the other sockets and the routing.  What is left is reported
        // again by the next pass (readiness is level-triggered).
        if ((r == PASS_AGAIN || r == PASS_FULL) && ++passes < MAX_READ_PASSES) continue;
        return;
    }
}

}  // namespace vo
