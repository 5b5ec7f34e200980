// The export target: its address pairs, its warnings and its record.
#include "flow_target.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "vo/bus/ids.h"

using namespace flow;
using vo::message;

namespace {

// inet_pton writes the octets in network order, which is how the target's be32 fields hold them,
// so no byte swap follows here or in the record.
vo::be32 v4(const char* text) {
    vo::be32 a;
    inet_pton(AF_INET, text, &a.s_addr);
    return a;
}

vo::Addr6 v6(const char* text) {
    vo::Addr6 a;
    inet_pton(AF_INET6, text, a.b.data());
    return a;
}

}  // namespace

TEST(FlowTarget, DefaultsAndTheKeysWritten) {
    FlowTarget t;
    message m;
    t.saveTo(m, 5);
    EXPECT_FALSE(m.get<bool>(vo::OBJ_DISABLED, true));
    EXPECT_TRUE(m.has<vo::be32>(FT_SRC4) && m.has<vo::be32>(FT_DST4));
    EXPECT_FALSE(m.has<vo::Addr6>(FT_SRC6) || m.has<vo::Addr6>(FT_DST6));
    EXPECT_EQ(m.get<u32>(FT_PORT), 2055u);
    EXPECT_EQ(m.get<u32>(FT_VERSION), 9u);
    EXPECT_EQ(m.get<u32>(FT_PARAM4), 20u);
    EXPECT_EQ(m.get<u32>(FT_PARAM5), 1800u);
    EXPECT_EQ(m.get<u32>(FT_PARAM6), 20u);
    EXPECT_EQ(m.get<u32>(FT_PARAM7), 1800u);
    EXPECT_FALSE(m.hasVector<std::string>(vo::OBJ_WARNINGS));
    // The nine keys are the disabled flag, the two IPv4 fields and the six numbers. Counting them
    // also catches a key that none of the lines above asks for.
    EXPECT_EQ(m.size(), 9u);

    // A non-zero IPv6 destination takes the place of the IPv4 one in the output: key 8 appears and
    // key 1 goes.
    t.dst6 = v6("2001:db8::9");
    message n;
    t.saveTo(n, 5);
    EXPECT_FALSE(n.has<vo::be32>(FT_DST4));
    EXPECT_EQ(n.get<vo::Addr6>(FT_DST6), v6("2001:db8::9"));
}

// Each address and its other family form a pair, for the source (9, 10)
// and the destination (1, 8) alike.
TEST(FlowTarget, AddressPairRule) {
    // Member pointers let one loop run the same cases on both pairs, so the source and the
    // destination cannot drift apart in their rules.
    struct Pair {
        const char* name;
        u32 k4, k6;
        vo::be32 FlowTarget::*a4;
        vo::Addr6 FlowTarget::*a6;
    } pairs[] = {
        {"source", FT_SRC4, FT_SRC6, &FlowTarget::src4, &FlowTarget::src6},
        {"destination", FT_DST4, FT_DST6, &FlowTarget::dst4, &FlowTarget::dst6},
    };
    const vo::be32 old4 = v4("192.0.2.1"), new4 = v4("198.51.100.7");
    const vo::Addr6 old6 = v6("2001:db8::1"), new6 = v6("2001:db8::2"), zero6{};
    // Both families hold an old value before the load, so a field that was cleared can be told
    // from one that was left alone. The zero IPv6 case keeps old4, because only a non-zero IPv6
    // value clears the other family.
    struct Case {
        const char* what;
        bool give4;
        bool give6;
        vo::Addr6 value6;
        vo::be32 want4;
        vo::Addr6 want6;
    } cases[] = {
        {"IPv4 only clears IPv6", true, false, {}, new4, zero6},
        {"IPv4 with a zero IPv6 clears IPv6", true, true, zero6, new4, zero6},
        {"IPv6 only clears IPv4", false, true, new6, vo::be32{}, new6},
        {"both taken as given", true, true, new6, new4, new6},
        {"a zero IPv6 alone changes nothing but itself", false, true, zero6, old4, zero6},
        {"neither keeps both", false, false, {}, old4, old6},
    };
    for (const Pair& p : pairs) {
        for (const Case& c : cases) {
            // A fresh target for each case keeps one load from influencing the next.
            FlowTarget t;
            t.*p.a4 = old4;
            t.*p.a6 = old6;
            message in;
            if (c.give4) in.insert<vo::be32>(p.k4, new4);
            if (c.give6) in.insert<vo::Addr6>(p.k6, c.value6);
            t.loadFrom(in, 5);
            EXPECT_EQ((t.*p.a4).s_addr, c.want4.s_addr) << p.name << ": " << c.what;
            EXPECT_EQ(t.*p.a6, c.want6) << p.name << ": " << c.what;
        }
    }
}

