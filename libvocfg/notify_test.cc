// Change notifications and policy checks of the containers, through the
// bus library's dispatch and notification queue (a subscriber stand-in
// captures what the handler sends).
#include "vo/testing/cfg_test_util.h"

using namespace vo;
using cfgtest::SandboxTest;

namespace {

// Wraps a handler type H, inheriting its constructors, and overrides sendMessage() so that
// outgoing messages land in `sent`, where flush() picks out the change notifications.
template <class H>
struct Capturing : H {
    using H::H;
    std::vector<message> sent;
    bool sendMessage(message m) override {
        sent.push_back(std::move(m));
        return true;
    }
    // Subscribes path {77} with the given flags.
    void subscribe77(u32 flags) {
        // The subscription goes through handle() like a client's request; SYS_FROM gives the path
        // that later notifications carry in SYS_TO.
        message s;
        s.insert<u32>(SYS_COMMAND, CMD_SUBSCRIBE);
        s.insert_vector<u32>(SYS_FROM, {77});
        s.insert<u32>(SYS_SUBSCRIBE_CMD, CMD_OBJ_CHANGED);
        s.insert<u32>(OBJ_FLAGS, flags);
        EXPECT_FALSE(isError(this->handle(s)));
    }
    // The notifications sent since the last call (after a flush).
    std::vector<message> flush() {
        // Pushes the queued notifications through sendMessage(), so it has to run before `sent` is
        // read.
        this->flushNotifies();
        std::vector<message> out;
        for (auto& m : sent)
            if (m.template get<u32>(SYS_COMMAND) == CMD_OBJ_CHANGED) out.push_back(m);
        // Messages of other kinds are dropped too, so the next call starts from nothing.
        sent.clear();
        return out;
    }
};

message withCmd(u32 cmd, message m = {}) {
    m.insert<u32>(SYS_COMMAND, cmd);
    return m;
}

message num(u32 v) {
    message m;
    m.insert<u32>(1, v);
    return m;
}

class NotifyTest : public SandboxTest {};

TEST_F(NotifyTest, MapNotifiesAcceptedChangesWithoutStoreForm) {
    Capturing<probe::Map> m("/vorn/store/n-map", 1, 100);
    m.init();
    m.subscribe77(FLAGS_STORE);  // a subscriber can never get the store form

    message add = withCmd(CMD_ADDOBJ, num(3));
    add.insert<std::string>(4, "secret");
    ASSERT_FALSE(isError(m.cmdAddObj(add)));
    auto n = m.flush();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].getVector<u32>(SYS_TO), (std::vector<u32>{77}));
    EXPECT_EQ(n[0].get<u32>(OBJ_ID), 1u);
    EXPECT_EQ(n[0].get<u32>(1), 3u);
    // The add set field 4, yet it is absent although FLAGS_STORE was asked for; field 1 does
    // arrive.
    EXPECT_FALSE(n[0].has<std::string>(4));

    // Refused: nothing.
    message bad = num(4);
    // Field 6 is what gets the message refused; num() alone is an ordinary change.
    bad.insert<std::string>(6, "no");
    EXPECT_TRUE(isError(m.cmdSetObj(bad, 1)));
    EXPECT_TRUE(isError(m.cmdAddObj(withCmd(CMD_ADDOBJ, bad))));
    EXPECT_TRUE(m.flush().empty());

    // Two sets before the flush coalesce.
    m.cmdSetObj(num(5), 1);
    // Object 1 is set to 5 and then 6; the single notification carries 6.
    m.cmdSetObj(num(6), 1);
    n = m.flush();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(1), 6u);

    ASSERT_FALSE(isError(m.cmdRemoveObj(message{}, 1)));
    n = m.flush();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(OBJ_GONE), 1u);

    // The daemon's own changes notify too; objects that are not notifiable
    // do not.
    size_t undosBefore = undos.size();
    auto it = m.add(new probe::Item, true);
    // The add has not been flushed when this change is reported, so one notification covers both.
    m.changed(it->second, false);
    EXPECT_EQ(m.flush().size(), 1u);
    m.remove(it);
    EXPECT_EQ(m.flush().size(), 1u);
    EXPECT_EQ(undos.size(), undosBefore);
}

struct Quiet : probe::Item {
    bool isNotifiable() const override { return false; }
};
struct QuietMap : TypedMap<Quiet> {
    using TypedMap::TypedMap;
    // An empty message accepts the add, so the silence tested below comes from isNotifiable() and
    // not from a refusal.
    message doAdd(Quiet*) override { return {}; }
};

