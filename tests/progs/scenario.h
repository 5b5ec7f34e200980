// Scenario files: what a test program does, written as data by the test
// fixture (tests/votest/scenario.py) instead of being chosen by its name.
//
// The program installed as NAME reads <root>/vorn/etc/scenario/NAME
// (pathFor(), through vo::sysPath) when it starts; without a file it does
// what it does by default.
//
// Format: text, one directive per line: a word, then its arguments,
// separated by blanks.  Blank lines and lines whose first non-blank
// character is '#' are skipped (there are no comments after a directive).
// Any part of an argument may be double-quoted to hold blanks, e.g.
// "two words" or str:2="a b"; inside quotes \" \\ \n and \t are escapes.
//
//   numbers   decimal or 0x hex
//   fields    [TYPE:]KEY=VALUE, as vocli takes them.  TYPE is u32 (the
//             default), u64, bool (true/false/1/0), str, raw (hex digits),
//             or u32[] u64[] bool[] str[] with VALUE a comma-separated
//             list (empty: an empty array); msg:KEY={ opens a nested
//             message whose fields follow, up to an argument "}".  KEY is
//             a bare key (at most 0xffffff).
//
// Every reader defines its own directives and refuses a file with an
// unknown directive or a bad argument (the error names the line), so a
// scenario is never run half understood.  Directives of testprog:
//
//   ready_delay MS|never     the loop (and READY) starts MS ms late, or never
//   early_exit STATUS [N]    the first N starts (default 1) in this root exit
//                            with STATUS before READY
//   leave LIMIT              setupLeave(LIMIT) once the loop runs (0: stay)
//   keep_broadcasts          broadcasts are queued while it is stopped
//   silent_after N           after answering N test commands the loop stops
//                            for good (no PING answers)
//   reply HANDLER CMD FIELD...      a request of command CMD on handler
//                                   HANDLER (1: also the program's own path)
//                                   is answered with these fields
//   error HANDLER CMD CODE [TEXT]   ... with error CODE and TEXT
//
// A stand-in service reads the same kind of file, with directives of its
// own (objects per handler, delays, errors, silence): standins/engine.h.
#pragma once

#include <string>
#include <vector>

#include "vo/bus/message.h"
#include "vo/core/types.h"

namespace scenario {

using vo::u32;
using vo::u64;

// One directive.
struct Line {
    int number = 0;  // line in the file, from 1
    std::string word;
    std::vector<std::string> args;  // quotes and escapes resolved
};

// Splits text into directives; false and err ("line N: ...") on a bad
// quote or escape.
bool parse(const std::string& text, std::vector<Line>& out, std::string& err);

// Reads and parses the file at a system path.  A missing file gives no
// directives, true and *found false.
bool load(const std::string& path, std::vector<Line>& out, std::string& err,
          bool* found = nullptr);

// System path of the scenario of the program installed as `name`.
std::string pathFor(const std::string& name);

// Numbers: decimal or 0x hex, the whole text, in range.
bool parseU32(const std::string& s, u32& out);
bool parseU64(const std::string& s, u64& out);
// Ids separated by commas ("20,0"; at least one, each as parseU32 takes
// it, no blanks); false and out empty otherwise.
bool parseIds(const std::string& s, std::vector<u32>& out);

// Fields args[from...] into m (see above); false and err on a malformed
// field, a key given twice or an unclosed nested message.
bool parseFields(const std::vector<std::string>& args, size_t from, vo::message& m,
                 std::string& err);

}  // namespace scenario
