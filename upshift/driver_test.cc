/*
 * Runs the whole conversion through runUpshift on a temporary store tree and checks what it leaves
 * behind: stores, version mark, snapshot, log and printed lines. The central promise is that the
 * result depends only on the v6 input, so later tests repeat the run, force it again after edits,
 * and kill it after chosen store writes, then compare full dumps of the tree. One sample
 * configuration feeds most of these tests. Another group reads the ordered outputs back through
 * the ordered map, to prove that their chains can be walked.
 */
#include "driver.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "filters.h"
#include "snapshot.h"
#include "vo/route/prfx.h"
#include "tables.h"
#include "vo/testing/upshift.h"
#include "vo/cfg/typed.h"

using namespace upshift;
using namespace vo;
using upshift::test::ConverterTest;

namespace {

// A small configuration touching every store the conversion writes.
const char* kConfig = R"(
    store /vorn/store/routing/vrf
    record 3 { 51:str = "red"  52:u32[] = [5, 6]  1053:bool = 1  1054:bool = 1  54:u32 = 65000  55:u32 = 3 }
    record 7 { 51:str = "blue"  52:u32[] = [6, 5]  0xfe0009:str = "b" }
    store /vorn/store/bgconf/vrf
    record 1 { 2:str = "blue"  3:str = "imp" }
    store /vorn/store/net/devlist
    record 0x2000020 { 0xfe0010:str = "wan" }
    store /vorn/store/net/devlist-member
    record 1 { 1:u32 = 9  2:u32 = 0x2000020 }
    store /vorn/store/routing/rt
    record 7 { 1:u32 = 10.0.0.0  2:u32 = 255.0.0.0  4:u32[] = [1.1.1.1, 2.2.2.2]  1019:bool = 1  19:str = "red" }
    store /vorn/store/net/routes
    record 7 { 1:u32 = 10.1.0.0  2:u32 = 255.255.0.0  4:u32[] = [3.3.3.3]  1019:bool = 1  19:str = "mark-a" }
    store /vorn/store/net/routes6
    record 1 { 37:a6 = 2001:db8::  38:u32 = 32  39:a6[] = [fe80::1]  40:u32[] = [4] }
    store /vorn/store/routing/rule
    record 0xfffffffe { 0xfe0005:u32 = 2 }
    record 2 { 0xfe0005:u32 = 1  10:str = "blue"  13:bool = 1  3:u32 = 10.0.0.0  4:u32 = 255.0.0.0 }
    record 1 { 7:u32 = 3  10:str = "mark-b" }
    store /vorn/store/routing/filter
    record 0xfffffffe { 0xfe0005:u32 = 1 }
    record 1 { 0xfe0005:u32 = 2  1:str = "in"  2090:bool = 1  90:str = "mark-c"  3:u32 = 1 }
    record 2 { 1:str = "out"  3:u32 = 6 }
    store /vorn/store/net/ipt-mangle
    record 0xfffffffe { 0xfe0005:u32 = 1 }
    record 1 { 1008:str = "mark-d"  88:str = "red" }
    store /vorn/store/net/ipt-filter
    record 1 { 88:str = "mark-a" }
    store /vorn/store/r5/routing/filter/frule
    record 40 { 0x2c5101:str = "stale" }
    store /vorn/store/bgconf/general
    record 0 { 0xfe0001:u32 = 0  0xfe0010:str = "main"  2:u32 = 65001  23:str = "red" }
    store /vorn/store/bgconf/peer
    record 1 { 15:u32 = 0  2:u32 = 65002  27:u32 = 10.0.0.2 }
    store /vorn/store/bgconf/network
    record 1 { 1:u32 = 10.5.0.0  2:u32 = 255.255.0.0 }
    record 2 { 6:a6 = 2001:db8::  7:u32 = 32 }
    store /vorn/store/net/address-list
    record 1 { 0xfe0010:str = "mine" }
    store /vorn/store/net/devices
    record 1 { 0x10001:u32 = 47  0x10008:msg = { 2001:u32 = 10.0.0.3 } }
    record 2 { 0x10001:u32 = 48  0x10066:u32 = 7 }
    store /vorn/store/mpls/filterin
    record 0xfffffffe { 0xfe0005:u32 = 2 }
    record 2 { 0xfe0005:u32 = 1  1:u32 = 10.0.0.0  2:u32 = 255.0.0.0 }
    record 1 { 1:u32 = 11.0.0.0  2:u32 = 255.0.0.0 }
    store /vorn/store/r5/mpls/ldp/filterin
    record 40 { }
    store /vorn/store/mpls/rsvppath
    record 5 { 1:u32 = 7 }
    record 6 { 1:u32 = 0  2:u32 = 1500 }
    store /vorn/store/rip/general
    record 0 { 16:str = "rip-mark" }
    store /vorn/store/rip/interface
    record 1 { 6:u32 = 5 }
    record 2 { 6:u32 = 0 }
    store /vorn/store/ospfconf/gen
    record 1 { 0xfe0010:str = "o"  1016:bool = 1  16:str = "red" }
    store /vorn/store/ospfconf/area
    record 1 { 14:u32 = 1  2:str = "bb" }
    store /vorn/store/ospfconf/net
    record 1 { 1:u32 = 10.6.0.0  2:u32 = 255.255.0.0  3:u32 = 1 }
    store /vorn/store/net/addrs
    record 1 { 2:u32 = 10.6.0.1  3:u32 = 255.255.255.0  5:u32 = 3 }
    record 2 { 2:u32 = 10.6.1.1  3:u32 = 255.255.255.0  5:u32 = 4 }
    store /vorn/store/bfd/iface
    record 1 { 1:u32 = 7 }
    record 2 { 1:u32 = 0 }
)";

