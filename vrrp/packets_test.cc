// Received advertisements through every check, in the checks' order: a
// peer's packet as the peer would build it, then one change per row.
#include "packets.h"

#include <gtest/gtest.h>

#include <functional>

#include "testio.h"
#include "testprogram.h"
#include "vo/core/checksum.h"
#include "vo/device/kdev.h"
#include "vo/testing/tmproot.h"

namespace vrrp {
namespace {

using namespace vrrp::testing;

constexpr u32 OWN = 11;
constexpr u32 PEER4 = 0x0a000002;  // 10.0.0.2


// Builds an address object for the instance `OWN`, with the address in host order: 0x0a00000a is
// 10.0.0.10.
message addr4(u32 oid, u32 hostOrder) {
    message m;
    m.insert<u32>(vo::OBJ_ID, oid);
    m.insert<u32>(1, hostOrder);
    m.insert<u32>(5, OWN);
    return m;
}

using Packet = vo::bytes;
using Mutate = std::function<void(Packet&)>;

// The VRRP part of an IPv4 packet with a 20-byte header.
constexpr size_t V = 20;

// Makes a changed packet's VRRP checksum valid again, so that the change itself is judged and not
// the checksum. The field is zeroed first because it lies inside the summed range; the complement
// of the sum is stored high byte first. The packet must reach at least 8 bytes past `at`.
void fixChecksum(Packet& p, size_t at = V) {
    p[at + 6] = p[at + 7] = 0;
    u32 s = ~vo::checksumPart(0, p.data() + at, p.size() - at) & 0xffff;
    p[at + 6] = u8(s >> 8);
    p[at + 7] = u8(s);
}

// Writes the packet's current size into the IPv4 total length field, high byte first. Needed after
// a change that adds or removes bytes; the IP header checksum is not recomputed.
void setLength(Packet& p) {
    p[2] = u8(p.size() >> 8);
    p[3] = u8(p.size());
}

// Pairs a real instance inside a running `Program` with `peer_`, a second `VrrpInstance` that
// serves only to build packets. Each test calls `make` first, since the pointers are empty until
// then.
class ReceiveTest : public votest::TmpRootTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp()); }

    // The instance (version 2, priority 100, two virtual addresses) and a
    // peer configured alike at 10.0.0.2.
    void make(u32 auth, const std::string& password = "", const std::string& peerPassword = "") {
        prog_ = std::make_unique<Program>(std::vector<message>{}, false,
                                          std::vector<message>{addr4(1, 0x0a00000a), addr4(2, 0x0a00000b)});
        message add = addMsg(OWN, PARENT, 1);
        add.insert<u32>(VRRP_VERSION, 2);
        add.insert<u32>(VRRP_AUTH, auth);
        add.insert<std::string>(VRRP_PASSWORD, password);
        auto r = prog_->bus.call({H_VRRP}, CMD_DEV_ADD, add);
        ASSERT_TRUE(r && !vo::isError(*r));
        prog_->bus.settle();
        in_ = prog_->loop.handler().service().instances().at(OWN);
        ASSERT_EQ(in_->state(), STATE_BACKUP);
        // The peer starts from a copy of the instance's own configuration, so the two differ at
        // most in the password. An empty `peerPassword` means the same password.
        VrrpConfig c = in_->config();
        c.password = peerPassword.empty() ? password : peerPassword;
        peer_ = std::make_unique<VrrpInstance>(*vo::getRunner(), io_, 99, c);
        peer_->primary4 = PEER4;
        peer_->vaddrs4 = {0x0a00000a, 0x0a00000b};
        // The key is a field apart from the configuration and has to be derived again from the
        // peer's password.
        peer_->authKey = authKey(c);
    }

    // Drops the 4-byte interface index and the 14-byte Ethernet header from the frame, which
    // leaves the IPv4 packet as a raw socket delivers it. The default priority 120 beats the
    // instance's 100.
    Packet packet(u32 priority = 120, u32 seq = 0) {
        vo::bytes f = advertFrame4(*peer_, priority, seq);
        return Packet(f.begin() + 4 + 14, f.end());
    }

    // Hands the packet to the instance; the lines it logged.
    std::string deliver(const Packet& p) {
        ::testing::internal::CaptureStdout();
        prog_->loop.handler().binding().received4(*in_, p.data(), p.size());
        return ::testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<Program> prog_;
    // Owned by the service inside `prog_`, so it is valid only as long as that program is.
    VrrpInstance* in_ = nullptr;
    // Declared before `peer_`, which refers to it and is therefore destroyed first.
    NullIo io_;
    std::unique_ptr<VrrpInstance> peer_;
};

// One change to a valid packet and what must come of it. With both strings empty the packet must
// leave neither a warning nor any output.
struct Row {
    const char* name;
    Mutate mutate;
    std::string warning;  // expected reason ("" none)
    std::string line;     // expected log line ("" none)
};

