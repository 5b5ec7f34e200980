// The community table.
#include "community.h"

#include <cstring>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"

CommunityKeep* communities = nullptr;

// Context::createReply() looks communities up through here and refuses the packet on null, so an
// unknown name and a table that is not built yet end the same way.
Item* findCommunity(const std::string& name) {
    return communities ? communities->find(name) : nullptr;
}

namespace {

constexpr vo::u32 K_NAME = 5, K_READ = 6, K_WRITE = 7, K_V4 = 8, K_MASK = 9, K_AUTH_PW = 11,
                  K_PRIV_PW = 12, K_SECURITY = 15, K_AUTH_PROTO = 20, K_PRIV_PROTO = 21,
                  K_V6 = 22, K_V6_LEN = 23, K_ADDRESSES = 27;

IPPrefix6 anyPrefix() { return IPPrefix6{}; }

// Counts the leading one bits, so 0xffff0000 gives 16. Counting ends at the first zero bit:
// 0xff00ff00 gives 8. The test of n < 32 also keeps the shift below the width of the type.
unsigned maskLength(vo::u32 hostMask) {
    unsigned n = 0;
    while (n < 32 && (hostMask & (0x80000000u >> n))) ++n;
    return n;
}

// Length 0 is set apart because shifting a 32-bit value by 32 is undefined. Length 24 shifts by 8
// and gives 0xffffff00; len must not exceed 32.
vo::u32 lengthMask(unsigned len) { return len == 0 ? 0 : 0xffffffffu << (32 - len); }

IPPrefix6 v4Prefix(vo::u32 hostAddr, vo::u32 hostMask) {
    IPPrefix6 p;
    p.addr.setIPv4Mapped(vo::IPAddr::fromHost(hostAddr));
    // A /16 is stored as 112: the 96 bits before the mapped address have to match too, which keeps
    // a pure v6 peer out of an IPv4 prefix.
    p.length = 96 + maskLength(hostMask);
    return p;
}

// Reads either form of a prefix; the v6 pair wins when both are there. A form counts only with
// both of its fields, and on false p keeps what it held.
bool prefixOf(const vo::message& m, IPPrefix6& p) {
    if (m.has<vo::Addr6>(K_V6) && m.has<vo::u32>(K_V6_LEN)) {
        p.addr = vo::IPAddr6(m.get<vo::Addr6>(K_V6));
        // Cutting the length to 128 keeps length minus 96 in putPrefix() within the 32 that
        // lengthMask() can take.
        p.length = std::min<vo::u32>(m.get<vo::u32>(K_V6_LEN), 128);
        return true;
    }
    if (m.has<vo::u32>(K_V4) && m.has<vo::u32>(K_MASK)) {
        p = v4Prefix(m.get<vo::u32>(K_V4), m.get<vo::u32>(K_MASK));
        return true;
    }
    return false;
}

void putPrefix(vo::message& m, const IPPrefix6& p, bool v4) {
    if (v4) {
        m.insert<vo::u32>(K_V4, p.addr.isIPv4Mapped() ? p.addr.ipv4().host() : 0);
        m.insert<vo::u32>(K_MASK, lengthMask(p.length >= 96 ? p.length - 96 : 0));
    } else {
        m.insert<vo::Addr6>(K_V6, p.addr.addr());
        m.insert<vo::u32>(K_V6_LEN, p.length);
    }
}

}  // namespace

// Compares whole bytes first, then the bits left over: a /36 compares 4 bytes and the top 4 bits
// of the fifth, with mask 0xf0. Length 0 compares nothing and holds every address.
bool IPPrefix6::has(const vo::IPAddr6& a) const {
    const auto& x = addr.addr().b;
    const auto& y = a.addr().b;
    unsigned len = std::min(length, 128u);
    unsigned full = len / 8;
    if (std::memcmp(x.data(), y.data(), full) != 0) return false;
    unsigned rest = len % 8;
    // This return also serves /128, where full is 16 and x[full] would lie past the last byte.
    if (!rest) return true;
    unsigned char m = static_cast<unsigned char>(0xff << (8 - rest));
    return (x[full] & m) == (y[full] & m);
}

Item::Item() { addresses.push_back(anyPrefix()); }

bool Item::check(const vo::IPAddr6& peer) const {
    for (const auto& p : addresses)
        if (p.has(peer)) return true;
    return false;
}

void Item::regenerateKeys(const std::string&) {}

