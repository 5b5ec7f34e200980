// MD5 message digest (16-byte digest).
#pragma once

#include "vo/cipher/hash.h"

namespace vo {

class MD5 final : public EvpHash {
public:
    static constexpr std::size_t kDigestSize = 16;
    MD5();
};

}  // namespace vo
