/*
 * Checks the three hashes against published digests and against themselves under different ways of
 * feeding the input. The algorithms sit in one table of factories and expected values, so each
 * test loops over it and a new hash needs only a new row. Objects are deliberately reused between
 * messages, since restarting after digest() is part of what is tested.
 */
#include "vo/cipher/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Leaves h at the start of a new message, so callers can hash again without calling init().
std::string digestOf(Hash& h, const std::string& msg) {
    Bytes out(h.digestSize());
    EXPECT_TRUE(h.update(msg.data(), msg.size()));
    EXPECT_TRUE(h.digest(out.data()));
    return hex(out);
}

struct Vector {
    const char* msg;
    const char* md;
};

// RFC 1321, appendix A.5.
const Vector kMd5[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180-4 examples (NIST CSRC "Examples with intermediate values") and
// the empty message.
const Vector kSha1[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
     "mnopqrstnopqrstu",
     "a49b2446a02c645bf419f995b67091253a04a259"},
};

// The 56-byte message is an edge case for padding: 56 bytes, one marker byte and eight length
// bytes make 65, one more than a block, so a second block is needed. The 112-byte message needs
// 121 and still fits two.
const Vector kSha256[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
     "mnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

// make builds a fresh object for each test, so no state passes from one test to another.
struct Algo {
    const char* name;
    std::function<std::unique_ptr<Hash>()> make;
    std::size_t size;
    const Vector* vectors;
    std::size_t count;
    const char* millionA;  // digest of 1,000,000 times 'a'
};

const Algo kAlgos[] = {
    {"MD5", [] { return std::make_unique<MD5>(); }, 16, kMd5, std::size(kMd5),
     "7707d6ae4e027c70eea2a935c2296f21"},
    {"SHA1", [] { return std::make_unique<SHA1>(); }, 20, kSha1, std::size(kSha1),
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA256", [] { return std::make_unique<SHA256>(); }, 32, kSha256, std::size(kSha256),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

}  // namespace

TEST(Hash, PublishedVectors) {
    for (const Algo& a : kAlgos) {
        SCOPED_TRACE(a.name);
        auto h = a.make();
        EXPECT_EQ(h->digestSize(), a.size);
        // The three algorithms share a 64-byte block, which HMAC relies on when it sizes its pads.
        EXPECT_EQ(h->blockSize(), 64u);
        // One object for the whole table: each digest starts the next message.
        for (std::size_t i = 0; i < a.count; ++i)
            EXPECT_EQ(digestOf(*h, a.vectors[i].msg), a.vectors[i].md) << '"' << a.vectors[i].msg << '"';
    }
}

TEST(Hash, MillionA) {
    // Fed in chunks of an odd size, so that chunks straddle block edges.
    const std::string chunk(997, 'a');
    for (const Algo& a : kAlgos) {
        SCOPED_TRACE(a.name);
        auto h = a.make();
        std::size_t left = 1000000;
        while (left) {
            // 1003 full chunks make 999,991 bytes, and the last update supplies the remaining 9.
            std::size_t n = std::min(left, chunk.size());
            ASSERT_TRUE(h->update(chunk.data(), n));
            left -= n;
        }
        Bytes out(h->digestSize());
        ASSERT_TRUE(h->digest(out.data()));
        EXPECT_EQ(hex(out), a.millionA);
    }
}

TEST(Hash, InitDropsInputAndSplitUpdatesAgree) {
    // Taken from the SHA-1 table but used for all three algorithms, because only its length
    // matters: results are compared with each algorithm's own one-piece digest.
    const std::string msg = kSha1[3].msg;  // 112 bytes, two blocks
    for (const Algo& a : kAlgos) {
        SCOPED_TRACE(a.name);
        auto h = a.make();
        const std::string whole = digestOf(*h, msg);
        // Input before init() does not count.
        ASSERT_TRUE(h->update("garbage", 7));
        ASSERT_TRUE(h->init());
        EXPECT_EQ(digestOf(*h, msg), whole);
        // Cuts at 63, 64 and 65 fall just before, on and just after the block edge. Cuts at 0 and
        // 112 make one of the two updates empty, which must succeed and change nothing.
        for (std::size_t cut : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 111u, 112u}) {
            ASSERT_TRUE(h->update(msg.data(), cut));
            ASSERT_TRUE(h->update(msg.data() + cut, msg.size() - cut));
            Bytes out(h->digestSize());
            // Also restarts the object, so the next cut begins with a clean message.
            ASSERT_TRUE(h->digest(out.data()));
            EXPECT_EQ(hex(out), whole) << "cut at " << cut;
        }
    }
}
