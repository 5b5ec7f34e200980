/*
 * Runs the VRRP instance and group state machines in virtual time, with no network or kernel
 * behind them. Fixture builds instances on a ThinRunner driven by a settable clock and gives them
 * a RecordingIo, which turns calls out of the state machine into text. A test brings an instance
 * into a state, moves time with ticks(), then checks the state, the pending timers and the
 * recorded events. Deadlines are checked to the tick: once on the tick before, where nothing may
 * have changed, and once on the tick itself. GroupFixture adds three instances that share one
 * VrrpGroup, so that a change in one member can be followed into the others.
 */
#include "instance.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "vo/testing/settable_clock.h"

namespace vrrp {
namespace {

// Records every call the state machine makes outside itself.
struct RecordingIo : VrrpIo {
    // The instance id is part of each entry, so several instances can share one recorder and still
    // be told apart.
    std::vector<std::string> events;  // "advert <id> <prio>", "report <id>", ...
    std::vector<std::string> out, stream;
    // Nothing here runs the stored functions. A test has to call them itself, which lets it look
    // at the state between the request and its effect.
    std::deque<vo::function<void()>> deferred;

    void logOut(const std::string& l) override { out.push_back(l); }
    void logStream(int level, const std::string& l) override {
        // The level goes in front of the text, so a level 1 line reads "1:vr now MASTER" and one
        // comparison covers both.
        stream.push_back(std::to_string(level) + ":" + l);
    }
    void sendAdvert(VrrpInstance& in, u32 p) override {
        events.push_back("advert " + std::to_string(in.ownId()) + " " + std::to_string(p));
    }
    void announce(VrrpInstance& in) override { events.push_back("announce " + std::to_string(in.ownId())); }
    void setKernelFlag(VrrpInstance& in, bool on) override {
        events.push_back("flag " + std::to_string(in.ownId()) + (on ? " 1" : " 0"));
    }
    void sendReport(VrrpInstance& in) override { events.push_back("report " + std::to_string(in.ownId())); }
    void runScript(VrrpInstance& in, const std::string& s) override {
        events.push_back("script " + std::to_string(in.ownId()) + " " + s);
    }
    void syncPeerChanged(VrrpInstance& in) override { events.push_back("sync " + std::to_string(in.ownId())); }
    void defer(VrrpInstance&, vo::function<void()> fn) override { deferred.push_back(std::move(fn)); }

    // Compares whole entries, so "advert 1 100" does not also count "advert 11 100".
    int count(const std::string& e) const {
        int n = 0;
        for (auto& x : events) n += x == e;
        return n;
    }
    // Searches for a substring in the standard-output lines only; lines of the log stream have to
    // be checked through `stream`.
    bool logged(const std::string& needle) const {
        for (auto& x : out)
            if (x.find(needle) != std::string::npos) return true;
        return false;
    }
};

// Gives host order: ip(10, 0, 0, 1) is 0x0a000001, so comparing two results as numbers orders them
// as addresses.
u32 ip(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }

// The interval is in ticks for both versions, and fields not set here keep the defaults of
// VrrpConfig.
VrrpConfig cfg(u32 version, u32 interval, u32 priority) {
    VrrpConfig c;
    c.version = version;
    c.interval = interval;
    c.priority = priority;
    c.ifName = "vr";
    return c;
}

class Fixture : public ::testing::Test {
protected:
    vo::test::SettableClock clock;
    vo::ThinRunner runner;
    RecordingIo io;
    // Declared after runner and io because the instances hold references to both; members are
    // destroyed in reverse order, so the instances go first.
    std::vector<std::unique_ptr<VrrpInstance>> owned;
    // The group keeps a reference to this map, so adding or erasing an entry in a test changes at
    // once what the group can find.
    InstanceMap all;
    VrrpGroup group{all, io};

