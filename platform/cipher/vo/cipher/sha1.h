// SHA-1 message digest (20-byte digest).
#pragma once

#include "vo/cipher/hash.h"

namespace vo {

class SHA1 final : public EvpHash {
public:
    static constexpr std::size_t kDigestSize = 20;
    SHA1();
};

}  // namespace vo
