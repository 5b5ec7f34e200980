// The two handlers over the bus double, driving the kit's recording
// stand-in of the device.
#include "flowtally.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "vo/bus/error.h"
#include "vo/core/log.h"
#include "vo/store/store.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

using namespace flow;
using vo::message;
using vo::test::BusDouble;
using vo::test::Sender;

namespace {

const vo::Path CONFIG{CONFIG_HANDLER};
const vo::Path TARGETS{TARGET_HANDLER};

// One run of the program: its loop, the bus double around it (the system
// service answering the memory size) and its handlers.
struct Program {
    // The answer is registered before FlowTally is made, because its constructor already asks for
    // the memory size. The default of 262144 gives a default cache size of 65536, a quarter of it,
    // which several tests below expect.
    explicit Program(std::optional<u32> memory = 262144) : bus(loop) {
        message res;
        if (memory) res.insert<u32>(SYSTEM_KEY_MEMORY, *memory);
        bus.answer({vo::ID_SYSTEM, SYSTEM_RESOURCES_HANDLER}, vo::CMD_GET, res);
        program = std::make_unique<FlowTally>(loop);
        bus.settle();
    }
    // The handlers go first, while the loop they are registered in and the bus around it still
    // exist.
    ~Program() { program.reset(); }
    vo::Looper loop;
    BusDouble bus;
    std::unique_ptr<FlowTally> program;
};

std::string name(unsigned long request) {
    switch (request) {
        case FLOW_IOCTL_START:
            return "START";
        case FLOW_IOCTL_ADD_TARGET:
            return "ADD";
        case FLOW_IOCTL_REMOVE_TARGET:
            return "REMOVE";
        case FLOW_IOCTL_GET_STATS:
            return "STATS";
    }
    return "?";
}

// A read past the end gives 0 instead of touching memory outside the call data, so a record that
// is too short shows up as a failed comparison.
u32 wordAt(const vo::bytes& b, size_t off) {
    u32 v = 0;
    if (off + 4 <= b.size()) memcpy(&v, b.data() + off, 4);
    return v;
}

// Recorded call data is a byte vector while the records are fixed arrays. Converting them lets one
// comparison check both length and content.
vo::bytes bytesOf(const TargetRecord& r) { return vo::bytes(r.begin(), r.end()); }
vo::bytes bytesOf(const StartRecord& r) { return vo::bytes(r.begin(), r.end()); }

// Keeps the recording device, the queued failures and the captured log lines for one test. A test
// queues failures, sends requests through the bus and then compares the calls made since a mark.
class FlowTallyTest : public votest::TmpRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        dev().clear();
        // Acts like ioctl: a queued failure sets errno and returns -1, and is used up by that one
        // call. Otherwise the call succeeds, so tests need to prepare only the failures they want.
        dev().responder = [this](unsigned long request, vo::bytes& arg) {
            auto it = failures_.find(request);
            if (it != failures_.end() && !it->second.empty()) {
                errno = it->second.front();
                it->second.pop_front();
                return -1;
            }
            // The statistics call is the one request that hands data back, so its four words are
            // copied into the caller's record.
            if (request == FLOW_IOCTL_GET_STATS) {
                for (u32 i = 0; i < 4; ++i) {
                    u32 w = stats_[i];
                    memcpy(arg.data() + 4 * i, &w, 4);
                }
            }
            return 0;
        };
        // Lines of other topics are dropped, so a library message can neither satisfy a logged()
        // check nor shift the first line.
        vo::setLogSink([this](const vo::LogLine& l) {
            if (l.topic == FLOW_TOPIC) lines_.push_back(l.text);
        });
    }
    void TearDown() override {
        // The sink captures this fixture and would be left with a dangling pointer if it stayed
        // installed.
        vo::setLogSink({});
        dev().clear();
        TmpRootTest::TearDown();
    }

    static vo::StandinRecord& dev() { return vo::standinRecord(DEVICE_PATH); }
    // The next call of that request fails with err.
    void failNext(unsigned long request, int err) { failures_[request].push_back(err); }

    // The device calls from `from` on: "open", "close", "START", "ADD", ...
    std::vector<std::string> calls(size_t from = 0) const {
        std::vector<std::string> v;
        const auto& all = dev().calls;
        for (size_t i = from; i < all.size(); ++i)
            v.push_back(all[i].op == "ioctl" ? name(all[i].request) : all[i].op);
        return v;
    }
    // Open and close are left out, so the index counts ioctls only: after "close", "open", "ADD",
    // "START" the ADD is entry 0 and the START entry 1.
    std::vector<vo::StandinRecord::Call> ioctls(size_t from = 0) const {
        std::vector<vo::StandinRecord::Call> v;
        const auto& all = dev().calls;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].op == "ioctl") v.push_back(all[i]);
        return v;
    }
    // Taken before a request and passed to calls() or ioctls() afterwards, so the calls of the
    // setup are not counted.
    size_t mark() const { return dev().calls.size(); }
    bool logged(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

    static message fields(std::initializer_list<std::pair<u32, u32>> u32s) {
        message m;
        for (auto [k, v] : u32s) m.insert<u32>(k, v);
        return m;
    }
    // Lays the enabled flag over the other fields given, so one message can switch accounting on
    // and change settings together.
    static message enable(bool on = true, message m = {}) {
        m.insert<bool>(FC_ENABLED, on);
        return m;
    }
    // The reply's fields without the system keys (0xff00xx).
    static message ok(const std::optional<message>& r) {
        EXPECT_TRUE(r);
        if (!r) return message();
        EXPECT_FALSE(vo::isError(*r)) << r->dump();
        message body;
        // Masking off the low byte groups the system keys: 0xff0012 becomes 0xff0000 and is
        // skipped. A reply with nothing but system keys thus compares as empty.
        for (const auto& [tid, v] : *r)
            if ((vo::keyOf(tid) & 0xffff00) != 0xff0000) body.set(tid, v);
        return body;
    }
    // The text is compared exactly, so a caller that expects an error without text passes an empty
    // string.
    static void expectError(const std::optional<message>& r, u32 code, const std::string& text) {
        ASSERT_TRUE(r);
        u32 c = 0;
        std::string t;
        EXPECT_TRUE(vo::isError(*r, &c, &t)) << r->dump();
        EXPECT_EQ(c, code);
        EXPECT_EQ(t, text);
    }
    // Returns the id from the reply, which is 0-free only when the add was accepted; ok() has
    // already reported an error reply by then.
    static u32 addTarget(Program& run, message m) {
        message r = ok(run.bus.call(TARGETS, vo::CMD_ADDOBJ, m));
        return r.get<u32>(vo::OBJ_ID);
    }
    static message target(u32 port, u32 version = 9, bool disabled = false) {
        message m = fields({{FT_PORT, port}, {FT_VERSION, version}});
        m.insert<vo::be32>(FT_DST4, vo::be32{htonl(0x0a000001)});
        m.insert<bool>(vo::OBJ_DISABLED, disabled);
        return m;
    }
    // The target record of what handler 2 holds for id.
    static TargetRecord recordOf(Program& run, u32 id) {
        return targetRecord(*run.program->targets.findT(id));
    }
    // Collects the idle limits asked of the bus in order. For example 1000, 0, 1000 means off at
    // start-up, then enabled, then disabled again.
    static std::vector<u32> setups(Program& run) {
        std::vector<u32> v;
        for (const message& c : run.bus.controls())
            if (c.get<u32>(vo::SYS_CTRL) == vo::SETUP) v.push_back(c.get<u32>(vo::SYS_CTRL_ARG));
        return v;
    }
    // Without a subscription the double would have no change notifications to hand out, so the
    // tests that count them call this first.
    static void subscribe(Program& run, const vo::Path& to) {
        message m;
        m.insert<u32>(vo::SYS_SUBSCRIBE_CMD, vo::CMD_OBJ_CHANGED);
        ok(run.bus.call(to, vo::CMD_SUBSCRIBE, m));
    }

    // One queue for each request, used from the front: two entries for START fail the next two
    // starts and leave the third to succeed.
    std::map<unsigned long, std::deque<int>> failures_;
    u32 stats_[4] = {11, 22, 33, 44};
    std::vector<std::string> lines_;
};

