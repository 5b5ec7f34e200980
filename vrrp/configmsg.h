// The configuration as a bus message, and the checks a new or changed
// configuration must pass.
#pragma once

#include "config.h"
#include "instance.h"
#include "vo/bus/message.h"

namespace vrrp {

// Configuration keys.
enum : u32 {
    VRRP_PARENT = 2,
    VRRP_VRID = 3,
    VRRP_PRIORITY = 4,
    VRRP_INTERVAL = 5,
    VRRP_PREEMPT = 7,
    VRRP_AUTH = 8,
    VRRP_PASSWORD = 9,
    VRRP_ON_BACKUP = 12,
    VRRP_ON_MASTER = 13,
    VRRP_VERSION = 14,
    VRRP_V3_FAMILY = 15,
    VRRP_SYNC = 16,
    VRRP_REMOTE_ADDRESS = 17,
    VRRP_GROUP_MASTER = 18,
    VRRP_ON_FAIL = 19,
    VRRP_ARP_MODE = 1002,
    KEY_MTU = 0x10064,
    KEY_REPORT_FLAG = 0x1000d,
    IF_TYPE = 0x10001,
    IF_NAME = 0x10006,
    IF_CONFIG = 0x10008,
    IF_TYPE_VRRP = 3,
    CMD_DEV_REMOVE = 0x10007,
    CMD_DEV_ADD = 0x10008,
    CMD_DEV_SET = 0x10009,
    NOTIFY_INTERFACE_CHANGE = 0x10004,
};

// Loads the message's fields into c; a missing key leaves its field.
void loadConfig(VrrpConfig& c, const vo::message& m);
// The configuration message (every key but IF_NAME).
vo::message configMessage(const VrrpConfig& c);

// The add message of an object of the start-up read: its nested
// IF_CONFIG with OBJ_ID and IF_NAME; an old-format configuration (no
// version) becomes version 2 with the interval in centiseconds, and
// `converted` says so.
vo::message startupAddMessage(const vo::message& obj, bool& converted);

// Checks `work` (the instance's configuration with the request loaded)
// against the other instances and the parent object: an empty message, or
// the error of the first failed check.
vo::message checkConfig(const VrrpConfig& work, u32 ownId, const InstanceMap& all,
                        const vo::message& parent);

// 00:00:5e:00:<family>:<low byte of the VRID>.
std::array<u8, 6> virtualMac(const VrrpConfig& c);
// The password's first 16 bytes, zero-padded.
std::array<u8, 16> authKey(const VrrpConfig& c);

}  // namespace vrrp
