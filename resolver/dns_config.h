// The resolver's configuration: the object "dns" (record 0 of
// /vorn/store/resolver/config, handler 2) and its upstream server entries.
//
// Keys of the object:
//   10  message[]  static servers, each {1 be32 IPv4, 2 addr6 IPv6, 3 u32 flags}
//   11  message[]  dynamic servers (the server items in use; shown, never
//                  read, never stored)
//   1/7 be32/addr6 first static server, 2/8 the second
//   3   bool       allow remote requests (the port-53 listeners)      false
//   4   u32        cache size in KiB                                  2048
//   5   u32        cache used in KiB (written always, never read)
//   6   u32        maximum TTL of cached records, seconds             604800
//   9   u32        maximum UDP packet size, at least 64               4096
//   12  u32        server timeout, ms, not 0                          2000
//   13  u32        query timeout, ms, not 0                           10000
//   14  u32        maximum concurrent client requests                 100
//   15  u32        maximum TCP sessions                               20
//   16  string     DNS-over-HTTPS URL, empty for none                 ""
//   17  bool       verify the DNS-over-HTTPS server's certificate     false
// Hotspot listening and its port are run-time fields without a key, set
// only by command 5 of handler 2; copying the object copies them.
#pragma once

#include <string>
#include <vector>

#include "vo/bus/message.h"
#include "vo/cfg/typed.h"
#include "vo/core/addr.h"
#include "vo/core/types.h"

class ResolverLooper;

// One upstream server: IPv4 address (0 for none), IPv6 address (all zero
// for none) and flags, bit 0 marking it exclusive.
struct ServerEntry {
    static constexpr vo::u32 EXCLUSIVE = 1;

    vo::IPAddr ipv4;
    vo::IPAddr6 ipv6;
    vo::u32 flags = 0;

    bool hasAddress() const { return !ipv4.isAny() || !ipv6.isAny(); }
    bool exclusive() const { return (flags & EXCLUSIVE) != 0; }

    // {1 be32, 2 addr6, 3 u32}: key 1 when the IPv4 address is set or the
    // IPv6 address is not, key 2 when the IPv6 address is set, key 3 when
    // the flags are not 0.
    void saveTo(vo::message& m) const;
    // Reads each of the keys that is present.
    void loadFrom(const vo::message& m);
    vo::message toMessage() const;

    friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};

// "<10.0.0.1,::,0>"
std::string serverText(const ServerEntry& e);
// "[<10.0.0.1,::,0>, <0.0.0.0,2001:db8::1,1>]"
std::string serverListText(const std::vector<ServerEntry>& list);

namespace cfgkey {
constexpr vo::u32 SERVER1 = 1, SERVER2 = 2, SERVER1_V6 = 7, SERVER2_V6 = 8;
constexpr vo::u32 ALLOW_REMOTE = 3, CACHE_SIZE = 4, CACHE_USED = 5, MAX_TTL = 6;
constexpr vo::u32 MAX_UDP = 9, STATIC_SERVERS = 10, DYNAMIC_SERVERS = 11;
constexpr vo::u32 SERVER_TIMEOUT = 12, QUERY_TIMEOUT = 13, MAX_REQUESTS = 14, MAX_TCP = 15;
constexpr vo::u32 DOH_URL = 16, DOH_VERIFY = 17;
// Command 5 of handler 2 (hotspot listening) and its port key.
constexpr vo::u32 CMD_HOTSPOT = 5, HOTSPOT_PORT = 8;
}  // namespace cfgkey

class DnsConfig : public vo::Object {
public:
    std::vector<ServerEntry> staticServers;
    std::vector<ServerEntry> dynamicServers;
    bool allowRemote = false;
    vo::u32 cacheSize = 2048;  // KiB
    vo::u32 maxTtl = 604800;
    vo::u32 maxUdpSize = 4096;
    vo::u32 serverTimeout = 2000;  // ms
    vo::u32 queryTimeout = 10000;  // ms
    vo::u32 maxRequests = 100;
    vo::u32 maxTcpSessions = 20;
    std::string dohUrl;
    bool dohVerify = false;
    // Run-time only (command 5 of handler 2).
    bool hotspot = false;
    vo::u32 hotspotPort = 0;

    std::string objName() const override { return "dns"; }
    void saveTo(vo::message& out, vo::u32 flags) const override;
    void loadFrom(const vo::message& in, vo::u32 flags) override;
};

// Handler 2.  Applying a configuration recomputes the server lists, sizes
// the cache, reopens the listeners and hands a changed DNS-over-HTTPS URL
// or verify flag to the DNS-over-HTTPS client.  Two checks come first:
// "max-udp-packet-size must be >= 64" and "timeouts have to be > 0".
//
// A stored configuration that fails the checks at start is replaced by the
// defaults, and those are applied (so the listeners follow key 3 rather
// than staying as the program opened them before loading).
//
// Command 5 (hotspot, policy bit 0x80 like every other change):
// OBJ_DISABLED (default true) false turns hotspot listening on, key 8 is
// the port; the listeners are reopened at once; nothing is stored.
//
// The server items of handler 4 travel in this handler's state across an
// idle stop (key 11: {OBJ_ID, 1, 2, 3} per item) and are applied at once
// when they come back.
class DnsConfigHolder : public vo::TypedHolder<DnsConfig> {
public:
    static constexpr const char* PATH = "/vorn/store/resolver/config";  // sysPath() by vo::Store

    explicit DnsConfigHolder(ResolverLooper& loop);

    void init() override;
    vo::message apply(DnsConfig* old, DnsConfig* cfg) override;
    vo::message cmdUnknown(const vo::message& req, vo::u32 cmd) override;
    void savePermData(vo::message& state) override;
    void loadPermData(const vo::message& state) override;

    // The two checks; an empty message when the object passes.
    static vo::message check(const DnsConfig& cfg);

private:
    ResolverLooper& loop_;
    bool initRefused_ = false;
};
