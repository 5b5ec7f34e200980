// The X.509 toolkit against the openssl command line and python3-cryptography.
#include "x509tool.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstdlib>
#include <sstream>

#include "vo/testing/pki.h"

using namespace pki;
using namespace pkitest;

namespace {

const char* const kCertFixtures[] = {
    "rsa.der",     "multi.der",   "ec256.der",  "ec384.der", "ec521.der", "ecexplicit.der", "ecbinary.der",
    "ed25519.der", "rsapss.der",  "dsa.der",    "md5.der",   "strings.der", "odd.der",
};

// The lines of `openssl x509` for one fixture.
struct CliView {
    std::string hash, oldHash, serial, fingerprint, subject;
};

// Gets all five values from one run of the command. openssl prints them in the order of its
// options, so the getline calls below must keep the order of -subject_hash, -subject_hash_old,
// -serial, -fingerprint and -subject. The labels are then cut off to leave the form the toolkit
// returns.
CliView cliView(const std::string& path) {
    int st = -1;
    std::string out = run(std::string(kOpenssl) + " x509 -inform DER -in " + quote(path) +
                              " -noout -subject_hash -subject_hash_old -serial -fingerprint -sha256 -subject"
                              " -nameopt sep_comma_plus",
                          &st);
    EXPECT_EQ(st, 0) << path;
    std::istringstream in(out);
    CliView v;
    std::getline(in, v.hash);
    std::getline(in, v.oldHash);
    std::getline(in, v.serial);
    std::getline(in, v.fingerprint);
    std::getline(in, v.subject);
    // Keeps what follows the label: "serial=0A" becomes "0A". A line without "=" is kept whole,
    // because npos + 1 wraps to 0.
    v.serial = v.serial.substr(v.serial.find('=') + 1);
    std::string fp = v.fingerprint.substr(v.fingerprint.find('=') + 1);
    v.fingerprint.clear();
    // "AB:CD" becomes "abcd", the form of hexText. The cast is needed because tolower is undefined
    // for negative char values.
    for (char c : fp)
        if (c != ':') v.fingerprint += char(tolower(static_cast<unsigned char>(c)));
    v.subject = v.subject.substr(std::string("subject=").size());
    return v;
}

// Zero-padded to eight digits as openssl prints a name hash, so 0x1a2b gives "00001a2b"; the
// buffer holds the eight digits and the terminator.
std::string hex8(u32 v) {
    char b[9];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

}  // namespace

TEST(X509Tool, HashesFingerprintsSerialsAndNamesEqualOpensslCli) {
    for (const char* name : kCertFixtures) {
        SCOPED_TRACE(name);
        std::string path = fixturePath(name);
        X509Ptr c = der2cert(readBytes(path));
        ASSERT_TRUE(c);
        CliView v = cliView(path);
        EXPECT_EQ(hex8(nameHash(X509_get_subject_name(c.get()))), v.hash);
        EXPECT_EQ(hex8(oldNameHash(X509_get_subject_name(c.get()))), v.oldHash);
        EXPECT_EQ(serialText(X509_get0_serialNumber(c.get())), v.serial);
        std::string fp;
        ASSERT_TRUE(certFingerprint(c.get(), EVP_sha256(), fp));
        EXPECT_EQ(fp, v.fingerprint);
        EXPECT_EQ(name2str(X509_get_subject_name(c.get())), v.subject);
    }
}

TEST(X509Tool, KeyIdentifiersEqualWhatPythonReads) {
    // python3-cryptography reads every fixture but the one with the broken
    // IP address; that one has an authority key id without a key id.
    TempDir dir;
    // Prints one line per file in argument order, the subject key identifier and then the
    // authority's, with "-" for a missing one so that a line holds exactly two words for the >>
    // reads below.
    std::string script = dir.put("ids.py", std::string(R"(import sys
from cryptography import x509
for f in sys.argv[1:]:
    exts = x509.load_der_x509_certificate(open(f, "rb").read()).extensions
    try:
        s = exts.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest.hex()
    except x509.ExtensionNotFound:
        s = "-"
    try:
        a = exts.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier
        a = a.hex() if a else "-"
    except x509.ExtensionNotFound:
        a = "-"
    print(s, a)
)"));
    // This list and the command's arguments grow together in the loop, which is what pairs an
    // output line with its fixture.
    std::vector<std::string> files;
    std::string cmd = std::string(kPython) + " " + script;
    for (const char* name : kCertFixtures) {
        if (std::string(name) == "odd.der") continue;
        files.push_back(name);
        cmd += " " + quote(fixturePath(name));
    }
    int st = -1;
    std::istringstream out(run(cmd, &st));
    ASSERT_EQ(st, 0);
    size_t withIds = 0;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        std::string skid, akid;
        out >> skid >> akid;
        X509Ptr c = der2cert(fixture(name));
        ASSERT_TRUE(c);
        bytes s = getSKID(c.get()), a = getAKID(c.get());
        EXPECT_EQ(s.empty() ? "-" : hexText(s), skid);
        EXPECT_EQ(a.empty() ? "-" : hexText(a), akid);
        withIds += !s.empty();
    }
    // Guards against a pass in which both sides find no identifiers at all.
    EXPECT_GE(withIds, 10u);

    X509Ptr odd = der2cert(fixture("odd.der"));
    ASSERT_TRUE(odd);
    EXPECT_TRUE(getSKID(odd.get()).empty());
    EXPECT_TRUE(getAKID(odd.get()).empty());
}

TEST(X509Tool, HashExtensionsAreReadBackByToolkitAndPython) {
    bytes keyId = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
    X509Ptr ca = makeCert(ecKey(), {.cn = "ca.example", .extensions = [&](X509*, X509V3_CTX* ctx) {
                                        EXPECT_TRUE(addCertHashExtension(ctx, keyId, nullptr));
                                    }});
    // Differs from the CA's own key id, so the test shows that addCertHashExtension writes the id
    // it is given and does not take it from the issuer certificate. The issuer argument decides
    // which of the two identifier extensions is made.
    bytes akid = {0x11, 0x22, 0x33};
    X509Ptr leaf = makeCert(rsaKey(), {.cn = "leaf.example",
                                       .issuer = ca.get(),
                                       .issuerKey = ecKey(),
                                       .extensions = [&](X509*, X509V3_CTX* ctx) {
                                           EXPECT_TRUE(addCertHashExtension(ctx, akid, ca.get()));
                                           // An empty key id identifies nothing.
                                           Captured c = capture([&] { EXPECT_FALSE(addCertHashExtension(ctx, {}, ca.get())); });
                                           EXPECT_NE(c.err.find("addCertHashExtension: "), std::string::npos);
                                       }});
    ASSERT_TRUE(ca && leaf);
    EXPECT_EQ(getSKID(ca.get()), keyId);
    EXPECT_TRUE(getAKID(ca.get()).empty());
    EXPECT_EQ(getAKID(leaf.get()), akid);

    TempDir dir;
    std::string script = dir.put("ids.py", std::string(R"(import sys
from cryptography import x509
ca = x509.load_der_x509_certificate(open(sys.argv[1], "rb").read())
leaf = x509.load_der_x509_certificate(open(sys.argv[2], "rb").read())
aki = leaf.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier)
print(ca.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest.hex(),
      aki.value.key_identifier.hex(), aki.value.authority_cert_issuer is None,
      aki.value.authority_cert_serial_number is None, aki.critical)
)"));
    std::string out = run(std::string(kPython) + " " + script + " " + dir.put("ca.der", certDer(ca.get())) + " " +
                          dir.put("leaf.der", certDer(leaf.get())));
    // The two True values say that the authority identifier carries neither issuer name nor serial
    // number, and False that it is not critical.
    EXPECT_EQ(out, "deadbeef0102 112233 True True False\n");
}

TEST(X509Tool, ConfigurationTextExtension) {
    X509Ptr c = makeCert(ecKey(), {.extensions = [](X509*, X509V3_CTX* ctx) {
                                       EXPECT_TRUE(addCertExtension(ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:1"));
                                       Captured cap = capture([&] { EXPECT_FALSE(addCertExtension(ctx, NID_basic_constraints, "bogus")); });
                                       EXPECT_NE(cap.err.find("addCertExtension: "), std::string::npos);
                                   }});
    ASSERT_TRUE(c);
    TempDir dir;
    std::string text = run(std::string(kOpenssl) + " x509 -inform DER -noout -text -in " + dir.put("c.der", certDer(c.get())));
    // The match includes openssl's line break and indentation, so it ties "critical" and the
    // values to this extension and not to another in the listing.
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:1"), std::string::npos) << text;
}

// Each row goes through both writers into a certificate and back through both readers, with
// openssl's text as an independent check of the names. The first row sets all nine keyUsage bits.
// The second sets all eleven extended bits, 0x200000 to 0x80000000, and shows twelve purposes
// because USAGE_SGC stands for two table rows.
TEST(X509Tool, UsageExtensionsAreWrittenShownAndReadBack) {
    struct Case {
        u32 bits;
        std::vector<std::string> shown;  // in `openssl x509 -text`
    } cases[] = {
        {0x1ff,
         {"X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key Encipherment, Data "
          "Encipherment, Key Agreement, Certificate Sign, CRL Sign, Encipher Only, Decipher Only\n"}},
        {0xffe00000 | 0x5,
         {"Digital Signature, Key Encipherment\n",
          "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client "
          "Authentication, Code Signing, E-mail Protection, IPSec End System, IPSec Tunnel, IPSec User, Time "
          "Stamping, OCSP Signing, Microsoft Server Gated Crypto, Netscape Server Gated Crypto, dvcs\n"}},
        {USAGE_SGC, {"X509v3 Extended Key Usage: \n                Microsoft Server Gated Crypto, Netscape Server Gated Crypto\n"}},
        {USAGE_KEY_CERT_SIGN | USAGE_CRL_SIGN | USAGE_OCSP_SIGNING, {"Certificate Sign, CRL Sign\n", "OCSP Signing\n"}},
    };
    TempDir dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bits);
        X509Ptr c = makeCert(ecKey(), {.extensions = [&](X509* x, X509V3_CTX*) {
                                           // Null for the row with USAGE_SGC alone, which has no
                                           // bit in 0-15; likewise eku is null for 0x1ff. The
                                           // certificate then goes without that extension.
                                           X509ExtPtr ku = addCertExtensionKeyUsage(k.bits);
                                           // X509_add_ext stores a copy, so ku still owns and
                                           // frees its own object; -1 appends.
                                           if (ku) X509_add_ext(x, ku.get(), -1);
                                           X509ExtPtr eku = createCertExtensionExtKeyUsage(k.bits);
                                           if (eku) {
                                               EXPECT_FALSE(X509_EXTENSION_get_critical(eku.get()));
                                               X509_add_ext(x, eku.get(), -1);
                                           }
                                       }});
        ASSERT_TRUE(c);
        const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(c.get());
        // The readers cover separate bit ranges, so their OR must restore the whole value:
        // 0xffe00005 comes back as 0x5 from keyUsage and 0xffe00000 from the extended one.
        EXPECT_EQ(keyUsageBits(exts) | extKeyUsageBits(exts), k.bits);
        EXPECT_EQ(extKeyUsageBits(exts), k.bits & ~USAGE_KEY_USAGE_MASK);
        std::string text = run(std::string(kOpenssl) + " x509 -inform DER -noout -text -in " + dir.put("c.der", certDer(c.get())));
        for (const std::string& s : k.shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    }
    // Nothing to write: no extension.
    EXPECT_FALSE(addCertExtensionKeyUsage(0));
    EXPECT_FALSE(addCertExtensionKeyUsage(0xffff0000));
    EXPECT_FALSE(createCertExtensionExtKeyUsage(0x1fffff));
    EXPECT_EQ(keyUsageBits(nullptr), 0u);
    EXPECT_EQ(extKeyUsageBits(nullptr), 0u);
}

// A file that loads could still be PKCS#8, so loading alone does not prove the form. The tool
// therefore reads the key and writes it again in its type-specific encoding, and the two files
// must be equal byte for byte.
TEST(X509Tool, PrivateKeyDerIsTheTypeSpecificFormOpensslWrites) {
    TempDir dir;
    struct Case {
        EVP_PKEY* key;
        const char* tool;  // re-encodes its own type-specific form
    } cases[] = {{rsaKey(), "rsa -traditional"}, {ecKey(), "ec"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.tool);
        bytes der;
        ASSERT_TRUE(pkey2der(k.key, der));
        std::string in = dir.put("k.der", der);
        int st = -1;
        run(std::string(kOpenssl) + " pkey -inform DER -noout -in " + in, &st);
        EXPECT_EQ(st, 0);
        run(std::string(kOpenssl) + " " + k.tool + " -inform DER -outform DER -in " + in + " -out " + dir.file("again.der") +
                " 2>/dev/null",
            &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(readBytes(dir.file("again.der")), der);
        PkeyPtr back = der2pkey(der);
        ASSERT_TRUE(back);
        // EVP_PKEY_eq returns 0 for a different key and negative values for keys it cannot
        // compare, so only 1 counts as equal.
        EXPECT_EQ(EVP_PKEY_eq(back.get(), k.key), 1);
    }
}

TEST(X509Tool, KeysTheToolkitCannotWriteAreFailures) {
    PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(ed);
    X509Ptr ecCert = der2cert(fixture("ec256.der"));
    ASSERT_TRUE(ecCert);
    // Borrowed from ecCert, which must stay alive while this pointer is used. A certificate holds
    // only the public part of its key.
    const EVP_PKEY* ecPublic = X509_get0_pubkey(ecCert.get());
    struct Case {
        const char* what;
        const EVP_PKEY* key;
    } cases[] = {{"Ed25519", ed.get()}, {"public EC", ecPublic}, {"null", nullptr}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Filled beforehand so that the check after the call can tell that a failed pkey2der left
        // it alone.
        bytes der = {1, 2, 3};
        Captured c = capture([&] { EXPECT_FALSE(pkey2der(k.key, der)); });
        EXPECT_EQ(der, bytes({1, 2, 3}));
        EXPECT_EQ(c.err.rfind("pkey2der failed: ", 0), 0u) << c.err;
    }
    EXPECT_EQ(keyTypeOf(ed.get()), KEY_TYPE_OTHER);
    EXPECT_FALSE(hasPrivateKey(ecPublic));
    EXPECT_TRUE(hasPrivateKey(ecKey()));
    EXPECT_TRUE(hasPrivateKey(rsaKey()));
}

TEST(X509Tool, GenerateKey) {
    PkeyPtr rsa = generateKey(2048);
    ASSERT_TRUE(rsa);
    EXPECT_EQ(keyTypeOf(rsa.get()), KEY_TYPE_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), 2048);
    BIGNUM* e = nullptr;
    // With e null the call allocates the number, so the test has to free it.
    ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_TRUE(BN_is_word(e, 65537));
    BN_free(e);

    TempDir dir;
    struct Curve {
        u32 nid;
        const char* oid;
    } curves[] = {{415, "ASN1 OID: prime256v1"}, {715, "ASN1 OID: secp384r1"}, {716, "ASN1 OID: secp521r1"}};
    for (const Curve& c : curves) {
        SCOPED_TRACE(c.nid);
        PkeyPtr k = generateKey(c.nid);
        ASSERT_TRUE(k);
        EXPECT_EQ(keyTypeOf(k.get()), KEY_TYPE_EC);
        bytes der;
        ASSERT_TRUE(pkey2der(k.get(), der));
        std::string text = run(std::string(kOpenssl) + " ec -inform DER -noout -text -in " + dir.put("k.der", der) + " 2>/dev/null");
        EXPECT_NE(text.find(c.oid), std::string::npos) << text;
        // A named curve: the parameters are the OID alone.
        EXPECT_EQ(text.find("Field Type"), std::string::npos);
    }
    // 512, 6 and 0 are not above 1023, so they are taken as curve NIDs and refused; MAX_RSA_BITS +
    // 1 is 8193, an RSA size just over the limit.
    for (u32 n : {512u, 6u, 0u, MAX_RSA_BITS + 1}) {
        SCOPED_TRACE(n);
        Captured c = capture([&] { EXPECT_FALSE(generateKey(n)); });
        EXPECT_NE(c.err.find("generateKey"), std::string::npos);
    }
}

TEST(X509Tool, SameKeyAndSelfSigned) {
    X509Ptr rsa = der2cert(fixture("rsa.der"));
    X509Ptr multi = der2cert(fixture("multi.der"));  // the same RSA key
    X509Ptr ec = der2cert(fixture("ec256.der"));
    ASSERT_TRUE(rsa && multi && ec);
    // Two different certificates with one key: the comparison must look at the key, not at the
    // certificate.
    EXPECT_TRUE(sameKey(rsa.get(), multi.get()));
    EXPECT_FALSE(sameKey(rsa.get(), ec.get()));
    EXPECT_FALSE(sameKey(rsa.get(), nullptr));
    EXPECT_TRUE(isSelfSigned(rsa.get()));
    X509Ptr leaf = makeCert(ecKey(), {.cn = "leaf", .issuer = rsa.get(), .issuerKey = rsaKey()});
    EXPECT_FALSE(isSelfSigned(leaf.get()));
}

TEST(X509Tool, CheckIssued) {
    X509Ptr ca = makeCert(rsaKey(), {.cn = "Test CA", .org = "CA Org"});
    PkeyPtr otherKey = generateKey(2048);
    X509Ptr otherCa = makeCert(otherKey.get(), {.cn = "Other CA", .org = "CA Org"});
    // The same name and key type as the CA, another key.
    X509Ptr impostor = makeCert(otherKey.get(), {.cn = "Test CA", .org = "CA Org"});
    auto leaf = [&](CertSpec s, const X509* issuer, EVP_PKEY* issuerKey) {
        s.issuer = issuer;
        s.issuerKey = issuerKey;
        return makeCert(ecKey(), s);
    };
    X509Ptr good = leaf({.cn = "good"}, ca.get(), rsaKey());
    X509Ptr expired = leaf({.cn = "expired", .notBeforeOffset = -7200, .notAfterOffset = -3600}, ca.get(), rsaKey());
    X509Ptr early = leaf({.cn = "early", .notBeforeOffset = 3600, .notAfterOffset = 7200}, ca.get(), rsaKey());
    // A start in 1969 is long past, not "not valid yet".
    X509Ptr old = leaf({.cn = "old", .notBefore = "691231000000Z"}, ca.get(), rsaKey());
    // The issuer name equals the CA's, so a comparison of names passes and only the signature can
    // give it away. The foreign certificate below differs in the name already.
    X509Ptr forged = leaf({.cn = "forged"}, impostor.get(), otherKey.get());
    X509Ptr foreign = leaf({.cn = "foreign"}, otherCa.get(), otherKey.get());
    ASSERT_TRUE(good && expired && early && old && forged && foreign);

    struct Case {
        const char* what;
        const X509* cert;
        const X509* ca;
        bool ok;
        std::string text;
    } cases[] = {
        {"valid", good.get(), ca.get(), true, ""},
        {"1969 start", old.get(), ca.get(), true, ""},
        {"expired", expired.get(), ca.get(), false, "certificate expired"},
        {"not yet valid", early.get(), ca.get(), false, "certificate not valid yet"},
        {"signed by another key", forged.get(), ca.get(), false, "certificate not issued from this CA"},
        {"no CA", good.get(), nullptr, false, "certificate not issued from this CA"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The reason is compared for refusals only; what the text holds after a success is left
        // open.
        std::string text = "untouched";
        EXPECT_EQ(checkIssued(k.cert, k.ca, text), k.ok);
        if (!k.ok) {
            EXPECT_EQ(text, k.text);
        }
    }
    // Another issuer: the check's code, then both names.
    std::string text;
    EXPECT_FALSE(checkIssued(foreign.get(), ca.get(), text));
    EXPECT_EQ(text.rfind("signer not matching ", 0), 0u) << text;
    // The issuer line shows the subject of the CA that was passed in, Test CA, not Other CA, which
    // issued the certificate.
    EXPECT_NE(text.find("\n issuer: CN=Test CA,O=CA Org\n subject: CN=foreign"), std::string::npos) << text;
    // atoi gives 0 when no digits follow the prefix, so this proves that a nonzero check code was
    // printed.
    EXPECT_NE(std::atoi(text.c_str() + strlen("signer not matching ")), 0);
}

TEST(X509Tool, Asn12TimeTableIsTheSameInEveryTimeZone) {
    // 2145916800 is 1 January 2038, so "490615123456Z", year 2049, gives that plus 12:34:56 and
    // logs tm_year 149, the years since 1900. Midnight of 1 January 1970 would be 0, which is kept
    // for "unset", so it gives 1. Both offset rows mean 1577836800, 1 January 2020: 01:30 at
    // +0130, and 23:00 the evening before at -0100.
    struct Case {
        int type;
        const char* text;
        u32 want;
        const char* out;  // expected on standard output
        const char* err;  // expected on standard error
    } cases[] = {
        // UTCTime, RFC 5280 pivot.
        {V_ASN1_UTCTIME, "490615123456Z", 2145916800u + 12 * 3600 + 34 * 60 + 56, "", "tm_year overflow: 149\n"},
        {V_ASN1_UTCTIME, "500101000000Z", 1, "", ""},
        {V_ASN1_UTCTIME, "690101000000Z", 1, "", ""},
        {V_ASN1_UTCTIME, "691231235959Z", 1, "", ""},
        {V_ASN1_UTCTIME, "700101000000Z", 1, "", ""},
        {V_ASN1_UTCTIME, "700102000000Z", 86400, "", ""},
        {V_ASN1_UTCTIME, "200229120000Z", 1582977600, "", ""},
        {V_ASN1_UTCTIME, "371231235959Z", 2145916799, "", ""},
        {V_ASN1_UTCTIME, "380119031408Z", 2145916800u + 3 * 3600 + 14 * 60 + 8, "", "tm_year overflow: 138\n"},
        // Offsets.
        {V_ASN1_UTCTIME, "200101013000+0130", 1577836800, "", ""},
        {V_ASN1_UTCTIME, "191231230000-0100", 1577836800, "", ""},
        // GeneralizedTime.
        {V_ASN1_GENERALIZEDTIME, "19700101000010Z", 10, "", ""},
        {V_ASN1_GENERALIZEDTIME, "19500101000000Z", 1, "", ""},
        {V_ASN1_GENERALIZEDTIME, "20371231235959Z", 2145916799, "", ""},
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2145916800, "", "tm_year overflow: 150\n"},
        {V_ASN1_GENERALIZEDTIME, "21001231235958Z", 2145916800u + 86398, "", "tm_year overflow: 200\n"},
        // Malformed.
        {V_ASN1_UTCTIME, "20AB01000000Z", 0, "", "asn12time failed: malformed time\n"},
        {V_ASN1_UTCTIME, "201301000000Z", 0, "", "asn12time failed: malformed time\n"},
        {V_ASN1_UTCTIME, "2001010000", 0, "", "asn12time failed: malformed time\n"},
        {V_ASN1_GENERALIZEDTIME, "", 0, "", "asn12time failed: malformed time\n"},
        {V_ASN1_OCTET_STRING, "200101000000Z", 0, "unsupported time type: 4\n", ""},
    };
    const char* oldTz = getenv("TZ");
    // Copied before the first setenv, which may invalidate the string getenv returned. oldTz is
    // used later only to tell an unset variable from an empty one.
    std::string saved = oldTz ? oldTz : "";
    // The fields must be read as UTC; a conversion through local time would give other results in
    // the zones west and east of it.
    for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        setenv("TZ", tz, 1);
        tzset();
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(tz) + " " + k.text);
            Asn1StringPtr t(ASN1_STRING_type_new(k.type));
            // Stores the characters unchecked, which lets the malformed rows reach asn12time.
            ASSERT_EQ(ASN1_STRING_set(t.get(), k.text, int(strlen(k.text))), 1);
            u32 got = 0;
            // The unsupported type is reported on standard output, malformed times and clamped
            // years on standard error, so both streams are captured and compared.
            Captured c = capture([&] { got = asn12time(t.get()); });
            EXPECT_EQ(got, k.want);
            EXPECT_EQ(c.out, k.out);
            EXPECT_EQ(c.err, k.err);
        }
    }
    // TZ belongs to the whole process, so tests that run later must find it as it was, unset
    // included.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(asn12time(nullptr), 0u);
}

