// Key protection at rest: the key derivation and RC4 vectors, round trips of
// every key type, refusals, and an independent Python reference that reads
// what the toolkit writes.
#include "keyatrest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vo/testing/pki.h"
#include "pkimgr_keyconst.h"
#include "x509tool.h"

using namespace pki;
using namespace pkitest;

namespace {

// The two passphrases must differ, because the refusal test uses the legacy one as the wrong one.
const char kCurrent[] = "current-pass";
const char kLegacy[] = "legacy-pass";
constexpr u32 kSeed = 0xc0ffee11;

// The settings are process-wide, so each test starts from the same seed and passphrases and the
// teardown clears them for whatever test runs next.
class KeyAtRest : public ::testing::Test {
protected:
    void SetUp() override { setKeyProtection(kSeed, kCurrent, kLegacy); }
    void TearDown() override { setKeyProtection(0, "", ""); }
};

// DSA keys need domain parameters first: one context generates 1024-bit parameters, a second makes
// the key from them. Each raw pointer goes into a PkeyPtr as soon as it is filled, and null comes
// back when a step fails.
PkeyPtr makeDsaKey() {
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* params = nullptr;
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) != 1 ||
        EVP_PKEY_paramgen(pctx.get(), &params) != 1)
        return nullptr;
    PkeyPtr p(params);
    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
    EVP_PKEY* k = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_generate(kctx.get(), &k) != 1) return nullptr;
    return PkeyPtr(k);
}

PkeyPtr ecPublicOnly() {
    X509Ptr c = der2cert(fixture("ec256.der"));
    // X509_get0_pubkey lends a key owned by the certificate, which is freed on return, so the
    // caller gets a duplicate. A certificate carries no private part, which makes this the
    // public-only case.
    return c ? PkeyPtr(EVP_PKEY_dup(X509_get0_pubkey(c.get()))) : nullptr;
}

// The DER the protected blob must hold.
bytes restDer(const EVP_PKEY* key) {
    unsigned char* p = nullptr;
    // Chooses the encoding by the presence of a private part, apart from the toolkit's own
    // function of the same name, so the tests compare two separate encoders' choices.
    int n = hasPrivateKey(key) ? i2d_PrivateKey(key, &p) : i2d_PUBKEY(key, &p);
    // A failed encoding leaves n at 0 or below; the range is then empty and callers see an empty
    // result.
    bytes b(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return b;
}

}  // namespace

TEST_F(KeyAtRest, KeyDerivationAndRc4Vectors) {
    KeyAtRestKey k{};
    // The expected digest pins the order of the parts, the NUL and the byte order of seed and id:
    // a change to one of them fails here before it can make stored keys unreadable.
    ASSERT_TRUE(keyAtRestKey(0x01020304, "pass", 7, k));
    EXPECT_EQ(hexText(k.data(), k.size()), "fa782295770d5a8137e0507ae01979e3cdca3df6");

    // All 20 key bytes count (RC4's default key length is 16).
    KeyAtRestKey key{};
    // The key is the bytes 01 to 14 hex. Encrypting zeros returns the keystream itself, so the
    // expected value can be compared with any RC4 implementation.
    for (size_t i = 0; i < key.size(); i++) key[i] = u8(i + 1);
    bytes zeros(16, 0), out;
    ASSERT_TRUE(rc4Transform(key, zeros.data(), zeros.size(), out));
    EXPECT_EQ(hexText(out), "f644d3aa1f242c35f51b71d4faf55383");
    EXPECT_NE(hexText(out), "9ac7cc9a609d1ef7b2932899cde41b97");  // the key cut to 16 bytes
    bytes back;
    ASSERT_TRUE(rc4Transform(key, out.data(), out.size(), back));
    EXPECT_EQ(back, zeros);
}