using Calls = std::vector<std::string>;

}  // namespace

TEST_F(FlowTallyTest, EnablingAddsTheTargetsThenStarts) {
    Program run;
    // While accounting is off nothing reaches the device.
    u32 a = addTarget(run, target(2055));
    u32 off = addTarget(run, target(2056, 9, true));
    u32 b = addTarget(run, target(2057, 5));
    // All three adds were accepted, but the device is closed, so they were only kept.
    EXPECT_EQ(calls(), Calls{});
    EXPECT_FALSE(run.program->config.running());
    EXPECT_TRUE(ok(run.bus.call(CONFIG, CMD_GETSTATS)).empty());

    ok(run.bus.call(CONFIG, vo::CMD_SET, enable()));
    // Three targets give two ADD calls because the disabled one is skipped. The start record comes
    // last, when the targets are already in place.
    EXPECT_EQ(calls(), (Calls{"open", "ADD", "ADD", "START"}));
    auto io = ioctls();
    // The map is walked in id order, so the target added first is sent first.
    EXPECT_EQ(io[0].data, bytesOf(recordOf(run, a)));
    EXPECT_EQ(io[1].data, bytesOf(recordOf(run, b)));
    EXPECT_EQ(io[2].data, bytesOf(startRecord(*run.program->config.get())));
    EXPECT_EQ(dev().calls[0].flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(run.program->config.running());
    // 4294967295 is 0xffffffff, the single entry that stands for all interfaces, and 65536 comes
    // from the memory size that Program answers.
    EXPECT_TRUE(
        logged("config do set enabled:1 devs:[4294967295], cacheSize:65536 "
               "activeFlowTimeout:1800 inactiveFlowTimeout:15"));
    EXPECT_TRUE(logged("start"));
    (void)off;

    // Statistics while running: the device's four words.
    size_t at = mark();
    message st = ok(run.bus.call(CONFIG, CMD_GETSTATS));
    EXPECT_EQ(calls(at), Calls{"STATS"});
    // The first word of the record is answered under key 1 and the fourth under key 4.
    EXPECT_EQ(st, fields({{1, 11}, {2, 22}, {3, 33}, {4, 44}}));

    // Off again: closed, nothing more.
    at = mark();
    ok(run.bus.call(CONFIG, vo::CMD_SET, enable(false)));
    EXPECT_EQ(calls(at), Calls{"close"});
    EXPECT_TRUE(logged("stop"));
    EXPECT_FALSE(run.program->config.running());
    EXPECT_TRUE(ok(run.bus.call(CONFIG, CMD_GETSTATS)).empty());
    // Idle: may leave at start-up (off), stays while on, may leave again.
    EXPECT_EQ(setups(run), (std::vector<u32>{1000, 0, 1000}));
}

TEST_F(FlowTallyTest, ASettingsChangeRestartsTheDevice) {
    Program run;
    u32 a = addTarget(run, target(2055));
    ok(run.bus.call(CONFIG, vo::CMD_SET, enable()));
    size_t at = mark();
    // The enabled flag is not in this message, so the setting stays on and the change goes through
    // the full close and start cycle.
    message change = fields({{FC_ACTIVE_TIMEOUT, 60}, {FC_SAMPLING_VALUE1, 7}});
    change.insert_vector<u32>(FC_INTERFACES, {0x2000003, 7});
    ok(run.bus.call(CONFIG, vo::CMD_SET, change));
    // The target is added again because closing the device dropped it.
    EXPECT_EQ(calls(at), (Calls{"close", "open", "ADD", "START"}));
    auto io = ioctls(at);
    EXPECT_EQ(io[0].data, bytesOf(recordOf(run, a)));
    StartRecord want = startRecord(*run.program->config.get());
    EXPECT_EQ(io[1].data, bytesOf(want));
    EXPECT_EQ(want[0], 1);
    EXPECT_EQ(get32(want, 108), 60u);
    EXPECT_EQ(get32(want, 116), 0u);  // sampling is off
    // The log prints the ids in decimal: 0x2000003 is 33554435.
    EXPECT_TRUE(
        logged("config do set enabled:1 devs:[33554435, 7], cacheSize:65536 "
               "activeFlowTimeout:60 inactiveFlowTimeout:15"));
    // The enabled flag did not change: no new idle limit.
    EXPECT_EQ(setups(run), (std::vector<u32>{1000, 0}));
}

TEST_F(FlowTallyTest, BadInterfaceListsChangeNothing) {
    Program run;
    ok(run.bus.call(CONFIG, vo::CMD_SET, enable()));
    // The whole reply is kept, so the comparison below would notice any setting that slipped
    // through, not just the interface list.
    const message before = ok(run.bus.call(CONFIG, vo::CMD_GET));
    struct Case {
        std::vector<u32> list;
        const char* error;
    } cases[] = {
        {{}, "cannot set empty interface list"},
        {{0xffffffff, 5}, "all cannot be set together with other interfaces"},
        {{5, 5}, "each interface can appear only once"},
    };
    // Marked once for all the cases: a single close anywhere in the loop would mean that a bad
    // list had interrupted accounting.
    size_t at = mark();
    for (const Case& c : cases) {
        message m = enable();
        m.insert_vector<u32>(FC_INTERFACES, c.list);
        expectError(run.bus.call(CONFIG, vo::CMD_SET, m), vo::ERR_FAILED, c.error);
        EXPECT_EQ(ok(run.bus.call(CONFIG, vo::CMD_GET)), before) << c.error;
    }
    EXPECT_EQ(calls(at), Calls{});
    EXPECT_TRUE(run.program->config.running());
    message stored;
    // The holder keeps its settings in record 0. The refused lists must not have reached it
    // either.
    ASSERT_TRUE(run.program->config.store()->get(0, stored));
    EXPECT_EQ(stored.getVector<u32>(FC_INTERFACES), std::vector<u32>{0xffffffff});
}

TEST_F(FlowTallyTest, AStartThatFailsWhileStoppedLeavesTheDeviceClosed) {
    Program run;
    addTarget(run, target(2055));
    struct Case {
        // A positive value is the errno of the START call. A negative one makes the open itself
        // fail with that errno negated, so no ADD or START can follow.
        int err;
        const char* reply;
        Calls device;
    } cases[] = {
        {ENOMEM, "cache too big to fit in memory", {"open", "ADD", "START", "close"}},
        {EINVAL, "could not start flowtally", {"open", "ADD", "START", "close"}},
        {-ENOENT, "could not start flowtally x", {"open"}},  // the node cannot be opened
    };
    for (const Case& c : cases) {
        size_t at = mark();
        if (c.err < 0)
            dev().openError = -c.err;
        else
            failNext(FLOW_IOCTL_START, c.err);
        expectError(run.bus.call(CONFIG, vo::CMD_SET, enable(true, fields({{FC_CACHE_SIZE, 1}}))),
                    vo::ERR_FAILED, c.reply);
        // The open error is not used up by a call as queued failures are, so it is reset before
        // the next case.
        dev().openError = 0;
        EXPECT_EQ(calls(at), c.device) << c.reply;
        EXPECT_FALSE(run.program->config.running());
        // The refused message asked for enabled and a cache size of 1. Both must read as before,
        // off and 65536.
        message now = ok(run.bus.call(CONFIG, vo::CMD_GET));
        EXPECT_FALSE(now.get<bool>(FC_ENABLED));
        EXPECT_EQ(now.get<u32>(FC_CACHE_SIZE), 65536u);
        EXPECT_TRUE(ok(run.bus.call(CONFIG, CMD_GETSTATS)).empty());
    }
    EXPECT_TRUE(logged("start failed: 12 Cannot allocate memory"));
    EXPECT_TRUE(logged("start failed: 22 Invalid argument"));
    // Nothing was stored, and the idle limit stayed that of "off".
    message stored;
    // No settings change has been accepted in this test, so record 0 does not exist at all. The
    // target lives in a store of its own.
    EXPECT_FALSE(run.program->config.store()->get(0, stored));
    EXPECT_EQ(setups(run), std::vector<u32>{1000});
}

TEST_F(FlowTallyTest, AStartThatFailsWhileRunningStartsTheOldSettingsAgain) {
    Program run;
    u32 a = addTarget(run, target(2055));
    ok(run.bus.call(CONFIG, vo::CMD_SET, enable(true, fields({{FC_CACHE_SIZE, 4096}}))));
    // Taken while the first settings are in effect, to compare with what the restart sends.
    const StartRecord running = startRecord(*run.program->config.get());
    size_t at = mark();
    // Only one failure is queued, so the start with the new settings fails and the one with the
    // old settings succeeds.
    failNext(FLOW_IOCTL_START, ENOMEM);
    expectError(run.bus.call(CONFIG, vo::CMD_SET, fields({{FC_CACHE_SIZE, 0x40000000}})),
                vo::ERR_FAILED, "cache too big to fit in memory");
    EXPECT_EQ(calls(at), (Calls{"close", "open", "ADD", "START", "close", "open", "ADD", "START"}));
    // The four ioctls are the ADD and the failed START of the new settings, then the ADD and the
    // START of the old ones.
    auto io = ioctls(at);
    ASSERT_EQ(io[1].data.size(), 164u);
    EXPECT_EQ(wordAt(io[1].data, 104), 0x40000000u);  // the new cache size was asked for
    EXPECT_EQ(io[2].data, bytesOf(recordOf(run, a)));
    EXPECT_EQ(io[3].data, bytesOf(running));  // the old start record again
    EXPECT_TRUE(run.program->config.running());
    EXPECT_EQ(ok(run.bus.call(CONFIG, vo::CMD_GET)).get<u32>(FC_CACHE_SIZE), 4096u);
    EXPECT_EQ(ok(run.bus.call(CONFIG, CMD_GETSTATS)).size(), 4u);

    // When the old settings cannot start again either, the device is left
    // closed and the holder keeps the old settings.
    at = mark();
    // The first failure meets the new settings, the second the attempt to go back to the old ones.
    failNext(FLOW_IOCTL_START, ENOMEM);
    failNext(FLOW_IOCTL_START, ENOMEM);
    expectError(run.bus.call(CONFIG, vo::CMD_SET, fields({{FC_CACHE_SIZE, 0x40000000}})),
                vo::ERR_FAILED, "cache too big to fit in memory");
    // The last close belongs to the second failed start. The reply still carries the error of the
    // first one, since the outcome of going back is not reported.
    EXPECT_EQ(calls(at).back(), "close");
    EXPECT_FALSE(run.program->config.running());
    EXPECT_TRUE(ok(run.bus.call(CONFIG, CMD_GETSTATS)).empty());
}

// What each target change sends to a running device (and nothing while
// it is stopped).
TEST_F(FlowTallyTest, TargetChangesReachTheRunningDevice) {
    // `disabledBefore` is the state the target is added with and `change` is what is then sent.
    // The change decides between a removal, an add, both or neither.
    struct Case {
        const char* what;
        bool disabledBefore;
        message change;  // empty: remove
        Calls device;
    } cases[] = {
        {"disabled to enabled",
         true,
         [] {
             message m;
             m.insert<bool>(vo::OBJ_DISABLED, false);
             return m;
         }(),
         {"ADD"}},
        {"enabled to enabled", false, fields({{FT_PORT, 9996}}), {"REMOVE", "ADD"}},
        {"enabled to disabled",
         false,
         [] {
             message m;
             m.insert<bool>(vo::OBJ_DISABLED, true);
             return m;
         }(),
         {"REMOVE"}},
        {"disabled to disabled", true, fields({{FT_PORT, 9996}}), {}},
        {"enabled removed", false, {}, {"REMOVE"}},
        {"disabled removed", true, {}, {}},
    };
    for (bool running : {true, false}) {
        for (const Case& c : cases) {
            TearDown();  // a fresh root: no stored targets of the last case
            SetUp();
            // Made after the root is fresh, because the constructor reads the stores, and gone at
            // the end of the round, before the next TearDown.
            Program run;
            if (running) ok(run.bus.call(CONFIG, vo::CMD_SET, enable()));
            u32 id = addTarget(run, target(2055, 9, c.disabledBefore));
            // Must be taken before the change: a removal has to send these fields, not the new
            // ones.
            const TargetRecord before = recordOf(run, id);
            size_t at = mark();
            message m = c.change;
            m.insert<u32>(vo::OBJ_ID, id);
            // TearDown does not empty the captured lines, so those of earlier rounds would
            // otherwise satisfy the check below.
            lines_.clear();
            // The choice looks at c.change, since `m` already holds the id and is never empty
            // here.
            ok(run.bus.call(TARGETS, c.change.empty() ? vo::CMD_REMOVEOBJ : vo::CMD_SETOBJ, m));
            EXPECT_TRUE(logged(c.change.empty() ? "del target" : "set target")) << c.what;
            if (!running) {
                EXPECT_EQ(calls(at), Calls{}) << c.what;
                continue;
            }
            EXPECT_EQ(calls(at), c.device) << c.what;
            auto io = ioctls(at);
            // In the port change this record still has 2055, while the ADD that follows it has
            // 9996.
            if (!io.empty() && io[0].request == FLOW_IOCTL_REMOVE_TARGET) {
                EXPECT_EQ(io[0].data, bytesOf(before)) << c.what;  // the old state
            }
            if (!io.empty() && io.back().request == FLOW_IOCTL_ADD_TARGET) {
                EXPECT_EQ(io.back().data, bytesOf(recordOf(run, id))) << c.what;
            }
        }
    }
}

TEST_F(FlowTallyTest, ARefusedTargetCallIsKeptWithAWarning) {
    Program run;
    subscribe(run, TARGETS);
    ok(run.bus.call(CONFIG, vo::CMD_SET, enable()));
    // Discards what the setup produced, so the counts below belong to the add alone.
    run.bus.takeNotifications();
    run.bus.takeUndos();

    failNext(FLOW_IOCTL_ADD_TARGET, EINVAL);
    u32 id = addTarget(run, target(2055));
    const std::string warning =
        "not in effect: the flow device could not add the target (Invalid argument)";
    EXPECT_TRUE(logged("target op(" + std::to_string(FLOW_IOCTL_ADD_TARGET) +
                       ") failed: 22 Invalid argument"));
    // Accepted, stored and notified (with the warning), undo included.
    message got = ok(run.bus.call(TARGETS, vo::CMD_GETOBJ, fields({{vo::OBJ_ID, id}})));
    EXPECT_EQ(got.getVector<std::string>(vo::OBJ_WARNINGS), std::vector<std::string>{warning});
    // Notifications arrive only once the loop has handled what is pending, so it is settled before
    // they are taken.
    run.bus.settle();
    auto notes = run.bus.takeNotifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].getVector<std::string>(vo::OBJ_WARNINGS), std::vector<std::string>{warning});
    EXPECT_EQ(run.bus.takeUndos().size(), 1u);
    message stored;
    // The target is stored as if the add had worked, but without the failure text, which describes
    // this run of the device and must not come back after a restart.
    ASSERT_TRUE(run.program->targets.store()->get(id, stored));
    EXPECT_FALSE(stored.hasVector<std::string>(vo::OBJ_WARNINGS));
    EXPECT_EQ(stored.get<u32>(FT_PORT), 2055u);

    // The next call that succeeds clears it.
    ok(run.bus.call(TARGETS, vo::CMD_SETOBJ, fields({{vo::OBJ_ID, id}, {FT_PORT, 2056}})));
    // The change removed the old record and added the new one, and both calls succeeded, so no
    // text is left.
    got = ok(run.bus.call(TARGETS, vo::CMD_GETOBJ, fields({{vo::OBJ_ID, id}})));
    EXPECT_FALSE(got.hasVector<std::string>(vo::OBJ_WARNINGS));

    // A refused removal of the old state while the new one went in.
    failNext(FLOW_IOCTL_REMOVE_TARGET, ENOENT);
    ok(run.bus.call(TARGETS, vo::CMD_SETOBJ, fields({{vo::OBJ_ID, id}, {FT_PORT, 2057}})));
    got = ok(run.bus.call(TARGETS, vo::CMD_GETOBJ, fields({{vo::OBJ_ID, id}})));
    // Only the removal is named because the add after it went in. Had both failed, the two texts
    // would stand in one entry, joined with "; ".
    EXPECT_EQ(got.getVector<std::string>(vo::OBJ_WARNINGS),
              std::vector<std::string>{"not in effect: the flow device could not remove the target "
                                       "(No such file or directory)"});

    // A refused add during a start: the target says so (and is notified);
    // closing the device clears it.
    ok(run.bus.call(TARGETS, vo::CMD_SETOBJ, fields({{vo::OBJ_ID, id}, {FT_PORT, 2058}})));
    // Settled and emptied here so that the notifications of the changes above are not counted as
    // those of the restart.
    run.bus.settle();
    run.bus.takeNotifications();
    failNext(FLOW_IOCTL_ADD_TARGET, EEXIST);
    // The settings change itself succeeds: a refused target does not fail the start. The restart
    // first clears the text and then the ADD sets it, so the target's warnings differ from the
    // snapshot and it is notified.
    ok(run.bus.call(CONFIG, vo::CMD_SET, fields({{FC_ACTIVE_TIMEOUT, 61}})));
    run.bus.settle();
    notes = run.bus.takeNotifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].getVector<std::string>(vo::OBJ_WARNINGS),
              std::vector<std::string>{
                  "not in effect: the flow device could not add the target (File exists)"});
    // Closing the device clears the text, which is again a difference from the snapshot and gives
    // one notification.
    ok(run.bus.call(CONFIG, vo::CMD_SET, enable(false)));
    run.bus.settle();
    notes = run.bus.takeNotifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_FALSE(notes[0].hasVector<std::string>(vo::OBJ_WARNINGS));
}

