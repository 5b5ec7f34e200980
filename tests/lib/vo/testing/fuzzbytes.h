// Test support only: never include this from library or program code.
//
// The fuzz input read as a stream of choices: bytes, big-endian words and
// IPv6 addresses, zeros once the input is used up.  Fuzz targets derive
// from it to add the texts and keys of their own domain.
#pragma once

#include <cstddef>

#include "vo/core/types.h"

namespace vo::test {

struct FuzzBytes {
    const u8* p;
    size_t n;
    u8 byte() { return n ? (n--, *p++) : 0; }
    u32 word() {
        u32 v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | byte();
        return v;
    }
    Addr6 a6() {
        Addr6 a;
        for (auto& b : a.b) b = byte();
        return a;
    }
};

}  // namespace vo::test
