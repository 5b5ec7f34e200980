// Commands (SYS_COMMAND) and keys of testprog, the test program of the
// system tests.  The Python tests get them as TP_* (CMD_INFO as TP_INFO)
// through the ids module generated from this header.
#pragma once

#include "vo/core/types.h"

namespace testprog {

using vo::u32;

// The range of test commands; other commands go to the scenario's table.
constexpr u32 CMD_FIRST = 0x7e0000;
constexpr u32 CMD_LAST = 0x7e00ff;

constexpr u32 CMD_INFO = 0x7e0001;
constexpr u32 CMD_ECHO = 0x7e0002;
constexpr u32 CMD_EVENTS = 0x7e0003;
constexpr u32 CMD_LEAVE = 0x7e0004;
constexpr u32 CMD_QUIT = 0x7e0005;
constexpr u32 CMD_EXIT = 0x7e0006;
constexpr u32 CMD_CRASH = 0x7e0007;
constexpr u32 CMD_HANG = 0x7e0008;
constexpr u32 CMD_HOLD = 0x7e0009;
constexpr u32 CMD_RELEASE = 0x7e000a;
constexpr u32 CMD_SETSTATE = 0x7e000b;
constexpr u32 CMD_REFUSE = 0x7e000c;
constexpr u32 CMD_SEND = 0x7e000d;
constexpr u32 CMD_FORKHOLD = 0x7e000e;

// u64 key of a recorded message that came with a descriptor: its inode.
constexpr u32 KEY_FD_INODE = 0x7e0101;

}  // namespace testprog