TEST_F(FlowTallyTest, SamplingWarningFollowsTheSettingsInEffect) {
    Program run;
    u32 v5 = addTarget(run, target(2055, 5));
    u32 v9 = addTarget(run, target(2056, 9));
    u32 off = addTarget(run, target(2057, 5, true));
    subscribe(run, TARGETS);
    // Asks through the bus each time, so the warnings are worked out afresh and not taken from an
    // earlier reply.
    auto warnings = [&](u32 id) {
        return ok(run.bus.call(TARGETS, vo::CMD_GETOBJ, fields({{vo::OBJ_ID, id}})))
            .getVector<std::string>(vo::OBJ_WARNINGS);
    };
    const std::vector<std::string> none, sampled{SAMPLING_WARNING};
    EXPECT_EQ(warnings(v5), none);
    // Accounting stays disabled throughout this test. The warning depends on the sampling setting,
    // not on whether the device runs.
    message on;
    on.insert<bool>(FC_SAMPLING, true);
    ok(run.bus.call(CONFIG, vo::CMD_SET, on));
    EXPECT_EQ(warnings(v5), sampled);
    EXPECT_EQ(warnings(v9), none);
    EXPECT_EQ(warnings(off), none);
    run.bus.settle();
    auto notes = run.bus.takeNotifications();
    ASSERT_EQ(notes.size(), 1u);  // only the target whose warning changed
    EXPECT_EQ(notes[0].get<u32>(vo::OBJ_ID), v5);
    // A refused change does not put its sampling into effect.
    message bad;
    // The message would turn sampling off, but the empty list is refused before the shared flag is
    // written, so the warning has to stay.
    bad.insert<bool>(FC_SAMPLING, false);
    bad.insert_vector<u32>(FC_INTERFACES, {});
    expectError(run.bus.call(CONFIG, vo::CMD_SET, bad), vo::ERR_FAILED,
                "cannot set empty interface list");
    EXPECT_EQ(warnings(v5), sampled);
}

