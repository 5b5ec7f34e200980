// HMAC (RFC 2104) over any Hash.
#pragma once

#include <cstddef>
#include <vector>

#include "vo/cipher/hash.h"

namespace vo {

// Keyed message authentication code over a Hash:
//
//     MD5 md5;
//     HMAC mac(md5, key, 16);
//     mac.update(packet, len);
//     mac.digest(icv);            // md5.digestSize() bytes
//
// The HMAC drives the given hash object and keeps a reference to it: the
// hash must outlive the HMAC and must not be used for anything else while
// the HMAC is.  A key longer than the hash's block size is hashed first.
// After digest() a new message under the same key can follow at once.
// The padded key is wiped when the HMAC is destroyed.
class HMAC {
public:
    HMAC(Hash& hash, const void* key, std::size_t keylen);
    ~HMAC();
    HMAC(const HMAC&) = delete;
    HMAC& operator=(const HMAC&) = delete;

    // False when the key could not be set up; every other call then fails.
    bool ok() const { return ok_; }
    // Starts a new message under the same key.
    bool init();
    bool update(const void* data, std::size_t len);
    // Writes the MAC (digestSize() bytes; truncated forms such as
    // HMAC-MD5-96 take the first bytes) and starts a new message.
    bool digest(unsigned char* out);
    std::size_t digestSize() const { return hash_.digestSize(); }

private:
    Hash& hash_;
    std::vector<unsigned char> ipad_, opad_;
    bool ok_ = false;
    bool started_ = false;
};

}  // namespace vo
