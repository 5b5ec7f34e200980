/*
 * Copies the address and interface id from a table message into a mirror entry, touching only the
 * fields whose keys are present.
 */
#include "addrs.h"

#include "vo/bus/ids.h"

namespace vrrp {

void loadAddr4(Addr4Entry& e, const vo::message& m) {
    // s_addr is stored unchanged, so addr stays in network order.
    if (m.has<vo::be32>(1)) e.addr = m.get<vo::be32>(1).s_addr;
    if (m.has<vo::u32>(5)) e.ifId = m.get<vo::u32>(5);
    else if (m.has<vo::u32>(10)) e.ifId = m.get<vo::u32>(10);
}

void loadAddr6(Addr6Entry& e, const vo::message& m) {
    if (m.has<vo::Addr6>(1)) e.addr = m.get<vo::Addr6>(1);
    if (m.has<vo::u32>(7)) e.ifId = m.get<vo::u32>(7);
    else if (m.has<vo::u32>(3)) e.ifId = m.get<vo::u32>(3);
}

bool addrDisabled(const vo::message& m) { return m.get<bool>(vo::OBJ_DISABLED); }

}  // namespace vrrp
