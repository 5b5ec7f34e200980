// Object identifiers of the SNMP agent: the value type of every variable
// name and of every MIB registry key, with the index codecs of SNMP tables.
//
// An OID is its sequence of arcs (sub-identifiers, the std::vector<u32> it
// derives from) plus an access word.  The access word is 15 after every
// constructor and travels with the value through copy, assignment, `+` and
// the pop operations; the MIB registry keeps the operations a branch serves
// and the rights a requester needs in it, and `compare` looks at its three
// lowest bits.  Comparing an OID with == (against another OID or a bare arc
// vector) looks at the arcs only.
//
// This header is exported to MIB plug-ins and includes nothing of the agent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "vo/core/addr.h"

class OID : public std::vector<std::uint32_t> {
public:
    using u32 = std::uint32_t;

    OID() = default;
    OID(std::initializer_list<u32> arcs) : std::vector<u32>(arcs) {}
    // Dotted decimal.  Per component: one leading "." is skipped, decimal
    // digits accumulate (wrapping at 32 bits), the first non-digit ends the
    // component and is consumed, a component without digits is 0.  So
    // "1.3.6" and ".1.3.6" give 1.3.6, "1..3" gives 1.3, "" gives no arcs.
    explicit OID(const std::string& dotted);
    OID(const u32* begin, const u32* end) : std::vector<u32>(begin, end) {}
    explicit OID(u32 arc) : std::vector<u32>(1, arc) {}

    OID& operator+=(const OID& tail);
    OID& operator+=(u32 arc);
    OID operator+(const OID& tail) const;
    OID operator+(u32 arc) const;

    // Registry order: true when this OID sorts before `other`.  Arcs compare
    // as unsigned numbers and the first difference decides; a proper prefix
    // sorts first.  When `other` is a prefix of this OID (or equal to it),
    // this OID sorts first only when the two access words share no bit of
    // 0x7, so entries under one OID with disjoint operations stay apart.
    bool compare(const OID* other) const;
    // Three-way comparison (-1, 0, 1) of the first n arcs of this OID (all of
    // them when it is shorter) with the whole of `other`: the first
    // difference decides, then the shorter sorts first.
    int compute(unsigned n, const OID* other) const;

    std::string str() const;

    // ---- index decoders ----
    // Each takes arcs off the front of this OID and puts exactly the arcs it
    // took (with this OID's access word) into *out.  On false nothing is
    // taken and *out is unchanged.
    bool popOID(unsigned n, OID* out);     // the first n arcs; false when fewer
    bool popUnsigned(OID* out);            // one arc; false when empty
    bool popIP(OID* out);                  // up to 4 arcs (fewer when shorter)
    bool popIP6(OID* out);                 // up to 16 arcs
    bool popString(unsigned n, OID* out);  // up to n arcs, each at most 255
    // Length-prefixed string: arc L, then L arcs each at most 255 (L must be
    // less than the number of arcs).  Takes L + 1 arcs, the length included.
    bool popString(OID* out);
    // Length-prefixed OID: arc L, then L arcs.  Takes L + 1 arcs, the length
    // included.
    bool popOID(OID* out);

    // ---- index readers, on the whole OID ----
    // Exactly one arc.
    bool asUnsigned(unsigned* out) const;
    // The first up to 4 arcs (each at most 255, else false and *out
    // unchanged) packed with the first arc in the top byte, missing ones 0;
    // true when there were at least 4 arcs.
    bool asIP(unsigned* out) const;
    // The first up to 16 arcs (each at most 255) as the address bytes,
    // zero-filled; true when there were at least 16 arcs.
    bool asIP6(vo::IPAddr6* out) const;
    // The first up to n arcs (each at most 255) as characters; true only when
    // the OID has exactly n arcs.
    bool asString(unsigned n, std::string* out) const;
    // Length-prefixed: arc L (less than the number of arcs), then L
    // characters.
    bool asString(std::string* out) const;

    // Operations served and rights needed (see the MIB registry).
    u32 access = 15;
};

std::ostream& operator<<(std::ostream& os, const OID& oid);

// The OID 0 and the null OID value 0.0.
extern const OID ZERO_OID;
extern const OID ZZ_OID;
