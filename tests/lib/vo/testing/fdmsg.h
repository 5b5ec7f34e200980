// Test support: raw socket messages with a passed descriptor.  Test code
// only.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <vector>

namespace votest {

// A msghdr over one buffer, carrying descriptor `fd` (SCM_RIGHTS) when it
// is not -1.  It points into itself, so it is neither copied nor moved.
struct FdMsg {
    iovec iov{};
    msghdr mh{};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))]{};

    FdMsg(const void* data, size_t len, int fd = -1) {
        iov.iov_base = const_cast<void*>(data);
        iov.iov_len = len;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (fd < 0) return;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    FdMsg(const FdMsg&) = delete;
    FdMsg& operator=(const FdMsg&) = delete;

    // Points at the rest of the buffer; the descriptor left with the
    // first byte.
    void advance(size_t n) {
        iov.iov_base = static_cast<char*>(iov.iov_base) + n;
        iov.iov_len -= n;
        mh.msg_control = nullptr;
        mh.msg_controllen = 0;
    }
};

// Appends every descriptor that came with a received msghdr to out.
inline void takeFds(msghdr& mh, std::vector<int>& out) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int d;
            std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
            out.push_back(d);
        }
    }
}

}  // namespace votest
