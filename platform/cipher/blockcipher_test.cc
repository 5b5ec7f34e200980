/*
 * Checks the AES-128 and DES block ciphers, and the CBC and CFB128 modes that run on them, against
 * published vectors and then against input they must refuse. The tables pair hex strings with a
 * factory, aes or des; the vector tests build a keyed cipher from each entry, run it in both
 * directions and compare the results as hex. The refusal tests fill their output with 0xee
 * beforehand, so a stray write shows up as a lower count. The provider checks at the end are bool
 * helpers whose result leaves a child process as its exit code.
 */
#include "vo/cipher/blockcipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "vo/testing/hex.h"
#include "vo/cipher/aes.h"
#include "vo/cipher/des.h"
#include "vo/cipher/modes.h"
#include "vo/cipher/sha256.h"

using namespace vo;
using namespace vo::test;

namespace {

// NIST SP 800-38A, appendix F: one key and plaintext for every AES-128 mode.
const char kAesKey[] = "2b3f4c92420bce57e3989dce43c2c7c5";
const char kAesIv[] = "000102030405060708090a0b0c0d0e0f";
// 64 bytes, four AES blocks; the CFB128 length test takes prefixes of up to 63 bytes from it.
const char kAesPlain[] =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// FIPS 81, appendix B and C: "Now is the time for all ".
const char kDesKey[] = "0123456789abcdef";
const char kDesIv[] = "1234567890abcdef";
// 24 bytes, three DES blocks, so CBC needs no padding.
const char kDesPlain[] = "4e6f772069732074 68652074696d6520 666f7220616c6c20";

// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
// void. After a failed setKey the cipher is still returned, but not ready, so the caller's own
// checks fail too.
std::unique_ptr<BlockCipher> aes(const Bytes& key) {
    auto c = std::make_unique<AES128>();
    EXPECT_TRUE(c->setKey(key.data(), key.size()));
    return c;
}

std::unique_ptr<BlockCipher> des(const Bytes& key) {
    auto c = std::make_unique<DES>();
    EXPECT_TRUE(c->setKey(key.data(), key.size()));
    return c;
}

using Mode = bool (*)(const BlockCipher&, const unsigned char*, const unsigned char*, unsigned char*,
                      std::size_t);

// plain and cipher must have the same length: the output buffer is sized from plain and then also
// receives the decryption of cipher.
struct ModeVector {
    const char* name;
    std::function<std::unique_ptr<BlockCipher>(const Bytes&)> make;
    Mode encrypt, decrypt;
    const char *key, *iv, *plain, *cipher;
};

// Cfb128TakesAnyLength reads its ciphertext from kModes[1], so the CFB128 entry has to stay
// second.
const ModeVector kModes[] = {
    {"AES-128-CBC (F.2.1, F.2.2)", aes, CBC_encrypt, CBC_decrypt, kAesKey, kAesIv, kAesPlain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"AES-128-CFB128 (F.3.13, F.3.14)", aes, CFB128_encrypt, CFB128_decrypt, kAesKey, kAesIv, kAesPlain,
     "3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"DES-CBC (FIPS 81 C)", des, CBC_encrypt, CBC_decrypt, kDesKey, kDesIv, kDesPlain,
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
};

// cipher must be at least as long as plain, since the loop is bounded by plain and indexes both
// with the same offset.
struct BlockVector {
    const char* name;
    std::function<std::unique_ptr<BlockCipher>(const Bytes&)> make;
    const char *key, *plain, *cipher;  // whole blocks, each on its own
};

// The parity entry clears the lowest bit of each byte of kDesKey (01 becomes 00, 23 becomes 22, ef
// becomes ee) and expects the same first block as the FIPS 81 B entry, 3fa40e8a984d4815.
const BlockVector kBlocks[] = {
    {"AES-128 (SP 800-38A F.1.1)", aes, kAesKey, kAesPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"AES-128 (FIPS 197 C.1)", aes, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"DES (FIPS 81 B)", des, kDesKey, kDesPlain, "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53"},
    {"DES (classic worked example)", des, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    // Keys derived from hashes have arbitrary parity bits: they do not count.
    {"DES (parity bits ignored)", des, "0022446688aaccee", "4e6f772069732074", "3fa40e8a984d4815"},
};

}  // namespace

TEST(BlockCipher, PublishedBlockVectors) {
    for (const BlockVector& v : kBlocks) {
        SCOPED_TRACE(v.name);
        auto c = v.make(unhex(v.key));
        ASSERT_TRUE(c->ready());
        const Bytes plain = unhex(v.plain), cipher = unhex(v.cipher);
        const std::size_t bs = c->blockSize();
        // Each step below reads a whole block at off, so a partial last block in a vector would be
        // read past its end.
        ASSERT_EQ(plain.size() % bs, 0u);
        for (std::size_t off = 0; off < plain.size(); off += bs) {
            Bytes out(bs);
            ASSERT_TRUE(c->encryptBlock(&plain[off], out.data()));
            EXPECT_EQ(hex(out), hex(&cipher[off], bs));
            ASSERT_TRUE(c->decryptBlock(&cipher[off], out.data()));
            EXPECT_EQ(hex(out), hex(&plain[off], bs));
        }
    }
}

TEST(Modes, PublishedVectorsBothWaysAndInPlace) {
    for (const ModeVector& v : kModes) {
        SCOPED_TRACE(v.name);
        auto c = v.make(unhex(v.key));
        const Bytes iv = unhex(v.iv), plain = unhex(v.plain), cipher = unhex(v.cipher);
        Bytes out(plain.size());
        ASSERT_TRUE(v.encrypt(*c, iv.data(), plain.data(), out.data(), plain.size()));
        EXPECT_EQ(hex(out), hex(cipher));
        ASSERT_TRUE(v.decrypt(*c, iv.data(), cipher.data(), out.data(), cipher.size()));
        EXPECT_EQ(hex(out), hex(plain));
        // The IV is an input only: a second call gives the same result.
        Bytes buf = plain;
        // Input and output are the same buffer here. CBC decryption needs each ciphertext block
        // again for the block after it, so it must keep a copy before overwriting it.
        ASSERT_TRUE(v.encrypt(*c, iv.data(), buf.data(), buf.data(), buf.size()));
        EXPECT_EQ(hex(buf), hex(cipher));
        ASSERT_TRUE(v.decrypt(*c, iv.data(), buf.data(), buf.data(), buf.size()));
        EXPECT_EQ(hex(buf), hex(plain));
        // Length zero is a success, even with null data pointers.
        EXPECT_TRUE(v.encrypt(*c, iv.data(), nullptr, nullptr, 0));
    }
}

// A CFB128 ciphertext byte depends on no later plaintext, so encrypting n bytes must give the
// first n bytes of the full vector. With n = 17 that is one whole block and a single byte of the
// second.
TEST(Modes, Cfb128TakesAnyLength) {
    auto c = aes(unhex(kAesKey));
    const Bytes iv = unhex(kAesIv), plain = unhex(kAesPlain), cipher = unhex(kModes[1].cipher);
    for (std::size_t n : {1u, 15u, 16u, 17u, 31u, 33u, 63u}) {
        SCOPED_TRACE(n);
        Bytes out(n);
        ASSERT_TRUE(CFB128_encrypt(*c, iv.data(), plain.data(), out.data(), n));
        EXPECT_EQ(hex(out), hex(cipher.data(), n));
        ASSERT_TRUE(CFB128_decrypt(*c, iv.data(), cipher.data(), out.data(), n));
        EXPECT_EQ(hex(out), hex(plain.data(), n));
    }
}

TEST(Modes, CbcRefusesPartialBlocksAndWritesNothing) {
    // Received ciphertext whose length is not a multiple of the block size
    // (a 13-byte DES message, say) is refused as a whole: no block of it
    // is decrypted and nothing is read past len or written to out.
    struct Case {
        std::function<std::unique_ptr<BlockCipher>(const Bytes&)> make;
        const char *key, *iv;
        std::size_t len;
    };
    // Lengths below one block (1, 15, 7) and lengths with whole blocks before the remainder: 17 is
    // 16 + 1, 13 is 8 + 5. The latter catch a mode that handles the whole blocks first and only
    // then notices the rest.
    const Case cases[] = {
        {aes, kAesKey, kAesIv, 1},  {aes, kAesKey, kAesIv, 15}, {aes, kAesKey, kAesIv, 17},
        {aes, kAesKey, kAesIv, 63}, {des, kDesKey, kDesIv, 7},  {des, kDesKey, kDesIv, 13},
        {des, kDesKey, kDesIv, 23},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.len);
        auto c = k.make(unhex(k.key));
        const Bytes iv = unhex(k.iv);
        // Exactly len bytes of input (ASan sees any overrun), a sentinel out.
        auto in = std::make_unique<unsigned char[]>(k.len);
        // The input bytes run from 0 to at most 62, so even a plain copy of them to out would
        // disturb the 0xee count.
        for (std::size_t i = 0; i < k.len; ++i)
            in[i] = static_cast<unsigned char>(i);
        auto out = std::make_unique<unsigned char[]>(k.len);
        for (Mode m : {CBC_encrypt, CBC_decrypt}) {
            // Refilled for each mode, so that a write by encryption is not blamed on decryption.
            std::fill_n(out.get(), k.len, 0xee);
            EXPECT_FALSE(m(*c, iv.data(), in.get(), out.get(), k.len));
            EXPECT_EQ(std::count(out.get(), out.get() + k.len, 0xee), static_cast<long>(k.len));
        }
    }
}

TEST(Modes, CipherWithoutKeyOrWrongBlockSizeIsRefused) {
    const Bytes aesKey = unhex(kAesKey), desKey = unhex(kDesKey), iv(16);
    // out is shared by the refused mode calls below and checked once at the end, so it must not be
    // passed to a call that succeeds.
    Bytes in(16, 1), out(16, 0xee);

    AES128 none;
    EXPECT_FALSE(none.ready());
    unsigned char block[16];
    EXPECT_FALSE(none.encryptBlock(in.data(), block));
    for (Mode m : {CBC_encrypt, CBC_decrypt, CFB128_encrypt, CFB128_decrypt})
        EXPECT_FALSE(m(none, iv.data(), in.data(), out.data(), 16));

    // Wrong key lengths, and a failed setKey drops the key set before.
    AES128 a(aesKey.data());
    ASSERT_TRUE(a.ready());
    // setKeyWith frees the old contexts before it looks at the length, so a 15-byte key leaves the
    // cipher without any key instead of with the previous one.
    EXPECT_FALSE(a.setKey(aesKey.data(), 15));
    EXPECT_FALSE(a.ready());
    EXPECT_FALSE(CBC_encrypt(a, iv.data(), in.data(), out.data(), 16));
    EXPECT_FALSE(a.setKey(aesKey.data(), 32));
    EXPECT_FALSE(a.setKey(nullptr, 16));
    // Keyed again so that the CBC call with a null IV further down can only fail because of the
    // IV.
    EXPECT_TRUE(a.setKey(aesKey.data()));

    DES d(desKey.data());
    ASSERT_TRUE(d.ready());
    EXPECT_FALSE(d.setKey(aesKey.data(), 16));
    EXPECT_FALSE(d.ready());
    // With a valid key in place, the CFB128 refusals below come from the 8-byte block size and not
    // from a missing key.
    ASSERT_TRUE(d.setKey(desKey.data()));
    // CFB-128 needs 16-byte blocks.
    EXPECT_FALSE(CFB128_encrypt(d, iv.data(), in.data(), out.data(), 16));
    EXPECT_FALSE(CFB128_decrypt(d, iv.data(), in.data(), out.data(), 8));
    EXPECT_FALSE(CBC_encrypt(a, nullptr, in.data(), out.data(), 16));
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xee), 16);
}

