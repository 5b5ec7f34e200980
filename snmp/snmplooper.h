// The SNMP agent's bus loop: its settings, the UDP socket every request
// comes in on and every reply leaves from, the SNMPv3 engine identity, and
// the bus exchanges of the MIB modules (blacklist and reply cache).
//
// The process has one loop, `loop`.  Its own path serves the settings:
//
//   CMD_GET            the settings record (OBJ_FLAGS bit 29: with
//                      OBJ_DEFAULTS)
//   CMD_SET            changes settings (policy 0x80); all or nothing: a
//                      change that needs the socket bound anew is bound
//                      first and committed only when that worked
//   command 1, NOTIFY_INTERFACE_CHANGE, 0xfe000b
//                      notification sources (command 1 needs 0x80)
//   command 2          remote SNMP get (policy 0x200)
//   command 3          a raw SNMP PDU in raw key 20, answered in key 20
//
// The settings record (record 0 of /vorn/store/snmpd):
//
//   OBJ_VERSION  u32         1 (absent or 0: an old layout)
//   1            bool        enabled
//   2, 3         string      contact, location
//   4            string      kept as set ("public")
//   10           string      the engine id's tail
//   13           u32         engine boots
//   17           u32         trap community (object id, 0xffffffff none)
//   18           u32         trap version (0, 1, 3)
//   19           u32[]       trap generators
//   24           msg[]       interface filter, {25: interface id} each
//   26           msg[]       trap targets, {16: IPv4} or {14: IPv6} each
//   27 / 28      be32 / v6   src-address (IPv4 / otherwise, :: any)
//
// This header is exported to MIB plug-ins.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ber.h"
#include "snmplog.h"
#include "trap.h"
#include "vo/bus/looper.h"
#include "vo/core/addr.h"
#include "vo/core/runner.h"
#include "vo/store/store.h"

namespace snmpkeys {
constexpr vo::u32 ENABLED = 1;
constexpr vo::u32 CONTACT = 2;
constexpr vo::u32 LOCATION = 3;
constexpr vo::u32 COMMUNITY_TEXT = 4;
constexpr vo::u32 ENGINE_TAIL = 10;
constexpr vo::u32 BOOTS = 13;
constexpr vo::u32 TARGET_V6 = 14;
constexpr vo::u32 TARGET_V4 = 16;
constexpr vo::u32 TRAP_COMMUNITY = 17;
constexpr vo::u32 TRAP_VERSION = 18;
constexpr vo::u32 GENERATORS = 19;
constexpr vo::u32 PDU = 20;
constexpr vo::u32 IF_FILTER = 24;
constexpr vo::u32 IF_ID = 25;
constexpr vo::u32 TARGETS = 26;
constexpr vo::u32 SRC_V4 = 27;
constexpr vo::u32 SRC_V6 = 28;
}  // namespace snmpkeys

// Commands of the loop besides the standard ones.
constexpr vo::u32 CMD_SNMP_NOTIFY = 1;
constexpr vo::u32 CMD_SNMP_GET_OID = 2;
constexpr vo::u32 CMD_SNMP_RAW_PDU = 3;
constexpr vo::u32 NOTIFY_INTERFACE_CHANGE = 0x10004;
constexpr vo::u32 CMD_SNMP_NOTIFY_B = 0xfe000b;

constexpr vo::u32 SNMP_PORT = 161;
// The engine id's head: enterprise 40127 with the top bit set, format 4
// (text).
constexpr unsigned char ENGINE_ID_HEAD[5] = {0x80, 0x00, 0x9c, 0xbf, 0x04};

// What the settings record holds, as values.
struct SnmpSettings {
    bool enabled = false;
    std::string contact;
    std::string location;
    std::string communityText = "public";  // key 4
    std::string engineId;                  // head and tail
    vo::u32 boots = 0;
    vo::u32 trapCommunity = 0;
    vo::u32 trapVersion = 0;
    std::vector<vo::u32> trapGenerators{GEN_TEMP_EXCEPTION};
    std::set<vo::u32> interfaceFilter;
    std::vector<vo::IPAddr6> trapTargets;  // IPv4 as mapped addresses
    vo::IPAddr6 srcAddress;                // :: any
};

// Makes the reply to one SNMP message.  data/len: the message; peer: its
// sender (IPv4 as a mapped address; :: for a raw PDU); busRequest: the bus
// request of a raw PDU, null for a datagram.  True when `reply` holds an
// answer to send.
using ReplyMaker = vo::function<bool(const unsigned char* data, size_t len, const vo::IPAddr6& peer,
                                     const vo::message* busRequest, OutStream& reply)>;

class SnmpLooper : public vo::Looper {
public:
    using u32 = vo::u32;

    // Opens the settings store; the defaults are in effect until init().
    SnmpLooper();
    ~SnmpLooper() override;

    // ---- start ----
    // Applies the stored settings, counts the start in the engine boots,
    // stores them and, when enabled, starts serving (retrying the bind).
    void init();
    // The timers of a running agent: the start notification after 500
    // ticks, the blacklist check every 1000.
    void armTimers();

    // ---- settings ----
    // Applies the keys of a record (a stored one when loading) and keeps the
    // others.
    void setConfig(const vo::message& rec, bool loading);
    vo::message getConfig() const;
    // OBJ_DEFAULTS of CMD_GET.
    static vo::message defaultsRecord();
    // The settings record of `s` (interface filter included).
    static vo::message configOf(const SnmpSettings& s);
    // Applies the keys of `rec` to `s` (no side effects).
    static void applyConfig(SnmpSettings& s, const vo::message& rec, bool loading);
    static std::string makeEngineId(const std::string& tail);
    const SnmpSettings& settings() const { return cfg_; }
    bool hasTrap(u32 generator) const;

