// The device seed: scrambling both ways, the seed file (read, short,
// missing, written 4 bytes owner-only), the answer of [65] and its silence,
// and the passphrases made from the seed.
#include "devseed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "pkimgr_keyconst.h"
#include "vo/bus/ids.h"
#include "vo/core/sys.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/pki.h"
#include "vo/testing/tmproot.h"

using namespace pki;
using vo::message;

namespace {

// Swaps one pair of bits at a time, a second way to the result that seedSwap gets with masks. For
// v = 1 the round b = 0 moves bit 0 to bit 1 and gives 2.
u32 referenceSwap(u32 v) {
    u32 out = 0;
    for (int b = 0; b < 32; b += 2) {
        out |= ((v >> b) & 1u) << (b + 1);
        out |= ((v >> (b + 1)) & 1u) << b;
    }
    return out;
}

TEST(DeviceSeed, ScramblingIsInvertibleOverEveryKindOfValue) {
    // Values around kSeedAddend make the subtraction end at 0 and 1, and smaller ones make it wrap
    // around.
    std::vector<u32> values = {0,          1,          2,          kSeedAddend, kSeedAddend + 1, 0x55555555,
                               0xaaaaaaaa, 0x7fffffff, 0x80000000, 0xffffffff,  0x5eed5eed};
    // The fixed generator seed gives the same 2000 values in each run, so a failure can be
    // repeated.
    std::mt19937 rng(1234);
    for (int i = 0; i < 2000; ++i) values.push_back(u32(rng()));
    for (u32 v : values) {
        EXPECT_EQ(seedSwap(v), referenceSwap(v)) << std::hex << v;
        EXPECT_EQ(seedSwap(seedSwap(v)), v);
        EXPECT_EQ(unscrambleSeed(scrambleSeed(v)), v) << std::hex << v;
        EXPECT_EQ(scrambleSeed(unscrambleSeed(v)), v) << std::hex << v;
    }
    EXPECT_EQ(seedSwap(0x1), 0x2u);
    EXPECT_EQ(seedSwap(0x55555555), 0xaaaaaaaau);
    // The round trips alone would also pass with the addend applied after the swap. This fixes the
    // order, subtract and then swap, on which seed files already written depend.
    EXPECT_EQ(scrambleSeed(0), seedSwap(0u - kSeedAddend));
}

// Four numbers of one to three digits each let the length vary by 8 bytes, hence 26 to 34 for the
// current passphrase and 37 to 45 for the legacy one.
TEST(DeviceSeed, PassphrasesHaveTheirFormsAndLengthsOverSeeds) {
    std::vector<u32> seeds = {0, 0xffffffff, 0x01020304, 0x5c36a50f, 0xa3c95af0, 0x64646464};
    std::mt19937 rng(99);
    for (int i = 0; i < 500; ++i) seeds.push_back(u32(rng()));
    size_t shortestCur = 99, longestCur = 0, shortestLeg = 99, longestLeg = 0;
    for (u32 s : seeds) {
        std::string cur = currentPassphraseFor(s), leg = legacyPassphraseFor(s);
        EXPECT_GE(cur.size(), 26u);
        EXPECT_LE(cur.size(), 34u);
        EXPECT_GE(leg.size(), 37u);
        EXPECT_LE(leg.size(), 45u);
        shortestCur = std::min(shortestCur, cur.size());
        longestCur = std::max(longestCur, cur.size());
        shortestLeg = std::min(shortestLeg, leg.size());
        longestLeg = std::max(longestLeg, leg.size());
        EXPECT_NE(cur, leg);
        // The four numbers are the seed bytes, most significant first, each
        // XOR its constant; both texts share them.
        char want[128];
        snprintf(want, sizeof want, "%d.%d.%d.%d", int(((s >> 24) & 0xff) ^ kSeedByteXor[0]),
                 int(((s >> 16) & 0xff) ^ kSeedByteXor[1]), int(((s >> 8) & 0xff) ^ kSeedByteXor[2]),
                 int((s & 0xff) ^ kSeedByteXor[3]));
        EXPECT_NE(cur.find(want), std::string::npos) << cur;
        EXPECT_NE(leg.find(want), std::string::npos) << leg;
    }
    // The seeds whose numbers are all 0 (one digit) and all at least 100.
    EXPECT_EQ(shortestCur, 26u);
    // The extremes must really occur among the seeds; the range checks in the loop would also pass
    // if the lengths varied less.
    EXPECT_EQ(longestCur, 34u);
    EXPECT_EQ(shortestLeg, 37u);
    EXPECT_EQ(longestLeg, 45u);
    EXPECT_EQ(currentPassphraseFor(0x01020304), currentPassphraseFor(0x01020304));
    // A change in the lowest seed byte alone must change the passphrase: 4 and 5 stay different
    // after XOR with the same constant.
    EXPECT_NE(currentPassphraseFor(0x01020304), currentPassphraseFor(0x01020305));
}

// Gives each test a temporary root with an empty /var/cm, which has to exist beforehand because
// writeSeedFile does not create directories.
class SeedFile : public votest::TmpRootTest {
protected:
    SeedFile() : TmpRootTest("pkiseed-") {}
    void SetUp() override {
        // A fatal failure in the base class's SetUp would only leave that function; the wrapper
        // stops here too, before makeDirs runs without a proper root.
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        vo::makeDirs("/var/cm", 0700);
    }
    void putBytes(const std::string& b) { put("/var/cm/seed", b); }
    std::string seedBytes() { return slurp("/var/cm/seed"); }
    // Builds the big-endian bytes as a list of characters, so zero bytes are kept: 77 becomes 00
    // 00 00 4d, where a C string would end at once.
    static std::string be(u32 v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    }
};

TEST_F(SeedFile, FourBytesAreReadWithoutAskingTheDeviceService) {
    vo::Looper loop;
    vo::test::BusDouble bus(loop);
    // The file holds 9 bytes; the seed comes from the first 4 and the rest does not count as an
    // error.
    putBytes(be(scrambleSeed(0x5eed5eed)) + "extra");
    EXPECT_EQ(obtainDeviceSeed(loop), 0x5eed5eedu);
    EXPECT_TRUE(bus.requestsTo({vo::ID_DEVICE_INFO}).empty());
}

TEST_F(SeedFile, MissingOrShortFileIsFetchedAndWrittenWithFourBytes) {
    for (const char* before : {"", "abc", "<none>"}) {
        SCOPED_TRACE(before);
        // A new loop and bus for each case start the request count at zero again.
        vo::Looper loop;
        vo::test::BusDouble bus(loop);
        if (std::string(before) == "<none>")
            unlink((root_ + "/var/cm/seed").c_str());
        else
            putBytes(before);
        message answer;
        answer.insert<u32>(DEVINFO_KEY_SEED, 0x5eed5eed);
        // An unrelated entry in the answer shows that the seed is picked by its key.
        answer.insert<std::string>(1, "router");
        bus.answer({vo::ID_DEVICE_INFO}, vo::CMD_GET, answer);
        EXPECT_EQ(obtainDeviceSeed(loop), 0x5eed5eedu);
        ASSERT_EQ(bus.requestsTo({vo::ID_DEVICE_INFO}, vo::CMD_GET).size(), 1u);
        EXPECT_EQ(seedBytes(), be(scrambleSeed(0x5eed5eed)));
        struct stat st {};
        ASSERT_EQ(stat((root_ + "/var/cm/seed").c_str(), &st), 0);
        // The rename puts the newly created file in place, so its mode 0600 replaces whatever mode
        // the earlier file had.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Read back the next time, [65] not asked again.
        vo::test::BusDouble* b = &bus;
        EXPECT_EQ(obtainDeviceSeed(loop), 0x5eed5eedu);
        // The count still includes the first request, so 1 means that the second call was served
        // from the file.
        EXPECT_EQ(b->requestsTo({vo::ID_DEVICE_INFO}).size(), 1u);
    }
}

// No reply, a reply without the key and an error reply must all end the same way: seed 0, stored
// in scrambled form, and one fixed line of output.
TEST_F(SeedFile, SilentOrEmptyAnswerGivesSeedZeroStoredAndOneLineWithoutAValue) {
    struct {
        const char* what;
        int mode;  // 0 silent, 1 answer without key 5, 2 error
    } cases[] = {{"silent", 0}, {"no key 5", 1}, {"error", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case stored seed 0, which would be read back here without any request.
        unlink((root_ + "/var/cm/seed").c_str());
        vo::Looper loop;
        vo::test::BusDouble bus(loop);
        if (c.mode == 0) bus.silence({vo::ID_DEVICE_INFO});
        if (c.mode == 1) bus.answer({vo::ID_DEVICE_INFO}, vo::CMD_GET, message());
        if (c.mode == 2) bus.answer({vo::ID_DEVICE_INFO}, vo::CMD_GET, vo::failedMsg("no"));
        const vo::u64 t0 = bus.clock().now();
        // Starts at 1 so that the 0 expected below must come from the call.
        u32 seed = 1;
        auto out = pkitest::capture([&] { seed = obtainDeviceSeed(loop); });
        EXPECT_EQ(seed, 0u);
        if (c.mode == 0) {
            // The bus clock advances 10 units for each tick, so the full wait of 6000 ticks shows
            // as 60000.
            EXPECT_EQ(bus.clock().now() - t0, 60000u);  // 6000 ticks
        }
        EXPECT_EQ(out.out + out.err, "device seed unavailable\n");
        EXPECT_EQ(seedBytes(), be(seedSwap(0u - kSeedAddend)));
    }
}

TEST_F(SeedFile, UnwritableSeedFileStillGivesTheSeed) {
    vo::Looper loop;
    vo::test::BusDouble bus(loop);
    // Without the folder the temporary file cannot be created, so storing the seed fails at its
    // first step.
    ASSERT_EQ(rmdir((root_ + "/var/cm").c_str()), 0);
    message answer;
    answer.insert<u32>(DEVINFO_KEY_SEED, 77);
    bus.answer({vo::ID_DEVICE_INFO}, vo::CMD_GET, answer);
    EXPECT_EQ(obtainDeviceSeed(loop), 77u);
    // obtainDeviceSeed ignores the result of the write, so the failure is checked by a direct
    // call.
    EXPECT_FALSE(writeSeedFile(77));
}

}  // namespace
