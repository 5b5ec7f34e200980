// Notification sources of the SNMP agent: the makers that turn a bus message
// into a notification, and the sources the settings can subscribe to.
//
// A plug-in's autorun may append to both lists:
//
//   trapMakers.push_back(TrapMaker(&myMaker));
//   scribers.push_back({"mysource", &mySubscribe, &myUnsubscribe});
//
// Trap generator values of the settings (key 19) below scribers.size()
// select that entry; GEN_START_TRAP and GEN_TEMP_EXCEPTION select the
// agent's own warm-start and temperature notifications.
//
// This header is exported to MIB plug-ins.
#pragma once

#include <string>
#include <vector>

#include "ber.h"
#include "oid.h"
#include "vo/bus/message.h"
#include "vo/core/function.h"

constexpr vo::u32 GEN_START_TRAP = 0xabc0001;      // "start-trap"
constexpr vo::u32 GEN_TEMP_EXCEPTION = 0xabc0002;  // "temp-exception"

// One notification under construction.
struct TrapInfo {
    OID oid;
    vo::u32 generic = 0;   // SNMPv1 generic-trap (6 enterpriseSpecific)
    vo::u32 specific = 0;  // SNMPv1 specific-trap
    std::vector<VariableBinding> bindings;
};

// Fills `info` and returns true when it takes the message.
using TrapMaker = vo::function<bool(const vo::message& msg, TrapInfo& info)>;

// A source the settings can select.  unsubscribe returns true when the
// source was subscribed.
struct Scriber {
    std::string name;
    vo::function<void()> subscribe;
    vo::function<bool()> unsubscribe;
};

// Asked in order; the first maker that takes a message makes the
// notification.
extern std::vector<TrapMaker> trapMakers;
extern std::vector<Scriber> scribers;
