// The instances of the service: add, set and remove of VRRP interfaces,
// the kernel names, and the shared resources that exist while at least one
// instance does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configmsg.h"
#include "instance.h"
#include "vo/bus/message.h"

namespace vrrp {

// What exists only while an instance does: the idle time of the bus loop,
// the address mirror subscriptions and the kernel devices.
class VrrpShell {
public:
    virtual ~VrrpShell() = default;
    virtual void setupLeave(u32 ticks) = 0;
    virtual void subscribeMirrors() = 0;
    virtual void cleanupMirrors() = 0;
    // Opens the devices; false with the log line on failure.
    virtual bool openDevices(std::string& line) = 0;
    virtual void closeDevices() = 0;
    // Logs the line and ends the program with `status`.
    virtual void fatal(const std::string& line, int status) = 0;
    virtual void log(const std::string& line) = 0;
};

class VrrpService {
public:
    VrrpService(vo::ThinRunner& runner, VrrpIo& io, VrrpShell& shell);
    ~VrrpService();

    // The add and set work once the parent object is known (empty when the
    // configuration names none).  cmd is CMD_DEV_ADD or CMD_DEV_SET.
    vo::message addSet(u32 cmd, const vo::message& parent, const vo::message& msg);
    vo::message remove(const vo::message& msg);
    // An interface changed: every instance on it as parent hears it.
    vo::message interfaceChanged(const vo::message& note);
    // Stops every master that is not a group slave with a priority-0
    // advertisement (a clean stop on a signal).
    void shutdownAll();
    // Detaches the group from every instance, then stops (without
    // shutdown) and destroys each; the names are freed.
    void destroyAll();

    const InstanceMap& instances() const { return map_; }
    const std::vector<std::string>& names() const { return names_; }
    u32 enabledCount() const { return enabled_; }

private:
    vo::message parentError(const vo::message& parent);
    std::string takeName();
    void removeName(const std::string& n);
    vo::message validateConfig(VrrpInstance& in, const vo::message& msg, const vo::message& parent);

    vo::ThinRunner& runner_;
    VrrpIo& io_;
    VrrpShell& shell_;
    InstanceMap map_;
    std::vector<std::unique_ptr<VrrpInstance>> owned_;
    std::vector<std::string> names_;
    u32 enabled_ = 0;
    VrrpGroup group_;
};

}  // namespace vrrp
