// libFuzzer target: whatever unflatten() accepts must flatten to exactly
// max_length() bytes that unflatten to an equal message and flatten to the
// same bytes again; dumps must not crash.
#include <cstdio>
#include <cstdlib>

#include "vo/bus/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vo::message m;
    if (!m.unflatten(data, size)) {
        if (!m.empty()) abort();
        return 0;
    }
    vo::bytes flat = m.flatten();
    if (flat.size() != m.max_length()) abort();
    vo::message again;
    if (!again.unflatten(flat)) abort();
    if (!(again == m)) abort();
    if (again.flatten() != flat) abort();
    (void)m.dump("  ");
    (void)m.dumpRedacted();
    return 0;
}