// The legacy provider is loaded once per process, so these checks run in
// a fresh child process each; the child exits 0 when every check held.
class DesProvider : public ::testing::Test {
protected:
    // The threadsafe style runs the test program anew for the child. A merely forked child would
    // inherit the static in desEcb(), already filled by earlier DES tests, and the environment
    // change or the load order would have no effect.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

namespace {

// The variable must be set before the first DES object gets a key, because desEcb() tries the
// provider once and keeps the outcome. The change stays in the child process.
bool desFailsWithoutProvider() {
    // An empty module directory: the legacy provider cannot load.
    setenv("OPENSSL_MODULES", "/nonexistent-ossl-modules", 1);
    const Bytes key = unhex(kDesKey), iv = unhex(kDesIv);
    Bytes buf(8), out(8, 0xee);
    DES d(key.data());
    // Any call that succeeds makes the helper return false. The comparison of out comes last,
    // after both CBC calls had their chance to write to it.
    if (d.ready() || DES::available() || d.setKey(key.data()) ||
        CBC_encrypt(d, iv.data(), buf.data(), out.data(), 8) ||
        CBC_decrypt(d, iv.data(), buf.data(), out.data(), 8) || out != Bytes(8, 0xee))
        return false;
    // Everything else still works.
    AES128 a(unhex(kAesKey).data());
    Bytes ab(16);
    // The expected value is the first block of the AES-128-CBC entry in kModes.
    return CBC_encrypt(a, unhex(kAesIv).data(), unhex(kAesPlain).data(), ab.data(), 16) &&
           hex(ab) == "7649abac8119b246cee98e9b12e9197d";
}

bool defaultProvidersAfterDes() {
    // DES first, then algorithms of the default provider fetched for the
    // first time in this process.
    DES d(unhex(kDesKey).data());
    // Without a loaded legacy provider the rest would prove nothing, so this counts as a failure.
    if (!d.ready() || !DES::available())
        return false;
    SHA256 sha;
    unsigned char md[32];
    AES128 a(unhex(kAesKey).data());
    // The order matters: digest fills md before hex reads it, and a failed step ends the chain.
    // The constant is the published SHA-256 digest of "abc".
    return sha.update("abc", 3) && sha.digest(md) &&
           hex(md, 32) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" && a.ready();
}

}  // namespace

TEST_F(DesProvider, MissingProviderFailsCleanly) {
    // _Exit ends the child at once, without static destructors or atexit handlers, so the exit
    // code reflects the helper alone. The empty pattern accepts whatever the child prints to
    // stderr.
    EXPECT_EXIT(std::_Exit(desFailsWithoutProvider() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(DesProvider, LoadingItLeavesTheDefaultProvidersInPlace) {
    EXPECT_EXIT(std::_Exit(defaultProvidersAfterDes() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
