// The bandwidth-test service: the program's loop with its client tests,
// the server (handler 1), and the start-up that wires them together.
#pragma once

#include <map>
#include <memory>

#include "testhelper.h"
#include "vo/bus/looper.h"
#include "vo/core/allocator.h"

namespace bw {

// Commands of the loop itself (client tests).
constexpr u32 CMD_TEST_STATUS = 1;
constexpr u32 CMD_TEST_START = 2;
constexpr u32 CMD_TEST_STOP = 3;

class TestLooper : public vo::Looper {
public:
    TestLooper();
    ~TestLooper() override;
    vo::message cmdUnknown(const vo::message& req, u32 cmd) override;

    // Drops the client tests nobody asked about for 10 seconds; runs every
    // 1000 ticks once armed.
    void armSweep();
    void sweep();

    std::map<u32, std::unique_ptr<TestHelper>> tests;
    vo::Allocator testIds{1, 100};

private:
    vo::Timer sweepTimer_;
};

// The service (the program without the worker's command line).
int runService();

}  // namespace bw
