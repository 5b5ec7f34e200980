/*
 * Fills policies tables by hand and in bulk, then checks them through needed, is_allowed and
 * get_policies.
 */
#include "vo/bus/policies.h"

#include <gtest/gtest.h>

#include "vo/bus/ids.h"

using namespace vo;

TEST(Policies, AllowedWhenEveryBitIsHeld) {
    policies p;
    p.set_policy(CMD_SETOBJ, 0x80);
    p.add_policy(CMD_SETOBJ, 0x10);  // now 0x90
    p.set_policy(7, 0x200);
    EXPECT_EQ(p.needed(CMD_SETOBJ), 0x90u);
    EXPECT_EQ(p.needed(CMD_GETOBJ), 0u);
    // For CMD_SETOBJ, 0x80 fails because bit 0x10 of 0x90 is missing, while 0xffff passes since
    // extra bits do no harm.
    struct Case {
        u32 cmd;
        bool withPolicy;
        u32 policy;
        bool allowed;
    } cases[] = {
        {CMD_SETOBJ, true, 0x90, true},     {CMD_SETOBJ, true, 0x80, false},
        {CMD_SETOBJ, true, 0xffff, true},   {CMD_SETOBJ, true, 0, false},
        {CMD_SETOBJ, false, 0, true},       // unstamped: all ones
        {CMD_GETOBJ, true, 0, true},        // no entry: no bits needed
        {7, true, 0x200, true},             {7, true, 0x100, false},
    };
    for (const auto& c : cases) {
        message m;
        m.insert<u32>(SYS_COMMAND, c.cmd);
        // Omitting the field differs from inserting 0: CMD_SETOBJ passes without it but fails with
        // 0.
        if (c.withPolicy) m.insert<u32>(SYS_POLICY, c.policy);
        EXPECT_EQ(p.is_allowed(m), c.allowed) << std::hex << c.cmd << " " << c.policy;
    }
    message none;  // no SYS_COMMAND: CMD_NONE, no entry
    none.insert<u32>(SYS_POLICY, 0);
    EXPECT_TRUE(p.is_allowed(none));
    message r = p.get_policies({});
    // 7 comes first though it was set second, so insertion order is not kept; 0x200 must sit at
    // the same index.
    EXPECT_EQ(r.getVector<u32>(1), (std::vector<u32>{7, CMD_SETOBJ}));
    EXPECT_EQ(r.getVector<u32>(2), (std::vector<u32>{0x200, 0x90}));
}

TEST(Policies, WritePolicy) {
    policies p;
    p.set_write_policy(POLICY_WRITE);
    for (u32 c : {CMD_SET, CMD_SETOBJ, CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ})
        EXPECT_EQ(p.needed(c), POLICY_WRITE);
    EXPECT_EQ(p.needed(CMD_GETALL), 0u);
}
