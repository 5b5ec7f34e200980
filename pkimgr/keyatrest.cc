/*
 * Turns a private key into its stored blob and back. Writing goes from restDer through
 * keyAtRestKey to rc4Transform; reading derives the same key, runs the same transform and hands
 * the result to the DER decoders. The seed and the passphrases sit in one process-wide Protection
 * object, which setKeyProtection must fill before the first key is written or read. Both
 * directions build their result in locals and wipe the plain DER and the derived key on success
 * and failure alike.
 */
#include "keyatrest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <iostream>

#include "pkimgr_keyconst.h"
#include "vo/cipher/sha1.h"
#include "x509tool.h"

namespace pki {

// sizeof counts the NUL, which is hashed too: 34 characters + 1 = 35. Another length would derive
// other keys and leave existing blobs unreadable.
static_assert(sizeof kKeyConstant == 35, "the key-protection constant has 34 characters");

namespace {

struct Protection {
    u32 seed = 0;
    std::string current;
    std::string legacy;
};

Protection& protection() {
    static Protection p;
    return p;
}

// Shifts fix the byte order whatever the host's: 0x01020304 gives 01 02 03 04.
void putBe32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

const EVP_CIPHER* rc4Cipher() {
    // RC4 lives in the legacy provider.
    static const CipherPtr c = [] {
        // The provider must be loaded before the fetch. The result, a null one included, is kept
        // for the life of the process, so a failed fetch is not tried again.
        opensslInit();
        return CipherPtr(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    }();
    if (!c) ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER, "RC4 (legacy provider) is not available");
    return c.get();
}

// The DER that is protected: the type-specific private key, or the
// SubjectPublicKeyInfo of an EC key without its private part.
bool restDer(const EVP_PKEY* key, bytes& der) {
    u32 type = keyTypeOf(key);
    unsigned char* p = nullptr;
    int n = 0;
    // The missing private part is checked first, since i2d_PrivateKey has nothing to encode for
    // such a key.
    if (type == KEY_TYPE_EC && !hasPrivateKey(key)) {
        n = i2d_PUBKEY(key, &p);
    } else if (type == KEY_TYPE_RSA || type == KEY_TYPE_DSA || type == KEY_TYPE_EC) {
        n = i2d_PrivateKey(key, &p);
    } else {
        ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE, "%s keys cannot be protected",
                       EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "unknown");
        return false;
    }
    if (n <= 0 || !p) return false;
    der.assign(p, p + n);
    // OpenSSL allocated this buffer because p was null; it holds the plain key, so it is wiped as
    // it is freed.
    OPENSSL_clear_free(p, size_t(n));
    return true;
}

void cleanse(bytes& b) {
    // Wiping comes before clear(), which sets the size to 0 without erasing the bytes.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace

void setKeyProtection(u32 seed, const std::string& currentPassphrase, const std::string& legacyPassphrase) {
    Protection& p = protection();
    p.seed = seed;
    p.current = currentPassphrase;
    p.legacy = legacyPassphrase;
}

u32 deviceSeed() { return protection().seed; }
// The reference points into the shared settings, so a later setKeyProtection changes what its
// holder reads.
const std::string& currentKeyPassphrase() { return protection().current; }
const std::string& legacyKeyPassphrase() { return protection().legacy; }

bool keyAtRestKey(u32 seed, const std::string& passphrase, u32 id, KeyAtRestKey& out) {
    u8 s[4], i[4];
    putBe32(s, seed);
    putBe32(i, id);
    vo::SHA1 h;
    // The order of the four parts is the format. With the passphrase "pass" the hash covers 35 + 4
    // + 4 + 4 = 47 bytes.
    return h.update(kKeyConstant, sizeof kKeyConstant) && h.update(s, 4) &&
           h.update(passphrase.data(), passphrase.size()) && h.update(i, 4) && h.digest(out.data());
}

bool rc4Transform(const KeyAtRestKey& key, const u8* in, size_t len, bytes& out) {
    const EVP_CIPHER* c = rc4Cipher();
    // EVP_CipherUpdate takes an int length, so a longer input is refused before the cast.
    if (!c || len > size_t(INT_MAX)) return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    bytes o(len);
    int n = 0, fin = 0;
    // The key length is set before the key is given: RC4's default is 16
    // bytes, which would silently drop the last 4 bytes of the key.
    bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), c, nullptr, nullptr, 1, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size())) == 1 &&
              EVP_CIPHER_CTX_get_key_length(ctx.get()) == int(key.size()) &&
              EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, 1, nullptr) == 1 &&
              EVP_CipherUpdate(ctx.get(), o.data(), &n, in, int(len)) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), o.data() + n, &fin) == 1 && size_t(n + fin) == len;
    if (!ok) {
        cleanse(o);
        return false;
    }
    out = std::move(o);
    return true;
}

bool encryptKeyAtRest(u32 id, const EVP_PKEY* key, bytes& out) {
    if (!key) return false;
    bytes der, enc;
    KeyAtRestKey k{};
    // The && chain stops at the first failure; der may then be empty, which cleanse accepts.
    bool ok = restDer(key, der) && keyAtRestKey(deviceSeed(), currentKeyPassphrase(), id, k) &&
              rc4Transform(k, der.data(), der.size(), enc);
    cleanse(der);
    OPENSSL_cleanse(k.data(), k.size());
    if (!ok) {
        std::cout << "encrypt key failed" << std::endl;
        ERR_print_errors_fp(stderr);
        return false;
    }
    out = std::move(enc);
    return true;
}

PkeyPtr decryptKeyAtRest(const std::string& passphrase, u32 id, const bytes& in, u32 keyType) {
    if (in.empty()) return nullptr;
    bytes plain;
    KeyAtRestKey k{};
    PkeyPtr key;
    // RC4 yields bytes for a wrong id or passphrase as well; it is the DER decode below that tells
    // whether the key was right.
    if (keyAtRestKey(deviceSeed(), passphrase, id, k) && rc4Transform(k, in.data(), in.size(), plain)) {
        switch (keyType) {
        case KEY_TYPE_RSA:
        case KEY_TYPE_DSA: key = decodePrivateKey(plain.data(), plain.size(), keyType); break;
        case KEY_TYPE_EC:
            key = decodePrivateKey(plain.data(), plain.size(), keyType);
            // An EC blob does not say which form it holds, so the public form is tried once the
            // private one fails.
            if (!key) key = decodeEcPublicKey(plain.data(), plain.size());
            break;
        default:
            ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE, "key type %u", keyType);
            break;
        }
    }
    cleanse(plain);
    OPENSSL_cleanse(k.data(), k.size());
    if (!key) {
        std::cout << "decrypt key failed" << std::endl;
        ERR_print_errors_fp(stderr);
    } else {
        // Drops what the failed private attempt left behind for a public-only key. It empties the
        // thread's whole queue, older entries included.
        ERR_clear_error();
    }
    return key;
}

}  // namespace pki
