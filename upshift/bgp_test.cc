/*
 * Tests the BGP conversion at two levels. Table-driven cases pass hand-written records straight to
 * bgpTemplate, bgpConnection, bgpNetworkFixMask and bgpNetworkEntry and compare the returned
 * record, while the store tests seed v6 stores, run convertBgp and compare the v7 stores and the
 * printed lines. The direct tests follow the converter's order: a template is made before the
 * connections that use it, because making it edits the instance, and a network's mask is fixed
 * before its entry is built. Field numbers are written out literally, so the expected records do
 * not depend on the converter's own constants.
 */
#include "bgp.h"

#include "tables.h"
#include "vo/testing/upshift.h"

using namespace upshift;
using namespace vo;
using upshift::test::ConverterTest;

namespace {

class BgpTest : public ConverterTest {
protected:
    // Runs convertBgp alone through the fixture's run(), without the driver, so the version check,
    // snapshot and renumbering of a full conversion play no part in these tests.
    void convert() {
        run([] { convertBgp(); });
    }
};

}  // namespace

// Checks which instance fields reach the template, and under which conditions. An AS is low + high
// * 65536 when the low part is not 0: 13 = 2 with 21 = 5 gives 5 + 131072 = 131077. With a
// confederation AS in force, that AS takes 0x2c2003 and the own AS moves to 0x2c2004; otherwise
// the own AS stays in 0x2c2003 and 0x2c2004 is absent.
TEST_F(BgpTest, InstanceFieldsAndAsNumbers) {
    struct {
        const char* why;
        const char* instance;
        const char* tmpl;
    } cases[] = {
        {"names, flags, router id only with 115, the address 3 when not 0",
         R"({ 0xfe0010:str = "main"  0xfe000a:bool = 0  0xfe0009:str = "c"  15:u32 = 1.1.1.1  115:bool = 1
              16:bool = 0  3:u32 = 9.9.9.9  12:str = "out"  5:bool = 1  11:bool = 1 })",
         R"({ 0xfe0010:str = "main"  0xfe000a:bool = 0  0xfe0009:str = "c"  0x2c2001:u32 = 1.1.1.1
              0x2c2002:bool = 1  0x2c2009:u32 = 9.9.9.9  0x2c2019:str = "out"  0x2c2027:u32 = 0x708
              0x2c201a:str = "bgp-networks" })"},
        {"no 115, 16 true, 3 of 0, empty 12",
         R"({ 15:u32 = 1.1.1.1  16:bool = 1  3:u32 = 0  12:str = ""  6:bool = 1  7:bool = 1  9:bool = 1 })",
         R"({ 0x2c2027:u32 = 0x54  0x2c201a:str = "bgp-networks" })"},
        {"AS 1 with low part 10 is 65546", R"({ 2:u32 = 1  20:u32 = 10 })",
         R"({ 0x2c2003:u32 = 65546  0x2c201a:str = "bgp-networks" })"},
        {"low part 0: the AS as it stands", R"({ 2:u32 = 65001  20:u32 = 0 })",
         R"({ 0x2c2003:u32 = 65001  0x2c201a:str = "bgp-networks" })"},
        {"confederation (113 absent counts as on): its AS, then the own AS",
         R"({ 2:u32 = 65001  13:u32 = 100 })",
         R"({ 0x2c2003:u32 = 100  0x2c2004:u32 = 65001  0x2c201a:str = "bgp-networks" })"},
        {"confederation AS with a low part", R"({ 2:u32 = 65001  13:u32 = 2  21:u32 = 5  113:bool = 1 })",
         R"({ 0x2c2003:u32 = 131077  0x2c2004:u32 = 65001  0x2c201a:str = "bgp-networks" })"},
        {"confederation on, its AS 0: the own AS", R"({ 2:u32 = 65001  13:u32 = 0  113:bool = 1 })",
         R"({ 0x2c2003:u32 = 65001  0x2c201a:str = "bgp-networks" })"},
        {"confederation off: the own AS only", R"({ 2:u32 = 65001  13:u32 = 100  113:bool = 0 })",
         R"({ 0x2c2003:u32 = 65001  0x2c201a:str = "bgp-networks" })"},
        {"no AS at all", R"({ 113:bool = 0 })", R"({ 0x2c201a:str = "bgp-networks" })"},
        {"18 counts as true when 17 and 117 are", R"({ 17:bool = 1  117:bool = 1 })",
         R"({ 0x2c2007:bool = 1  0x2c201a:str = "bgp-networks" })"},
        {"17 alone does not", R"({ 17:bool = 1  18:bool = 0 })", R"({ 0x2c201a:str = "bgp-networks" })"},
    };
    for (const auto& c : cases) {
        // Needs a named, modifiable record because bgpTemplate edits its argument; a fresh one for
        // each case keeps those edits from reaching the next.
        message I = rec(c.instance);
        // Whole records are compared as text, so a field that should have been left out fails the
        // case just like a missing or wrong one. Passing false means OBJ_DEFAULT must not appear.
        EXPECT_EQ(text(bgpTemplate(I, false)), text(rec(c.tmpl))) << c.why;
    }
}

