// Test harness of the item-manager unit tests: the process's bus loop
// connected, through a real local socket under a temporary sandbox root, to
// a peer played by the test.  The test sends requests as frames, runs the
// loop and the task queue, and reads back replies and notifications as the
// bus library wrote them (the peer is a vo::test::FramePeer).  Undo records
// are captured with the undo sink.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vo/cfg/cfgman.h"
#include "vo/bus/error.h"
#include "vo/bus/looper.h"
#include "vo/core/runner.h"
#include "vo/store/store.h"
#include "vo/core/sys.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/framepeer.h"
#include "vo/testing/tmproot.h"

namespace cfgmantest {

using namespace vo;

using Undo = vo::test::UndoRecord;

// One per process: root, listening socket, the loop's connection.
class Bus {
public:
    static Bus& get() {
        static Bus* b = new Bus();
        return *b;
    }

    // Sends one frame to the loop.
    void send(const message& m) {
        if (!peer_->send(m)) abort();
    }

    // Reads every complete frame available now (control messages dropped).
    void readAvailable() {
        peer_->readAvailable();
        while (auto f = peer_->takeFrame()) {
            EXPECT_TRUE(f->ok);
            frameSizes.push_back(f->size);
            if (vo::test::isCtrl(f->msg)) continue;
            inbox.push_back(std::move(f->msg));
        }
    }

    // Runs loop passes and the task queue until nothing is left to do.
    void settle() {
        for (int i = 0; i < 20; i++) {
            getRunner()->runOnce(0);
            while (CfgMan::runTask()) {
            }
            getRunner()->runOnce(0);
            readAvailable();
        }
    }

    // Runs the loop for about `ms` milliseconds.
    void runFor(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            getRunner()->runOnce(5);
            while (CfgMan::runTask()) {
            }
            readAvailable();
        }
    }

    // Takes the messages received so far.
    std::vector<message> take() {
        readAvailable();
        std::vector<message> v(inbox.begin(), inbox.end());
        inbox.clear();
        return v;
    }

    // The first received reply to request id `rid` (removed from the inbox).
    std::optional<message> takeReply(u32 rid) {
        readAvailable();
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            if (it->get<u32>(SYS_KIND, 0) == KIND_REPLY && it->get<u32>(SYS_REQUEST_ID, 0) == rid) {
                message m = std::move(*it);
                inbox.erase(it);
                return m;
            }
        }
        return std::nullopt;
    }

    // Change notifications received so far (removed from the inbox).
    std::vector<message> takeNotifications() {
        readAvailable();
        std::vector<message> v;
        for (auto it = inbox.begin(); it != inbox.end();) {
            if (it->get<u32>(SYS_COMMAND, 0) == CMD_OBJ_CHANGED) {
                v.push_back(std::move(*it));
                it = inbox.erase(it);
            } else {
                ++it;
            }
        }
        return v;
    }

    const std::string& root() const { return root_; }
    std::deque<message> inbox;
    std::vector<u32> frameSizes;

private:
    Bus() {
        root_ = votest::makeTmpRoot("vocfg-cfgman-");
        if (root_.empty()) abort();
        makeDirs("/ram");
        makeDirs("/vorn/store");
        // Keep descriptor 3 from being one of our sockets: the loop takes a
        // socket there for the loader's connection.
        if (fcntl(3, F_GETFD) < 0) {
            int n = ::open("/dev/null", O_RDONLY);
            if (n >= 0 && n != 3) {
                dup2(n, 3);
                ::close(n);
            }
        }
        std::string sock = sysPath("/ram/vornsock");
        int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
        if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 4) != 0) abort();
        if (!getLooper()->connect()) abort();
        int peer = ::accept(l, nullptr, nullptr);
        if (peer < 0) {
            perror("accept");
            abort();
        }
        peer_ = std::make_unique<vo::test::FramePeer>(peer);
        ::close(l);
        CfgMan::useBeforeSleep = false;
        atexit([] { votest::removeTmpRoot(Bus::get().root_); });
    }

    std::string root_;
    std::unique_ptr<vo::test::FramePeer> peer_;
};

// Base fixture: a fresh store path per test, undo records captured, the
// inbox emptied.
class CfgManTest : public ::testing::Test {
protected:
    void SetUp() override {
        Bus& b = Bus::get();
        b.settle();
        b.inbox.clear();
        b.frameSizes.clear();
        static int n = 0;
        storePath = "/vorn/store/cfgman-" + std::to_string(++n);
        undos.clear();
        setUndoSink([this](const message& req, const message& inv, const std::string& text) {
            undos.push_back({req, inv, text});
        });
    }
    void TearDown() override {
        setUndoSink(nullptr);
        Bus::get().settle();
        Bus::get().inbox.clear();
    }

    Bus& bus() { return Bus::get(); }

    // A request from peer path `from` to handler `hid`.
    message request(u32 hid, u32 cmd, message fields = {}, std::vector<u32> from = {500}) {
        fields.insert_vector<u32>(SYS_TO, {hid});
        fields.insert_vector<u32>(SYS_FROM, from);
        fields.insert<u32>(SYS_KIND, KIND_REQUEST);
        fields.insert<u32>(SYS_REQUEST_ID, ++rid_);
        fields.insert<u32>(SYS_COMMAND, cmd);
        return fields;
    }

    // Sends a request, settles, and returns its reply (an empty message
    // with a test failure when none came).
    message call(u32 hid, u32 cmd, message fields = {}, std::vector<u32> from = {500}) {
        message r = request(hid, cmd, std::move(fields), from);
        bus().send(r);
        bus().settle();
        auto reply = bus().takeReply(r.get<u32>(SYS_REQUEST_ID));
        EXPECT_TRUE(reply.has_value()) << "no reply to command " << std::hex << cmd;
        return reply ? *reply : message();
    }

    // Sends a request and returns its id without waiting.
    u32 post(u32 hid, u32 cmd, message fields = {}, std::vector<u32> from = {500}) {
        message r = request(hid, cmd, std::move(fields), from);
        bus().send(r);
        return r.get<u32>(SYS_REQUEST_ID);
    }

    static u32 errCode(const message& m) {
        u32 c = 0;
        return isError(m, &c) ? c : 0;
    }

    static message fields(std::initializer_list<std::pair<u32, u32>> u32s,
                          std::initializer_list<std::pair<u32, std::string>> strs = {}) {
        message m;
        for (auto& [k, v] : u32s) m.insert<u32>(k, v);
        for (auto& [k, v] : strs) m.insert<std::string>(k, v);
        return m;
    }

    std::string storePath;
    std::vector<Undo> undos;

private:
    u32 rid_ = 1000;
};

// With an item manager `cm`, made after the base fixture's set-up and
// destroyed before its tear-down.  Fixtures give it fields and handlers.
class ManagerFixture : public CfgManTest {
protected:
    void SetUp() override {
        CfgManTest::SetUp();
        cm = std::make_unique<CfgMan>();
    }
    void TearDown() override {
        cm.reset();
        CfgManTest::TearDown();
    }

    std::unique_ptr<CfgMan> cm;
};

}  // namespace cfgmantest
