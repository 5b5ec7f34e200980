/*
 * Runs an SNMP agent on the message bus: it answers UDP requests, keeps the settings record and
 * asks other programs for data. init() loads the record, counts the boot and opens the socket if
 * the agent is enabled; from then on receive() hands datagrams to replyMaker_, as rawPdu() does
 * for requests that come over the bus. Settings pass through applyConfig() on a copy and take
 * effect in commit(), while configOf() turns them back into a record. The interface filter in
 * force lives in a global, outside cfg_. Timers capture the object, so they must be removed before
 * it goes.
 */
#include "snmplooper.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "community.h"
#include "vo/bus/error.h"
#include "vo/core/clock.h"
#include "vo/core/sys.h"
#include "vo/core/udp.h"

using vo::message;
using vo::u32;
namespace k = snmpkeys;

SnmpLooper* loop = nullptr;
// The filter in force. current() puts it over the copy in cfg_, and commit() replaces it.
std::set<vo::u32> interfaceFilter;
// Larger than the biggest IPv4 UDP payload (65507 bytes). The next receive() overwrites it, so
// nothing may keep a pointer into it.
unsigned char c_buf[65536];
std::vector<TrapMaker> trapMakers;
// A trap generator number in the settings is an index into this vector, so reordering it changes
// what stored numbers select.
std::vector<Scriber> scribers;

namespace {

bool isUnspecified(const vo::IPAddr6& a) {
    return a.isAny() || (a.isIPv4Mapped() && a.ipv4().isAny());
}

vo::IPAddr6 mapped(u32 networkOrder) {
    vo::IPAddr6 a;
    a.setIPv4Mapped(vo::IPAddr(networkOrder));
    return a;
}

// IPv4 peers come out in mapped form, so a peer looks the same whether it arrived on an IPv4 or a
// dual-stack socket. Another address family gives the all-zero address.
vo::IPAddr6 peerOf(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) {
        return mapped(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr);
    }
    vo::Addr6 a;
    if (sa.ss_family == AF_INET6)
        memcpy(a.b.data(), &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, 16);
    return vo::IPAddr6(a);
}

// A target entry of the record (or the record itself, old layout).
bool targetOf(const message& m, vo::IPAddr6& out) {
    // The IPv6 field wins if an entry has both. With neither, out is left alone and the caller
    // adds no target.
    if (m.has<vo::Addr6>(k::TARGET_V6)) {
        out = vo::IPAddr6(m.get<vo::Addr6>(k::TARGET_V6));
        return true;
    }
    if (m.has<vo::be32>(k::TARGET_V4)) {
        out = mapped(m.get<vo::be32>(k::TARGET_V4).s_addr);
        return true;
    }
    return false;
}

