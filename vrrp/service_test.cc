/*
 * Drives `VrrpService` directly with hand-built messages, without a bus or kernel devices. `Io`
 * and `Shell` stand in for its two collaborators and record what the service asks of them. The
 * tests then compare replies, kernel names and the recorded order of events. Tests that look at
 * one step clear `io.events` just before it, because the adds that set the scene leave events too.
 */
#include "service.h"

#include <gtest/gtest.h>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "testio.h"
#include "vo/testing/settable_clock.h"

namespace vrrp {
namespace {

// Records the calls whose order matters to the tests; whatever is not overridden keeps the
// behaviour of `NullIo` and leaves no event.
struct Io : testing::NullIo {
    std::vector<std::string> events;
    void sendAdvert(VrrpInstance& in, u32 p) override {
        events.push_back("advert " + std::to_string(in.ownId()) + " " + std::to_string(p));
    }
    void startInstance(VrrpInstance& in) override { events.push_back("start " + std::to_string(in.ownId())); }
    void stopInstance(VrrpInstance& in, bool) override { events.push_back("stop " + std::to_string(in.ownId())); }
    void parentChanged(VrrpInstance& in, const vo::message&) override {
        events.push_back("parent " + std::to_string(in.ownId()));
    }
    // A reply carrying the id lets a test tell a completed add or set from the empty reply of an
    // unchanged set.
    vo::message report(VrrpInstance& in) override {
        vo::message m;
        m.insert<u32>(vo::OBJ_ID, in.ownId());
        return m;
    }
};

// Keeps the subscription and the devices as flags, to be read as current state, while `events`
// lists only the `setupLeave` calls and so shows each change between idle and in use.
struct Shell : VrrpShell {
    std::vector<std::string> events, lines;
    bool failOpen = false;
    bool devicesOpen = false, subscribed = false;
    int fatalStatus = -1;
    void setupLeave(u32 t) override { events.push_back("leave " + std::to_string(t)); }
    void subscribeMirrors() override { subscribed = true; }
    void cleanupMirrors() override { subscribed = false; }
    bool openDevices(std::string& line) override {
        if (failOpen) {
            line = "could not open vrrp device: No such file or directory";
            return false;
        }
        devicesOpen = true;
        return true;
    }
    void closeDevices() override { devicesOpen = false; }
    // Unlike the real contract this returns, so `addSet` carries on to its failure reply and the
    // test can look at what was logged.
    void fatal(const std::string& line, int status) override {
        lines.push_back(line);
        fatalStatus = status;
    }
    void log(const std::string& l) override { lines.push_back(l); }
};

// Sets no priority, so the default of 100 applies unless a test inserts one.
vo::message addMsg(u32 id, u32 parent, u32 vrid) {
    vo::message m;
    m.insert<u32>(vo::OBJ_ID, id);
    m.insert<std::string>(IF_NAME, "vr" + std::to_string(id));
    m.insert<u32>(VRRP_PARENT, parent);
    m.insert<u32>(VRRP_VRID, vrid);
    return m;
}

// A parent that is neither empty nor an error, so a successful validation also reports it through
// `parentChanged`.
vo::message parentObj(u32 id) {
    vo::message p;
    p.insert<u32>(vo::OBJ_ID, id);
    p.insert<u32>(IF_TYPE, 1);
    return p;
}

// The order of the members matters: `svc` holds references to the runner, `io` and `shell`, so it
// is built after them and destroyed before them.
class ServiceTest : public ::testing::Test {
protected:
    vo::test::SettableClock clock;
    vo::ThinRunner runner;
    Io io;
    Shell shell;
    VrrpService svc{runner, io, shell};

