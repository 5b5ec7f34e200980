/*
 * Checks the filter conversion at two levels. One table-driven test feeds single rules to
 * buildRuleText and compares text and notes; the other tests fill the v6 store, run convertFilters
 * and compare the written records, the captured output and the state flags. Captured output is
 * compared as a whole, so a change to a diagnostic line or to the order of conversion shows up
 * here too.
 */
#include "filters.h"

#include "tables.h"
#include "vo/testing/upshift.h"

using namespace upshift;
using namespace vo;
using upshift::test::ConverterTest;

namespace {

class FiltersTest : public ConverterTest {};

const char* kDst8 = "2010:bool = 1  10:u32 = 10.0.0.0  11:u32 = 10.255.255.255";

}  // namespace

// Keeps all single-rule cases in one table. Since conditions and actions are expected in a fixed
// order, moving a check in Builder breaks the cases that combine several settings, even when each
// piece of text is still right.
TEST_F(FiltersTest, RuleTexts) {
    stores(R"(
        store /vorn/store/routing/vrf
        record 8 { 51:str = "red" }
    )");
    // The rtab cases depend on this: "red" is loaded here and is expected as *1, while "new" is
    // not in the store and is expected as *1024.
    state().routingVrfs.loadStore(path::kV6Vrf, 51);
    // fields is the inside of a record in the text form that rec parses, so escapes are doubled:
    // "\\n" in the source reaches the parser as \n and becomes a real line break, as the expected
    // note shows. notes defaults to empty, so a case that lists none also checks that none is
    // produced.
    struct Case {
        std::string fields;
        std::string text;
        std::vector<std::string> notes = {};
    } cases[] = {
        // The Part's own examples.
        {std::string(kDst8) + "  2040:bool = 1  40:u32 = 8  3:u32 = 1",
         "if (dst == 10.0.0.0/8 && protocol static) { accept; }"},
        {std::string(kDst8) + "  2020:bool = 1  20:u32 = 8  21:u32 = 24  2040:bool = 1  40:u32 = 8  3:u32 = 1",
         "if (dst in 10.0.0.0/8 && dst-len in 8-24 && protocol static) { accept; }"},
        {"2020:bool = 1  20:u32 = 24  21:u32 = 24  1020:bool = 1", "if (dst-len != 24) { }"},
        {"2020:bool = 1  20:u32 = 1  21:u32 = 9  1020:bool = 1", "if (not dst-len in 1-9) { }"},
        {"2200:bool = 1  200:u32 = 100  1200:bool = 1", "if ((rip-tag != 100 || ospf-tag != 100)) { }"},
        {"2200:bool = 1  200:u32 = 100  1200:bool = 1  2:bool = 1", "if ((rip-tag == 100 || ospf-tag == 100)) { }"},
        {"2190:bool = 1  190:u32[] = [0xffffff01, 65000, 100]", "if (bgp-communities includes no-export,65000:100) { }"},
        {"2190:bool = 1  190:u32[] = [7]  3:u32 = 1", "accept;"},
        {"514:bool = 1  3:u32 = 4", "delete bgp-communities wk,other; return;"},
        {"514:bool = 1  414:u32[] = [0xffffff02, 0xffffff03, 1, 2, 3]", "set bgp-communities no-advertise,local-as,1:2;"},
        {"512:bool = 1  412:u32 = 2  430:u32[] = [65001]", "set bgp-path-prepend 3;"},
        {"512:bool = 1  412:u32 = 2  430:u32[] = [65002, 65001]", "set bgp-path-prepend 2;",
         {"'set-bgp-prepend-path 65001,65002' not supported"}},
        {"512:bool = 1  412:u32 = 255  430:u32[] = [7, 7]", "set bgp-path-prepend 2;"},
        {"430:u32[] = [7]", "set bgp-path-prepend 1;"},
        {"430:u32[] = [7, 8]", "", {"'set-bgp-prepend-path 7,8' not supported"}},
        {"520:bool = 1  420:u32[] = [1.1.1.1, 2.2.2.2]", "set gw 1.1.1.1;",
         {"'set-in-nexthop=1.1.1.1,2.2.2.2' reduced to 'set gw 1.1.1.1'"}},
        {"3:u32 = 6", "", {"action log is not available in v7"}},
        // Negation follows the rule's field 2 (protocol, ospf-type and
        // afi follow it alone).
        {"2:bool = 1  2030:bool = 1  30:str = \"x\"", "if (not chain x) { }"},
        {"2:bool = 1  2030:bool = 1  30:str = \"x\"  1030:bool = 1", "if (chain x) { }"},
        {"2:bool = 1  2040:bool = 1  40:u32 = 0x154  1040:bool = 1", "if (not protocol connected,rip,ospf,bgp) { }"},
        {"2040:bool = 1  40:u32 = 0x1", "if (protocol ) { }"},
        {"2240:bool = 1  240:u32 = 9  1240:bool = 1", "if (ospf-type nssa2) { }"},
        {"2:bool = 1  2240:bool = 1  240:u32 = 5", "if (not ospf-type ) { }"},
        {"2230:bool = 1  230:u32 = 0x3f", "if (afi ipv4,ipv6,l2vpn,vpnv4,vpnv6,l2vpn-cisco) { }"},
        {"2210:bool = 1  210:bool = 1", "if (bgp-network) { }"},
        {"2210:bool = 1", "if (not bgp-network) { }"},
        {"2210:bool = 1  2:bool = 1", "if (bgp-network) { }"},
        // Every other condition, in the table's order.
        {"2010:bool = 1  2220:bool = 1  220:a6 = 2001:db8::  221:u32 = 32  1010:bool = 1",
         "if (not dst == 2001:db8::/32) { }"},
        {"2010:bool = 1  2220:bool = 1", "if (dst == ::/0) { }"},
        {"2050:bool = 1  50:u32 = 1  51:u32 = 1  2060:bool = 1  60:u32 = 10  61:u32 = 20  2070:bool = 1  70:u32 = 5"
         "  71:u32 = 5  1070:bool = 1",
         "if (distance == 1 && scope in 10-20 && scope-target != 5) { }"},
        {"2080:bool = 1  80:u32 = 192.168.1.0  81:u32 = 192.168.1.255  2090:bool = 1  90:str = \"red\"",
         "if (pref-src in 192.168.1.0/24 && rtab *1) { }"},
        {"2090:bool = 1  90:str = \"new\"  1090:bool = 1", "if (not rtab *1024) { }"},
        {"2160:bool = 1  160:str = \"^65000 [0-9]+\"", "if (bgp-as-path-slow-legacy \"^65000 [0-9]+\") { }"},
        {"2170:bool = 1  170:u32 = 2  171:u32 = 4  2180:bool = 1  180:u32 = 9  181:u32 = 9  2140:bool = 1"
         "  140:u32 = 100  141:u32 = 200  2130:bool = 1  130:u32 = 0  131:u32 = 0  2150:bool = 1",
         "if (bgp-path-len in 2-4 && bgp-weight == 9 && bgp-local-pref in 100-200 && bgp-med == 0 && "
         "bgp-atomic-aggregate) { }"},
        {"2110:bool = 1  110:u32 = 5  526:bool = 1  426:msg[] = [ { 4000:u32 = 1  4001:u32 = 1.2.3.4  4003:u32 = 5 },"
         " { 4000:u32 = 3 }, { 4000:u32 = 2  4002:u32 = 65000  4003:u32 = 6 } ]"
         "  531:bool = 1  431:msg[] = [ { 4000:u32 = 3 } ]",
         "if (bgp-origin igp,incomplete && bgp-ext-communities includes rt:1.2.3.4:5,rt:65000:6) { }"},
        {"531:bool = 1  1531:bool = 1  431:msg[] = [ { 4000:u32 = 2  4002:u32 = 1  4003:u32 = 2 } ]",
         "if (not bgp-ext-communities includes soo:1:2) { }"},
        {"2100:bool = 1  100:str = \"say \\\"hi\\\" \\\\ bye\"", "if (comment text \"say \\\"hi\\\" \\\\ bye\") { }"},
        // Every action, in the table's order.
        {"501:bool = 1  401:u32 = 5  502:bool = 1  402:u32 = 6  503:bool = 1  403:u32 = 7  504:bool = 1"
         "  404:u32 = 10.0.0.1  507:bool = 1  407:u32 = 2  513:bool = 1  413:u32 = 1  511:bool = 1  411:u32 = 2"
         "  510:bool = 1  410:u32 = 3",
         "set distance 5; set scope 6; set scope-target 7; set pref-src 10.0.0.1; set gw-check icmp; "
         "set bgp-weight 1; set bgp-local-pref 2; set bgp-med 3;"},
        {"504:bool = 1  507:bool = 1  407:u32 = 3", "unset pref-src;"},
        {"525:bool = 1  425:u32[] = [1, 2]  527:bool = 1  427:msg[] = [ { 4000:u32 = 2  4002:u32 = 7  4003:u32 = 8 } ]"
         "  532:bool = 1  528:bool = 1  428:msg[] = [ { 4000:u32 = 1  4001:u32 = 9.9.9.9  4003:u32 = 1 } ]",
         "append bgp-communities 1:2; delete bgp-ext-communities rt; append bgp-ext-communities rt:7:8; "
         "delete bgp-ext-communities soo; append bgp-ext-communities rt:9.9.9.9:1;"},
        {"525:bool = 1", ""},
        {"516:bool = 1  416:u32 = 1", "set blackhole no;"},
        {"516:bool = 1  416:u32 = 6", "set blackhole yes;"},
        {"516:bool = 1  416:u32 = 7", "set blackhole yes;", {"type unreachable converted to blackhole"}},
        {"516:bool = 1  416:u32 = 8", "set blackhole yes;", {"type prohibit converted to blackhole"}},
        {"516:bool = 1  416:u32 = 2", ""},
        {"515:bool = 1  415:u32 = 9  509:bool = 1  409:str = \"hello world\"",
         "set rip-ext-tag 9; set ospf-ext-tag 9; set comment hello world;"},
        {"508:bool = 1  408:bool = 1  506:bool = 1  406:str = \"m\"", "",
         {"'set-disabled=yes' not supported", "'set-routing-mark m' not supported"}},
        {"508:bool = 1", "", {"'set-disabled=no' not supported"}},
        {"517:bool = 1  417:u32 = 1.2.3.4  519:bool = 1  419:a6 = 2001:db8::9  518:bool = 1  418:a6 = ::1"
         "  529:bool = 1  429:bool = 1  3:u32 = 2",
         "set gw 1.2.3.4; set gw 2001:db8::9; set use-te-nexthop yes; reject;"},
        {"518:bool = 1  418:a6 = ::ffff:1.2.3.4  529:bool = 1  3:u32 = 5", "set gw ::ffff:1.2.3.4; set use-te-nexthop no; reject;"},
        {"3:u32 = 3  3001:str = \"next\"", "jump next;"},
        {"3:u32 = 9", ""},
        // Incoming next hops.
        {"520:bool = 1", ""},
        {"523:bool = 1  423:a6[] = [fe80::1, fe80::2]  424:u32[] = [3, 4]  521:bool = 1  421:a6[] = [2001:db8::1]",
         "set gw fe80::1%*3;",
         {"'set-in-nexthop-linklocal=fe80::1%*3,fe80::2%*4' reduced to 'set gw fe80::1%*3'",
          "'set-in-nexthop-ipv6=2001:db8::1' not supported in combination with 'set-in-nexthop-linklocal'"}},
        {"523:bool = 1  423:a6[] = [fe80::1]  424:u32[] = [3, 4]  521:bool = 1  421:a6[] = [2001:db8::1, ::2]",
         "set gw 2001:db8::1;", {"'set-in-nexthop-ipv6=2001:db8::1,::2' reduced to 'set gw 2001:db8::1'"}},
        {"522:bool = 1  422:u32[] = [5, 6]", "set gw-interface *5;",
         {"'set-in-nexthop-direct=*5,*6' reduced to 'set gw-interface *5'"}},
        {"520:bool = 1  420:u32[] = [1.1.1.1]  522:bool = 1  422:u32[] = [5]", "set gw 1.1.1.1;",
         {"'set-in-nexthop-direct=*5' not supported in combination with other 'set-in-nexthop-...' variants"}},
        // Values that would break the rule text become notes.
        {"2100:bool = 1  100:str = \"a\\\"; accept; }\"  509:bool = 1  409:str = \"a\\\"; accept; }\"  3:u32 = 1",
         "if (comment text \"a\\\"; accept; }\") { accept; }",
         {"'set comment a\"; accept; }' not converted: the value cannot be written into rule text"}},
        {"2030:bool = 1  30:str = \"a b\"  3:u32 = 3  3001:str = \"x}\"", "",
         {"'chain a b' not converted: the value cannot be written into rule text",
          "'jump x}' not converted: the value cannot be written into rule text"}},
        {"509:bool = 1  409:str = \"line\\nbreak\"", "",
         {"'set comment line\nbreak' not converted: the value cannot be written into rule text"}},
        {"2030:bool = 1  30:str = \"x)\"  509:bool = 1  409:str = \"(fine)\"", "set comment (fine);",
         {"'chain x)' not converted: the value cannot be written into rule text"}},
        {"3:u32 = 3", "", {"'jump ' not converted: the value cannot be written into rule text"}},
        {"2160:bool = 1  160:str = \"a\\tb\"  2100:bool = 1  100:str = \"ok\"", "if (comment text \"ok\") { }",
         {"'bgp-as-path-slow-legacy a\tb' not converted: the value cannot be written into rule text"}},
        {"", ""},
    };
    for (const auto& c : cases) {
        // buildRuleText needs no store for the rule itself, so the parsed message goes straight
        // in. It is a temporary, which is enough because the result holds its own strings.
        RuleText t = buildRuleText(rec("{ " + c.fields + " }"));
        // The fields are printed on failure because the cases have no names, and EXPECT lets the
        // remaining ones run.
        EXPECT_EQ(t.text, c.text) << c.fields;
        EXPECT_EQ(t.notes, c.notes) << c.fields;
    }
    // Output from all cases adds up in table order: two prepend lists with different numbers, then
    // three rules with field 520 set, the second of which has no addresses and adds "v4 empty". A
    // new case that prints, or a reordered table, has to be matched here.
    EXPECT_EQ(takeOut(), "write prepend error msg\nwrite prepend error msg\nhas v4\nhas v4\nv4 empty\nhas v4\n");
}

