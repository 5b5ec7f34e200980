// The MIB registry, the packers and the table keys.
#include "mib.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "snmplog.h"
#include "vo/bus/ids.h"
#include "vo/device/device.h"

namespace {

// Registration mistakes end the process here; std::endl flushes the text first, because abort
// skips normal stream cleanup.
[[noreturn]] void fatal(const std::string& text) {
    std::cerr << text << std::endl;
    std::abort();
}

}  // namespace

// An empty prefix matches everything and an OID is a prefix of itself. The size test has to come
// first, since it keeps oid[i] in range in the loop.
bool isPrefix(const OID& prefix, const OID& oid) {
    if (prefix.size() > oid.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != oid[i]) return false;
    return true;
}

// ---------------------------------------------------------------- registry

MibRegistry& mibRegistry() {
    // Built on the first call, so branches can be registered during static initialisation,
    // whatever the order of the source files.
    static MibRegistry registry;
    return registry;
}

void addBranch(const OID& oid, Branch* branch) {
    std::cout << "+" << oid << std::endl;
    auto& reg = mibRegistry();
    auto it = reg.find(oid);
    if (it != reg.end()) {
        std::cout << "replacing branch (dup): " << oid << std::endl;
        // A duplicate OID is tolerated only when hasOptionPackage() is true; otherwise it stops
        // the process.
        if (!vo::hasOptionPackage()) std::abort();
        // Copied before the erase because oid may refer to the key stored in the entry that is
        // about to go.
        OID key = oid;
        reg.erase(it);
        reg.emplace(key, branch);
        return;
    }
    reg.emplace(oid, branch);
}

// The provider may be null, as it is for constant scalars whose packer ignores the row. The packer
// may not, and is checked here so that a mistake shows at registration and not at a later request.
void addScalarLeaf(const OID& oid, Packer* packer, ScalarProvider* provider) {
    if (!packer) fatal("null packer");
    addBranch(oid, new ScalarLeaf(oid, packer, provider));
}

// The branch is registered while it still has no columns; the returned pointer lets the caller
// chain addLeaf calls onto it.
ColumnarBranch* addColumnarBranch(const OID& oid, MapTable* table) {
    if (!table) fatal("null table");
    auto* b = new ColumnarBranch(oid, table);
    addBranch(oid, b);
    return b;
}

void addStringScalar(const OID& oid, const std::string& text) {
    addScalarLeaf(oid, new ConstStringPacker(text, 4, 0), nullptr);
}

// Fills both maps together, so each column in columns has a matching readOnly entry. Unlike
// addBranch, a duplicate column number is always fatal.
ColumnarBranch* ColumnarBranch::addLeaf(unsigned column, Packer* packer, bool ro) {
    if (!packer) fatal("null packer");
    if (columns.count(column)) {
        std::cout << "DUP leaf " << column << std::endl;
        std::abort();
    }
    columns[column] = packer;
    readOnly[column] = ro;
    return this;
}

// ---------------------------------------------------------------- packers

bool NumPacker::unpack(Data* row, InStream& in) const {
    // Any of these four tags is accepted, whatever the packer's own tag() is. The row is written
    // only after the number has been read.
    unsigned char t = in.getType();
    if (t != 2 && t != 0x41 && t != 0x42 && t != 0x43) return false;
    unsigned v = 0;
    if (!in.getInt(&v)) return false;
    set(row, v);
    return true;
}

bool NumPacker::addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const {
    OID part;
    if (!oid.popUnsigned(&part)) return false;
    msg.insert<vo::u32>(key, part[0]);
    return true;
}

bool BignumPacker::unpack(Data* row, InStream& in) const {
    unsigned char t = in.getType();
    if (t != 0x46 && t != 2) return false;
    unsigned long long v = 0;
    if (!in.get64(&v)) return false;
    set(row, v);
    return true;
}

void IPPacker::pack(OutStream& out, const Data* row) const {
    vo::u32 v = get(row);
    // Shifting fixes the octet order independently of the host's byte order: 0xC0000201 is sent as
    // 192, 0, 2, 1.
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out.add(b, 4, tag());
}

bool IPPacker::unpack(Data* row, InStream& in) const {
    unsigned char t = in.getType();
    if (t != 4 && t != 0x40) return false;
    std::string s;
    if (!in.getString(&s)) return false;
    if (s.size() != 4) {
        std::cerr << "bad ipv4 address" << std::endl;
        return false;
    }
    vo::u32 v = 0;
    // The loop variable must be unsigned: a signed char of 0xC0 would be sign-extended and its
    // high bits would overwrite the octets already gathered.
    for (unsigned char c : s) v = (v << 8) | c;
    set(row, v);
    return true;
}

