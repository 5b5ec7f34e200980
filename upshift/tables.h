// Routing tables, marks, VRFs, rules, static routes and the renumbering
// pass.
//
// Id ranges: VRFs 0..1023 (a VRF's table id is its VRF id), tables made for
// routing marks 1024..4095, 0 the main table, 0xffffffff "no table id
// left".  A VRF named by a mark resolves to the id its v7 record gets (k,
// its position in the v6 VRF set), never to its v6 OBJ_ID.
#pragma once

#include <map>
#include <string>

#include "state.h"

namespace upshift {

// Store paths (system paths; the renumbering pass uses some by their
// relative names, as the store resolves both alike).
namespace path {
extern const char kV6Rule[];        // /vorn/store/routing/rule
extern const char kV6Vrf[];         // /vorn/store/routing/vrf
extern const char kV6BgpVrf[];      // /vorn/store/bgconf/vrf
extern const char kV6Rt[];          // /vorn/store/routing/rt
extern const char kV6Routes[];      // /vorn/store/net/routes
extern const char kV6Routes6[];     // /vorn/store/net/routes6
extern const char kDevlist[];       // /vorn/store/net/devlist
extern const char kDevlistMember[]; // /vorn/store/net/devlist-member
extern const char kVrf[];           // /vorn/store/net/vrf
extern const char kRoute[];         // /vorn/store/r5/routing/route
extern const char kRule[];          // /vorn/store/r5/routing/rule
extern const char kCopy[];          // /vorn/store/r5/routing/copy
extern const char kTable[];         // /vorn/store/r5/routing/routing-table
extern const char* const kFirewall[5];  // ipt-filter, ipt-mangle, ipt-nat, ipt6-filter, ipt6-mangle
}  // namespace path

u32 tableIdForMark(const std::string& mark);
void collectMarks();
void rewriteFirewallMarks(const std::string& path);
// The route-copy entry of a mark, made (unused, empty) when missing;
// nullptr for an empty mark.
RouteCopy* routeCopyFor(const std::string& mark);
void loadInterfaceLists();
void convertVrfs();
void convertRules();
void convertRoutes();
// Converts one v6 route store.  `written` holds every id written to the
// target so far (whatever the range); a taken id gives the route a fresh
// one from `alloc`.
void convertRouteStore(const std::string& source, const std::string& target, u32 family,
                       vo::Allocator& alloc, std::set<u32>& written);
// Driver step 9: the new routing-table set into the routing-table store,
// from its entry `from` on (the conversions after step 9 write the tables
// they made, so that no reference names a table that is not written).
void writeNewTables(size_t from = 0);
void rewriteTableRefs(const std::string& store, const std::map<u32, u32>& moved, u32 field);
void renumberTables();

}  // namespace upshift
