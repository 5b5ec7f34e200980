// Fuzzes stamping on the flat frame against the tree path.
//
// Input: one byte choosing the sender's credentials, then a payload.
// Every payload the scan calls canonical must unflatten and flatten back to
// the same bytes; every payload the stamping takes must come out byte for
// byte as the tree path (unflatten, route, flatten) sends it.
#include <cstdlib>
#include <memory>

#include "loader.h"
#include "stamp.h"
#include "vo/bus/ids.h"
#include "vo/core/log.h"
#include "vo/testing/loader_testutil.h"

using namespace loader;
using vo::bytes;
using vo::message;
using vo::MessageBuf;

namespace {

struct World {
    World() {
        vo::setLogSink([](const vo::LogLine&) {});
        l = std::make_unique<Loader>();
        l->drainEvents();
        dst = new loadertest::CapturePeer(50);
        l->addPeer(dst);
        l->drainEvents();
    }
    std::unique_ptr<Loader> l;
    loadertest::CapturePeer* dst;
};

Creds credsFor(vo::u8 c) {
    Creds k;
    if (c & 0x80) return k;  // no longer registered
    k.known = true;
    static const u32 policies[] = {vo::POLICY_ALL, 0, 0x7fffffff, 0x80000040, 0x40, 0x80000000};
    k.policy = policies[c % 6];
    if (c & 0x10) k.user = "alice";
    if (c & 0x20) k.userId = c & 0x0f;
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    if (size < 1 || size > 1 + vo::MAX_FRAME) return 0;
    const Creds c = credsFor(data[0]);
    const vo::u8* p = data + 1;
    const u32 n = u32(size - 1);

    if (FlatStamp::canonical(p, n)) {
        message m;
        if (!m.unflatten(p, n)) abort();
        if (m.flatten() != bytes(p, p + n)) abort();
    }
    FlatStamp st;
    if (!st.plan(p, n, 3000, c)) return 0;
    bytes flat(st.length());
    st.write(flat.data());
    if (st.destination() != 50) return 0;  // only destination 50 is registered
    w.dst->got.clear();
    w.l->routeBuf(MessageBuf::fromBytes(p, n), 3000, &c);
    w.l->drainEvents();
    if (w.dst->got.size() != 1) abort();
    if (w.dst->got[0].flatten() != flat) abort();
    w.dst->got.clear();
    return 0;
}