    vo::message add(u32 id, u32 parent, u32 vrid) {
        return svc.addSet(CMD_DEV_ADD, parentObj(parent), addMsg(id, parent, vrid));
    }
    vo::message removeId(u32 id) {
        vo::message m;
        m.insert<u32>(vo::OBJ_ID, id);
        return svc.remove(m);
    }
    u32 code(const vo::message& m) { return vo::getErrorCode(m); }
};

// Removing instance 1 frees vrrp0, which instance 3 takes, while instance 2 keeps vrrp1.
TEST_F(ServiceTest, KernelNamesReuseTheLowestFree) {
    EXPECT_EQ(add(1, 40, 1).get<u32>(vo::OBJ_ID), 1u);
    add(2, 40, 2);
    EXPECT_TRUE(removeId(1).empty());
    add(3, 40, 3);
    EXPECT_EQ(svc.instances().at(3)->kernelName, "vrrp0");
    EXPECT_EQ(svc.instances().at(2)->kernelName, "vrrp1");
}

// The clash is found only after the second add has reserved vrrp1. That the third add gets vrrp1
// and not vrrp2 shows that the refusal gave the name back.
TEST_F(ServiceTest, DuplicateParentAndVridIsRefusedAndItsNameFreed) {
    add(1, 40, 7);
    vo::message r = add(2, 40, 7);
    EXPECT_EQ(code(r), vo::ERR_EXISTS);
    EXPECT_EQ(vo::getError(r), "vrrp with such interface and vrid already exists");
    EXPECT_EQ(svc.instances().size(), 1u);
    EXPECT_EQ(svc.names(), std::vector<std::string>{"vrrp0"});
    add(3, 41, 7);  // another parent: fine
    EXPECT_EQ(svc.instances().at(3)->kernelName, "vrrp1");
}

TEST_F(ServiceTest, MissingAndExistingIdsAreRefused) {
    add(1, 40, 1);
    EXPECT_EQ(code(add(1, 40, 2)), vo::ERR_EXISTS);
    // A taken id gives the bare error code without text; a taken parent and vrid pair gives the
    // same code with an explanation.
    EXPECT_EQ(vo::getError(add(1, 40, 2)), "");
    // The empty parent is not an error, so the lookup of the unknown id decides the result.
    EXPECT_EQ(code(svc.addSet(CMD_DEV_SET, vo::message(), addMsg(9, 40, 1))), vo::ERR_NO_OBJECT);
    EXPECT_EQ(code(removeId(9)), vo::ERR_NO_OBJECT);
    EXPECT_EQ(svc.names().size(), 1u);
}

// The second add and the first remove must leave the resources alone. Only the count going from 0
// to 1, from 1 to 0 and to 1 again calls `setupLeave`, hence 0, 1000, 0.
TEST_F(ServiceTest, ResourcesExistExactlyWhileAnInstanceDoes) {
    EXPECT_FALSE(shell.devicesOpen);
    add(1, 40, 1);
    add(2, 40, 2);
    EXPECT_TRUE(shell.devicesOpen && shell.subscribed);
    removeId(1);
    EXPECT_TRUE(shell.devicesOpen && shell.subscribed);
    removeId(2);
    EXPECT_FALSE(shell.devicesOpen || shell.subscribed);
    add(3, 40, 1);
    EXPECT_TRUE(shell.devicesOpen && shell.subscribed);
    EXPECT_EQ(shell.events, (std::vector<std::string>{"leave 0", "leave 1000", "leave 0"}));
    EXPECT_EQ(svc.enabledCount(), 1u);
}

TEST_F(ServiceTest, DeviceThatFailsToOpenEndsTheProgram) {
    shell.failOpen = true;
    add(1, 40, 1);
    EXPECT_EQ(shell.fatalStatus, 1);
    // `fatal` adds its line to the same list as `log`, so this also shows that nothing is logged
    // after it.
    EXPECT_EQ(shell.lines.back(), "could not open vrrp device: No such file or directory");
}

TEST_F(ServiceTest, UnchangedSetIsEmptyAndRestartsNothing) {
    add(1, 40, 1);
    io.events.clear();
    vo::message set = addMsg(1, 40, 1);
    // The field is new in the message but its value is already in force, so the set must count as
    // unchanged.
    set.insert<u32>(VRRP_PRIORITY, 100);  // the default
    EXPECT_TRUE(svc.addSet(CMD_DEV_SET, parentObj(40), set).empty());
    EXPECT_TRUE(io.events.empty());
    set.insert<u32>(VRRP_PRIORITY, 120);
    EXPECT_EQ(svc.addSet(CMD_DEV_SET, parentObj(40), set).get<u32>(vo::OBJ_ID), 1u);
    // The parent is reported during validation, before the restart. No advertisement appears
    // because the instance was never started as master.
    EXPECT_EQ(io.events, (std::vector<std::string>{"parent 1", "stop 1", "start 1"}));
    EXPECT_EQ(svc.instances().at(1)->config().priority, 120u);
}

// Validation works on a copy, so the priority 300 never reaches the instance, and the refusal
// comes before the parent is reported or anything is stopped.
TEST_F(ServiceTest, RefusedSetLeavesTheInstance) {
    add(1, 40, 1);
    io.events.clear();
    vo::message set = addMsg(1, 40, 1);
    set.insert<u32>(VRRP_PRIORITY, 300);
    EXPECT_EQ(vo::getError(svc.addSet(CMD_DEV_SET, parentObj(40), set)), "priority must be 1 to 255");
    EXPECT_EQ(svc.instances().at(1)->config().priority, 100u);
    EXPECT_TRUE(io.events.empty());
}

// The parent's error is returned with its own code before a name is reserved or a device opened.
TEST_F(ServiceTest, FailedParentFetchIsTheResult) {
    for (u32 err : {vo::ERR_NO_OBJECT, vo::ERR_TIMEOUT}) {
        vo::message r = svc.addSet(CMD_DEV_ADD, vo::errorMsg(err), addMsg(1, 40, 1));
        EXPECT_EQ(code(r), err);
        EXPECT_TRUE(svc.instances().empty());
        EXPECT_TRUE(svc.names().empty());
        EXPECT_FALSE(shell.devicesOpen);
    }
}

// Instances 1 and 2 may share vrid 1 because their parents differ; the change on 40 must pass over
// instance 2, which is on 41.
TEST_F(ServiceTest, InterfaceChangeReachesOnlyInstancesOnThatParent) {
    add(1, 40, 1);
    add(2, 41, 1);
    add(3, 40, 2);
    io.events.clear();
    vo::message note;
    note.insert<u32>(vo::OBJ_ID, 40);
    svc.interfaceChanged(note);
    EXPECT_EQ(io.events, (std::vector<std::string>{"parent 1", "parent 3"}));
}

// Each set changes the group master, so it is not taken as unchanged, and validation attaches the
// group at 1 and detaches it at 0.
TEST_F(ServiceTest, OnlyGroupedInstancesGetTheCoordinator) {
    add(1, 40, 1);
    EXPECT_EQ(svc.instances().at(1)->group(), nullptr);
    vo::message set = addMsg(1, 40, 1);
    set.insert<u32>(VRRP_GROUP_MASTER, 1);
    svc.addSet(CMD_DEV_SET, parentObj(40), set);
    EXPECT_NE(svc.instances().at(1)->group(), nullptr);
    set.insert<u32>(VRRP_GROUP_MASTER, 0);
    svc.addSet(CMD_DEV_SET, parentObj(40), set);
    EXPECT_EQ(svc.instances().at(1)->group(), nullptr);
}

TEST_F(ServiceTest, ShutdownSendsPriorityZeroFromRunningMasters) {
    vo::message m = addMsg(1, 40, 1);
    // At 255 instance 1 becomes master at once, while instance 2 with the default 100 begins as
    // backup.
    m.insert<u32>(VRRP_PRIORITY, 255);
    svc.addSet(CMD_DEV_ADD, parentObj(40), m);
    add(2, 40, 2);
    for (auto& [id, in] : svc.instances()) {
        // Set by hand, because the recording `startInstance` does not bring an instance up.
        in->initialised = in->socketOpen = true;
        in->initialState();
    }
    // Drops what becoming master has sent, leaving only the events of the shutdown.
    io.events.clear();
    svc.shutdownAll();
    // The master's priority 0 advertisement must go out before its `stopInstance`; the backup
    // sends none.
    EXPECT_EQ(io.events, (std::vector<std::string>{"advert 1 0", "stop 1", "stop 2"}));
}

}  // namespace
}  // namespace vrrp
