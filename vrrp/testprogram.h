// Test support of the program's tests: the program over the bus double,
// with the interface manager answering for one parent (object 7, the
// kernel's lo) and the address tables.  Included by tests only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "configmsg.h"
#include "handler.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/testing/busdouble.h"

namespace vrrp::testing {

using vo::message;
using vo::test::BusDouble;

inline const vo::Path IM = {20, 0};
constexpr u32 PARENT = 7;

inline message parentObject() {
    message p;
    p.insert<u32>(vo::OBJ_ID, PARENT);
    p.insert<u32>(IF_TYPE, 1);
    p.insert<u32>(IF_FLAGS, 0x141);
    p.insert<u32>(IF_INDEX, 1);
    p.insert<std::string>(IF_KERNEL_NAME, "lo");
    return p;
}

inline message listOf(std::vector<message> objs) {
    message m;
    m.insert_vector<message>(vo::OBJ_LIST, std::move(objs));
    return m;
}

inline message addMsg(u32 id, u32 parent, u32 vrid) {
    message m;
    m.insert<u32>(vo::OBJ_ID, id);
    m.insert<std::string>(IF_NAME, "vr" + std::to_string(id));
    m.insert<u32>(VRRP_PARENT, parent);
    m.insert<u32>(VRRP_VRID, vrid);
    return m;
}

// One run of the program over the double; `existing` are the VRRP
// interfaces the interface manager lists at the start, `addrs4` and
// `addrs6` the objects of its two address tables.
struct Program {
    explicit Program(std::vector<message> existing = {}, bool silentParent = false,
                     std::vector<message> addrs4 = {}, std::vector<message> addrs6 = {})
        : bus(loop) {
        bus.answer(IM, IM_CMD_GETALL_TYPE, listOf(std::move(existing)));
        if (silentParent) {
            bus.silence(IM, vo::CMD_GETOBJ);
        } else {
            bus.answer(IM, vo::CMD_GETOBJ, [](const message& req) -> std::optional<message> {
                if (req.get<u32>(vo::OBJ_ID) == PARENT) return parentObject();
                return vo::errorMsg(vo::ERR_NO_OBJECT);
            });
        }
        bus.answer(IM, IM_CMD_REPORT, message());
        bus.answer({20, 1}, vo::CMD_GETALL, listOf(std::move(addrs4)));
        bus.answer({20, 37}, vo::CMD_GETALL, listOf(std::move(addrs6)));
        loop.setup();
        bus.settle();
    }
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (auto& [id, in] : loop.handler().service().instances()) n.push_back(in->kernelName);
        return n;
    }
    VrrpLooper loop;
    BusDouble bus;
};

}  // namespace vrrp::testing