// Follows rules from three chains through numbering, linking and disabling.
TEST_F(FiltersTest, ChainsAreWrittenByNameWithIdsInReadingOrder) {
    // The head points to 7, and the links lead on to 3, 5 and 9, where 0xffffffff ends the walk.
    // Record 9 has no chain name and must be skipped without using up an id. Nothing links to
    // record 11, so it comes last. Read in this order, records 7, 3, 5 and 11 become ids 1 to 4.
    stores(R"(
        store /vorn/store/routing/filter
        record 0xfffffffe { 0xfe0005:u32 = 7 }
        record 7 { 0xfe0005:u32 = 3  1:str = "b"  3:u32 = 1  0xfe0009:str = "first" }
        record 3 { 0xfe0005:u32 = 5  1:str = "a"  3:u32 = 6  0xfe000a:bool = 0 }
        record 5 { 0xfe0005:u32 = 9  1:str = "b"  3:u32 = 4 }
        record 9 { 0xfe0005:u32 = 0xffffffff  3:u32 = 1 }
        record 11 { 1:str = "ospf-in"  3:u32 = 1 }
    )");
    convertFilters();
    EXPECT_EQ(takeErr(), "/vorn/store/routing/filter: record 11 not in the chain, appended\n");
    // A rule prints its comment, if it has one, and then its text. The blank line is the empty
    // text of the rule whose only content was the log action.
    EXPECT_EQ(takeOut(), "first\naccept;\nupgrade-notes:\naction log is not available in v7\n\nreturn;\naccept;\n");
    // Ids follow the reading order although the chains are written by name, a before b. Rule 2 has
    // a note, so chain "a" is disabled, while "b" has none and stays as it was. Rule 4 holds the
    // highest id and therefore has no link to a next record.
    expectStore(path::kFrule, R"(
        record 1 { 0xfe0001:u32 = 1  0xfe0005:u32 = 2  0x2c5101:str = "b"  0x2c5102:str = "accept;"
                   0xfe0009:str = "first" }
        record 2 { 0xfe0001:u32 = 2  0xfe0005:u32 = 3  0x2c5101:str = "a"  0x2c5102:str = ""
                   0xfe0009:str = "upgrade-notes:\naction log is not available in v7"  0xfe000a:bool = 1 }
        record 3 { 0xfe0001:u32 = 3  0xfe0005:u32 = 4  0x2c5101:str = "b"  0x2c5102:str = "return;" }
        record 4 { 0xfe0001:u32 = 4  0x2c5101:str = "ospf-in"  0x2c5102:str = "accept;" }
        record 0xfffffffe { 0xfe0005:u32 = 1 }
    )");
    // The flags depend on the chain names alone: "ospf-in" received a rule and "ospf-out" did not.
    EXPECT_TRUE(state().ospfInFilter);
    EXPECT_FALSE(state().ospfOutFilter);
    // The message appears once per conversion, however many rules have notes.
    EXPECT_EQ(slurp("/flash/postlog"),
              "upshift encountered some problems with route filters! look at '/routing/filter/rule/print' for details\n");
}

