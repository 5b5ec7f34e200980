// SHA-256 message digest (32-byte digest).
#pragma once

#include "vo/cipher/hash.h"

namespace vo {

class SHA256 final : public EvpHash {
public:
    static constexpr std::size_t kDigestSize = 32;
    SHA256();
};

}  // namespace vo
