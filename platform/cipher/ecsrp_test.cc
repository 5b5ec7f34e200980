// EC-SRP: both halves agree for the right password and only then; every
// message fits a one-byte length; malformed points and messages of the
// wrong length are refused by either half.
#include "vo/cipher/ecsrp.h"

#include <gtest/gtest.h>

namespace vo {
namespace {

// The four messages in the order sent, plus each half's verdict. Both verdicts start false, so a
// step that never ran counts as a refusal.
struct Exchange {
    bool serverAccepts = false, clientAccepts = false;
    bytes hello, challenge, proof, reply;
};

// Registers the user with stored and logs in with password. The first three messages are expected
// to succeed even when the two differ, because a mismatch shows only when the server checks the
// proof.
Exchange exchange(const std::string& user, const std::string& password, const std::string& stored) {
    Exchange r;
    bytes salt, verifier;
    EXPECT_TRUE(ECSRPServer::makeVerifier(user, stored, salt, verifier));
    ECSRP c(user, password);
    ECSRPServer s(salt, verifier);
    EXPECT_TRUE(c.getChallenge(r.hello));
    EXPECT_TRUE(s.challenge(r.hello, r.challenge));
    EXPECT_TRUE(c.generateResponse(r.challenge, r.proof));
    r.serverAccepts = s.verify(r.proof, r.reply);
    // A refused proof leaves no reply to check, so the client is asked only after the server
    // accepts.
    r.clientAccepts = r.serverAccepts && c.verifyReply(r.reply);
    return r;
}

TEST(ECSRP, RightPasswordOnly) {
    Exchange ok = exchange("admin", "secret", "secret");
    EXPECT_TRUE(ok.serverAccepts);
    EXPECT_TRUE(ok.clientAccepts);
    for (const bytes* m : {&ok.hello, &ok.challenge, &ok.proof, &ok.reply}) {
        // The upper bound keeps each message within a one-byte length field; the hello for "admin"
        // takes 1 + 5 + 33 = 39 bytes.
        EXPECT_LE(m->size(), 255u);
        EXPECT_GE(m->size(), 2u);
    }
    std::string user;
    bytes a;
    ASSERT_TRUE(ECSRPServer::parseHello(ok.hello, user, a));
    EXPECT_EQ(user, "admin");
    // Differs from the stored password only in the case of one letter.
    Exchange bad = exchange("admin", "Secret", "secret");
    EXPECT_FALSE(bad.serverAccepts);
    // Fresh randomness each time.
    Exchange again = exchange("admin", "secret", "secret");
    EXPECT_NE(again.hello, ok.hello);
    EXPECT_NE(again.proof, ok.proof);
}

TEST(ECSRP, ClientRefusesForgedReplies) {
    bytes salt, verifier;
    ASSERT_TRUE(ECSRPServer::makeVerifier("u", "pw", salt, verifier));
    ECSRP c("u", "pw");
    ECSRPServer s(salt, verifier);
    bytes hello, ch, proof, reply;
    ASSERT_TRUE(c.getChallenge(hello));
    ASSERT_TRUE(s.challenge(hello, ch));
    ASSERT_TRUE(c.generateResponse(ch, proof));
    ASSERT_TRUE(s.verify(proof, reply));
    bytes forged = reply;
    // A single flipped bit keeps the length right, so the refusal comes from the comparison and
    // not from the size check.
    forged[0] ^= 1;
    EXPECT_FALSE(c.verifyReply(forged));
    EXPECT_FALSE(c.verifyReply({3, 0, 0}));  // the refusal word's tail
    // Refused replies leave the client's state alone, so the genuine one still passes afterwards.
    EXPECT_TRUE(c.verifyReply(reply));
    // One proof per challenge.
    EXPECT_FALSE(s.verify(proof, reply));
}

TEST(ECSRP, MalformedPointsAndShortMessages) {
    bytes salt, verifier;
    ASSERT_TRUE(ECSRPServer::makeVerifier("u", "pw", salt, verifier));
    ECSRP c("u", "pw");
    bytes hello;
    ASSERT_TRUE(c.getChallenge(hello));
    // Overwrites the point at offset at with a chosen prefix and a repeated fill byte. The message
    // length stays the same, so the point itself has to be what is refused.
    auto withPoint = [](bytes m, size_t at, u8 prefix, u8 fill) {
        m[at] = prefix;
        for (size_t i = at + 1; i < at + ECSRP_POINT_BYTES; ++i) m[i] = fill;
        return m;
    };
    // The one-letter user "u" puts the point at offset 2.
    size_t aAt = 1 + 1;  // after the length and the one-letter user
    // The first four cases break the framing and the last three only the point. A fill of 0xff
    // makes x = 2^256 - 1, which is above the field prime.
    struct Case {
        const char* name;
        bytes hello;
    } hellos[] = {
        {"empty", {}},
        {"short", bytes(hello.begin(), hello.end() - 1)},
        {"long", [&] { bytes b = hello; b.push_back(0); return b; }()},
        {"no user", [&] { bytes b = hello; b[0] = 0; return b; }()},
        {"bad prefix", withPoint(hello, aAt, 0x05, 0x11)},
        {"infinity", withPoint(hello, aAt, 0x00, 0x00)},
        {"x past the field", withPoint(hello, aAt, 0x02, 0xff)},
    };
    // A new server for each case, so no state from an earlier hello can influence the result.
    for (auto& h : hellos) {
        ECSRPServer s(salt, verifier);
        bytes out;
        EXPECT_FALSE(s.challenge(h.hello, out)) << h.name;
    }
    ECSRPServer s(salt, verifier);
    bytes ch;
    ASSERT_TRUE(s.challenge(hello, ch));
    bytes proof, reply;
    struct Ch {
        const char* name;
        bytes challenge;
    } challenges[] = {
        {"empty", {}},
        {"short", bytes(ch.begin(), ch.end() - 1)},
        {"bad point", withPoint(ch, ECSRP_SALT_BYTES, 0x04, 0x01)},
        {"x past the field", withPoint(ch, ECSRP_SALT_BYTES, 0x03, 0xff)},
    };
    for (auto& x : challenges) {
        // The client must have sent its own hello first, otherwise the response would be refused
        // for the wrong call order and the challenge never examined.
        ECSRP c2("u", "pw");
        bytes h2;
        ASSERT_TRUE(c2.getChallenge(h2));
        EXPECT_FALSE(c2.generateResponse(x.challenge, proof)) << x.name;
    }
    // This server has an open challenge, so the wrong proof lengths are the only reason to refuse.
    EXPECT_FALSE(s.verify(bytes(31, 1), reply));
    EXPECT_FALSE(s.verify({}, reply));
    // A response before a first message, and user names out of range.
    ECSRP fresh("u", "pw");
    EXPECT_FALSE(fresh.generateResponse(ch, proof));
    // 65 characters exceed the longest accepted name; an empty name is refused too.
    ECSRP noUser("", "pw"), longUser(std::string(65, 'u'), "pw");
    EXPECT_FALSE(noUser.getChallenge(hello));
    EXPECT_FALSE(longUser.getChallenge(hello));
}

}  // namespace
}  // namespace vo