TEST(X509Tool, FingerprintsOfRequestsAndBlobs) {
    std::string path = fixturePath("req.der");
    std::string sum = run("sha256sum " + quote(path)).substr(0, 64);
    X509ReqPtr req = der2req(readBytes(path));
    ASSERT_TRUE(req);
    // The request is hashed after decoding, yet equals the file's sum because der2req takes only
    // encodings that encode back to the same bytes.
    EXPECT_EQ(requestFingerprint(req.get(), EVP_sha256()), sum);
    std::string text;
    ASSERT_TRUE(derFingerprint(readBytes(path), EVP_sha256(), text));
    EXPECT_EQ(text, sum);
    ASSERT_TRUE(derFingerprint(readBytes(path), digestByCode(1), text));
    EXPECT_EQ(text, run("md5sum " + quote(path)).substr(0, 32));
    Captured c = capture([&] { EXPECT_EQ(requestFingerprint(nullptr, EVP_sha256()), ""); });
    EXPECT_EQ(c.err.rfind("fingerprint failed:", 0), 0u);
    // A null digest is refused with a message of its own, distinct from the one for a null
    // request.
    c = capture([&] { EXPECT_FALSE(derFingerprint({}, nullptr, text)); });
    EXPECT_EQ(c.err.rfind("cannot create fingerprint: ", 0), 0u);
}

