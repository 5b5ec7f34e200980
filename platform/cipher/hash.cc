/*
 * Computes MD5, SHA-1 and SHA-256 through OpenSSL's EVP interface, with one context per object.
 * The constructor makes the object ready for input, and digest() writes the result and starts the
 * next message, so one object serves many messages in turn. After a failed update, further updates
 * are refused until init() or digest() restarts the context.
 */
#include "vo/cipher/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "vo/cipher/md5.h"
#include "vo/cipher/sha1.h"
#include "vo/cipher/sha256.h"

namespace vo {

namespace {

// Fetched once per process and kept for its life.  A failed fetch leaves
// null, and the hashes built on it refuse every call.
const EVP_MD* fetch(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md)
        ERR_clear_error();
    return md;
}

const EVP_MD* md5() {
    static const EVP_MD* const md = fetch("MD5");
    return md;
}

const EVP_MD* sha1() {
    static const EVP_MD* const md = fetch("SHA1");
    return md;
}

const EVP_MD* sha256() {
    static const EVP_MD* const md = fetch("SHA256");
    return md;
}

}  // namespace

EvpHash::EvpHash(const EVP_MD* md, std::size_t size)
    : md_(md), ctx_(md ? EVP_MD_CTX_new() : nullptr), size_(size) {
    init();
}

EvpHash::~EvpHash() { EVP_MD_CTX_free(ctx_); }

bool EvpHash::init() {
    ready_ = ctx_ && EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1;
    if (!ready_)
        ERR_clear_error();
    return ready_;
}

bool EvpHash::update(const void* data, std::size_t len) {
    if (!ready_)
        return false;
    // Returns before OpenSSL sees data, which may be null for an empty message.
    if (len == 0)
        return true;
    if (EVP_DigestUpdate(ctx_, data, len) != 1) {
        ERR_clear_error();
        ready_ = false;
    }
    return ready_;
}

bool EvpHash::digest(unsigned char* out) {
    bool ok = ready_ && EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
    if (!ok)
        ERR_clear_error();
    // init() comes first so that the context is restarted even when the digest failed.
    return init() && ok;
}

MD5::MD5() : EvpHash(md5(), kDigestSize) {}
SHA1::SHA1() : EvpHash(sha1(), kDigestSize) {}
SHA256::SHA256() : EvpHash(sha256(), kDigestSize) {}

}  // namespace vo
