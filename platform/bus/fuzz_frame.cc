// Fuzzes the frame reader of vo::MessageSocket with arbitrary byte streams
// written through a real socket pair in arbitrary pieces, some carrying a
// descriptor, and checks that no descriptor leaks.
//
// Input: records of  flags:u8  len:u16le  len bytes.
//   flags bit 0: pass a descriptor with this piece
//   flags bit 1: run the readiness handler with hang-up after this piece
//   flags bit 2: open a fresh connection first
// Frames delivered are peeked, edited in place and unflattened, or only
// looked at in the receive buffer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vo/bus/ids.h"
#include "vo/bus/msgsocket.h"
#include "vo/core/log.h"
#include "vo/testing/fdmsg.h"

using namespace vo;

namespace {

struct Sink : MessageSocket {
    using MessageSocket::MessageSocket;
    u64 frames = 0;
    // Every third frame is only looked at where it was read (its
    // descriptor, if any, is closed by the socket); the others are taken.
    bool onFrame(RxFrame& f) override {
        if (frames % 3 == 1) {
            frames++;
            u32 sum = 0;
            for (u32 i = 0; i < f.size(); i++) sum += f.data()[i];
            if (f.size() > MAX_FRAME) abort();
            (void)sum;
            return true;
        }
        return onRx(f.take());
    }
    bool onRx(MessageBuf* b) override {
        frames++;
        if (b->length > MAX_FRAME) abort();
        PeekResult r = peekDestination(b);
        if (r.valid) {
            PeekIds to = peekTo(b), from = peekFrom(b);
            if (to.count == 0 || to.at(0) != r.dst) abort();
            if (from.count) (void)from.at(from.count - 1);
            u32 len = b->length;
            if (!b->forwardEdit(0x12345678) || b->length != len) abort();
            // A path that ended at this hop leaves no destination to edit.
            if (peekTo(b).count > 0 && !b->pushFrom(7)) abort();
            const u32 ids[] = {1, 2, 3};
            (void)b->replaceFirstTo(ids, 3);
        }
        message m;
        if (MessageBuf::toMessage(b, m) && m.has<u32>(SYS_FD)) ::close(int(m.get<u32>(SYS_FD)));
        return (frames % 97) != 0;  // now and then ask to close
    }
};

// Open descriptors of the process (compared before and after each input:
// the sanitizer's symbolizer may open pipes between inputs).
int openFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) abort();
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

void passPiece(int fd, const uint8_t* p, size_t n, bool withFd) {
    int extra = withFd ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    votest::FdMsg fm(p, n, extra);
    (void)::sendmsg(fd, &fm.mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (extra >= 0) ::close(extra);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        setLogSink([](const LogLine&) {});
        return true;
    }();
    (void)once;
    int before = openFds();
    {
        ThinRunner runner;
        Sink s(&runner);
        int peer = -1;
        auto open = [&] {
            if (peer >= 0) ::close(peer);
            int sp[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) abort();
            int big = 1 << 20;
            setsockopt(sp[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            s.attach(sp[0]);
            peer = sp[1];
        };
        open();
        size_t i = 0;
        while (i + 3 <= size) {
            uint8_t flags = data[i];
            size_t len = size_t(data[i + 1]) | (size_t(data[i + 2]) << 8);
            i += 3;
            if (len > size - i) len = size - i;
            if ((flags & 4) || !s.isOpen()) open();
            passPiece(peer, data + i, len, flags & 1);
            i += len;
            u32 ev = EV_READ;
            if (flags & 2) {
                ::shutdown(peer, SHUT_WR);
                ev |= EV_HUP;
            }
            // Read until the socket has taken everything written (or closed).
            for (int k = 0; k < 200 && s.isOpen(); k++) {
                s.onSocket(s.skfd, ev);
                int q = 0;
                if (ioctl(s.skfd, FIONREAD, &q) == 0 && q == 0) break;
            }
            if (flags & 2) open();
        }
        if (s.isOpen()) {
            ::close(peer);
            peer = -1;
            s.onSocket(s.skfd, EV_READ | EV_HUP);
        }
        if (peer >= 0) ::close(peer);
    }
    int after = openFds();
    if (after != before) {
        fprintf(stderr, "descriptor leak: %d open before, %d after\n", before, after);
        abort();
    }
    return 0;
}
