/*
 * Holds the flow settings and turns them into messages and into the byte record for the device.
 * One table of keys, DEVICE_FLAG_KEYS, ties the parts together: deviceFlags[i] belongs to the key
 * at i, and saving, loading and the record all walk it. The record finds each flag's byte by key,
 * not by position, since the two orders differ. startRecord does not call checkInterfaces; an
 * empty list gives a record with byte 0 set and no ids.
 */
#include "flow_config.h"

#include <bit>

namespace flow {

namespace {

// The count is 3 + 20 + 4 + 1 + 1 + 6 = 35. A key too few leaves a 0 at the end, which has no byte
// and fails the assertion below, so DEVICE_FLAG_COUNT must change with the list.
constexpr std::array<u32, DEVICE_FLAG_COUNT> flagKeys() {
    std::array<u32, DEVICE_FLAG_COUNT> k{};
    size_t n = 0;
    k[n++] = 1001;
    k[n++] = 1002;
    k[n++] = 1024;
    for (u32 key = 1003; key <= 1022; ++key) k[n++] = key;
    for (u32 key = 2001; key <= 2004; ++key) k[n++] = key;
    k[n++] = 1023;
    k[n++] = 2007;
    for (u32 key = 2010; key <= 2015; ++key) k[n++] = key;
    return k;
}

// Where a device flag sits in the start record.
constexpr size_t flagOffset(u32 key) {
    if (key == 1001) return 126;
    if (key == 1002) return 127;
    if (key == 1024) return 128;
    if (key >= 1003 && key <= 1022) return 129 + (key - 1003);
    // 1023 sits before 2001..2004 here but is saved after them, so an index into the key table
    // cannot serve as an offset.
    if (key == 1023) return 149;
    if (key >= 2001 && key <= 2004) return 150 + (key - 2001);
    if (key == 2007) return 154;
    if (key >= 2010 && key <= 2015) return 155 + (key - 2010);
    return START_RECORD_SIZE;  // none: not written
}

constexpr bool flagsFillTheirBytes() {
    // Every flag has its own byte of 126..160.
    std::array<bool, START_RECORD_SIZE> used{};
    for (u32 key : flagKeys()) {
        size_t off = flagOffset(key);
        if (off < 126 || off > 160 || used[off]) return false;
        used[off] = true;
    }
    return true;
}
// 35 distinct bytes within the 35 places from 126 to 160 leave no gap; this is checked at compile
// time.
static_assert(flagsFillTheirBytes());

int flagIndex(u32 key) {
    for (size_t i = 0; i < DEVICE_FLAG_COUNT; ++i)
        if (DEVICE_FLAG_KEYS[i] == key) return int(i);
    return -1;
}

}  // namespace

const std::array<u32, DEVICE_FLAG_COUNT> DEVICE_FLAG_KEYS = flagKeys();

// For 262144, countl_zero is 13, the shift is 29 - 13 = 16 and the result 65536. Below 4 the
// subtraction wraps around; the mask keeps the shift under 32, since a larger one would be
// undefined.
u32 defaultCacheSize(u32 m) {
    u32 shift = (29u - u32(std::countl_zero(m))) & 31u;
    return u32(1) << shift;
}

// deviceFlags has no initializer of its own, so it is set here.
FlowConfig::FlowConfig() { deviceFlags.fill(true); }

bool FlowConfig::deviceFlag(u32 key) const {
    int i = flagIndex(key);
    return i >= 0 && deviceFlags[size_t(i)];
}

void FlowConfig::setDeviceFlag(u32 key, bool on) {
    int i = flagIndex(key);
    if (i >= 0) deviceFlags[size_t(i)] = on;
}

void FlowConfig::saveTo(vo::message& out, u32) const {
    out.insert<bool>(FC_ENABLED, enabled);
    out.insert_vector<u32>(FC_INTERFACES, interfaces);
    out.insert<u32>(FC_CACHE_SIZE, cacheSize);
    out.insert<u32>(FC_ACTIVE_TIMEOUT, activeFlowTimeout);
    out.insert<u32>(FC_INACTIVE_TIMEOUT, inactiveFlowTimeout);
    out.insert<bool>(FC_SAMPLING, sampling);
    out.insert<u32>(FC_SAMPLING_VALUE1, samplingValue1);
    out.insert<u32>(FC_SAMPLING_VALUE2, samplingValue2);
    out.insert<bool>(FC_FLAG8, flag8);
    for (size_t i = 0; i < DEVICE_FLAG_COUNT; ++i)
        out.insert<bool>(DEVICE_FLAG_KEYS[i], deviceFlags[i]);
}

void FlowConfig::loadFrom(const vo::message& in, u32) {
    enabled = in.get<bool>(FC_ENABLED, enabled);
    if (in.hasVector<u32>(FC_INTERFACES)) interfaces = in.getVector<u32>(FC_INTERFACES);
    cacheSize = in.get<u32>(FC_CACHE_SIZE, cacheSize);
    activeFlowTimeout = in.get<u32>(FC_ACTIVE_TIMEOUT, activeFlowTimeout);
    inactiveFlowTimeout = in.get<u32>(FC_INACTIVE_TIMEOUT, inactiveFlowTimeout);
    sampling = in.get<bool>(FC_SAMPLING, sampling);
    samplingValue1 = in.get<u32>(FC_SAMPLING_VALUE1, samplingValue1);
    samplingValue2 = in.get<u32>(FC_SAMPLING_VALUE2, samplingValue2);
    flag8 = in.get<bool>(FC_FLAG8, flag8);
    for (size_t i = 0; i < DEVICE_FLAG_COUNT; ++i)
        deviceFlags[i] = in.get<bool>(DEVICE_FLAG_KEYS[i], deviceFlags[i]);
}

// The scan stops at the first conflict by index: {all, all} is reported as all with others, while
// {5, 5, all} is reported as a repeat.
std::string checkInterfaces(const std::vector<u32>& list) {
    if (list.empty()) return "cannot set empty interface list";
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == ALL_INTERFACES && list.size() > 1)
            return "all cannot be set together with other interfaces";
        for (size_t j = i + 1; j < list.size(); ++j)
            if (list[j] == list[i]) return "each interface can appear only once";
    }
    return "";
}

