// The match list of the static entries: the regular-expression entries and
// the forwarding entries, disabled ones included, in the order of the map.
// Every resolution of a query that has no fixed server walks it first.
//
// matchStatic(name, type), over the name as text without trailing dot:
//  - disabled entries are passed over;
//  - an entry matches when its pattern accepts the text, or when its name
//    equals the text (letter case counts);
//  - a matching NXDOMAIN entry sets nameError and ends the walk; a matching
//    FWD entry gives its forward-to addresses and name and ends the walk;
//    a matching entry of the asked type adds its record (owned by the asked
//    name) and the walk goes on; other types are passed over.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "dns_message.h"
#include "vo/core/addr.h"
#include "vo/core/types.h"

// The fields of one static entry that make its record or its forwarding.
struct StaticData {
    std::string name;   // exact name (empty for a pattern entry)
    std::string regex;  // the pattern (empty for an exact-name entry)
    vo::u32 ttl = 86400;
    bool disabled = false;
    vo::u16 type = 0;
    vo::IPAddr ipv4;   // A address, FWD forward-to IPv4 address
    vo::IPAddr6 ipv6;  // AAAA address, FWD forward-to IPv6 address
    vo::u32 first = 0, weight = 0, port = 0;  // MX preference; SRV numbers
    std::string data;  // NS, CNAME, MX, TXT, SRV data; FWD forward-to name
    // The compiled pattern (reMake), copied with the entry.  (The regex
    // header stays out of here: the C library's own defines names it uses.)
    static constexpr size_t AREA_SIZE = 2600;
    std::array<vo::u8, AREA_SIZE> area{};
    bool compiled = false;

    // Compiles `regex` into the area; false (with the reason) when it is
    // refused.
    bool compile(std::string* error);
};

// The record an entry stands for, owned by `owner`; false (and no record)
// for bad data or a type without records ("static entry type not
// supported" on standard output).
bool staticToRecord(const StaticData& e, const DnsName& owner, DnsRR& out);

struct StaticMatch {
    std::vector<DnsRR> records;
    vo::IPAddr forwardV4;
    vo::IPAddr6 forwardV6;
    std::string forwardName;
    bool nameError = false;
    bool forwards() const { return !forwardV4.isAny() || !forwardV6.isAny() || !forwardName.empty(); }
};

StaticMatch matchStatic(const std::vector<StaticData>& list, const DnsName& name, vo::u16 type);