// Checks the side effect on the instance, which matters because bgpConnection later reads the same
// edited record. Turning 113 off drops the ranges in 22; a 3 of 0 and empty strings in 12 and 23
// are dropped too, and 18 is added because 17 and 117 are both true.
TEST_F(BgpTest, TemplateEditsTheInstanceInMemory) {
    message I = rec(R"({ 113:bool = 0  22:msg[] = [ { 0:u32 = 1 } ]  3:u32 = 0  12:str = ""  23:str = ""
                         17:bool = 1  117:bool = 1 })");
    // The returned template is ignored; only the edits count here. Passing true must leave no
    // trace in the instance.
    bgpTemplate(I, true);
    EXPECT_EQ(text(I), text(rec("{ 113:bool = 0  17:bool = 1  117:bool = 1  18:bool = 1 }")));
    // The opposite case: 113 is absent, which counts as on, so 22 stays, as do the non-zero 3 and
    // the non-empty 12. Only the false 18 goes.
    message J = rec(R"({ 22:msg[] = [ { 0:u32 = 1 } ]  3:u32 = 7  12:str = "x"  18:bool = 0 })");
    bgpTemplate(J, false);
    EXPECT_EQ(text(J), text(rec(R"({ 22:msg[] = [ { 0:u32 = 1 } ]  3:u32 = 7  12:str = "x" })")));
}

// Only the first instance without an id of its own is template 1; a later
// one takes the next id (each would overwrite template 1 otherwise).
TEST_F(BgpTest, TemplateIdsAndEachPeerOnItsInstance) {
    // Instance 0 becomes template 1 and instance 4 takes 2. Record 5 has no OBJ_ID, but template 1
    // is taken, so it gets 3. Record 6 carries 0xfe0013 = 1 and must yield neither a template nor
    // a message. Field 15 of a peer names its instance by record number, so 15 = 5 finds record 5
    // although that record holds no id field.
    stores(R"(
        store /vorn/store/bgconf/general
        record 0 { 0xfe0001:u32 = 0  0xfe0010:str = "default"  2:u32 = 65001 }
        record 4 { 0xfe0001:u32 = 4  0xfe0010:str = "four"  2:u32 = 65004 }
        record 5 { 0xfe0010:str = "no-id"  2:u32 = 65005 }
        record 6 { 0xfe0001:u32 = 6  0xfe0013:u32 = 1  0xfe0010:str = "gone" }
        store /vorn/store/bgconf/peer
        record 1 { 0xfe0010:str = "p-no-id"  15:u32 = 5  2:u32 = 65005 }
        record 2 { 0xfe0010:str = "p-default"  15:u32 = 0  2:u32 = 65001 }
        record 3 { 0xfe0010:str = "p-four"  15:u32 = 4  2:u32 = 7 }
        record 9 { 0xfe0010:str = "p-lost"  15:u32 = 77  2:u32 = 7 }
    )");
    convert();
    // Just one line is expected: the first instance without an id of its own is converted
    // silently, and the record with 0xfe0013 set is passed over without a word.
    EXPECT_EQ(takeOut(), "bgp instance \"no-id\" has no id of its own like an earlier one; converted as template 3\n");
    // Only template 1 carries 0xfe000d (OBJ_DEFAULT). The later instance without an id must not
    // have it, even though it too has no id of its own.
    expectStore(path::kBgpTemplate, R"(
        record 1 { 0xfe0010:str = "default"  0xfe000d:bool = 1  0x2c2003:u32 = 65001  0x2c201a:str = "bgp-networks" }
        record 2 { 0xfe0010:str = "four"  0x2c2003:u32 = 65004  0x2c201a:str = "bgp-networks" }
        record 3 { 0xfe0010:str = "no-id"  0x2c2003:u32 = 65005  0x2c201a:str = "bgp-networks" }
    )");
    // Connections in set order; a peer whose instance is missing keeps its
    // id with an empty record.
    expectStore(path::kBgpConn, R"(
        record 1 { 0x2c2033:u32[] = [3]  0xfe0010:str = "p-no-id"  0x2c2011:u32 = 65005  0x2c2206:u32 = 1
                   0x2c2205:bool = 1  0x2c2204:bool = 1 }
        record 2 { 0x2c2033:u32[] = [1]  0xfe0010:str = "p-default"  0x2c2011:u32 = 65001  0x2c2206:u32 = 1
                   0x2c2205:bool = 1  0x2c2204:bool = 1 }
        record 3 { 0x2c2033:u32[] = [2]  0xfe0010:str = "p-four"  0x2c2011:u32 = 7  0x2c2206:u32 = 63
                   0x2c2205:bool = 1  0x2c2204:bool = 1 }
        record 4 { }
    )");
}

