// One VRRP virtual router on one parent interface: its state machine,
// its three timers and the group that makes several instances follow one
// master instance.
//
// Times are ticks of 10 ms (centiseconds).  Everything an instance does
// outside itself (packets, the kernel interface, reports, scripts, the
// connection-tracking role, log lines) goes through VrrpIo, so the state
// machine runs unchanged against a recording implementation.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "vo/bus/message.h"
#include "vo/core/function.h"
#include "vo/core/runner.h"
#include "vo/core/types.h"

namespace vrrp {

enum VrrpState : u32 { STATE_INIT = 0, STATE_MASTER = 1, STATE_BACKUP = 2, STATE_FAIL = 3 };
const char* stateName(u32 state);

using Addr6 = std::array<u8, 16>;

class VrrpInstance;

// The instance's calls into packets, the kernel, reports, scripts and logs.
class VrrpIo {
public:
    virtual ~VrrpIo() = default;
    // A line for standard output, the instance prefix already in front.
    virtual void logOut(const std::string& line) = 0;
    // A line of the service's log stream at `level` (1 or 2).
    virtual void logStream(int level, const std::string& line) = 0;
    virtual void sendAdvert(VrrpInstance& in, u32 priority) = 0;
    virtual void announce(VrrpInstance& in) = 0;
    // Kernel interface flag 1 (the virtual interface answers).
    virtual void setKernelFlag(VrrpInstance& in, bool on) = 0;
    virtual void sendReport(VrrpInstance& in) = 0;
    virtual void runScript(VrrpInstance& in, const std::string& script) = 0;
    // The learned synchronisation peer changed.
    virtual void syncPeerChanged(VrrpInstance& in) = 0;
    // Runs fn on a later pass of the loop, never inside the caller.
    virtual void defer(VrrpInstance& in, vo::function<void()> fn) = 0;
    // The kernel binding, addresses and sync role of an instance.
    virtual void startInstance(VrrpInstance& in) {}
    virtual void stopInstance(VrrpInstance& in, bool shutdown) {}
    virtual void parentChanged(VrrpInstance& in, const vo::message& parent) {}
    virtual void updateAddrs(VrrpInstance& in) {}
    virtual void startConntrackRole(VrrpInstance& in) {}
    // The instance report sent to the interface manager.
    virtual vo::message report(VrrpInstance& in) { return vo::message(); }
    // The instance is about to be destroyed: drop what refers to it.
    virtual void forget(VrrpInstance& in) {}
};

class VrrpGroup;

class VrrpInstance {
public:
    VrrpInstance(vo::ThinRunner& runner, VrrpIo& io, u32 ownId, const VrrpConfig& cfg);
    ~VrrpInstance();
    VrrpInstance(const VrrpInstance&) = delete;
    VrrpInstance& operator=(const VrrpInstance&) = delete;

    // ---- times (ticks) ----
    u32 getAdvertisementInterval() const;
    u32 getSkewTime() const;
    u32 getMasterDownInterval() const { return 3 * getAdvertisementInterval() + getSkewTime(); }

    // ---- transitions ----
    void becomeMaster();
    void becomeBackup();
    void becomeFail();
    void onAdvertTimer();
    void onMasterDown();
    void onAdvert(u32 priority, u32 sender4, const Addr6& sender6);
    void initialState();
    void setStateByGroup(u32 state);
    // The parent's link went up or down.
    void onLinkChange(bool up);
    // The synchronisation slave heard a backup of lower priority.
    void promoteBySync();
    // The state part of stopping: timers removed, a priority-0
    // advertisement from a running master, INIT with shutdown.
    void stop(bool shutdown);

    void setWarning(const std::string& text);
    void clearWarning();
    void sendReport();

    void armMasterDown() { armMasterDown(getMasterDownInterval()); }
    void armMasterDown(u32 ticks);

    // ---- fields ----
    bool isGroupSlave() const { return cfg_.groupMaster != 0 && cfg_.groupMaster != ownId_; }
    u32 state() const { return state_; }
    u32 ownId() const { return ownId_; }
    const VrrpConfig& config() const { return cfg_; }
    void setConfig(const VrrpConfig& c) { cfg_ = c; }
    const std::string& warning() const { return warning_; }
    void attachGroup(VrrpGroup* g) { group_ = g; }
    VrrpGroup* group() const { return group_; }

    bool initialised = false;
    bool socketOpen = false;
    std::string kernelName;
    bool valid = false;
    bool linkUp = false;
    std::string parentName;   // kernel name
    std::string parentLabel;  // IF_NAME, for log lines
    u32 primary4 = 0;  // host order
    u32 netmask = 0;
    Addr6 primary6{};
    std::array<u8, 6> virtualMac{};
    std::array<u8, 16> authKey{};
    u32 syncMaster4 = 0, syncSlave4 = 0;
    Addr6 syncMaster6{}, syncSlave6{};
    // The kernel binding (VrrpBinding): the VRRP interface's index while it
    // is registered, the parent's index, the start report awaiting its
    // reply, the receive socket and the virtual addresses (sorted; IPv4 in
    // host order).
    int ifindex = -1;
    int parentIndex = -1;
    u32 pendingPost = 0;
    int recvFd = -1;
    std::vector<u32> vaddrs4;
    std::vector<Addr6> vaddrs6;
    // AH: the own sequence counter, and the last number accepted from each
    // sender (by SPI); both start again when the receive socket opens.
    u32 ahSeq = 0;
    std::map<u32, u32> ahSeen;

    // Empties the warning without a report (a stop reports once itself).
    void resetWarning() { warning_.clear(); }

    // Pending timers (for tests and the report).
    bool advertTimerPending() const { return advertTimer_ != 0 && runner_.hasTimer(advertTimer_); }
    bool masterDownPending() const { return downTimer_ != 0 && runner_.hasTimer(downTimer_); }

    // A standard-output line with the instance prefix.
    void log(const std::string& text);

private:
    void log1(const std::string& text);
    void log2(const std::string& text);
    void removeAdvertTimer();
    void removeMasterDown();
    void removeWarningTimer();

    vo::ThinRunner& runner_;
    VrrpIo& io_;
    u32 ownId_;
    VrrpConfig cfg_;
    u32 state_ = STATE_INIT;
    std::string warning_;
    VrrpGroup* group_ = nullptr;
    vo::TimerHandle advertTimer_ = 0, downTimer_ = 0, warnTimer_ = 0;
};

// The instances in object-id order.
using InstanceMap = std::map<u32, VrrpInstance*>;

// Makes the members of a VRRP Group follow the group master's state.
class VrrpGroup {
public:
    explicit VrrpGroup(const InstanceMap& all, VrrpIo& io) : all_(all), io_(io) {}
    // After every report of a member and every change of a parent's link.
    void groupMemberChanged(VrrpInstance& member);
    // A slave that has just started takes its master's state.
    void groupQueryState(VrrpInstance& slave);

private:
    const InstanceMap& all_;
    VrrpIo& io_;
};

std::string ip4Text(u32 hostOrder);
std::string ip6Text(const Addr6& a);
// The unspecified address (all zero).
bool isZero(const Addr6& a);

}  // namespace vrrp
