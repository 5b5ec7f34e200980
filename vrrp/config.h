// The configuration of one VRRP instance, with the stored defaults.
#pragma once

#include <string>

#include "vo/core/types.h"

namespace vrrp {

using vo::u8;
using vo::u32;

enum : u32 { VRRP_V3_IPV4 = 1, VRRP_V3_IPV6 = 2 };

struct VrrpConfig {
    bool disabled = false;
    u32 arpMode = 1;
    u32 mtu = 1500;          // key 0x10064, kept and reported only
    bool flag1000d = false;  // key 0x1000d, flag 0x100 in the report
    std::string ifName;      // read only; the name in log lines
    u32 parent = 0;
    u32 version = 3;
    u32 v3Family = VRRP_V3_IPV4;
    u32 vrid = 1;
    u32 priority = 100;
    u32 interval = 100;  // centiseconds
    bool preempt = true;
    u32 auth = 0;
    std::string password;
    std::string onBackup, onMaster, onFail;
    bool sync = false;
    u32 remoteAddress = 0;  // be32 as received
    u32 groupMaster = 0;

    // 1 IPv4, 2 IPv6, 0 for an unknown version.
    u32 family() const {
        if (version == 2) return VRRP_V3_IPV4;
        if (version == 3) return v3Family;
        return 0;
    }
    bool operator==(const VrrpConfig&) const = default;
};

}  // namespace vrrp
