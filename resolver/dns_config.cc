/*
 * Turns the resolver's configuration and its server entries into keyed messages and back, and puts
 * an accepted configuration into effect on the ResolverLooper. A configuration has to pass check()
 * before apply() touches the servers, the cache, the listeners or the DoH client, so a refusal
 * leaves those as they were. The hotspot command takes a shorter way: it writes into the live
 * object and reopens the listeners itself. Across an idle stop, savePermData() puts the server
 * items into the handler's state, and loadPermData() rebuilds them from it.
 */
#include "dns_config.h"

#include <algorithm>

#include "allocated_bytes.h"
#include "resolver_log.h"
#include "resolver_looper.h"
#include "vo/bus/error.h"

using vo::message;
using vo::u32;

// ---------------------------------------------------------------- ServerEntry

void ServerEntry::saveTo(message& m) const {
    if (!ipv4.isAny() || ipv6.isAny()) m.insert<vo::be32>(1, vo::be32{ipv4.raw()});
    if (!ipv6.isAny()) m.insert<vo::Addr6>(2, ipv6.addr());
    if (flags != 0) m.insert<u32>(3, flags);
}

// A field whose key is absent keeps its value, so callers that want just what the message holds
// start from a fresh entry, as both callers in this file do. That also brings back flags of 0,
// which saveTo() leaves out.
void ServerEntry::loadFrom(const message& m) {
    if (m.has<vo::be32>(1)) ipv4 = vo::IPAddr(m.get<vo::be32>(1).s_addr);
    if (m.has<vo::Addr6>(2)) ipv6 = vo::IPAddr6(m.get<vo::Addr6>(2));
    if (m.has<u32>(3)) flags = m.get<u32>(3);
}

message ServerEntry::toMessage() const {
    message m;
    saveTo(m);
    return m;
}

std::string serverText(const ServerEntry& e) {
    return "<" + e.ipv4.str() + "," + e.ipv6.str() + "," + std::to_string(e.flags) + ">";
}

std::string serverListText(const std::vector<ServerEntry>& list) {
    std::string t = "[";
    for (size_t i = 0; i < list.size(); i++) {
        if (i) t += ", ";
        t += serverText(list[i]);
    }
    return t + "]";
}

// ---------------------------------------------------------------- DnsConfig

namespace {

std::vector<message> listMessages(const std::vector<ServerEntry>& list) {
    std::vector<message> out;
    out.reserve(list.size());
    for (const ServerEntry& e : list) out.push_back(e.toMessage());
    return out;
}

// Key v4 (be32) when the IPv4 address is set or the IPv6 address is not,
// else key v6 (addr6).
void saveServer(message& out, const ServerEntry& e, u32 v4, u32 v6) {
    // An entry with both addresses goes out as IPv4 only; its IPv6 address and its flags travel in
    // key 10.
    if (!e.ipv4.isAny() || e.ipv6.isAny())
        out.insert<vo::be32>(v4, vo::be32{e.ipv4.raw()});
    else
        out.insert<vo::Addr6>(v6, e.ipv6.addr());
}

}  // namespace

void DnsConfig::saveTo(message& out, u32 flags) const {
    using namespace cfgkey;
    out.insert_vector<message>(STATIC_SERVERS, listMessages(staticServers));
    // The top bit of the flags asks for the stored form: read as a signed number they are then
    // negative, and the dynamic list is left out.
    if (vo::i32(flags) >= 0) out.insert_vector<message>(DYNAMIC_SERVERS, listMessages(dynamicServers));
    if (staticServers.size() > 0) saveServer(out, staticServers[0], SERVER1, SERVER1_V6);
    if (staticServers.size() > 1) saveServer(out, staticServers[1], SERVER2, SERVER2_V6);
    out.insert<bool>(ALLOW_REMOTE, allowRemote);
    out.insert<u32>(CACHE_SIZE, cacheSize);
    // Capped at the configured size: with 250 KiB allocated and a cacheSize of 100, the key says
    // 100.
    out.insert<u32>(CACHE_USED, std::min(cacheSize, allocatedKiB()));
    out.insert<u32>(MAX_TTL, maxTtl);
    out.insert<u32>(MAX_UDP, maxUdpSize);
    out.insert<u32>(SERVER_TIMEOUT, serverTimeout);
    out.insert<u32>(QUERY_TIMEOUT, queryTimeout);
    out.insert<u32>(MAX_REQUESTS, maxRequests);
    out.insert<u32>(MAX_TCP, maxTcpSessions);
    out.insert<std::string>(DOH_URL, dohUrl);
    out.insert<bool>(DOH_VERIFY, dohVerify);
}

