/*
 * Translates an instance's settings between bus messages and VrrpConfig, and decides whether a set
 * of settings may be used. A stored object is first flattened by startupAddMessage into the flat
 * key layout that loadConfig reads; checkConfig then judges the filled struct against the other
 * instances and the parent. The last two functions derive the virtual MAC and the authentication
 * key from the struct, and rely on the bounds checkConfig enforces. Nothing here keeps state
 * between calls.
 */
#include "configmsg.h"

#include <cstring>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"

namespace vrrp {

using vo::message;

// Each field's present value serves as the default for its key, so a partial message changes just
// the keys it carries. On a fresh VrrpConfig the missing keys therefore take the stored defaults.
void loadConfig(VrrpConfig& c, const message& m) {
    c.disabled = m.get<bool>(vo::OBJ_DISABLED, c.disabled);
    c.arpMode = m.get<u32>(VRRP_ARP_MODE, c.arpMode);
    c.mtu = m.get<u32>(KEY_MTU, c.mtu);
    c.flag1000d = m.get<bool>(KEY_REPORT_FLAG, c.flag1000d);
    c.ifName = m.get<std::string>(IF_NAME, c.ifName);
    c.parent = m.get<u32>(VRRP_PARENT, c.parent);
    c.version = m.get<u32>(VRRP_VERSION, c.version);
    c.v3Family = m.get<u32>(VRRP_V3_FAMILY, c.v3Family);
    c.vrid = m.get<u32>(VRRP_VRID, c.vrid);
    c.priority = m.get<u32>(VRRP_PRIORITY, c.priority);
    c.interval = m.get<u32>(VRRP_INTERVAL, c.interval);
    c.preempt = m.get<bool>(VRRP_PREEMPT, c.preempt);
    c.auth = m.get<u32>(VRRP_AUTH, c.auth);
    c.password = m.get<std::string>(VRRP_PASSWORD, c.password);
    c.onBackup = m.get<std::string>(VRRP_ON_BACKUP, c.onBackup);
    c.onMaster = m.get<std::string>(VRRP_ON_MASTER, c.onMaster);
    c.onFail = m.get<std::string>(VRRP_ON_FAIL, c.onFail);
    c.sync = m.get<bool>(VRRP_SYNC, c.sync);
    c.remoteAddress = m.get<u32>(VRRP_REMOTE_ADDRESS, c.remoteAddress);
    c.groupMaster = m.get<u32>(VRRP_GROUP_MASTER, c.groupMaster);
}

// Leaves out ifName, which loadConfig does read: loading this message into another config keeps
// that config's name.
message configMessage(const VrrpConfig& c) {
    message m;
    m.insert<bool>(vo::OBJ_DISABLED, c.disabled);
    m.insert<u32>(KEY_MTU, c.mtu);
    m.insert<bool>(KEY_REPORT_FLAG, c.flag1000d);
    m.insert<u32>(VRRP_ARP_MODE, c.arpMode);
    m.insert<u32>(VRRP_PARENT, c.parent);
    m.insert<u32>(VRRP_VERSION, c.version);
    m.insert<u32>(VRRP_V3_FAMILY, c.v3Family);
    m.insert<u32>(VRRP_VRID, c.vrid);
    m.insert<u32>(VRRP_PRIORITY, c.priority);
    m.insert<u32>(VRRP_INTERVAL, c.interval);
    m.insert<bool>(VRRP_PREEMPT, c.preempt);
    m.insert<u32>(VRRP_AUTH, c.auth);
    m.insert<std::string>(VRRP_PASSWORD, c.password);
    m.insert<std::string>(VRRP_ON_BACKUP, c.onBackup);
    m.insert<std::string>(VRRP_ON_MASTER, c.onMaster);
    m.insert<std::string>(VRRP_ON_FAIL, c.onFail);
    m.insert<bool>(VRRP_SYNC, c.sync);
    m.insert<u32>(VRRP_REMOTE_ADDRESS, c.remoteAddress);
    m.insert<u32>(VRRP_GROUP_MASTER, c.groupMaster);
    return m;
}

message startupAddMessage(const message& obj, bool& converted) {
    message m = obj.get<message>(IF_CONFIG);
    m.insert<u32>(vo::OBJ_ID, obj.get<u32>(vo::OBJ_ID));
    m.insert<std::string>(IF_NAME, obj.get<std::string>(IF_NAME));
    // Must be tested before the version is inserted below. A stored configuration without a
    // version is taken as version 2 with its interval in seconds: 5 becomes 500 centiseconds, and
    // a missing interval counts as 1 and becomes 100.
    converted = !m.has<u32>(VRRP_VERSION);
    if (converted) {
        m.insert<u32>(VRRP_VERSION, 2);
        m.insert<u32>(VRRP_INTERVAL, m.get<u32>(VRRP_INTERVAL, 1) * 100);
    }
    return m;
}

// Returns an empty message when the configuration is acceptable, otherwise the error of the first
// rule broken.
message checkConfig(const VrrpConfig& w, u32 ownId, const InstanceMap& all, const message& parent) {
    for (auto& [id, in] : all) {
        // An instance being changed is itself in the map and must not collide with its own parent
        // and VRID.
        if (id == ownId) continue;
        if (in->config().parent == w.parent && in->config().vrid == w.vrid)
            return vo::errorMsg(vo::ERR_EXISTS, "vrrp with such interface and vrid already exists");
    }
    if (w.auth == 1 && w.password.size() > 8) return vo::failedMsg("simple password longer than 8");
    if (w.auth == 2 && w.password.size() > 16) return vo::failedMsg("ah password longer than 16");
    if (w.version == 3 && w.auth != 0) return vo::failedMsg("authentication not supported in v3");
    if (w.version == 3 && w.interval > 4096) return vo::failedMsg("v3 supports interval up to 40.96");
    // Bounds the wire and the timers need: the VRID and priority fill one
    // byte (above 255 the skew goes negative), a version-3 interval of 0
    // would advertise without pause, and the version-2 interval is a byte
    // of whole seconds.
    if (w.vrid < 1 || w.vrid > 255) return vo::failedMsg("vrid must be 1 to 255");
    if (w.priority < 1 || w.priority > 255) return vo::failedMsg("priority must be 1 to 255");
    if (w.version == 3 && w.interval < 1) return vo::failedMsg("v3 interval must be at least 0.01");
    // 25599 centiseconds is still 255 whole seconds; 25600 would be 256 and overflow the byte.
    if (w.version == 2 && w.interval > 25599) return vo::failedMsg("v2 supports interval up to 255");
    if (parent.get<u32>(IF_TYPE) == IF_TYPE_VRRP) return vo::failedMsg("cannot add vrrp on vrrp");
    // Preempt defaults to true, so turning sync on takes an explicit preempt=false as well. A
    // groupMaster of 0 or the instance's own id passes.
    if (w.sync) {
        if (w.preempt)
            return vo::failedMsg("preemption-mode and sync-connection-tracking are mutually exclusive");
        if (w.groupMaster != 0 && w.groupMaster != ownId)
            return vo::failedMsg("Only the Group Master can enable sync-connection-tracking");
        if (w.version == 3 && w.v3Family == VRRP_V3_IPV6 && w.remoteAddress == 0)
            return vo::failedMsg(
                "Conntrack data link requires IPv4. Set remote-address to sync IPv6 connection "
                "tracking over IPv4");
    }
    return message();
}

// Version 3 IPv6 with VRID 10 gives 00:00:5e:00:02:0a; version 2 has 01 in the fifth byte whatever
// v3Family holds.
std::array<u8, 6> virtualMac(const VrrpConfig& c) {
    return {0x00, 0x00, 0x5e, 0x00, static_cast<u8>(c.family()), static_cast<u8>(c.vrid & 0xff)};
}

// Shorter passwords are padded with zeros: "ahkey" gives five characters and eleven zero bytes.
// One of 16 fills the key with no terminator, so treat it as bytes, not as a C string.
std::array<u8, 16> authKey(const VrrpConfig& c) {
    std::array<u8, 16> k{};
    std::memcpy(k.data(), c.password.data(), std::min<size_t>(c.password.size(), 16));
    return k;
}

}  // namespace vrrp