// Checks the role in 0x2c2206 and the split of the peer's AS. When the peer's AS is the own AS or
// a member, 0x2c2011 gets the confederation AS and 0x2c2012 the peer's: 65015 lies in 65010-65020,
// so the result is 100, 65015 and role 62. An outside AS such as 200 stays in 0x2c2011 with role
// 63. The own AS gives role 1, or 2 when bool 11 is set.
TEST_F(BgpTest, ConfederationRoles) {
    // Confederation AS 100, own AS 65001; members 65002 (array 14) and the
    // ranges 65010-65020, 65030 (hi 0 is lo) and 65040-65035 (skipped).
    message I = rec(R"({ 2:u32 = 65001  13:u32 = 100  113:bool = 1  14:u32[] = [65002]
                         22:msg[] = [ { 0:u32 = 65010  1:u32 = 65020 }, { 0:u32 = 65030  1:u32 = 0 },
                                      { 0:u32 = 65040  1:u32 = 65035 } ] })");
    // Built before the cases run, since this call edits I, and bgpConnection takes the edited
    // instance together with its template.
    message T = bgpTemplate(I, false);
    // The same member 65002 with 113 off: array 14 must then have no effect, so the peer keeps its
    // AS and gets role 63 instead of 62.
    message off = rec("{ 2:u32 = 65001  13:u32 = 100  113:bool = 0  14:u32[] = [65002] }");
    message Toff = bgpTemplate(off, false);
    struct {
        const char* why;
        // Pointers let the rows share the two prepared instances; inst and tmpl of a row must come
        // from the same bgpTemplate call.
        const message* inst;
        const message* tmpl;
        const char* peer;
        u32 as, confAs, role;  // 0: field absent
    } cases[] = {
        {"own AS", &I, &T, "{ 2:u32 = 65001 }", 100, 65001, 1},
        {"own AS, bool 11", &I, &T, "{ 2:u32 = 65001  11:bool = 1 }", 100, 65001, 2},
        {"member of array 14", &I, &T, "{ 2:u32 = 65002 }", 100, 65002, 62},
        {"inside a range", &I, &T, "{ 2:u32 = 65015 }", 100, 65015, 62},
        {"range edge", &I, &T, "{ 2:u32 = 65020 }", 100, 65020, 62},
        {"hi 0 means lo", &I, &T, "{ 2:u32 = 65030 }", 100, 65030, 62},
        {"range with hi below lo skipped", &I, &T, "{ 2:u32 = 65037 }", 65037, 0, 63},
        {"outside", &I, &T, "{ 2:u32 = 200 }", 200, 0, 63},
        {"AS from a low part", &I, &T, "{ 2:u32 = 0  32:u32 = 65002 }", 100, 65002, 62},
        {"confederation off: the AS as it stands", &off, &Toff, "{ 2:u32 = 65002 }", 65002, 0, 63},
        {"confederation off, own AS", &off, &Toff, "{ 2:u32 = 65001 }", 65001, 0, 1},
        {"no AS in the peer", &I, &T, "{ }", 0, 0, 63},
    };
    for (const auto& c : cases) {
        message C = bgpConnection(rec(c.peer), *c.inst, *c.tmpl, 1);
        EXPECT_EQ(C.get<u32>(0x2c2011, 0), c.as) << c.why;
        EXPECT_EQ(C.get<u32>(0x2c2012, 0), c.confAs) << c.why;
        // Presence is checked separately because get() with default 0 cannot tell an absent field
        // from one that holds 0.
        EXPECT_EQ(C.has<u32>(0x2c2012), c.confAs != 0) << c.why;
        EXPECT_EQ(C.get<u32>(0x2c2206, 0), c.role) << c.why;
    }
}