class DriverTest : public ConverterTest {
protected:
    // Closes the stores before dumping, so that the text reflects what is on disk. Tests compare
    // this text in full, so a leftover store or record anywhere fails them.
    std::string all() {
        db().closeAll();
        return rectext::dumpAll();
    }
    // Hides the fixture's run(), which takes a function. Closing the stores first makes runUpshift
    // open them anew, as a separate start of the program would.
    void run() {
        db().closeAll();
        runUpshift();
    }
};

// What the MPLS sections log when none of their stores exists.
const char* kNoMpls =
    "objs::load: /vorn/store/mpls/instance ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/ldp/instance ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/iface ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/ldp/iface ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/libin ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/ldp/local ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/libout ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/ldp/remote ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/peers ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/ldp/neigh ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/filterin ordered 1\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/ldp/filterin ordered 1\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/filterout ordered 1\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/ldp/filterout ordered 1\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/bgpvpls ordered 0\n"
    "  does not exist\n"
    "objs::load: /vorn/store/mpls/ciscobgpvpls ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/bgpvpls ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/rsvpiface ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/rsvp/iface ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/rsvppath ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/rsvp/path ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/rsvppath ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/iface ordered 1\n"
    "  no objs\n"
    "objs::save: /vorn/store/r5/mpls/rsvp/tun ordered 0\n"
    "  no objs\n"
    "objs::load: /vorn/store/mpls/main ordered 0\n"
    "  does not exist\n"
    "objs::save: /vorn/store/r5/mpls/main ordered 0\n"
    "  no objs\n";

// Keeps a record of whatever fields it has, so that one type can read each ordered store here
// without knowing its layout.
struct Whole : OObject {
    message rec;
    void saveTo(message& out, u32) const override { out.merge(rec); }
    void loadFrom(const message& in, u32) override {
        rec = in;
        // The id and the link to the next record belong to the ordered map, not to the contents,
        // so they are taken out of the kept copy.
        rec.remove<u32>(OBJ_ID);
        rec.remove<u32>(OBJ_NEXT);
    }
};
// An ordered map used just for reading: init() loads a store and order() reports the sequence its
// chain gives.
struct Reader : TypedOmap<Whole> {
    using TypedOmap::TypedOmap;
    // Has nothing to do for reading and returns an empty message.
    message doAdd(Whole*, Whole*) override { return message(); }
    // Walks from the first object, which getNextObj(nullptr) returns, until a null pointer ends
    // the chain. The ids come out in chain order, not sorted, and an empty store gives an empty
    // vector.
    std::vector<u32> order() {
        std::vector<u32> v;
        for (OObject* o = getNextObj(nullptr); o; o = getNextObj(o)) v.push_back(o->id);
        return v;
    }
};

}  // namespace