// Always four arcs, most significant first, with no length arc, so the OID order of rows matches
// the numeric order of their addresses.
OID IPPacker::getAsKey(const Data* row) const {
    vo::u32 v = get(row);
    return OID{v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff};
}

bool popAddress(OID& oid, vo::u32* value) {
    vo::u32 v = 0;
    unsigned n = 0;
    bool ok = true;
    while (n < 4 && !oid.empty()) {
        vo::u32 a = oid.front();
        oid.erase(oid.begin());
        if (a > 255) ok = false;
        // The octet number picks the shift (24, 16, 8, 0), so a short key fills from the top: 10.1
        // gives 0x0A010000 and false. An arc above 255 contributes its low byte and also makes the
        // result false, but parsing goes on.
        v |= (a & 0xff) << (24 - 8 * n);
        ++n;
    }
    *value = v;
    return ok && n == 4;
}

// Counting stops at the first zero bit: 0xFFFFFF00 gives 24 and 0xFF00FF00 gives 8. The n < 32
// test comes first because a shift by 32 would be undefined.
vo::u32 maskLength(vo::u32 mask) {
    vo::u32 n = 0;
    while (n < 32 && (mask & (0x80000000u >> n))) ++n;
    return n;
}

bool IPPacker::addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const {
    vo::u32 v = 0;
    bool ok = popAddress(oid, &v);
    // Inserted even when the address is incomplete, because createKey keeps the partial fields as
    // the starting point of a relaxed key.
    msg.insert<vo::u32>(key, v);  // a be32 field keeps the host-order number
    return ok;
}

void IPPacker::addKeyToMessage(const Data* row, vo::message& msg, unsigned key) const {
    msg.insert<vo::u32>(key, get(row));
}

bool IP6Packer::unpack(Data* row, InStream& in) const {
    unsigned char t = in.getType();
    if (t != 4 && t != tag()) return false;
    std::string s;
    if (!in.getString(&s)) return false;
    // The length must be checked before the copy below, which writes s.size() octets into a
    // 16-octet array.
    if (s.size() != 16) {
        std::cerr << "bad ipv6 address" << std::endl;
        return false;
    }
    vo::Addr6 a;
    std::copy(s.begin(), s.end(), a.b.begin());
    set(row, vo::IPAddr6(a));
    return true;
}

OID IP6Packer::getAsKey(const Data* row) const {
    OID r;
    // The named copy keeps the address alive for the whole loop.
    const vo::IPAddr6 a = get(row);
    for (vo::u8 b : a.addr().b) r.push_back(b);
    return r;
}

bool IP6Packer::addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const {
    vo::Addr6 a;
    unsigned n = 0;
    bool ok = true;
    while (n < 16 && !oid.empty()) {
        vo::u32 v = oid.front();
        oid.erase(oid.begin());
        if (v > 255) ok = false;
        a.b[n++] = static_cast<vo::u8>(v);
    }
    // As with IPv4, a partial address is still inserted and only the result tells the caller that
    // it was incomplete.
    msg.insert<vo::Addr6>(key, a);
    return ok && n == 16;
}

bool unpackInetAddress(InStream& in, vo::IPAddr6* out) {
    if (in.getType() != 4) return false;
    std::string s;
    if (!in.getString(&s)) return false;
    if (s.size() == 16) {
        vo::Addr6 a;
        std::copy(s.begin(), s.end(), a.b.begin());
        *out = vo::IPAddr6(a);
        return true;
    }
    if (s.size() == 4) {
        vo::u32 v = 0;
        for (unsigned char c : s) v = (v << 8) | c;
        vo::IPAddr6 a;
        // Four octets are stored as an IPv4-mapped address, the form that
        // DataInetAddressPacker::pack recognises and writes back as four octets.
        a.setIPv4Mapped(vo::IPAddr::fromHost(v));
        *out = a;
        return true;
    }
    std::cerr << "bad inet address" << std::endl;
    return false;
}

void insertRawKey(vo::message& msg, unsigned key, const std::string& v, unsigned fixedLength) {
    size_t n = fixedLength ? fixedLength : v.size();
    vo::bytes b(n, 0);
    // The min keeps the copy inside both buffers. With fixedLength 4, "ab" becomes 61 62 00 00 in
    // hex and "abcdef" is cut to "abcd".
    std::copy(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())), b.begin());
    msg.insert<vo::bytes>(key, b);
}

bool StringPacker::unpack(Data* row, InStream& in) const {
    if (in.getType() != 4) return false;
    std::string s;
    if (!in.getString(&s)) return false;
    std::cerr << "unpacked s = " << s << std::endl;
    set(row, s);
    return true;
}

