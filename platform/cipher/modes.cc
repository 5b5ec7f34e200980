/*
 * Chains a block cipher over whole buffers in CBC and CFB-128. Each entry point first has usable()
 * check its arguments and returns false before writing anything; once the loop has started, a
 * cipher failure goes through fail(), which zeroes the output. The chaining block is a stack copy
 * that starts from the iv, so calls share no state. Both CFB directions run one loop with a flag,
 * since each needs only encryptBlock().
 */
#include "vo/cipher/modes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace vo {

namespace {

// Largest block of any cipher here.
constexpr std::size_t kMaxBlock = 16;

// The block size bound keeps copies into the kMaxBlock stack buffers in range. Null data pointers
// pass only with len 0; a null iv is refused even then.
bool usable(const BlockCipher& c, const unsigned char* iv, const unsigned char* in,
            const unsigned char* out, std::size_t len) {
    return c.ready() && c.blockSize() > 0 && c.blockSize() <= kMaxBlock && iv &&
           (len == 0 || (in && out));
}

// Clears all len bytes, finished blocks included; when out is in, the input is erased with them.
bool fail(unsigned char* out, std::size_t len) {
    OPENSSL_cleanse(out, len);
    return false;
}

}  // namespace

bool CBC_encrypt(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
                 unsigned char* out, std::size_t len) {
    if (!usable(cipher, iv, in, out, len))
        return false;
    const std::size_t bs = cipher.blockSize();
    if (len % bs)
        return false;
    unsigned char chain[kMaxBlock];
    std::memcpy(chain, iv, bs);
    for (std::size_t off = 0; off < len; off += bs) {
        // The XOR happens in chain, so this input block is fully read before out is written, which
        // lets out be in.
        for (std::size_t i = 0; i < bs; ++i)
            chain[i] ^= in[off + i];
        if (!cipher.encryptBlock(chain, out + off))
            return fail(out, len);
        std::memcpy(chain, out + off, bs);
    }
    return true;
}

bool CBC_decrypt(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
                 unsigned char* out, std::size_t len) {
    if (!usable(cipher, iv, in, out, len))
        return false;
    const std::size_t bs = cipher.blockSize();
    if (len % bs)
        return false;
    unsigned char chain[kMaxBlock], cur[kMaxBlock], plain[kMaxBlock];
    std::memcpy(chain, iv, bs);
    for (std::size_t off = 0; off < len; off += bs) {
        // Keep this ciphertext block: out may be in.
        std::memcpy(cur, in + off, bs);
        if (!cipher.decryptBlock(cur, plain)) {
            OPENSSL_cleanse(plain, sizeof plain);
            return fail(out, len);
        }
        for (std::size_t i = 0; i < bs; ++i)
            out[off + i] = plain[i] ^ chain[i];
        std::memcpy(chain, cur, bs);
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return true;
}

namespace {

// Both directions: the keystream block is E(previous ciphertext block).
bool cfb128(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
            unsigned char* out, std::size_t len, bool encrypt) {
    if (!usable(cipher, iv, in, out, len) || cipher.blockSize() != 16)
        return false;
    unsigned char chain[16], ks[16];
    std::memcpy(chain, iv, 16);
    for (std::size_t off = 0; off < len; off += 16) {
        if (!cipher.encryptBlock(chain, ks)) {
            OPENSSL_cleanse(ks, sizeof ks);
            return fail(out, len);
        }
        // A partial last block uses only the first n keystream bytes: len 20 gives n = 16, then 4.
        const std::size_t n = len - off < 16 ? len - off : 16;
        for (std::size_t i = 0; i < n; ++i) {
            // Read before out is written: in place they are the same byte, and decryption still
            // needs it for chain.
            const unsigned char c = in[off + i];
            out[off + i] = c ^ ks[i];
            chain[i] = encrypt ? out[off + i] : c;
        }
    }
    OPENSSL_cleanse(ks, sizeof ks);
    return true;
}

}  // namespace

bool CFB128_encrypt(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
                    unsigned char* out, std::size_t len) {
    return cfb128(cipher, iv, in, out, len, true);
}

bool CFB128_decrypt(const BlockCipher& cipher, const unsigned char* iv, const unsigned char* in,
                    unsigned char* out, std::size_t len) {
    return cfb128(cipher, iv, in, out, len, false);
}

}  // namespace vo