// A non-zero field 1 in the version record makes convertAll return NotNeeded before it logs, saves
// or clears anything. runUpshift still renumbers and commits in that case, so table 5 becomes 1024
// and the route that refers to it follows. The v6 filter is there to show that it is not
// converted.
TEST_F(DriverTest, VersionSevenIsNotConvertedButRenumbered) {
    stores(R"(
        store /vorn/store/r5/version
        record 1 { 1:u32 = 1 }
        store /vorn/store/r5/routing/routing-table
        record 5 { 0xfe0010:str = "t" }
        store /vorn/store/r5/routing/route
        record 1 { 79:u32 = 5 }
        store /vorn/store/routing/filter
        record 1 { 1:str = "x"  3:u32 = 1 }
    )");
    run();
    EXPECT_EQ(takeErr(), "v7 configuration detected, not upgrading\n");
    EXPECT_EQ(takeOut(), "");
    // Both the log line and the snapshot come after the version check, so neither file may exist.
    EXPECT_FALSE(fileExists("/flash/postlog"));
    EXPECT_FALSE(fileExists(path::kSnapshot));
    EXPECT_FALSE(fileExists(path::kFrule));
    // Renumbering also writes the new number into the record's own id field, 0xfe0001.
    expectStore(path::kTable, R"(record 1024 { 0xfe0010:str = "t"  0xfe0001:u32 = 1024 })");
    expectStore(path::kRoute, "record 1 { 79:u32 = 1024 }");
    expectStore(path::kVersion, "record 1 { 1:u32 = 1 }");
}

// The marker makes runUpshift remove the version record before reading it. The conversion
// therefore sees version 0, and the new mark is built on an empty record, so field 2 is lost.
TEST_F(DriverTest, MarkerForcesTheConversion) {
    stores(R"(
        store /vorn/store/r5/version
        record 1 { 1:u32 = 1  2:str = "dropped with the record" }
    )");
    // The file's existence is what counts; it can be empty.
    put("/rw/FORCE_UPSHIFT", "");
    run();
    EXPECT_FALSE(fileExists(path::kForce));
    EXPECT_EQ(takeErr(), std::string("v6 filter store empty\n") + kNoMpls);
    EXPECT_EQ(slurp("/flash/postlog"), "upshift will upgrade version 6 configuration\n");
    expectStore(path::kVersion, "record 1 { 1:u32 = 1 }");
}

// Here the version record exists with field 1 = 0, which counts as not converted. It is read
// before the conversion and only field 1 is changed afterwards, so field 2 survives, unlike after
// a forced run.
TEST_F(DriverTest, EmptyConfigurationClearsTheTargetsAndKeepsOtherVersionFields) {
    std::string text = "store /vorn/store/r5/version\nrecord 1 { 1:u32 = 0  2:str = \"kept\" }\n";
    // Puts a stale record into each store that the conversion clears. As there is no v6 input,
    // whatever remains in one of them afterwards would be that record.
    for (const std::string& p : clearedStores()) text += "store " + p + "\nrecord 3 { 1:u32 = 1 }\n";
    stores(text);
    run();
    for (const std::string& p : clearedStores()) EXPECT_EQ(dump(p), "") << p;
    expectStore(path::kVersion, R"(record 1 { 1:u32 = 1  2:str = "kept" })");
    EXPECT_EQ(slurp("/flash/postlog"), "upshift will upgrade version 6 configuration\n");
    EXPECT_EQ(takeErr(), std::string("v6 filter store empty\n") + kNoMpls);
}

