// Every constant shared across the system: system keys, standard commands,
// object keys, error codes, control codes and program ids.  Keys are bare
// keys; combine them with vo::u32_id() and friends for typed ids.
#pragma once

#include "vo/core/types.h"

namespace vo {

// ---- system keys (0xff00xx) ----
constexpr u32 SYS_TO = 0xff0001;            // u32 array: destination path
constexpr u32 SYS_FROM = 0xff0002;          // u32 array: sender path
constexpr u32 SYS_KIND = 0xff0003;          // u32: 1 request, 2 reply
constexpr u32 SYS_RESULT = 0xff0004;        // u32: 2 error
constexpr u32 SYS_WANTREPLY = 0xff0005;     // bool
constexpr u32 SYS_REQUEST_ID = 0xff0006;    // u32
constexpr u32 SYS_COMMAND = 0xff0007;       // u32; absent = CMD_NONE
constexpr u32 SYS_ERROR_CODE = 0xff0008;    // u32
constexpr u32 SYS_ERROR_TEXT = 0xff0009;    // string
constexpr u32 SYS_USER = 0xff000a;          // string
constexpr u32 SYS_POLICY = 0xff000b;        // u32
constexpr u32 SYS_CTRL = 0xff000d;          // u32 control code
constexpr u32 SYS_CTRL_ARG = 0xff000f;      // u32
constexpr u32 SYS_USERID = 0xff0010;        // u32
constexpr u32 SYS_SUBSCRIBE_CMD = 0xff0011; // u32: notification a subscription asks for
constexpr u32 SYS_UNSET = 0xff0014;         // u32 array of typed ids removed by a delta
constexpr u32 SYS_FD = 0xff0015;            // u32: descriptor passed beside the frame
constexpr u32 SYS_CRASHED = 0xff0016;       // u32: 1 when killed by a signal other than SIGTERM

constexpr u32 KIND_REQUEST = 1;
constexpr u32 KIND_REPLY = 2;
constexpr u32 RESULT_ERROR = 2;

// ---- standard commands ----
constexpr u32 CMD_NONE = 0xfe0000;
constexpr u32 CMD_GETPOLICIES = 0xfe0001;
constexpr u32 CMD_GETOBJ = 0xfe0002;
constexpr u32 CMD_SETOBJ = 0xfe0003;
constexpr u32 CMD_GETALL = 0xfe0004;
constexpr u32 CMD_ADDOBJ = 0xfe0005;
constexpr u32 CMD_REMOVEOBJ = 0xfe0006;
constexpr u32 CMD_MOVEOBJ = 0xfe0007;
constexpr u32 CMD_GET = 0xfe000d;
constexpr u32 CMD_SET = 0xfe000e;
constexpr u32 CMD_DISCONNECTED = 0xfe0014;
constexpr u32 CMD_GETCOUNT = 0xfe0015;
constexpr u32 CMD_STOPGETALL = 0xfe0018;

// Commands of the bus library's own services (a range no daemon uses).
constexpr u32 CMD_SUBSCRIBE = 0xfe0101;    // {SYS_SUBSCRIBE_CMD, OBJ_FLAGS, filter fields}
constexpr u32 CMD_UNSUBSCRIBE = 0xfe0102;  // same fields as the subscription
constexpr u32 CMD_OBJ_CHANGED = 0xfe0103;  // change notification: {OBJ_ID, fields} or {OBJ_ID, OBJ_GONE 1}
constexpr u32 CMD_UNDO = 0xfe0104;         // undo record to the undo destination

// Loader commands (sent to path {1}).
constexpr u32 CMD_LOADER_SET_POLICY = 1;
constexpr u32 CMD_CHANGE_ID = 3;

// ---- object keys (0xfe00xx) ----
constexpr u32 OBJ_ID = 0xfe0001;           // u32
constexpr u32 OBJ_LIST = 0xfe0002;         // message array
constexpr u32 OBJ_CONTINUE = 0xfe0003;     // u32
constexpr u32 OBJ_MAX_COUNT = 0xfe0004;    // u32
constexpr u32 OBJ_NEXT = 0xfe0005;         // u32; 0xffffffff for the last object
constexpr u32 OBJ_DYNAMIC = 0xfe0007;      // bool
constexpr u32 OBJ_INVALID = 0xfe0008;      // bool
constexpr u32 OBJ_COMMENT = 0xfe0009;      // string
constexpr u32 OBJ_DISABLED = 0xfe000a;     // bool
constexpr u32 OBJ_DONE = 0xfe000b;         // bool
constexpr u32 OBJ_FLAGS = 0xfe000c;        // u32, default 5
constexpr u32 OBJ_DEFAULT = 0xfe000d;      // bool
constexpr u32 OBJ_NAME = 0xfe0010;         // string
constexpr u32 OBJ_VERSION = 0xfe0012;      // u32
constexpr u32 OBJ_GONE = 0xfe0013;         // u32
constexpr u32 OBJ_BATCH_COUNT = 0xfe0018;  // u32
constexpr u32 OBJ_COUNT = 0xfe0019;        // u32
constexpr u32 OBJ_START_KEY = 0xfe001b;    // message
constexpr u32 OBJ_WARNINGS = 0xfe001c;     // string array
constexpr u32 OBJ_DEFAULTS = 0xfe001d;     // message

// OBJ_FLAGS bits.
constexpr u32 FLAGS_DEFAULT = 5;
constexpr u32 FLAG_STORE = 0x80000000;      // store form; never honoured from the bus
constexpr u32 FLAG_STORED_ONLY = 0x40000000;
constexpr u32 FLAG_DEFAULTS = 0x20000000;
constexpr u32 FLAGS_STORE = 0x80000005;     // flags of store records

// Ids with a meaning of their own.
constexpr u32 ID_NONE = 0xffffffff;         // "none", the whole configuration
constexpr u32 ID_OMAP_HEAD = 0xfffffffe;    // head record of an ordered map

// ---- error codes (SYS_ERROR_CODE) ----
constexpr u32 ERR_UNREACHABLE = 0xfe0002;
constexpr u32 ERR_NOT_SUPPORTED = 0xfe0003;
constexpr u32 ERR_NO_OBJECT = 0xfe0004;
constexpr u32 ERR_MISSING_ARG = 0xfe0005;
constexpr u32 ERR_FAILED = 0xfe0006;
constexpr u32 ERR_EXISTS = 0xfe0007;
constexpr u32 ERR_BAD_VALUE = 0xfe0008;
constexpr u32 ERR_DENIED = 0xfe0009;
constexpr u32 ERR_BAD_POSITION = 0xfe000b;
constexpr u32 ERR_BUSY = 0xfe000c;
constexpr u32 ERR_TIMEOUT = 0xfe000d;

// ---- control codes (SYS_CTRL) ----
constexpr u32 TERM = 1;
constexpr u32 TERMOK = 2;         // key 4: state blob; SYS_CTRL_ARG != 0 keeps broadcasts
constexpr u32 TERMFAILED = 3;
constexpr u32 TERMREQ = 4;
constexpr u32 READY = 5;
constexpr u32 RUNNING = 6;
constexpr u32 SETUP = 7;          // SYS_CTRL_ARG: idle limit in clock ticks, 0 none
constexpr u32 READY_CONFIRM = 8;  // key 6: own id; key 4: state blob
constexpr u32 PING = 9;
constexpr u32 CTRL_KEY_STATE = 4;
constexpr u32 CTRL_KEY_ID = 6;
constexpr u32 CTRL_NO_REPLY = 0xffffffff;  // SYS_CTRL of the no-reply marker

// ---- program ids ----
constexpr u32 ID_LOADER = 1;
constexpr u32 ID_GATEKEEP = 2;
constexpr u32 ID_NEIGHBORS = 10;
constexpr u32 ID_USER = 13;
constexpr u32 ID_INTERFACES = 20;
constexpr u32 ID_PING = 22;
constexpr u32 ID_SYSTEM = 24;
constexpr u32 ID_BWPROBE = 29;
constexpr u32 ID_SNMP = 34;
constexpr u32 ID_ROUTING = 44;
constexpr u32 ID_SCRIPTS = 48;
constexpr u32 ID_DEVICE_INFO = 65;
constexpr u32 ID_DOCSHELF = 72;
constexpr u32 ID_PKIMGR = 74;
constexpr u32 ID_PKIMGR_WORKER = 75;
constexpr u32 ID_DISKS = 79;
constexpr u32 ID_WEBPROXY = 96;
constexpr u32 ID_VMSLICE = 109;
constexpr u32 ID_KVM = 112;
constexpr u32 ID_ORIGIN = 888;
constexpr u32 ID_BROADCAST = 0xff0001;
constexpr u32 ID_MULTICAST = 0xff0002;
constexpr u32 ID_DYNAMIC_FIRST = 1024;
constexpr u32 ID_DYNAMIC_LAST = 65535;

// Policy bits.
constexpr u32 POLICY_ALL = 0xffffffff;
constexpr u32 POLICY_ADMIN = 0x80000000;  // may set SYS_USER / SYS_USERID, change ids
constexpr u32 POLICY_WRITE = 0x80;        // configuration changes

// Default time-out of posts and exchanges, in ticks (10 ms).
constexpr u32 DEFAULT_TIMEOUT = 6000;
constexpr u32 NO_TIMEOUT = 0xffffffff;

}  // namespace vo
