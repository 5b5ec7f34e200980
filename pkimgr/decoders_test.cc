// Every decoder takes the whole blob or nothing: one table of corruptions
// of real certificates, requests and keys, refused by each decoder.
#include <gtest/gtest.h>

#include <functional>

#include "keyatrest.h"
#include "vo/testing/pki.h"
#include "x509tool.h"

using namespace pki;
using namespace pkitest;

namespace {

struct Mutation {
    std::string what;
    bytes blob;
};

// Every prefix, a length byte off by one either way, another outer tag,
// one trailing byte, and nothing at all.
std::vector<Mutation> corruptions(const bytes& good) {
    std::vector<Mutation> m;
    for (size_t n = 0; n < good.size(); n++) m.push_back({"prefix " + std::to_string(n), bytes(good.begin(), good.begin() + long(n))});
    // The last byte of the outer length (30 81 LL or 30 82 LL LL).
    size_t lenAt = good[1] & 0x80 ? 1 + (good[1] & 0x7f) : 1;
    for (int delta : {+1, -1}) {
        bytes b = good;
        b[lenAt] = u8(b[lenAt] + delta);
        m.push_back({"length byte " + std::to_string(delta), b});
    }
    bytes tag = good;
    tag[0] = 0x31;
    m.push_back({"outer tag SET", tag});
    tag[0] = 0xa0;
    m.push_back({"outer tag [0]", tag});
    bytes trailing = good;
    trailing.push_back(0);
    m.push_back({"one trailing byte", trailing});
    trailing = good;
    trailing.insert(trailing.end(), good.begin(), good.end());
    m.push_back({"twice", trailing});
    return m;
}

bytes pkcs8Of(const EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* p = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    bytes b(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return b;
}

bytes keyDer(const EVP_PKEY* key) {
    bytes b;
    EXPECT_TRUE(pkey2der(key, b));
    return b;
}

// Protected the way a store record holds it, corrupt or not.
bytes protect(const bytes& der, u32 id) {
    KeyAtRestKey k{};
    EXPECT_TRUE(keyAtRestKey(deviceSeed(), currentKeyPassphrase(), id, k));
    bytes out;
    EXPECT_TRUE(rc4Transform(k, der.data(), der.size(), out));
    return out;
}

struct Decoder {
    const char* name;
    std::function<bool(const bytes&)> decodes;
};

void expectAllRefused(const bytes& good, const Decoder& d, const std::vector<Mutation>& extra = {}) {
    SCOPED_TRACE(d.name);
    bool ok = false;
    capture([&] { ok = d.decodes(good); });
    ASSERT_TRUE(ok) << "the unchanged blob must decode";
    std::vector<Mutation> all = corruptions(good);
    all.insert(all.end(), extra.begin(), extra.end());
    size_t refused = 0;
    capture([&] {
        for (const Mutation& m : all) {
            bool accepted = d.decodes(m.blob);
            EXPECT_FALSE(accepted) << m.what;
            refused += !accepted;
        }
    });
    EXPECT_EQ(refused, all.size());
}

}  // namespace

TEST(Decoders, CorruptCertificatesAndRequestsAreRefused) {
    Decoder cert{"der2cert", [](const bytes& b) { return der2cert(b) != nullptr; }};
    Decoder req{"der2req", [](const bytes& b) { return der2req(b) != nullptr; }};
    expectAllRefused(fixture("rsa.der"), cert, {{"a request", fixture("req.der")}, {"a key", keyDer(ecKey())}});
    // BER that OpenSSL reads, but not DER: padding bits set in the
    // signature's BIT STRING (its unused-bits count is the first content
    // byte after the 4-byte header, followed by the 256 bytes of an RSA-2048 signature).
    bytes ber = fixture("rsa.der");
    ASSERT_EQ(ber[ber.size() - 257], 0x00);
    ber[ber.size() - 257] = 0x03;
    ber.back() |= 0x07;
    const unsigned char* p = ber.data();
    X509Ptr lenient(d2i_X509(nullptr, &p, long(ber.size())));
    ASSERT_TRUE(lenient) << "OpenSSL itself reads it";
    expectAllRefused(fixture("ec256.der"), cert, {{"BER padding bits", ber}});
    expectAllRefused(fixture("req.der"), req, {{"a certificate", fixture("rsa.der")}});
}

TEST(Decoders, CorruptKeysAndPkcs8AreRefused) {
    setKeyProtection(0x1234, "pass", "old");
    Decoder pkey{"der2pkey", [](const bytes& b) { return der2pkey(b) != nullptr; }};
    auto atRest = [](u32 type) {
        return Decoder{"decryptKeyAtRest", [type](const bytes& b) {
                           return decryptKeyAtRest("pass", 5, protect(b, 5), type) != nullptr;
                       }};
    };
    for (EVP_PKEY* key : {rsaKey(), ecKey()}) {
        SCOPED_TRACE(EVP_PKEY_get0_type_name(key));
        std::vector<Mutation> extra = {{"PKCS#8", pkcs8Of(key)}, {"a certificate", fixture("rsa.der")}};
        expectAllRefused(keyDer(key), pkey, extra);
        expectAllRefused(keyDer(key), atRest(keyTypeOf(key)), extra);
        // The decoders of one type refuse the other's key.
        EXPECT_FALSE(decodePrivateKey(keyDer(key).data(), keyDer(key).size(), keyTypeOf(key) == 1 ? 3 : 1));
    }
    // A public key where a private one is asked, and the reverse.
    X509Ptr c = der2cert(fixture("ec256.der"));
    unsigned char* p = nullptr;
    int n = i2d_PUBKEY(X509_get0_pubkey(c.get()), &p);
    bytes spki(p, p + n);
    OPENSSL_free(p);
    EXPECT_FALSE(decodePrivateKey(spki.data(), spki.size(), KEY_TYPE_EC));
    EXPECT_TRUE(decodeEcPublicKey(spki.data(), spki.size()));
    bytes ecDer = keyDer(ecKey());
    EXPECT_FALSE(decodeEcPublicKey(ecDer.data(), ecDer.size()));
    spki.push_back(0);
    EXPECT_FALSE(decodeEcPublicKey(spki.data(), spki.size()));
    ERR_clear_error();
    setKeyProtection(0, "", "");
}

TEST(Decoders, FailuresAreLoggedWithTheirTags) {
    bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00, 0xff};
    Captured c = capture([&] {
        EXPECT_FALSE(der2cert(junk));
        EXPECT_FALSE(der2req(junk));
        EXPECT_FALSE(der2pkey(junk));
    });
    EXPECT_NE(c.err.find("der2cert failed:error:"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("der2req failed:error:"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("der2pkey rsa: "), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("der2pkey ec: "), std::string::npos) << c.err;
    // One trailing byte: the reason names it.
    bytes cert = fixture("rsa.der");
    cert.push_back(0);
    c = capture([&] { EXPECT_FALSE(der2cert(cert)); });
    EXPECT_NE(c.err.find("der2cert failed:error:") , std::string::npos);
    EXPECT_NE(c.err.find("too long"), std::string::npos) << c.err;
    bytes out;
    c = capture([&] {
        EXPECT_FALSE(cert2der(nullptr, out));
        EXPECT_FALSE(req2der(nullptr, out));
    });
    EXPECT_NE(c.err.find("cert2der failed: "), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("req2der failed: "), std::string::npos) << c.err;
    EXPECT_EQ(ERR_peek_error(), 0u);
}
