// BGP: v6 instances become v7 templates, peers become connections using
// their instance's template, advertised networks become entries of the
// address list "bgp-networks".
//
// Only the first instance (in set order) whose OBJ_ID is 0 or absent
// becomes template 1 (the default template); a later one takes the next
// template id like any other instance, with a line on standard output,
// so that no instance overwrites another.
#pragma once

#include <map>

#include "state.h"

namespace upshift {

namespace path {
extern const char kV6BgpInstance[];  // /vorn/store/bgconf/general
extern const char kV6BgpPeer[];      // /vorn/store/bgconf/peer
extern const char kV6BgpNetwork[];   // /vorn/store/bgconf/network
extern const char kBgpTemplate[];    // /vorn/store/r5/routing/ubgp/cfg
extern const char kBgpConn[];        // /vorn/store/r5/routing/ubgp/conn
extern const char kAddrList[];       // /vorn/store/net/address-list
extern const char kAddrList6[];      // /vorn/store/net/address-list6
}  // namespace path

// In-memory field of an instance: its template id.
constexpr u32 BGP_TEMPLATE_ID = 0xfd0001;

// A v6 AS number: the u32 field, or low + high * 65536 when the low-part
// field is non-zero.
u32 bgpAs(const message& rec, u32 highKey, u32 lowKey);

// The template of an instance; edits the instance record in memory (see
// the conversion rules).  `isDefault` gives OBJ_DEFAULT.
message bgpTemplate(message& instance, bool isDefault);

// The connection of a peer whose instance is `instance` (with the
// template `tmpl` and its id).
message bgpConnection(const message& peer, const message& instance, const message& tmpl, u32 tmplId);

// The address-list entry of a network (its mask already in order); false
// when the record holds no prefix.
bool bgpNetworkEntry(const message& network, message& entry, u32& family);

// Byte-reverses the netmask (and the address) of a network whose netmask
// is not a run of leading ones.
void bgpNetworkFixMask(message& network);

void convertBgp();

}  // namespace upshift
