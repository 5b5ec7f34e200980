// RIP and RIPng become RIP instances, interface templates, neighbours and
// keys; the BFD interface settings become the BFD configuration.
//
// Version 6 configured RIP per interface; version 7 groups interfaces with
// equal settings (disabled, passive, authentication) into one interface
// template each, plus an all-interfaces template for the interface-0
// record.
#pragma once

#include <string>

#include "state.h"

namespace upshift {

namespace path {
extern const char kRipInstance[];  // /vorn/store/r5/routing/rip/inst
extern const char kRipTemplate[];  // /vorn/store/r5/routing/rip/ifc-tmpl
extern const char kRipNeighbor[];  // /vorn/store/r5/routing/rip/neighbor
extern const char kRipAuth[];      // /vorn/store/r5/routing/rip/auth
extern const char kBfd[];          // /vorn/store/r5/bfd/cfg
}  // namespace path

message ripInstanceAttrs(const message& general);
// A key record; false when the record lacks one of the times.
bool ripKeyRecord(const message& key, message& out);
message bfdRecord(const message& iface);

// The interface templates of one v6 interface store, numbered on from
// `nextId` (advanced) and written to the template store.
struct RipTemplates {
    u32 nextId = 1;
};
void convertRipIfaces(RipTemplates& ctx, const std::string& store, u32 instance);

void convertRip();
void convertBfd();

}  // namespace upshift
