/*
 * Runs the VRRP state machine of an instance and keeps the members of a group in a common state.
 * After initialState, an instance moves between BACKUP, MASTER and FAIL on advertisements, timers,
 * link changes and group decisions. The become methods set the state first, then adjust timers and
 * the kernel flag, report and run a script through VrrpIo. Each report also reaches the group,
 * which may set the state of its members, so these calls can nest; a member already in the wanted
 * state ends the nesting.
 */
#include "instance.h"

#include <arpa/inet.h>

#include <algorithm>

#include "vo/core/addr.h"

namespace vrrp {

const char* stateName(u32 state) {
    switch (state) {
    case STATE_INIT: return "INIT";
    case STATE_MASTER: return "MASTER";
    case STATE_BACKUP: return "BACKUP";
    case STATE_FAIL: return "FAIL";
    }
    return "?";
}

std::string ip4Text(u32 a) { return vo::IPAddr::fromHost(a).str(); }

std::string ip6Text(const Addr6& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
    return buf;
}

bool isZero(const Addr6& a) {
    return std::all_of(a.begin(), a.end(), [](u8 b) { return b == 0; });
}

namespace {
// The largest interval the 12-bit field of a version-3 advertisement holds.
constexpr u32 kMaxV3Interval = 4095;
}  // namespace

VrrpInstance::VrrpInstance(vo::ThinRunner& runner, VrrpIo& io, u32 ownId, const VrrpConfig& cfg)
    : runner_(runner), io_(io), ownId_(ownId), cfg_(cfg) {}

VrrpInstance::~VrrpInstance() {
    // The timers are bound to this object, so none may remain once it is gone.
    removeAdvertTimer();
    removeMasterDown();
    removeWarningTimer();
}

// In ticks of a centisecond. Version 2 works in whole seconds: 250 becomes 200, and anything below
// 100 becomes 100. Version 3 is capped, so 4096 gives 4095.
u32 VrrpInstance::getAdvertisementInterval() const {
    if (cfg_.version == 2) return cfg_.interval < 100 ? 100 : cfg_.interval / 100 * 100;
    return std::min(cfg_.interval, kMaxV3Interval);
}

// A higher priority gives a shorter wait. For priority 150, version 2 gives (25600 - 15000) >> 8 =
// 41 ticks whatever the interval; version 3 with interval 200 gives (106 * 200) >> 8 = 82. The
// subtraction is unsigned, so a priority above 256 would wrap.
u32 VrrpInstance::getSkewTime() const {
    if (cfg_.version == 2) return (25600 - 100 * cfg_.priority) >> 8;
    return ((256 - cfg_.priority) * std::min(cfg_.interval, kMaxV3Interval)) >> 8;
}

void VrrpInstance::log(const std::string& text) {
    io_.logOut(cfg_.ifName + "-" + kernelName + "-" + parentName + ": " + text);
}
void VrrpInstance::log1(const std::string& text) { io_.logStream(1, cfg_.ifName + text); }
void VrrpInstance::log2(const std::string& text) { io_.logStream(2, cfg_.ifName + " " + text); }

void VrrpInstance::removeAdvertTimer() {
    runner_.removeTimer(vo::bind(this, &VrrpInstance::onAdvertTimer));
    advertTimer_ = 0;
}
void VrrpInstance::removeMasterDown() {
    runner_.removeTimer(vo::bind(this, &VrrpInstance::onMasterDown));
    downTimer_ = 0;
}
void VrrpInstance::removeWarningTimer() {
    runner_.removeTimer(vo::bind(this, &VrrpInstance::clearWarning));
    warnTimer_ = 0;
}

void VrrpInstance::armMasterDown(u32 ticks) {
    // Arming again moves the deadline; without the removal a second timer would run beside the
    // first.
    removeMasterDown();
    downTimer_ = runner_.addTimer(ticks, vo::bind(this, &VrrpInstance::onMasterDown));
}

void VrrpInstance::sendReport() {
    io_.sendReport(*this);
    // The group may change this instance's state before the call returns.
    if (group_) group_->groupMemberChanged(*this);
}

void VrrpInstance::becomeMaster() {
    log("now MASTER");
    state_ = STATE_MASTER;
    // Cleared directly, because clearWarning would send a report of its own.
    warning_.clear();
    removeMasterDown();
    io_.setKernelFlag(*this, true);
    io_.announce(*this);
    // Sends the first advertisement at once and starts the periodic timer.
    onAdvertTimer();
    sendReport();
    io_.runScript(*this, cfg_.onMaster);
}

void VrrpInstance::becomeBackup() {
    log("now BACKUP");
    state_ = STATE_BACKUP;
    removeAdvertTimer();
    io_.setKernelFlag(*this, false);
    armMasterDown();
    sendReport();
    io_.runScript(*this, cfg_.onBackup);
}

void VrrpInstance::becomeFail() {
    log("now FAIL");
    // Must run while the state is still MASTER. Priority 0 announces that the master is leaving,
    // so backups wait only their skew time.
    if (state_ == STATE_MASTER && !isGroupSlave()) io_.sendAdvert(*this, 0);
    state_ = STATE_FAIL;
    removeAdvertTimer();
    removeMasterDown();
    io_.setKernelFlag(*this, false);
    sendReport();
    io_.runScript(*this, cfg_.onFail);
}

void VrrpInstance::onAdvertTimer() {
    advertTimer_ = 0;
    // The timer is not armed again, so a group slave gets here once on becoming master and then
    // stays silent.
    if (isGroupSlave()) {
        log("disable advertisements for group slave");
        return;
    }
    io_.sendAdvert(*this, cfg_.priority);
    // The send may have restarted the instance (the AH counter at its
    // end); the restart chooses the state and its timers anew.
    if (state_ != STATE_MASTER) return;
    advertTimer_ = runner_.addTimer(getAdvertisementInterval(), vo::bind(this, &VrrpInstance::onAdvertTimer));
}

void VrrpInstance::onMasterDown() {
    downTimer_ = 0;
    // A group slave follows its group, and a failed instance must not take over.
    if (isGroupSlave() || state_ == STATE_FAIL) return;
    log1(" now MASTER, master down timer");
    log("entering MASTER, down timer");
    becomeMaster();
}

void VrrpInstance::onAdvert(u32 p, u32 sender4, const Addr6& sender6) {
    clearWarning();
    if (state_ == STATE_MASTER) {
        // Another master is leaving, so this one advertises immediately and starts its interval
        // anew.
        if (p == 0) {
            removeAdvertTimer();
            onAdvertTimer();
            return;
        }
        bool tie;
        if (cfg_.version == 3 && cfg_.v3Family == VRRP_V3_IPV6) {
            tie = primary6 < sender6;
            if (!isZero(sender6) && sender6 != syncSlave6) {
                syncSlave6 = sender6;
                io_.syncPeerChanged(*this);
            }
        } else {
            tie = primary4 < sender4;
            // The sender is learned as sync peer only when no remote address is configured, and
            // the change is passed on only when the address differs.
            if (cfg_.remoteAddress == 0 && sender4 != 0 && sender4 != syncSlave4) {
                syncSlave4 = sender4;
                io_.syncPeerChanged(*this);
            }
        }
        // A slave still learns the sync peer above but takes no part in the election.
        if (isGroupSlave()) return;
        if (cfg_.priority < p || (cfg_.priority == p && tie)) {
            log1(" now BACKUP, got higher priority " + std::to_string(p) + " from " +
                 (isZero(sender6) ? ip4Text(sender4) : ip6Text(sender6)));
            becomeBackup();
        }
    } else if (state_ == STATE_BACKUP) {
        if (p == 0) {
            // The master has resigned. Backups wait by priority, so the one with the highest
            // usually takes over first.
            armMasterDown(getSkewTime());
            return;
        }
        if (cfg_.remoteAddress == 0 && sender4 != 0 && sender4 != syncMaster4) {
            syncMaster4 = sender4;
            io_.syncPeerChanged(*this);
        }
        if (!isZero(sender6) && sender6 != syncMaster6) {
            syncMaster6 = sender6;
            io_.syncPeerChanged(*this);
        }
        // With preemption, a weaker master's advertisements do not restart the timer. At priority
        // 150 hearing 100, it runs out and this instance takes over.
        if (!cfg_.preempt || p >= cfg_.priority) armMasterDown();
    }
}

// Also resumes an instance stopped without shutdown: its kept state is set up again, but no state
// script is run.
void VrrpInstance::initialState() {
    switch (state_) {
    case STATE_INIT:
        if (isGroupSlave()) {
            log1(" waiting for VRRP Group");
            if (group_) group_->groupQueryState(*this);
        } else if (cfg_.priority == 255) {
            log1(" now MASTER");
            becomeMaster();
        } else {
            log1(" now BACKUP");
            becomeBackup();
            // Replaces the timer armed by becomeBackup with one 500 ticks longer, leaving more
            // time to hear an existing master.
            armMasterDown(getMasterDownInterval() + 500);
        }
        break;
    case STATE_MASTER:
        io_.setKernelFlag(*this, true);
        io_.announce(*this);
        onAdvertTimer();
        sendReport();
        break;
    case STATE_BACKUP:
        io_.setKernelFlag(*this, false);
        armMasterDown(getMasterDownInterval() + 500);
        sendReport();
        break;
    case STATE_FAIL:
        sendReport();
        break;
    }
}

void VrrpInstance::setStateByGroup(u32 s) {
    // This check ends the loop from the group to a member's report and back to the group.
    if (s == state_) return;
    switch (s) {
    case STATE_INIT:
        log(" attempt to force INIT state!");
        break;
    case STATE_MASTER:
        log1(" now MASTER (set by VRRP Group)");
        becomeMaster();
        break;
    case STATE_BACKUP:
        log1(" now BACKUP (set by VRRP Group)");
        becomeBackup();
        break;
    case STATE_FAIL:
        log1(" now FAIL (set by VRRP Group)");
        becomeFail();
        break;
    }
}

void VrrpInstance::onLinkChange(bool up) {
    linkUp = up;
    // In a group one lost link fails all members, so the decision is left to the group.
    if (group_) {
        group_->groupMemberChanged(*this);
        return;
    }
    if (!up && state_ != STATE_FAIL) becomeFail();
    else if (up && state_ == STATE_FAIL) becomeBackup();
}

void VrrpInstance::promoteBySync() {
    log1(" now MASTER due to conntrack report");
    io_.defer(*this, [this] { becomeMaster(); });
}

// With shutdown, a master outside a group, or the group's own master, resigns with priority 0, and
// the state returns to INIT. Without it the state is kept for the next initialState.
void VrrpInstance::stop(bool shutdown) {
    if (shutdown && initialised && socketOpen && state_ == STATE_MASTER && !isGroupSlave())
        io_.sendAdvert(*this, 0);
    if (shutdown) state_ = STATE_INIT;
    removeAdvertTimer();
    removeMasterDown();
    removeWarningTimer();
}

void VrrpInstance::setWarning(const std::string& text) {
    removeWarningTimer();
    // Restarted even for a repeated text, so the warning lasts five intervals after its latest
    // occurrence: 500 ticks at interval 100. Only a new text is logged and reported.
    warnTimer_ = runner_.addTimer(5 * getAdvertisementInterval(), vo::bind(this, &VrrpInstance::clearWarning));
    if (text == warning_) return;
    log("WARNING " + text);
    warning_ = text;
    log2(text);
    sendReport();
}

void VrrpInstance::clearWarning() {
    if (warning_.empty()) return;
    warning_.clear();
    sendReport();
}

void VrrpGroup::groupMemberChanged(VrrpInstance& member) {
    u32 g = member.config().groupMaster;
    VrrpInstance* master = nullptr;
    bool anyDown = false;
    for (auto& [id, in] : all_) {
        if (in->config().groupMaster != g) continue;
        // The group's master is the member whose own id equals the group number; without it the
        // states stay as they are.
        if (in->ownId() == g) master = in;
        if (!in->linkUp) anyDown = true;
    }
    if (!master) {
        member.log("VRRP Group " + std::to_string(g) + " has no master!");
        return;
    }
    u32 target = anyDown ? u32(STATE_FAIL) : master->state();
    // All links are up again but the master is still in FAIL, so the group leaves it through
    // BACKUP.
    if (!anyDown && target == STATE_FAIL) target = STATE_BACKUP;
    // Members may change the map's members' states but not the map.
    std::vector<VrrpInstance*> members;
    for (auto& [id, in] : all_)
        if (in->config().groupMaster == g) members.push_back(in);
    for (VrrpInstance* in : members) in->setStateByGroup(target);
}

void VrrpGroup::groupQueryState(VrrpInstance& slave) {
    auto it = all_.find(slave.config().groupMaster);
    // With no master in the map the slave stays in its present state.
    if (it == all_.end()) return;
    VrrpInstance* master = it->second;
    if (master->state() != slave.state()) slave.setStateByGroup(master->state());
}

}  // namespace vrrp