std::string stripNewline(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

// ---------------------------------------------------------------- life

SnmpLooper::SnmpLooper()
    : store_("/vorn/store/snmpd"),  // sysPath()
      startUptime_(vo::getUptime()),
      startTicks_(vo::getJiffies()) {
    // The first looper made becomes the global one; a later one leaves it, and the destructor
    // clears it only if it is its own.
    if (!::loop) ::loop = this;
    cfg_.engineId = makeEngineId("");
    getPolicies().add_policy(CMD_SNMP_GET_OID, 0x200);
    getPolicies().add_policy(vo::CMD_SET, vo::POLICY_WRITE);
}

SnmpLooper::~SnmpLooper() {
    // This also removes the bind retry timer. The other two are removed below, as their callbacks
    // would otherwise run on a destroyed object.
    closeSocket();
    vo::Runner* r = vo::getRunner();
    if (blacklistTimer_) r->removeTimer(blacklistTimer_);
    if (startupTimer_) r->removeTimer(startupTimer_);
    if (::loop == this) ::loop = nullptr;
}

void SnmpLooper::init() {
    getPolicies().add_policy(CMD_SNMP_NOTIFY, vo::POLICY_WRITE);
    message rec;
    if (store_.get(0, rec))
        setConfig(rec, true);
    else
        cfg_.engineId = makeEngineId("");
    // Counted and stored before the socket opens, so no request is answered under a boot count
    // that is not yet in the record.
    cfg_.boots++;
    errLine("engine = " + std::to_string(cfg_.boots) + " " +
            vo::hexdump(cfg_.engineId.data(), cfg_.engineId.size(), 0x20000000));
    store_.set(0, getConfig());
    // Loading does not regenerate keys in commit(), so it is done here, once the engine id is
    // settled.
    regenerateKeys();
    if (cfg_.enabled) {
        // With retry set, an address that cannot be bound yet is no error: bind() keeps trying on
        // a timer. Only a failure to create the socket is reported here.
        message r = enable(true);
        if (vo::isError(r)) wlog() << vo::getError(r);
    } else {
        mayLeave();
    }
}

void SnmpLooper::armTimers() {
    vo::Runner* r = vo::getRunner();
    if (startupTimer_) r->removeTimer(startupTimer_);
    startupTimer_ = r->addTimer(500, [this] {
        // Zero means no timer is pending. It is cleared first so that nobody later removes a timer
        // that has already fired.
        startupTimer_ = 0;
        startup();
    });
    if (blacklistTimer_) r->removeTimer(blacklistTimer_);
    blacklistTimer_ = r->addTimer(BLACKLIST_CHECK_TICKS, [this] {
        blacklistTimer_ = 0;
        checkBlacklist();
    });
}

// Counted from the creation of this object, so it starts again at zero in each run, while boots
// goes up by one in init().
u32 SnmpLooper::engineTime() const { return vo::getUptime() - startUptime_; }

// The unsigned difference stays right when a 32-bit counter wraps: from 0xFFFFFFF0 to 0x10 it
// gives 0x20.
u32 SnmpLooper::ticksSinceStart() const { return vo::getJiffies() - startTicks_; }

void SnmpLooper::mayLeave() {
    if (!clientCreated) setupLeave(IDLE_TICKS);
}

// The community table localises every user key with the engine id; the
// agent has no users yet.
void SnmpLooper::regenerateKeys() {
    if (communities) communities->regenerateKeys(cfg_.engineId);
}

// ---------------------------------------------------------------- settings

std::string SnmpLooper::makeEngineId(const std::string& tail) {
    return std::string(reinterpret_cast<const char*>(ENGINE_ID_HEAD), sizeof ENGINE_ID_HEAD) + tail;
}

// Changes only what the record carries; an absent field keeps its value in s. It touches nothing
// but s, so cmdSet() can try a change and drop it. Loading differs at the end: it always sets the
// engine id and leaves the generator list as it came.
void SnmpLooper::applyConfig(SnmpSettings& s, const message& rec, bool loading) {
    if (rec.has<bool>(k::ENABLED)) s.enabled = rec.get<bool>(k::ENABLED);
    if (rec.has<std::string>(k::COMMUNITY_TEXT))
        s.communityText = rec.get<std::string>(k::COMMUNITY_TEXT);
    if (rec.has<std::string>(k::CONTACT)) s.contact = rec.get<std::string>(k::CONTACT);
    if (rec.has<std::string>(k::LOCATION)) s.location = rec.get<std::string>(k::LOCATION);
    if (rec.has<u32>(k::TRAP_COMMUNITY)) s.trapCommunity = rec.get<u32>(k::TRAP_COMMUNITY);
    if (rec.has<u32>(k::TRAP_VERSION)) s.trapVersion = rec.get<u32>(k::TRAP_VERSION);
    if (rec.has<u32>(k::BOOTS)) s.boots = rec.get<u32>(k::BOOTS);

    if (rec.has<vo::be32>(k::SRC_V4))
        s.srcAddress = mapped(rec.get<vo::be32>(k::SRC_V4).s_addr);
    else if (rec.has<vo::Addr6>(k::SRC_V6))
        s.srcAddress = vo::IPAddr6(rec.get<vo::Addr6>(k::SRC_V6));

    if (rec.hasVector<message>(k::TARGETS)) {
        // A list replaces the old targets as a whole; entries without an address are dropped.
        s.trapTargets.clear();
        for (const message& t : rec.getVector<message>(k::TARGETS)) {
            vo::IPAddr6 a;
            if (targetOf(t, a)) s.trapTargets.push_back(a);
        }
    } else {
        // An old layout keeps one target at the top level.
        vo::IPAddr6 a;
        if (targetOf(rec, a)) s.trapTargets.push_back(a);
    }

    if (rec.hasVector<message>(k::IF_FILTER)) {
        s.interfaceFilter.clear();
        for (const message& f : rec.getVector<message>(k::IF_FILTER))
            s.interfaceFilter.insert(f.get<u32>(k::IF_ID, 0xffffffff));
    }
    if (rec.hasVector<u32>(k::GENERATORS)) s.trapGenerators = rec.getVector<u32>(k::GENERATORS);

    if (loading) {
        // configOf() writes version 1, so only a record without a version, or with 0, gets this
        // generator added.
        if (rec.get<u32>(vo::OBJ_VERSION, 0) == 0) s.trapGenerators.push_back(GEN_TEMP_EXCEPTION);
        s.engineId = makeEngineId(rec.get<std::string>(k::ENGINE_TAIL));
        return;
    }
    if (rec.has<std::string>(k::ENGINE_TAIL))
        s.engineId = makeEngineId(rec.get<std::string>(k::ENGINE_TAIL));
    // Keeps the first of each repeated number, in order: 2, 5, 2 becomes 2, 5.
    std::vector<u32> unique;
    for (u32 g : s.trapGenerators)
        if (std::find(unique.begin(), unique.end(), g) == unique.end()) unique.push_back(g);
    s.trapGenerators = std::move(unique);
}

SnmpSettings SnmpLooper::current() const {
    SnmpSettings s = cfg_;
    s.interfaceFilter = ::interfaceFilter;
    return s;
}

// Puts settings in force. The filter is copied out before next is moved from, and keys are
// regenerated after cfg_ is assigned, because regenerateKeys() reads the engine id from there.
void SnmpLooper::commit(SnmpSettings next, bool engineChanged, bool resubscribe) {
    ::interfaceFilter = next.interfaceFilter;
    cfg_ = std::move(next);
    if (engineChanged) regenerateKeys();
    if (!resubscribe) return;
    // Everything is unsubscribed first, so generators dropped from the list stop and the others
    // start afresh.
    for (Scriber& s : scribers)
        if (s.unsubscribe()) errLine("unsubscribed from " + s.name);
    for (u32 g : cfg_.trapGenerators) {
        // Not every generator number has a Scriber; one past the end is still kept in the
        // settings.
        if (g >= scribers.size()) continue;
        scribers[g].subscribe();
        errLine("subscribed to " + scribers[g].name);
    }
}

void SnmpLooper::setConfig(const message& rec, bool loading) {
    SnmpSettings next = current();
    applyConfig(next, rec, loading);
    // While loading, both steps are left out: init() regenerates the keys and startSubscribers()
    // subscribes.
    commit(std::move(next), !loading && rec.has<std::string>(k::ENGINE_TAIL), !loading);
}

// The inverse of applyConfig(), used for the stored record, for replies and for undo. A field
// added to one must be added to the other, or it is lost on restart.
message SnmpLooper::configOf(const SnmpSettings& s) {
    message m;
    m.insert<u32>(vo::OBJ_VERSION, 1);
    m.insert<std::string>(k::COMMUNITY_TEXT, s.communityText);
    m.insert<std::string>(k::CONTACT, s.contact);
    m.insert<std::string>(k::LOCATION, s.location);
    // Only the part after the fixed head is stored, since makeEngineId() puts the head back;
    // storing the whole id would double it at the next load.
    m.insert<std::string>(k::ENGINE_TAIL, s.engineId.size() > sizeof ENGINE_ID_HEAD
                                              ? s.engineId.substr(sizeof ENGINE_ID_HEAD)
                                              : std::string());
    std::vector<message> targets;
    for (const vo::IPAddr6& t : s.trapTargets) {
        message e;
        if (t.isIPv4Mapped())
            e.insert<vo::be32>(k::TARGET_V4, vo::be32{t.ipv4().raw()});
        else
            e.insert<vo::Addr6>(k::TARGET_V6, t.addr());
        targets.push_back(std::move(e));
    }
    m.insert_vector<message>(k::TARGETS, std::move(targets));
    if (s.srcAddress.isIPv4Mapped())
        m.insert<vo::be32>(k::SRC_V4, vo::be32{s.srcAddress.ipv4().raw()});
    else
        m.insert<vo::Addr6>(k::SRC_V6, s.srcAddress.addr());
    m.insert<u32>(k::TRAP_VERSION, s.trapVersion);
    m.insert<u32>(k::TRAP_COMMUNITY, s.trapCommunity);
    m.insert_vector<u32>(k::GENERATORS, s.trapGenerators);
    m.insert<u32>(k::BOOTS, s.boots);
    m.insert<bool>(k::ENABLED, s.enabled);
    if (!s.interfaceFilter.empty()) {
        std::vector<message> filter;
        for (u32 id : s.interfaceFilter) {
            message e;
            e.insert<u32>(k::IF_ID, id);
            filter.push_back(std::move(e));
        }
        m.insert_vector<message>(k::IF_FILTER, std::move(filter));
    }
    return m;
}

message SnmpLooper::getConfig() const { return configOf(current()); }

message SnmpLooper::defaultsRecord() {
    message d;
    d.insert<std::string>(k::CONTACT, "");
    d.insert<std::string>(k::LOCATION, "");
    d.insert<std::string>(k::ENGINE_TAIL, "");
    d.insert_vector<message>(k::TARGETS, {});
    d.insert<u32>(k::TRAP_VERSION, 0);
    d.insert<u32>(k::TRAP_COMMUNITY, 0);
    d.insert_vector<u32>(k::GENERATORS, {GEN_TEMP_EXCEPTION});
    d.insert<bool>(k::ENABLED, false);
    d.insert<vo::be32>(k::SRC_V4, vo::be32{0});
    d.insert<vo::Addr6>(k::SRC_V6, vo::Addr6{});
    return d;
}

bool SnmpLooper::hasTrap(u32 generator) const {
    return std::find(cfg_.trapGenerators.begin(), cfg_.trapGenerators.end(), generator) !=
           cfg_.trapGenerators.end();
}

message SnmpLooper::cmdGet(const message& req) {
    message r = getConfig();
    if (req.get<u32>(vo::OBJ_FLAGS, vo::FLAGS_DEFAULT) & vo::FLAG_DEFAULTS)
        r.insert<message>(vo::OBJ_DEFAULTS, defaultsRecord());
    return r;
}

message SnmpLooper::getObject(u32, u32) { return getConfig(); }

message SnmpLooper::cmdSet(const message& req) {
    // Taken before any change and marked as a set command, so that it can be sent back as it is to
    // restore the old values.
    message undo = getConfig();
    undo.insert<u32>(vo::SYS_COMMAND, vo::CMD_SET);
    std::vector<u32> from = req.getVector<u32>(vo::SYS_FROM);
    if (!from.empty()) errLine("cmd_set from " + std::to_string(from.front()));

    // The change is made on a copy; it takes effect only once the socket is
    // bound as it asks and the record is stored.
    SnmpSettings old = current();
    SnmpSettings next = old;
    applyConfig(next, req, false);
    // Turning the agent on or off, or a new src-address, binds anew.
    bool rebind = next.enabled != old.enabled || !(next.srcAddress == old.srcAddress);
    // Must be read before disable(), which removes the retry timer and so loses the answer.
    bool wasRetrying = bindRetryPending();
    // Goes back to the old socket state, with retries if the old address was still waiting for its
    // bind. When the agent was off, mayLeave() is called explicitly: disable() skips it if no
    // socket is open, and openSocket() may have set the leave time to 0.
    auto restore = [&] {
        disable();
        if (old.enabled)
            openSocket(old.srcAddress, wasRetrying);
        else
            mayLeave();
    };
    if (rebind) {
        disable();
        if (!old.enabled) next.boots = 0;
        if (next.enabled) {
            // Without retry, so a bad address is reported to the sender instead of being tried
            // again in the background.
            message r = openSocket(next.srcAddress, false);
            if (vo::isError(r)) {
                restore();
                return r;
            }
        }
    }
    // Stored before commit(): if this fails, cfg_, the filter and the subscriptions are still the
    // old ones and only the socket needs restoring.
    if (!store_.set(0, configOf(next))) {
        if (rebind) restore();
        return vo::failedMsg("cannot store snmp settings");
    }
    commit(std::move(next), req.has<std::string>(k::ENGINE_TAIL), true);
    sendUndo(req, undo, "changed snmp settings");
    notifyChange(vo::ID_NONE, false, nullptr);
    return message();
}

// ---------------------------------------------------------------- commands

message SnmpLooper::cmdUnknown(const message& req, u32 cmd) {
    switch (cmd) {
        case CMD_SNMP_NOTIFY:
        case NOTIFY_INTERFACE_CHANGE:
        case CMD_SNMP_NOTIFY_B:
            // The sender gets an empty message whatever becomes of the notification.
            send_trap(req);
            return message();
        case CMD_SNMP_RAW_PDU:
            return rawPdu(req);
        default:
            return vo::Looper::cmdUnknown(req, cmd);
    }
}

// Wraps a bare PDU in a message, runs it through the same replyMaker_ as network requests, and
// unwraps the answer. Passing &req, where receive() passes nullptr, tells the two paths apart.
message SnmpLooper::rawPdu(const message& req) {
    vo::bytes pdu = req.get<vo::bytes>(k::PDU);
    // Anyone may read through here; a Set needs the configuration right.
    // (A sender with every right comes without SYS_POLICY.)
    const u32 policy = req.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
    // 0xA3 is the tag of a SetRequest PDU. The empty check comes first because pdu[0] needs a byte
    // to read.
    if (!pdu.empty() && pdu[0] == 0xA3 && !(policy & vo::POLICY_WRITE))
        return vo::errorMsg(vo::ERR_DENIED, "");
    // SEQUENCE { INTEGER 1, OCTET STRING "fake", the PDU as it is }
    static const unsigned char head[] = {0x02, 0x01, 0x01, 0x04, 0x04, 'f', 'a', 'k', 'e'};
    size_t len = sizeof head + pdu.size();
    vo::bytes wrapped{0x30};
    // BER length: below 128 it is one byte, otherwise 0x80 plus the count of length bytes, then
    // those bytes, high first. The head is 9 bytes, so a 100-byte PDU gives 6D, while a 300-byte
    // one gives 309, written 82 01 35.
    if (len < 0x80) {
        wrapped.push_back(u32(len));
    } else {
        unsigned char lb[4];
        int n = 0;
        // Collects the bytes low first; the loop below writes them out in reverse.
        for (size_t v = len; v; v >>= 8) lb[n++] = static_cast<unsigned char>(v);
        wrapped.push_back(0x80 | n);
        while (n) wrapped.push_back(lb[--n]);
    }
    wrapped.insert(wrapped.end(), head, head + sizeof head);
    wrapped.insert(wrapped.end(), pdu.begin(), pdu.end());

    OutStream out;
    if (!replyMaker_(wrapped.data(), wrapped.size(), vo::IPAddr6(), &req, out) || out.failed())
        return vo::errorMsg(vo::ERR_FAILED, "wrong SNMP req");
    InStream in(out.data().data(), out.size());
    std::string community;
    std::vector<unsigned char> reply;
    // Reads past the version and community of the reply, so the sender gets back a PDU without the
    // wrapping, as it sent one.
    if (in.getVersion() < 0 || !in.getString(&community) || !in.getBlob(&reply))
        return vo::errorMsg(vo::ERR_FAILED, "internal err");
    message r;
    r.insert<vo::bytes>(k::PDU, vo::bytes(reply.begin(), reply.end()));
    return r;
}

// ---------------------------------------------------------------- the socket

message SnmpLooper::enable(bool retry) { return openSocket(cfg_.srcAddress, retry); }

// Does nothing if a socket is open, even for another src, so a change of address needs disable()
// first. Success with retry set means only that the socket exists; it may not be bound yet.
message SnmpLooper::openSocket(const vo::IPAddr6& src, bool retry) {
    if (sock_ >= 0) return message();
    // Replaces the IDLE_TICKS that mayLeave() may have set, as in cmdSet(), where disable() runs
    // just before.
    setupLeave(0);
    bool any = isUnspecified(src);
    int family = any ? AF_INET6 : (src.isIPv4Mapped() ? AF_INET : AF_INET6);
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A system without IPv6 can still serve every IPv4 address; a specific source address has no
    // such fallback.
    if (fd < 0 && any) {
        family = AF_INET;
        fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        vo::logErrno(TOPIC_SNMP, "socket");
        return vo::failedMsg("cannot create service connection");
    }
    int on = 1;
    if (any) {
        if (family == AF_INET6) {
            // IPv4 requests arrive on the same socket, as mapped addresses.
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        // Each request tells the address it was sent to, so that its reply
        // leaves from there.
        if (!vo::enablePacketInfo(fd)) vo::logErrno(TOPIC_SNMP, "setsockopt");
    }
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before bind(), which works on sock_ and sockSrc_ and is run again later by the retry
    // timer.
    sock_ = fd;
    sockSrc_ = src;
    return bind(retry, family == AF_INET6);
}

// ipv6 must match the family the socket was created with, so the retry timer carries it along with
// the same open socket.
message SnmpLooper::bind(bool retry, bool ipv6) {
    sockaddr_storage sa{};
    socklen_t len;
    u32 port = servicePort;
    if (ipv6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        if (!isUnspecified(sockSrc_)) memcpy(&s6->sin6_addr, sockSrc_.addr().b.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        s4->sin_addr.s_addr = isUnspecified(sockSrc_) ? htonl(INADDR_ANY) : sockSrc_.ipv4().raw();
        len = sizeof(sockaddr_in);
    }
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
        // Registered only once bound, so receive() never runs for a socket still waiting to bind.
        runner()->addSocket(sock_, vo::EV_READ, [this](int fd, u32 ev) { receive(fd, ev); });
        return message();
    }
    if (!retry) {
        // Logged before close(), which could change errno. Setting sock_ to -1 then lets
        // openSocket() be called again.
        vo::logErrno(TOPIC_SNMP, "bind");
        close(sock_);
        sock_ = -1;
        return vo::failedMsg("cannot bind to requested src-address");
    }
    // The socket stays open between tries, so sock_ >= 0 does not mean that requests are arriving.
    retryTimer_ = vo::getRunner()->addTimer(BIND_RETRY_TICKS, [this, ipv6] {
        retryTimer_ = 0;
        bind(true, ipv6);
    });
    return message();
}

void SnmpLooper::closeSocket() {
    if (sock_ < 0) return;
    // Taken out of the runner before close(), since the system may give the same descriptor number
    // to the next file opened.
    runner()->removeSocket(sock_);
    close(sock_);
    sock_ = -1;
    // Left pending, it would call bind() with sock_ at -1.
    if (retryTimer_) {
        vo::getRunner()->removeTimer(retryTimer_);
        retryTimer_ = 0;
    }
}

void SnmpLooper::disable() {
    if (sock_ < 0) return;
    closeSocket();
    mayLeave();
}

void SnmpLooper::receive(int fd, unsigned) {
    vo::UdpRequest rq;
    ssize_t n = vo::udpReceive(fd, c_buf, sizeof c_buf, rq);
    // A request cut short cannot be parsed whole, so it is dropped without a reply.
    if (n < 0 || rq.truncated) return;
    OutStream out;
    vo::IPAddr6 peer = peerOf(rq.peer);
    if (!replyMaker_(c_buf, size_t(n), peer, nullptr, out)) return;
    // A reply the writer refused is never sent half made.
    if (out.failed() || out.openSequences() != 0) return;
    // rq also carries the address the request was sent to, which a socket bound to every address
    // needs to reply from the right one.
    vo::udpReply(fd, rq, out.data().data(), out.size());
}

// ---------------------------------------------------------------- exchanges

bool SnmpLooper::isBlacklisted(u32 program) const {
    for (const auto& [id, when] : blacklist_)
        if (id == program) return true;
    return false;
}

// Each exchange waits EXCHANGE_TIMEOUT_TICKS, whatever timeout the caller passes. A program that
// times out is blacklisted, and later requests to it fail at once rather than hold up the agent
// again.
message SnmpLooper::exchangeMessage(message req, u32) {
    std::vector<u32> to = req.getVector<u32>(vo::SYS_TO);
    // A request without a receiver is counted as program 0.
    u32 program = to.empty() ? 0 : to.front();
    if (isBlacklisted(program)) {
        outLine("skipping due to blacklisted program: " + std::to_string(program));
        return vo::failedMsg("");
    }
    message r = vo::Looper::exchangeMessage(req, EXCHANGE_TIMEOUT_TICKS);
    u32 code = 0;
    std::string text;
    if (vo::isError(r, &code, &text)) {
        errLine("exchange error: " + text);
        outLine(stripNewline(req.dump("")));
        outLine(stripNewline(r.dump("")));
        // Other errors do not blacklist: only silence costs the full wait.
        if (code == vo::ERR_TIMEOUT) {
            wlog() << "timeout while waiting for program " << program;
            blacklist_.emplace_back(program, vo::getUptime());
        }
    }
    return r;
}

void SnmpLooper::checkBlacklist() {
    u32 up = vo::getUptime();
    u32 threshold = up > BLACKLIST_SECONDS ? up - BLACKLIST_SECONDS : up;
    blacklist_.erase(
        std::remove_if(blacklist_.begin(), blacklist_.end(),
                       [&](const std::pair<u32, u32>& e) { return e.second <= threshold; }),
        blacklist_.end());
    vo::Runner* r = vo::getRunner();
    // Drops a timer still pending when this is called from elsewhere, so that only one check is
    // ever scheduled.
    if (blacklistTimer_) r->removeTimer(blacklistTimer_);
    blacklistTimer_ = r->addTimer(BLACKLIST_CHECK_TICKS, [this] {
        blacklistTimer_ = 0;
        checkBlacklist();
    });
}

// Answers a repeated request from memory for CACHE_TICKS. cache_ holds the replies and cacheOrder_
// the same keys, oldest first; both must change together.
message SnmpLooper::cachedExchangeMessage(const message& request, bool keep, bool* hit) {
    message req = request;
    // The id would make equal requests differ, so it is taken out before the flattened request
    // becomes the key.
    req.remove<u32>(vo::SYS_REQUEST_ID);
    vo::bytes key = req.flatten();
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        if (vo::getJiffies() - it->second.ticks < CACHE_TICKS) {
            if (hit) *hit = true;
            return it->second.reply;
        }
        // A key left behind here would be listed twice after the refill, and evicting the old one
        // would throw out the fresh reply.
        cacheOrder_.remove(key);
        cache_.erase(it);
    }
    if (hit) *hit = false;
    message reply = exchangeMessage(req, vo::DEFAULT_TIMEOUT);
    CacheEntry& e = cache_[key];
    e.ticks = vo::getJiffies();
    // Error replies are kept too, so a failing request is not repeated until its entry expires.
    e.reply = reply;
    cacheOrder_.push_back(std::move(key));
    // With keep set, nothing is evicted and the cache may grow past CACHE_KEYS. Otherwise one
    // entry goes, the oldest, never the one just added at the back.
    if (!keep && cacheOrder_.size() > CACHE_KEYS) {
        cache_.erase(cacheOrder_.front());
        cacheOrder_.pop_front();
    }
    return reply;
}

// ---------------------------------------------------------------- notifications

// Notifications are built by the notification code; until the agent has
// it, the sources are accepted and nothing is sent.
void SnmpLooper::send_trap(const message&) {}

void SnmpLooper::startup() {
    if (hasTrap(GEN_START_TRAP)) send_trap(message());
}

// Does for the loaded settings what commit() leaves out while loading. Call it once scribers is
// filled, as numbers past its end are skipped.
void SnmpLooper::startSubscribers() {
    for (u32 g : cfg_.trapGenerators)
        if (g < scribers.size()) scribers[g].subscribe();
}