TEST_F(ReceiveTest, EachCheckInItsOrder) {
    std::vector<Row> rows = {
        {"valid", [](Packet&) {}, "", ""},
        {"reordered addresses",
         [](Packet& p) {
             std::swap_ranges(p.begin() + V + 8, p.begin() + V + 12, p.begin() + V + 12);
             fixChecksum(p);
         },
         "", ""},
        {"too small", [](Packet& p) { p.resize(19); }, "", "recv: packet too small"},
        {"own packet", [](Packet& p) { p[12] = 127, p[13] = 0, p[14] = 0, p[15] = 1; }, "", ""},
        {"ttl", [](Packet& p) { p[8] = 64; }, "ttl not 255 (64)", ""},
        {"protocol", [](Packet& p) { p[9] = 17; }, "", "recv: not vrrp protocol"},
        {"short vrrp", [](Packet& p) { p.resize(V + 6); }, "too small (6)", ""},
        {"version", [](Packet& p) { p[V] = 0x31; }, "", ""},
        {"checksum", [](Packet& p) { p[V + 7] ^= 0xff; }, "", ""},  // text checked below
        {"format",
         [](Packet& p) {
             // Four more bytes than two addresses account for. Length and checksum are made right
             // again so that only the format is wrong.
             p.insert(p.end(), 4, 0);
             setLength(p);
             fixChecksum(p);
         },
         "bad format", ""},
        {"vrid",
         [](Packet& p) {
             // Another virtual router's packet is dropped silently, since it is no
             // misconfiguration.
             p[V + 1] = 2;
             fixChecksum(p);
         },
         "", ""},
        {"addresses",
         [](Packet& p) {
             p[V + 15] = 12;
             fixChecksum(p);
         },
         "misconfigured IP addresses [10.0.0.10, 10.0.0.11](my) != [10.0.0.10, 10.0.0.12](received)", ""},
        {"interval",
         [](Packet& p) {
             p[V + 5] = 2;
             fixChecksum(p);
         },
         "misconfigured interval (2 != 1)", ""},
        {"authentication type",
         [](Packet& p) {
             p[V + 4] = 1;
             fixChecksum(p);
         },
         "misconfigured authentication type", ""},
    };
    make(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Warnings stay until cleared, so without this a silent row would see the previous row's
        // text.
        in_->clearWarning();
        Packet p = packet();
        // Kept because the checksum warning quotes the right checksum before the received one.
        Packet sent = p;
        row.mutate(p);
        std::string out = deliver(p);
        EXPECT_EQ(in_->state(), STATE_BACKUP);
        std::string want = row.warning.empty() ? "" : "received packet from 10.0.0.2 " + row.warning;
        if (std::string(row.name) == "checksum") {
            char text[80];
            snprintf(text, sizeof text, "received packet from 10.0.0.2 bad checksum (%02x%02x != %02x%02x)",
                     sent[V + 6], sent[V + 7], p[V + 6], p[V + 7]);
            want = text;
        }
        EXPECT_EQ(in_->warning(), want);
        if (!row.line.empty()) {
            EXPECT_NE(out.find(row.line), std::string::npos) << out;
        } else if (want.empty()) {
            // Output is checked for silence only where no warning is expected either.
            EXPECT_EQ(out, "");
        }
    }
    // A valid advertisement clears a warning.
    Packet bad = packet();
    bad[8] = 1;
    deliver(bad);
    EXPECT_FALSE(in_->warning().empty());
    deliver(packet());
    EXPECT_EQ(in_->warning(), "");
}

TEST_F(ReceiveTest, SimplePassword) {
    make(1, "secret", "wrong");
    deliver(packet());
    EXPECT_EQ(in_->warning(), "received packet from 10.0.0.2 simple authentication failed");
    // The same peer with the matching key is now accepted, which also clears the warning.
    peer_->authKey = authKey(in_->config());
    deliver(packet());
    EXPECT_EQ(in_->warning(), "");
}

// Each sender's sequence numbers are checked against that sender's last
// accepted one, not against the own transmit counter: a peer that
// started later is still heard.
TEST_F(ReceiveTest, AhSequenceNumbersPerSender) {
    make(2, "ahkey");
    // Higher than the peer's 5, so a check against this counter would refuse the next packet.
    in_->ahSeq = 10;  // ten own advertisements
    deliver(packet(120, 5));
    EXPECT_EQ(in_->warning(), "");
    // The same number again: 5 is not above the last accepted 5, so it counts as a replay.
    std::string out = deliver(packet(120, 5));
    EXPECT_EQ(in_->warning(), "received packet from 10.0.0.2 AH authentication failed");
    EXPECT_NE(out.find("recv ah: bad seq num: 5 <= 5"), std::string::npos) << out;
    deliver(packet(120, 6));
    EXPECT_EQ(in_->warning(), "");
    // A wrong key is caught by the digest.
    VrrpConfig other;
    other.password = "other";
    // Sequence number 7 is new after 6, which leaves the digest as the only thing that can fail.
    peer_->authKey = authKey(other);
    out = deliver(packet(120, 7));
    EXPECT_NE(out.find("recv ah: bad digest"), std::string::npos) << out;
}

}  // namespace
}  // namespace vrrp