void Item::saveTo(vo::message& out, vo::u32 flags) const {
    out.insert<std::string>(vo::OBJ_COMMENT, comment);
    out.insert<bool>(vo::OBJ_DISABLED, disabled);
    out.insert<std::string>(K_NAME, name);
    out.insert<bool>(K_READ, read);
    out.insert<bool>(K_WRITE, write);
    out.insert<std::string>(K_AUTH_PW, authPassword);
    out.insert<std::string>(K_PRIV_PW, privPassword);
    out.insert<vo::u32>(K_AUTH_PROTO, authProtocol);
    out.insert<vo::u32>(K_PRIV_PROTO, privProtocol);
    out.insert<vo::u32>(K_SECURITY, security);
    std::vector<vo::message> list;
    for (const auto& p : addresses) {
        vo::message m;
        putPrefix(m, p, p.isIPv4());
        list.push_back(m);
    }
    out.insert_vector<vo::message>(K_ADDRESSES, list);
    // With this flag the first prefix is repeated at the top level, in the flat fields that
    // loadFrom() accepts when no list is given.
    if ((flags & 0x80000000u) && !addresses.empty()) {
        const IPPrefix6& p = addresses.front();
        putPrefix(out, p, p.isIPv4() || p.addr.isAny());
    }
    out.insert<bool>(vo::OBJ_DEFAULT, id == 0);
    if (id == 0 && (flags & 0x20000000u)) {
        vo::message d;
        d.insert<std::string>(K_NAME, "public");
        vo::message any;
        any.insert<vo::Addr6>(K_V6, vo::Addr6{});
        any.insert<vo::u32>(K_V6_LEN, 0);
        d.insert_vector<vo::message>(K_ADDRESSES, {any});
        out.insert<vo::message>(vo::OBJ_DEFAULTS, d);
    }
}

// Takes over just the fields present, so a message that carries one changed flag leaves the name
// and the rest as they are.
void Item::loadFrom(const vo::message& in, vo::u32) {
    if (in.has<std::string>(vo::OBJ_COMMENT)) comment = in.get<std::string>(vo::OBJ_COMMENT);
    if (in.has<bool>(vo::OBJ_DISABLED)) disabled = in.get<bool>(vo::OBJ_DISABLED);
    if (in.has<std::string>(K_NAME)) name = in.get<std::string>(K_NAME);
    if (in.has<bool>(K_READ)) read = in.get<bool>(K_READ);
    if (in.has<bool>(K_WRITE)) write = in.get<bool>(K_WRITE);
    if (in.has<std::string>(K_AUTH_PW)) authPassword = in.get<std::string>(K_AUTH_PW);
    if (in.has<std::string>(K_PRIV_PW)) privPassword = in.get<std::string>(K_PRIV_PW);
    if (in.has<vo::u32>(K_AUTH_PROTO)) authProtocol = in.get<vo::u32>(K_AUTH_PROTO);
    if (in.has<vo::u32>(K_PRIV_PROTO)) privProtocol = in.get<vo::u32>(K_PRIV_PROTO);
    IPPrefix6 p;
    if (in.hasVector<vo::message>(K_ADDRESSES)) {
        addresses.clear();
        for (const auto& m : in.getVector<vo::message>(K_ADDRESSES))
            if (prefixOf(m, p)) addresses.push_back(p);
    } else if (prefixOf(in, p)) {
        addresses.assign(1, p);
    }
    if (addresses.empty()) addresses.push_back(anyPrefix());
    // Keys are derived with the engine id once user-based security exists.
    if (in.has<vo::u32>(K_SECURITY)) security = in.get<vo::u32>(K_SECURITY);
}

CommunityKeep::CommunityKeep(const std::string& path) : TypedMap(path, 0, 0xfffffffe) {}

void CommunityKeep::init() {
    if (!store()) return;
    AMap::init();
    // The store is asked as well as the map, so ids on disk keep "public" from being made again
    // even when no entry was loaded.
    if (!empty() || !store()->ids().empty()) return;
    auto* item = new Item;
    item->id = allocateId(0);
    item->name = "public";
    add(item, true);
}

vo::message CommunityKeep::doAdd(Item* obj) { return doSet(nullptr, obj); }

// An empty message means the change is accepted. Disabled entries are compared too, and doAdd()
// passes null for old because a new entry has no stored self to leave out.
vo::message CommunityKeep::doSet(Item* old, Item* obj) {
    for (auto it = begin(); it != end(); ++it) {
        auto* other = static_cast<Item*>(it->second);
        // Without this skip, saving an entry under its unchanged name would be refused as a
        // duplicate of itself.
        if (old && other->id == old->id) continue;
        if (other == obj) continue;
        if (other->name == obj->name)
            return vo::errorMsg(vo::ERR_FAILED, "community with the same name already exists!");
    }
    return vo::message();
}

vo::message CommunityKeep::doRemove(Item* obj) {
    if (obj->id == 0) return vo::errorMsg(vo::ERR_FAILED, "can not remove default community");
    return vo::message();
}

Item* CommunityKeep::find(const std::string& name) const {
    for (vo::Object* o = firstObject(); o; o = nextObject(o->id)) {
        auto* it = static_cast<Item*>(o);
        if (!it->disabled && it->name == name) return it;
    }
    return nullptr;
}

void CommunityKeep::regenerateKeys(const std::string& engineId) {
    if (engineId.empty()) return;
    for (vo::Object* o = firstObject(); o; o = nextObject(o->id)) static_cast<Item*>(o)->regenerateKeys(engineId);
}