// Without a version record, field 1 reads as its default 0, so the conversion runs. Apart from the
// results, this test guards the rule that makes reruns possible: a store that is written must be
// cleared at the start of a run or be restorable from the snapshot, or else half-converted data
// would feed the next run. A new target store must join one of the two lists.
TEST_F(DriverTest, NoVersionRecordIsVersionSix) {
    stores(kConfig);
    run();
    expectStore(path::kVersion, "record 1 { 1:u32 = 1 }");
    // Every store written is cleared first or saved in the snapshot.
    std::set<std::string> allowed(clearedStores().begin(), clearedStores().end());
    allowed.insert(snapshotStores().begin(), snapshotStores().end());
    allowed.insert(path::kVersion);
    allowed.insert(path::kSnapshot);
    for (const std::string& p : db().written()) EXPECT_TRUE(allowed.count(p)) << p << " written unprotected";
    // Shows that writes were really recorded; with an empty set, the loop above would pass without
    // checking anything.
    EXPECT_TRUE(db().written().count(path::kFrule));
    // Tables in the order the marks are met: rules by id (mark-b), the
    // firewall stores (mark-a, then red is VRF 1, mark-d), then the
    // filters (mark-c); RIP's mark after the step that writes the tables
    // is written too.
    EXPECT_EQ(takeOut(), "if (rtab *1027) { accept; }\nupgrade-notes:\naction log is not available in v7\n\n");
    // Names turn into numbers in place: "mark-d" becomes new table 1026, while "red" is a VRF and
    // becomes its v7 id 1. The field types change from str to u32 as well.
    expectStore("net/ipt-mangle", "record 0xfffffffe { 0xfe0005:u32 = 1 }\nrecord 1 { 1008:u32 = 1026  88:u32 = 1 }");
    expectStore("net/ipt-filter", "record 1 { 88:u32 = 1025 }");
    expectStore(path::kTable, R"(
        record 1024 { 0xfe0010:str = "mark-b"  2:bool = 1 }
        record 1025 { 0xfe0010:str = "mark-a"  2:bool = 1 }
        record 1026 { 0xfe0010:str = "mark-d"  2:bool = 1 }
        record 1027 { 0xfe0010:str = "mark-c"  2:bool = 1 }
        record 1028 { 0xfe0010:str = "rip-mark"  2:bool = 1 }
    )");
    // The instance must refer to the same number under which "rip-mark" was written above,
    // although that table is created after the first writeNewTables call.
    expectStore("/vorn/store/r5/routing/rip/inst",
                R"(record 1 { 0x2c750b:u32 = 1028  0xfe0010:str = "rip-instance-4"  0xfe0001:u32 = 1 })");
    expectStore("/vorn/store/net/address-list", R"(
        record 1 { 0xfe0010:str = "mine" }
        record 2 { 0xfe0010:str = "bgp-networks"  3:u32 = 10.5.0.0  4:u32 = 16 }
    )");
}

// After the first run the version mark is set, so the second run only renumbers. Equal dumps show
// that renumbering leaves tables already numbered from 1024 as they are.
TEST_F(DriverTest, SecondRunChangesNothingAndRunsRepeatExactly) {
    stores(kConfig);
    run();
    std::string first = all();
    // Drops the first run's messages, so that the check below sees only those of the second.
    takeErr();
    run();
    EXPECT_EQ(takeErr(), "v7 configuration detected, not upgrading\n");
    EXPECT_EQ(all(), first);

    // The same input in a second root gives the same bytes.
    std::string other = votest::makeTmpRoot("upshift-test-");
    ASSERT_FALSE(other.empty());
    // The new root starts without the directories that the stores, the log and the marker live in.
    for (const char* d : {"/vorn/store", "/flash", "/rw"}) makeDirs(d);
    stores(kConfig);
    run();
    // Must be taken before the second root is deleted.
    std::string again = all();
    votest::removeTmpRoot(other);
    // Points back at the fixture's own root, since the second one is gone.
    setenv("VO_ROOT", root_.c_str(), 1);
    EXPECT_EQ(again, first);
}

// After a conversion the saved stores hold numbers where v6 had names, so converting them again as
// they stand would go wrong. The forced run therefore restores the complete snapshot first, then
// clears the targets. The edits cover both kinds of store, including the address list and devices,
// which are changed without being cleared.
TEST_F(DriverTest, ForcedRerunConvertsFromTheSavedState) {
    stores(kConfig);
    run();
    std::string first = all();
    // Later edits of a converted v6 store and of a target, then a forced
    // rerun: both are put back, the result is the first one.
    stores(R"(
        store /vorn/store/net/ipt-mangle
        record 1 { 88:u32 = 77 }
        record 2 { 9:u32 = 1 }
        store /vorn/store/r5/routing/route
        record 99 { 79:u32 = 1 }
        store /vorn/store/r5/routing/filter/frule
        record 50 { }
        store /vorn/store/net/address-list
        record 9 { 0xfe0010:str = "bgp-networks" }
        store /vorn/store/net/devices
        record 1 { 0x10001:u32 = 47 }
        store /vorn/store/r5/mpls/iface
        record 7 { }
        store /vorn/store/r5/bfd/cfg
        record 9 { }
    )");
    put("/rw/FORCE_UPSHIFT", "");
    run();
    EXPECT_EQ(all(), first);
}

