// cfgman_testd: a small daemon serving item managers for the system tests
// (test code, not a deliverable).
//
// Handler 1: an ordered CfgMan on /vorn/store/cfgman-testd, names "item<n>",
//   configuration fields u32 key 1 and string key 2, state field u32 key 3.
//   An update whose key 2 is "refuse" is refused (ERR_BAD_VALUE "refused").
//   Extra commands: 0x7f0001 returns the undo records captured so far as
//   message array key 1 (each {1: request, 2: inverse, 3: text}); 0x7f0002
//   returns {1: process id}; 0x7f0003 sets item OBJ_ID's state key 3 to key 3
//   directly, inside a NotifyGuard.
// Handler 2: an unstored CfgMan with three items behind a StatefulGetall
//   whose sessions deliver key 4 (default 5) more messages {1: n} and then
//   end.
// CFGMAN_TESTD_SLOW_START=<ms>: the first pass of the loop takes that long
//   more, after READY has been written, so that the request that started
//   the daemon is read before any task of the item managers has run.
#include <stdlib.h>
#include <unistd.h>

#include "vo/cfg/cfgman.h"
#include "vo/cfg/getall.h"
#include "vo/bus/error.h"
#include "vo/bus/looper.h"

using namespace vo;

namespace {

std::vector<message> g_undos;

struct Feed : GetallState {
    u32 left;
    u32 next = 1;
    explicit Feed(u32 n) : left(n) {}
    void requestMore() override {
        while (left && !full()) {
            message m;
            m.insert<u32>(1, next++);
            add(m.flatten());
            --left;
        }
        if (!left) done();
    }
};

// The seam of CFGMAN_TESTD_SLOW_START: the end of the loop's first pass
// (its flushes, after the one that writes READY) takes longer.
struct SlowStart : Flushable {
    useconds_t us = 0;
    bool armed = true;
    void flush() override { usleep(us); }
};

struct Server : StatefulGetall {
    GetallState* newState(const message& req) override { return new Feed(req.get<u32>(4, 5)); }
    u32 count(const message&) override { return u32(cm()->itemCount()); }
};

}  // namespace

int main() {
    setUndoSink([](const message& req, const message& inv, const std::string& text) {
        message u;
        u.insert<message>(1, req);
        u.insert<message>(2, inv);
        u.insert<std::string>(3, text);
        g_undos.push_back(std::move(u));
    });

    CfgMan cm;
    cm.namePrefix = "item";
    cm.configIds.insert(u32_id(1));
    cm.configIds.insert(string_id(2));
    cm.stateIds.insert(u32_id(3));
    cm.doUpdate = [](CfgMan*, CfgMan::Item*, message& nc, CfgMan::IdSet*, message* reply) {
        if (nc.get<std::string>(2) == "refuse") *reply = errorMsg(ERR_BAD_VALUE, "refused");
    };
    cm.setStore("/vorn/store/cfgman-testd", true);
    cm.setHandler(1);
    auto base = cm.doCmd;
    cm.doCmd = [&cm, base](Handler* h, const message& req) -> message {
        switch (req.get<u32>(SYS_COMMAND, CMD_NONE)) {
        case 0x7f0001: {
            message r;
            r.insert_vector<message>(1, g_undos);
            return r;
        }
        case 0x7f0002: {
            message r;
            r.insert<u32>(1, u32(getpid()));
            return r;
        }
        case 0x7f0003: {
            CfgMan::Item* it = cm.find(req.get<u32>(OBJ_ID, ID_NONE));
            if (!it) return errorMsg(ERR_NO_OBJECT, "");
            NotifyGuard g(&cm, it->id);
            message d;
            d.insert<u32>(3, req.get<u32>(3));
            cm.directUpdateState(it, d, nullptr);
            return message();
        }
        default: return base(h, req);
        }
    };

    CfgMan cm2;
    Server srv;
    srv.setCm(&cm2);
    cm2.setHandler(2);
    for (u32 i = 1; i <= 3; i++) {
        message c;
        c.insert<u32>(OBJ_GONE, 0);
        c.insert<u32>(1, i * 100);
        cm2.scheduleUpdate(ID_NONE, c, {}, {}, {});
    }
    SlowStart slow;
    if (const char* ms = getenv("CFGMAN_TESTD_SLOW_START")) {
        slow.us = useconds_t(atoi(ms)) * 1000;
        getRunner()->addBeforeSleep([&slow] {
            if (slow.armed) {
                slow.armed = false;
                getRunner()->requestFlush(&slow);
            }
        });
    }
    return getLooper()->run();
}
