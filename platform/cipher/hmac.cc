/*
 * Computes HMAC, H((K ^ opad) || H((K ^ ipad) || message)), on a hash object borrowed from the
 * caller. The constructor turns the key into two pads and init() feeds in the inner one, so
 * update() only adds message bytes. digest() runs both passes on the same hash and rearms for the
 * next message. The hash must outlive this object.
 */
#include "vo/cipher/hmac.h"

#include <openssl/crypto.h>

#include <cstring>

namespace vo {

HMAC::HMAC(Hash& hash, const void* key, std::size_t keylen)
    : hash_(hash), ipad_(hash.blockSize()), opad_(hash.blockSize()) {
    const std::size_t block = hash.blockSize();
    const std::size_t size = hash.digestSize();
    // A digest longer than a block would overrun ipad_ when a long key is hashed into it.
    if (block == 0 || size > block || (keylen && !key))
        return;
    // ipad_ first holds the key itself, zero-padded to a block.
    if (keylen > block) {
        if (!hash_.init() || !hash_.update(key, keylen) || !hash_.digest(ipad_.data()))
            return;
    } else if (keylen) {
        std::memcpy(ipad_.data(), key, keylen);
    }
    for (std::size_t i = 0; i < block; ++i) {
        // opad_ must be derived first, while ipad_ still holds the plain key.
        opad_[i] = ipad_[i] ^ 0x5c;
        ipad_[i] ^= 0x36;
    }
    ok_ = true;
    init();
}

HMAC::~HMAC() {
    OPENSSL_cleanse(ipad_.data(), ipad_.size());
    OPENSSL_cleanse(opad_.data(), opad_.size());
    // Leave no keyed state behind in the hash either.
    if (started_)
        hash_.init();
}

bool HMAC::init() {
    started_ = ok_ && hash_.init() && hash_.update(ipad_.data(), ipad_.size());
    return started_;
}

bool HMAC::update(const void* data, std::size_t len) {
    if (!started_)
        return false;
    started_ = hash_.update(data, len);
    return started_;
}

bool HMAC::digest(unsigned char* out) {
    if (!started_)
        return false;
    unsigned char inner[64];
    const std::size_t size = hash_.digestSize();
    // Taking the inner digest also restarts the hash, so opad_ begins a new message.
    bool ok = size <= sizeof inner && hash_.digest(inner) && hash_.update(opad_.data(), opad_.size()) &&
              hash_.update(inner, size) && hash_.digest(out);
    OPENSSL_cleanse(inner, sizeof inner);
    return init() && ok;
}

}  // namespace vo
