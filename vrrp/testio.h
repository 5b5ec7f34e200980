// Test support: an instance's outside calls that do nothing.  Included by
// tests only.
#pragma once

#include <string>

#include "instance.h"

namespace vrrp::testing {

struct NullIo : VrrpIo {
    void logOut(const std::string&) override {}
    void logStream(int, const std::string&) override {}
    void sendAdvert(VrrpInstance&, u32) override {}
    void announce(VrrpInstance&) override {}
    void setKernelFlag(VrrpInstance&, bool) override {}
    void sendReport(VrrpInstance&) override {}
    void runScript(VrrpInstance&, const std::string&) override {}
    void syncPeerChanged(VrrpInstance&) override {}
    void defer(VrrpInstance&, vo::function<void()>) override {}
};

}  // namespace vrrp::testing
