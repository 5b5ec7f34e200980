// Start-up of the loader: command line, detach from the starting process
// with its SIGUSR1 handshake, kernel modules, the Loader object, the program
// descriptions under /vorn/etc/loader and the state dump on SIGUSR1.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "vo/core/types.h"

namespace loader {
class Loader;
}

namespace loader::startup {

using vo::i32;
using vo::u32;
using vo::u64;

// ---- command line ----
struct Options {
    bool debug = false;  // -d: stay in the starting process
    bool trace = false;  // -t: trace every message
    std::string traceFile = "/loader.trace";  // accepted, not used
};

// Parses argv.  Returns -1 when the loader is to run, otherwise the exit
// status (0 after -h, 1 after an unknown letter); texts go to err.
int parseOptions(int argc, char** argv, Options& opts, FILE* err = stderr);
void printUsage(FILE* err);

// ---- detach and handshake ----
// Forks.  The first process waits and never returns: it exits with 0 when
// the second sends SIGUSR1, otherwise with exitStatusFor() of the second's
// wait status.  Returns in the second process, with the pid of the first in
// *parent.  SIGUSR1 is ignored in the second process until the dump handler
// replaces it.
void detach(pid_t* parent);
// The exit status that the first process reports for the second's wait
// status: the exit code (1 for an exit code 0, which is still a failure: the
// loader never ends on its own), 128 + signal when killed, 1 when the wait
// failed (status < 0).
int exitStatusFor(int waitStatus);
// Tells the first process that start-up is done: SIGUSR1 to `parent`, only
// while it is still our parent and above 1.  false when nothing was sent.
bool notifyStarter(pid_t parent);

// ---- kernel modules ----
struct Module {
    const char* path;
    const char* args;
};
const std::vector<Module>& kernelModules();
void loadKernelModules();

// ---- program descriptions ----
// Element and attribute ids of a description.
enum : u32 {
    ELEM_PROGRAM = 30,
    ATTR_ID = 4,
    ATTR_PATH = 7,
    ATTR_MULTIPLE = 279,
    ATTR_COUNT = 72,
    ATTR_SHARE = 280,
    ATTR_LOGID = 35,
    ATTR_RESTART = 173,
    ATTR_OWNGROUP = 19,
    ATTR_CRITICAL = 293,
    ATTR_PING = 294,
    ATTR_REDIRECT = 56,
};

struct ProgramDesc {
    u32 id = 0xffffffff;
    std::string path;
    bool multiple = false;
    std::optional<u32> count;
    std::optional<std::string> share;
    i32 logID = -1;
    bool restart = false;
    bool ownGroup = false;
    bool critical = false;
    bool ping = false;
    std::optional<std::vector<u32>> redirect;
    std::string source;  // document it came from (for logs)
};

// Number of instances of a multi-instance program: the smaller of `count`
// and the processor share (the number before "%" times cpus / 100, counted
// when that number is not 0), a missing one not counting; cpus when both
// are missing; at least 1.
u32 instanceCount(const std::optional<u32>& count, const std::optional<std::string>& share,
                  u32 cpus);

// Whether a description may be registered.  Refuses the ids of the loader
// and of broadcast and multicast, id 0, and a redirect that starts with its
// own id; `why` gets the log text.
bool acceptDescription(const ProgramDesc& d, std::string& why);

// Reads every document of `dir` (a system path already resolved) and
// returns the descriptions in document and element order; elements without
// an id (or with 0xffffffff) and redirects without a path are skipped.
std::vector<ProgramDesc> readDescriptions(const std::string& dir);

// Posts the AddEvents of the described programs (refused ones are logged
// and skipped).
void registerDescriptions(Loader& loader, const std::vector<ProgramDesc>& descs);

// ---- the whole start ----
constexpr u32 IDLE_SWEEP_TICKS = 1000;  // runner ticks between idle sweeps
// Everything after the detach: modules, the Loader and its listeners,
// signal handlers and timers, the descriptions; runs the loop.
int startLoader(const Options& opts, pid_t parent);
// Prints the state dump to `out` and flushes it.
void dumpState(Loader& loader, FILE* out);
// main() of the loader.
int loaderMain(int argc, char** argv);

}  // namespace loader::startup