TEST_F(FlowTallyTest, StatisticsWhoseCallFailsAnswerEmpty) {
    Program run;
    ok(run.bus.call(CONFIG, vo::CMD_SET, enable()));
    failNext(FLOW_IOCTL_GET_STATS, EIO);
    // A failed call answers like a stopped device, with an empty reply and no error. The failure
    // can be seen only in the log.
    EXPECT_TRUE(ok(run.bus.call(CONFIG, CMD_GETSTATS)).empty());
    EXPECT_TRUE(logged("get stats failed: Input/output error"));
    // The queued failure is used up and accounting was not stopped by it, so the next request gets
    // all four words.
    EXPECT_EQ(ok(run.bus.call(CONFIG, CMD_GETSTATS)).size(), 4u);
}

TEST_F(FlowTallyTest, APeerWithoutTheWriteBitOnlyReads) {
    Program run;
    ok(run.bus.call(CONFIG, vo::CMD_SET, enable()));
    // This sender lacks the write policy. Both kinds of change below are denied, while the
    // settings and the statistics can still be read.
    const Sender reader{{600}, 0, ""};
    expectError(run.bus.call(CONFIG, vo::CMD_SET, enable(false), reader), vo::ERR_DENIED, "");
    expectError(run.bus.call(TARGETS, vo::CMD_ADDOBJ, target(1), reader), vo::ERR_DENIED, "");
    EXPECT_TRUE(ok(run.bus.call(CONFIG, vo::CMD_GET, {}, reader)).get<bool>(FC_ENABLED));
    EXPECT_EQ(ok(run.bus.call(CONFIG, CMD_GETSTATS, {}, reader)).size(), 4u);
    EXPECT_TRUE(run.program->config.running());
    // Sent by the default sender, so the answer is about the command and not the policy: a number
    // the holder does not know is passed on to the library, which refuses it.
    expectError(run.bus.call(CONFIG, 0x7e0001), vo::ERR_NOT_SUPPORTED, "");
}

