// Message digests: the common interface and the libcrypto-backed base.
#pragma once

#include <cstddef>

struct evp_md_ctx_st;
struct evp_md_st;

namespace vo {

// A message digest computed incrementally.
//
// A fresh object is ready for update().  digest() writes digestSize()
// bytes and leaves the object as init() does, so one instance serves any
// number of messages in turn.  Every call returns false on a failure of the
// underlying library; after a failed update() the object refuses further
// input until init() (a digest of partial input is never produced).
class Hash {
public:
    virtual ~Hash() = default;
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Starts a new message, dropping any input so far.
    virtual bool init() = 0;
    virtual bool update(const void* data, std::size_t len) = 0;
    // Writes the digest of the input since init() to out (digestSize()
    // bytes) and starts a new message.
    virtual bool digest(unsigned char* out) = 0;
    virtual std::size_t digestSize() const = 0;
    // Input block size in bytes (the HMAC pad length).
    virtual std::size_t blockSize() const = 0;

protected:
    Hash() = default;
};

// A Hash over one of libcrypto's message digests, fetched once per
// process.  Base of MD5, SHA1 and SHA256.
class EvpHash : public Hash {
public:
    ~EvpHash() override;

    bool init() override;
    bool update(const void* data, std::size_t len) override;
    bool digest(unsigned char* out) override;
    std::size_t digestSize() const override { return size_; }
    std::size_t blockSize() const override { return 64; }

protected:
    // md: the fetched digest (null when fetching failed); size: its length.
    EvpHash(const evp_md_st* md, std::size_t size);

private:
    const evp_md_st* md_;
    evp_md_ctx_st* ctx_;
    std::size_t size_;
    bool ready_ = false;
};

}  // namespace vo
