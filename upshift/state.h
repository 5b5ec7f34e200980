// The converter's process-wide collections, built by the program's static
// initialiser in this order and released at exit.  resetState() gives a
// fresh set (each run of runUpshift starts with one).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "toolkit.h"

namespace upshift {

struct IfList {
    std::string name;
    std::vector<u32> members;  // ascending, distinct
};

struct RouteCopy {
    bool used = false;
    message rec;
};

struct State {
    ObjSet bgpInstances;  // /vorn/store/bgconf/general by OBJ_NAME
    ObjSet bgpPeers;      // /vorn/store/bgconf/peer by OBJ_NAME
    ObjSet bgpNetworks;   // /vorn/store/bgconf/network by OBJ_NAME
    std::map<u32, IfList> ifLists;  // list id -> list
    vo::Allocator ifListIds{0x2000010, 0x20000ff};
    vo::Allocator ifListMemberIds{1, 0xfffffffd};
    std::map<std::string, RouteCopy> routeCopies;  // by routing-mark name
    ObjSet routingVrfs;  // /vorn/store/routing/vrf by field 51
    ObjSet bgpVrfs;      // /vorn/store/bgconf/vrf by field 51
    ObjSet newTables;    // routing tables made for marks, by OBJ_NAME
    vo::Allocator newTableIds{1024, 4095};
    vo::Allocator addrList4Ids{1, 0xfffffffd};
    vo::Allocator addrList6Ids{1, 0xfffffffd};

    // Filter chains "ospf-in" and "ospf-out" written (read by the OSPF
    // conversion).
    bool ospfInFilter = false;
    bool ospfOutFilter = false;
};

State& state();
void resetState();

}  // namespace upshift
