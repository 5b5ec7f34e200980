#include "allocated_bytes.h"

// Constant-initialised: the allocator counts from the first allocation of
// the process, before any constructor runs.
std::atomic<vo::i32> allocatedBytes{0};
