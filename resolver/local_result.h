// The reply of the loop's own commands 3 (A), 6 (AAAA) and 4 (PTR).
//
// Success, counting only result records of the asked type:
//   3   string    the name as the request gave it (PTR: the first name found)
//   4   be32      the first IPv4 address (PTR: the request's address)
//   10  addr6     the first IPv6 address
//   5   string[]  one name per record (A, AAAA: the asked name repeated;
//                 PTR: the names found)
//   6   be32[]    the IPv4 addresses (PTR: the request's address per record)
//   11  addr6[]   the IPv6 addresses
//   7   u32[]     each record's TTL in seconds
// Keys 3, 4 and 10 are left out when empty; 5, 6, 11 and 7 are always there.
// Failure: an error reply with the resolver's own codes
//   1 "dns server failure"                         (any upstream failure)
//   2 "dns name does not exist"                    (result code 3)
//   3 "dns name exists, but no appropriate record" (nothing of the type)
#pragma once

#include <vector>

#include "dns_message.h"
#include "vo/bus/message.h"

namespace localkey {
constexpr vo::u32 SERVER_V4 = 1, PORT = 2, NAME = 3, ADDRESS = 4, NAMES = 5, ADDRESSES = 6;
constexpr vo::u32 TTLS = 7, SERVER_V6 = 9, ADDRESS6 = 10, ADDRESSES6 = 11, NO_DOH = 12;
}  // namespace localkey

constexpr vo::u32 ERR_DNS_SERVER_FAILURE = 1;
constexpr vo::u32 ERR_DNS_NO_NAME = 2;
constexpr vo::u32 ERR_DNS_NO_RECORD = 3;

// req: the bus request (keys 3, 4 and 10 as it gave them); name: the
// query's name (used as text when the request has no key 3); rcode: the
// query's DNS result code; results: the records that answer it.
vo::message localResult(const vo::message& req, vo::u16 qtype, const DnsName& name,
                        unsigned rcode, const std::vector<DnsRR>& results);
