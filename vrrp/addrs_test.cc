/*
 * Checks how address messages fill an entry, over repeated loads into the same entry, and that a
 * mirror holds no disabled objects.
 */
#include "addrs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "vo/bus/ids.h"

namespace vrrp {
namespace {

TEST(AddrEntries, InterfaceIdFallsBackAndIsKept) {
    Addr4Entry e;
    vo::message m;
    m.insert<vo::u32>(1, 0x0a000001);  // 10.0.0.1 as the host-order number
    m.insert<vo::u32>(10, 4);
    loadAddr4(e, m);
    EXPECT_EQ(e.addr, htonl(0x0a000001));
    EXPECT_EQ(e.ifId, 4u);
    m.insert<vo::u32>(5, 6);  // key 5 wins over 10
    loadAddr4(e, m);
    EXPECT_EQ(e.ifId, 6u);
    loadAddr4(e, vo::message());  // nothing: unchanged
    EXPECT_EQ(e.ifId, 6u);
    EXPECT_EQ(e.addr, htonl(0x0a000001));

    Addr6Entry e6;
    vo::message m6;
    vo::Addr6 a{};
    a.b[0] = 0xfe;
    m6.insert<vo::Addr6>(1, a);
    m6.insert<vo::u32>(3, 2);
    loadAddr6(e6, m6);
    EXPECT_EQ(e6.addr, a);
    EXPECT_EQ(e6.ifId, 2u);
    m6.insert<vo::u32>(7, 9);
    // Key 3 is still in the message, so this shows that 7 wins.
    loadAddr6(e6, m6);
    EXPECT_EQ(e6.ifId, 9u);
}

TEST(AddrEntries, DisabledObjectsHaveNoEntry) {
    Addr4Mirror mirror({20, 1}, loadAddr4, addrDisabled);
    vo::message on, off;
    on.insert<vo::u32>(vo::OBJ_ID, 1);
    on.insert<vo::u32>(5, 3);
    // The copy differs only in its id and the disabled flag, so the flag alone can keep it out.
    off = on;
    off.insert<vo::u32>(vo::OBJ_ID, 2);
    off.insert<bool>(vo::OBJ_DISABLED, true);
    mirror.onFollow(on);
    mirror.onFollow(off);
    // The empty message must not add an entry either.
    mirror.onFollow(vo::message());
    EXPECT_EQ(mirror.entries().size(), 1u);
    EXPECT_EQ(mirror.entries().count(1), 1u);
}

}  // namespace
}  // namespace vrrp
