// The settings object and the start record, against the device's
// interface written out here byte by byte.
#include "flow_config.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace flow;
using vo::message;

namespace {

// The device flags and their bytes in the start record, as the device's
// interface lists them.
std::vector<std::pair<u32, size_t>> flagBytes() {
    // Written out apart from flagKeys and flagOffset, so a slip in either shows up as a mismatch.
    // Here the order is that of the bytes, 126 to 160, with 1023 before 2001.
    std::vector<std::pair<u32, size_t>> v = {{1001, 126}, {1002, 127}, {1024, 128}};
    for (u32 k = 1003; k <= 1022; ++k) v.push_back({k, 129 + (k - 1003)});
    v.push_back({1023, 149});
    for (u32 k = 2001; k <= 2004; ++k) v.push_back({k, 150 + (k - 2001)});
    v.push_back({2007, 154});
    for (u32 k = 2010; k <= 2015; ++k) v.push_back({k, 155 + (k - 2010)});
    return v;
}

// Reads with its own memcpy rather than get32 and without a bounds check: off must be at most 160.
u32 word(const StartRecord& r, size_t off) {
    u32 v;
    memcpy(&v, r.data() + off, 4);
    return v;
}

// The range is half open; each byte is printed as a decimal number, so a failure shows the bytes
// as readable text.
std::string bytesAt(const StartRecord& r, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += std::to_string(r[i]) + (i + 1 < to ? " " : "");
    return s;
}

}  // namespace

TEST(DefaultCacheSize, LargestPowerOfTwoNotAboveTheMemoryOverFour) {
    struct Case {
        u32 memory, cache;
    } cases[] = {
        {0, 1u << 29},  // no answer: the shift wraps to 29
        {1, 1u << 30},  // 29 - 31 taken modulo 32
        {2, 1u << 31},   {3, 1u << 31},          {4, 1},          {7, 1},
        {8, 2},          {1u << 28, 1u << 26},   {262144, 65536},  // 256 MiB in KiB
        {262143, 32768}, {0xffffffff, 1u << 29},
    };
    for (const Case& c : cases) EXPECT_EQ(defaultCacheSize(c.memory), c.cache) << c.memory;
}

TEST(FlowConfig, DefaultsSaveAndLoad) {
    FlowConfig c;
    message m;
    c.saveTo(m, 5);
    // The fallback is the opposite of the expected value, so a missing key fails here too; the
    // flags below use false for the same reason.
    EXPECT_FALSE(m.get<bool>(1, true));
    EXPECT_EQ(m.getVector<u32>(2), std::vector<u32>{0xffffffff});
    EXPECT_EQ(m.get<u32>(6), 1800u);
    EXPECT_EQ(m.get<u32>(7), 15u);
    EXPECT_TRUE(m.has<bool>(9) && m.has<bool>(8) && m.has<u32>(10) && m.has<u32>(11));
    EXPECT_TRUE(m.has<u32>(4));
    for (auto [key, off] : flagBytes()) EXPECT_TRUE(m.get<bool>(key, false)) << key;
    // 9 settings and the 35 flags, nothing else.
    EXPECT_EQ(m.size(), 9u + 35u);

    // A partial message changes only what it holds; the list is replaced.
    FlowConfig d;
    // Neither key 2 nor key 7 is in the message, so the list set here and the default 15 must
    // survive the load, while 2012 shows that the neighbour of flag 2013 is untouched.
    d.interfaces = {5, 6, 7};
    message in;
    in.insert<u32>(6, 60);
    in.insert<bool>(2013, false);
    d.loadFrom(in, 5);
    EXPECT_EQ(d.interfaces, (std::vector<u32>{5, 6, 7}));
    EXPECT_EQ(d.activeFlowTimeout, 60u);
    EXPECT_EQ(d.inactiveFlowTimeout, 15u);
    EXPECT_FALSE(d.deviceFlag(2013));
    EXPECT_TRUE(d.deviceFlag(2012));
    // The same message now also has a list; {9} must take the place of {5, 6, 7}, not be added to
    // it.
    in.insert_vector<u32>(2, {9});
    d.loadFrom(in, 5);
    EXPECT_EQ(d.interfaces, std::vector<u32>{9});

    // Store form and request form are the same fields.
    message a, b;
    d.saveTo(a, vo::FLAGS_STORE);
    d.saveTo(b, 5);
    EXPECT_EQ(a, b);
    // e starts from the defaults, so its saved form matches a only if loading brought over 60, the
    // list {9} and the cleared flag 2013.
    FlowConfig e;
    e.loadFrom(a, vo::FLAGS_STORE);
    message c2;
    e.saveTo(c2, 5);
    EXPECT_EQ(c2, a);
}