// Works as a patch: an absent key leaves its setting alone, so a message with one key can change
// one setting. Ranges are not checked here but in apply(), through check().
void DnsConfig::loadFrom(const message& in, u32) {
    using namespace cfgkey;
    if (in.has<vo::be32>(SERVER1) || in.has<vo::be32>(SERVER2)) {
        // The two first servers, each starting from the entry at its
        // position (its flags, and its address when the message leaves it
        // alone): key 1 (or 2) sets the IPv4 address and clears the IPv6
        // one, key 7 (or 8) the other way round.
        std::vector<ServerEntry> rebuilt;
        const u32 keys[2][2] = {{SERVER1, SERVER1_V6}, {SERVER2, SERVER2_V6}};
        for (size_t i = 0; i < 2; i++) {
            ServerEntry e = i < staticServers.size() ? staticServers[i] : ServerEntry();
            if (in.has<vo::be32>(keys[i][0])) {
                e.ipv4 = vo::IPAddr(in.get<vo::be32>(keys[i][0]).s_addr);
                e.ipv6 = vo::IPAddr6();
            }
            if (in.has<vo::Addr6>(keys[i][1])) {
                e.ipv6 = vo::IPAddr6(in.get<vo::Addr6>(keys[i][1]));
                e.ipv4 = vo::IPAddr();
            }
            if (e.hasAddress()) rebuilt.push_back(e);
        }
        // Replaced only after the loop, because both rounds look up the old list by position.
        staticServers = std::move(rebuilt);
    }
    // Comes after keys 1 and 2 and so overrides them. Messages from saveTo() can carry both forms,
    // and only this one has the flags and the servers past the second.
    if (in.hasVector<message>(STATIC_SERVERS)) {
        staticServers.clear();
        for (const message& m : in.getVector<message>(STATIC_SERVERS)) {
            ServerEntry e;
            e.loadFrom(m);
            staticServers.push_back(e);
        }
    }
    allowRemote = in.get<bool>(ALLOW_REMOTE, allowRemote);
    cacheSize = in.get<u32>(CACHE_SIZE, cacheSize);
    maxTtl = in.get<u32>(MAX_TTL, maxTtl);
    maxUdpSize = in.get<u32>(MAX_UDP, maxUdpSize);
    serverTimeout = in.get<u32>(SERVER_TIMEOUT, serverTimeout);
    queryTimeout = in.get<u32>(QUERY_TIMEOUT, queryTimeout);
    if (in.has<u32>(MAX_REQUESTS)) maxRequests = in.get<u32>(MAX_REQUESTS);
    if (in.has<u32>(MAX_TCP)) maxTcpSessions = in.get<u32>(MAX_TCP);
    if (in.has<std::string>(DOH_URL)) dohUrl = in.get<std::string>(DOH_URL);
    if (in.has<bool>(DOH_VERIFY)) dohVerify = in.get<bool>(DOH_VERIFY);
}

// ---------------------------------------------------------------- DnsConfigHolder

DnsConfigHolder::DnsConfigHolder(ResolverLooper& loop) : TypedHolder(PATH), loop_(loop) {
    getPolicies().add_policy(cfgkey::CMD_HOTSPOT, vo::POLICY_WRITE);
}

