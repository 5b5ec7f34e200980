// vo::policies: the permission bits each command needs.  A request is
// allowed when (SYS_POLICY & bits) == bits.  A message without SYS_POLICY
// counts as all ones (the loader stamps every message of a restricted
// sender).  A command without an entry needs no bits.
#pragma once

#include <map>

#include "vo/bus/message.h"

namespace vo {

class policies {
public:
    // Adds bits to the command's entry.
    void add_policy(u32 cmd, u32 bits) { map_[cmd] |= bits; }
    void set_policy(u32 cmd, u32 bits) { map_[cmd] = bits; }
    // Sets `bits` for every standard configuration-changing command.
    void set_write_policy(u32 bits);
    u32 needed(u32 cmd) const;
    bool is_allowed(const message& req) const;
    bool is_allowed(u32 cmd, u32 policy) const { return (policy & needed(cmd)) == needed(cmd); }
    // Reply to CMD_GETPOLICIES: {1: u32[] commands, 2: u32[] bits}.
    message get_policies(const message& req) const;

private:
    std::map<u32, u32> map_;
};

}  // namespace vo
