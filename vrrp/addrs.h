// Entries of the two address mirrors: the interface manager's IPv4 and
// IPv6 address tables, from which each instance takes its virtual
// addresses.
#pragma once

#include "vo/bus/amapmirror.h"
#include "vo/bus/message.h"
#include "vo/core/types.h"

namespace vrrp {

struct Addr4Entry {
    vo::u32 addr = 0;  // network order
    vo::u32 ifId = 0;
};
struct Addr6Entry {
    vo::Addr6 addr{};
    vo::u32 ifId = 0;
};

// Address from key 1; interface id from key 5, else key 10, else kept.
void loadAddr4(Addr4Entry& e, const vo::message& m);
// Address from key 1; interface id from key 7, else key 3, else kept.
void loadAddr6(Addr6Entry& e, const vo::message& m);
// An address-table object counts as disabled when OBJ_DISABLED is set.
bool addrDisabled(const vo::message& m);

using Addr4Mirror = vo::AMapMirror<Addr4Entry>;
using Addr6Mirror = vo::AMapMirror<Addr6Entry>;

}  // namespace vrrp
