// The process's count of allocated heap bytes.
//
// The resolver program exports its own malloc, free and realloc (and the
// other allocation entry points of the C library, alloc/counting_alloc.cc)
// which add and subtract the usable size of every block, so that the count
// covers every allocation of the process, its libraries' included.  Only
// the program links that allocator: in unit tests and in anything else
// linking the core the count stays 0.
#pragma once

#include <atomic>

#include "vo/core/types.h"

// Bytes of every heap block currently allocated (signed: a block freed
// that was never counted would take it below 0, see allocatedKiB).
extern std::atomic<vo::i32> allocatedBytes;

// The count in KiB, never negative.
inline vo::u32 allocatedKiB() {
    vo::i32 b = allocatedBytes.load(std::memory_order_relaxed);
    return b > 0 ? vo::u32(b) / 1024 : 0;
}
