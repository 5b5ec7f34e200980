/*
 * Checks HMAC over MD5, SHA-1 and SHA-256 against published vectors, then its life cycle and its
 * treatment of keys. HMAC borrows the hash it runs on, so the tests reuse one hash for many keys
 * and look at its state after the HMAC is gone. The remaining tests cover restarting, keys around
 * the 64-byte block, the empty key and a null key with a length.
 */
#include "vo/cipher/hmac.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "vo/testing/hex.h"
#include "vo/cipher/md5.h"
#include "vo/cipher/sha1.h"
#include "vo/cipher/sha256.h"

using namespace vo;
using namespace vo::test;

namespace {

struct Vector {
    Bytes key;
    Bytes data;
    const char* mac;  // may be a truncated MAC: compared on its length
};

Bytes rep(unsigned char b, std::size_t n) { return Bytes(n, b); }

// Both ends are included, so seq(0x01, 0x19) gives 25 bytes. The counter is wider than a byte so
// that an upper end of 0xff would still end the loop.
Bytes seq(unsigned char from, unsigned char to) {
    Bytes b;
    for (unsigned v = from; v <= to; ++v)
        b.push_back(static_cast<unsigned char>(v));
    return b;
}

// Used as message text, not as a key; the keys in those cases are 80 or 131 bytes of 0xaa, longer
// than a block.
const std::string kLargeKey = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLargeKeyData = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";

// RFC 2202, section 2.
const std::vector<Vector> kMd5 = {
    {rep(0x0b, 16), bytesOf("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
    {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
    {rep(0xaa, 16), rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {seq(0x01, 0x19), rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {rep(0x0c, 16), bytesOf("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
    {rep(0xaa, 80), bytesOf(kLargeKey), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {rep(0xaa, 80), bytesOf(kLargeKeyData), "6f630fad67cda0ee1fb1f562db3aa53e"},
};

// RFC 2202, section 3.
const std::vector<Vector> kSha1 = {
    {rep(0x0b, 20), bytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
    {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {rep(0xaa, 20), rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {seq(0x01, 0x19), rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {rep(0x0c, 20), bytesOf("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {rep(0xaa, 80), bytesOf(kLargeKey), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {rep(0xaa, 80), bytesOf(kLargeKeyData), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

// RFC 4231, section 4 (test case 5 is published truncated to 128 bits).
const std::vector<Vector> kSha256 = {
    {rep(0x0b, 20), bytesOf("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {rep(0xaa, 20), rep(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {seq(0x01, 0x19), rep(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {rep(0x0c, 20), bytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
    {rep(0xaa, 131), bytesOf(kLargeKey), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {rep(0xaa, 131),
     bytesOf("This is a test using a larger than block-size key and a larger than block-size data. "
             "The key needs to be hashed before being used by the HMAC algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

// Holds a pointer to its vector table, which is a namespace-scope constant and so outlives every
// use.
struct Suite {
    const char* name;
    std::function<std::unique_ptr<Hash>()> make;
    const std::vector<Vector>* vectors;
};

const Suite kSuites[] = {
    {"HMAC-MD5", [] { return std::make_unique<MD5>(); }, &kMd5},
    {"HMAC-SHA-1", [] { return std::make_unique<SHA1>(); }, &kSha1},
    {"HMAC-SHA-256", [] { return std::make_unique<SHA256>(); }, &kSha256},
};

// Finishes one message and leaves mac rearmed under the same key.
std::string macOf(HMAC& mac, const Bytes& data) {
    Bytes out(mac.digestSize());
    EXPECT_TRUE(mac.update(data.data(), data.size()));
    EXPECT_TRUE(mac.digest(out.data()));
    return hex(out);
}

}  // namespace

TEST(HMAC, PublishedVectors) {
    for (const Suite& s : kSuites) {
        // One hash object for every key in turn, as a daemon keeps one.
        auto hash = s.make();
        for (std::size_t i = 0; i < s.vectors->size(); ++i) {
            const Vector& v = (*s.vectors)[i];
            SCOPED_TRACE(std::string(s.name) + " case " + std::to_string(i + 1));
            // Destroyed at the end of each pass, which restarts the hash before the next key is
            // loaded.
            HMAC mac(*hash, v.key.data(), v.key.size());
            ASSERT_TRUE(mac.ok());
            EXPECT_EQ(mac.digestSize(), hash->digestSize());
            const std::string want = v.mac;
            // Only as many digits as the table gives are compared: the truncated SHA-256 case
            // lists 32 of 64, the first 128 bits.
            EXPECT_EQ(macOf(mac, v.data).substr(0, want.size()), want);
            // The next message under the same key, fed byte by byte.
            for (unsigned char b : v.data)
                ASSERT_TRUE(mac.update(&b, 1));
            // No init() was called in between, so a match also shows that the previous digest()
            // rearmed the key.
            Bytes out(mac.digestSize());
            ASSERT_TRUE(mac.digest(out.data()));
            EXPECT_EQ(hex(out).substr(0, want.size()), want);
        }
    }
}

TEST(HMAC, InitRestartsAndTheHashIsPlainAfterwards) {
    SHA1 sha;
    const Vector& v = kSha1[1];
    {
        // The inner scope ends the HMAC's life before the plain hash is used below.
        HMAC mac(sha, v.key.data(), v.key.size());
        // These 15 bytes must vanish at init() while the key stays in force, or the MAC would not
        // match the vector.
        ASSERT_TRUE(mac.update("input to forget", 15));
        ASSERT_TRUE(mac.init());
        EXPECT_EQ(macOf(mac, v.data), v.mac);
    }
    // Once the HMAC is gone the hash computes plain digests again.
    Bytes out(SHA1::kDigestSize);
    // No sha.init() first: the HMAC's destructor must have removed the key block it had already
    // fed in, or the digest would not be that of "abc" alone.
    ASSERT_TRUE(sha.update("abc", 3));
    ASSERT_TRUE(sha.digest(out.data()));
    EXPECT_EQ(hex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HMAC, KeyLengthsAroundTheBlockSize) {
    // A key of exactly one block is used as is; one byte more is hashed
    // first.  HMAC(K) for a long K equals HMAC(H(K)), and an empty key
    // equals a block of zero bytes.
    MD5 md5;
    const Bytes data = bytesOf("what do ya want for nothing?");
    // One byte more than the 64-byte block, the shortest key that has to be hashed.
    Bytes key65(65);
    // Starts 1, 8, 15 and ends with 449 mod 256 = 193. The varied bytes make a misplaced or
    // dropped key byte show up in the MAC.
    for (std::size_t i = 0; i < key65.size(); ++i)
        key65[i] = static_cast<unsigned char>(i * 7 + 1);
    Bytes hashed(MD5::kDigestSize);
    ASSERT_TRUE(md5.update(key65.data(), key65.size()));
    // digest() restarts md5, so the HMACs below can borrow it at once.
    ASSERT_TRUE(md5.digest(hashed.data()));

    // a, b and c share md5, and each constructor loads its own key into it. Each MAC is therefore
    // taken before the next object is built.
    HMAC a(md5, key65.data(), 65);
    const std::string longKey = macOf(a, data);
    HMAC b(md5, hashed.data(), hashed.size());
    EXPECT_EQ(macOf(b, data), longKey);
    // The same bytes without the last one. They are used directly, so the MAC must differ from
    // that of the hashed key.
    HMAC c(md5, key65.data(), 64);
    EXPECT_NE(macOf(c, data), longKey);

    const Bytes zeros(64);
    // A null key is accepted as long as its length is 0.
    HMAC empty(md5, nullptr, 0);
    ASSERT_TRUE(empty.ok());
    // Both objects share md5 here, but an empty key padded to a block is the same 64 zero bytes,
    // so their pads are identical and it makes no difference which one loaded the hash last.
    HMAC zeroKey(md5, zeros.data(), zeros.size());
    EXPECT_EQ(macOf(empty, data), macOf(zeroKey, data));
    // The well-known HMAC-MD5 of an empty key and an empty message.
    HMAC e(md5, nullptr, 0);
    // The empty message reaches update() with length 0, which must succeed without reading the
    // data pointer.
    EXPECT_EQ(macOf(e, {}), "74e6f7298a9c2d168935f58c001bad88");
}

TEST(HMAC, NullKeyWithLengthIsRefused) {
    MD5 md5;
    // The constructor returns before building the pads and leaves ok() false, so no later call can
    // produce a MAC under a key that was never supplied.
    HMAC mac(md5, nullptr, 16);
    EXPECT_FALSE(mac.ok());
    EXPECT_FALSE(mac.init());
    EXPECT_FALSE(mac.update("x", 1));
    // Large enough for an MD5 digest, although a refused call returns before writing to it.
    unsigned char out[16];
    EXPECT_FALSE(mac.digest(out));
}
