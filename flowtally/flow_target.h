// One export target of flow accounting ("traffic flow target", objects of
// handler 2) and its target record.
//
// Keys:
//   OBJ_DISABLED bool (false)
//   9 be32 source IPv4, or 10 addr6 source IPv6 when that is not all zero
//   1 be32 destination IPv4, or 8 addr6 destination IPv6 when not all zero
//   2 u32 port (2055)           3 u32 version (9)
//   4, 5, 6, 7 u32 target parameters (20, 1800, 20, 1800)
//   OBJ_WARNINGS string[]: SAMPLING_WARNING when the target is not
//     disabled, the packet sampling of the configuration in effect is on
//     and the version is neither 9 nor 10; and (in replies and
//     notifications, never in the store) the text of the device call on
//     the target that failed, until the next one on it succeeds
// An address and its other family form a pair: a message giving the IPv4
// source (9) without a non-zero IPv6 one clears the IPv6 source, one giving
// only a non-zero IPv6 source clears the IPv4 one; the same for the
// destination (1 and 8).
#pragma once

#include <string>

#include "flow_device.h"
#include "vo/bus/message.h"
#include "vo/cfg/object.h"

namespace flow {

constexpr u32 FT_DST4 = 1;
constexpr u32 FT_PORT = 2;
constexpr u32 FT_VERSION = 3;
constexpr u32 FT_PARAM4 = 4;
constexpr u32 FT_PARAM5 = 5;
constexpr u32 FT_PARAM6 = 6;
constexpr u32 FT_PARAM7 = 7;
constexpr u32 FT_DST6 = 8;
constexpr u32 FT_SRC4 = 9;
constexpr u32 FT_SRC6 = 10;

constexpr const char* SAMPLING_WARNING = "Packet sampling is enabled. Reports will be inaccurate.";

class FlowTarget : public vo::Object {
public:
    FlowTarget() = default;
    // `sampling` is the packet sampling of the configuration in effect
    // (may be null: off); it outlives the target.
    explicit FlowTarget(const bool* sampling) : sampling_(sampling) {}

    bool isStorable() const override { return true; }
    bool isNotifiable() const override { return true; }
    std::string objName() const override { return "traffic flow target"; }
    void saveTo(vo::message& out, u32 flags) const override;
    void loadFrom(const vo::message& in, u32 flags) override;

    // What OBJ_WARNINGS shows now (empty: nothing).
    std::vector<std::string> warnings() const;

    bool disabled = false;
    vo::be32 src4;  // network order
    vo::Addr6 src6;
    vo::be32 dst4;
    vo::Addr6 dst6;
    u32 port = 2055;
    u32 version = 9;
    u32 param4 = 20;
    u32 param5 = 1800;
    u32 param6 = 20;
    u32 param7 = 1800;
    // The last device call on the target that failed ("" once one succeeds
    // or the device is closed); never stored.
    std::string deviceError;

private:
    const bool* sampling_ = nullptr;
};

TargetRecord targetRecord(const FlowTarget& t);

}  // namespace flow
