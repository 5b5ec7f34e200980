// The certificate store's commands and hooks over the bus double: every
// answer text, the policies, what a removal takes with it, progress and
// the trust-chain walk.
#include <gtest/gtest.h>

#include "vo/bus/error.h"
#include "vo/testing/pki.h"
#include "vo/testing/pkistore.h"

using namespace pki;
using namespace storetest;

namespace {

constexpr u32 kAdmin = vo::POLICY_ALL;
// Holds the write bit and nothing else, to show that it does not open commands 2, 3 and 6.
const vo::test::Sender kWriter{.path = {500}, .policy = vo::POLICY_WRITE, .user = ""};
// No policy bits at all. Progress refuses this sender, while commands 13 and 14 still run for it.
const vo::test::Sender kNobody{.path = {500}, .policy = 0, .user = ""};

struct Answer {
    u32 code = 0;  // 0: not an error
    std::string text;
};

// A missing reply becomes code 0xdead, so a case that expects code 0 fails on silence instead of
// passing.
Answer answerOf(const std::optional<message>& r) {
    Answer a;
    if (!r) return {0xdead, "no reply"};
    vo::isError(*r, &a.code, &a.text);
    return a;
}

class Commands : public StoreTest {
protected:
    // A call without a sender uses the default one, which the cases below expect to pass the
    // checks that kWriter and kNobody fail.
    std::optional<message> call(u32 cmd, message fields = {}, const vo::test::Sender& from = {}) {
        return bus->call({STORE_HANDLER}, cmd, std::move(fields), from);
    }
    // The message is taken by value, so a caller can send the same fields again under another id,
    // as the set test does with ids 1 and 77.
    static message withId(u32 id, message m = {}) {
        m.insert<u32>(vo::OBJ_ID, id);
        return m;
    }
    static message cn(const std::string& name) {
        message m;
        m.insert<std::string>(PKI_COMMON_NAME, name);
        return m;
    }
    // Uses EXPECT rather than ASSERT because a googletest ASSERT cannot return from a function
    // that yields a value. On failure the caller gets ID_NONE or whatever the reply holds.
    u32 addTemplate(const std::string& name) {
        auto r = call(vo::CMD_ADDOBJ, cn(name));
        EXPECT_TRUE(r && !vo::isError(*r)) << (r ? vo::getError(*r) : "no reply");
        return r ? r->get<u32>(vo::OBJ_ID, vo::ID_NONE) : vo::ID_NONE;
    }
};

// The add sends a common name and no object name, so the stored name shows that doAdd filled it
// in. Usage 0 becomes the default 0xc000006d, while a usage that was given stays.
TEST_F(Commands, AddMakesANamedTemplateAndRefusesDuplicatesAndNamelessOnes) {
    openStore();
    const u32 id = addTemplate("www.example");
    Certificate* t = store->cert(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, TYPE_TEMPLATE);
    EXPECT_EQ(t->name, "www.example");
    EXPECT_EQ(t->params.usage, 0xc000006du);
    EXPECT_FALSE(t->trusted);

    // The serial sent here must be dropped, since a template has none, but the non-zero usage must
    // survive the default.
    message withSerial = cn("other.example");
    withSerial.insert<std::string>(PKI_SERIAL, "0A0B");
    withSerial.insert<u32>(PKI_USAGE, USAGE_DIGITAL_SIGNATURE);
    auto r = call(vo::CMD_ADDOBJ, withSerial);
    ASSERT_TRUE(r && !vo::isError(*r));
    Certificate* o = store->cert(r->get<u32>(vo::OBJ_ID));
    EXPECT_EQ(o->params.serial, "");
    EXPECT_EQ(o->params.usage, USAGE_DIGITAL_SIGNATURE);

    // These adds must all be refused. The refusals come from different places, so both code and
    // text are compared.
    struct Case {
        const char* what;
        message fields;
        vo::test::Sender from;
        u32 code;
        const char* text;
    } cases[] = {
        {"same common name", cn("www.example"), {}, vo::ERR_FAILED, "Name exists, please choose another!"},
        {"no name at all", message(), {}, vo::ERR_BAD_VALUE, "At least one field specifying certificate name must be set!"},
        {"key size beyond 8192", [] {
             message m = cn("big.example");
             m.insert<u32>(PKI_KEY_SIZE, 1000000);
             return m;
         }(), {}, vo::ERR_FAILED, "key-size is limited to 8192 bits"},
        {"sender without the write bit", cn("x.example"), kNobody, vo::ERR_DENIED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = answerOf(call(vo::CMD_ADDOBJ, c.fields, c.from));
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.text, c.text);
    }
    EXPECT_EQ(store->size(), 2u);
}

// Runs sets against a stored RSA 2048 certificate. Fields that would change it are refused and
// logged, values equal to the old ones or 0 are accepted without effect, and name and trust really
// change.
TEST_F(Commands, SetKeepsEveryParameterOfACertificateButNameAndTrust) {
    X509Ptr x = makeCert("leaf.example", 5);
    putRecord(CERT_STORE, 1, certRecord(1, x.get()));
    putRecord(CERT_STORE, 2, certRecord(2, makeCert("two.example", 6).get()));
    openStore();
    // A copy, not a reference: the comparisons after each case need the values from before the
    // first set.
    const CertParams before = store->cert(1)->params;
    // The type of the value picks the message type, so the cases spell out u32(...) and
    // std::string(...). A plain 0 would be inserted as an int.
    auto field = [](u32 key, auto v) {
        message m;
        m.insert<decltype(v)>(key, v);
        return m;
    };
    // Curves travel in the key size field, so P-384 is sent there. With key size 0 and no curve,
    // doSet ignores the key type and puts the old one back, which is why DSA is accepted here and
    // EC alone is not.
    struct Case {
        const char* what;
        message fields;
        u32 code;
        const char* text;
    } cases[] = {
        {"key size", field(PKI_KEY_SIZE, u32(4096)), vo::ERR_FAILED, "trying to change read only certificate parameter!"},
        {"curve", field(PKI_KEY_SIZE, u32(CURVE_P384)), vo::ERR_FAILED, "trying to change read only certificate parameter!"},
        {"days", field(PKI_DAYS, u32(10)), vo::ERR_FAILED, "trying to change read only certificate parameter!"},
        {"common name", field(PKI_COMMON_NAME, std::string("evil.example")), vo::ERR_FAILED,
         "trying to change read only certificate parameter!"},
        {"serial", field(PKI_SERIAL, std::string("01")), vo::ERR_FAILED, "trying to change read only certificate parameter!"},
        {"key type", field(PKI_KEY_TYPE, u32(KEY_TYPE_EC)), vo::ERR_FAILED,
         "trying to change read only certificate parameter!"},
        {"empty name", field(vo::OBJ_NAME, std::string("")), vo::ERR_FAILED, "name must be set!"},
        {"name of another", field(vo::OBJ_NAME, std::string("obj2")), vo::ERR_FAILED, "name must be unique!"},
        {"key size 0", field(PKI_KEY_SIZE, u32(0)), 0, ""},
        {"key size 0 with a key type", [] {
             message m;
             m.insert<u32>(PKI_KEY_SIZE, 0);
             m.insert<u32>(PKI_KEY_TYPE, KEY_TYPE_DSA);
             return m;
         }(), 0, ""},
        {"same key size", field(PKI_KEY_SIZE, u32(2048)), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pkitest::Captured out = pkitest::capture([&] {
            Answer a = answerOf(call(vo::CMD_SETOBJ, withId(1, c.fields)));
            EXPECT_EQ(a.code, c.code);
            EXPECT_EQ(a.text, c.text);
        });
        // The log line must appear for exactly the read-only refusals. The two name errors return
        // before doSet compares parameters, so they log nothing of the kind.
        const bool ro = std::string(c.text) == "trying to change read only certificate parameter!";
        EXPECT_EQ(out.err.find("trying to change ro subject: " + before.describe() + " --> ") != std::string::npos, ro)
            << out.err;
        // Nothing of the parameters moved, whatever was answered.
        const CertParams& p = store->cert(1)->params;
        // Also checked after the accepted cases: a key size of 0 must end as the old 2048, because
        // doSet fills zeros from the old object.
        EXPECT_EQ(p.keySize, 2048u);
        EXPECT_EQ(p.curve, 0u);
        EXPECT_EQ(p.keyType, KEY_TYPE_RSA);
        EXPECT_EQ(p.serial, before.serial);
        EXPECT_EQ(p.days, before.days);
        EXPECT_EQ(p.commonName, "leaf.example");
    }
    // Name and trust change; the trust change takes the link away.
    ASSERT_TRUE(store->cert(1)->linkPresent);
    // Both fields go in one set, so the rename and the loss of trust have to work together.
    message nt;
    nt.insert<std::string>(vo::OBJ_NAME, "renamed");
    nt.insert<bool>(CK_TRUSTED, false);
    Answer set = answerOf(call(vo::CMD_SETOBJ, withId(1, nt)));
    EXPECT_EQ(set.code, 0u) << set.text;
    EXPECT_EQ(store->cert(1)->name, "renamed");
    EXPECT_FALSE(store->cert(1)->linkPresent);
    // Looks for the file itself as well as the flag; the link was the first for its name hash,
    // hence number 0.
    EXPECT_FALSE(exists(HASH_DIR + hashLinkName(store->cert(1)->params.nameHash, 0)));
    // Unknown ids and senders without the write bit.
    EXPECT_EQ(answerOf(call(vo::CMD_SETOBJ, withId(77, nt))).code, vo::ERR_NO_OBJECT);
    // The same fields that were accepted before are refused without the write bit, so it is the
    // sender that matters here and not the content.
    EXPECT_EQ(answerOf(call(vo::CMD_SETOBJ, withId(1, nt), kNobody)).code, vo::ERR_DENIED);
}

// Covers what a running job blocks and how it is reported. The busy flag is set by hand, so no job
// runs and nothing clears it behind the test's back.
TEST_F(Commands, BusyTemplatesRefuseSetRemoveAndCancelAndShowProgress) {
    openStore();
    const u32 id = addTemplate("tpl.example");
    store->cert(id)->busy = true;
    EXPECT_EQ(answerOf(call(vo::CMD_SETOBJ, withId(id, cn("new.example")))).text, "Template being used!");
    EXPECT_EQ(answerOf(call(vo::CMD_REMOVEOBJ, withId(id))).text, "Template being used!");
    EXPECT_EQ(answerOf(call(10, withId(id))).text, "Process is uninterruptible, it will finish in background");
    // The wheel turns across all objects and starts over after four turns.
    const u32 other = addTemplate("other.example");
    // A second busy template shows that the wheel position belongs to the whole process and not to
    // one object.
    store->cert(other)->busy = true;
    std::string first;
    std::vector<std::string> seen;
    // Eight calls alternate between the two templates, which takes the wheel round twice and
    // passes its wrap from 4 back to 0.
    for (int i = 0; i < 8; ++i) {
        auto r = call(11, withId(i % 2 ? other : id));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->get<bool>(vo::OBJ_DONE, true));
        seen.push_back(r->get<std::string>(37));
    }
    const std::vector<std::string> wheel = {"|", "/", "-", "\\"};
    // The wheel counter lives as long as the process, so earlier calls may have moved it. The
    // first answer therefore fixes the starting place: if it is \"-\" at index 2, call 3 must give
    // index (2 + 3) % 4 = 1, \"/\".
    auto at = std::find(wheel.begin(), wheel.end(), seen[0]);
    ASSERT_NE(at, wheel.end());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], wheel[(size_t(at - wheel.begin()) + i) % 4]) << i;

    // No failure was recorded for this template, so progress goes straight to \"done\" once the
    // flag is down.
    store->cert(id)->busy = false;
    auto done = call(11, withId(id));
    EXPECT_EQ(done->get<std::string>(37), "done");
    EXPECT_TRUE(done->get<bool>(vo::OBJ_DONE));
    EXPECT_EQ(answerOf(call(10, withId(id))).code, 0u);
    // Cancel and progress do not check that the object exists: an unknown id counts as not busy,
    // so it gets an empty answer and \"done\".
    EXPECT_EQ(answerOf(call(10, withId(999))).code, 0u);
    EXPECT_EQ(call(11, withId(999))->get<std::string>(37), "done");
    EXPECT_EQ(answerOf(call(11, withId(id), kNobody)).code, vo::ERR_DENIED);
    // The very set that was refused above now goes through, so the flag was the sole obstacle.
    EXPECT_EQ(answerOf(call(vo::CMD_SETOBJ, withId(id, cn("new.example")))).code, 0u);
}

