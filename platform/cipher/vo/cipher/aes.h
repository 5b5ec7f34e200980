// AES with a 128-bit key (FIPS 197), 16-byte blocks.
#pragma once

#include "vo/cipher/blockcipher.h"

namespace vo {

class AES128 final : public EvpBlockCipher {
public:
    static constexpr std::size_t kBlockSize = 16;
    static constexpr std::size_t kKeySize = 16;

    // Not ready until setKey().
    AES128();
    // key: kKeySize bytes.
    explicit AES128(const unsigned char* key);

    // False (and not ready) unless len is kKeySize.
    bool setKey(const unsigned char* key, std::size_t len = kKeySize);
};

}  // namespace vo
