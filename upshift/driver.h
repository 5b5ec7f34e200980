// The conversion driver: the version check, the fixed order of the
// converters, the renumbering pass and the version mark.
//
// A converting run first saves (or, when a complete copy exists, restores)
// the stores it changes without clearing them (snapshot.h), then writes
// every store in one batch per store, renumbers, commits, and writes the
// version mark last.  A run cut short anywhere therefore leaves the
// configuration unmarked, and the next run converts from the version-6
// state again.
#pragma once

#include "io.h"

namespace upshift {

namespace path {
extern const char kVersion[];  // /vorn/store/r5/version
extern const char kForce[];    // /rw/FORCE_UPSHIFT
}  // namespace path

enum class Conversion { NotNeeded, Converted, Failed };

// The checks and steps up to the firewall marks (and the later protocol
// conversions), leaving the writes in an open group.
Conversion convertAll();
// The program: marker, conversion, renumbering, version mark.  Always 0.
int runUpshift();

}  // namespace upshift
