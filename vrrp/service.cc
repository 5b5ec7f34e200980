/*
 * Carries out add, set and remove requests for VRRP instances and keeps the resources they share.
 * `addSet` passes each new configuration through `validateConfig`, which changes the instance only
 * if the check succeeds. `map_` finds instances by id through plain pointers while `owned_` owns
 * them, so the two must change together. `enabled_` counts the added instances: the first add
 * subscribes and opens the devices, the last remove undoes both.
 */
#include "service.h"

#include <algorithm>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"

namespace vrrp {

using vo::message;

VrrpService::VrrpService(vo::ThinRunner& runner, VrrpIo& io, VrrpShell& shell)
    : runner_(runner), io_(io), shell_(shell), group_(map_, io) {}

// Detaches and frees the instances while `group_` still exists: as the last member declared, it
// would be destroyed before `map_` and `owned_`.
VrrpService::~VrrpService() {
    for (auto& [id, in] : map_) {
        in->attachGroup(nullptr);
        io_.forget(*in);
    }
    map_.clear();
    owned_.clear();
}

// Returns the lowest free name and reserves it: with vrrp0 and vrrp2 taken, the result is vrrp1.
// The caller must give it back with `removeName` if the add is refused.
std::string VrrpService::takeName() {
    for (u32 i = 0;; i++) {
        std::string n = "vrrp" + std::to_string(i);
        if (std::find(names_.begin(), names_.end(), n) == names_.end()) {
            names_.push_back(n);
            return n;
        }
    }
}

void VrrpService::removeName(const std::string& n) {
    auto it = std::find(names_.begin(), names_.end(), n);
    if (it != names_.end()) names_.erase(it);
}

// Merges the message into a copy of the configuration and checks that, so a refusal leaves the
// instance as it was. An empty result means success. The key and the virtual MAC depend on the
// configuration and are derived again with each change.
message VrrpService::validateConfig(VrrpInstance& in, const message& msg, const message& parent) {
    VrrpConfig work = in.config();
    loadConfig(work, msg);
    message err = checkConfig(work, in.ownId(), map_, parent);
    if (!err.empty()) return err;
    in.setConfig(work);
    in.authKey = authKey(work);
    in.virtualMac = virtualMac(work);
    // Only a grouped instance follows the group; the others follow their
    // own parent's link.
    in.attachGroup(work.groupMaster != 0 ? &group_ : nullptr);
    io_.startConntrackRole(in);
    if (!parent.empty()) io_.parentChanged(in, parent);
    return message();
}

// A failed fetch of the parent (an error or the time-out reply) is the
// result of the add or set: nothing changes.
message VrrpService::parentError(const message& parent) {
    shell_.log("error " + vo::getError(parent));
    return parent;
}

message VrrpService::addSet(u32 cmd, const message& parent, const message& msg) {
    u32 id = msg.get<u32>(vo::OBJ_ID);
    std::string name = msg.get<std::string>(IF_NAME);
    if (cmd == CMD_DEV_SET) {
        shell_.log("dev set " + std::to_string(id) + " " + name);
        if (vo::isError(parent)) return parentError(parent);
        auto it = map_.find(id);
        if (it == map_.end()) return vo::errorMsg(vo::ERR_NO_OBJECT);
        VrrpInstance& in = *it->second;
        VrrpConfig changed = in.config();
        loadConfig(changed, msg);
        // Both sides are compared in their message form, so a set that merely spells out a value
        // already in force, such as the default priority 100, restarts nothing.
        if (configMessage(changed).fields() == configMessage(in.config()).fields()) return message();
        message err = validateConfig(in, msg, parent);
        if (!err.empty()) return err;
        // Reached only once the new configuration has been accepted; a refused set never
        // interrupts a running instance.
        in.stop(true);
        io_.stopInstance(in, true);
        io_.startInstance(in);
        return io_.report(in);
    }
    shell_.log("dev add " + std::to_string(id) + " " + name);
    if (vo::isError(parent)) return parentError(parent);
    if (map_.count(id)) return vo::errorMsg(vo::ERR_EXISTS);
    std::string kname = takeName();
    auto in = std::make_unique<VrrpInstance>(runner_, io_, id, VrrpConfig());
    in->kernelName = kname;
    message err = validateConfig(*in, msg, parent);
    if (!err.empty()) {
        shell_.log("error " + vo::getError(err));
        removeName(kname);
        return err;
    }
    // The count still excludes this instance, so zero means it is the first.
    if (enabled_ == 0) {
        shell_.setupLeave(0);
        shell_.log("subscribe");
        shell_.subscribeMirrors();
        std::string line;
        if (!shell_.openDevices(line)) {
            shell_.fatal(line, 1);
            // Matters only with a shell whose `fatal` returns, as a test's may.
            return vo::failedMsg(line);
        }
    }
    enabled_++;
    io_.updateAddrs(*in);
    // Taken before the move below empties `in`; the object itself stays at the same address, so
    // this reference and the pointer in `map_` remain valid.
    VrrpInstance& ref = *in;
    map_[id] = in.get();
    owned_.push_back(std::move(in));
    return io_.report(ref);
}

message VrrpService::remove(const message& msg) {
    u32 id = msg.get<u32>(vo::OBJ_ID);
    shell_.log("dev remove " + std::to_string(id) + " " + msg.get<std::string>(IF_NAME));
    auto it = map_.find(id);
    if (it == map_.end()) return vo::errorMsg(vo::ERR_NO_OBJECT);
    VrrpInstance& in = *it->second;
    in.stop(true);
    io_.stopInstance(in, true);
    removeName(in.kernelName);
    if (enabled_ == 0) {
        shell_.log("BUG: enabled count sub zero");
    } else if (--enabled_ == 0) {
        shell_.log("cleanup, unsubscribe");
        shell_.cleanupMirrors();
        shell_.setupLeave(1000);
        shell_.closeDevices();
    }
    in.attachGroup(nullptr);
    io_.forget(in);
    map_.erase(it);
    // Destroys the instance, so it comes last: `in` refers to it up to here.
    owned_.erase(std::find_if(owned_.begin(), owned_.end(), [&](auto& p) { return p.get() == &in; }));
    return message();
}

message VrrpService::interfaceChanged(const message& note) {
    u32 id = note.get<u32>(vo::OBJ_ID);
    for (auto& [oid, in] : map_)
        if (in->config().parent == id) io_.parentChanged(*in, note);
    return message();
}

// The instances stay registered, and their names and the devices are kept.
void VrrpService::shutdownAll() {
    for (auto& [id, in] : map_) {
        in->stop(true);
        io_.stopInstance(*in, true);
    }
}

}  // namespace vrrp

namespace vrrp {

void VrrpService::destroyAll() {
    // A separate pass, so that no instance stopped below can reach another through the group.
    for (auto& [id, in] : map_) in->attachGroup(nullptr);
    for (auto& [id, in] : map_) {
        in->stop(false);
        io_.stopInstance(*in, false);
        io_.forget(*in);
    }
    map_.clear();
    owned_.clear();
    names_.clear();
    enabled_ = 0;
}

}  // namespace vrrp
