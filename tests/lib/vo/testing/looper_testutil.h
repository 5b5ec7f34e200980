// Test helper: the loader's end of a program's bus connection, over a
// socket pair, speaking the frame format directly (a FramePeer).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <optional>
#include <vector>

#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/bus/message.h"
#include "vo/core/runner.h"
#include "vo/testing/framepeer.h"

namespace vo::test {

class FakeLoader : public FramePeer {
public:
    // Makes the pair; the program's end is returned by programEnd().
    FakeLoader() = default;
    int programEnd() { return takeOtherEnd(); }

    // A complete frame already read, if any (SYS_FD = a received
    // descriptor, handed out in arrival order; a payload that does not
    // unflatten gives {0xbad: "unflatten failed"}).
    std::optional<message> tryRecv() {
        readAvailable();
        auto f = takeFrame();
        if (!f) return std::nullopt;
        message m = std::move(f->msg);
        if (!f->ok) m.insert<std::string>(0xbad, "unflatten failed");
        if (!receivedFds().empty()) {
            m.insert<u32>(SYS_FD, u32(receivedFds().front()));
            receivedFds().pop_front();
        }
        return m;
    }

    // Waits for a frame, running the process's loop meanwhile (pump) or
    // just polling the socket (from another thread).
    std::optional<message> recv(int ms = 2000, bool pump = true) {
        Deadline end = after(ms);
        for (;;) {
            if (auto m = tryRecv()) return m;
            if (passed(end)) return std::nullopt;
            if (pump)
                getRunner()->runOnce(5);
            else
                waitReadable(5);
        }
    }
    // Next frame that is not a control message of the codes in skip.
    std::optional<message> recvSkipping(std::initializer_list<u32> skip, int ms = 2000,
                                        bool pump = true) {
        Deadline end = after(ms);
        for (;;) {
            if (passed(end)) return std::nullopt;
            auto m = recv(msLeft(end), pump);
            if (!m) return m;
            bool drop = false;
            if (isCtrl(*m))
                for (u32 c : skip) drop = drop || m->get<u32>(SYS_CTRL) == c;
            if (!drop) return m;
        }
    }
    bool silent(int ms = 50, bool pump = true) {
        auto m = recv(ms, pump);
        if (m) last_ = *m;
        return !m;
    }
    message last_;

    static message ctrl(u32 code) { return ctrlMsg(code); }
};

}  // namespace vo::test