// One table for dispatch, policy and logging. Denied cases must not reach the \"notimp\" log,
// while command 14 from a sender without policy does reach its handler and then fails for want of
// an id.
TEST_F(Commands, OwnCommandsLogTheirNamesAndAnswerByPolicy) {
    openStore();
    struct Case {
        u32 cmd;
        vo::test::Sender from;
        u32 code;
        const char* log;  // on standard error
    } cases[] = {
        {3, {}, 0, "getpass"},
        {3, kWriter, vo::ERR_DENIED, ""},
        {4, {}, vo::ERR_NOT_SUPPORTED, "notimp: 4"},
        {1, {}, vo::ERR_NOT_SUPPORTED, "notimp: 1"},
        {1, kNobody, vo::ERR_DENIED, ""},
        {5, {}, vo::ERR_NOT_SUPPORTED, "notimp: 5"},
        {7, {}, vo::ERR_NOT_SUPPORTED, "notimp: 7"},
        {8, {}, vo::ERR_NOT_SUPPORTED, "notimp: 8"},
        {9, {}, vo::ERR_NOT_SUPPORTED, "notimp: 9"},
        {12, {}, vo::ERR_NOT_SUPPORTED, "notimp: 12"},
        {12, kNobody, vo::ERR_DENIED, ""},
        {2, kWriter, vo::ERR_DENIED, ""},
        {6, kWriter, vo::ERR_DENIED, ""},
        {14, kNobody, vo::ERR_NO_OBJECT, "get trust chain"},
        {13, kNobody, vo::ERR_MISSING_ARG, ""},
        {99, {}, vo::ERR_NOT_SUPPORTED, "notimp: 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        pkitest::Captured out = pkitest::capture([&] {
            auto r = call(c.cmd, {}, c.from);
            Answer a = answerOf(r);
            EXPECT_EQ(a.code, c.code);
            // These two codes come without a text; the other errors are judged by code alone.
            if (c.code == vo::ERR_NOT_SUPPORTED || c.code == vo::ERR_DENIED) {
                EXPECT_EQ(a.text, "");
            }
            if (c.cmd == 3 && c.code == 0) {
                EXPECT_EQ(r->get<std::string>(16), kCurrent);
            }
        });
        // The line end is part of the search, so \"notimp: 1\" cannot be satisfied by \"notimp:
        // 12\".
        if (*c.log) {
            EXPECT_NE(out.err.find(std::string(c.log) + "\n"), std::string::npos) << out.err;
        } else {
            EXPECT_EQ(out.err.find("notimp"), std::string::npos) << out.err;
        }
    }
}

