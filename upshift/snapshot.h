// The copy of the stores a converting run changes without clearing them
// first, taken before its first change, so that a run cut short (or forced
// again with /rw/FORCE_UPSHIFT) converts from the version-6 state again.
//
// Store /vorn/store/upshift-snapshot:
//   record k (1..n): {1 string: store path, 2 bool: the store existed,
//                     3 raw: its records, each as u32 id, u32 length and
//                     the flattened record (little-endian)}
//   record 0:        {1 u32: n}, written last: the snapshot is complete.
// A complete snapshot is kept after the run; an incomplete one is taken
// again.
#pragma once

#include <string>
#include <vector>

#include "io.h"

namespace upshift {

namespace path {
extern const char kSnapshot[];  // /vorn/store/upshift-snapshot
}  // namespace path

// The stores a converting run writes without clearing them first (v6
// stores rewritten in place included).
const std::vector<std::string>& snapshotStores();
// The stores the driver clears before converting, in their order.
const std::vector<std::string>& clearedStores();

bool snapshotComplete();
// Copies every store of snapshotStores(); false when it could not be
// written (logged).
bool takeSnapshot();
// Puts every store of a complete snapshot back as it was (an absent store
// is removed); false on failure (logged).
bool restoreSnapshot();

}  // namespace upshift
