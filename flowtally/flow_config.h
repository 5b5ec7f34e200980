// The global settings of flow accounting ("traffic flow config", handler
// 1) and the start record the device is started with.
//
// Keys (all fields are written by saveTo, in this order):
//   1 bool enabled (false)          2 u32[] interfaces ([0xffffffff]: all)
//   4 u32 cacheSize (from memory)   6 u32 activeFlowTimeout (1800)
//   7 u32 inactiveFlowTimeout (15)  9 bool packet sampling (false)
//   10, 11 u32 sampling values (0)  8 bool flag 8 (false)
//   1001, 1002, 1024, 1003..1022, 2001..2004, 1023, 2007, 2010..2015
//       bool device flags (true)
// loadFrom takes each key that is present and keeps the rest; key 2
// replaces the whole list.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "flow_device.h"
#include "vo/cfg/object.h"

namespace flow {

constexpr u32 FC_ENABLED = 1;
constexpr u32 FC_INTERFACES = 2;
constexpr u32 FC_CACHE_SIZE = 4;
constexpr u32 FC_ACTIVE_TIMEOUT = 6;
constexpr u32 FC_INACTIVE_TIMEOUT = 7;
constexpr u32 FC_FLAG8 = 8;
constexpr u32 FC_SAMPLING = 9;
constexpr u32 FC_SAMPLING_VALUE1 = 10;
constexpr u32 FC_SAMPLING_VALUE2 = 11;

// The interface list meaning every interface.
constexpr u32 ALL_INTERFACES = 0xffffffff;
// Interface ids in this range go to the start record's bitmap.
constexpr u32 BITMAP_FIRST = 0x2000000;
constexpr u32 BITMAP_LAST = 0x20000ff;
// Listed ids the start record holds.
constexpr size_t MAX_LISTED = 16;

constexpr size_t DEVICE_FLAG_COUNT = 35;
// The device flags' keys in the order saveTo writes them.
extern const std::array<u32, DEVICE_FLAG_COUNT> DEVICE_FLAG_KEYS;

// The default cache size for a memory size of m: the largest power of two
// not above m, divided by 4; the shift is taken modulo 32, so m = 0 gives
// 1 << 29 and m = 1 gives 1 << 30.
u32 defaultCacheSize(u32 m);

class FlowConfig : public vo::Object {
public:
    FlowConfig();

    bool isStorable() const override { return true; }
    bool isNotifiable() const override { return true; }
    std::string objName() const override { return "traffic flow config"; }
    void saveTo(vo::message& out, u32 flags) const override;
    void loadFrom(const vo::message& in, u32 flags) override;

    // The device flag of that key (false for a key that is none).
    bool deviceFlag(u32 key) const;
    void setDeviceFlag(u32 key, bool on);

    bool enabled = false;
    std::vector<u32> interfaces{ALL_INTERFACES};
    u32 cacheSize = 0;
    u32 activeFlowTimeout = 1800;
    u32 inactiveFlowTimeout = 15;
    bool sampling = false;
    u32 samplingValue1 = 0;
    u32 samplingValue2 = 0;
    bool flag8 = false;
    std::array<bool, DEVICE_FLAG_COUNT> deviceFlags;  // by DEVICE_FLAG_KEYS
};

// Why the interface list cannot be used ("" when it can).
std::string checkInterfaces(const std::vector<u32>& list);

// "[1, 2, 3]".
std::string listText(const std::vector<u32>& list);

// The start record of a configuration.  Listed ids past the first 16 are
// left out and returned in *left (when given).
StartRecord startRecord(const FlowConfig& c, std::vector<u32>* left = nullptr);

}  // namespace flow
