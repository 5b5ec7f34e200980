// The client-facing listener (UDP IPv4 and IPv6, TCP on port 53; UDP and
// TCP IPv4 on the hotspot port, answering only the hotspot's clients as
// vo::isHotspotClient tells, "request not from hotspot <address>" and
// "connect not from hotspot <address>" for the others) and the leave
// control that follows it.
//
// Every request that parses is registered under its RequesterKey until its
// reply; the program's query road (setQueryHandler) gets each admitted
// question and answers through sendReply.  The listener answers bad
// requests itself: FORMERR for an unparseable message (QR, the opcode and
// RD of the request, RA, no sections) or a question count other than 1,
// NOTIMP for an opcode other than 0 or a class other than IN; a request
// under 12 bytes or with QR set gets no reply.
//
// TCP: each connection is a session with a deadline of now + 120 s moved
// on by every received byte; frames are the 2-byte length and the message;
// replies never block (what the socket does not take waits, at most 64 KiB,
// for writability).  At most `maxTcp` sessions.
//
// UDP replies leave from the address the request was sent to and are cut
// (TC) at the UDP limit, min(0xffff, packet size).
//
// Leave rule (whether the loader may stop the idle program):
//  - after every openListeners(): setupLeave(0) when the may-leave flag is
//    false or port-53 or hotspot listening is on, else setupLeave(1000);
//  - setLeave(flag): stores the flag; when any listener is open nothing
//    else happens, else setupLeave(1000) for true and setupLeave(0) for
//    false.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "dns_message.h"
#include "resolver_log.h"
#include "vo/core/addr.h"
#include "vo/core/function.h"
#include "vo/core/runner.h"
#include "vo/core/types.h"
#include "vo/core/udp.h"

// Who asked: ordered by tcp, IPv4, IPv6, port and DNS id (the hotspot flag
// is not part of the order).  IPv4 clients of the dual-stack sockets are
// keyed by their IPv4 address.
struct RequesterKey {
    bool hotspot = false;
    bool tcp = false;
    vo::IPAddr ipv4;
    vo::IPAddr6 ipv6;
    vo::u16 port = 0;
    vo::u16 id = 0;

    bool operator<(const RequesterKey& o) const;
    std::string text() const;  // "udp.10.0.0.1:5353.1a2b"
};

class DnsListener {
public:
    using LeaveFn = vo::function<void(vo::u32 idleTicks)>;
    // An admitted request: its key, the request flags and its question.
    using QueryFn = vo::function<void(const RequesterKey&, const DnsMessage& request)>;

    static constexpr vo::u32 LEAVE_IDLE = 1000;
    static constexpr vo::u32 SWEEP_TICKS = 12000;
    static constexpr vo::u32 SESSION_SECONDS = 120;
    static constexpr size_t TCP_QUEUE_MAX = 65536;

    struct Opening {
        bool port53 = false;
        bool hotspot = false;
        vo::u32 hotspotPort = 0;
        vo::u32 packetSize = 0;
        friend bool operator==(const Opening&, const Opening&) = default;
    };

    explicit DnsListener(LeaveFn leave);
    ~DnsListener();
    DnsListener(const DnsListener&) = delete;
    DnsListener& operator=(const DnsListener&) = delete;

    // The program's start: nothing open, the flag false, the largest reply
    // 0xffff, the TCP session sweep timer running.
    void start();
    void openListeners(bool port53, bool hotspot, vo::u32 hotspotPort, vo::u32 packetSize);
    // Closes every listener and drops requests and sessions (no leave call).
    void closeAll();
    void stopSweep();

    void setLeave(bool mayLeave);
    bool mayLeave() const { return mayLeave_; }
    bool anyOpen() const { return port53Open_ || hotspotOpen_; }

    void setQueryHandler(QueryFn fn) { onQuery_ = std::move(fn); }
    void setLimits(vo::u32 maxRequests, vo::u32 maxTcp) {
        maxRequests_ = maxRequests;
        maxTcp_ = maxTcp;
    }
    // Sends the reply to the requester (its id set from the key) and
    // forgets the request; false when no such request is waiting.
    bool sendReply(const RequesterKey& key, DnsMessage& reply);
    // Forgets a request that will get no reply.
    void dropRequest(const RequesterKey& key) { pending_.erase(key); }
    size_t pendingCount() const { return pending_.size(); }
    size_t sessionCount() const { return sessions_.size(); }

    // The last openListeners() and the number of calls so far.
    const Opening& lastOpening() const { return last_; }
    unsigned openings() const { return openings_; }
    // The UDP reply limit, min(0xffff, packet size), and the shared buffer
    // size, max(limit, 4096).
    vo::u32 udpLimit() const { return udpLimit_; }
    vo::u32 bufferSize() const { return bufferSize_; }
    // The largest reply the listener composes (TCP).
    vo::u32 largestReply() const { return largestReply_; }
    // The shared buffer (client UDP, upstream UDP), bufferSize() bytes.
    vo::u8* buffer() { return buffer_.get(); }

    // Seconds of the program's clock, refreshed by its clock timer; every
    // TTL and session deadline counts in it.
    std::time_t now = 0;

private:
    struct PendingRequest {
        int fd = -1;
        bool tcp = false;
        vo::UdpRequest udp;
    };
    struct TcpSession {
        RequesterKey peer;
        std::time_t deadline = 0;
        std::string in;   // received bytes not yet consumed
        std::string out;  // reply bytes the socket has not taken
    };

    void sweep();
    int openUdp(int family, vo::u16 port, bool hot = false);
    int openTcp(vo::u16 port, bool hot = false);
    void onUdp(int fd, bool hot);
    void onAccept(int fd, bool hot);
    void onTcp(int fd, vo::u32 events);
    void closeSession(int fd);
    void flushSession(int fd, TcpSession& s);
    void handleRequest(const RequesterKey& key, PendingRequest pr, const vo::u8* data, size_t len);
    // The length composed (0 when nothing was sent).
    size_t replyNow(const RequesterKey& key, const PendingRequest& pr, DnsMessage& m);

    LeaveFn leave_;
    QueryFn onQuery_;
    LogStream info_{vo::LOG_DEBUG, false};
    bool mayLeave_ = false;
    bool port53Open_ = false, hotspotOpen_ = false;
    vo::u32 largestReply_ = 0xffff;
    vo::u32 udpLimit_ = 0, bufferSize_ = 0;
    vo::u32 maxRequests_ = 100, maxTcp_ = 20;
    Opening last_;
    unsigned openings_ = 0;
    vo::Timer sweepTimer_;
    std::unique_ptr<vo::u8[]> buffer_;
    int udp4_ = -1, udp6_ = -1, tcp_ = -1;
    int hudp_ = -1, htcp_ = -1;  // the hotspot port
    std::map<RequesterKey, PendingRequest> pending_;
    std::map<int, TcpSession> sessions_;
};

// The key of a socket address (v4-mapped IPv6 addresses become IPv4).
RequesterKey keyOfPeer(const sockaddr_storage& sa, bool tcp, vo::u16 id);
