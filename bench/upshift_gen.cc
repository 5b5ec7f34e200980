// Writes a generated version-6 routing configuration under VO_ROOT for the
// converter's benchmark (bench/run_upshift_bench.sh):
//
//   upshift_gen SCALE
//
// At scale 1: 20000 static routes (every fifth with 2 to 4 gateways), 3000
// routing marks (on routes, rules and firewall rules), 5000 filter rules in
// 50 chains, 500 VRFs with 50 interfaces each; 500 BGP instances (one per
// VRF) with 2000 peers and 500 networks; 10000 interface addresses under
// 100 OSPF networks; 1000 RIP interfaces.  Prints the number of records
// written.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vo/bus/ids.h"
#include "vo/store/store.h"

using namespace vo;

namespace {

// Fills the stores one after another with records computed from loop counters, so a given scale
// yields the same data on each run. Every section opens its stores, calls begin, hands each record
// to put and ends with commit; only the last record is written without a transaction. Sections
// refer to each other by record id or by names such as vrf9 and mark4, so the counts and modulo
// expressions of linked sections must be changed together.
size_t g_records = 0;

// Counts calls, not distinct kinds of record, so list heads are included: scale 1 gives 46614 in
// all.
void put(Store& s, u32 id, const message& m) {
    s.set(id, m);
    g_records++;
}

// Wraps i into 0..marks-1, so mark(3000, 3000) is "mark0". marks must not be 0; at scale 0 the
// loops that call this do not run.
std::string mark(u32 i, u32 marks) { return "mark" + std::to_string(i % marks); }

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number becomes 0, which leaves just the 14 records whose count
    // does not depend on scale.
    u32 scale = argc > 1 ? u32(atoi(argv[1])) : 1;
    u32 routes = 20000 * scale, marks = 3000 * scale, filters = 5000 * scale, chains = 50 * scale;
    u32 vrfs = 500 * scale;

    Store vrf("/vorn/store/routing/vrf");
    vrf.begin();
    for (u32 v = 1; v <= vrfs; v++) {
        message m;
        m.insert<std::string>(51, "vrf" + std::to_string(v));
        std::vector<u32> ifs;
        // There are 200 distinct lists: v = 1 and v = 201 both get 50 to 99, and v = 200 gets 0 to
        // 49.
        for (u32 i = 0; i < 50; i++) ifs.push_back((v % 200) * 50 + i);  // VRFs share lists
        m.insert_vector<u32>(52, ifs);
        m.insert<bool>(1053, true);
        m.insert<bool>(1054, true);
        m.insert<u32>(54, 65000);
        m.insert<u32>(55, v);
        put(vrf, v, m);
    }
    vrf.commit();

    Store rt("/vorn/store/routing/rt");
    rt.begin();
    for (u32 i = 1; i <= routes; i++) {
        message m;
        m.insert<u32>(1, 0x0a000000 + (i << 8));
        m.insert<u32>(2, 0xffffff00);
        std::vector<u32> gws;
        // i = 5 gives 4 gateways, i = 10 gives 3 and i = 15 gives 2.
        u32 n = i % 5 == 0 ? 2 + i % 3 : 1;
        // % binds tighter than <<, so the third octet is i % 200 and the last one counts up from
        // 1: i = 5 gives 0xc0a80501 to 0xc0a80504.
        for (u32 g = 0; g < n; g++) gws.push_back(0xc0a80001 + g + (i % 200 << 8));
        m.insert_vector<u32>(4, gws);
        if (i % 4 == 0) {
            m.insert<bool>(1019, true);
            // Of the routes divisible by 4, half name a VRF and half a mark: i = 8 gives vrf9, i =
            // 4 gives mark4. The + 1 keeps the VRF number in 1..vrfs, the names written above.
            m.insert<std::string>(19, i % 8 == 0 ? "vrf" + std::to_string(i % vrfs + 1) : mark(i, marks));
        }
        put(rt, i, m);
    }
    rt.commit();

    Store rule("/vorn/store/routing/rule");
    rule.begin();
    u32 nrules = marks;
    for (u32 i = 1; i <= nrules; i++) {
        message m;
        m.insert<u32>(7, 0);
        m.insert<std::string>(10, mark(i, marks));
        m.insert<bool>(13, true);
        m.insert<u32>(3, 0x0a000000 + (i << 8));
        m.insert<u32>(4, 0xffffff00);
        // Rules form a linked list in id order; the last one has no OBJ_NEXT, which ends it.
        if (i < nrules) m.insert<u32>(OBJ_NEXT, i + 1);
        put(rule, i, m);
    }
    // The list starts from a record of its own under ID_OMAP_HEAD that points to rule 1. The
    // filter list below also starts at 1 and reuses this message.
    message head;
    head.insert<u32>(OBJ_NEXT, 1);
    put(rule, ID_OMAP_HEAD, head);
    rule.commit();

    Store fw("/vorn/store/net/ipt-mangle");
    fw.begin();
    for (u32 i = 1; i <= marks; i++) {
        message m;
        // At scale 1, 7 and 3000 share no factor, so each mark is still used once but out of
        // order: i = 1 gives mark7, i = 429 gives mark3.
        m.insert<std::string>(1008, mark(i * 7, marks));
        put(fw, i, m);
    }
    fw.commit();

