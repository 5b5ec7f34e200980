// Block ciphers: the common interface and the libcrypto-backed base.
#pragma once

#include <cstddef>

struct evp_cipher_ctx_st;
struct evp_cipher_st;

namespace vo {

// A keyed block cipher that transforms one block at a time; the modes of
// "vo/cipher/modes.h" are built on it.  A cipher without a (valid) key is
// not ready and every operation on it returns false.
class BlockCipher {
public:
    virtual ~BlockCipher() = default;
    BlockCipher(const BlockCipher&) = delete;
    BlockCipher& operator=(const BlockCipher&) = delete;

    virtual std::size_t blockSize() const = 0;
    virtual bool ready() const = 0;
    // One block from in to out (blockSize() bytes each; they may be the
    // same buffer).
    virtual bool encryptBlock(const unsigned char* in, unsigned char* out) const = 0;
    virtual bool decryptBlock(const unsigned char* in, unsigned char* out) const = 0;

protected:
    BlockCipher() = default;
};

// A BlockCipher over a libcrypto cipher in ECB mode without padding.
// Base of AES128 and DES.
class EvpBlockCipher : public BlockCipher {
public:
    ~EvpBlockCipher() override;

    std::size_t blockSize() const override { return block_; }
    bool ready() const override { return ready_; }
    bool encryptBlock(const unsigned char* in, unsigned char* out) const override;
    bool decryptBlock(const unsigned char* in, unsigned char* out) const override;

protected:
    EvpBlockCipher(std::size_t blockSize, std::size_t keySize);
    // Keys both directions with ecb (null: the cipher is unavailable).
    // False, and not ready, when len is not the key size or the library
    // refuses; the previous key is dropped either way.
    bool setKeyWith(const evp_cipher_st* ecb, const unsigned char* key, std::size_t len);

private:
    bool run(evp_cipher_ctx_st* ctx, const unsigned char* in, unsigned char* out) const;

    std::size_t block_, keySize_;
    evp_cipher_ctx_st* enc_ = nullptr;
    evp_cipher_ctx_st* dec_ = nullptr;
    bool ready_ = false;
};

}  // namespace vo
