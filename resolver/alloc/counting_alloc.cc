// The resolver's counting allocator: the program exports the C library's
// allocation entry points, so every allocation of the process (its
// libraries' included) passes through here and is counted in
// allocatedBytes with the block's usable size (vo::sizeOfAllocatedMem).
// The work itself is left to the next definitions in the lookup order (the
// C library's), found with dlsym(RTLD_NEXT) on first use.
//
// malloc, free and realloc are not enough: the C library's own calloc,
// posix_memalign, aligned_alloc, memalign, valloc, pvalloc and reallocarray
// do not go through an exported malloc, but their blocks are given back
// through the exported free, which would drive the count below zero.  So
// each of them is counted here too.
//
// dlsym may allocate while it looks the functions up; those few calls are
// served from a small static buffer whose blocks are never given back.
//
// Linked only into the resolver program (and its own tests and benchmark),
// never into the core library: sanitizers replace the allocator themselves.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "allocated_bytes.h"
#include "vo/core/memory.h"

namespace {

using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using AlignedFn = void* (*)(size_t, size_t);

struct Next {
    MallocFn malloc;
    FreeFn free;
    CallocFn calloc;
    ReallocFn realloc;
    PosixMemalignFn posixMemalign;
    AlignedFn alignedAlloc;
    AlignedFn memalign;
    MallocFn valloc;
    MallocFn pvalloc;
};

Next next;
bool looking = false;  // dlsym is running

// ---- the buffer for calls made while dlsym runs

// Each block: a header holding its size, then the bytes, 16-byte aligned.
constexpr size_t kBootSize = 8192;
alignas(16) unsigned char bootBuf[kBootSize];
size_t bootUsed = 0;

bool isBoot(const void* p) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return b >= bootBuf && b < bootBuf + kBootSize;
}

__attribute__((noinline, cold)) void* bootAlloc(size_t n) {
    size_t need = 16 + ((n + 15) & ~size_t(15));
    if (n > kBootSize || bootUsed + need > kBootSize) return nullptr;
    unsigned char* p = bootBuf + bootUsed;
    bootUsed += need;
    memcpy(p, &n, sizeof n);
    return p + 16;  // the buffer is static: already zero
}

size_t bootSize(const void* p) {
    size_t n;
    memcpy(&n, static_cast<const unsigned char*>(p) - 16, sizeof n);
    return n;
}

template <class F>
F lookUp(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((noinline, cold)) void findNext() {
    looking = true;
    Next n;
    n.malloc = lookUp<MallocFn>("malloc");
    n.free = lookUp<FreeFn>("free");
    n.calloc = lookUp<CallocFn>("calloc");
    n.realloc = lookUp<ReallocFn>("realloc");
    n.posixMemalign = lookUp<PosixMemalignFn>("posix_memalign");
    n.alignedAlloc = lookUp<AlignedFn>("aligned_alloc");
    n.memalign = lookUp<AlignedFn>("memalign");
    n.valloc = lookUp<MallocFn>("valloc");
    n.pvalloc = lookUp<MallocFn>("pvalloc");
    next = n;
    looking = false;
}

// The first call: false while dlsym runs.  Out of line, so that the calls
// after it stay short.
__attribute__((noinline, cold)) bool firstCall() {
    if (looking) return false;
    findNext();
    return next.malloc != nullptr;
}

// True when the next definitions are known.
inline bool ready() { return __builtin_expect(next.malloc != nullptr, 1) || firstCall(); }

// One thread (the program starts none): the count is read and written
// without a locked instruction, which would cost more than the size query.
inline void count(vo::i32 delta) {
    allocatedBytes.store(allocatedBytes.load(std::memory_order_relaxed) + delta,
                         std::memory_order_relaxed);
}

inline void add(void* p) {
    if (p) count(vo::i32(vo::sizeOfAllocatedMem(p)));
}

inline void sub(void* p) { count(-vo::i32(vo::sizeOfAllocatedMem(p))); }

bool overflows(size_t n, size_t m, size_t* total) { return __builtin_mul_overflow(n, m, total); }

}  // namespace

extern "C" {

void* malloc(size_t n) noexcept {
    if (!ready()) return bootAlloc(n);
    void* p = next.malloc(n);
    add(p);
    return p;
}

void free(void* p) noexcept {
    if (!p || isBoot(p)) return;
    if (!ready()) return;  // cannot happen: a block came from somewhere
    sub(p);
    next.free(p);
}

void* calloc(size_t n, size_t m) noexcept {
    size_t total;
    if (overflows(n, m, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!ready()) return bootAlloc(total);
    void* p = next.calloc(n, m);
    add(p);
    return p;
}

void* realloc(void* p, size_t n) noexcept {
    if (!p) return malloc(n);
    if (isBoot(p)) {
        // Moves out of the static buffer (which keeps its bytes).
        void* q = malloc(n);
        if (q) {
            size_t old = bootSize(p);
            memcpy(q, p, old < n ? old : n);
        }
        return q;
    }
    if (!ready()) return nullptr;
    size_t old = vo::sizeOfAllocatedMem(p);
    void* q = next.realloc(p, n);
    if (q) {
        count(vo::i32(vo::sizeOfAllocatedMem(q)) - vo::i32(old));
    } else if (n == 0) {
        // The C library frees the block for a size of 0 and returns null.
        count(-vo::i32(old));
    }
    return q;
}

void* reallocarray(void* p, size_t n, size_t m) noexcept {
    size_t total;
    if (overflows(n, m, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, total);
}

int posix_memalign(void** out, size_t align, size_t n) noexcept {
    if (!ready()) return ENOMEM;
    int rc = next.posixMemalign(out, align, n);
    if (rc == 0) add(*out);
    return rc;
}

void* aligned_alloc(size_t align, size_t n) noexcept {
    if (!ready()) return nullptr;
    void* p = next.alignedAlloc(align, n);
    add(p);
    return p;
}

void* memalign(size_t align, size_t n) noexcept {
    if (!ready()) return nullptr;
    void* p = next.memalign(align, n);
    add(p);
    return p;
}

void* valloc(size_t n) noexcept {
    if (!ready()) return nullptr;
    void* p = next.valloc(n);
    add(p);
    return p;
}

void* pvalloc(size_t n) noexcept {
    if (!ready()) return nullptr;
    void* p = next.pvalloc(n);
    add(p);
    return p;
}

}  // extern "C"