    // ---- the socket ----
    // Opens, sets up and binds the socket on port servicePort of the
    // src-address.  A failed bind is retried every 100 ticks when `retry`,
    // else reported.  Empty result on success.
    vo::message enable(bool retry);
    void disable();
    vo::message bind(bool retry, bool ipv6);
    void receive(int fd, unsigned events);
    int socketFd() const { return sock_; }
    bool serving() const { return sock_ >= 0 && !retryTimer_; }
    bool bindRetryPending() const { return retryTimer_ != 0; }
    // The port served (tests use a free one).
    u32 servicePort = SNMP_PORT;

    // How requests are answered (none: nothing is answered).
    void setReplyMaker(ReplyMaker fn) { replyMaker_ = std::move(fn); }
    const ReplyMaker& replyMaker() const { return replyMaker_; }
    // A raw PDU (command 3): {20: the reply PDU} or an error.
    vo::message rawPdu(const vo::message& req);

    // ---- engine ----
    const std::string& engineId() const { return cfg_.engineId; }
    u32 engineBoots() const { return cfg_.boots; }
    // Seconds since the loop was built.
    u32 engineTime() const;
    // Ticks since the loop was built (notification time stamps).
    u32 ticksSinceStart() const;
    u32 timeWindow() const { return timeWindow_; }
    u32 startUptime() const { return startUptime_; }
    u32 startTicks() const { return startTicks_; }

    // ---- bus exchanges of the MIB modules ----
    // The exchange with the blacklist: a blacklisted program is not asked
    // (an error with an empty text at once); one that does not answer
    // within EXCHANGE_TIMEOUT_TICKS is blacklisted.  `timeout` is ignored.
    vo::message exchangeMessage(vo::message req, u32 timeout = vo::DEFAULT_TIMEOUT) override;
    // The same request (less SYS_REQUEST_ID) asked again within
    // CACHE_TICKS is answered from the cache, errors included.  Unless
    // `keep`, the cache holds at most CACHE_KEYS entries.  The reply is the
    // caller's own copy.
    vo::message cachedExchangeMessage(const vo::message& req, bool keep = false,
                                      bool* hit = nullptr);
    // Drops blacklist entries older than BLACKLIST_SECONDS (in the first
    // BLACKLIST_SECONDS of uptime: all of them) and checks again after 1000
    // ticks.
    void checkBlacklist();
    bool isBlacklisted(u32 program) const;
    const std::vector<std::pair<u32, u32>>& blacklist() const { return blacklist_; }
    size_t cacheSize() const { return cache_.size(); }

    static constexpr u32 EXCHANGE_TIMEOUT_TICKS = 300;  // 3000 ms
    static constexpr u32 CACHE_TICKS = 10;
    static constexpr size_t CACHE_KEYS = 20;
    static constexpr u32 BLACKLIST_SECONDS = 600;
    static constexpr u32 BLACKLIST_CHECK_TICKS = 1000;
    static constexpr u32 BIND_RETRY_TICKS = 100;
    static constexpr u32 IDLE_TICKS = 1000;

    // ---- notifications ----
    void send_trap(const vo::message& msg);
    void startup();
    // Subscribes the selected sources (at start).
    void startSubscribers();

    // Set once the SNMP client exists: the agent then never asks to be
    // stopped when idle.
    bool clientCreated = false;

    // ---- the loop's own commands ----
    vo::message cmdGet(const vo::message& req) override;
    vo::message cmdSet(const vo::message& req) override;
    vo::message cmdUnknown(const vo::message& req, u32 cmd) override;
    vo::message getObject(u32 id, u32 flags) override;

private:
    struct CacheEntry {
        u32 ticks = 0;
        vo::message reply;
    };

    // Puts a settings change into effect (the record was stored).
    void commit(SnmpSettings next, bool engineChanged, bool resubscribe);
    SnmpSettings current() const;
    // Opens and binds the socket for src.
    vo::message openSocket(const vo::IPAddr6& src, bool retry);
    void closeSocket();
    void mayLeave();
    void regenerateKeys();

    vo::Store store_;
    SnmpSettings cfg_;
    int sock_ = -1;
    vo::IPAddr6 sockSrc_;
    vo::TimerHandle retryTimer_ = 0;
    vo::TimerHandle blacklistTimer_ = 0;
    vo::TimerHandle startupTimer_ = 0;
    std::vector<std::pair<u32, u32>> blacklist_;  // program id, uptime
    u32 startUptime_;
    u32 startTicks_;
    u32 timeWindow_ = 150;
    ReplyMaker replyMaker_;
    std::map<vo::bytes, CacheEntry> cache_;
    std::list<vo::bytes> cacheOrder_;
};

// The process's loop.
extern SnmpLooper* loop;
// Interface ids of the link notifications (settings key 24; 0 stands for
// every interface).
extern std::set<vo::u32> interfaceFilter;
// The receive buffer.
extern unsigned char c_buf[65536];

// Loads the plug-ins of one folder (a system path) and runs their autorun.
void loadPluginDir(const std::string& directory);
// Loads the plug-ins of /vorn/lib/snmp and its folders.
void loadPlugins();

// The whole program: builds the loop, starts the agent and runs it.
int runAgent();