// Checks the peer fields that do not depend on the AS. 0x2c2204 is the inverse of 37, and true
// when 37 is absent. Values equal to a default are left out, such as 180 in 13, while 60 is
// copied. Addresses become nested records with a full host prefix, and the local one may come from
// the defaults nested under 0xfe001d.
TEST_F(BgpTest, PeerFields) {
    message I, T;
    struct {
        const char* why;
        const char* peer;
        const char* conn;  // besides 0x2c2033, 0x2c2205 and the role 63
    } cases[] = {
        {"nothing set: 0x2c2204 is not 37", "{ }", "{ 0x2c2204:bool = 1 }"},
        {"16 absent, 255, 0xffffffff give nothing; 7 is copied", "{ 16:u32 = 255  37:bool = 1 }",
         "{ 0x2c2204:bool = 0 }"},
        {"16 = 0xffffffff", "{ 16:u32 = 0xffffffff }", "{ 0x2c2204:bool = 1 }"},
        {"16 = 7", "{ 16:u32 = 7 }", "{ 0x2c200f:u32 = 7  0x2c2204:bool = 1 }"},
        {"copies by flag and default",
         R"({ 12:u32 = 5  212:bool = 1  33:u32 = 6  233:bool = 0  13:u32 = 180  25:u32 = 3  24:u32 = 0  31:u32 = 9
              10:str = "in"  9:str = ""  38:bool = 1  34:bool = 0  36:bool = 1  3:bool = 1  39:u32 = 4  20:str = "key"
              0xfe000a:bool = 0  0xfe0009:str = "" })",
         R"({ 0x2c2015:u32 = 5  0x2c200e:u32 = 6  0x2c2028:u32 = 9  0x2c2019:str = "in"  0x2c201f:bool = 1
              0x2c201c:bool = 1  0x2c201e:bool = 1  0x2c201d:u32 = 4  0x2c2203:str = "key"  0x2c2204:bool = 1 })"},
        {"hold time default 1 and keepalive default 180 give nothing; other values are copied",
         "{ 25:u32 = 1  13:u32 = 60  24:u32 = 2  0xfe000a:bool = 1  0xfe0009:str = \"c\" }",
         R"({ 0x2c2016:u32 = 60  0x2c2026:u32 = 2  0xfe000a:bool = 1  0xfe0009:str = "c"  0x2c2204:bool = 1 })"},
        // DECISION: a peer address is one host: /32 or /128.
        {"remote IPv4, local IPv4 with interface and table",
         "{ 27:u32 = 10.0.0.2  1:u32 = 10.0.0.1  30:u32 = 7  14:u32 = 1024 }",
         R"({ 0x2c2201:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.0.0.2  0xfeff25:u32 = 32 }
              0x2c2202:msg = { 0xfeff1f:u32 = 1  0xfeff20:u32 = 10.0.0.1  0xfeff25:u32 = 32  0xfeff22:u32 = 7
                               0xfeff23:u32 = 1024 }
              0x2c2209:u32 = 1024  0x2c2204:bool = 1 })"},
        {"remote IPv6 with interface; a zero IPv4 address is no remote",
         "{ 27:u32 = 0  28:a6 = fe80::2  29:u32 = 4 }",
         R"({ 0x2c2201:msg = { 0xfeff1f:u32 = 2  0xfeff21:a6 = fe80::2  0xfeff25:u32 = 128  0xfeff22:u32 = 4 }
              0x2c2204:bool = 1 })"},
        {"interface 0xffffffff and :: are no remote", "{ 28:a6 = ::  29:u32 = 0xffffffff }",
         "{ 0x2c2204:bool = 1 }"},
        {"local address only inside the nested defaults",
         "{ 0xfe001d:msg = { 26:a6 = 2001:db8::1 } }",
         R"({ 0x2c2202:msg = { 0xfeff1f:u32 = 2  0xfeff21:a6 = 2001:db8::1  0xfeff25:u32 = 128 }
              0x2c2204:bool = 1 })"},
    };
    // The peers below carry no AS, so none of them matches this one and role 63 holds in each row.
    T.insert<u32>(0x2c2003, 65001);
    for (const auto& c : cases) {
        // The rows list only what differs between cases; the three fields common to each
        // connection are added here. The template id 1 passed to bgpConnection comes back as the
        // one-element array in 0x2c2033.
        message want = rec(c.conn);
        want.insert_vector<u32>(0x2c2033, {1});
        want.insert<bool>(0x2c2205, true);
        want.insert<u32>(0x2c2206, 63);
        EXPECT_EQ(text(bgpConnection(rec(c.peer), I, T, 1)), text(want)) << c.why;
    }
}

