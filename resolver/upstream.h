// One exchange with an upstream server per attempt: a connected UDP socket
// (the kernel drops datagrams from any other source), or TCP with the
// 2-byte length frame.  The first answer that parses goes to the callback;
// garbage, short messages and datagrams cut at the UDP limit are dropped
// and the exchange keeps waiting (the query's timers move it on).
//
// The objects are shared: the owner (the query) holds one reference, and a
// running callback holds another, so the callback may drop the owner's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dns_message.h"
#include "vo/core/addr.h"
#include "vo/core/function.h"

class Upstream : public std::enable_shared_from_this<Upstream> {
public:
    using AnswerFn = vo::function<void(std::unique_ptr<DnsMessage>)>;

    virtual ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    // Opens the socket to the server (IPv6 when `v6` is not any) and sends
    // the query composed within `limit` bytes (a buffer of the exchange's
    // own; `buffer` only has to be there).  Null on failure (its line
    // logged).
    static std::shared_ptr<Upstream> udp(const vo::IPAddr& v4, const vo::IPAddr6& v6, vo::u16 port,
                                         DnsMessage& query, vo::u8* buffer, size_t limit,
                                         AnswerFn fn);
    static std::shared_ptr<Upstream> tcp(const vo::IPAddr& v4, const vo::IPAddr6& v6, vo::u16 port,
                                         DnsMessage& query, AnswerFn fn);
    // Stops: no more callbacks.
    void close();

protected:
    Upstream() = default;
    void onEvent(vo::u32 events);

    int fd_ = -1;
    bool tcp_ = false;
    AnswerFn fn_;
    std::vector<vo::u8> rx_;     // UDP: the query, then the answers
    vo::u8* buffer_ = nullptr;
    size_t limit_ = 0;
    std::string out_;  // TCP: frame bytes not yet sent
    std::string in_;   // TCP: received bytes
};