TEST_F(NotifyTest, ObjectsThatAreNotNotifiableStayQuiet) {
    Capturing<QuietMap> m("", 1, 100);
    m.subscribe77(FLAGS_DEFAULT);
    ASSERT_FALSE(isError(m.cmdAddObj(withCmd(CMD_ADDOBJ))));
    m.add(new Quiet, true);
    EXPECT_TRUE(m.flush().empty());
}

TEST_F(NotifyTest, HolderAndOmapNotify) {
    Capturing<probe::Holder> h("/vorn/store/n-holder");
    h.init();
    h.subscribe77(FLAGS_DEFAULT);
    ASSERT_FALSE(isError(h.cmdSet(num(8))));
    auto n = h.flush();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(1), 8u);
    message bad = num(9);
    bad.insert<std::string>(6, "x");
    EXPECT_TRUE(isError(h.cmdSet(bad)));
    EXPECT_TRUE(h.flush().empty());

    Capturing<probe::Omap> o("/vorn/store/n-omap", 1, 100);
    o.init();
    o.subscribe77(FLAGS_DEFAULT);
    o.cmdAddObj(withCmd(CMD_ADDOBJ, num(1)));
    o.cmdAddObj(withCmd(CMD_ADDOBJ, num(2)));
    n = o.flush();
    ASSERT_EQ(n.size(), 2u);
    // Object 1 was last when it was added, yet its notification names 2 as the next object: the
    // content reflects the order at the flush, not at the change.
    EXPECT_EQ(n[0].get<u32>(OBJ_NEXT), 2u);
    message mv;
    mv.insert<u32>(OBJ_NEXT, 1);
    ASSERT_FALSE(isError(o.cmdMoveObj(mv, 2)));
    n = o.flush();
    // The order goes from 1 2 to 2 1, which also changes what follows object 1, but only the moved
    // object is notified.
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].get<u32>(OBJ_ID), 2u);
    EXPECT_EQ(n[0].get<u32>(OBJ_NEXT), 1u);
}

TEST_F(NotifyTest, RestrictedSenderIsRefusedChanges) {
    probe::Map m("/vorn/store/n-policy", 1, 100);
    m.init();
    probe::Holder h("");
    h.init();
    probe::Omap o("", 1, 100);
    o.init();
    struct Case {
        Handler* h;
        u32 cmd;
    } changing[] = {{&h, CMD_SET},    {&m, CMD_ADDOBJ},  {&m, CMD_SETOBJ}, {&m, CMD_REMOVEOBJ},
                    {&o, CMD_ADDOBJ}, {&o, CMD_MOVEOBJ}, {&o, CMD_SETOBJ}, {&o, CMD_REMOVEOBJ}};
    for (auto& c : changing) {
        SCOPED_TRACE(c.cmd);
        message r = withCmd(c.cmd);
        // The maps are still empty, so ERR_DENIED here shows that the policy check comes before
        // the lookup of the object.
        r.insert<u32>(OBJ_ID, 1);
        r.insert<u32>(SYS_POLICY, 0x7f);  // everything but the write bit
        message reply = c.h->handle(r);
        EXPECT_EQ(reply, errorMsg(ERR_DENIED, ""));
    }
    EXPECT_EQ(m.getCount(), 0u);
    EXPECT_TRUE(Store("/vorn/store/n-policy").isEmpty());

    // With the write bit the change goes through; reads need no bit.
    message add = withCmd(CMD_ADDOBJ);
    add.insert<u32>(SYS_POLICY, POLICY_WRITE);
    // Getting id 1 shows that the refused adds used up no id; the CMD_GETOBJ below reads this
    // object, so the add must come first.
    EXPECT_EQ(m.handle(add).get<u32>(OBJ_ID), 1u);
    message get = withCmd(CMD_GETOBJ);
    get.insert<u32>(OBJ_ID, 1);
    get.insert<u32>(SYS_POLICY, 0);
    EXPECT_FALSE(isError(m.handle(get)));
    message all = withCmd(CMD_GETALL);
    all.insert<u32>(SYS_POLICY, 0);
    EXPECT_FALSE(isError(o.handle(all)));
    message hg = withCmd(CMD_GET);
    hg.insert<u32>(SYS_POLICY, 0);
    EXPECT_FALSE(isError(h.handle(hg)));
}

}  // namespace