// Compares the command's answer with the same decoding done directly through fromRequest and
// saveTo, then feeds it damaged input.
TEST_F(Commands, DecodeRequestGivesItsFieldsAndRefusesTrailingBytes) {
    openStore();
    bytes der = pkitest::fixture("req.der");
    ASSERT_FALSE(der.empty());
    message m;
    m.insert<bytes>(1, der);
    auto r = call(13, m);
    ASSERT_TRUE(r && !vo::isError(*r)) << vo::getError(*r);
    X509ReqPtr x = der2req(der);
    CertParams want;
    want.fromRequest(x.get());
    message wantMsg;
    want.saveTo(wantMsg, 0);
    for (u32 k : {PKI_COMMON_NAME, PKI_ORGANIZATION, PKI_COUNTRY})
        EXPECT_EQ(r->get<std::string>(k), wantMsg.get<std::string>(k)) << k;
    // Guards the comparison above, which would also hold if both sides came out empty.
    EXPECT_FALSE(r->get<std::string>(PKI_COMMON_NAME).empty());
    EXPECT_EQ(r->get<u32>(PKI_USAGE), want.usage);

    // One byte short, one byte too many, and no bytes. The handler starts from ERR_MISSING_ARG and
    // replaces it after a successful decode, so a broken request answers like an absent one.
    for (bytes bad : {bytes(der.begin(), der.end() - 1), [&] {
                          bytes b = der;
                          b.push_back(0);
                          return b;
                      }(),
                      bytes()}) {
        message q;
        q.insert<bytes>(1, bad);
        EXPECT_EQ(answerOf(call(13, q)).code, vo::ERR_MISSING_ARG) << bad.size();
    }
}

