// The counting allocator in a program of its own: every allocation entry
// point adds what it hands out, and giving it back brings the count to
// where it started, however the block was made.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "allocated_bytes.h"

namespace {

vo::i32 count() { return allocatedBytes.load(); }

// Keeps the compiler from dropping an allocation it could prove unused.
void* volatile sink;
void keep(void* p) { sink = p; }
// A count of elements whose product with 4 overflows size_t (volatile: the
// compiler would refuse the call it can see overflow).
volatile size_t huge = size_t(-1) / 2;

// The alignment of 64 is above what plain operator new promises, so new Wide takes the aligned
// operator new. The size is rounded up to a multiple of it: 200 bytes of data make a 256-byte
// object.
struct alignas(64) Wide {
    char b[200];
};

// Runs fn and returns how far it moved the count.
template <class F>
vo::i32 drift(F fn) {
    // Both readings are taken right around fn, so whatever fn allocates must be given back before
    // it returns. A result of 0 means balanced, a positive one a block left behind, a negative one
    // a block freed but never counted.
    vo::i32 before = count();
    fn();
    return count() - before;
}

}  // namespace

TEST(CountingAllocator, CountsWhatIsHandedOut) {
    vo::i32 before = count();
    void* p = malloc(1000);
    keep(p);
    // Read while the block is still held and before any expectation runs, as the test macros may
    // allocate themselves and move the count.
    vo::i32 during = count() - before;
    size_t usable = malloc_usable_size(p);
    free(p);
    EXPECT_GE(usable, 1000u);
    EXPECT_EQ(during, vo::i32(usable));
    EXPECT_EQ(count(), before);
    EXPECT_GT(before, 0) << "the process's earlier allocations are counted too";
}

// Each case is a lambda without captures, stored as a plain function pointer, so the table adds no
// allocation to what drift measures.
TEST(CountingAllocator, EveryFormComesBackToTheStart) {
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"calloc", [] {
             void* p = calloc(100, 37);
             keep(p);
             free(p);
         }},
        {"calloc overflow", [] { keep(calloc(huge, 4)); }},
        {"strdup", [] {
             // The C library allocates this block inside strdup, while the free below is the
             // exported one.
             char* s = strdup("a text of some length, longer than a word or two");
             keep(s);
             free(s);
         }},
        {"strndup", [] {
             char* s = strndup("abcdefghijklmnopqrstuvwxyz", 20);
             keep(s);
             free(s);
         }},
        {"posix_memalign", [] {
             void* p = nullptr;
             // p starts as null, so the free below has nothing to do when the call fails.
             if (posix_memalign(&p, 256, 3000) == 0) keep(p);
             free(p);
         }},
        {"aligned_alloc", [] {
             void* p = aligned_alloc(64, 640);
             keep(p);
             free(p);
         }},
        {"memalign", [] {
             void* p = memalign(128, 77);
             keep(p);
             free(p);
         }},
        {"valloc", [] {
             void* p = valloc(5000);
             keep(p);
             free(p);
         }},
        {"pvalloc", [] {
             void* p = pvalloc(100);
             keep(p);
             free(p);
         }},
        {"realloc chain", [] {
             void* p = realloc(nullptr, 10);  // realloc(NULL, n) allocates
             // Grows and then shrinks one block. 300000 lies above glibc's default mmap threshold
             // of 128 KiB, so the chain also moves between heap and mapped blocks.
             for (size_t n : {100, 5000, 70000, 300000, 64, 1}) {
                 p = realloc(p, n);
                 keep(p);
             }
             free(p);
         }},
        {"realloc to 0", [] {
             void* p = malloc(300);
             keep(p);
             keep(realloc(p, 0));  // frees the block
             // keep stored the result of realloc in sink: null where the block was freed,
             // otherwise a block that still has to be given back.
             free(sink);
         }},
        {"reallocarray", [] {
             void* p = reallocarray(nullptr, 10, 40);
             p = reallocarray(p, 1000, 40);
             keep(p);
             void* q = reallocarray(p, huge, 4);  // overflow: p stays
             keep(q);
             // A failed reallocarray leaves the old block with the caller, so p is freed when q is
             // null.
             free(q ? q : p);
         }},
        {"free(NULL)", [] { free(nullptr); }},
        {"new and delete", [] {
             // The vector and the string each own a second block besides the object: 300
             // characters do not fit in the string's internal buffer.
             auto* v = new std::vector<int>(1000, 7);
             auto* s = new std::string(300, 'x');
             keep(v);
             keep(s);
             delete s;
             delete v;
             int* a = new int[777];
             keep(a);
             delete[] a;
         }},
        {"aligned new", [] {
             auto* w = new Wide;
             keep(w);
             delete w;
             auto* ws = new Wide[9];
             keep(ws);
             delete[] ws;
         }},
        {"stdio", [] {
             // fopen and the first read allocate the stream and its buffer within the C library,
             // and fclose returns both.
             FILE* f = fopen("/proc/self/status", "r");
             if (!f) return;
             char line[256];
             while (fgets(line, sizeof line, f)) {
             }
             fclose(f);
         }},
        {"many small", [] {
             std::vector<void*> v;
             v.reserve(5000);
             // Odd steps use malloc with 1 to 97 bytes, even ones calloc with 1 to 31: i = 5 asks
             // for 6 bytes, i = 40 for 10.
             for (int i = 0; i < 5000; i++) v.push_back(i % 2 ? malloc(size_t(i % 97 + 1)) : calloc(1, size_t(i % 31 + 1)));
             for (void* p : v) free(p);
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(drift(c.run), 0) << c.name;
}

TEST(CountingAllocator, NeverNegativeInKiB) {
    vo::i32 saved = count();
    allocatedBytes.store(-5000);
    vo::u32 shown = allocatedKiB();
    // Restored before the expectations, whose own allocations would otherwise be lost from the
    // count. Without the clamp, -5000 would show as 4194299 KiB.
    allocatedBytes.store(saved);
    EXPECT_EQ(shown, 0u);
    EXPECT_EQ(allocatedKiB(), vo::u32(saved) / 1024);
}