TEST_F(KeyAtRest, EveryKeyTypeRoundTripsWithTheLengthOfItsDer) {
    PkeyPtr dsa = makeDsaKey();
    PkeyPtr pub = ecPublicOnly();
    ASSERT_TRUE(dsa && pub);
    // The cases hold bare pointers; dsa and pub own their keys and must outlive the loop.
    struct Case {
        const char* what;
        EVP_PKEY* key;
        u32 type;
    } cases[] = {
        {"RSA", rsaKey(), KEY_TYPE_RSA},
        {"EC", ecKey(), KEY_TYPE_EC},
        {"DSA", dsa.get(), KEY_TYPE_DSA},
        {"EC public only", pub.get(), KEY_TYPE_EC},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        bytes blob;
        ASSERT_TRUE(encryptKeyAtRest(7, k.key, blob));
        bytes der = restDer(k.key);
        ASSERT_FALSE(der.empty());
        // The blob has no header or padding, so its size equals that of the DER.
        EXPECT_EQ(blob.size(), der.size());
        EXPECT_NE(blob, der);
        PkeyPtr back = decryptKeyAtRest(kCurrent, 7, blob, k.type);
        ASSERT_TRUE(back);
        EXPECT_EQ(keyTypeOf(back.get()), k.type);
        EXPECT_EQ(EVP_PKEY_eq(back.get(), k.key), 1);
        // Equality of the public parts would not notice a lost private part, hence this check and
        // the byte comparison of the re-encoded DER.
        EXPECT_EQ(hasPrivateKey(back.get()), hasPrivateKey(k.key));
        EXPECT_EQ(restDer(back.get()), der);

        // Another object, the same key: other bytes.
        bytes other;
        ASSERT_TRUE(encryptKeyAtRest(8, k.key, other));
        EXPECT_NE(other, blob);
    }
}

TEST_F(KeyAtRest, WrongIdPassphraseOrTypeGivesNullAndTheLine) {
    bytes blob;
    ASSERT_TRUE(encryptKeyAtRest(7, rsaKey(), blob));
    struct Case {
        const char* what;
        std::string pass;
        u32 id;
        u32 type;
    } cases[] = {
        {"wrong id", kCurrent, 8, KEY_TYPE_RSA},
        {"wrong passphrase", kLegacy, 7, KEY_TYPE_RSA},
        {"wrong type", kCurrent, 7, KEY_TYPE_EC},
        {"DSA for RSA", kCurrent, 7, KEY_TYPE_DSA},
        {"type 0", kCurrent, 7, KEY_TYPE_OTHER},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PkeyPtr key;
        Captured c = capture([&] { key = decryptKeyAtRest(k.pass, k.id, blob, k.type); });
        EXPECT_FALSE(key);
        // The comparison is exact, so the line must appear once and with nothing else on standard
        // output.
        EXPECT_EQ(c.out, "decrypt key failed\n");
    }
    // Nothing stored: null, silently.
    Captured c = capture([&] { EXPECT_FALSE(decryptKeyAtRest(kCurrent, 7, {}, KEY_TYPE_RSA)); });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
}

TEST_F(KeyAtRest, KeysThatCannotBeProtectedAreFailures) {
    PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // RSA-PSS is its own key type in OpenSSL and must not pass as RSA, although its numbers are of
    // the same kind.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
    EVP_PKEY* k = nullptr;
    ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) == 1 &&
                EVP_PKEY_generate(ctx.get(), &k) == 1);
    PkeyPtr pss(k);
    ASSERT_TRUE(ed && pss);
    for (EVP_PKEY* k : {ed.get(), pss.get()}) {
        SCOPED_TRACE(EVP_PKEY_get0_type_name(k));
        bytes blob = {9, 9, 9};
        Captured c = capture([&] { EXPECT_FALSE(encryptKeyAtRest(7, k, blob)); });
        EXPECT_EQ(c.out, "encrypt key failed\n");
        EXPECT_NE(c.err.find("cannot be protected"), std::string::npos) << c.err;
        // The three 9s must survive, which shows that a failure leaves the caller's old blob in
        // place.
        EXPECT_EQ(blob, bytes({9, 9, 9}));
    }
    bytes blob = {1};
    EXPECT_FALSE(encryptKeyAtRest(7, nullptr, blob));
    EXPECT_EQ(blob, bytes({1}));
}