// Objects whose key identifiers are set by hand: id -> (skid, akid).
class Chains : public Commands {
protected:
    // Real certificates with one-byte key identifiers laid over them, so a test can draw any
    // issuer graph. An akid of 0 is stored as an empty identifier. The common name carries the id,
    // which lets chain() show who was found.
    void put(u32 id, u8 skid, u8 akid, u32 type = TYPE_CERT) {
        message rec = certRecord(id, makeCert("c" + std::to_string(id) + ".example", id).get(), type, false);
        rec.insert<bytes>(PKI_SKID, bytes{skid});
        rec.insert<bytes>(PKI_AKID, akid ? bytes{akid} : bytes());
        putRecord(CERT_STORE, id, rec);
    }
    // The common names of the chain, or the error code.
    std::vector<std::string> chain(u32 id, u32* code = nullptr) {
        auto r = call(14, withId(id));
        std::vector<std::string> out;
        // An error and an empty chain both give an empty vector, so a test that must tell them
        // apart asks for the code.
        if (code) *code = answerOf(r).code;
        if (!r) return out;
        for (const message& m : r->getVector<message>(vo::OBJ_LIST)) out.push_back(m.get<std::string>(PKI_COMMON_NAME));
        return out;
    }
};

// Checks the ways a walk can end early: a self-signed issuer, an issuer that is not in the store,
// a certificate met before, and a missing authority identifier. All of them are normal answers,
// not errors.
TEST_F(Chains, NearestIssuerFirstStoppingAtASelfSignedRootOrARepeat) {
    put(1, 1, 1);   // root: self-signed
    put(2, 2, 1);   // sub-CA
    put(3, 3, 2);   // leaf
    put(4, 4, 9);   // issuer unknown
    put(5, 5, 6);   // 5 -> 6 -> 5: a loop
    put(6, 6, 5);
    put(7, 7, 0);   // no authority key id
    openStore();
    u32 code = 0;
    // From 3 the akid 2 finds c2, whose akid 1 finds c1. There akid equals skid and the walk ends.
    EXPECT_EQ(chain(3, &code), (std::vector<std::string>{"c2.example", "c1.example"}));
    EXPECT_EQ(code, 0u);
    // The root's akid finds the root itself, which is already in the set of seen ids, so it is not
    // listed as its own issuer.
    EXPECT_EQ(chain(1), std::vector<std::string>{});
    EXPECT_EQ(chain(4), std::vector<std::string>{});
    // 6 is found first; its akid leads back to 5, the starting point, and the walk stops without
    // listing it.
    EXPECT_EQ(chain(5), std::vector<std::string>{"c6.example"});
    EXPECT_EQ(chain(7), std::vector<std::string>{});
    chain(99, &code);
    EXPECT_EQ(code, vo::ERR_NO_OBJECT);
    // A template has no issuer to look for, so it is refused rather than given an empty chain.
    const u32 tpl = addTemplate("tpl.example");
    chain(tpl, &code);
    EXPECT_EQ(code, vo::ERR_DENIED);
    // The entries are parameters of the store's form without the key.
    auto r = call(14, withId(3));
    // Entry 0 is the nearest issuer, c2, saved with the store flag, which is what brings the
    // certificate itself along.
    message first = r->getVector<message>(vo::OBJ_LIST).at(0);
    EXPECT_TRUE(first.has<bytes>(PKI_CERT));
    EXPECT_FALSE(first.has<bytes>(PKI_KEY_AT_REST));
}