    // Fills in by hand the names and link state that the log prefix and the transitions use, and
    // leaves the instance in INIT until the test starts it. The returned reference survives later
    // calls, since growing `owned` moves the pointers and not the instances.
    VrrpInstance& make(u32 id, VrrpConfig c, bool grouped = false) {
        owned.push_back(std::make_unique<VrrpInstance>(runner, io, id, c));
        VrrpInstance& in = *owned.back();
        in.kernelName = "vrrp" + std::to_string(id);
        in.parentName = "eth0";
        in.linkUp = true;
        if (grouped) in.attachGroup(&group);
        all[id] = &in;
        return in;
    }
    // Moves the clock one tick at a time so every timer runs at its tick.
    void ticks(u32 n) {
        for (u32 i = 0; i < n; i++) {
            clock.advanceTicks(1);
            runner.runOnce(0);
        }
    }
};

// ---- times ----

struct TimeRow {
    u32 version, interval, priority, advert, skew;
};

TEST_F(Fixture, TimesFollowVersionIntervalAndPriority) {
    // The skew is (256 - priority) * base >> 8. The first row shows that version 2 takes a fixed
    // base of 100 ticks: 156 * 100 >> 8 is 60, although the interval is 200. Version 3 uses the
    // interval itself, after the limit: 156 * 4095 >> 8 is 2495.
    const TimeRow rows[] = {
        {2, 250, 100, 200, 60},   // rounded down to whole seconds
        {2, 50, 100, 100, 60},    // at least one second
        {2, 100, 255, 100, 0},
        {2, 100, 1, 100, 99},
        {3, 100, 200, 100, 21},   // (56 * 100) >> 8
        {3, 100, 100, 100, 60},
        {3, 4096, 100, 4095, 2495},  // timed as the largest value the wire holds
        {3, 1, 254, 1, 0},
    };
    for (auto& r : rows) {
        VrrpInstance in(runner, io, 1, cfg(r.version, r.interval, r.priority));
        SCOPED_TRACE(std::to_string(r.version) + "/" + std::to_string(r.interval) + "/" +
                     std::to_string(r.priority));
        EXPECT_EQ(in.getAdvertisementInterval(), r.advert);
        EXPECT_EQ(in.getSkewTime(), r.skew);
        EXPECT_EQ(in.getMasterDownInterval(), 3 * r.advert + r.skew);
    }
}

// ---- start ----

TEST_F(Fixture, StartWaitsMasterDownPlus500ThenTakesOver) {
    auto& in = make(1, cfg(2, 250, 100));  // master down 660
    in.initialState();
    EXPECT_EQ(in.state(), STATE_BACKUP);
    EXPECT_EQ(io.count("flag 1 0"), 1);
    EXPECT_EQ(io.count("advert 1 100"), 0);
    // Master down is 3 * 200 + 60 = 660, and the start adds 500, so the takeover is due on tick
    // 1160 and tick 1159 is the last one in BACKUP.
    ticks(1159);
    EXPECT_EQ(in.state(), STATE_BACKUP);
    ticks(1);
    EXPECT_EQ(in.state(), STATE_MASTER);
    EXPECT_EQ(io.count("advert 1 100"), 1);
    EXPECT_TRUE(io.logged("vr-vrrp1-eth0: entering MASTER, down timer"));
    // The configured 250 counts as 200 in version 2, so the second advertisement follows 200 ticks
    // after the one sent on entry.
    ticks(199);
    EXPECT_EQ(io.count("advert 1 100"), 1);
    ticks(1);
    EXPECT_EQ(io.count("advert 1 100"), 2);
    EXPECT_FALSE(in.masterDownPending());
}

TEST_F(Fixture, Priority255IsMasterAtOnce) {
    auto& in = make(1, cfg(3, 100, 255));
    in.initialState();
    EXPECT_EQ(in.state(), STATE_MASTER);
    // The order matters: the virtual interface answers before the addresses are announced and the
    // first advertisement leaves, and the report and the script come after that.
    const std::vector<std::string> want = {"flag 1 1", "announce 1", "advert 1 255", "report 1",
                                           "script 1 "};
    EXPECT_EQ(io.events, want);
    EXPECT_EQ(io.stream, std::vector<std::string>{"1:vr now MASTER"});
    ticks(100);
    EXPECT_EQ(io.count("advert 1 255"), 2);
}

TEST_F(Fixture, V3Interval4096IsTimedAs4095) {
    auto& in = make(1, cfg(3, 4096, 255));
    in.initialState();
    // The first advertisement leaves at the start, so the count stays at 1 through tick 4094 and
    // the next one is due on 4095.
    ticks(4094);
    EXPECT_EQ(io.count("advert 1 255"), 1);
    ticks(1);
    EXPECT_EQ(io.count("advert 1 255"), 2);
}

// ---- advertisements ----

struct AdvertRow {
    const char* name;
    u32 ownPriority;
    u32 own4;
    // `p` and `sender4` describe the advertisement heard, and `want` is the state expected
    // afterwards.
    u32 p;
    u32 sender4;
    u32 want;
};

TEST_F(Fixture, MasterYieldsToHigherPriorityOrHigherAddressOnTie) {
    const AdvertRow rows[] = {
        {"higher priority", 100, ip(10, 0, 0, 1), 110, ip(10, 0, 0, 0), STATE_BACKUP},
        {"lower priority", 100, ip(10, 0, 0, 1), 90, ip(10, 0, 0, 9), STATE_MASTER},
        {"tie from higher address", 100, ip(10, 0, 0, 1), 100, ip(10, 0, 0, 2), STATE_BACKUP},
        {"tie from lower address", 100, ip(10, 0, 0, 2), 100, ip(10, 0, 0, 1), STATE_MASTER},
        {"tie, host order", 100, ip(10, 0, 1, 0), 100, ip(10, 0, 0, 255), STATE_MASTER},
        {"tie, host order reversed", 100, ip(10, 0, 0, 255), 100, ip(10, 0, 1, 0), STATE_BACKUP},
        {"255 hears 255 from higher", 255, ip(10, 0, 0, 1), 255, ip(10, 0, 0, 2), STATE_BACKUP},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        VrrpInstance in(runner, io, 1, cfg(2, 100, r.ownPriority));
        in.primary4 = r.own4;
        in.becomeMaster();
        in.onAdvert(r.p, r.sender4, Addr6{});
        EXPECT_EQ(in.state(), r.want);
        // Exactly one of the two timers may be pending after the decision: the advertisement timer
        // in MASTER, the master-down timer in BACKUP.
        EXPECT_EQ(in.advertTimerPending(), r.want == STATE_MASTER);
        EXPECT_EQ(in.masterDownPending(), r.want == STATE_BACKUP);
    }
}

TEST_F(Fixture, MasterTieOnIpv6ComparesBytes) {
    VrrpConfig c = cfg(3, 100, 100);
    c.v3Family = VRRP_V3_IPV6;
    auto& in = make(1, c);
    in.primary6 = Addr6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Addr6 lower = in.primary6, higher = in.primary6;
    // One address differs in its last byte and the other in its second, so the comparison has to
    // work from the first byte on to give both results.
    lower[15] = 0;
    higher[1] = 0x81;
    in.becomeMaster();
    in.onAdvert(100, 0, lower);
    EXPECT_EQ(in.state(), STATE_MASTER);
    // A master that keeps its role still learns the sender, as its synchronisation slave.
    EXPECT_EQ(in.syncSlave6, lower);
    in.onAdvert(100, 0, higher);
    EXPECT_EQ(in.state(), STATE_BACKUP);
    // The log text says "higher priority" for a lost tie as well; here both sides have 100.
    EXPECT_EQ(io.stream.back(), "1:vr now BACKUP, got higher priority 100 from fe81::1");
}

TEST_F(Fixture, MasterHearingZeroAdvertisesAtOnce) {
    auto& in = make(1, cfg(3, 100, 255));
    in.initialState();
    ticks(40);
    in.onAdvert(0, ip(10, 0, 0, 2), Addr6{});
    EXPECT_EQ(io.count("advert 1 255"), 2);
    // The immediate advertisement at tick 40 also restarts the interval, so the next one comes at
    // tick 140 and not at 100.
    ticks(99);
    EXPECT_EQ(io.count("advert 1 255"), 2);
    ticks(1);
    EXPECT_EQ(io.count("advert 1 255"), 3);
}

TEST_F(Fixture, BackupHearingZeroTakesOverAfterSkew) {
    auto& in = make(1, cfg(2, 100, 100));  // skew 60
    in.initialState();
    ticks(10);
    // The start had armed 360 + 500 = 860 ticks. Priority 0 replaces that wait with the skew
    // alone, so the takeover comes at tick 10 + 60 = 70.
    in.onAdvert(0, ip(10, 0, 0, 2), Addr6{});
    ticks(59);
    EXPECT_EQ(in.state(), STATE_BACKUP);
    ticks(1);
    EXPECT_EQ(in.state(), STATE_MASTER);
}

TEST_F(Fixture, BackupPreemptsALowerMasterOnlyWithPreemption) {
    for (bool preempt : {true, false}) {
        SCOPED_TRACE(preempt);
        RecordingIo rio;
        VrrpConfig c = cfg(2, 100, 100);  // master down 360, first wait 860
        c.preempt = preempt;
        VrrpInstance in(runner, rio, 1, c);
        in.initialState();
        ticks(800);
        // With preemption the weaker master is ignored and the first wait still ends at 860.
        // Without it the timer is armed again with 360 from tick 800, so the takeover moves to
        // 1160, which is the 60 + 299 + 1 ticks counted below.
        in.onAdvert(90, ip(10, 0, 0, 2), Addr6{});
        ticks(60);
        EXPECT_EQ(in.state(), preempt ? STATE_MASTER : STATE_BACKUP);
        if (!preempt) {
            ticks(299);
            EXPECT_EQ(in.state(), STATE_BACKUP);
            ticks(1);
            EXPECT_EQ(in.state(), STATE_MASTER);
        }
    }
}

TEST_F(Fixture, BackupHearingEqualOrHigherRearmsAndLearnsPeer) {
    auto& in = make(1, cfg(2, 100, 100));
    in.initialState();
    // Each gap of 300 is shorter than the 360 of master down, and the 1500 ticks in total run well
    // past the first wait of 860, so only re-arming keeps the instance in BACKUP. The priorities
    // alternate between 200 and 100 to cover the equal case.
    for (int i = 0; i < 5; i++) {
        ticks(300);
        in.onAdvert(i % 2 ? 100 : 200, ip(10, 0, 0, 2), Addr6{});
    }
    EXPECT_EQ(in.state(), STATE_BACKUP);
    EXPECT_EQ(in.syncMaster4, ip(10, 0, 0, 2));
    EXPECT_EQ(io.count("sync 1"), 1);  // learned once
    ticks(359);
    EXPECT_EQ(in.state(), STATE_BACKUP);
    ticks(1);
    EXPECT_EQ(in.state(), STATE_MASTER);
}

TEST_F(Fixture, ConfiguredRemoteAddressIsNotReplacedByLearning) {
    VrrpConfig c = cfg(2, 100, 100);
    c.remoteAddress = 0x0100000a;
    auto& in = make(1, c);
    in.initialState();
    in.onAdvert(200, ip(10, 0, 0, 2), Addr6{});
    // With a remote address configured, hearing a master neither fills the learned peer nor
    // signals a change of peer.
    EXPECT_EQ(in.syncMaster4, 0u);
    EXPECT_EQ(io.count("sync 1"), 0);
}

TEST_F(Fixture, InitAndFailIgnoreAdvertisements) {
    auto& in = make(1, cfg(2, 100, 100));
    in.onAdvert(200, ip(10, 0, 0, 2), Addr6{});
    EXPECT_EQ(in.state(), STATE_INIT);
    in.becomeFail();
    // Entering FAIL records events of its own; they are cleared so that the check below sees only
    // what the advertisement causes.
    io.events.clear();
    in.onAdvert(0, ip(10, 0, 0, 2), Addr6{});
    EXPECT_EQ(in.state(), STATE_FAIL);
    EXPECT_TRUE(io.events.empty());
    EXPECT_FALSE(in.masterDownPending());
}

TEST_F(Fixture, FailFromMasterSendsPriorityZero) {
    auto& in = make(1, cfg(2, 100, 255));
    in.initialState();
    in.becomeFail();
    EXPECT_EQ(io.count("advert 1 0"), 1);
    EXPECT_FALSE(in.advertTimerPending());
    // Ten intervals pass without another advertisement, which shows that the timer is really gone
    // and not just unreported.
    ticks(1000);
    EXPECT_EQ(io.count("advert 1 255"), 1);
}

TEST_F(Fixture, TransitionsCallOutInOrder) {
    VrrpConfig c = cfg(2, 100, 255);
    c.onMaster = "m.sh";
    c.onBackup = "b.sh";
    c.onFail = "f.sh";
    auto& in = make(1, c);
    in.initialState();
    io.events.clear();
    in.becomeBackup();
    // Going from MASTER to BACKUP sends no priority 0, unlike going to FAIL below.
    EXPECT_EQ(io.events, (std::vector<std::string>{"flag 1 0", "report 1", "script 1 b.sh"}));
    EXPECT_TRUE(in.masterDownPending());
    EXPECT_FALSE(in.advertTimerPending());
    // Needed because priority 0 is expected only when FAIL is entered from MASTER.
    in.becomeMaster();
    io.events.clear();
    in.becomeFail();
    EXPECT_EQ(io.events, (std::vector<std::string>{"advert 1 0", "flag 1 0", "report 1", "script 1 f.sh"}));
    EXPECT_FALSE(in.masterDownPending() || in.advertTimerPending());
    EXPECT_EQ(io.out.back(), "vr-vrrp1-eth0: now FAIL");
    // A master-down that fires in FAIL changes nothing.
    in.onMasterDown();
    EXPECT_EQ(in.state(), STATE_FAIL);
}

TEST_F(Fixture, RestartKeepsTheStateWithoutScripts) {
    struct Row {
        u32 state;
        std::vector<std::string> events;
        bool advert, down;
    };
    // A master resumes at once, even with priority 100, and a failed instance only reports. A
    // backup waits the long first time again, 360 + 500 = 860.
    const Row rows[] = {
        {STATE_MASTER, {"flag 1 1", "announce 1", "advert 1 100", "report 1"}, true, false},
        {STATE_BACKUP, {"flag 1 0", "report 1"}, false, true},
        {STATE_FAIL, {"report 1"}, false, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.state);
        RecordingIo rio;
        VrrpInstance in(runner, rio, 1, cfg(2, 100, 100));
        if (r.state == STATE_MASTER) in.becomeMaster();
        if (r.state == STATE_BACKUP) in.becomeBackup();
        if (r.state == STATE_FAIL) in.becomeFail();
        // Without shutdown, stop() removes the timers but keeps the state, and that is what
        // initialState() continues from.
        in.stop(false);
        rio.events.clear();
        in.initialState();
        EXPECT_EQ(in.state(), r.state);
        EXPECT_EQ(rio.events, r.events);
        EXPECT_EQ(in.advertTimerPending(), r.advert);
        EXPECT_EQ(in.masterDownPending(), r.down);
        if (r.down) {
            ticks(859);
            EXPECT_EQ(in.state(), STATE_BACKUP);
            ticks(1);
            EXPECT_EQ(in.state(), STATE_MASTER);
        }
    }
}

// ---- warnings ----

TEST_F(Fixture, WarningIsReportedOnceAndClearedAfterFiveIntervals) {
    auto& in = make(1, cfg(2, 100, 100));
    in.setWarning("bad checksum");
    ticks(300);
    // The second call at tick 300 moves the expiry from 500 to 800, five intervals of 100 after
    // the last warning.
    in.setWarning("bad checksum");  // re-arms the timer only
    EXPECT_EQ(io.count("report 1"), 1);
    EXPECT_EQ(io.out, std::vector<std::string>{"vr-vrrp1-eth0: WARNING bad checksum"});
    EXPECT_EQ(io.stream, std::vector<std::string>{"2:vr bad checksum"});
    ticks(499);
    EXPECT_EQ(in.warning(), "bad checksum");
    ticks(1);
    EXPECT_EQ(in.warning(), "");
    // Clearing the text is a change too, so the expiry sends the second report.
    EXPECT_EQ(io.count("report 1"), 2);
}

TEST_F(Fixture, GoodAdvertisementClearsWarning) {
    auto& in = make(1, cfg(2, 100, 100));
    in.initialState();
    in.setWarning("x");
    in.onAdvert(200, ip(10, 0, 0, 2), Addr6{});
    EXPECT_EQ(in.warning(), "");
}

// ---- stop and deferred promotion ----

TEST_F(Fixture, ShutdownOfMasterSendsPriorityZeroAndGoesInit) {
    auto& in = make(1, cfg(2, 100, 255));
    // make() leaves both false; they are set here so that stop() sees a running instance, the case
    // in which it sends priority 0.
    in.initialised = in.socketOpen = true;
    in.initialState();
    in.stop(true);
    EXPECT_EQ(in.state(), STATE_INIT);
    EXPECT_EQ(io.count("advert 1 0"), 1);
    ticks(1000);
    EXPECT_EQ(io.count("advert 1 255"), 1);
}

TEST_F(Fixture, SyncPromotionRunsLater) {
    auto& in = make(1, cfg(2, 100, 100));
    in.initialState();
    in.promoteBySync();
    // The log line is written at once, but the state changes only when the deferred function runs.
    EXPECT_EQ(in.state(), STATE_BACKUP);
    EXPECT_EQ(io.stream.back(), "1:vr now MASTER due to conntrack report");
    ASSERT_EQ(io.deferred.size(), 1u);
    io.deferred.front()();
    EXPECT_EQ(in.state(), STATE_MASTER);
}

// ---- groups ----

class GroupFixture : public Fixture {
protected:
    // These point into `owned`, which keeps the instances alive.
    VrrpInstance *m, *s1, *s2;
    void SetUp() override {
        VrrpConfig c = cfg(2, 100, 100);
        // The master carries its own id here as well; an instance counts as a slave only when
        // groupMaster is neither 0 nor its own id.
        c.groupMaster = 10;
        m = &make(10, c, true);
        s1 = &make(11, c, true);
        s2 = &make(12, c, true);
    }
    void startAll() {
        // The master starts first, so the slaves find it already in BACKUP when they ask for its
        // state.
        for (auto* in : {m, s1, s2}) in->initialState();
    }
    void expectAll(u32 st) {
        for (auto* in : {m, s1, s2}) EXPECT_EQ(in->state(), st) << in->ownId();
    }
};

TEST_F(GroupFixture, SlavesFollowMasterAndNeverAdvertise) {
    startAll();
    expectAll(STATE_BACKUP);
    ticks(1160);  // the master's first master-down
    expectAll(STATE_MASTER);
    EXPECT_EQ(io.count("advert 11 100") + io.count("advert 12 100"), 0);
    EXPECT_TRUE(io.logged("vr-vrrp11-eth0: disable advertisements for group slave"));
    // A slave ignores advertisements and its master-down timer.
    s1->onAdvert(200, ip(10, 0, 0, 9), Addr6{});
    EXPECT_EQ(s1->state(), STATE_MASTER);
    ticks(1000);
    expectAll(STATE_MASTER);
    EXPECT_EQ(io.count("advert 11 100") + io.count("advert 12 100"), 0);
    // The master hears a better router: the group follows.
    m->onAdvert(200, ip(10, 0, 0, 9), Addr6{});
    expectAll(STATE_BACKUP);
}

TEST_F(GroupFixture, MemberLinkDownFailsEveryoneAndLinkUpBringsBackup) {
    startAll();
    ticks(1160);
    expectAll(STATE_MASTER);
    // The failure of one slave's link travels through the group to the master and on to the other
    // slave.
    s2->onLinkChange(false);
    expectAll(STATE_FAIL);
    EXPECT_EQ(io.count("advert 10 0"), 1);  // only the master steps down on the wire
    EXPECT_EQ(io.count("advert 11 0") + io.count("advert 12 0"), 0);
    EXPECT_FALSE(m->advertTimerPending());
    // The group comes back as BACKUP even though it was MASTER before; the master has to win the
    // role again.
    s2->onLinkChange(true);
    expectAll(STATE_BACKUP);
    EXPECT_EQ(io.stream.back().find("(set by VRRP Group)") != std::string::npos, true);
}

TEST_F(GroupFixture, StartedSlaveTakesMasterState) {
    // Only the master is started, yet the group carries its changes into slaves that are still in
    // INIT.
    m->initialState();
    ticks(1160);
    EXPECT_EQ(m->state(), STATE_MASTER);
    // The slaves were set by the group already; restart one from INIT.
    s1->stop(true);
    EXPECT_EQ(s1->state(), STATE_INIT);
    s1->initialState();
    // No ticks pass after the start, so the slave has taken the state inside initialState().
    EXPECT_EQ(s1->state(), STATE_MASTER);
    EXPECT_NE(std::find(io.stream.begin(), io.stream.end(), "1:vr waiting for VRRP Group"), io.stream.end());
}

TEST_F(GroupFixture, ForcedInitIsLoggedAndIgnored) {
    startAll();
    s1->setStateByGroup(STATE_INIT);
    // A group may impose the other states but not INIT; the slave keeps what it had.
    EXPECT_EQ(s1->state(), STATE_BACKUP);
    EXPECT_TRUE(io.logged("attempt to force INIT state!"));
}

TEST_F(GroupFixture, GroupWithoutMasterChangesNothing) {
    // Only the map entry goes; the instance stays alive in `owned`, but the group can no longer
    // find its master.
    all.erase(10);
    s1->initialState();
    EXPECT_EQ(s1->state(), STATE_INIT);
    s2->onLinkChange(false);
    EXPECT_TRUE(io.logged("VRRP Group 10 has no master!"));
    EXPECT_EQ(s2->state(), STATE_INIT);
}

TEST_F(Fixture, UngroupedFollowsItsOwnLink) {
    auto& in = make(1, cfg(2, 100, 255));
    in.initialState();
    in.onLinkChange(false);
    EXPECT_EQ(in.state(), STATE_FAIL);
    in.onLinkChange(true);
    // Even priority 255 returns as BACKUP after a link failure; it becomes master at once only
    // through initialState().
    EXPECT_EQ(in.state(), STATE_BACKUP);
    EXPECT_FALSE(io.logged("VRRP Group"));
}

}  // namespace
}  // namespace vrrp
