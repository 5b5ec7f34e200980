/*
 * Maps commands to the policy bits they require, checks requests against that map and exports it
 * as a message.
 */
#include "vo/bus/policies.h"

#include "vo/bus/ids.h"

namespace vo {

void policies::set_write_policy(u32 bits) {
    // Assignment replaces any bits these commands had before.
    for (u32 cmd : {CMD_SET, CMD_SETOBJ, CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ}) map_[cmd] = bits;
}

u32 policies::needed(u32 cmd) const {
    auto it = map_.find(cmd);
    return it == map_.end() ? 0 : it->second;
}

bool policies::is_allowed(const message& req) const {
    u32 cmd = req.get<u32>(SYS_COMMAND, CMD_NONE);
    u32 policy = req.get<u32>(SYS_POLICY, POLICY_ALL);
    return is_allowed(cmd, policy);
}

message policies::get_policies(const message& /*req*/) const {
    message r;
    // The two vectors run in parallel: index i in both describes one command.
    auto& cmds = r.vec<u32>(1);
    auto& bits = r.vec<u32>(2);
    for (const auto& [cmd, b] : map_) {
        cmds.push_back(cmd);
        bits.push_back(b);
    }
    return r;
}

}  // namespace vo
