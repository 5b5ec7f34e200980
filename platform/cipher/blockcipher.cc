#include "vo/cipher/blockcipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "vo/cipher/aes.h"
#include "vo/cipher/des.h"

namespace vo {

namespace {

const EVP_CIPHER* aesEcb() {
    static const EVP_CIPHER* const c = [] {
        EVP_CIPHER* e = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        if (!e)
            ERR_clear_error();
        return e;
    }();
    return c;
}

// DES lives in libcrypto's legacy provider.  It is loaded into a library
// context of its own, so that the process's default context keeps exactly
// the providers it had (loading one there would stop the default provider
// from being loaded implicitly).  Tried once; a failure is final.
const EVP_CIPHER* desEcb() {
    static const EVP_CIPHER* const c = []() -> const EVP_CIPHER* {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (!ctx) {
            ERR_clear_error();
            return nullptr;
        }
        EVP_CIPHER* e = nullptr;
        if (OSSL_PROVIDER_load(ctx, "legacy"))
            e = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
        if (!e) {
            // The context is dropped with the provider it may hold.
            OSSL_LIB_CTX_free(ctx);
            ERR_clear_error();
        }
        // On success the context and the provider stay for the process.
        return e;
    }();
    return c;
}

}  // namespace

EvpBlockCipher::EvpBlockCipher(std::size_t blockSize, std::size_t keySize)
    : block_(blockSize), keySize_(keySize) {}

EvpBlockCipher::~EvpBlockCipher() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

bool EvpBlockCipher::setKeyWith(const EVP_CIPHER* ecb, const unsigned char* key, std::size_t len) {
    ready_ = false;
    // Drop the previous key schedule first (freeing a context wipes it).
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = dec_ = nullptr;
    if (!ecb || !key || len != keySize_ ||
        static_cast<std::size_t>(EVP_CIPHER_get_block_size(ecb)) != block_ ||
        static_cast<std::size_t>(EVP_CIPHER_get_key_length(ecb)) != keySize_)
        return false;
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    ready_ = enc_ && dec_ && EVP_EncryptInit_ex2(enc_, ecb, key, nullptr, nullptr) == 1 &&
             EVP_DecryptInit_ex2(dec_, ecb, key, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(enc_, 0) == 1 && EVP_CIPHER_CTX_set_padding(dec_, 0) == 1;
    if (!ready_) {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        enc_ = dec_ = nullptr;
        ERR_clear_error();
    }
    return ready_;
}

bool EvpBlockCipher::run(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out) const {
    if (!ready_)
        return false;
    int n = 0;
    if (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(block_)) != 1 ||
        static_cast<std::size_t>(n) != block_) {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool EvpBlockCipher::encryptBlock(const unsigned char* in, unsigned char* out) const {
    return run(enc_, in, out);
}

bool EvpBlockCipher::decryptBlock(const unsigned char* in, unsigned char* out) const {
    return run(dec_, in, out);
}

AES128::AES128() : EvpBlockCipher(kBlockSize, kKeySize) {}

AES128::AES128(const unsigned char* key) : AES128() { setKey(key); }

bool AES128::setKey(const unsigned char* key, std::size_t len) { return setKeyWith(aesEcb(), key, len); }

DES::DES() : EvpBlockCipher(kBlockSize, kKeySize) {}

DES::DES(const unsigned char* key) : DES() { setKey(key); }

bool DES::setKey(const unsigned char* key, std::size_t len) { return setKeyWith(desEcb(), key, len); }

bool DES::available() { return desEcb() != nullptr; }

}  // namespace vo
