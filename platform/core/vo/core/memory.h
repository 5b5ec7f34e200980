// Heap blocks.
#pragma once

#include <cstddef>

namespace vo {

// Usable size of a heap block of malloc (0 for null).
size_t sizeOfAllocatedMem(void* block);

}  // namespace vo
