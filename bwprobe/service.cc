/*
 * Sets up and runs the service's loop, with the bandwidth server as one handler and the client
 * tests held by the loop itself. A repeating sweep drops client tests whose status has not been
 * polled lately, and child exits are passed on to the server. Server and loop are deleted once the
 * loop returns.
 */
#include "service.h"

#include <signal.h>

#include "server.h"
#include "vo/bus/error.h"
#include "vo/core/clock.h"
#include "vo/device/device.h"

namespace bw {

namespace {
constexpr u32 SWEEP_TICKS = 1000;
constexpr u32 UNPOLLED_SECONDS = 10;
}  // namespace

TestLooper::TestLooper() {
    policies_.set_policy(CMD_TEST_STATUS, 0x40);
    policies_.set_policy(CMD_TEST_START, 0x200);
    policies_.set_policy(CMD_TEST_STOP, 0x200);
}

TestLooper::~TestLooper() { tests.clear(); }

vo::message TestLooper::cmdUnknown(const vo::message& req, u32 cmd) {
    return vo::errorMsg(vo::ERR_NOT_SUPPORTED, "");
}

void TestLooper::armSweep() {
    sweepTimer_ = vo::Timer(SWEEP_TICKS, [this] {
        sweep();
        armSweep();
    });
}

void TestLooper::sweep() {
    u32 now = vo::getUptime();
    for (auto it = tests.begin(); it != tests.end();) {
        // The comparison is strict: a test last polled 10 seconds ago stays, one at 11 goes.
        if (now - it->second->lastPoll() > UNPOLLED_SECONDS) {
            say("timeouted test with id: " + std::to_string(it->first));
            // The id is given back first, because erasing the entry destroys the key along with
            // the helper, whose destructor kills its workers.
            testIds.free(it->first);
            it = tests.erase(it);
        } else {
            ++it;
        }
    }
}

int runService() {
    // A worker that is gone must not take the service with it.
    signal(SIGPIPE, SIG_IGN);
    vo::insmod("misc/bwprobe.ko", "");
    auto* loop = new TestLooper;
    loop->armSweep();
    auto* server = new BandwidthServer;
    vo::getRunner()->addSighandler(SIGCHLD, true, [server](int) { server->onChildExit(); });
    server->load();
    loop->addHandler(1, server);
    loop->run();
    loop->removeHandler(1);
    delete server;
    delete loop;
    return 0;
}

}  // namespace bw
