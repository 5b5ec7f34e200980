// Certificate parameters: validation, message form, conversions from
// certificates and requests, equality and texts.
#include "certparams.h"

#include <gtest/gtest.h>

#include "vo/testing/pki.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "x509tool.h"

using namespace pki;
using namespace pkitest;

namespace {

// The smallest record validate accepts: a common name alone with the default 2048-bit RSA key.
// Tests start from it so that a failure can only come from their own edit.
CertParams named() {
    CertParams p;
    p.commonName = "device.example";
    return p;
}

// Both helpers dereference the parse result directly, so the argument must be a well-formed
// address literal.
vo::IPAddr ip4(const char* s) { return *vo::IPAddr::parse(s); }
vo::IPAddr6 ip6(const char* s) { return *vo::IPAddr6::parse(s); }

// Reads one fixture certificate into a fresh CertParams. The conversion runs inside capture, so
// its log lines land in `log` when the caller passes one and otherwise stay out of the test
// output.
CertParams fromFixture(const char* name, Captured* log = nullptr) {
    CertParams p;
    X509Ptr c = der2cert(fixture(name));
    EXPECT_TRUE(c) << name;
    Captured l = capture([&] { p.fromCertificate(c.get()); });
    if (log) *log = l;
    return p;
}

}  // namespace

