#include "vo/core/memory.h"

#include <malloc.h>

namespace vo {

size_t sizeOfAllocatedMem(void* block) { return block ? malloc_usable_size(block) : 0; }

}  // namespace vo
