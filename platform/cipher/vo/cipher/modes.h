// Modes of operation over a BlockCipher (NIST SP 800-38A).
//
// Common rules:
// - iv holds cipher.blockSize() bytes and is not modified; chaining state
//   never carries over from one call to the next.
// - in and out hold len bytes; out may be the same buffer as in (in-place),
//   other overlaps are not allowed.
// - false when the cipher is not ready or the length is refused; out is
//   then left untouched.  Should libcrypto fail half-way, out is zeroed and
//   false returned, so no partial result is ever mistaken for a good one.
// - len 0 does nothing and succeeds.
#pragma once

#include <cstddef>

#include "vo/cipher/blockcipher.h"

namespace vo {

// CBC.  There is no padding: len must be a whole number of blocks.  Any
// other length (such as ciphertext received from the network with a
// truncated or extended tail) is refused with false and nothing is
// written; callers treat that as a decryption error.
bool CBC_encrypt(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
                 unsigned char* out, std::size_t len);
bool CBC_decrypt(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
                 unsigned char* out, std::size_t len);

// CFB with 128-bit feedback: a stream mode, so any len is accepted (the
// last block may be partial).  Needs a cipher with 16-byte blocks (AES);
// false for any other.
bool CFB128_encrypt(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
                    unsigned char* out, std::size_t len);
bool CFB128_decrypt(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
                    unsigned char* out, std::size_t len);

}  // namespace vo
