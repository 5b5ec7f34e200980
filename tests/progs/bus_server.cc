// bus_server: a test daemon for the bus library's handler services, started
// by the loader.  Handler 2 serves a map of items in memory:
//   item id -> {1 u32 value, 2 str name, 4 str secret (store form only)}
// with the standard commands (add, set, remove, get-object, get-all in
// batches of OBJ_MAX_COUNT, default 2), change notifications for every
// accepted change and undo records for add, set and remove.  getObject
// writes the flags it was asked for into key 9 of the item's message.
//
// Own commands (SYS_COMMAND) on handler 2:
//   BURST  {1 id, 2 n}: sets the item's value to 1, 2, ..., n in one go
//   CHAIN  {1 a, 2 b}: the next time the flush asks for item a, item b's
//          value is raised by one and its change queued (inside the flush)
//   SUBS   answers {1 number of subscriptions}
//   NOTIFY {1 cmd, 2 str text}: sendNotify({SYS_COMMAND cmd, 3 text})
//   QUIT   asks the loader to stop the program (the items and the
//          subscriptions travel in the state blob)
#include <unistd.h>

#include <cstdio>
#include <map>

#include "vo/bus/error.h"
#include "vo/bus/handler.h"
#include "vo/bus/ids.h"
#include "vo/bus/looper.h"

using namespace vo;

namespace {

constexpr u32 CMD_BURST = 0x7f0001;
constexpr u32 CMD_CHAIN = 0x7f0002;
constexpr u32 CMD_SUBS = 0x7f0003;
constexpr u32 CMD_NOTIFY = 0x7f0004;
constexpr u32 CMD_QUIT = 0x7f0005;

struct Item {
    u32 value = 0;
    std::string name;
    std::string secret;
};

class Items : public Handler {
public:
    std::map<u32, Item> items;
    u32 nextId = 1;
    u32 chainA = 0, chainB = 0;

    message fields(u32 id, u32 flags) {
        const Item& it = items.at(id);
        message m;
        m.insert<u32>(OBJ_ID, id);
        m.insert<u32>(1, it.value);
        m.insert<std::string>(2, it.name);
        if (flags & FLAG_STORE) m.insert<std::string>(4, it.secret);
        return m;
    }
    void load(Item& it, const message& req) {
        if (req.has<u32>(1)) it.value = req.get<u32>(1);
        if (req.has<std::string>(2)) it.name = req.get<std::string>(2);
        if (req.has<std::string>(4)) it.secret = req.get<std::string>(4);
    }

    message getObject(u32 id, u32 flags) override {
        if (id == chainA && chainB && items.count(chainB)) {
            u32 b = chainB;
            chainA = chainB = 0;
            items[b].value++;
            notifyChange(b);
        }
        if (!items.count(id)) return Handler::getObject(id, flags);
        message m = fields(id, flags);
        m.insert<u32>(9, flags);
        return m;
    }
    u32 getCount() override { return u32(items.size()); }

    message cmdGetObj(const message& req, u32 id) override {
        if (!items.count(id)) return errorMsg(ERR_NO_OBJECT, "");
        return fields(id, req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE);
    }
    message cmdGetAll(const message& req, u32 start, u32 max) override {
        if (!max) max = 2;
        u32 flags = req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT) & ~FLAG_STORE;
        auto it = start == ID_NONE ? items.begin() : items.find(start);
        if (start != ID_NONE && it == items.end()) return errorMsg(ERR_BAD_POSITION, "");
        message r;
        auto& list = r.vec<message>(OBJ_LIST);
        for (; it != items.end() && list.size() < max; ++it) list.push_back(fields(it->first, flags));
        if (it != items.end()) r.insert<u32>(OBJ_CONTINUE, it->first);
        return r;
    }
    message cmdAddObj(const message& req) override {
        u32 id = req.get<u32>(OBJ_ID, 0);
        if (!id) id = nextId;
        if (items.count(id)) return errorMsg(ERR_EXISTS, "");
        nextId = std::max(nextId, id + 1);
        load(items[id], req);
        notifyChange(id);
        message inv;
        inv.insert<u32>(SYS_COMMAND, CMD_REMOVEOBJ);
        inv.insert<u32>(OBJ_ID, id);
        sendUndo(req, inv, "item added");
        message r;
        r.insert<u32>(OBJ_ID, id);
        return r;
    }
    message cmdSetObj(const message& req, u32 id) override {
        if (!items.count(id)) return errorMsg(ERR_NO_OBJECT, "");
        message inv = fields(id, FLAGS_DEFAULT);
        inv.insert<u32>(SYS_COMMAND, CMD_SETOBJ);
        load(items[id], req);
        notifyChange(id);
        sendUndo(req, inv, "item changed");
        return message();
    }
    message cmdRemoveObj(const message& req, u32 id) override {
        if (!items.count(id)) return errorMsg(ERR_NO_OBJECT, "");
        message inv = fields(id, FLAGS_DEFAULT);
        inv.insert<u32>(SYS_COMMAND, CMD_ADDOBJ);
        items.erase(id);
        notifyChange(id, true);
        sendUndo(req, inv, "item removed");
        return message();
    }
    message cmdUnknown(const message& req, u32 cmd) override {
        message r;
        switch (cmd) {
        case CMD_BURST: {
            u32 id = req.get<u32>(1);
            if (!items.count(id)) return errorMsg(ERR_NO_OBJECT, "");
            for (u32 v = 1; v <= req.get<u32>(2); v++) {
                items[id].value = v;
                notifyChange(id);
            }
            return r;
        }
        case CMD_CHAIN:
            chainA = req.get<u32>(1);
            chainB = req.get<u32>(2);
            notifyChange(chainA);
            return r;
        case CMD_SUBS:
            r.insert<u32>(1, u32(subscriberCount()));
            return r;
        case CMD_NOTIFY: {
            message n;
            n.insert<u32>(SYS_COMMAND, req.get<u32>(1));
            n.insert<std::string>(3, req.get<std::string>(2));
            sendNotify(n);
            return r;
        }
        case CMD_QUIT:
            getLooper()->setupLeave(100);
            getRunner()->addTimer(1, [] { getLooper()->shutdown(); });
            return r;
        }
        return Handler::cmdUnknown(req, cmd);
    }

    void savePermData(message& state) override {
        auto& v = state.vec<message>(1);
        for (auto& [id, it] : items) v.push_back(fields(id, FLAG_STORE));
    }
    void loadPermData(const message& state) override {
        for (const message& m : state.getVector<message>(1)) {
            u32 id = m.get<u32>(OBJ_ID);
            load(items[id], m);
            nextId = std::max(nextId, id + 1);
        }
    }
};

}  // namespace

int main() {
    static Looper loop;
    static Items items;
    loop.addHandler(2, &items);
    printf("bus_server pid %d started\n", int(getpid()));
    fflush(stdout);
    int rc = loop.run();
    printf("bus_server pid %d leaving\n", int(getpid()));
    fflush(stdout);
    return rc;
}
