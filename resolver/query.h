// A query the resolver is answering: one name and type.
//
// For now only local queries exist (bus commands 3, 6 and 4 of the loop),
// and with no resolution yet each ends at once with server failure.
#pragma once

#include "dns_message.h"
#include "vo/bus/message.h"

struct Query {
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
    // A local query keeps its bus request for the reply.
    bool local = false;
    vo::message request;
    // 0 until known; 2 server failure, 3 name error.
    unsigned rcode = 0;
    std::vector<DnsRR> results;
};