// The template's routing table: a v6 VRF resolves to its v7 id (ids 3 and
// 7 are the first and second VRF), a new mark to a new table.
TEST_F(BgpTest, TemplateTableOfAVrfIsItsVersionSevenId) {
    // VRFs are renumbered by position, so record 7, "blue", is v7 VRF 2, and copying the v6 id
    // would be wrong. "other" is no VRF and becomes the first new table, 1024, while "main" gives
    // table 0, written out rather than omitted. Template ids start at 2 because these instances
    // have ids of their own, and 1 is kept for the default.
    stores(R"(
        store /vorn/store/routing/vrf
        record 3 { 51:str = "red" }
        record 7 { 51:str = "blue" }
        store /vorn/store/bgconf/general
        record 1 { 0xfe0001:u32 = 1  23:str = "blue" }
        record 2 { 0xfe0001:u32 = 2  23:str = "red" }
        record 3 { 0xfe0001:u32 = 3  23:str = "other" }
        record 4 { 0xfe0001:u32 = 4  23:str = "main" }
    )");
    convert();
    expectStore(path::kBgpTemplate, R"(
        record 2 { 0x2c2006:u32 = 2  0x2c201a:str = "bgp-networks" }
        record 3 { 0x2c2006:u32 = 1  0x2c201a:str = "bgp-networks" }
        record 4 { 0x2c2006:u32 = 1024  0x2c201a:str = "bgp-networks" }
        record 5 { 0x2c2006:u32 = 0  0x2c201a:str = "bgp-networks" }
    )");
}