TEST_F(FlowTallyTest, StoredSettingsAndTargetsComeBackAndReachTheDevice) {
    // Declared outside the block so that the records of the first run can be compared with what
    // the second run sends.
    u32 a, b;
    StartRecord started;
    TargetRecord ra, rb;
    {
        Program run;
        message cfg = enable(true, fields({{FC_CACHE_SIZE, 8192}, {FC_INACTIVE_TIMEOUT, 30}}));
        cfg.insert_vector<u32>(FC_INTERFACES, {3, 0x2000010});
        ok(run.bus.call(CONFIG, vo::CMD_SET, cfg));
        a = addTarget(run, target(2055));
        addTarget(run, target(2056, 9, true));
        b = addTarget(run, target(4739, 10));
        started = startRecord(*run.program->config.get());
        ra = recordOf(run, a);
        rb = recordOf(run, b);
    }
    // Leaving the block destroyed the first program and with it closed the device. The stores stay
    // under the same root for the second one.
    EXPECT_EQ(calls().back(), "close");
    // Emptied so that the indexes below start with the second run.
    dev().calls.clear();
    Program again;
    // The settings start the device before the map is restored.
    EXPECT_EQ(calls(), (Calls{"open", "START", "ADD", "ADD"}));
    // Here the START is entry 0, unlike after an enabling change, where the targets are added
    // before it.
    auto io = ioctls();
    EXPECT_EQ(io[0].data, bytesOf(started));
    EXPECT_EQ(io[1].data, bytesOf(ra));
    EXPECT_EQ(io[2].data, bytesOf(rb));
    // Restoring enabled settings sets the idle limit to 0 directly, without passing through 1000
    // first.
    EXPECT_EQ(setups(again), std::vector<u32>{0});
    // The disabled target is restored too, although it caused no ADD.
    EXPECT_EQ(again.program->targets.size(), 3u);
}

