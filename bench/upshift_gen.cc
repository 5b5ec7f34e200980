// Writes a generated version-6 routing configuration under VO_ROOT for the
// converter's benchmark (bench/run_upshift_bench.sh):
//
//   upshift_gen SCALE
//
// At scale 1: 20000 static routes (every fifth with 2 to 4 gateways), 3000
// routing marks (on routes, rules and firewall rules), 5000 filter rules in
// 50 chains, 500 VRFs with 50 interfaces each.  Prints the number of
// records written.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vo/bus/ids.h"
#include "vo/store/store.h"

using namespace vo;

namespace {

size_t g_records = 0;

void put(Store& s, u32 id, const message& m) {
    s.set(id, m);
    g_records++;
}

std::string mark(u32 i, u32 marks) { return "mark" + std::to_string(i % marks); }

}  // namespace

int main(int argc, char** argv) {
    u32 scale = argc > 1 ? u32(atoi(argv[1])) : 1;
    u32 routes = 20000 * scale, marks = 3000 * scale, filters = 5000 * scale, chains = 50 * scale;
    u32 vrfs = 500 * scale;

    Store vrf("/vorn/store/routing/vrf");
    vrf.begin();
    for (u32 v = 1; v <= vrfs; v++) {
        message m;
        m.insert<std::string>(51, "vrf" + std::to_string(v));
        std::vector<u32> ifs;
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
        u32 n = i % 5 == 0 ? 2 + i % 3 : 1;
        for (u32 g = 0; g < n; g++) gws.push_back(0xc0a80001 + g + (i % 200 << 8));
        m.insert_vector<u32>(4, gws);
        if (i % 4 == 0) {
            m.insert<bool>(1019, true);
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
        if (i < nrules) m.insert<u32>(OBJ_NEXT, i + 1);
        put(rule, i, m);
    }
    message head;
    head.insert<u32>(OBJ_NEXT, 1);
    put(rule, ID_OMAP_HEAD, head);
    rule.commit();

    Store fw("/vorn/store/net/ipt-mangle");
    fw.begin();
    for (u32 i = 1; i <= marks; i++) {
        message m;
        m.insert<std::string>(1008, mark(i * 7, marks));
        put(fw, i, m);
    }
    fw.commit();

    Store filter("/vorn/store/routing/filter");
    filter.begin();
    for (u32 i = 1; i <= filters; i++) {
        message m;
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

    printf("%zu\n", g_records);
    return 0;
}
