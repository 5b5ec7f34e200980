// vo::Allocator: 32-bit ids from [first, last].
#pragma once

#include <set>

#include "vo/core/types.h"

namespace vo {

class Allocator {
public:
    Allocator(u32 first, u32 last);

    // The smallest free id, or 0xffffffff when the range is full.
    u32 allocate();
    // Takes `id`; false (and no change) when out of range or taken.
    bool allocate(u32 id);
    // Frees id; false when it was not allocated.
    bool free(u32 id);
    bool isAllocated(u32 id) const { return used_.count(id) != 0; }
    bool inRange(u32 id) const { return id >= first_ && id <= last_; }
    u64 freeCount() const;
    u32 first() const { return first_; }
    u32 last() const { return last_; }
    // Smallest and largest allocated id (0xffffffff when none).
    u32 smallest() const;
    u32 largest() const;
    void clear() {
        used_.clear();
        hint_ = first_;
    }

    using const_iterator = std::set<u32>::const_iterator;  // ascending ids
    const_iterator begin() const { return used_.begin(); }
    const_iterator end() const { return used_.end(); }
    size_t size() const { return used_.size(); }

private:
    u32 first_, last_;
    std::set<u32> used_;
    u32 hint_;
};

}  // namespace vo