TEST_F(FlowTallyTest, StoredSettingsThatCannotStartFallBackToTheDefaults) {
    {
        // The record is written before any program runs, so the holder meets it as settings left
        // by an earlier run.
        vo::Store s(CONFIG_STORE);
        FlowConfig c;
        c.enabled = true;
        c.cacheSize = 0x20000000;
        message rec;
        c.saveTo(rec, vo::FLAGS_STORE);
        ASSERT_TRUE(s.set(0, rec));
    }
    // Queued before the program is made, because the start happens inside its constructor.
    failNext(FLOW_IOCTL_START, ENOMEM);
    Program run(0);  // no memory size: the default cache is 1 << 29
    // There is no ADD because the targets are not restored yet, and no second start because at
    // start-up there are no old settings to go back to.
    EXPECT_EQ(calls(), (Calls{"open", "START", "close"}));
    message now = ok(run.bus.call(CONFIG, vo::CMD_GET));
    EXPECT_FALSE(now.get<bool>(FC_ENABLED));
    EXPECT_EQ(now.get<u32>(FC_CACHE_SIZE), 1u << 29);
    EXPECT_FALSE(run.program->config.running());
    // Off, so the program may leave; the stored record is kept for the next start.
    EXPECT_EQ(setups(run), std::vector<u32>{1000});
    message stored;
    ASSERT_TRUE(run.program->config.store()->get(0, stored));
    EXPECT_TRUE(stored.get<bool>(FC_ENABLED));
}

