// Single DES (FIPS 46-3), 8-byte blocks and keys.
//
// Kept for peers that still ask for it (SNMP privacy); do not choose it
// for anything new.  libcrypto provides it only through its legacy
// provider, which is loaded the first time a DES key is set, once per
// process, into a library context of this library's own (the rest of the
// process's libcrypto use is unaffected).  When the provider cannot be
// loaded, setKey() returns false and the cipher stays not ready.
#pragma once

#include "vo/cipher/blockcipher.h"

namespace vo {

class DES final : public EvpBlockCipher {
public:
    static constexpr std::size_t kBlockSize = 8;
    static constexpr std::size_t kKeySize = 8;

    // Not ready until setKey().
    DES();
    // key: kKeySize bytes; the parity bits are ignored.
    explicit DES(const unsigned char* key);

    // False (and not ready) unless len is kKeySize and DES is available.
    bool setKey(const unsigned char* key, std::size_t len = kKeySize);

    // Whether this process can use DES at all (loads the provider).
    static bool available();
};

}  // namespace vo
