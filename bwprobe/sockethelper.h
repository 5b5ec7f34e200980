// SocketHelper: one non-blocking socket and one transfer of exactly N bytes
// in progress on it, driven by the loop.
#pragma once

#include <functional>
#include <string>

#include "vo/core/types.h"

namespace bw {

class SocketHelper {
public:
    using Fn = std::function<void()>;

    SocketHelper() = default;
    // Adopts fd (>= 0): SO_DEBUG on, file status flags exactly O_NONBLOCK.
    explicit SocketHelper(int fd);
    ~SocketHelper();
    SocketHelper(const SocketHelper&) = delete;
    SocketHelper& operator=(const SocketHelper&) = delete;

    int fd() const { return fd_; }
    void setOnError(Fn fn) { onError_ = std::move(fn); }
    // Reads exactly n bytes, then runs done; buffer() holds them.
    void readExactly(size_t n, Fn done);
    // Writes exactly n bytes of data, then runs done.
    void writeExactly(const void* data, size_t n, Fn done);
    const vo::bytes& buffer() const { return buf_; }

    // Out of the loop and forgotten (not closed).
    void detach();
    // Out of the loop and closed.
    void closeSocket();

    // File status flags 0 (blocking) or O_NONBLOCK; false after logging.
    static bool setBlocking(int fd, bool blocking);
    // SO_DEBUG 1 when off is false, 0 when true; the result is ignored.
    static void setDebugOption(int fd, bool off);

private:
    void onRecvReady();
    void onSendReady();
    void onReady(bool sending);
    std::string prefix() const;
    int fd_ = -1;
    vo::bytes buf_;
    size_t done_ = 0;
    Fn onDone_, onError_;
};

}  // namespace bw
