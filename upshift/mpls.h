// MPLS: LDP, VPLS, RSVP, traffic-engineering tunnels, MPLS interfaces and
// the MPLS main settings.  Each section loads its v6 store into an object
// list, builds one record per object with the field copies, and saves the
// list to its v7 store (none of which is cleared first).
//
// MPLS interfaces are read from the RSVP-path store; an object that holds
// neither u32 1 (the interface) nor u32 2 is not an MPLS interface and is
// skipped, so RSVP paths never make an all-interfaces record.
#pragma once

#include <string>
#include <vector>

#include "state.h"

namespace upshift {

namespace path {
extern const char kV6Devices[];  // /vorn/store/net/devices
}  // namespace path

// The v7 stores the MPLS sections write, in section order.
const std::vector<std::string>& mplsTargets();

// One record of each section (v6 object -> v7 record).
message ldpInstanceRecord(const message& r);
message ldpIfaceRecord(const message& r);
message ldpLocalRecord(const message& r);
message ldpRemoteRecord(const message& r);
message ldpNeighRecord(const message& r);
message ldpFilterRecord(const message& r);
message vplsRecord(const message& r, bool cisco);
message rsvpIfaceRecord(const message& r);
message rsvpPathRecord(const message& r);
// The v7 settings of a VPLS interface (type 47) from its v6 settings.
message vplsIfaceSettings(const message& s);
// The tunnel record of a TE tunnel device (type 48).
message teTunnelRecord(const message& device);
message mplsMainRecord(const message& r);

void convertLdpInstance();
void convertLdpIfaces();
void convertLdpLocal();
void convertLdpRemote();
void convertLdpNeighbours();
void convertLdpFilter(const std::string& source, const std::string& target);
void convertVpls();
void convertRsvpIfaces();
void convertRsvpPaths();
void convertMplsIfaces();
void convertTeTunnels();
void convertMplsMain();
// The twelve sections in the driver's order.
void convertMpls();

}  // namespace upshift