TEST(FlowTarget, SamplingWarningByVersionAndDisabled) {
    // The target keeps a pointer to this flag rather than a copy, so the flag is declared outside
    // the loop and outlives the targets made below.
    bool sampling = false;
    struct Case {
        bool sampling, disabled;
        u32 version;
        bool warned;
    } cases[] = {
        {true, false, 5, true},   {true, false, 1, true}, {true, false, 9, false},
        {true, false, 10, false}, {true, true, 5, false}, {false, false, 5, false},
        {false, true, 5, false},
    };
    for (const Case& c : cases) {
        sampling = c.sampling;
        FlowTarget t(&sampling);
        t.disabled = c.disabled;
        t.version = c.version;
        message m;
        t.saveTo(m, 5);
        // A target without a warning writes no key, and the missing key reads as an empty list, so
        // `want` stays empty for those cases.
        std::vector<std::string> want;
        if (c.warned) want.push_back(SAMPLING_WARNING);
        EXPECT_EQ(m.getVector<std::string>(vo::OBJ_WARNINGS), want)
            << "sampling " << c.sampling << " disabled " << c.disabled << " version " << c.version;
    }
    // The warning follows the flag it points at, without a change of the target.
    sampling = false;
    FlowTarget t(&sampling);
    t.version = 5;
    EXPECT_TRUE(t.warnings().empty());
    sampling = true;
    EXPECT_EQ(t.warnings(), std::vector<std::string>{SAMPLING_WARNING});
}

TEST(FlowTarget, DeviceFailureShowsInRepliesNotInTheStore) {
    bool sampling = true;
    FlowTarget t(&sampling);
    t.version = 5;
    // Version 5 with sampling on earns the sampling warning as well, so the reply must carry both
    // texts, with the sampling one first.
    t.deviceError = "not in effect: the device said no";
    message reply, record;
    t.saveTo(reply, 5);
    t.saveTo(record, vo::FLAGS_STORE);
    EXPECT_EQ(reply.getVector<std::string>(vo::OBJ_WARNINGS),
              (std::vector<std::string>{SAMPLING_WARNING, "not in effect: the device said no"}));
    EXPECT_EQ(record.getVector<std::string>(vo::OBJ_WARNINGS),
              std::vector<std::string>{SAMPLING_WARNING});
    // With version 9 the sampling warning goes too. The failure text alone must not bring the key
    // into the stored record.
    t.version = 9;
    message record9;
    t.saveTo(record9, vo::FLAGS_STORE);
    EXPECT_FALSE(record9.hasVector<std::string>(vo::OBJ_WARNINGS));
    // Warnings are never read back.
    FlowTarget u;
    // The reply holds two warnings, yet loading it leaves deviceError empty: a peer that sends a
    // reply back as a change cannot set the failure text.
    u.loadFrom(reply, 5);
    EXPECT_TRUE(u.deviceError.empty());
}

TEST(TargetRecord, FieldsAtTheirOffsets) {
    // The fields are set directly, so the pair rule of loadFrom does not clear either family and
    // the record can be checked with all four filled.
    FlowTarget t;
    t.src4 = v4("192.0.2.1");
    t.dst4 = v4("10.1.2.3");
    t.src6 = v6("2001:db8::a");
    t.dst6 = v6("fe80::1:2");
    // The values are uneven on purpose of byte order: 0x0807 must come out as 7, 8 and 0x01000000
    // as 0, 0, 0, 1. The four address fields take bytes 0 to 39, the port starts at 40, the
    // version at 44 and the parameters at 48.
    t.port = 0x0807;
    t.version = 10;
    t.param4 = 1;
    t.param5 = 0x01000000;
    t.param6 = 3;
    t.param7 = 0xfffffffe;
    TargetRecord r = targetRecord(t);
    const u8 want[64] = {
        192,  0,    2,    1,  // source IPv4, network order
        10,   1,    2,    3,  // destination IPv4
        0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0x0a,  // source IPv6
        0xfe, 0x80, 0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0x01, 0,    0x02,  // destination IPv6
        0x07, 0x08, 0,    0,                             // port (host order)
        10,   0,    0,    0,                             // version
        1,    0,    0,    0,    0,    0,    0,    1,
        3,    0,    0,    0,    0xfe, 0xff, 0xff, 0xff,  // parameters 4 to 7
    };
    // The port, version and parameters are in host order, so the expected bytes hold only on a
    // little-endian machine.
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) GTEST_SKIP() << "the fixture is little-endian";
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(r[i], want[i]) << "byte " << i;
}
