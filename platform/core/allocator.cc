/*
 * Hands out the smallest free id of an inclusive range, keeping the taken ones in an ordered set.
 * hint_ marks where the search starts: allocate() moves it up and free() pulls it back down.
 */
#include "vo/core/allocator.h"

namespace vo {

Allocator::Allocator(u32 first, u32 last) : first_(first), last_(last), hint_(first) {}

u32 Allocator::allocate() {
    if (first_ > last_) return 0xffffffff;
    // Every id below hint_ is taken.
    u64 cand = std::max(hint_, first_);
    // cand is 64 bits wide so that it can step past 0xffffffff without wrapping to 0.
    for (auto it = used_.lower_bound(u32(cand)); it != used_.end() && *it == cand; ++it) cand++;
    if (cand > last_) return 0xffffffff;
    used_.insert(u32(cand));
    hint_ = cand + 1 > last_ ? last_ : u32(cand + 1);
    return u32(cand);
}

bool Allocator::allocate(u32 id) {
    if (!inRange(id) || isAllocated(id)) return false;
    used_.insert(id);
    return true;
}

bool Allocator::free(u32 id) {
    if (!used_.erase(id)) return false;
    if (id < hint_) hint_ = id;
    return true;
}

u64 Allocator::freeCount() const {
    if (first_ > last_) return 0;
    return u64(last_) - first_ + 1 - used_.size();
}

u32 Allocator::smallest() const { return used_.empty() ? 0xffffffff : *used_.begin(); }
u32 Allocator::largest() const { return used_.empty() ? 0xffffffff : *used_.rbegin(); }

}  // namespace vo