std::string listText(const std::vector<u32>& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(list[i]);
    }
    return s + "]";
}

StartRecord startRecord(const FlowConfig& c, std::vector<u32>* left) {
    StartRecord r{};
    if (left) left->clear();
    const bool all = c.interfaces.size() == 1 && c.interfaces[0] == ALL_INTERFACES;
    if (!all) {
        put8(r, 0, 1);
        // Counts listed ids only; bitmap ids use no slot and still go in after the 16 slots are
        // full.
        u32 n = 0;
        for (u32 id : c.interfaces) {
            if (id >= BITMAP_FIRST && id <= BITMAP_LAST) {
                u32 bit = id - BITMAP_FIRST;
                size_t word = 72 + 4 * (bit >> 5);
                // id & 31 equals bit & 31 because BITMAP_FIRST is a multiple of 32. 0x2000021
                // gives bit 33, so bit 1 of the word at 76.
                put32(r, word, get32(r, word) | (u32(1) << (id & 31)));
            } else if (n < MAX_LISTED) {
                put32(r, 8 + 4 * n, id);
                ++n;
            } else if (left) {
                left->push_back(id);
            }
        }
        put32(r, 4, n);
    }
    put32(r, 104, c.cacheSize);
    put32(r, 108, c.activeFlowTimeout);
    put32(r, 112, c.inactiveFlowTimeout);
    if (c.sampling) {
        put32(r, 116, c.samplingValue1);
        put32(r, 120, c.samplingValue2);
    }
    put8(r, 124, c.sampling ? 1 : 0);
    put8(r, 125, c.flag8 ? 1 : 0);
    for (size_t i = 0; i < DEVICE_FLAG_COUNT; ++i)
        put8(r, flagOffset(DEVICE_FLAG_KEYS[i]), c.deviceFlags[i] ? 1 : 0);
    return r;
}

}  // namespace flow
