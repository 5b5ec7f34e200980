/*
 * Drives the community table from outside, through bus messages to handler 1, and then looks at
 * the objects the table holds. The fixture builds an agent loop, a bus double on that loop and a
 * table on a fresh store, in this order. The tests add, change and try to remove entries by
 * message and check names, rights and address matching. Building the table again from the same
 * store shows which changes were kept.
 */
#include "community.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "snmplooper.h"
#include "vo/bus/error.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

using namespace vo;
using vo::test::BusDouble;

namespace {

// The field numbers are written out a second time, so a number changed only in the table's code
// shows up as failing tests.
const u32 NAME = 5, READ = 6, WRITE = 7, V4 = 8, MASK = 9, V6 = 22, LEN = 23, ADDRESSES = 27;

IPAddr6 peer(const char* text) { return *IPAddr6::parse(text); }

// The community table as handler 1 of the agent's loop, on a store under a
// root of its own; restart() builds it again from that store.
class CommunityTest : public votest::TmpRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        agent = std::make_unique<SnmpLooper>();
        bus = std::make_unique<BusDouble>(*agent, ID_SNMP);
        restart();
    }
    // The handler leaves the loop before its table is destroyed, as the loop was given a bare
    // pointer. The bus double goes before the loop it was built on.
    void TearDown() override {
        if (keep) agent->removeHandler(1);
        keep.reset();
        bus.reset();
        agent.reset();
        TmpRootTest::TearDown();
    }
    void restart() {
        if (keep) agent->removeHandler(1);
        keep = std::make_unique<CommunityKeep>();
        keep->init();
        agent->addHandler(1, keep.get());
        bus->settle();
    }
    message ask(u32 cmd, message fields) {
        auto r = bus->call({1}, cmd, std::move(fields),
                           {.path = {500}, .policy = POLICY_ALL, .user = ""});
        // ASSERT would need a function returning void, so a missing reply is noted here and an
        // error message is returned in its place.
        EXPECT_TRUE(r);
        return r ? *r : errorMsg(ERR_TIMEOUT, "no reply");
    }
    u32 add(message fields) {
        message r = ask(CMD_ADDOBJ, std::move(fields));
        EXPECT_FALSE(isError(r)) << r.dump();
        return r.get<u32>(OBJ_ID, ID_NONE);
    }
    std::vector<u32> ids() const {
        std::vector<u32> out;
        // Looks at ids 0 to 15, so a test whose entries get higher ids would have to raise the
        // bound.
        for (u32 id = 0; id < 16; ++id)
            if (keep->findT(id)) out.push_back(id);
        return out;
    }

    std::unique_ptr<SnmpLooper> agent;
    std::unique_ptr<BusDouble> bus;
    std::unique_ptr<CommunityKeep> keep;
};

message named(const std::string& name) {
    message m;
    m.insert<std::string>(NAME, name);
    return m;
}

TEST_F(CommunityTest, TheFirstStartMakesPublicOnceAndItStays) {
    ASSERT_EQ(ids(), std::vector<u32>{0});
    Item* pub = keep->findT(0);
    EXPECT_EQ(pub->name, "public");
    EXPECT_TRUE(pub->read);
    EXPECT_FALSE(pub->write);
    EXPECT_TRUE(pub->check(peer("2001:db8::1")));
    EXPECT_TRUE(pub->check(peer("::ffff:10.1.2.3")));
    u32 lan = add(named("lan"));
    restart();
    EXPECT_EQ(ids(), (std::vector<u32>{0, lan}));
    EXPECT_EQ(keep->findT(lan)->name, "lan");

    // Entry 0 cannot go, but can be renamed and disabled.
    message r = ask(CMD_REMOVEOBJ, [] {
        message m;
        m.insert<u32>(OBJ_ID, 0);
        return m;
    }());
    u32 code = 0;
    std::string text;
    ASSERT_TRUE(isError(r, &code, &text));
    EXPECT_EQ(code, ERR_FAILED);
    EXPECT_EQ(text, "can not remove default community");
    message rename = named("private");
    rename.insert<u32>(OBJ_ID, 0);
    rename.insert<bool>(OBJ_DISABLED, true);
    EXPECT_FALSE(isError(ask(CMD_SETOBJ, rename)));
    restart();
    EXPECT_EQ(keep->findT(0)->name, "private");
    EXPECT_EQ(ids(), (std::vector<u32>{0, lan}));  // no second "public"
}

TEST_F(CommunityTest, NamesAreUniqueAndFindTakesTheFirstEnabled) {
    message off = named("ops");
    off.insert<bool>(OBJ_DISABLED, true);
    u32 first = add(off);
    // The same name as a disabled entry is refused too.
    message r = ask(CMD_ADDOBJ, named("ops"));
    std::string text;
    ASSERT_TRUE(isError(r, nullptr, &text));
    EXPECT_EQ(text, "community with the same name already exists!");
    EXPECT_EQ(keep->find("ops"), nullptr);
    EXPECT_EQ(keep->find("public"), keep->findT(0));
    // One letter in another case is enough to miss.
    EXPECT_EQ(keep->find("Public"), nullptr);
    // Enabled again: found.
    message on;
    on.insert<u32>(OBJ_ID, first);
    // The message carries no name, so the lookup below also shows that a partial change keeps the
    // fields it leaves out.
    on.insert<bool>(OBJ_DISABLED, false);
    EXPECT_FALSE(isError(ask(CMD_SETOBJ, on)));
    EXPECT_EQ(keep->find("ops"), keep->findT(first));
    // Renaming another entry onto it is refused as well.
    message clash = named("ops");
    clash.insert<u32>(OBJ_ID, 0);
    EXPECT_TRUE(isError(ask(CMD_SETOBJ, clash)));
    // A refused change must leave the stored entry as it was.
    EXPECT_EQ(keep->findT(0)->name, "public");
}

TEST_F(CommunityTest, AddressPrefixes) {
    message v4 = named("v4");
    message p;
    p.insert<u32>(V4, 0x0a010000);  // 10.1.0.0/16
    p.insert<u32>(MASK, 0xffff0000);
    v4.insert_vector<message>(ADDRESSES, {p});
    Item* a = keep->findT(add(v4));
    EXPECT_TRUE(a->check(peer("::ffff:10.1.200.3")));  // IPv4 on the v6 socket
    EXPECT_FALSE(a->check(peer("::ffff:10.2.0.1")));
    EXPECT_FALSE(a->check(peer("2001:db8::1")));

    message v6 = named("v6");
    message q;
    q.insert<Addr6>(V6, peer("2001:db8::").addr());
    q.insert<u32>(LEN, 32);
    v6.insert_vector<message>(ADDRESSES, {q});
    Item* b = keep->findT(add(v6));
    // A length of 32 compares the groups 2001 and db8 and nothing after them, so the third group
    // is free.
    EXPECT_TRUE(b->check(peer("2001:db8:1::5")));
    EXPECT_FALSE(b->check(peer("2001:db9::5")));

    // An empty list is everyone.
    message any = named("any");
    any.insert_vector<message>(ADDRESSES, {});
    EXPECT_TRUE(keep->findT(add(any))->check(peer("192.0.2.1")));
}

}  // namespace