TEST(X509Tool, SmallHelpers) {
    EXPECT_EQ(hexText(bytes{0x00, 0xab, 0x7f, 0xff}), "00ab7fff");
    // OpenSSL returns the same constant object on each call, so comparing pointers is enough.
    EXPECT_EQ(digestByCode(1), EVP_md5());
    EXPECT_EQ(digestByCode(2), EVP_sha1());
    EXPECT_EQ(digestByCode(3), EVP_sha256());
    EXPECT_EQ(digestByCode(0), nullptr);
    EXPECT_EQ(digestByCode(4), nullptr);
    EXPECT_EQ(name2str(nullptr), "");

    // Whole bytes are printed, two digits each, so 1 gives "01" and 256 gives "0100"; zero is the
    // exception with a single digit.
    struct Serial {
        long v;
        const char* text;
    } serials[] = {{0, "0"}, {1, "01"}, {255, "FF"}, {256, "0100"}, {-5, "-05"}};
    for (const Serial& s : serials) {
        Asn1IntegerPtr i(ASN1_INTEGER_new());
        ASN1_INTEGER_set(i.get(), s.v);
        EXPECT_EQ(serialText(i.get()), s.text);
    }

    Captured c = capture([] { EXPECT_FALSE(openFileBio("/nonexistent/pkitest/file")); });
    EXPECT_EQ(c.err.rfind("BIO_new_file failed: ", 0), 0u) << c.err;
    TempDir dir;
    BioPtr b = openFileBio(dir.put("f", std::string("abc")));
    ASSERT_TRUE(b);
    char buf[4] = {};
    EXPECT_EQ(BIO_read(b.get(), buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(X509Tool, LogSslErrorsWritesOneLinePerErrorWithItsData) {
    // Drops errors left by earlier tests, which would add lines to the output.
    ERR_clear_error();
    ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "first %d", 1);
    ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    std::ostringstream out;
    logSslErrors("tag", out);
    std::string s = out.str();
    std::istringstream lines(s);
    std::string l1, l2, l3;
    std::getline(lines, l1);
    std::getline(lines, l2);
    EXPECT_FALSE(std::getline(lines, l3));
    EXPECT_EQ(l1.rfind("tag: error:", 0), 0u) << s;
    // The data follows the reason after a space. An error without data still ends in that space,
    // as the check of the second line expects.
    EXPECT_NE(l1.find(":cert already in hash table first 1"), std::string::npos) << s;
    EXPECT_EQ(l2.rfind("tag: error:", 0), 0u) << s;
    EXPECT_NE(l2.find(":too long "), std::string::npos) << s;
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(X509Tool, CardErrorText) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    // No card library is registered at this point, so the queued ASN.1 error does not count as a
    // card error; it is removed all the same.
    EXPECT_EQ(cardErrorText(), "unknown error");
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Registers one of OpenSSL's own library numbers, which lets the test raise matching errors
    // without a card.
    setCardErrorLibrary(ERR_LIB_X509);
    ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    // The older ASN.1 error is passed over and discarded. The call also consumes the match, so the
    // next one finds nothing.
    EXPECT_EQ(cardErrorText(), "cert already in hash table");
    EXPECT_EQ(cardErrorText(), "unknown error");
    // The number stays registered between calls, so it is cleared for tests that run later.
    setCardErrorLibrary(0);
}
