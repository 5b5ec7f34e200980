// The record cache and its bus listing (handler 1).
//
// For now the cache keeps only its memory limit (102400 bytes until the
// configuration sets cache size x 1024), and the listing is a handler that
// holds no records: it requires policy 0x200 for its command 1 (flush) and
// 0x40 for command 2 (the record of an address) and answers every command
// ERR_NOT_SUPPORTED.
#pragma once

#include <cstddef>

#include "vo/bus/handler.h"

class DnsCache {
public:
    static constexpr size_t DEFAULT_LIMIT = 102400;

    size_t limit() const { return limit_; }
    void setLimit(size_t bytes) { limit_ = bytes; }
    // Empties the least-recently-used list (the program's teardown).
    void clearLru() {}

private:
    size_t limit_ = DEFAULT_LIMIT;
};

class CacheListing : public vo::Handler {
public:
    static constexpr vo::u32 CMD_FLUSH = 1, CMD_FIND_ADDRESS = 2;

    CacheListing() {
        getPolicies().set_policy(CMD_FLUSH, 0x200);
        getPolicies().set_policy(CMD_FIND_ADDRESS, 0x40);
    }
};
