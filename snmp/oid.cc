/*
 * Implements the text form, appending, ordering and index decoding of OIDs. Index decoding has two
 * stages: a pop function checks the front of the index and moves one part out through take, then
 * an as function turns that part into a number, address or string. Pops must follow the order of
 * the index parts, since a successful one removes its arcs from the same OID. A length-prefixed
 * part keeps its length arc, so it needs the asString without a count.
 */
#include "oid.h"

#include <algorithm>

const OID ZERO_OID{0};
const OID ZZ_OID{0, 0};

OID::OID(const std::string& dotted) {
    size_t i = 0;
    const size_t n = dotted.size();
    while (i < n) {
        // In 1..3 the first dot ends the component 1 and the second is skipped here, giving 1.3; a
        // third dot would end an empty component and add a 0.
        if (dotted[i] == '.') {
            ++i;
            if (i == n) break;
        }
        u32 v = 0;
        while (i < n && dotted[i] >= '0' && dotted[i] <= '9') {
            v = v * 10 + u32(dotted[i] - '0');
            ++i;
        }
        // Stepping over the non-digit also guarantees progress when a component has no digits, as
        // in x, which gives one arc 0.
        if (i < n) ++i;  // the separator
        push_back(v);
    }
}

OID& OID::operator+=(const OID& tail) {
    insert(end(), tail.begin(), tail.end());
    return *this;
}

OID& OID::operator+=(u32 arc) {
    push_back(arc);
    return *this;
}

OID OID::operator+(const OID& tail) const {
    // Working on a copy keeps the left operand's access word and makes x + x valid, since the
    // inserted range then lies in another vector.
    OID r(*this);
    r += tail;
    return r;
}

OID OID::operator+(u32 arc) const {
    OID r(*this);
    r += arc;
    return r;
}

bool OID::compare(const OID* other) const {
    const size_t n = std::min(size(), other->size());
    for (size_t i = 0; i < n; ++i)
        if ((*this)[i] != (*other)[i]) return (*this)[i] < (*other)[i];
    if (size() < other->size()) return true;
    return (access & other->access & 7) == 0;
}

int OID::compute(unsigned n, const OID* other) const {
    const size_t mine = std::min<size_t>(n, size());
    const size_t common = std::min(mine, other->size());
    for (size_t i = 0; i < common; ++i)
        if ((*this)[i] != (*other)[i]) return (*this)[i] < (*other)[i] ? -1 : 1;
    if (mine < other->size()) return -1;
    if (mine > other->size()) return 1;
    return 0;
}

std::string OID::str() const {
    std::string s;
    for (size_t i = 0; i < size(); ++i) {
        if (i) s += '.';
        s += std::to_string((*this)[i]);
    }
    return s;
}

std::ostream& operator<<(std::ostream& os, const OID& oid) { return os << oid.str(); }

namespace {

bool allBytes(OID::const_iterator b, OID::const_iterator e) {
    return std::all_of(b, e, [](OID::u32 a) { return a <= 255; });
}

// Moves the first k arcs of `from` into *out.
void take(OID& from, size_t k, OID* out) {
    // Callers make sure that k is at most size(). The access word is copied by hand because this
    // constructor leaves it at 15.
    OID part(from.data(), from.data() + k);
    part.access = from.access;
    from.erase(from.begin(), from.begin() + long(k));
    *out = std::move(part);
}

}  // namespace

bool OID::popOID(unsigned n, OID* out) {
    if (size() < n) return false;
    take(*this, n, out);
    return true;
}

bool OID::popUnsigned(OID* out) {
    if (empty()) return false;
    take(*this, 1, out);
    return true;
}

bool OID::popIP(OID* out) {
    // A short or empty index is not refused here; asIP reports it later by returning false.
    take(*this, std::min<size_t>(4, size()), out);
    return true;
}

bool OID::popIP6(OID* out) {
    take(*this, std::min<size_t>(16, size()), out);
    return true;
}

bool OID::popString(unsigned n, OID* out) {
    const size_t k = std::min<size_t>(n, size());
    if (!allBytes(begin(), begin() + long(k))) return false;
    take(*this, k, out);
    return true;
}

bool OID::popString(OID* out) {
    // The length arc itself counts in size(), so L must be smaller: 3.97.98 has three arcs and
    // lacks one character.
    if (empty() || (*this)[0] >= size()) return false;
    const size_t len = (*this)[0];
    if (!allBytes(begin() + 1, begin() + 1 + long(len))) return false;
    take(*this, len + 1, out);
    return true;
}

bool OID::popOID(OID* out) {
    if (empty() || (*this)[0] >= size()) return false;
    take(*this, size_t((*this)[0]) + 1, out);
    return true;
}

bool OID::asUnsigned(unsigned* out) const {
    if (size() != 1) return false;
    *out = (*this)[0];
    return true;
}

bool OID::asIP(unsigned* out) const {
    const size_t k = std::min<size_t>(4, size());
    if (!allBytes(begin(), begin() + long(k))) return false;
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | (i < k ? (*this)[i] : 0);
    *out = v;
    return size() >= 4;
}

bool OID::asIP6(vo::IPAddr6* out) const {
    const size_t k = std::min<size_t>(16, size());
    if (!allBytes(begin(), begin() + long(k))) return false;
    vo::Addr6 a;
    for (size_t i = 0; i < k; ++i) a.b[i] = vo::u8((*this)[i]);
    *out = vo::IPAddr6(a);
    return size() >= 16;
}

bool OID::asString(unsigned n, std::string* out) const {
    const size_t k = std::min<size_t>(n, size());
    if (!allBytes(begin(), begin() + long(k))) return false;
    std::string s;
    for (size_t i = 0; i < k; ++i) s += char((*this)[i]);
    *out = std::move(s);
    return size() == n;
}

bool OID::asString(std::string* out) const {
    if (empty() || (*this)[0] >= size()) return false;
    const size_t len = (*this)[0];
    if (!allBytes(begin() + 1, begin() + 1 + long(len))) return false;
    std::string s;
    for (size_t i = 1; i <= len; ++i) s += char((*this)[i]);
    *out = std::move(s);
    return true;
}