TEST_F(BgpTest, NetworkMasks) {
    struct {
        const char* why;
        const char* network;
        const char* entry;  // besides OBJ_NAME
    } cases[] = {
        {"in order", "{ 1:u32 = 10.1.0.0  2:u32 = 255.255.0.0 }", "{ 3:u32 = 10.1.0.0  4:u32 = 16 }"},
        {"byte-reversed (0x00ffffff): mask and address swapped",
         "{ 1:u32 = 0.0.0.10  2:u32 = 0.255.255.255 }", "{ 3:u32 = 10.0.0.0  4:u32 = 24 }"},
        {"byte-reversed /20", "{ 1:u32 = 0.16.1.172  2:u32 = 0.240.255.255 }", "{ 3:u32 = 172.1.16.0  4:u32 = 20 }"},
        {"all ones stays", "{ 1:u32 = 10.0.0.1  2:u32 = 255.255.255.255 }", "{ 3:u32 = 10.0.0.1  4:u32 = 32 }"},
        {"zero mask stays", "{ 1:u32 = 1.2.3.4  2:u32 = 0 }", "{ 3:u32 = 0.0.0.0  4:u32 = 0 }"},
        {"reversed mask without address", "{ 2:u32 = 0.0.255.255 }", "{ 3:u32 = 0.0.0.0  4:u32 = 16 }"},
        {"host bits are cut by the list entry", "{ 1:u32 = 10.0.0.77  2:u32 = 255.255.255.0 }",
         "{ 3:u32 = 10.0.0.0  4:u32 = 24 }"},
        {"IPv6", "{ 6:a6 = 2001:db8:1::  7:u32 = 48 }", "{ 6:a6 = 2001:db8:1::  7:u32 = 48 }"},
        {"disabled, comment", R"({ 1:u32 = 10.0.0.0  2:u32 = 255.0.0.0  0xfe000a:bool = 1  0xfe0009:str = "n" })",
         R"({ 3:u32 = 10.0.0.0  4:u32 = 8  0xfe000a:bool = 1  0xfe0009:str = "n" })"},
        {"not disabled, empty comment", R"({ 1:u32 = 10.0.0.0  2:u32 = 255.0.0.0  0xfe000a:bool = 0  0xfe0009:str = "" })",
         "{ 3:u32 = 10.0.0.0  4:u32 = 8 }"},
    };
    for (const auto& c : cases) {
        message N = rec(c.network), E;
        // Must come before bgpNetworkEntry, which turns the mask into a prefix length and expects
        // it in order.
        bgpNetworkFixMask(N);
        u32 family = 0;
        // A fatal check, since the entry means nothing when the call returns false.
        ASSERT_TRUE(bgpNetworkEntry(N, E, family)) << c.why;
        message want = rec(c.entry);
        // Entries share the name of the list; a network's own name is not carried over.
        want.insert<std::string>(OBJ_NAME, "bgp-networks");
        EXPECT_EQ(text(E), text(want)) << c.why;
        // The expected family follows from the expected record: an IPv6 address in field 6 means
        // FAMILY_IPV6, otherwise FAMILY_IPV4.
        EXPECT_EQ(family, want.has<Addr6>(6) ? FAMILY_IPV6 : FAMILY_IPV4) << c.why;
    }
    message E;
    u32 family = 0;
    // A record with a name but no address or mask of either family must be refused, which
    // convertBgp reports as holding no prefix.
    EXPECT_FALSE(bgpNetworkEntry(rec(R"({ 0xfe0010:str = "x" })"), E, family));
}

// The address lists are not cleared: ids already there are kept; the IPv6
// list is opened (and its ids reserved) only when an IPv6 entry comes.
TEST_F(BgpTest, NetworksJoinTheExistingAddressLists) {
    // New entries take the next free id of their own list: 3 after the two IPv4 entries, 2 after
    // the single IPv6 one. Records 8 and 9 both stay out, but for different reasons: 8 has no
    // prefix, and 9 is marked with 0xfe0013.
    stores(R"(
        store /vorn/store/net/address-list
        record 1 { 0xfe0010:str = "mine"  3:u32 = 1.1.1.1  4:u32 = 32 }
        record 2 { 0xfe0010:str = "mine"  3:u32 = 2.2.2.2  4:u32 = 32 }
        store /vorn/store/net/address-list6
        record 1 { 0xfe0010:str = "six" }
        store /vorn/store/bgconf/network
        record 5 { 0xfe0010:str = "a"  1:u32 = 10.0.0.0  2:u32 = 255.0.0.0 }
        record 3 { 0xfe0010:str = "b"  6:a6 = 2001:db8::  7:u32 = 32 }
        record 8 { 0xfe0010:str = "empty" }
        record 9 { 0xfe0010:str = "gone"  0xfe0013:u32 = 1  1:u32 = 9.0.0.0  2:u32 = 255.0.0.0 }
    )");
    convert();
    // Only the record without a prefix is reported; the one marked with 0xfe0013 is skipped
    // silently even though its prefix is valid.
    EXPECT_EQ(takeOut(), "bgp network \"empty\" holds no prefix, not converted\n");
    expectStore(path::kAddrList, R"(
        record 1 { 0xfe0010:str = "mine"  3:u32 = 1.1.1.1  4:u32 = 32 }
        record 2 { 0xfe0010:str = "mine"  3:u32 = 2.2.2.2  4:u32 = 32 }
        record 3 { 0xfe0010:str = "bgp-networks"  3:u32 = 10.0.0.0  4:u32 = 8 }
    )");
    expectStore(path::kAddrList6, R"(
        record 1 { 0xfe0010:str = "six" }
        record 2 { 0xfe0010:str = "bgp-networks"  6:a6 = 2001:db8::  7:u32 = 32 }
    )");
}
