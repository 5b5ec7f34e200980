// OSPF versions 2 and 3: instances, areas, ranges, interface templates
// and neighbours.  Version 6 configured OSPF per network and per
// interface; version 7 groups interfaces into templates attached to an
// area, so interface addresses are matched against the OSPF networks with
// a longest-prefix trie.
//
// Instance, area, range, template and neighbour ids each count from 1
// across both versions.  Ranges are written to the range store.  A
// version-2 address or a virtual link whose area has no v7 id is skipped
// (the pass goes on with the next one).  A virtual link's template keeps
// type 5 whatever its v6 record holds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "state.h"

namespace upshift {

namespace path {
extern const char kOspfInstance[];  // /vorn/store/r5/routing/ospf/instance
extern const char kOspfArea[];      // /vorn/store/r5/routing/ospf/area
extern const char kOspfRange[];     // /vorn/store/r5/routing/ospf/range
extern const char kOspfIface[];     // /vorn/store/r5/routing/ospf/iface
extern const char kOspfNeighbor[];  // /vorn/store/r5/routing/ospf/neighbor
extern const char kAddrs[];         // /vorn/store/net/addrs
extern const char kAddrs6[];        // /vorn/store/net/addrs6
}  // namespace path

// The domain-identifier text of a v6 instance ("" for none).
std::string ospfDomainId(const message& gen);
// The v7 instance of a v6 instance record; `areas` is the v6 area store
// of the same version by id.
message ospfInstanceRecord(const message& gen, u32 version, const std::map<u32, message>& areas);
message ospfAreaRecord(const message& area, u32 version, u32 instanceId);
// The interface attributes of a v6 interface (or virtual-link) record.
void ospfIfaceAttrs(message& tmpl, const message& v6);

// One conversion of both versions.
class OspfConversion {
public:
    void version2();
    void version3();
    // Writes the templates (chained, with the head) and the areas (those
    // no template uses disabled).
    void finish();

private:
    struct Version {
        u32 number;
        const char* gen;
        const char* area;
        const char* range;
        const char* iface;
        const char* vlink;
        const char* nbma;
        std::map<u32, u32> instances;  // v6 id -> v7 id
        std::map<u32, u32> areaIds;    // v6 id -> v7 id
        std::map<u32, message> areaRecs;  // v6 id -> record
    };
    void convertInstances(Version& v);
    void convertAreas(Version& v);
    void convertRanges(Version& v);
    void convertVlinks(Version& v);
    // The template with its id, area and attributes; nothing when the
    // record's area (u32 17) has no v7 id.
    void addIfaceTemplate(Version& v, message tmpl, const message& rec);
    void addTemplate(message tmpl);
    void addNeighbour(const message& nbr, u32 areaId, const Prfx& addr);
    const u32* v7Area(const Version& v, u32 v6Area) const;

    u32 nextInstance_ = 1, nextArea_ = 1, nextRange_ = 1, nextNeighbour_ = 1;
    std::map<u32, message> areas_;  // v7 id -> record
    std::vector<message> templates_;
};

// Both versions, in the driver's order.
void convertOspf();

}  // namespace upshift