TEST_F(FiltersTest, CommentsGainNotesAndAnEmptyStoreIsReported) {
    // Here the order comes from a list in the head record, [2, 1], instead of links, so record 2
    // becomes id 1. Record 1 has a comment of its own and an action that leads to a note.
    stores(R"(
        store /vorn/store/routing/filter
        record 0xfffffffe { 1:u32[] = [2, 1] }
        record 1 { 1:str = "c"  0xfe0009:str = "mine"  516:bool = 1  416:u32 = 8 }
        record 2 { 1:str = "c"  0xfe000a:bool = 1  3:u32 = 1 }
    )");
    convertFilters();
    // The note is added below the existing comment "mine" and does not replace it. Both rules
    // share chain "c", so the note on the second would disable the first even if it had not been
    // disabled already.
    expectStore(path::kFrule, R"(
        record 1 { 0xfe0001:u32 = 1  0xfe0005:u32 = 2  0x2c5101:str = "c"  0x2c5102:str = "accept;"
                   0xfe000a:bool = 1 }
        record 2 { 0xfe0001:u32 = 2  0x2c5101:str = "c"  0x2c5102:str = "set blackhole yes;"
                   0xfe0009:str = "mine\nupgrade-notes:\ntype prohibit converted to blackhole"  0xfe000a:bool = 1 }
        record 0xfffffffe { 0xfe0005:u32 = 1 }
    )");
    db().closeAll();
    vo::Store(path::kV6Filter).removeAll();
    // The target store still holds the records of the first conversion. Unless it is cleared too,
    // the final check could not tell whether the second run wrote anything.
    vo::Store(path::kFrule).removeAll();
    // Drops error output captured so far, so that the next comparison sees the second run alone.
    takeErr();
    convertFilters();
    EXPECT_EQ(takeErr(), "v6 filter store empty\n");
    // Not even a head record may appear, since convertFilters returns before it creates a
    // converter.
    EXPECT_EQ(dump(path::kFrule), "");
}

// Guards against endless reading when the links form a circle.
TEST_F(FiltersTest, ChainLoopsEndTheWalk) {
    // The head leads to 1, 1 to 2, and 2 back to 1, so no link ever ends the chain.
    stores(R"(
        store /vorn/store/routing/filter
        record 0xfffffffe { 0xfe0005:u32 = 1 }
        record 1 { 0xfe0005:u32 = 2  1:str = "x"  3:u32 = 1 }
        record 2 { 0xfe0005:u32 = 1  1:str = "x"  3:u32 = 2 }
    )");
    convertFilters();
    EXPECT_EQ(takeErr(), "/vorn/store/routing/filter: chain loops back to 1, walk stopped\n");
    // Both rules are converted exactly once: the ids are 1 and 2 plus the head record 0xfffffffe.
    // Reading a rule again after the loop closes would add an id 3.
    EXPECT_EQ(db().ids(path::kFrule), (std::vector<u32>{1, 2, 0xfffffffe}));
}