TEST_F(Chains, TheWalkStopsAtTenIssuers) {
    // 20 -> 21 -> ... each issued by the next; the last one's issuer is
    // missing.
    auto build = [&](u32 issuers) {
        // Makes issuers + 1 records: build(10) gives ids 20 to 30, where 30 names the absent 31 as
        // its issuer.
        for (u32 i = 0; i <= issuers; ++i) put(20 + i, u8(20 + i), u8(21 + i));
    };
    build(10);  // ten issuers found (the eleventh lookup never runs)
    openStore();
    u32 code = 0;
    // Issuers 21 to 30 fill all ten rounds, so the loop ends by its count and no lookup fails.
    EXPECT_EQ(chain(20, &code).size(), 10u);
    EXPECT_EQ(code, 0u);
    // Nine issuers: the tenth lookup fails.
    EXPECT_EQ(chain(21, &code).size(), 0u);
    // From 21 the issuers 22 to 30 use rounds 0 to 8. Round 9 finds nothing, and a miss in that
    // last round is the one answered with the limit error.
    EXPECT_EQ(code, 0xfe000au);
    // From 22 the miss comes in round 8, one before the last, so the eight issuers found are
    // returned normally.
    EXPECT_EQ(chain(22, &code).size(), 8u);
    EXPECT_EQ(code, 0u);
}

