// The program's bus side: handler 1 with the interface manager's
// commands, the two address mirrors (handlers 100 and 101), the start-up
// read of the VRRP interfaces that exist, and the kernel device and frame
// socket, open exactly while an instance exists.
//
// Commands (SYS_COMMAND, or a notification's command), each needing policy
// bit 0x80 (a peer that may change the configuration; the state scripts of
// an instance are run under the service's own rights):
//   CMD_DEV_ADD 0x10008, CMD_DEV_SET 0x10009  fetch the parent (CMD_GETOBJ
//       at [20,0], 6000 ticks) when VRRP_PARENT is set, then add or set;
//       the result (the instance report, an empty message for an unchanged
//       set, or the error) is the reply, or goes to [20,0] with command 4
//       when the message carries no SYS_COMMAND (the start-up read)
//   CMD_DEV_REMOVE 0x10007                    stops and removes
//   NOTIFY_INTERFACE_CHANGE 0x10004           the instances on that parent
#pragma once

#include <memory>

#include "addrs.h"
#include "binding.h"
#include "service.h"
#include "vo/bus/handler.h"
#include "vo/bus/looper.h"
#include "vo/device/kdev.h"

namespace vrrp {

constexpr u32 H_VRRP = 1, H_ADDR4 = 100, H_ADDR6 = 101;
constexpr u32 IM_CMD_GETALL_TYPE = 6;  // the interface manager's get-all by IF_TYPE

class VrrpHandler : public vo::Handler, public VrrpShell {
public:
    VrrpHandler(vo::Looper& loop, Addr4Mirror& m4, Addr6Mirror& m6);
    ~VrrpHandler() override;

    vo::message handleCmd(const vo::message& req, u32 cmd) override;
    vo::message cmdUnknown(const vo::message& req, u32 cmd) override;

    // The start: subscribes to the interface manager's interface changes,
    // then adds every VRRP interface it has.
    void start();
    // Add or set: the parent is fetched first (when named).
    void devCommand(const vo::message& msg);
    // Stops every master with shutdown (a signal), then cleans up.
    void shutdown();
    // Detaches and destroys every instance, closes the devices.
    void cleanup();

    VrrpService& service() { return *service_; }
    VrrpBinding& binding() { return *binding_; }

    // ---- VrrpShell ----
    void setupLeave(u32 ticks) override;
    void subscribeMirrors() override;
    void cleanupMirrors() override;
    bool openDevices(std::string& line) override;
    void closeDevices() override;
    void fatal(const std::string& line, int status) override;
    void log(const std::string& line) override;

private:
    void devAddSet(const vo::message& parent, const vo::message& msg);

    vo::Looper& loop_;
    Addr4Mirror& m4_;
    Addr6Mirror& m6_;
    std::unique_ptr<VrrpBinding> binding_;
    std::unique_ptr<VrrpService> service_;
    std::unique_ptr<vo::KernelDevice> dev_, frames_;
};

// The program's loop with its three handlers.
class VrrpLooper : public vo::Looper {
public:
    VrrpLooper();
    ~VrrpLooper() override;
    // Registers the handlers and reads the existing interfaces.
    void setup();
    // Mirror cleanup, then the handler's (idempotent).
    void looperCleanup();
    VrrpHandler& handler() { return handler_; }
    Addr4Mirror& addr4() { return addr4_; }
    Addr6Mirror& addr6() { return addr6_; }

private:
    Addr4Mirror addr4_;
    Addr6Mirror addr6_;
    VrrpHandler handler_;
};

}  // namespace vrrp