TEST_F(FlowTallyTest, TheMemorySizeGivesTheDefaultCacheSize) {
    // A memory size of 4 gives a cache of 1, and 1 << 28 gives 1 << 26, a quarter each. The sizes
    // 0 and 1 do not follow that rule and have their own expected values.
    struct Case {
        std::optional<u32> memory;  // nullopt: the answer has no key 2
        bool answered;
        u32 m, cache;
    } cases[] = {
        {4, true, 4, 1},
        {1, true, 1, 1u << 30},
        {1u << 28, true, 1u << 28, 1u << 26},
        {std::nullopt, true, 0, 1u << 29},
        {std::nullopt, false, 0, 1u << 29},  // nobody answers: ERR_UNREACHABLE
    };
    for (const Case& c : cases) {
        lines_.clear();
        // Built by hand because Program registers an answer every time, and the last case needs a
        // bus on which nobody answers.
        vo::Looper loop;
        BusDouble bus(loop);
        if (c.answered) {
            message res;
            if (c.memory) res.insert<u32>(SYSTEM_KEY_MEMORY, *c.memory);
            bus.answer({vo::ID_SYSTEM, SYSTEM_RESOURCES_HANDLER}, vo::CMD_GET, res);
        }
        FlowTally program(loop);
        auto asked = bus.requestsTo({vo::ID_SYSTEM, SYSTEM_RESOURCES_HANDLER}, vo::CMD_GET);
        // The size is asked for once and reused, so the logged value, memorySize() and the default
        // cache size cannot disagree.
        EXPECT_EQ(asked.size(), 1u);
        EXPECT_EQ(program.memorySize(), c.m);
        EXPECT_EQ(program.config.get()->cacheSize, c.cache);
        ASSERT_FALSE(lines_.empty());
        // The announcement must be the first line, which is why the captured lines are emptied at
        // the top of the loop.
        EXPECT_EQ(lines_[0], "main in: memorySize:" + std::to_string(c.m) +
                                 ", default cacheSize:" + std::to_string(c.cache));
    }
}

TEST_F(FlowTallyTest, ListedIdsPastSixteenAreNamedInTheLog) {
    Program run;
    message m = enable();
    std::vector<u32> ids;
    // Eighteen ids are two more than the device takes. The change is still accepted, and 17 and 18
    // are named in the log.
    for (u32 i = 1; i <= 18; ++i) ids.push_back(i);
    m.insert_vector<u32>(FC_INTERFACES, ids);
    ok(run.bus.call(CONFIG, vo::CMD_SET, m));
    EXPECT_TRUE(logged("interfaces past the first 16 are not passed to the device: [17, 18]"));
    auto io = ioctls();
    // There are no targets, so START is the only ioctl. Its record keeps the fixed size of 164
    // bytes however long the list is.
    ASSERT_EQ(io.size(), 1u);
    EXPECT_EQ(io[0].data.size(), 164u);
}