    Store filter("/vorn/store/routing/filter");
    filter.begin();
    for (u32 i = 1; i <= filters; i++) {
        message m;
        // Neighbouring rules fall in different chains, while OBJ_NEXT links all of them into a
        // single list across chains.
        m.insert<std::string>(1, "chain" + std::to_string(i % chains));
        m.insert<bool>(2010, true);
        m.insert<u32>(10, 0x0a000000 + (i << 8));
        m.insert<u32>(11, 0x0a0000ff + (i << 8));
        m.insert<bool>(2020, true);
        m.insert<u32>(20, 24);
        m.insert<u32>(21, 32);
        if (i % 10 == 0) {
            m.insert<bool>(2090, true);
            m.insert<std::string>(90, mark(i, marks));
        }
        if (i % 25 == 0) m.insert_vector<u32>(430, {65001, 65002});
        m.insert<u32>(3, i % 3 ? 1 : 2);
        if (i < filters) m.insert<u32>(OBJ_NEXT, i + 1);
        put(filter, i, m);
    }
    put(filter, ID_OMAP_HEAD, head);
    filter.commit();

    // BGP: an instance per VRF, four peers each, a network per instance.
    Store inst("/vorn/store/bgconf/general"), peer("/vorn/store/bgconf/peer"), net("/vorn/store/bgconf/network");
    inst.begin();
    peer.begin();
    net.begin();
    for (u32 v = 1; v <= vrfs; v++) {
        message m;
        m.insert<u32>(OBJ_ID, v);
        m.insert<std::string>(OBJ_NAME, "bgp" + std::to_string(v));
        m.insert<u32>(2, 65000 + v % 1000);
        m.insert<std::string>(23, "vrf" + std::to_string(v));
        put(inst, v, m);
        message n;
        n.insert<u32>(1, 0xac100000 + (v << 8));
        n.insert<u32>(2, v % 2 ? 0xffffff00 : 0x00ffffff);  // every second byte-reversed
        put(net, v, n);
    }
    for (u32 i = 1; i <= 4 * vrfs; i++) {
        message m;
        // Peers go round the instances: with 500 VRFs, peers 1, 501, 1001 and 1501 belong to
        // instance 1.
        m.insert<u32>(15, (i - 1) % vrfs + 1);
        m.insert<u32>(2, 64000 + i % 3000);
        m.insert<u32>(27, 0x0b000000 + i);
        put(peer, i, m);
    }
    inst.commit();
    peer.commit();
    net.commit();

    // OSPF: one instance, 100 networks in 10 areas, 10000 addresses.
    u32 addrs = 10000 * scale;
    Store gen("/vorn/store/ospfconf/gen"), area("/vorn/store/ospfconf/area"), onet("/vorn/store/ospfconf/net");
    Store addr("/vorn/store/net/addrs"), oif("/vorn/store/ospfconf/iface");
    gen.begin();
    area.begin();
    onet.begin();
    addr.begin();
    oif.begin();
    message g;
    g.insert<std::string>(OBJ_NAME, "ospf");
    put(gen, 1, g);
    for (u32 a = 1; a <= 10; a++) {
        message m;
        m.insert<u32>(14, 1);
        m.insert<u32>(1, a - 1);
        put(area, a, m);
    }
    for (u32 i = 1; i <= 100 * scale; i++) {
        message m;
        m.insert<u32>(1, 0x64000000 + (i << 16));
        m.insert<u32>(2, 0xffff0000);
        // Holds the record id of an area, 1 to 10, not the value in the area's field 1, which runs
        // from 0 to 9.
        m.insert<u32>(3, i % 10 + 1);
        put(onet, i, m);
    }
    for (u32 i = 1; i <= addrs; i++) {
        message m;
        u32 n = i % (100 * scale) + 1;
        // Puts the address inside network n written above. At scale 1, i = 250 gives n = 51 and
        // third octet 2, so 0x64330201. The quotient never exceeds 100 at any scale, so it stays
        // within its octet.
        m.insert<u32>(2, 0x64000000 + (n << 16) + (i / (100 * scale) << 8) + 1);
        m.insert<u32>(3, 0xffffff00);
        m.insert<u32>(5, i);
        put(addr, i, m);
        if (i % 10 == 0) {
            message f;
            f.insert<u32>(10, i);
            f.insert<u32>(5, 10 + i % 5);
            put(oif, i, f);
        }
    }
    gen.commit();
    area.commit();
    onet.commit();
    addr.commit();
    oif.commit();

    // RIP: 1000 interfaces in a few groups.
    Store rip("/vorn/store/rip/interface"), ripg("/vorn/store/rip/general");
    rip.begin();
    for (u32 i = 1; i <= 1000 * scale; i++) {
        message m;
        m.insert<u32>(6, i);
        // The cycles of 2, 3, 7 and 5 make the combination of these four fields repeat every 210
        // interfaces.
        m.insert<bool>(18, i % 2);
        m.insert<u32>(3, i % 3);
        m.insert<std::string>(4, "pw" + std::to_string(i % 7));
        m.insert<std::string>(13, "key" + std::to_string(i % 5));
        put(rip, i, m);
    }
    rip.commit();
    put(ripg, 0, message());

    printf("%zu\n", g_records);
    return 0;
}
