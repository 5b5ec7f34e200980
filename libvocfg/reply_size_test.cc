// An object grows only as far as one reply can carry it: a change that
// would take it past what fits in a bus frame is refused, so that every
// get, get-all batch and notification of it can be sent.
#include <functional>
#include <memory>

#include "vo/cfg/aholder.h"
#include "vo/cfg/amap.h"
#include "vo/cfg/aomap.h"
#include "vo/testing/cfg_test_util.h"

using namespace vo;
using cfgtest::SandboxTest;

namespace {

// Sends its replies and notifications into `sent` instead of the bus.
template <class H>
struct Sending : H {
    using H::H;
    std::vector<message> sent;
    bool sendMessage(message m) override {
        sent.push_back(std::move(m));
        return true;
    }
    // The request as a client's on the bus, answered as the loop answers
    // it; the reply that went out.
    message ask(message req) {
        req.insert_vector<u32>(SYS_FROM, {1500, 9});
        req.insert<u32>(SYS_KIND, KIND_REQUEST);
        req.insert<u32>(SYS_REQUEST_ID, ++rid);
        sent.clear();
        message r = this->handle(req);
        this->replyMessage(req, r);
        for (auto& m : sent)
            if (m.template get<u32>(SYS_KIND, 0) == KIND_REPLY) return m;
        return {};
    }
    u32 rid = 0;
};

message cmd(u32 c, std::initializer_list<std::pair<u32, u32>> u32s = {}) {
    message m;
    m.insert<u32>(SYS_COMMAND, c);
    for (auto& [k, v] : u32s) m.insert<u32>(k, v);
    return m;
}

// The reply without its routing fields.
message fieldsOf(const message& reply) {
    message m;
    for (const auto& [tid, v] : reply)
        if ((tid & 0xff0000) != 0xff0000) m.set(tid, v);
    return m;
}

message joined(message a, const message& b) {
    a.merge(b);
    return a;
}

message with(message m, const std::string& name, size_t payload = 0) {
    m.insert<std::string>(2, name);
    if (payload) m.insert<bytes>(3, bytes(payload, 'p'));
    return m;
}

class ReplySizeTest : public SandboxTest {};

// Two sets that each fit can together outgrow a frame: the one that would
// cross the limit is refused with ERR_FAILED and a text, and nothing
// changes; an add too large for a reply is refused the same way.
TEST_F(ReplySizeTest, ChangeThatWouldOutgrowAReplyIsRefused) {
    const std::string big(30000, 'n');
    struct Case {
        const char* name;
        std::function<message(message)> set;  // the change, on the bus
        std::function<message()> get;         // what a client reads back
        std::function<message(message)> add;  // null: no adds
        std::function<u32()> count;
    };
    auto h = std::make_shared<Sending<probe::Holder>>("/vorn/store/rs-h");
    auto m = std::make_shared<Sending<probe::Map>>("/vorn/store/rs-m", 1, 100);
    auto o = std::make_shared<Sending<probe::Omap>>("/vorn/store/rs-o", 1, 100);
    h->init();
    m->init();
    o->init();
    ASSERT_FALSE(isError(m->ask(cmd(CMD_ADDOBJ))));
    ASSERT_FALSE(isError(o->ask(cmd(CMD_ADDOBJ))));
    Case cases[] = {
        {"holder", [=](message f) { return h->ask(joined(f, cmd(CMD_SET))); },
         [=] { return h->ask(cmd(CMD_GET)); }, nullptr, [] { return 1u; }},
        {"map", [=](message f) { return m->ask(joined(f, cmd(CMD_SETOBJ, {{OBJ_ID, 1}}))); },
         [=] { return m->ask(cmd(CMD_GETOBJ, {{OBJ_ID, 1}})); },
         [=](message f) { return m->ask(joined(f, cmd(CMD_ADDOBJ))); },
         [=] { return m->getCount(); }},
        {"ordered map", [=](message f) { return o->ask(joined(f, cmd(CMD_SETOBJ, {{OBJ_ID, 1}}))); },
         [=] { return o->ask(cmd(CMD_GETOBJ, {{OBJ_ID, 1}})); },
         [=](message f) { return o->ask(joined(f, cmd(CMD_ADDOBJ))); },
         [=] { return o->getCount(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        message payload;
        payload.insert<bytes>(3, bytes(40000, 'p'));
        ASSERT_FALSE(isError(c.set(payload)));
        undos.clear();
        const message before = c.get();
        ASSERT_FALSE(isError(before));
        u32 code = 0;
        std::string text;
        ASSERT_TRUE(isError(c.set(with({}, big)), &code, &text));
        EXPECT_EQ(code, ERR_FAILED);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(fieldsOf(c.get()), fieldsOf(before));
        EXPECT_TRUE(undos.empty());
        // A smaller change still goes.
        EXPECT_FALSE(isError(c.set(with({}, "short"))));
        if (!c.add) continue;
        const u32 n = c.count();
        EXPECT_EQ(errCode(c.add(with({}, "huge", 70000))), ERR_FAILED);
        EXPECT_EQ(c.count(), n);
        EXPECT_EQ(c.add(with({}, "next")).get<u32>(OBJ_ID), n + 1);  // no id was used up
    }
}

// Objects close to the limit each come in a get-all batch of their own,
// and the walk reaches every object.
TEST_F(ReplySizeTest, GetAllPagesThroughLargeObjects) {
    Sending<probe::Map> m("/vorn/store/rs-all", 1, 100);
    Sending<probe::Omap> o("/vorn/store/rs-oall", 1, 100);
    m.init();
    o.init();
    for (u32 i = 1; i <= 6; i++) {
        size_t size = i % 2 ? 64000 : 10;
        ASSERT_FALSE(isError(m.ask(with(cmd(CMD_ADDOBJ), "m", size))));
        ASSERT_FALSE(isError(o.ask(with(cmd(CMD_ADDOBJ), "o", size))));
        // Past what a reply can carry: refused.
        message grow = cmd(CMD_SETOBJ, {{OBJ_ID, i}});
        grow.insert<bytes>(3, bytes(size == 10 ? 10 : 70000, 'q'));
        m.ask(grow);
        o.ask(grow);
    }
    for (Handler* h : std::initializer_list<Handler*>{&m, &o}) {
        auto ask = [&](message r) { return h == &m ? m.ask(r) : o.ask(r); };
        std::vector<u32> seen;
        message req = cmd(CMD_GETALL);
        for (int batch = 0; batch < 20; batch++) {
            message r = ask(req);
            ASSERT_FALSE(isError(r)) << getError(r);
            for (const message& e : r.getVector<message>(OBJ_LIST)) seen.push_back(e.get<u32>(OBJ_ID));
            if (!r.has<u32>(OBJ_CONTINUE)) break;
            req = cmd(CMD_GETALL, {{OBJ_CONTINUE, r.get<u32>(OBJ_CONTINUE)}});
        }
        EXPECT_EQ(seen, (std::vector<u32>{1, 2, 3, 4, 5, 6}));
    }
}

}  // namespace
