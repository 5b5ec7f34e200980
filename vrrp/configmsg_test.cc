/*
 * Covers the conversion between VrrpConfig and bus messages, and the refusals of checkConfig. The
 * message tests load fields, write them back and turn a start-up object into an add message. The
 * check tests put real instances over a NullIo into an InstanceMap and pass it along with the
 * configuration under test. A table drives the refusals: each row edits a configuration that would
 * otherwise be accepted, so an error comes from the row's own edit or parent type. The last test
 * covers the virtual MAC and the key derived from the password.
 */
#include "configmsg.h"

#include <gtest/gtest.h>

#include "testio.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/testing/settable_clock.h"

namespace vrrp {
namespace {

using testing::NullIo;

// Loading merges into the existing configuration: priority 150 is set beforehand and the message
// has no key for it, so it must survive.
TEST(ConfigMessage, LoadKeepsAbsentFieldsAndRoundTrips) {
    VrrpConfig c;
    c.priority = 150;
    vo::message m;
    m.insert<u32>(VRRP_VRID, 7);
    m.insert<std::string>(IF_NAME, "lan-vr");
    loadConfig(c, m);
    EXPECT_EQ(c.vrid, 7u);
    EXPECT_EQ(c.priority, 150u);  // absent: unchanged
    EXPECT_EQ(c.ifName, "lan-vr");
    vo::message out = configMessage(c);
    EXPECT_FALSE(out.has<std::string>(IF_NAME));
    VrrpConfig d;
    // The written message carries no name, so it is copied by hand before the two configurations
    // are compared.
    d.ifName = c.ifName;
    loadConfig(d, out);
    EXPECT_EQ(d, c);
    EXPECT_EQ(configMessage(d).fields(), out.fields());  // the unchanged-set test
}

// The missing VRRP_VERSION inside IF_CONFIG is what marks the old format. Its interval counts
// whole seconds, so 3 becomes 300 centiseconds.
TEST(ConfigMessage, StartupObjectOfTheOldFormatBecomesV2) {
    vo::message cfg;
    cfg.insert<u32>(VRRP_INTERVAL, 3);
    cfg.insert<u32>(VRRP_VRID, 9);
    vo::message obj;
    obj.insert<u32>(vo::OBJ_ID, 77);
    obj.insert<std::string>(IF_NAME, "vr1");
    obj.insert<vo::message>(IF_CONFIG, cfg);
    bool converted = false;
    vo::message m = startupAddMessage(obj, converted);
    EXPECT_TRUE(converted);
    EXPECT_EQ(m.get<u32>(VRRP_VERSION), 2u);
    EXPECT_EQ(m.get<u32>(VRRP_INTERVAL), 300u);
    EXPECT_EQ(m.get<u32>(VRRP_VRID), 9u);
    EXPECT_EQ(m.get<u32>(vo::OBJ_ID), 77u);
    EXPECT_EQ(m.get<std::string>(IF_NAME), "vr1");
    EXPECT_FALSE(m.has<u32>(vo::SYS_COMMAND));  // an add answered with command 4

    // An old object without an interval still gets one: 100 centiseconds, which is one second.
    cfg.remove<u32>(VRRP_INTERVAL);
    obj.insert<vo::message>(IF_CONFIG, cfg);
    EXPECT_EQ(startupAddMessage(obj, converted).get<u32>(VRRP_INTERVAL), 100u);

    // With a version present the interval is taken as it is, so 3 stays 3. `converted` is still
    // true from the earlier call, so the function must write false and not just leave it alone.
    cfg.insert<u32>(VRRP_VERSION, 3);
    cfg.insert<u32>(VRRP_INTERVAL, 3);
    obj.insert<vo::message>(IF_CONFIG, cfg);
    m = startupAddMessage(obj, converted);
    EXPECT_FALSE(converted);
    EXPECT_EQ(m.get<u32>(VRRP_INTERVAL), 3u);
}

// One case of the table. `edit` is a plain function pointer, so the lambdas in the rows cannot
// capture. A parentType of 0 leaves the parent message empty.
struct CheckRow {
    const char* name;
    void (*edit)(VrrpConfig&);
    u32 parentType;
    u32 code;  // 0: accepted
    const char* text;
};

// Limits are tested on both sides, such as 25599 accepted and 25600 refused for version 2. Some
// rows lean on the defaults of VrrpConfig: setting only `auth` is refused as version 3, and
// setting only `sync` clashes with preemption.
TEST(ConfigCheck, RefusesInTheOrderOfTheChecks) {
    // The order shows in the row with several faults: a taken VRID, authentication with a
    // 9-character password and a VRRP parent together must give only the duplicate error.
    const CheckRow rows[] = {
        {"defaults", [](VrrpConfig&) {}, 0, 0, ""},
        {"same parent and vrid", [](VrrpConfig& c) { c.vrid = 5; }, 0, vo::ERR_EXISTS,
         "vrrp with such interface and vrid already exists"},
        {"duplicate wins over later checks", [](VrrpConfig& c) { c.vrid = 5; c.auth = 1; c.password = "123456789"; },
         3, vo::ERR_EXISTS, "vrrp with such interface and vrid already exists"},
        {"simple password 8", [](VrrpConfig& c) { c.version = 2; c.auth = 1; c.password = "12345678"; }, 0, 0, ""},
        {"simple password 9", [](VrrpConfig& c) { c.version = 2; c.auth = 1; c.password = "123456789"; }, 0,
         vo::ERR_FAILED, "simple password longer than 8"},
        {"ah password 17", [](VrrpConfig& c) { c.version = 2; c.auth = 2; c.password = std::string(17, 'a'); }, 0,
         vo::ERR_FAILED, "ah password longer than 16"},
        {"auth in v3", [](VrrpConfig& c) { c.auth = 1; }, 0, vo::ERR_FAILED, "authentication not supported in v3"},
        {"v3 interval 4096", [](VrrpConfig& c) { c.interval = 4096; }, 0, 0, ""},
        {"v3 interval 4097", [](VrrpConfig& c) { c.interval = 4097; }, 0, vo::ERR_FAILED,
         "v3 supports interval up to 40.96"},
        {"vrid 0", [](VrrpConfig& c) { c.vrid = 0; }, 0, vo::ERR_FAILED, "vrid must be 1 to 255"},
        {"vrid 256", [](VrrpConfig& c) { c.vrid = 256; }, 0, vo::ERR_FAILED, "vrid must be 1 to 255"},
        {"priority 0", [](VrrpConfig& c) { c.priority = 0; }, 0, vo::ERR_FAILED, "priority must be 1 to 255"},
        {"priority 256", [](VrrpConfig& c) { c.priority = 256; }, 0, vo::ERR_FAILED, "priority must be 1 to 255"},
        {"priority 255", [](VrrpConfig& c) { c.priority = 255; }, 0, 0, ""},
        {"v3 interval 0", [](VrrpConfig& c) { c.interval = 0; }, 0, vo::ERR_FAILED,
         "v3 interval must be at least 0.01"},
        {"v2 interval 25599", [](VrrpConfig& c) { c.version = 2; c.interval = 25599; }, 0, 0, ""},
        {"v2 interval 25600", [](VrrpConfig& c) { c.version = 2; c.interval = 25600; }, 0, vo::ERR_FAILED,
         "v2 supports interval up to 255"},
        {"vrrp parent", [](VrrpConfig&) {}, IF_TYPE_VRRP, vo::ERR_FAILED, "cannot add vrrp on vrrp"},
        {"sync with preempt", [](VrrpConfig& c) { c.sync = true; }, 0, vo::ERR_FAILED,
         "preemption-mode and sync-connection-tracking are mutually exclusive"},
        {"sync on a group slave", [](VrrpConfig& c) { c.sync = true; c.preempt = false; c.groupMaster = 9; }, 0,
         vo::ERR_FAILED, "Only the Group Master can enable sync-connection-tracking"},
        {"sync on the group master", [](VrrpConfig& c) { c.sync = true; c.preempt = false; c.groupMaster = 2; }, 0,
         0, ""},
        {"sync v6 without remote", [](VrrpConfig& c) { c.sync = true; c.preempt = false; c.v3Family = 2; }, 0,
         vo::ERR_FAILED,
         "Conntrack data link requires IPv4. Set remote-address to sync IPv6 connection tracking over IPv4"},
        {"sync v6 with remote",
         [](VrrpConfig& c) { c.sync = true; c.preempt = false; c.v3Family = 2; c.remoteAddress = 0x0a000001; }, 0, 0,
         ""},
    };
    vo::test::SettableClock clock;
    // The instances remove their timers from the runner when destroyed, so it is declared before
    // them and outlives them.
    vo::ThinRunner runner;
    NullIo io;
    VrrpConfig otherCfg;
    otherCfg.parent = 40;
    otherCfg.vrid = 5;
    // Instance 1 holds parent 40 with VRID 5, the pair that the duplicate rows run into.
    VrrpInstance other(runner, io, 1, otherCfg);
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts afresh with the same parent but VRID 6, so it collides only if its edit
        // chooses 5.
        VrrpConfig w;
        w.parent = 40;
        w.vrid = 6;
        r.edit(w);
        // The tested instance has id 2, the same id given to checkConfig. A groupMaster of 2
        // therefore means itself, and 9 means some other instance.
        VrrpInstance self(runner, io, 2, w);
        InstanceMap all{{1, &other}, {2, &self}};
        vo::message parent;
        if (r.parentType) parent.insert<u32>(IF_TYPE, r.parentType);
        vo::message res = checkConfig(w, 2, all, parent);
        u32 code = 0;
        std::string text;
        if (vo::isError(res, &code, &text)) {
            EXPECT_EQ(code, r.code);
            EXPECT_EQ(text, r.text);
        } else {
            // An accepted configuration must have been expected, so a refusal that fails to happen
            // is caught here as well.
            EXPECT_EQ(r.code, 0u) << "accepted";
            EXPECT_TRUE(res.empty());
        }
    }
}

// The map holds the very instance being checked. Without skipping its own id, a set that keeps
// parent and VRID would be refused as a duplicate of itself.
TEST(ConfigCheck, OwnEntryIsNotADuplicate) {
    vo::test::SettableClock clock;
    vo::ThinRunner runner;
    NullIo io;
    VrrpConfig c;
    c.parent = 40;
    VrrpInstance self(runner, io, 2, c);
    InstanceMap all{{2, &self}};
    EXPECT_TRUE(checkConfig(c, 2, all, vo::message()).empty());
}

TEST(ConfigCheck, MacAndKey) {
    VrrpConfig c;
    c.vrid = 0x2a;
    c.v3Family = 2;
    c.password = "secret";
    EXPECT_EQ(virtualMac(c), (std::array<u8, 6>{0, 0, 0x5e, 0, 2, 0x2a}));
    c.version = 2;
    // Version 2 gives family byte 1 even though v3Family is still 2.
    EXPECT_EQ(virtualMac(c)[4], 1);
    auto k = authKey(c);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(k.data()), 6), "secret");
    EXPECT_EQ(k[6], 0);
    // A 20-character password is cut to 16 bytes, and the last of them is still password text,
    // with no room kept for a terminator.
    c.password = std::string(20, 'x');
    EXPECT_EQ(authKey(c)[15], 'x');
}

}  // namespace
}  // namespace vrrp
