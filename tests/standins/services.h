// Commands and keys of the outside services that the stand-ins play.
// They belong to those services, not to the bus: the same name means
// different values at different services (the user service's CMD_GENCHAL
// is 4, the version origin's 1), so each constant names its service.  The
// Python tests get them under the same names.
#pragma once

#include "vo/core/types.h"

namespace standin {

using vo::u32;

// ---- system service [24]
constexpr u32 SYSTEM_CMD_REBOOT = 5;          // on [24]; no fields
constexpr u32 SYSTEM_H_EVENTS = 0;            // [24,0] date, re-check notification 0x60001
constexpr u32 SYSTEM_H_IDENTITY = 1;          // [24,1] key 12 the identity text
constexpr u32 SYSTEM_H_RESOURCES = 2;         // [24,2] resources (CMD_GET), processors (get-all)
constexpr u32 SYSTEM_H_PACKAGES = 23;         // [24,23] installed packages
constexpr u32 SYSTEM_KEY_UPTIME = 1;          // u32 seconds
constexpr u32 SYSTEM_KEY_MEMORY = 2;          // u32 KiB
constexpr u32 SYSTEM_KEY_FREE_MEMORY = 3;     // u32 KiB
constexpr u32 SYSTEM_KEY_CPU_LOAD = 6;        // u32 percent
constexpr u32 SYSTEM_KEY_DISK = 10;           // u32 KiB
constexpr u32 SYSTEM_KEY_FREE_DISK = 11;      // u32 KiB
constexpr u32 SYSTEM_KEY_IDENTITY = 12;       // string ([24,1])
constexpr u32 SYSTEM_KEY_PACKAGE_NAME = 1;    // string ([24,23] objects)
constexpr u32 SYSTEM_KEY_PACKAGE_VERSION = 5; // u32 ([24,23] objects)

// ---- interface manager [20]; interface list at [20,0]
constexpr u32 IF_H_LIST = 0;
constexpr u32 IF_TYPE = 0x10001;          // u32 interface kind
constexpr u32 IF_FLAGS = 0x10003;         // u32 status bits (IF_FLAG_*)
constexpr u32 IF_INDEX = 0x10004;         // u32 kernel interface index
constexpr u32 IF_KERNEL_NAME = 0x10005;   // string
constexpr u32 IF_NAME = 0x10006;          // string, the configured name
constexpr u32 IF_RUNNING = 0x1000e;       // bool
constexpr u32 IF_MTU = 0x10069;           // u32
constexpr u32 IF_HWADDR = 1001;           // raw
constexpr u32 IF_RX_DROPS = 0x100f8;      // u32
constexpr u32 IF_TX_DROPS = 0x100f9;      // u32
constexpr u32 IF_RX_ERRORS = 0x100fa;     // u32
constexpr u32 IF_TX_ERRORS = 0x100fb;     // u32
constexpr u32 IF_RX_BYTES = 0x100fc;      // u64
constexpr u32 IF_TX_BYTES = 0x100fd;      // u64
constexpr u32 IF_RX_PACKETS = 0x100fe;    // u64
constexpr u32 IF_TX_PACKETS = 0x100ff;    // u64
constexpr u32 IF_FLAG_PRESENT = 0x1;      // the kernel knows the interface
constexpr u32 IF_FLAG_VALID = 0x40;
constexpr u32 IF_FLAG_LINK = 0x100;       // link up
constexpr u32 IF_KIND_OTHER = 0;
constexpr u32 IF_KIND_ETHER = 1;
constexpr u32 IF_KIND_BRIDGE = 12;
constexpr u32 IF_KIND_VLAN = 30;
// Get-all of [20,0] over the objects of one IF_TYPE (the request's).
constexpr u32 IF_CMD_GETALL_TYPE = 6;
// Notification of [20,0]: OBJ_ID, IF_FLAGS, OBJ_DISABLED, IF_RUNNING.
constexpr u32 NOTIFY_INTERFACE_CHANGE = 0x10004;

// ---- script runner [48]
constexpr u32 SCRIPTS_CMD_RUN = 1;        // on [48] (OBJ_ID) or [48,2] (key 101)
constexpr u32 SCRIPTS_H_RUN = 2;
constexpr u32 SCRIPTS_H_NOTE = 5;         // key 501 string
constexpr u32 SCRIPTS_H_LIST = 101;       // objects: key 102 name
constexpr u32 SCRIPTS_KEY_OUTPUT = 1;     // string, answer of a run on [48]
constexpr u32 SCRIPTS_KEY_TEXT = 101;     // string, script text of [48,2]

// ---- device information [65]: CMD_GET on [65]
constexpr u32 DEVINFO_KEY_IDENTITY = 1;   // string
constexpr u32 DEVINFO_KEY_SEED = 5;       // u32

// ---- user service [13,4]
constexpr u32 USER_H_AUTH = 4;
constexpr u32 USER_CMD_LOGIN = 1;         // 1 user, 9 challenge, 10 response
constexpr u32 USER_CMD_GENCHAL = 4;       // answer: 9 challenge
constexpr u32 USER_CMD_GENRESP = 5;       // 3 password, 9 challenge; answer: 10 response
constexpr u32 USER_KEY_NAME = 1;          // string
constexpr u32 USER_KEY_PASSWORD = 3;      // string
constexpr u32 USER_KEY_CHALLENGE = 9;     // raw
constexpr u32 USER_KEY_RESPONSE = 10;     // raw, HMAC-SHA-256 of the challenge under the password
constexpr u32 USER_CHALLENGE_BYTES = 16;

// ---- session proxy [2]; [2, session, ...] reaches the other router
constexpr u32 GATEKEEP_CMD_INITIATE_SESSION = 1001;
constexpr u32 GATEKEEP_CMD_TERMINATE_SESSION = 1002;
constexpr u32 GATEKEEP_KEY_ADDRESS = 2;    // be32 (host-order number of the IPv4 address)
constexpr u32 GATEKEEP_KEY_PORT = 3;       // u32
constexpr u32 GATEKEEP_KEY_LOGGED_IN = 6;  // bool, in the answer
constexpr u32 GATEKEEP_KEY_USER = 7;       // string
constexpr u32 GATEKEEP_KEY_PASSWORD = 8;   // string
constexpr u32 GATEKEEP_FIRST_SESSION = 100;

}  // namespace standin
