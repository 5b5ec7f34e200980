// The record conversions of BGP, MPLS, OSPF, RIP and BFD over arbitrary v6
// records: nothing may crash, and the values whose range the rules fix
// stay in it (roles, key times, text shapes, families).  The input is a
// flattened message or, when it does not parse as one, a list of fields
// of the keys these conversions read.
#include <cstdlib>
#include <sstream>

#include "bgp.h"
#include "mpls.h"
#include "ospf.h"
#include "rip.h"
#include "vo/testing/fuzzbytes.h"

using namespace upshift;
using namespace vo;

namespace {

// One table serves all value types: structured() draws the key and the type separately, so a
// conversion also meets its keys with a type it does not expect.
const u32 kKeys[] = {0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,    13,
                     14,   15,   16,   17,   18,   19,   20,   21,   22,   23,   24,   25,   26,    27,
                     28,   29,   30,   31,   32,   33,   34,   36,   37,   38,   39,   40,   41,    42,
                     113,  115,  117,  212,  233,  1014, 1016, 1019, 1022, 1025, 2001, 2002, 2004,  2005,
                     2006, 2007, 2008, 2010, 2011, 2012, 2013, 2014, 2015, 3001, 3003, 3004, 3101,  3103,
                     3104, 3111, 3112, 3113, 3114, 4000, 4001, 4002, 4003, OBJ_ID, OBJ_NAME, OBJ_COMMENT,
                     OBJ_DISABLED, OBJ_DEFAULTS, 0x10001, 0x10006, 0x10008, 0x10066};

struct Reader : vo::test::FuzzBytes {
    u32 key() { return kKeys[byte() % (sizeof kKeys / sizeof kKeys[0])]; }
    // Three remainders of four give 0 to 11, the fourth an arbitrary word.
    u32 small() { return byte() % 4 ? byte() % 12 : word(); }
    std::string text() {
        size_t len = byte() % 16;
        std::string s;
        // The array has 19 characters before its terminating zero, so the remainder by 19 never
        // picks the terminator. The closing z is not a hex digit, which makes nearly valid hex
        // text possible.
        static const char kHex[] = "0123456789abcdefABz";
        while (len-- && n) s += byte() % 2 ? kHex[byte() % 19] : char(byte());
        return s;
    }
};

message structured(Reader& r, int depth) {
    message m;
    for (int fields = r.byte() % 24; fields > 0 && r.n; fields--) {
        u32 k = r.key();
        switch (r.byte() % 8) {
        case 0: m.insert<bool>(k, r.byte() & 1); break;
        case 1: m.insert<u32>(k, r.small()); break;
        case 2: m.insert<std::string>(k, r.text()); break;
        case 3: m.insert<Addr6>(k, r.a6()); break;
        case 4: {
            std::vector<u32> v;
            for (int i = r.byte() % 5; i > 0; i--) v.push_back(r.small());
            m.insert_vector<u32>(k, v);
            break;
        }
        // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
        case 5: m.insert<u64>(k, u64(r.word()) << 32 | r.word()); break;
        case 6:
            // The top message has depth 0 and the deepest nested one depth 3; there the two
            // message cases insert nothing. This bounds the recursion whatever the input holds.
            if (depth < 3) m.insert<message>(k, structured(r, depth + 1));
            break;
        default:
            if (depth < 3) {
                std::vector<message> v;
                for (int i = r.byte() % 3; i > 0; i--) v.push_back(structured(r, depth + 1));
                m.insert_vector<message>(k, v);
            }
        }
    }
    return m;
}

void check(bool ok) {
    // A plain abort() keeps the checks active in builds that define NDEBUG, where assert() would
    // vanish.
    if (!ok) abort();
}

bool endsWith(const std::string& s, const std::string& tail) {
    // The size is compared first, since the unsigned subtraction would wrap for a string shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static std::ostringstream sink;
    static int runs = 0;
    setStreams(&sink, &sink);
    if (++runs % 1000 == 0) resetState();
    sink.str("");
    message a, b;
    // A flattened input gives both records the same content. Otherwise both are drawn from one
    // reader, b after a, so b gets the bytes a left over.
    if (a.unflatten(data, size)) {
        b = a;
    } else {
        Reader r{{data, size}};
        a = structured(r, 0);
        b = structured(r, 0);
    }

    // BGP.
    message inst = a;
    message T = bgpTemplate(inst, true);
    check(T.get<std::string>(0x2c201a) == "bgp-networks");
    message C = bgpConnection(b, inst, T, 1);
    u32 role = C.get<u32>(0x2c2206);
    check(role == 1 || role == 2 || role == 62 || role == 63);
    // A missing field reads as 0 and passes; only a stored 0xffffffff fails.
    check(C.get<u32>(0x2c200f, 0) != 0xffffffff);
    message N = b, E;
    // The mask is fixed in place on a copy of b, before the entry is built from it.
    bgpNetworkFixMask(N);
    u32 family = 0;
    // The family and the entry are checked only when the conversion reports success.
    if (bgpNetworkEntry(N, E, family)) {
        check(family == FAMILY_IPV4 || family == FAMILY_IPV6);
        check(!(family == FAMILY_IPV4 && E.has<u32>(7)));
        check(E.get<std::string>(OBJ_NAME) == "bgp-networks");
    }

    // MPLS.
    for (auto f : {ldpInstanceRecord, ldpIfaceRecord, ldpLocalRecord, ldpRemoteRecord, ldpNeighRecord,
                   ldpFilterRecord, rsvpIfaceRecord, rsvpPathRecord, vplsIfaceSettings, teTunnelRecord,
                   mplsMainRecord})
        f(a);
    for (bool cisco : {false, true}) {
        u32 kind = vplsRecord(a, cisco).get<u32>(0x2c9a06);
        check(kind == 1 || kind == 2);
    }

    // OSPF.
    std::string id = ospfDomainId(a);
    check(id.empty() || id.find(':') != std::string::npos);
    // The map holds a single area, b, under the number in field 14 of a, or 0 without one.
    std::map<u32, message> areas = {{a.get<u32>(14, 0), b}};
    for (u32 v : {2u, 3u}) {
        std::string name = ospfInstanceRecord(a, v, areas).get<std::string>(OBJ_NAME);
        check(endsWith(name, v == 2 ? "-v2" : "-v3"));
        check(endsWith(ospfAreaRecord(b, v, 1).get<std::string>(OBJ_NAME), v == 2 ? "-v2" : "-v3"));
    }
    message attrs;
    ospfIfaceAttrs(attrs, b);
    if (attrs.has<u32>(0x2c7006)) {
        u32 t = attrs.get<u32>(0x2c7006);
        check(t == 0 || t == 1 || t == 2 || t == 7);
    }

    // RIP and BFD.
    ripInstanceAttrs(a);
    message key;
    if (ripKeyRecord(b, key)) {
        // The converted start may move within a day but not to another one: 90000 and 100000 both
        // divide to 1 and would match, 172800 gives 2 and would not.
        check(key.get<u32>(0x2c7a04) / 86400 == b.get<u32>(5) / 86400);
        u32 end = key.get<u32>(0x2c7a05);
        // The end may move by whole days but keeps its time of day, unless it is 0xffffffff. For a
        // field 8 of 100000 the remainder is 13600, so 186400 passes as well.
        check(end == 0xffffffff || end % 86400 == b.get<u32>(8) % 86400);
    }
    message bfd = bfdRecord(a);
    check(bfd.has<u32>(610) == a.has<u32>(1));
    // The default of 1 lets a missing field pass, so this rejects only a stored zero.
    check(bfd.get<u32>(610, 1) != 0);
    return 0;
}