TEST_F(KeyAtRest, SeedAndPassphraseAreTakenFromTheSettings) {
    bytes a, b;
    ASSERT_TRUE(encryptKeyAtRest(7, ecKey(), a));
    // Only the seed changes between a and b, so the differing blobs show that it enters the key.
    // Blob a then no longer decrypts, since the seed comes from the settings and not from the
    // blob.
    setKeyProtection(kSeed + 1, kCurrent, kLegacy);
    ASSERT_TRUE(encryptKeyAtRest(7, ecKey(), b));
    EXPECT_NE(a, b);
    Captured c = capture([&] { EXPECT_FALSE(decryptKeyAtRest(kCurrent, 7, a, KEY_TYPE_EC)); });
    EXPECT_EQ(c.out, "decrypt key failed\n");
    // The seed goes back to its first value, so this time the passphrase alone sets b apart from
    // a.
    setKeyProtection(kSeed, "another", kLegacy);
    ASSERT_TRUE(encryptKeyAtRest(7, ecKey(), b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(decryptKeyAtRest("another", 7, b, KEY_TYPE_EC));
    EXPECT_EQ(currentKeyPassphrase(), "another");
    EXPECT_EQ(legacyKeyPassphrase(), kLegacy);
    EXPECT_EQ(deviceSeed(), kSeed);
}

TEST_F(KeyAtRest, PythonReferenceReadsWhatTheToolkitWrote) {
    // SHA-1 from hashlib and a plain-Python RC4: nothing shared with the
    // toolkit but the format.
    TempDir dir;
    std::string script = dir.put("ref.py", std::string(R"(import hashlib, sys
constant = sys.stdin.buffer.read()
seed, passphrase, oid, blob, out = int(sys.argv[1], 16), sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4], sys.argv[5]
key = hashlib.sha1(constant + b"\0" + seed.to_bytes(4, "big") + passphrase + oid.to_bytes(4, "big")).digest()
S = list(range(256))
j = 0
for i in range(256):
    j = (j + S[i] + key[i % len(key)]) & 255
    S[i], S[j] = S[j], S[i]
i = j = 0
res = bytearray()
for b in open(blob, "rb").read():
    i = (i + 1) & 255
    j = (j + S[i]) & 255
    S[i], S[j] = S[j], S[i]
    res.append(b ^ S[(S[i] + S[j]) & 255])
open(out, "wb").write(res)
)"));
    PkeyPtr pub = ecPublicOnly();
    struct Case {
        const char* what;
        EVP_PKEY* key;
        const char* check;  // openssl command reading the DER
    } cases[] = {
        {"RSA", rsaKey(), "rsa -inform DER -noout -check"},
        {"EC", ecKey(), "ec -inform DER -noout -check"},
        {"EC public only", pub.get(), "pkey -pubin -inform DER -noout"},
    };
    // Four different bytes make a swapped byte order visible. The script gets the id in decimal,
    // here 16909060, and turns it into 01 02 03 04 itself.
    u32 id = 0x01020304;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        bytes blob;
        ASSERT_TRUE(encryptKeyAtRest(id, k.key, blob));
        std::string in = dir.put("blob", blob), out = dir.file("der");
        char seed[16];
        // Gives "c0ffee11", which the script parses as base 16; 8 digits and the NUL fit the 16
        // bytes.
        snprintf(seed, sizeof seed, "%x", kSeed);
        // Starting from -1 keeps a status that was never set from passing as success.
        int st = -1;
        // The constant goes to the script's standard input as text, without its NUL; the script
        // appends that byte before hashing.
        run(std::string(kPython) + " " + script + " " + seed + " " + kCurrent + " " + std::to_string(id) + " " + in + " " + out,
            &st, kKeyConstant);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(readBytes(out), restDer(k.key));
        // Matching bytes show that the cipher agrees; this run shows that openssl accepts the
        // recovered DER as a key of that kind.
        run(std::string(kOpenssl) + " " + k.check + " -in " + out + " >/dev/null 2>&1", &st);
        EXPECT_EQ(st, 0);
        // Adds 1 to each byte of the id: 01020304, 02030405, 03040506.
        id += 0x01010101;
    }
}
