// Control commands and record keys of the stand-in services (engine.h).
// The Python tests get them as SI_* (CMD_APPLY as SI_APPLY, KEY_REC_MSG as
// SI_REC_MSG) through the ids module generated from this header.
#pragma once

#include "vo/core/types.h"

namespace standin {

using vo::u32;

// Control commands, accepted on the program's own path [id] from senders
// whose policy is all ones (local clients and programs); never recorded.
constexpr u32 CMD_FIRST = 0x7d0000;
constexpr u32 CMD_LAST = 0x7d00ff;
// string 1: directives (engine.h) applied at once, all or none; an error
// reply ERR_BAD_VALUE "line N: ..." changes nothing.
constexpr u32 CMD_APPLY = 0x7d0001;
// Answer: string 1 name, u32 2 pid, string 3 record file (system path),
// u32 4 records written, u32 5 own id.
constexpr u32 CMD_INFO = 0x7d0002;

// A record (one frame of the record file, see engine.h).
constexpr u32 KEY_REC_SEQ = 1;      // u32, from 1 per process
constexpr u32 KEY_REC_MS = 2;       // u64, monotonic milliseconds
constexpr u32 KEY_REC_DIR = 3;      // u32, DIR_*
constexpr u32 KEY_REC_MSG = 4;      // message as received or sent
constexpr u32 KEY_REC_OUTCOME = 5;  // string: what the stand-in did
constexpr u32 KEY_REC_REPLY = 6;    // message: the answer (requests)
constexpr u32 KEY_REC_EVENT = 7;    // string: what the service made of it
constexpr u32 KEY_REC_PID = 8;      // u32

constexpr u32 DIR_IN = 1;       // received on the bus
constexpr u32 DIR_OUT = 2;      // sent by the stand-in on its own
constexpr u32 DIR_REMOTE = 3;   // received from another router (session proxy)

}  // namespace standin