// Each case edits a valid record and states the error expected, mostly in pairs on either side of
// a limit, such as a common name of 64 symbols (passes) and of 65 (fails).
TEST(CertParams, ValidateMessagesAtTheirBoundaries) {
    using Edit = std::function<void(CertParams&)>;
    // The key rows show how size and curve interact: 1023 bits without a curve is too small, yet
    // 415 bits with curve 415 passes, because a supported curve lifts the 1024-bit minimum. Curve
    // 714 is not among those, so the same minimum applies and its text is returned. MD5 is refused
    // only together with such a curve; with 4096-bit RSA it passes.
    struct Case {
        const char* what;
        Edit edit;
        u32 code;  // 0: passes
        const char* text;
    } cases[] = {
        {"nothing named", [](CertParams& p) { p.commonName.clear(); }, vo::ERR_BAD_VALUE,
         "At least one field specifying certificate name must be set!"},
        {"only an alt name", [](CertParams& p) { p.commonName.clear(); p.altNames.push_back(AltName::dnsName("a.example")); }, 0, ""},
        {"only a serial", [](CertParams& p) { p.commonName.clear(); p.serial = "01"; }, 0, ""},
        {"only a subject serial", [](CertParams& p) { p.commonName.clear(); p.subjectSerial = "7"; }, 0, ""},
        {"1023 bits, no curve", [](CertParams& p) { p.keySize = 1023; }, vo::ERR_FAILED, "key-size must be at least 1024 bits"},
        {"1024 bits", [](CertParams& p) { p.keySize = 1024; }, 0, ""},
        {"curve 715", [](CertParams& p) { p.keySize = 0; p.curve = 715; }, 0, ""},
        {"curve 415", [](CertParams& p) { p.keySize = 415; p.curve = 415; }, 0, ""},
        {"curve 716, MD5", [](CertParams& p) { p.keySize = 0; p.curve = 716; p.digest = 4; }, vo::ERR_FAILED,
         "MD5 is not compatible with EC certificates"},
        {"another curve", [](CertParams& p) { p.keySize = 0; p.curve = 714; }, vo::ERR_FAILED, "key-size must be at least 1024 bits"},
        {"4096 bits, MD5", [](CertParams& p) { p.keySize = 4096; p.digest = 4; }, 0, ""},
        {"8192 bits", [](CertParams& p) { p.keySize = 8192; }, 0, ""},
        {"8193 bits", [](CertParams& p) { p.keySize = 8193; }, vo::ERR_FAILED, "key-size is limited to 8192 bits"},
        {"a million bits", [](CertParams& p) { p.keySize = 1000000; }, vo::ERR_FAILED, "key-size is limited to 8192 bits"},
        {"country of 1", [](CertParams& p) { p.country = "D"; }, vo::ERR_FAILED, "country length must be 2"},
        {"country of 3", [](CertParams& p) { p.country = "DEU"; }, vo::ERR_FAILED, "country length must be 2"},
        {"country of 2", [](CertParams& p) { p.country = "DE"; }, 0, ""},
        {"CN of 64", [](CertParams& p) { p.commonName = std::string(64, 'c'); }, 0, ""},
        {"CN of 65", [](CertParams& p) { p.commonName = std::string(65, 'c'); }, vo::ERR_FAILED, "common name is limited to 64 symbols"},
        {"O of 64", [](CertParams& p) { p.organization = std::string(64, 'o'); }, 0, ""},
        {"O of 65", [](CertParams& p) { p.organization = std::string(65, 'o'); }, vo::ERR_FAILED,
         "organization name is limited to 64 symbols"},
        {"OU of 32", [](CertParams& p) { p.unit = std::string(32, 'u'); }, 0, ""},
        {"OU of 33", [](CertParams& p) { p.unit = std::string(33, 'u'); }, vo::ERR_FAILED, "unit name is limited to 32 symbols"},
        {"ST of 128", [](CertParams& p) { p.state = std::string(128, 's'); }, 0, ""},
        {"ST of 129", [](CertParams& p) { p.state = std::string(129, 's'); }, vo::ERR_FAILED, "state name is limited to 128 symbols"},
        {"L of 128", [](CertParams& p) { p.locality = std::string(128, 'l'); }, 0, ""},
        {"L of 129", [](CertParams& p) { p.locality = std::string(129, 'l'); }, vo::ERR_FAILED,
         "locality name is limited to 128 symbols"},
        {"password of 3", [](CertParams& p) { p.challengePassword = "abc"; }, vo::ERR_FAILED,
         "challange-password length must be between 4 and 20"},
        {"password of 4", [](CertParams& p) { p.challengePassword = "abcd"; }, 0, ""},
        {"password of 20", [](CertParams& p) { p.challengePassword = std::string(20, 'p'); }, 0, ""},
        {"password of 21", [](CertParams& p) { p.challengePassword = std::string(21, 'p'); }, vo::ERR_FAILED,
         "challange-password length must be between 4 and 20"},
        {"e-mail of 64", [](CertParams& p) { p.altNames.push_back(AltName::emailAddress(std::string(64, 'e'))); }, 0, ""},
        {"e-mail of 65", [](CertParams& p) { p.altNames.push_back(AltName::emailAddress(std::string(65, 'e'))); }, vo::ERR_FAILED,
         "email address is limited to 64 symbols"},
        {"DNS of 253", [](CertParams& p) { p.altNames.push_back(AltName::dnsName(std::string(253, 'd'))); }, 0, ""},
        {"DNS of 254 after a good one",
         [](CertParams& p) {
             // A valid entry goes first, so the error can only appear if the check goes on past
             // the first alternative name.
             p.altNames.push_back(AltName::dnsName("ok"));
             p.altNames.push_back(AltName::dnsName(std::string(254, 'd')));
         },
         vo::ERR_FAILED, "DNS address is limited to 253 symbols"},
        // The first failure wins.
        {"two faults", [](CertParams& p) { p.country = "D"; p.unit = std::string(40, 'u'); }, vo::ERR_FAILED,
         "country length must be 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new record for each row keeps one row's edit from leaking into the next.
        CertParams p = named();
        k.edit(p);
        message r = p.validate();
        u32 code = 0;
        std::string text;
        bool err = vo::isError(r, &code, &text);
        EXPECT_EQ(err, k.code != 0);
        if (k.code) {
            EXPECT_EQ(code, k.code);
            EXPECT_EQ(text, k.text);
        } else {
            // Success is an empty message, which is stricter than merely not being an error.
            EXPECT_TRUE(r.empty());
        }
    }
}

// Fills every optional field first, so that a key absent from the output was held back by the
// flags and not by an empty value.
TEST(CertParams, SaveToWritesByFlags) {
    CertParams p = named();
    p.country = "DE";
    p.serial = "0A";
    p.altNames = {AltName::ipv4(ip4("10.1.2.3"))};
    p.fingerprint = "ab";
    p.issuer = {"CN=ca"};
    p.skid = {1};
    p.akid = {2};
    p.certificate = {3};
    p.keyAtRest = {4};
    p.nameHash = 16;
    p.oldNameHash = 13;
    p.curve = 415;

    // Keys expected whatever the flags are. The issuer belongs here only because it is not empty
    // in this record; an empty one would need bit 31.
    const u32 common[] = {vo::string_id(PKI_COUNTRY), vo::string_id(PKI_COMMON_NAME), vo::string_id(PKI_SERIAL),
                          vo::message_array_id(PKI_ALT_NAMES), vo::bool_id(PKI_HAS_ALT_NAMES), vo::u32_id(vo::OBJ_VERSION),
                          vo::u32_id(PKI_KEY_TYPE), vo::u32_id(PKI_USAGE), vo::u32_id(PKI_DAYS), vo::u32_id(PKI_DIGEST),
                          vo::string_array_id(PKI_ISSUER)};
    const u32 ids[] = {vo::raw_id(PKI_AKID), vo::raw_id(PKI_SKID), vo::string_id(PKI_FINGERPRINT)};
    const u32 blobs[] = {vo::raw_id(PKI_KEY_AT_REST), vo::raw_id(PKI_CERT)};
    const u32 record[] = {vo::u32_id(PKI_OLD_NAME_HASH), vo::u32_id(PKI_NAME_HASH), vo::u32_id(PKI_KEY_SIZE),
                          vo::u32_id(PKI_CURVE)};
    // Bit 2 selects the identifiers, bit 16 the blobs, and bit 31 all three groups. So 5 gives the
    // identifiers alone, its bit 0 adding nothing here, while 0x80000000 gives the same keys as
    // 0x80000005.
    struct Case {
        u32 flags;
        bool ids, blobs, record;
    } cases[] = {
        {0, false, false, false},          {5, true, false, false},          {0x10000, false, true, false},
        {0x10005, true, true, false},      {0x80000005, true, true, true},  {0x80000000, true, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.flags);
        message m;
        p.saveTo(m, k.flags);
        for (u32 id : common) EXPECT_TRUE(m.hasId(id)) << std::hex << id;
        // Compares presence in both directions, so a key written without its flag fails as well as
        // a missing one.
        for (u32 id : ids) EXPECT_EQ(m.hasId(id), k.ids) << std::hex << id;
        for (u32 id : blobs) EXPECT_EQ(m.hasId(id), k.blobs) << std::hex << id;
        for (u32 id : record) EXPECT_EQ(m.hasId(id), k.record) << std::hex << id;
        // The total catches keys that none of the lists names. Flags 0 give 11 keys, 5 gives 11 +
        // 3 = 14, 0x10005 gives 11 + 3 + 2 = 16, and bit 31 gives 11 + 3 + 2 + 4 = 20.
        size_t expected = std::size(common) + (k.ids ? 3 : 0) + (k.blobs ? 2 : 0) + (k.record ? 4 : 0);
        EXPECT_EQ(m.size(), expected) << m.dump();
        EXPECT_EQ(m.get<u32>(vo::OBJ_VERSION), 2u);
    }
    // Empty strings, an empty issuer and fingerprint are left out unless
    // the record asks for the issuer.
    CertParams bare;
    message m;
    bare.saveTo(m, 5);
    EXPECT_FALSE(m.hasId(vo::string_id(PKI_COMMON_NAME)));
    EXPECT_FALSE(m.hasId(vo::string_id(PKI_FINGERPRINT)));
    EXPECT_FALSE(m.hasId(vo::string_array_id(PKI_ISSUER)));
    // The fallback is true, so reading false shows that the key was really written and holds
    // false.
    EXPECT_FALSE(m.get<bool>(PKI_HAS_ALT_NAMES, true));
    // The array is written even when empty. A reader replaces its alternative names only when the
    // key is present, so leaving it out would keep old names alive on load.
    EXPECT_TRUE(m.hasId(vo::message_array_id(PKI_ALT_NAMES)));
    // The alt-name array is replaced, not appended to.
    message again;
    // Seeds the array with one entry; appending would end with two, replacing ends with the single
    // name of the record.
    again.vec<message>(PKI_ALT_NAMES).push_back(message());
    p.saveTo(again, 0);
    EXPECT_EQ(again.getVector<message>(PKI_ALT_NAMES).size(), 1u);
}

// Saves with the store flags, loads into a default record and compares. The values differ from the
// defaults (key size 0 against 2048, 30 days against 365), so a key lost on the way shows up.
TEST(CertParams, StoreRecordRoundTrip) {
    CertParams p = named();
    p.country = "SE";
    p.state = "Uppland";
    p.locality = "Uppsala";
    p.organization = "Org";
    p.unit = "Unit";
    p.serial = "0102";
    p.altNames = {AltName::ipv4(ip4("192.0.2.1")), AltName::ipv6(ip6("2001:db8::5")), AltName::dnsName("d.example"),
                  AltName::emailAddress("a@b.example")};
    p.digest = 4;
    p.usage = 0x80000005;
    p.keySize = 0;
    p.curve = 715;
    p.keyType = 3;
    p.days = 30;
    message m;
    // The store flags have to include bit 31: key size and curve are written only under it, and
    // without them the loaded record would keep 2048 and curve 0 and not be equal.
    p.saveTo(m, vo::FLAGS_STORE);
    // IPv4 travels as a network-order address in 125, IPv6 in 126.
    std::vector<message> alts = m.getVector<message>(PKI_ALT_NAMES);
    ASSERT_EQ(alts.size(), 4u);
    EXPECT_EQ(alts[0].get<vo::be32>(PKI_ALT_IPV4).s_addr, ip4("192.0.2.1").raw());
    // An IPv4 entry must not carry the IPv6 key as well, because the loader prefers the IPv6
    // address when both are there.
    EXPECT_FALSE(alts[0].has<vo::Addr6>(PKI_ALT_IPV6));
    EXPECT_EQ(alts[1].get<vo::Addr6>(PKI_ALT_IPV6), ip6("2001:db8::5").addr());
    EXPECT_EQ(alts[2].get<std::string>(PKI_ALT_TEXT), "d.example");
    EXPECT_EQ(alts[3].get<u32>(PKI_ALT_KIND), ALT_EMAIL);

    CertParams q;
    q.loadFrom(m);
    // Equality covers subject, usage, days, key size and curve only, which is why digest and key
    // type are checked separately below.
    EXPECT_TRUE(q.equals(p));
    EXPECT_EQ(q.altNames, p.altNames);
    // The 32-bit address on the wire must come back in the mapped IPv6 form the record holds
    // internally.
    EXPECT_EQ(q.altNames[0].ip, AltName::ipv4(ip4("192.0.2.1")).ip);
    EXPECT_EQ(q.digest, 4u);
    EXPECT_EQ(q.keyType, 3u);
    // The description also contains the serial, 0102 here, which equality ignores.
    EXPECT_EQ(q.describe(), p.describe());
}

// Loading is a merge: absent keys leave fields alone, except for challenge password and
// unstructured name, which are reset on each load.
TEST(CertParams, LoadFromKeepsAbsentFieldsAndEmptiesRequestAttributes) {
    CertParams p = named();
    p.country = "DE";
    p.altNames = {AltName::dnsName("keep.example")};
    p.challengePassword = "old-password";
    p.unstructuredName = "old-name";
    p.usage = 7;
    // Carries just an organization and a day count, so the other expectations below are about
    // absent keys.
    message m;
    m.insert<std::string>(PKI_ORGANIZATION, "New Org");
    m.insert<u32>(PKI_DAYS, 10);
    p.loadFrom(m);
    EXPECT_EQ(p.commonName, "device.example");
    EXPECT_EQ(p.country, "DE");
    EXPECT_EQ(p.organization, "New Org");
    EXPECT_EQ(p.altNames.size(), 1u);
    EXPECT_EQ(p.usage, 7u);
    EXPECT_EQ(p.days, 10u);
    EXPECT_EQ(p.challengePassword, "");
    EXPECT_EQ(p.unstructuredName, "");
    m.insert<std::string>(PKI_CHALLENGE_PASSWORD, "pw1234");
    m.insert<std::string>(PKI_UNSTRUCTURED_NAME, "box");
    m.vec<message>(PKI_ALT_NAMES);  // present and empty: no alt names
    // A second load from the same message, now extended: the two request attributes are taken from
    // their keys, and the empty array removes the name that survived the first load.
    p.loadFrom(m);
    EXPECT_EQ(p.challengePassword, "pw1234");
    EXPECT_EQ(p.unstructuredName, "box");
    EXPECT_TRUE(p.altNames.empty());
}

TEST(CertParams, AltNameEntriesFromMessages) {
    // Builds a message from a list of setters, so a row contains exactly the keys it names and can
    // leave out the kind or add a key that should be ignored.
    auto entry = [](std::initializer_list<std::function<void(message&)>> fs) {
        message m;
        for (auto& f : fs) f(m);
        return m;
    };
    auto kind = [](u32 k) { return [k](message& m) { m.insert<u32>(PKI_ALT_KIND, k); }; };
    auto text = [](const char* t) { return [t](message& m) { m.insert<std::string>(PKI_ALT_TEXT, t); }; };
    // The raw address is already in network order and is wrapped without swapping bytes.
    auto v4 = [](const char* a) { return [a](message& m) { m.insert<vo::be32>(PKI_ALT_IPV4, vo::be32{ip4(a).raw()}); }; };
    auto v6 = [](const char* a) { return [a](message& m) { m.insert<vo::Addr6>(PKI_ALT_IPV6, ip6(a).addr()); }; };
    struct Case {
        const char* what;
        message m;
        AltName want;
    } cases[] = {
        {"IPv4", entry({kind(1), v4("10.0.0.9")}), AltName::ipv4(ip4("10.0.0.9"))},
        {"IPv6 first", entry({kind(1), v4("10.0.0.9"), v6("fe80::1")}), AltName::ipv6(ip6("fe80::1"))},
        {"IP without address", entry({kind(1), text("ignored")}), AltName{}},
        {"IP 0.0.0.0", entry({kind(1), v4("0.0.0.0")}), AltName{}},
        {"DNS", entry({kind(2), text("h.example"), v4("10.0.0.1")}), AltName::dnsName("h.example")},
        {"e-mail", entry({kind(3), text("x@y")}), AltName::emailAddress("x@y")},
        {"unknown kind", entry({kind(9), text("x")}), AltName{9, "", "", {}}},
        {"no kind", entry({text("x")}), AltName{}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Starts from a default entry, so in the row without a kind the text has no member to go
        // to and the result stays empty.
        AltName a;
        a.loadFrom(k.m);
        EXPECT_EQ(a, k.want);
    }
    // An entry with all members empty writes an empty message.
    EXPECT_TRUE(AltName{}.toMessage().empty());
    // The kind alone is not enough to write anything: a DNS entry with an empty name yields no
    // keys, not even the kind.
    EXPECT_TRUE(AltName::dnsName("").toMessage().empty());
    // The kind stays when 127 is absent.
    AltName dns = AltName::dnsName("a");
    // With the kind still DNS from before, the new text is stored as the DNS name.
    dns.loadFrom(entry({text("b")}));
    EXPECT_EQ(dns, AltName::dnsName("b"));
}

// Checks that the request defaults are applied again on each load, not only at construction.
TEST(CertParams, RequestParamsDefaults) {
    RequestParams r;
    EXPECT_EQ(r.requestFile, "certificate-request.pem");
    EXPECT_EQ(r.keyFile, "certificate-request_key.pem");
    message m;
    m.insert<std::string>(PKI_REQUEST_FILE, "x.pem");
    m.insert<std::string>(PKI_KEY_PASSPHRASE, "secret");
    // Loading through a base reference fails here if the override is no longer virtual, since the
    // base version does not read the file names or the passphrase.
    CertParams& base = r;
    base.loadFrom(m);  // dispatches to RequestParams
    // The message has no digest, so the field is still 0 after the base load and is then replaced
    // by 672.
    EXPECT_EQ(r.digest, DEFAULT_DIGEST);
    EXPECT_EQ(r.requestFile, "x.pem");
    EXPECT_EQ(r.keyFile, "certificate-request_key.pem");
    EXPECT_EQ(r.keyPassphrase, "secret");
    message md5;
    md5.insert<u32>(PKI_DIGEST, 4);
    // The same object is loaded again from a message with a digest only. The explicit 4 is kept,
    // while file name and passphrase from the earlier load do not survive.
    r.loadFrom(md5);
    EXPECT_EQ(r.digest, 4u);
    EXPECT_EQ(r.requestFile, "certificate-request.pem");
    EXPECT_EQ(r.keyPassphrase, "");
    // The plain record keeps 0 as "default"; only the request variant turns it into a concrete
    // digest.
    CertParams plain;
    plain.loadFrom(message());
    EXPECT_EQ(plain.digest, 0u);
}

// Checks every group of fields against one certificate that carries them all, including the log
// output.
TEST(CertParams, FromCertificateReadsEverything) {
    Captured log;
    CertParams p = fromFixture("rsa.der", &log);
    // A second, independent parse of the same file supplies the reference values for hashes, start
    // time and key identifier.
    X509Ptr c = der2cert(fixture("rsa.der"));
    EXPECT_EQ(p.componentCount, 7);
    EXPECT_EQ(p.commonName, "rsa.example");
    EXPECT_EQ(p.country, "DE");
    EXPECT_EQ(p.state, "Bavaria");
    EXPECT_EQ(p.locality, "Munich");
    EXPECT_EQ(p.organization, "Example Org");
    EXPECT_EQ(p.unit, "Unit");
    EXPECT_EQ(p.subjectSerial, "1234");
    ASSERT_EQ(p.altNames.size(), 4u);
    EXPECT_EQ(p.altNames[0], AltName::dnsName("rsa.example"));
    EXPECT_EQ(p.altNames[1], AltName::emailAddress("admin@example.org"));
    EXPECT_EQ(p.altNames[2], AltName::ipv4(ip4("10.0.0.1")));
    EXPECT_EQ(p.altNames[3], AltName::ipv6(ip6("2001:db8::1")));
    EXPECT_EQ(p.nameHash, nameHash(X509_get_subject_name(c.get())));
    EXPECT_EQ(p.oldNameHash, oldNameHash(X509_get_subject_name(c.get())));
    EXPECT_EQ(p.notBefore, asn12time(X509_get0_notBefore(c.get())));
    // The fixture is valid for 100 years, beyond what a 32-bit time holds.
    EXPECT_EQ(p.notAfter, 2145916800u + (p.notBefore % 86400));
    // The day count follows from the capped end time, so it is far below the certificate's nominal
    // 100 years; the division drops a partial day.
    EXPECT_EQ(p.days, (p.notAfter - p.notBefore) / 86400);
    EXPECT_EQ(p.digest, 672u);
    EXPECT_EQ(p.usage, USAGE_DIGITAL_SIGNATURE | USAGE_KEY_ENCIPHERMENT | USAGE_SERVER_AUTH | USAGE_CLIENT_AUTH);
    EXPECT_EQ(p.skid, getSKID(c.get()));
    // The certificate names itself as issuer, so authority and subject key identifiers are the
    // same.
    EXPECT_EQ(p.akid, p.skid);
    EXPECT_EQ(p.keyType, 1u);
    EXPECT_EQ(p.keySize, 2048u);
    // This is the certificate's own serial number; the serialNumber attribute of its subject,
    // 1234, is kept apart in subjectSerial.
    EXPECT_EQ(p.serial, "0A1B2C3D4E5F");
    // The text contains no slash, so the issuer list has a single element.
    EXPECT_EQ(p.issuer, std::vector<std::string>({"C=DE,ST=Bavaria,L=Munich,O=Example Org,OU=Unit,CN=rsa.example,serialNumber=1234"}));
    EXPECT_EQ(p.comment, "fixture comment");
    EXPECT_EQ(log.out, "");
    // tm_year counts from 1900, so 226 means the year 2126.
    EXPECT_EQ(log.err, "tm_year overflow: 226\n");
    // Rows follow the name-field table, with the common name first, whereas the issuer text above
    // keeps the order of the certificate.
    EXPECT_EQ(p.subjectText(false, ','), "CN=rsa.example,C=DE,ST=Bavaria,L=Munich,O=Example Org,OU=Unit,SN=1234");
    // Usage is printed in hexadecimal: c0000005 is the combination of the four bits checked above.
    EXPECT_EQ(p.describe(),
              "0A1B2C3D4E5F:rsa.example:DE:Example Org:Unit:Bavaria:Munich:DNS:rsa.example:email:admin@example.org:"
              "IP:10.0.0.1:IP:2001:db8::1 key-size:2048 key-curve:0 usage:c0000005 valid:" +
                  std::to_string(p.days));
}

// Runs the conversion over other key types, digests, curves and string types, comparing both the
// fields and the exact log text.
TEST(CertParams, FromCertificateOverTheFixtures) {
    // The 2048 in the EC rows is the untouched default, not a measured size: only the curve is
    // read for such keys. Curve 0 marks a binary-field or unnamed curve. Digest 0 appears for
    // Ed25519 and RSA-PSS, whose algorithm identifiers name no digest.
    struct Case {
        const char* file;
        u32 keyType, keySize, curve, digest;
        const char* out;   // standard output
        const char* err;   // standard error, before the end-of-validity line
        u8 components;
    } cases[] = {
        {"ec256.der", 3, 2048, 415, 672, "-> EC named curve: 415\n", "", 2},
        {"ec384.der", 3, 2048, 715, 672, "-> EC named curve: 715\n", "", 2},
        {"ec521.der", 3, 2048, 716, 672, "-> EC named curve: 716\n", "", 2},
        {"ecbinary.der", 3, 2048, 0, 672, "-> EC named curve: 727\n-> not a ECP curve <-\n", "", 1},
        {"ecexplicit.der", 3, 2048, 0, 672, "-> unnamed EC curve <-\n", "", 1},
        {"ed25519.der", 0, 256, 0, 0, "", "", 1},
        {"rsapss.der", 0, 2048, 0, 0, "", "", 1},
        {"dsa.der", 2, 2048, 0, 672, "", "", 2},
        {"md5.der", 1, 2048, 0, 4, "", "", 1},
        {"multi.der", 1, 2048, 0, 672, "", "", 4},
        {"strings.der", 3, 2048, 415, 672, "-> EC named curve: 415\n",
         // In the order of the name-field table: CN, ST, L, O.
         "ASN1_STRING contains non ASCII caracters\n"
         "warn: invalid string type: 18 for NID: 16\n"
         "warn: legacy string type: 28 for NID: 15\n"
         "warn: legacy string type: 20 for NID: 17\n",
         5},
        {"odd.der", 3, 2048, 415, 672, "-> EC named curve: 415\n", "invalid IP address\nunsupported alt name type: 6\n", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        Captured log;
        CertParams p = fromFixture(k.file, &log);
        EXPECT_EQ(p.keyType, k.keyType);
        EXPECT_EQ(p.keySize, k.keySize);
        EXPECT_EQ(p.curve, k.curve);
        EXPECT_EQ(p.digest, k.digest);
        EXPECT_EQ(log.out, k.out);
        // Every fixture is valid beyond 2037 (made by openssl: 2126, by
        // Python: 2120).
        bool python = std::string(k.file) == "strings.der" || std::string(k.file) == "odd.der";
        // The overflow line is expected last, so validity has to be read after the names and
        // alternative names that produce the other warnings. 220 stands for the year 2120.
        EXPECT_EQ(log.err, std::string(k.err) + (python ? "tm_year overflow: 220\n" : "tm_year overflow: 226\n"));
        EXPECT_EQ(p.componentCount, k.components);
    }
    // Names in other string types: read when 7-bit, skipped otherwise.
    CertParams s = fromFixture("strings.der");
    EXPECT_EQ(s.organization, "T61 Org");
    EXPECT_EQ(s.unit, "BMP Unit");
    EXPECT_EQ(s.locality, "Univ City");
    EXPECT_EQ(s.state, "12345");
    EXPECT_EQ(s.country, "GB");
    // The common name holds a non-ASCII character and is left empty rather than converted. It is
    // not counted either: the table expects 5 components, which are the five fields read above.
    EXPECT_EQ(s.commonName, "");
    // A multi-valued attribute: both values are found.
    CertParams m = fromFixture("multi.der");
    EXPECT_EQ(m.unit, "Team A");
    EXPECT_EQ(m.commonName, "multi.example");
    // The plus sign shows that unit and common name share one multi-valued component; the field
    // reader still finds them separately.
    EXPECT_EQ(m.issuer, std::vector<std::string>({"C=US,O=Multi Org,OU=Team A+CN=multi.example"}));
    // Only the well-formed alt name of the odd one is kept.
    CertParams o = fromFixture("odd.der");
    // The malformed address and the unsupported type are logged and skipped without giving up the
    // rest of the list.
    EXPECT_EQ(o.altNames, std::vector<AltName>({AltName::dnsName("ok.example")}));
    // Without the extensions both key identifiers stay empty.
    EXPECT_TRUE(o.akid.empty());
    EXPECT_TRUE(o.skid.empty());
}

TEST(CertParams, IssuerTextIsCutAtSlashes) {
    PkeyPtr key = generateKey(CURVE_P256);
    // Puts a slash inside one value and at the start of another, to show that the split does not
    // respect attribute borders.
    X509Ptr ca = makeCert(key.get(), {.cn = "a/b", .org = "/lead"});
    CertParams p;
    capture([&] { p.fromCertificate(ca.get()); });
    // The full text is CN=a/b,O=/lead. Cutting at its two slashes gives three pieces, the middle
    // one holding the end of the first value and the start of the next attribute.
    EXPECT_EQ(p.issuer, std::vector<std::string>({"CN=a", "b,O=", "lead"}));
}

TEST(CertParams, FromRequest) {
    X509ReqPtr req = der2req(fixture("req.der"));
    ASSERT_TRUE(req);
    CertParams p;
    // Set beforehand to show that a request without this attribute leaves the field alone, unlike
    // loading from a message, which empties it.
    p.challengePassword = "stays";
    Captured log = capture([&] { p.fromRequest(req.get()); });
    EXPECT_EQ(p.commonName, "req.example");
    EXPECT_EQ(p.country, "FI");
    EXPECT_EQ(p.organization, "Req Org");
    EXPECT_EQ(p.altNames, std::vector<AltName>({AltName::dnsName("req.example"), AltName::ipv4(ip4("192.0.2.7"))}));
    EXPECT_EQ(p.usage, USAGE_DIGITAL_SIGNATURE | USAGE_KEY_AGREEMENT | USAGE_IPSEC_END_SYSTEM | USAGE_OCSP_SIGNING);
    EXPECT_EQ(p.keyType, 1u);
    EXPECT_EQ(p.keySize, 2048u);
    EXPECT_EQ(p.challengePassword, "stays");
    EXPECT_EQ(log.err, "");

    // This request does carry the two PKCS#9 attributes, and its EC key also exercises the curve
    // reading.
    X509ReqPtr attrs = der2req(fixture("reqattrs.der"));
    ASSERT_TRUE(attrs);
    CertParams a;
    log = capture([&] { a.fromRequest(attrs.get()); });
    EXPECT_EQ(a.commonName, "attrs.example");
    EXPECT_EQ(a.challengePassword, "s3cret-pw");
    EXPECT_EQ(a.unstructuredName, "device-42");
    EXPECT_EQ(a.keyType, 3u);
    EXPECT_EQ(a.curve, 415u);
    EXPECT_EQ(log.out, "-> EC named curve: 415\n");
}

// Writing and reading are not symmetric: the serial goes out as the serialNumber attribute and
// comes back in subjectSerial.
TEST(CertParams, ToNameAndBack) {
    CertParams p;
    p.country = "DE";
    p.state = "Hesse";
    p.locality = "Kassel";
    p.organization = "Org";
    p.unit = "Unit";
    p.commonName = "cn.example";
    p.serial = "0A0B";
    X509NamePtr n(X509_NAME_new());
    ASSERT_TRUE(p.toName(n.get()));
    // The order is the one in which toName adds the attributes, not that of the name-field table.
    EXPECT_EQ(name2str(n.get()), "C=DE,ST=Hesse,L=Kassel,O=Org,OU=Unit,CN=cn.example,serialNumber=0A0B");
    CertParams q;
    capture([&] { q.fromName(n.get()); });
    EXPECT_EQ(q.componentCount, 7);
    EXPECT_TRUE(q.sameSubject(p));
    // Checked on its own because sameSubject compares neither of the two serial fields.
    EXPECT_EQ(q.subjectSerial, "0A0B");
    // Nothing set: an empty name; a country of three letters is refused.
    CertParams empty;
    X509NamePtr e(X509_NAME_new());
    EXPECT_TRUE(empty.toName(e.get()));
    EXPECT_EQ(X509_NAME_entry_count(e.get()), 0);
    CertParams bad;
    bad.country = "DEU";
    X509NamePtr b(X509_NAME_new());
    // toName does no validation of its own beforehand here; the failure is OpenSSL's, whose size
    // limit for a country name is two characters.
    EXPECT_FALSE(bad.toName(b.get()));
    // The refused entry leaves an error in OpenSSL's per-thread queue, which would otherwise still
    // be there for later tests.
    ERR_clear_error();
}

TEST(CertParams, SubjectTexts) {
    CertParams p;
    p.commonName = "only";
    EXPECT_EQ(p.subjectText(true, ','), "");  // never came from a name
    // Assigning fields directly does not change the count, so it is set by hand to imitate a name
    // that was read.
    p.componentCount = 1;
    EXPECT_EQ(p.subjectText(true, ','), "only");
    // Without `single` every row is printed, even the empty ones, so the text has a fixed number
    // of parts.
    EXPECT_EQ(p.subjectText(false, '/'), "CN=only/C=/ST=/L=/O=/OU=/SN=");
    p.commonName.clear();
    p.locality = "town";
    // The lone value is found in whichever field holds it, not just in the common name.
    EXPECT_EQ(p.subjectText(true, ','), "town");
    p.componentCount = 2;
    // With two components `single` no longer has an effect and the full form is returned.
    EXPECT_EQ(p.subjectText(true, ','), "CN=,C=,ST=,L=town,O=,OU=,SN=");

    EXPECT_EQ(altNameText(AltName::ipv4(ip4("1.2.3.4")), false), "IP:1.2.3.4");
    EXPECT_EQ(altNameText(AltName::ipv6(ip6("2001:db8::7")), true), "2001:db8::7");
    EXPECT_EQ(altNameText(AltName::dnsName("h"), false), "DNS:h");
    EXPECT_EQ(altNameText(AltName::emailAddress("e@x"), false), "email:e@x");
    EXPECT_EQ(altNameText(AltName::emailAddress("e@x"), true), "e@x");
    EXPECT_EQ(altNameText(AltName{}, false), "");

    CertParams d;
    d.curve = 715;
    d.keySize = 0;
    d.usage = 0xc000006d;
    d.days = 7;
    d.commonName = "c";
    // Empty subject fields still leave their colons, one before the common name for the serial and
    // five after it. The curve is printed in hexadecimal, 715 being 2cb, while key size and days
    // are decimal.
    EXPECT_EQ(d.describe(), ":c::::: key-size:0 key-curve:2cb usage:c000006d valid:7");
}

TEST(CertParams, SameSubjectAndEquals) {
    CertParams base = named();
    // Two names of different kinds, so that swapping them or dropping one gives a list that
    // differs.
    base.altNames = {AltName::dnsName("a"), AltName::ipv4(ip4("10.0.0.1"))};
    base.country = "DE";
    using Edit = std::function<void(CertParams&)>;
    // Each row changes one field. Serials, comment and digest count in neither comparison; usage,
    // days, key size and curve count only in equals. A change to the subject fails both, since
    // equals includes sameSubject.
    struct Case {
        const char* what;
        Edit edit;
        bool sameSubject, equals;
    } cases[] = {
        {"identical", [](CertParams&) {}, true, true},
        {"common name", [](CertParams& p) { p.commonName = "x"; }, false, false},
        {"alt name order", [](CertParams& p) { std::swap(p.altNames[0], p.altNames[1]); }, false, false},
        {"alt name count", [](CertParams& p) { p.altNames.pop_back(); }, false, false},
        {"alt address", [](CertParams& p) { p.altNames[1] = AltName::ipv4(ip4("10.0.0.2")); }, false, false},
        {"country", [](CertParams& p) { p.country = "FR"; }, false, false},
        {"organization", [](CertParams& p) { p.organization = "o"; }, false, false},
        {"unit", [](CertParams& p) { p.unit = "u"; }, false, false},
        {"state", [](CertParams& p) { p.state = "s"; }, false, false},
        {"locality", [](CertParams& p) { p.locality = "l"; }, false, false},
        {"serial", [](CertParams& p) { p.serial = "01"; }, true, true},
        {"subject serial", [](CertParams& p) { p.subjectSerial = "5"; }, true, true},
        {"comment", [](CertParams& p) { p.comment = "c"; }, true, true},
        {"digest", [](CertParams& p) { p.digest = 4; }, true, true},
        {"usage", [](CertParams& p) { p.usage = 1; }, true, false},
        {"days", [](CertParams& p) { p.days = 1; }, true, false},
        {"key size", [](CertParams& p) { p.keySize = 4096; }, true, false},
        {"curve", [](CertParams& p) { p.curve = 415; }, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CertParams other = base;
        k.edit(other);
        EXPECT_EQ(base.sameSubject(other), k.sameSubject);
        // The negated forms are checked with each row so that they cannot drift from the
        // comparisons they invert.
        EXPECT_EQ(base.notSameSubject(other), !k.sameSubject);
        EXPECT_EQ(base.equals(other), k.equals);
        EXPECT_EQ(base.notEquals(other), !k.equals);
    }
}

// Changes nested data of a copy and looks at the original, which would change too if a string or
// blob were shared.
TEST(CertParams, CopiesAreDeep) {
    CertParams a = named();
    a.componentCount = 3;
    a.altNames = {AltName::dnsName("x")};
    a.certificate = {1, 2};
    CertParams b = a;
    b.altNames[0].dns = "y";
    b.certificate[0] = 9;
    EXPECT_EQ(a.altNames[0].dns, "x");
    EXPECT_EQ(a.certificate[0], 1);
    // The count must travel with the copy, because subjectText returns an empty text when it is 0.
    EXPECT_EQ(b.componentCount, 3);
}