OID StringPacker::getAsKey(const Data* row) const {
    std::string s = get(row);
    OID r;
    if (fixedLength == 0) {
        r.push_back(static_cast<vo::u32>(s.size()));
    } else if (fixedLength != s.size()) {
        std::cerr << "inconsistent key length" << std::endl;
        return OID();
    }
    for (unsigned char c : s) r.push_back(c);
    return r;
}

bool StringPacker::addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const {
    std::string s;
    if (fixedLength) {
        unsigned n = 0;
        while (n < fixedLength && !oid.empty()) {
            if (oid.front() > 255) return false;
            s.push_back(static_cast<char>(oid.front()));
            oid.erase(oid.begin());
            ++n;
        }
        bool ok = n == fixedLength;
        // A short fixed-length key is padded with zeros and inserted, but false is returned. An
        // arc above 255 returns earlier, with nothing inserted.
        s.resize(fixedLength, '\0');
        insertKey(msg, key, s);
        return ok;
    }
    if (oid.empty()) return false;
    vo::u32 len = oid[0];
    // Also rules out a huge length arc, so len + 1 in the erase below cannot wrap.
    if (oid.size() - 1 < len) return false;
    // All arcs are checked before any is removed, so a failure here leaves both oid and msg as
    // they were.
    for (vo::u32 i = 1; i <= len; ++i)
        if (oid[i] > 255) return false;
    for (vo::u32 i = 1; i <= len; ++i) s.push_back(static_cast<char>(oid[i]));
    oid.erase(oid.begin(), oid.begin() + len + 1);
    insertKey(msg, key, s);
    return true;
}

bool OIDPacker::unpack(Data* row, InStream& in) const {
    if (in.getType() != 6) return false;
    OID v;
    if (!in.getOID(&v)) return false;
    set(row, v);
    return true;
}

// ---------------------------------------------------------------- tables

bool MapTable::hasStdKey() const {
    if (index.empty()) fatal("map table without index");
    for (const auto& p : index)
        if (p.key != NO_KEY && p.key != vo::OBJ_ID) return false;
    return true;
}

// The position of the first keyed index part is used as the arc position, so the parts before it
// must take one arc each. With a NO_KEY part followed by an OBJ_ID part, 5.9 gives 9. An OID too
// short to reach it gives NO_KEY.
vo::u32 MapTable::getStdKey(const OID& oid) const {
    size_t i = 0;
    for (; i < index.size(); ++i)
        if (index[i].key != NO_KEY) break;
    if (i >= oid.size()) return NO_KEY;
    return oid[i];
}

vo::u32 OffsetMapTable::getStdKey(const OID& oid) const {
    vo::u32 v = MapTable::getStdKey(oid);
    // Zero and NO_KEY pass through unshifted, so a missing key stays recognisable. With idOffset
    // 100, arc 103 becomes 3.
    if (v == 0 || v == NO_KEY) return v;
    return v - idOffset;
}

OID MapTable::getKey(const Data* row) const {
    OID r;
    for (const auto& p : index) r += p.packer->getAsKey(row);
    return r;
}

bool MapTable::addKeyToMessage(const OID& oid, vo::message& msg) const {
    if (oid.empty()) return true;
    // Each packer strips its arcs from the front, so the parts work on a copy, in index order.
    OID rest = oid;
    for (const auto& p : index) {
        if (p.key == NO_KEY) continue;
        // The first failing part ends the parse. Fields inserted up to then stay in msg, including
        // what that part itself could insert.
        if (!p.packer->addKeyToMessage(rest, msg, p.key)) {
            std::cout << "incomplete key" << std::endl;
            return false;
        }
    }
    return true;
}

void MapTable::addKeyToMessage(const Data* row, vo::message& msg) const {
    for (const auto& p : index)
        if (p.key != NO_KEY) p.packer->addKeyToMessage(row, msg, p.key);
}

Key MapTable::createKey(const OID& oid, bool strict) const {
    Key k;
    // The default key returned here satisfies Key::empty().
    if (oid.empty()) return k;
    if (hasStdKey()) {
        k.stdKey = getStdKey(oid);
        return k;
    }
    if (!addKeyToMessage(oid, k.fields)) {
        if (strict) {
            k.invalid = true;
        } else {
            std::cout << "relaxed key" << std::endl;
            k.relaxed = true;
            // Marks the message as a partial position. For an address and string index, 10.1
            // leaves the address 0x0A010000 and this flag, with no string field.
            k.fields.insert<bool>(vo::OBJ_DYNAMIC, true);
        }
    }
    return k;
}