// The run ends after its Nth store write (a power cut); the next run must
// leave the stores exactly as one uninterrupted run does.
TEST_F(DriverTest, RunCutShortAnywhereIsRepairedByTheNextRun) {
    stores(kConfig);
    // Lies beside root_, not inside it, so the copy does not contain itself and survives when
    // root_ is deleted.
    std::string input = root_ + ".input";
    std::filesystem::copy(root_, input, std::filesystem::copy_options::recursive);
    // The counter runs on across runs, so the number of writes in one uninterrupted run is the
    // difference between two readings.
    u64 before = db().writes();
    run();
    std::string want = all();
    u64 total = db().writes() - before;
    db().setWriteHook(nullptr);
    // Keeps the cut points apart: with more than 40 writes, the spread ones lie at least two
    // writes from each other, and total - 2 cannot wrap around.
    ASSERT_GT(total, 40u);

    std::vector<u64> cuts;
    // Spreads 17 cuts from the first write towards the end. With a total of 52 the step is 51 / 17
    // = 3, giving 1, 4, 7 and so on up to 49, and the line below adds 50, 51 and 52.
    for (u64 i = 0; i < 17; i++) cuts.push_back(1 + i * (total - 1) / 17);
    // The end is covered write by write because the version mark is written last. A cut after the
    // final write leaves a marked configuration, which the next run must not convert again.
    for (u64 n : {total - 2, total - 1, total}) cuts.push_back(n);
    ASSERT_EQ(cuts.size(), 20u);
    for (u64 n : cuts) {
        SCOPED_TRACE("cut after write " + std::to_string(n));
        // Close the stores before their files are replaced underneath them.
        db().closeAll();
        std::filesystem::remove_all(root_);
        std::filesystem::copy(input, root_, std::filesystem::copy_options::recursive);
        // A child process is cut short, so the test itself lives on and its own stores and hook
        // stay untouched.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child inherits the parent's counter, so the writes have to be counted from here.
            u64 start = db().writes();
            db().setWriteHook([=](u64 w) {
                // _exit ends the process at once, without destructors or flushing of stdio
                // buffers, much as a power cut would. Status 7 tells the parent that the cut took
                // place.
                if (w - start == n) _exit(7);
            });
            runUpshift();
            // Reached only if the cut never happened. It also keeps the child from going on with
            // the parent's test loop.
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 7);
        // Runs in the parent, where no hook is set, so this run is complete.
        run();
        EXPECT_EQ(all(), want);
    }
    std::filesystem::remove_all(input);
}

// Expected ids are v7 ids, handed out along the v6 chain. The v6 rules are chained 2, then 1, and
// become 1 and 2, so ascending ids here mean that the v6 order was kept.
TEST_F(DriverTest, OrderedStoresReadBackThroughTheOrderedMap) {
    stores(kConfig);
    run();
    // The upper limit lies just below 0xfffffffe, the id of the head records that start the chains
    // in the sample configuration.
    Reader rules(path::kRule, 1, 0xfffffffd), frules(path::kFrule, 1, 0xfffffffd);
    rules.init();
    frules.init();
    EXPECT_EQ(rules.order(), (std::vector<u32>{1, 2}));
    EXPECT_EQ(frules.order(), (std::vector<u32>{1, 2}));
    // The protocols' ordered stores: chained from a head (OSPF and RIP
    // templates, BFD), or without a head in ascending ids (MPLS).
    struct {
        const char* path;
        std::vector<u32> order;
    } protocols[] = {
        {"/vorn/store/r5/routing/ospf/iface", {1, 2}},
        {"/vorn/store/r5/routing/rip/ifc-tmpl", {1, 2}},
        {"/vorn/store/r5/bfd/cfg", {1, 2}},
        {"/vorn/store/r5/mpls/iface", {1, 2}},
    };
    for (const auto& p : protocols) {
        Reader r(p.path, 1, 0xfffffffd);
        r.init();
        EXPECT_EQ(r.order(), p.order) << p.path;
    }
    // The LDP filters keep the v6 chain's order (v6 2, then 1); the stale
    // record 40 of the uncleared target follows.
    Reader filters("/vorn/store/r5/mpls/ldp/filterin", 1, 0xfffffffd);
    filters.init();
    EXPECT_EQ(filters.order(), (std::vector<u32>{1, 2, 40}));
    EXPECT_EQ(db().get("/vorn/store/r5/mpls/ldp/filterin", 1).get<message>(0x2c9502).get<u32>(PRFX_ADDR4), 0x0a000000u);
    // DECISION: the VRF chain is kept as specified, last first and ending
    // at 0; the ordered map reads every VRF, in that order.
    Reader vrfs(path::kVrf, 1, 1023);
    vrfs.init();
    EXPECT_EQ(vrfs.order(), (std::vector<u32>{2, 1}));
    takeOut();
}