message DnsConfigHolder::check(const DnsConfig& cfg) {
    if (cfg.maxUdpSize < 64) return vo::failedMsg("max-udp-packet-size must be >= 64");
    if (cfg.serverTimeout == 0 || cfg.queryTimeout == 0)
        return vo::failedMsg("timeouts have to be > 0");
    return message();
}

void DnsConfigHolder::init() {
    // Cleared first, so that the mark tells only of a refusal during this load.
    initRefused_ = false;
    vo::TypedHolder<DnsConfig>::init();
    // The stored object was refused and the defaults took its place: they
    // are put into effect like any loaded configuration.
    if (initRefused_) apply(nullptr, get());
}

message DnsConfigHolder::apply(DnsConfig* old, DnsConfig* cfg) {
    message refused = check(*cfg);
    if (vo::isError(refused)) {
        // Without an old object there is nothing to keep; the mark makes init() apply the
        // defaults.
        if (!old) initRefused_ = true;
        return refused;
    }
    loop_.updateServers();
    // KiB to bytes, widened before multiplying: 4194304 KiB times 1024 is 2^32, which would wrap
    // to 0 in 32 bits.
    loop_.cache().setLimit(size_t(cfg->cacheSize) * 1024);
    loop_.applyLimits(*cfg);
    loop_.listener().openListeners(cfg->allowRemote, cfg->hotspot, cfg->hotspotPort,
                                   cfg->maxUdpSize);
    // The null test comes first because the comparisons read the old object; without one the
    // client is told in any case.
    if (!old || old->dohUrl != cfg->dohUrl || old->dohVerify != cfg->dohVerify)
        loop_.doh().setDohServer(cfg->dohVerify, cfg->dohUrl);
    return message();
}

message DnsConfigHolder::cmdUnknown(const message& req, u32 cmd) {
    if (cmd != cfgkey::CMD_HOTSPOT) return vo::Handler::cmdUnknown(req, cmd);
    // Changes the live object in place, without apply(), so neither the cache nor the server lists
    // are touched.
    DnsConfig* cfg = get();
    cfg->hotspot = !req.get<bool>(vo::OBJ_DISABLED, true);
    cfg->hotspotPort = req.get<u32>(cfgkey::HOTSPOT_PORT, 0);
    loop_.listener().openListeners(cfg->allowRemote, cfg->hotspot, cfg->hotspotPort,
                                   cfg->maxUdpSize);
    return message();
}

void DnsConfigHolder::savePermData(message& state) {
    say("save perm data");
    auto& items = state.vec<message>(cfgkey::DYNAMIC_SERVERS);
    for (const auto& [id, obj] : loop_.serverItems().objects()) {
        message m;
        m.insert<u32>(vo::OBJ_ID, id);
        static_cast<ServerItem*>(obj)->entry.saveTo(m);
        items.push_back(std::move(m));
    }
    // Taken before the base class adds its own part, so the log shows the state with the server
    // items in it. A trailing newline is cut off.
    std::string dump = state.dump();
    if (!dump.empty() && dump.back() == '\n') dump.pop_back();
    say(dump);
    vo::Handler::savePermData(state);
}

void DnsConfigHolder::loadPermData(const message& state) {
    say("load perm data");
    vo::Handler::loadPermData(state);
    std::string dump = state.dump();
    if (!dump.empty() && dump.back() == '\n') dump.pop_back();
    say(dump);
    ServerItemMap& map = loop_.serverItems();
    for (const message& m : state.getVector<message>(cfgkey::DYNAMIC_SERVERS)) {
        auto* item = new ServerItem;
        // The item comes back under the ID it was saved with, or ID_NONE if the state has none.
        item->id = m.get<u32>(vo::OBJ_ID, vo::ID_NONE);
        item->entry.loadFrom(m);
        map.add(item, true);
    }
    // The items take effect at once, not only at the next change.
    loop_.updateServers();
}
