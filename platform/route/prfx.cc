/*
 * Converts prefixes between their value form, messages, text and the numbered fields of a record.
 * The factories and fromMsg fill a Prfx whose family decides which address member counts, and the
 * other methods branch on that family. The pack-table functions walk a list of (kind, field)
 * pairs: prefixUnpack overlays the fields found in a record on a base prefix, and prefixPack
 * writes back those that fit the prefix. Nothing is kept between calls, and addr4 is in host order
 * throughout, so bytes are swapped only in prefix4n and for inet_ntop.
 */
#include "vo/route/prfx.h"

#include <arpa/inet.h>

namespace vo {

Prfx Prfx::v4(u32 addr, u32 len) {
    Prfx p;
    p.family = FAMILY_IPV4;
    p.addr4 = addr;
    p.len = len;
    return p;
}

Prfx Prfx::v6(const Addr6& addr, u32 len) {
    Prfx p;
    p.family = FAMILY_IPV6;
    p.addr6 = addr;
    p.len = len;
    return p;
}

Prfx Prfx::fromRd(const Rd& rd) {
    Prfx p;
    p.family = FAMILY_RD;
    p.rd = rd;
    // Eight bytes are 64 bits. width() still gives 0 for this family, so effectiveLen() is 0 and
    // contains() refuses it.
    p.len = 64;
    return p;
}

std::optional<Prfx> Prfx::fromMsg(const message& m) {
    Prfx p;
    // A missing family reads as FAMILY_NONE and ends in the default case as nullopt, while a
    // missing IPv4 or IPv6 address or length just reads as zero.
    p.family = m.get<u32>(PRFX_FAMILY, FAMILY_NONE);
    p.len = m.get<u32>(PRFX_LEN, 0);
    switch (p.family) {
    case FAMILY_IPV4:
        p.addr4 = m.get<u32>(PRFX_ADDR4, 0);
        break;
    case FAMILY_IPV6:
        p.addr6 = m.get<Addr6>(PRFX_ADDR6, Addr6{});
        break;
    case FAMILY_RD: {
        auto rd = Rd::fromMsg(m);
        if (!rd) return std::nullopt;
        p.rd = *rd;
        break;
    }
    default:
        return std::nullopt;
    }
    // The flag is kept apart from the value, so that interface 0 differs from no interface; the
    // table id works the same way.
    if (m.has<u32>(PRFX_IFACE)) p.hasIface = true, p.iface = m.get<u32>(PRFX_IFACE);
    if (m.has<u32>(PRFX_TABLE)) p.hasTable = true, p.table = m.get<u32>(PRFX_TABLE);
    return p;
}

message Prfx::prfxMsg() const {
    message m;
    m.insert<u32>(PRFX_FAMILY, family);
    switch (family) {
    case FAMILY_IPV4:
        m.insert<u32>(PRFX_ADDR4, addr4);
        break;
    case FAMILY_IPV6:
        m.insert<Addr6>(PRFX_ADDR6, addr6);
        break;
    case FAMILY_RD:
        // Merges in both the raw bytes and the text; Rd::fromMsg reads back only the bytes.
        m.merge(rd.msg());
        break;
    default:
        break;
    }
    m.insert<u32>(PRFX_LEN, len);
    return m;
}

message Prfx::msg() const {
    message m = prfxMsg();
    if (hasIface) m.insert<u32>(PRFX_IFACE, iface);
    if (hasTable) m.insert<u32>(PRFX_TABLE, table);
    return m;
}

std::string Prfx::str() const {
    char buf[INET6_ADDRSTRLEN];
    switch (family) {
    case FAMILY_IPV4: {
        // inet_ntop reads the address from memory in network order, so the host-order value is
        // swapped first; the IPv6 bytes below need no swap.
        u32 a = htonl(addr4);
        inet_ntop(AF_INET, &a, buf, sizeof buf);
        return std::string(buf) + "/" + std::to_string(len);
    }
    case FAMILY_IPV6:
        inet_ntop(AF_INET6, addr6.b.data(), buf, sizeof buf);
        return std::string(buf) + "/" + std::to_string(len);
    case FAMILY_RD:
        return rd.str();
    default:
        return "";
    }
}

std::ostream& operator<<(std::ostream& os, const Prfx& p) { return os << p.str(); }

u32 Prfx::width() const {
    return family == FAMILY_IPV4 ? 32 : family == FAMILY_IPV6 ? 128 : 0;
}

// An IPv4 length of 40 counts as 32, which keeps the bit loops here and in RTrie inside the
// address.
u32 Prfx::effectiveLen() const { return len < width() ? len : width(); }

bool Prfx::bit(u32 i) const {
    if (family == FAMILY_IPV4) return i < 32 && (addr4 >> (31 - i)) & 1;
    // Byte 0 holds the most significant bits: bit 10 is in byte 1, shifted down by 5.
    if (family == FAMILY_IPV6) return i < 128 && (addr6.b[i / 8] >> (7 - i % 8)) & 1;
    return false;
}

bool Prfx::contains(const Prfx& o) const {
    if (family != o.family || (family != FAMILY_IPV4 && family != FAMILY_IPV6)) return false;
    u32 n = effectiveLen();
    if (o.effectiveLen() < n) return false;
    for (u32 i = 0; i < n; i++)
        if (bit(i) != o.bit(i)) return false;
    return true;
}

Prfx prefix4n(u32 addrNetworkOrder, u32 len) { return Prfx::v4(ntohl(addrNetworkOrder), len); }

u32 maskLength(u32 mask) {
    // __builtin_ctz is undefined for 0, so that mask is answered first. 0xffffff00 has 8 trailing
    // zeros and gives 24.
    if (mask == 0) return 0;
    return 32 - u32(__builtin_ctz(mask));
}

u32 lengthMask(u32 len) {
    // Length 0 would shift a 32-bit value by 32, which is undefined. For 24 the last line takes
    // 0x100 - 1 = 0xff and inverts it to 0xffffff00.
    if (len == 0) return 0;
    if (len >= 32) return 0xffffffff;
    return ~((u32(1) << (32 - len)) - 1);
}

// ---- pack tables ----

namespace {

// The lookup id depends on the value type as well as the field, so this choice must agree with the
// type prefixUnpack then gets: Addr6 for PK_ADDR6, u32 for the rest.
u32 fieldId(u32 kind, u32 field) {
    switch (kind) {
    case PK_ADDR6:
        return addr6_id(field);
    default:
        return u32_id(field);  // be32 and u32 share the code
    }
}

// A new kind must be listed here as well as in the switches below, or prefixUnpack and prfxMsgHas
// pass over it.
bool knownKind(u32 kind) {
    switch (kind) {
    case PK_ADDR4: case PK_MASK4: case PK_NET4: case PK_LEN4: case PK_ADDR6: case PK_LEN6:
    case PK_IFACE: case PK_TABLE: case PK_RD_IPV4: case PK_RD_AS: case PK_RD_NUMBER:
    case PK_ADDR4_READ:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool prfxMsgHas(PackSpec spec, const message& record) {
    // The walk ends only where kind and field are both zero; a null table counts as empty.
    for (const PackPair* p = spec; p && (p->kind || p->field); p++)
        if (knownKind(p->kind) && record.hasId(fieldId(p->kind, p->field))) return true;
    return false;
}

Prfx prefixUnpack(PackSpec spec, const message& record, Prfx base) {
    Prfx out = base;
    bool rdSeen = false, rdIpv4 = false;
    u32 rdAddr = 0, rdAs = 0, rdNumber = 0;
    // The parts start from the base distinguisher, so a record holding only a number keeps the
    // administrator: base 65000:7 with number 9 gives 65000:9.
    if (out.family == FAMILY_RD) {
        rdIpv4 = out.rd.type() == 1;
        (rdIpv4 ? rdAddr : rdAs) = out.rd.admin();
        rdNumber = out.rd.number();
    }
    for (const PackPair* p = spec; p && (p->kind || p->field); p++) {
        // A field the record lacks leaves the value from the base or from an earlier pair.
        if (!knownKind(p->kind) || !record.hasId(fieldId(p->kind, p->field))) continue;
        u32 v = 0;
        if (p->kind != PK_ADDR6) v = record.get<u32>(p->field);
        switch (p->kind) {
        case PK_ADDR4:
        case PK_NET4:
        case PK_ADDR4_READ:
            out.family = FAMILY_IPV4;
            out.addr4 = v;
            break;
        case PK_MASK4:
            // A length or mask sets the family even without an address, so among IPv4 and IPv6
            // pairs the last one present decides it.
            out.family = FAMILY_IPV4;
            out.len = maskLength(v);
            break;
        case PK_LEN4:
            out.family = FAMILY_IPV4;
            out.len = v;
            break;
        case PK_ADDR6:
            out.family = FAMILY_IPV6;
            out.addr6 = record.get<Addr6>(p->field);
            break;
        case PK_LEN6:
            out.family = FAMILY_IPV6;
            out.len = v;
            break;
        case PK_IFACE:
            out.hasIface = true;
            out.iface = v;
            break;
        case PK_TABLE:
            out.hasTable = true;
            out.table = v;
            break;
        case PK_RD_IPV4:
            // Of the two administrator kinds, the later one present in the table wins, because
            // each sets rdIpv4 its own way.
            rdSeen = rdIpv4 = true;
            rdAddr = v;
            break;
        case PK_RD_AS:
            rdSeen = true;
            rdIpv4 = false;
            rdAs = v;
            break;
        case PK_RD_NUMBER:
            rdSeen = true;
            rdNumber = v;
            break;
        }
    }
    // The type depends on all the parts, which may come in any order, so the distinguisher is
    // built only after the walk.
    if (rdSeen) {
        Rd rd = Rd::fromParts(rdIpv4, rdAddr, rdAs, rdNumber);
        out = Prfx::fromRd(rd);
        out.hasIface = base.hasIface, out.iface = base.iface;
        out.hasTable = base.hasTable, out.table = base.table;
    }
    return out;
}

// Fields that do not fit the prefix are left as they are in the record, not cleared.
void prefixPack(PackSpec spec, const Prfx& p, message* record) {
    for (const PackPair* s = spec; s && (s->kind || s->field); s++) {
        bool v4 = p.family == FAMILY_IPV4, v6 = p.family == FAMILY_IPV6, rd = p.family == FAMILY_RD;
        switch (s->kind) {
        case PK_ADDR4:
            if (v4) record->insert<u32>(s->field, p.addr4);
            break;
        case PK_MASK4:
            if (v4) record->insert<u32>(s->field, lengthMask(p.len));
            break;
        case PK_NET4:
            if (v4) record->insert<u32>(s->field, p.addr4 & lengthMask(p.len));
            break;
        case PK_LEN4:
            if (v4) record->insert<u32>(s->field, p.len);
            break;
        case PK_ADDR6:
            if (v6) record->insert<Addr6>(s->field, p.addr6);
            break;
        case PK_LEN6:
            if (v6) record->insert<u32>(s->field, p.len);
            break;
        case PK_IFACE:
            if (p.hasIface) record->insert<u32>(s->field, p.iface);
            break;
        case PK_TABLE:
            if (p.hasTable) record->insert<u32>(s->field, p.table);
            break;
        case PK_RD_IPV4:
            // The type selects one administrator field, so a record never gets both from the same
            // prefix.
            if (rd && p.rd.type() == 1) record->insert<u32>(s->field, p.rd.admin());
            break;
        case PK_RD_AS:
            if (rd && p.rd.type() != 1) record->insert<u32>(s->field, p.rd.admin());
            break;
        case PK_RD_NUMBER:
            if (rd) record->insert<u32>(s->field, p.rd.number());
            break;
        default:
            break;  // read-only or unknown kinds write nothing
        }
    }
}

}  // namespace vo
