// A query the resolver is answering: one name and type, for the clients of
// the listener (who asked the same question: up to 100 requesters) or for
// a local bus command.
//
// The road: the static match list (records, a name that is not to exist,
// or a forwarding to a server or to a forward-to name whose address is
// looked up first by a child query), then the cache (a live answer, a name
// marked nonexistent or a name with static data only ends it at once),
// else the upstream servers: up to 5 attempts, each to the first server of
// the list (or the fixed server) with a fresh random id, ended by an
// answer, the server timer or an error, the whole bounded by the query
// timer.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "dns_listener.h"
#include "dns_message.h"
#include "upstream.h"
#include "vo/bus/message.h"
#include "vo/core/clock.h"
#include "vo/core/runner.h"

struct Query {
    static constexpr unsigned MAX_REQUESTERS = 100;
    static constexpr unsigned ATTEMPTS = 5;

    Query(vo::u32 id, DnsName name, vo::u16 type) : id(id), name(std::move(name)), type(type) {}

    vo::u32 id;
    DnsName name;
    vo::u16 type;
    // The server a bus command named (fixed: neither consulted from nor
    // rotated in the server list); port 53 unless given.
    vo::IPAddr serverV4;
    vo::IPAddr6 serverV6;
    vo::u32 port = 53;
    bool fixed = false;
    bool noDoh = false;
    // Forwarding: the forward-to addresses found, and the address lookups
    // of a forward-to name left (the first one when this reaches 1, a
    // server failure when it reaches 0).
    vo::IPAddr forwardV4;
    vo::IPAddr6 forwardV6;
    int forwardLookups = 2;
    // The address lookup of a forward-to name: the queries waiting for
    // this one's addresses, and the query this one waits for (0: none).
    std::vector<vo::u32> parents;
    vo::u32 child = 0;
    vo::u32 started = vo::getJiffies();  // for the completion line
    // A local query keeps its bus request for the reply.
    bool local = false;
    vo::message request;
    // Listener clients: each key with the flags of its request.
    std::vector<std::pair<RequesterKey, vo::u16>> requesters;

    // The upstream exchange: the name asked (the end of the cached CNAME
    // chain), the id of the attempt, the server of the attempt.
    DnsName asked;
    vo::u16 upId = 0;
    unsigned attempts = ATTEMPTS;
    bool useTcp = false;
    vo::IPAddr attemptV4;
    vo::IPAddr6 attemptV6;
    vo::u16 attemptPort = 53;
    std::shared_ptr<Upstream> upstream;
    vo::Timer serverTimer, queryTimer;

    // 0 until known; 2 server failure, 3 name error.
    unsigned rcode = 0;
    std::vector<DnsRR> results;
};
