// The certificate objects: the exact keys of the record and bus forms of
// every kind, the bus form's derived keys and time-zone shift, the 103
// split, default names, and the conversions of older record layouts.
#include "certobj.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <set>

#include "keyatrest.h"
#include "vo/testing/pkistore.h"
#include "vo/core/clock.h"
#include "vo/testing/pki.h"

using namespace pki;
using namespace storetest;
using vo::bool_id;
using vo::message_array_id;
using vo::raw_id;
using vo::string_array_id;
using vo::string_id;
using vo::u32_id;

namespace {

using Keys = std::set<u32>;

// The id of a field carries its type besides its key number, so a value stored under the right key
// but with another type gives a different set.
Keys keysOf(const message& m) {
    Keys k;
    for (const auto& [tid, v] : m) k.insert(tid);
    return k;
}

// The left side comes by value, so the shared constants stay as they are. A key named on both
// sides counts once: kParamsStore and kFromCert both hold the issuer, and their sum holds it one
// time.
Keys operator+(Keys a, const Keys& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The parameters' keys of an object with only a common name.
const Keys kParamsBus = {string_id(PKI_COMMON_NAME), message_array_id(PKI_ALT_NAMES), bool_id(PKI_HAS_ALT_NAMES),
                         u32_id(vo::OBJ_VERSION),    u32_id(PKI_KEY_TYPE),            u32_id(PKI_USAGE),
                         u32_id(PKI_DAYS),           u32_id(PKI_DIGEST),              raw_id(PKI_AKID),
                         raw_id(PKI_SKID)};
// Built from kParamsBus, which has to stand above it, as constants of one source file are set up
// in order. The issuer belongs here because a record gets that array even when it is empty.
const Keys kParamsStore = kParamsBus + Keys{raw_id(PKI_KEY_AT_REST), raw_id(PKI_CERT),    string_array_id(PKI_ISSUER),
                                            u32_id(PKI_OLD_NAME_HASH), u32_id(PKI_NAME_HASH), u32_id(PKI_KEY_SIZE),
                                            u32_id(PKI_CURVE)};
// A bus message gets these three just when they have a value, so a template, which has no
// certificate to read them from, lacks them.
const Keys kFromCert = {string_id(PKI_FINGERPRINT), string_array_id(PKI_ISSUER), string_id(PKI_SERIAL)};
const Keys kCommonRecord = {u32_id(CK_TYPE), string_id(vo::OBJ_NAME), bool_id(CK_SCEP_CA), u32_id(CK_LINK_NO)};
const Keys kValidity = {bool_id(CK_TRUSTED), u32_id(CK_NOT_BEFORE), u32_id(CK_NOT_AFTER)};
// The bus has one key for the size or the curve, so PKI_KEY_SIZE stands here and PKI_CURVE appears
// in no bus set.
const Keys kCommonBus = {u32_id(CK_TYPE), string_id(vo::OBJ_NAME), u32_id(PKI_KEY_SIZE), bool_id(CK_HAS_CRLS),
                         string_id(CK_CERT_FILE), string_id(CK_KEY_FILE)};

// Builds objects of a wanted kind on top of the store fixture. The id and the file name are fixed,
// so the tests can compare whole paths.
class CertForms : public StoreTest {
protected:
    // An object of `type` filled from a fresh certificate (none for a
    // template), with a protected key when asked.
    std::unique_ptr<Certificate> make(u32 type, bool key, long notAfterOffset = 86400) {
        // The id is set before the key is protected because the two are bound: encryptKeyAtRest
        // gets the id, and after a later change of the id the key no longer opens.
        std::unique_ptr<Certificate> c(newCertificateObject(type));
        c->id = 0x2a;
        c->fileName = "2a";
        c->name = "n";
        if (type == TYPE_TEMPLATE) {
            c->params.commonName = "tpl.example";
        } else {
            CertSpec s;
            s.cn = "leaf.example";
            s.notAfterOffset = notAfterOffset;
            // Keeps the start before the end for an expired certificate: an offset of -60 gives a
            // start of -86460, one day earlier. Otherwise the certificate began an hour ago.
            s.notBeforeOffset = notAfterOffset < 0 ? notAfterOffset - 86400 : -3600;
            X509Ptr x = pkitest::makeCert(pkitest::rsaKey(), s);
            fillFrom(*c, x.get());
        }
        if (key) {
            EXPECT_TRUE(encryptKeyAtRest(c->id, pkitest::rsaKey(), c->params.keyAtRest));
        }
        return c;
    }
};

// Saves one object of each row in both forms and compares complete key sets, so a surplus key
// fails the test as a missing one does. Values are left to the tests that follow.
TEST_F(CertForms, ExactKeysOfBothFormsForEveryKind) {
    // Rows are filled by position, so a member added in the middle shifts the values after it. The
    // uptime of expiry is expected just for certificates neither expired nor revoked; the expired
    // and the revoked row have vo::OBJ_DYNAMIC in its place.
    struct Case {
        const char* what;
        u32 type;
        bool key;
        long notAfter;
        u32 revokedAt;
        u32 caId;
        Keys record;
        Keys bus;
    } cases[] = {
        {"template", TYPE_TEMPLATE, false, 86400, 0, vo::ID_NONE, kParamsStore + kCommonRecord,
         kParamsBus + kCommonBus},
        {"template with key", TYPE_TEMPLATE, true, 86400, 0, vo::ID_NONE, kParamsStore + kCommonRecord,
         kParamsBus + kCommonBus + Keys{bool_id(CK_KEY_PRESENT)}},
        {"certificate", TYPE_CERT, false, 86400, 0, vo::ID_NONE, kParamsStore + kFromCert + kCommonRecord + kValidity,
         kParamsBus + kFromCert + kCommonBus + kValidity + Keys{u32_id(CK_EXPIRES_AT_UPTIME), u32_id(CK_ONE)}},
        {"expired certificate", TYPE_CERT, false, -60, 0, vo::ID_NONE,
         kParamsStore + kFromCert + kCommonRecord + kValidity,
         kParamsBus + kFromCert + kCommonBus + kValidity +
             Keys{bool_id(CK_EXPIRED), bool_id(vo::OBJ_DYNAMIC), u32_id(CK_ONE)}},
        {"revoked issued certificate", TYPE_ISSUED, true, 86400, 1700000000, 7,
         kParamsStore + kFromCert + kCommonRecord + kValidity + Keys{u32_id(CK_REVOKED_AT), u32_id(CK_CA_ID)},
         kParamsBus + kFromCert + kCommonBus + kValidity +
             Keys{u32_id(CK_REVOKED_AT), u32_id(CK_CA_ID), bool_id(CK_REVOKED), bool_id(vo::OBJ_DYNAMIC),
                  u32_id(CK_ONE), bool_id(CK_KEY_PRESENT), bool_id(CK_NOT_REVOKED)}},
        {"CA with key", TYPE_CA, true, 86400, 0, vo::ID_NONE,
         kParamsStore + kFromCert + kCommonRecord + kValidity +
             Keys{bool_id(CK_KEY_ON_CARD), u32_id(CK_CRL_TIME), u32_id(CK_CRL_NUMBER), u32_id(CK_ISSUED_COUNT),
                  string_array_id(CK_CRL_HOSTS)},
         kParamsBus + kFromCert + kCommonBus + kValidity +
             Keys{u32_id(CK_EXPIRES_AT_UPTIME), u32_id(CK_ONE), bool_id(CK_KEY_PRESENT), bool_id(CK_KEY_ON_CARD),
                  bool_id(CK_IS_CA)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = make(c.type, c.key, c.notAfter);
        o->revokedAt = c.revokedAt;
        o->caId = c.caId;
        message rec, bus;
        o->saveTo(rec, vo::FLAGS_STORE);
        o->saveTo(bus, vo::FLAGS_DEFAULT);
        EXPECT_EQ(keysOf(rec), c.record);
        EXPECT_EQ(keysOf(bus), c.bus);
        // A round trip through the record form keeps the object.
        std::unique_ptr<Certificate> back(newCertificateObject(c.type));
        back->loadFrom(rec, vo::FLAGS_STORE);
        message again;
        back->saveTo(again, vo::FLAGS_STORE);
        // Comparing the flattened bytes also catches changed values. The new object never gets the
        // id 0x2a, which does not matter here, as the record sets hold no object id.
        EXPECT_EQ(again.flatten(), rec.flatten());
    }
}

TEST_F(CertForms, BusFormValuesTimeZoneAndNoProtectedKey) {
    const char* oldTz = getenv("TZ");
    // The text is copied because setenv may overwrite what getenv returned; afterwards oldTz only
    // tells whether the variable was set at all.
    std::string saved = oldTz ? oldTz : "";
    // POSIX counts the offset westward, hence the minus sign; the shift is 2 * 3600 = 7200
    // seconds.
    setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
    tzset();
    auto ca = make(TYPE_CA, true);
    auto* c = static_cast<CaCertificate*>(ca.get());
    c->crlHosts = {"crl.example", "crl2.example"};
    // A time of 1000 must come out as 8200 on the bus. Being revoked also keeps the expiry uptime
    // out, although the certificate still has a day to run.
    c->revokedAt = 1000;
    message bus;
    // Bit 0x10000 makes CertParams::saveTo write both the protected key and the certificate. The
    // two checks below show that the bus form loses the first and keeps the second.
    c->saveTo(bus, 0x10005);  // asks for key 15 too
    EXPECT_FALSE(bus.has<vo::bytes>(PKI_KEY_AT_REST));
    EXPECT_EQ(bus.get<vo::bytes>(PKI_CERT), c->params.certificate);
    EXPECT_EQ(bus.get<u32>(CK_NOT_BEFORE), c->params.notBefore + 7200);
    EXPECT_EQ(bus.get<u32>(CK_NOT_AFTER), c->params.notAfter + 7200);
    EXPECT_EQ(bus.get<u32>(CK_REVOKED_AT), 1000u + 7200);
    EXPECT_TRUE(bus.get<bool>(CK_REVOKED));
    EXPECT_FALSE(bus.has<u32>(CK_EXPIRES_AT_UPTIME));
    EXPECT_EQ(bus.get<std::string>(CK_CRL_HOST), "crl.example");
    EXPECT_TRUE(bus.get<bool>(CK_HAS_CRLS));  // a CA with a key
    EXPECT_EQ(bus.get<std::string>(CK_CERT_FILE), "/var/cm/cert/2a");
    EXPECT_EQ(bus.get<std::string>(CK_KEY_FILE), "/var/cm/key/2a");
    EXPECT_EQ(bus.get<u32>(PKI_KEY_SIZE), 2048u);
    message rec;
    c->saveTo(rec, vo::FLAGS_STORE);
    EXPECT_EQ(rec.get<u32>(CK_NOT_BEFORE), c->params.notBefore);  // records hold UTC
    EXPECT_EQ(rec.getVector<std::string>(CK_CRL_HOSTS), c->crlHosts);
    // The zone belongs to the whole process, so it is put back for the tests that run later.
    // EXPECT_ checks carry on after a failure and reach this point; an ASSERT_ above would skip
    // it.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // The expiry as uptime, and the CRL store's answer in 94.
    auto leaf = make(TYPE_CERT, false, 5000);
    message b2;
    leaf->saveTo(b2, vo::FLAGS_DEFAULT);
    // A leaf ending 5000 seconds from now gives the present uptime plus 5000. One second of
    // tolerance covers a clock tick between the save and this line.
    const i64 expect = i64(vo::getUptime()) + leaf->params.notAfter - vo::wallTime();
    EXPECT_NEAR(double(b2.get<u32>(CK_EXPIRES_AT_UPTIME)), double(expect), 1.0);
    EXPECT_FALSE(b2.get<bool>(CK_HAS_CRLS));
    // The object itself does not change here. Its next save answers differently because the CRL
    // store is asked while saving.
    crl.addCrlRecord(leaf->id, "http://crl.example/x.crl");
    message b3;
    leaf->saveTo(b3, vo::FLAGS_DEFAULT);
    EXPECT_TRUE(b3.get<bool>(CK_HAS_CRLS));
    EXPECT_EQ(b3.get<u32>(CK_ONE), 1u);
}

// One protected key goes through three saves; between them only crlFileId and then the id change.
// The warning needs a crlFileId and a key that does not open.
TEST_F(CertForms, CaWarningWhenNeitherPassphraseOpensItsKey) {
    auto ca = make(TYPE_CA, true);
    auto* c = static_cast<CaCertificate*>(ca.get());
    message bus;
    c->saveTo(bus, vo::FLAGS_DEFAULT);
    EXPECT_FALSE(bus.hasVector<std::string>(vo::OBJ_WARNINGS));  // no crlFileId
    c->crlFileId = 9;
    message ok;
    c->saveTo(ok, vo::FLAGS_DEFAULT);
    EXPECT_FALSE(ok.hasVector<std::string>(vo::OBJ_WARNINGS));  // the key opens
    c->id = 0x2b;                                               // protected under another id
    message warned;
    pkitest::capture([&] { c->saveTo(warned, vo::FLAGS_DEFAULT); });
    EXPECT_EQ(warned.getVector<std::string>(vo::OBJ_WARNINGS), std::vector<std::string>{CA_WARNING});
}

// Tries both sides of the limit: 1023 is still a curve and 1024 the first key size. The number 384
// becomes a curve too, since the bus field is judged by its value alone.
TEST(CertObjects, BusKeySizeIsAKeySizeAbove1023ElseACurve) {
    struct {
        u32 in, keySize, curve, keyType;
    } cases[] = {{384, 0, 384, KEY_TYPE_EC}, {715, 0, 715, KEY_TYPE_EC}, {1023, 0, 1023, KEY_TYPE_EC},
                 {1024, 1024, 0, KEY_TYPE_RSA}, {2048, 2048, 0, KEY_TYPE_RSA}};
    for (const auto& c : cases) {
        Certificate t;
        // A start value found in no row, so a curve of 0 after loading proves that it was cleared
        // and not just left at its default.
        t.params.curve = 999;
        message m;
        m.insert<u32>(PKI_KEY_SIZE, c.in);
        t.loadFrom(m, vo::FLAGS_DEFAULT);
        EXPECT_EQ(t.params.keySize, c.keySize) << c.in;
        EXPECT_EQ(t.params.curve, c.curve) << c.in;
        EXPECT_EQ(t.params.keyType, c.keyType) << c.in;
    }
    // Nothing but the parameters, the name and trusted come from the bus.
    Certificate t;
    message m;
    m.insert<u32>(CK_TYPE, TYPE_CA);
    m.insert<u32>(CK_CA_ID, 3);
    m.insert<bool>(CK_TRUSTED, false);
    m.insert<std::string>(vo::OBJ_NAME, "x");
    t.loadFrom(m, vo::FLAGS_DEFAULT);
    EXPECT_EQ(t.type, TYPE_CERT);
    EXPECT_EQ(t.caId, vo::ID_NONE);
    EXPECT_FALSE(t.trusted);
    EXPECT_EQ(t.name, "x");
}

TEST(CertObjects, DefaultNamesAndClasses) {
    std::unique_ptr<Certificate> t(newCertificateObject(TYPE_TEMPLATE));
    t->id = 17;
    EXPECT_FALSE(t->trusted);
    EXPECT_EQ(t->defaultName(""), "tpl_17");
    EXPECT_EQ(t->defaultName("given"), "given");
    // The first entry has no text and is passed over, so the second one gives the name.
    t->params.altNames = {AltName(), AltName::dnsName("dns.example")};
    EXPECT_EQ(t->defaultName(""), "dns.example");
    t->params.commonName = "cn.example";
    EXPECT_EQ(t->defaultName(""), "cn.example");
    struct {
        u32 type;
        const char* prefix;
        const char* objName;
    } kinds[] = {{TYPE_CERT, "cert_", "certificate n"},       {TYPE_CA, "ca_", "ca certificate n"},
                 {TYPE_SCEP, "scep_", "scep client n"},        {TYPE_ISSUED, "issued_", "issued certificate n"},
                 {TYPE_TEMPLATE, "tpl_", "certificate n"},     {33, "scep_", "scep client n"}};
    // The unknown code 33 gets a ScepClient but keeps 33 as its type. defaultName does not look at
    // the name already set, so prefix and id come back although name is n.
    for (const auto& k : kinds) {
        std::unique_ptr<Certificate> c(newCertificateObject(k.type));
        c->id = 3;
        c->name = "n";
        EXPECT_EQ(c->type, k.type);
        EXPECT_EQ(c->defaultName(""), std::string(k.prefix) + "3");
        EXPECT_EQ(c->objName(), k.objName);
        EXPECT_TRUE(c->isStorable());
        EXPECT_FALSE(c->isUndoable());
        EXPECT_TRUE(c->isNotifiable());
    }
}

TEST(CertObjects, OlderRecordLayoutsAreConverted) {
    using V = std::vector<std::string>;
    // Version 0 with an alt name in the record's own keys, the older
    // subject array, fingerprint bytes and serial text.
    message r;
    r.insert<u32>(PKI_ALT_KIND, ALT_DNS);
    r.insert<std::string>(PKI_ALT_TEXT, "host.example");
    // The closing CN has no equals sign and must not disturb the common name already read. The
    // e-mail address of the subject becomes an alternative name, placed after the one from the
    // record's own keys.
    r.insert_vector<std::string>(CK_LEGACY_SUBJECT,
                                 V{"CN=old.example", "O=Org", "OU=Unit", "C=LV", "ST=Riga", "L=Old Town",
                                   "emailAddress=a@b.example", "CN"});
    // The bytes become lower-case hexadecimal with two digits each, so 0x01 keeps its zero and the
    // result is ab01.
    r.insert<vo::bytes>(CK_LEGACY_FINGERPRINT, vo::bytes{0xab, 0x01});
    r.insert<std::string>(CK_LEGACY_SERIAL, "0A1B");
    r.insert<u32>(CK_LEGACY_KEY_TYPE, KEY_TYPE_EC);
    // A value other than 0, so the zero expected below shows that loading cleared it.
    r.insert<u32>(PKI_USAGE, 0x20);
    Certificate c;
    c.loadFrom(r, vo::FLAGS_STORE);
    EXPECT_EQ(c.type, TYPE_CERT);
    EXPECT_EQ(c.params.commonName, "old.example");
    EXPECT_EQ(c.params.organization, "Org");
    EXPECT_EQ(c.params.unit, "Unit");
    EXPECT_EQ(c.params.country, "LV");
    EXPECT_EQ(c.params.state, "Riga");
    EXPECT_EQ(c.params.locality, "Old Town");
    ASSERT_EQ(c.params.altNames.size(), 2u);
    EXPECT_EQ(c.params.altNames[0], AltName::dnsName("host.example"));
    EXPECT_EQ(c.params.altNames[1], AltName::emailAddress("a@b.example"));
    EXPECT_EQ(c.params.fingerprint, "ab01");
    EXPECT_EQ(c.params.serial, "0A1B");
    EXPECT_EQ(c.params.keyType, KEY_TYPE_EC);
    // A type-1 record without 103: key size, usage and days cleared.
    EXPECT_EQ(c.params.keySize, 0u);
    EXPECT_EQ(c.params.usage, 0u);
    EXPECT_EQ(c.params.days, 0u);

    // Version 1: the record's alt name only with 131; else key 114 or the
    // older array 4.
    message v1;
    v1.insert<u32>(vo::OBJ_VERSION, 1);
    v1.insert<u32>(PKI_ALT_KIND, ALT_DNS);
    v1.insert<std::string>(PKI_ALT_TEXT, "x.example");
    v1.insert<u32>(PKI_KEY_SIZE, 4096);
    Certificate d;
    d.loadFrom(v1, vo::FLAGS_STORE);
    EXPECT_TRUE(d.params.altNames.empty());
    EXPECT_EQ(d.params.keySize, 4096u);
    message v0;
    v0.insert<std::string>(CK_LEGACY_EMAIL, "me@x.example");
    Certificate e;
    e.loadFrom(v0, vo::FLAGS_STORE);
    ASSERT_EQ(e.params.altNames.size(), 1u);
    EXPECT_EQ(e.params.altNames[0], AltName::emailAddress("me@x.example"));
    message v4;
    v4.insert<u32>(vo::OBJ_VERSION, 2);
    // Of the older array the first address alone is taken over.
    v4.insert_vector<std::string>(CK_LEGACY_ALT, V{"first@x.example", "second@x.example"});
    Certificate f;
    f.loadFrom(v4, vo::FLAGS_STORE);
    ASSERT_EQ(f.params.altNames.size(), 1u);
    EXPECT_EQ(f.params.altNames[0], AltName::emailAddress("first@x.example"));
    // Flag 0x10000 leaves the alt names alone.
    Certificate g;
    g.params.altNames = {AltName::dnsName("keep.example")};
    g.loadFrom(message(), vo::FLAGS_STORE | FLAG_KEEP_ALT_NAMES);
    EXPECT_EQ(g.params.altNames.size(), 1u);
}

// In each row the expected link name is the hash, a dot and the expected number, so a stored text
// can contribute no more than its number. The text abcdef01.02 fails because %d prints 2 without
// the zero.
TEST(CertObjects, OlderLinkNameIsTakenOnlyInTheFormOfThisCertificatesLink) {
    struct {
        const char* stored;
        bool trusted;
        i32 linkNo;
        const char* linkName;
    } cases[] = {
        {"abcdef01.2", true, 2, "abcdef01.2"},
        {"abcdef01.0", true, 0, "abcdef01.0"},
        {"../x", true, -1, "abcdef01.-1"},
        {"/etc/passwd", true, -1, "abcdef01.-1"},
        {"abcdef01.02", true, -1, "abcdef01.-1"},   // not what %d makes
        {"12345678.1", true, -1, "abcdef01.-1"},    // another hash
        {"abcdef01.r0", true, -1, "abcdef01.-1"},   // a CRL link
        {"abcdef01.2", false, -1, "abcdef01.-1"},   // not trusted
    };
    for (const auto& c : cases) {
        message r;
        r.insert<u32>(PKI_NAME_HASH, 0xabcdef01);
        r.insert<std::string>(CK_LINK_NAME, c.stored);
        r.insert<bool>(CK_TRUSTED, c.trusted);
        Certificate o;
        o.loadFrom(r, vo::FLAGS_STORE);
        EXPECT_EQ(o.linkNo, c.linkNo) << c.stored;
        EXPECT_EQ(o.linkName, c.linkName) << c.stored;
    }
    // A stored link number wins over key 8.
    message r;
    r.insert<u32>(PKI_NAME_HASH, 0xabcdef01);
    r.insert<u32>(CK_LINK_NO, 4);
    r.insert<std::string>(CK_LINK_NAME, "abcdef01.2");
    Certificate o;
    o.loadFrom(r, vo::FLAGS_STORE);
    EXPECT_EQ(o.linkName, "abcdef01.4");
}

// Keys 323, 311 and 304 have no member of their own in the class; they survive because the client
// keeps the record it read. The second half copies CA objects, first into the same class and then
// into the base class.
TEST(CertObjects, ScepClientKeepsItsRecordAndCopiesKeepTheirClass) {
    message r;
    r.insert<u32>(vo::OBJ_ID, 5);
    r.insert<u32>(CK_TYPE, TYPE_SCEP);
    r.insert<std::string>(323, "http://scep.example/cgi");
    r.insert<vo::bytes>(311, vo::bytes{1, 2, 3});
    r.insert<u32>(304, 3);
    r.insert<std::string>(vo::OBJ_NAME, "enrol");
    std::unique_ptr<Certificate> s(newCertificateObject(TYPE_SCEP));
    s->loadFrom(r, vo::FLAGS_STORE);
    message back;
    s->saveTo(back, vo::FLAGS_STORE);
    EXPECT_EQ(back.get<std::string>(323), "http://scep.example/cgi");
    EXPECT_EQ(back.get<vo::bytes>(311), (vo::bytes{1, 2, 3}));
    EXPECT_EQ(back.get<u32>(304), 3u);
    EXPECT_FALSE(back.has<u32>(vo::OBJ_ID));
    EXPECT_EQ(back.get<std::string>(vo::OBJ_NAME), "enrol");
    message bus;
    s->saveTo(bus, vo::FLAGS_DEFAULT);
    EXPECT_FALSE(bus.has<vo::bytes>(311));

    CaCertificate a;
    a.crlFileId = 9;
    a.crlHosts = {"h"};
    a.issuedCount = 4;
    a.name = "ca";
    CaCertificate b;
    b.assignFrom(a);
    EXPECT_EQ(b.crlFileId, 9u);
    EXPECT_EQ(b.crlHosts, a.crlHosts);
    EXPECT_EQ(b.issuedCount, 4u);
    Certificate plain;
    plain.assignFrom(a);  // the certificate part only
    EXPECT_EQ(plain.name, "ca");
}

}  // namespace