// Removes a CA and follows the effects through objects, records, certificate and key files, the
// hash link and the epoch, with an unrelated certificate as the control.
TEST_F(Commands, RemovingACaTakesItsIssuedCertificatesFilesAndLinksAndAdvancesTheEpochOnce) {
    PkeyPtr caKey = generateKey(2048);
    X509Ptr ca = makeCaCert("Remove CA", caKey.get());
    putRecord(CERT_STORE, 1, certRecord(1, ca.get(), TYPE_CA, true, caKey.get()));
    for (u32 id : {2u, 3u}) {
        message rec = certRecord(id, makeCert("issued" + std::to_string(id), id).get(), TYPE_ISSUED, false,
                                 pkitest::rsaKey());
        // This field ties the record to CA 1; without it the removal of the CA would have no
        // reason to take it.
        rec.insert<u32>(CK_CA_ID, 1);
        putRecord(CERT_STORE, id, rec);
    }
    putRecord(CERT_STORE, 4, certRecord(4, makeCert("bystander").get()));
    openStore();
    // Lets work scheduled by opening the store finish first, so that the epoch read next is a
    // settled starting value.
    bus->runFor(3000);
    const u64 epoch = store->epoch();
    // Copied now, because the object is gone when the link is looked for again.
    const std::string caLink = store->cert(1)->linkName;
    ASSERT_TRUE(exists(store->cert(1)->keyPath()));
    ASSERT_TRUE(exists(HASH_DIR + caLink));
    // The files must exist beforehand, or their absence at the end would prove nothing.
    for (u32 id : {2u, 3u}) ASSERT_TRUE(exists(store->cert(id)->keyPath()));

    // Asked for directly, an issued certificate is refused, yet the same one goes when its CA is
    // removed below.
    Answer a = answerOf(call(vo::CMD_REMOVEOBJ, withId(2)));
    EXPECT_EQ(a.code, vo::ERR_DENIED);
    EXPECT_EQ(a.text, "issued certificate can only be revoked");

    EXPECT_EQ(answerOf(call(vo::CMD_REMOVEOBJ, withId(1))).code, 0u);
    bus->runFor(3000);
    for (u32 id : {1u, 2u, 3u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(store->cert(id), nullptr);
        EXPECT_FALSE(hasRecord(CERT_STORE, id));
        EXPECT_FALSE(exists(CERT_DIR + vo::u2hex(id)));
        EXPECT_FALSE(exists(KEY_DIR + vo::u2hex(id)));
    }
    EXPECT_FALSE(exists(HASH_DIR + caLink));
    EXPECT_NE(store->cert(4), nullptr);
    EXPECT_TRUE(exists(store->cert(4)->certPath()));
    // Three certificates went, but the epoch moves by a single step.
    EXPECT_EQ(store->epoch(), epoch + 1);
}

}  // namespace