TEST(FlowConfig, InterfaceListChecks) {
    struct Case {
        std::vector<u32> list;
        const char* error;
    } cases[] = {
        {{}, "cannot set empty interface list"},
        {{0xffffffff, 5}, "all cannot be set together with other interfaces"},
        {{5, 0xffffffff}, "all cannot be set together with other interfaces"},
        {{5, 5}, "each interface can appear only once"},
        {{5, 6, 7, 6}, "each interface can appear only once"},
        {{0xffffffff, 0xffffffff}, "all cannot be set together with other interfaces"},
        {{0xffffffff}, ""},
        {{5}, ""},
        {{0x2000003, 7, 0x2000004}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(checkInterfaces(c.list), c.error) << listText(c.list);
}

TEST(StartRecord, AllInterfacesLeavesTheFirst104BytesZero) {
    FlowConfig c;
    c.cacheSize = 0x11223344;
    c.activeFlowTimeout = 1800;
    c.inactiveFlowTimeout = 15;
    StartRecord r = startRecord(c);
    for (size_t i = 0; i < 104; ++i) ASSERT_EQ(r[i], 0) << i;
    // 0x11223344 is 68 51 34 17 from its lowest byte up, and 1800 = 7 * 256 + 8 gives 8 7. The
    // text holds only on little-endian hosts; the word checks after it hold on both.
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {  // host order
        EXPECT_EQ(bytesAt(r, 104, 116), "68 51 34 17 8 7 0 0 15 0 0 0");
    }
    EXPECT_EQ(word(r, 104), 0x11223344u);
    EXPECT_EQ(word(r, 108), 1800u);
    EXPECT_EQ(word(r, 112), 15u);
    EXPECT_EQ(bytesAt(r, 116, 126), "0 0 0 0 0 0 0 0 0 0");
    for (size_t i = 126; i <= 160; ++i) EXPECT_EQ(r[i], 1) << i;
    EXPECT_EQ(bytesAt(r, 161, 164), "0 0 0");
}

TEST(StartRecord, ListedIdsAndTheBitmap) {
    FlowConfig c;
    c.interfaces = {0x2000003, 7};
    StartRecord r = startRecord(c);
    EXPECT_EQ(bytesAt(r, 0, 4), "1 0 0 0");
    // One, not two: n leaves out the bitmap id, and 7 takes the first slot although it is second
    // in the list.
    EXPECT_EQ(word(r, 4), 1u);
    EXPECT_EQ(word(r, 8), 7u);
    for (size_t off = 12; off < 72; off += 4) EXPECT_EQ(word(r, off), 0u) << off;
    EXPECT_EQ(word(r, 72), 1u << 3);
    for (size_t off = 76; off < 104; off += 4) EXPECT_EQ(word(r, off), 0u) << off;

    // The ends of the bitmap's range and its neighbours outside it.
    c.interfaces = {0x20000ff, 0x2000000, 0x1ffffff, 0x2000100, 0x2000021, 0x20000e5};
    r = startRecord(c);
    EXPECT_EQ(word(r, 4), 2u);
    EXPECT_EQ(word(r, 8), 0x1ffffffu);
    EXPECT_EQ(word(r, 12), 0x2000100u);
    EXPECT_EQ(word(r, 72), 1u << 0);                         // 0x2000000
    EXPECT_EQ(word(r, 76), 1u << 1);                         // 0x2000021
    EXPECT_EQ(word(r, 72 + 4 * 7), (1u << 31) | (1u << 5));  // 0x20000ff, 0x20000e5
}

TEST(StartRecord, MoreThanSixteenListedIdsStopAtTheRecordsEnd) {
    FlowConfig c;
    c.interfaces.clear();
    // Ids 100..119 fill the 16 slots with 100..115 and leave 116..119. A 17th slot would be at 8 +
    // 4 * 16 = 72, the first bitmap word, so the exact value checked there also catches an
    // overrun.
    for (u32 i = 0; i < 20; ++i) c.interfaces.push_back(100 + i);
    c.interfaces.push_back(0x2000001);  // past the 16th, still in the bitmap
    c.cacheSize = 0xaaaaaaaa;
    std::vector<u32> left;
    StartRecord r = startRecord(c, &left);
    EXPECT_EQ(word(r, 4), 16u);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(word(r, 8 + 4 * i), 100 + i);
    EXPECT_EQ(word(r, 72), 1u << 1);
    EXPECT_EQ(word(r, 104), 0xaaaaaaaau);  // the ids did not run into the fields behind
    EXPECT_EQ(left, (std::vector<u32>{116, 117, 118, 119}));
}

TEST(StartRecord, SamplingValuesOnlyWhileSamplingIsOn) {
    FlowConfig c;
    c.samplingValue1 = 0x01020304;
    c.samplingValue2 = 0x05060708;
    c.flag8 = true;
    StartRecord off = startRecord(c);
    EXPECT_EQ(word(off, 116), 0u);
    EXPECT_EQ(word(off, 120), 0u);
    EXPECT_EQ(off[124], 0);
    EXPECT_EQ(off[125], 1);
    c.sampling = true;
    // The two bytes change in opposite directions, so swapping 124 and 125 would fail.
    c.flag8 = false;
    StartRecord on = startRecord(c);
    EXPECT_EQ(word(on, 116), 0x01020304u);
    EXPECT_EQ(word(on, 120), 0x05060708u);
    EXPECT_EQ(on[124], 1);
    EXPECT_EQ(on[125], 0);
}

TEST(StartRecord, EachDeviceFlagHasItsOwnByte) {
    const StartRecord all = startRecord(FlowConfig());
    for (auto [key, off] : flagBytes()) {
        // Starting from all flags on, one is switched off through loadFrom; every other byte must
        // equal the default record, which catches a wrong or shared byte.
        FlowConfig c;
        message m;
        m.insert<bool>(key, false);
        c.loadFrom(m, 5);
        StartRecord r = startRecord(c);
        for (size_t i = 0; i < START_RECORD_SIZE; ++i)
            ASSERT_EQ(r[i], i == off ? 0 : all[i]) << "flag " << key << " byte " << i;
    }
}
