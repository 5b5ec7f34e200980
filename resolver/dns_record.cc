/*
 * Maps type numbers to data forms, and compares and prints records by form. dataFormOf is the
 * table that setType follows to put the matching alternative into the variant; form() then reads
 * the variant's index back as a DnsData, and the switches in sameData and recordDataText use it to
 * pick an accessor. This works only while the DnsData enumerators and the variant alternatives
 * stand in the same order. The name functions turn numbers into log words and fall back to
 * "UNKNOWN (n)".
 */
#include "dns_record.h"

#include <cstdio>

using namespace dns;

// Types without a case become Raw, among them NULL, WKS, HINFO, OPT and the internal FWD and
// NXDOMAIN. A new form needs an enumerator and a variant alternative at the same index, plus cases
// here, in setType, in sameData and in recordDataText.
DnsData dataFormOf(u16 type) {
    switch (type) {
        case TYPE_NONE:
            return DnsData::None;
        case TYPE_A:
            return DnsData::Ipv4;
        case TYPE_NS:
        case TYPE_MD:
        case TYPE_MF:
        case TYPE_CNAME:
        case TYPE_MB:
        case TYPE_MG:
        case TYPE_MR:
        case TYPE_PTR:
            return DnsData::Name;
        case TYPE_SOA:
            return DnsData::Soa;
        case TYPE_MINFO:
            return DnsData::Minfo;
        case TYPE_MX:
            return DnsData::Mx;
        case TYPE_TXT:
            return DnsData::Txt;
        case TYPE_AAAA:
            return DnsData::Ipv6;
        case TYPE_SRV:
            return DnsData::Srv;
        default:
            return DnsData::Raw;
    }
}

// The 0 is only a placeholder: setType stores the real type together with its data, so the two
// agree from the start.
DnsRecord::DnsRecord(u16 type, u16 cls, u32 ttl) : type_(0), cls_(cls), ttl_(ttl) { setType(type); }

// The data is replaced even if the form stays the same: going from NS to CNAME empties the target.
// References taken earlier from an accessor are invalid afterwards.
void DnsRecord::setType(u16 type) {
    type_ = type;
    switch (dataFormOf(type)) {
        case DnsData::None:
            data_.emplace<std::monostate>();
            break;
        case DnsData::Ipv4:
            data_.emplace<vo::IPAddr>();
            break;
        case DnsData::Name:
            data_.emplace<DnsName>();
            break;
        case DnsData::Soa:
            data_.emplace<DnsSoa>();
            break;
        case DnsData::Minfo:
            data_.emplace<DnsMinfo>();
            break;
        case DnsData::Mx:
            data_.emplace<DnsMx>();
            break;
        case DnsData::Txt:
            data_.emplace<DnsTxt>();
            break;
        case DnsData::Ipv6:
            data_.emplace<vo::IPAddr6>();
            break;
        case DnsData::Srv:
            data_.emplace<DnsSrv>();
            break;
        case DnsData::Raw:
            data_.emplace<vo::bytes>();
            break;
    }
}

bool DnsRecord::sameData(const DnsRecord& o) const {
    // Equal types mean equal forms, so the accessors called on o below hold the right alternative;
    // with an NS against an MX record, std::get would throw. The check also separates NS from
    // CNAME, which share a form.
    if (type_ != o.type_) return false;
    switch (form()) {
        case DnsData::None:
        // Two SOA records count as the same whatever their serials and names; a caller that must
        // notice a new serial needs operator==.
        case DnsData::Soa:
            return true;
        case DnsData::Ipv4:
            return ipv4() == o.ipv4();
        case DnsData::Ipv6:
            return ipv6() == o.ipv6();
        case DnsData::Name:
            return target() == o.target();
        case DnsData::Minfo:
            return minfo() == o.minfo();
        case DnsData::Mx:
            return mx() == o.mx();
        case DnsData::Txt:
            // Number and order of the strings count: {"ab"} differs from {"a", "b"}.
            return txt() == o.txt();
        case DnsData::Srv:
            return srv() == o.srv();
        case DnsData::Raw:
            return raw() == o.raw();
    }
    // No DnsData enumerator gets here. A variant without a value would, as its index npos casts to
    // 255.
    return false;
}

// ------------------------------------------------------------------ names

namespace {

std::string unknown(unsigned v) {
    // The longest text has 20 characters, with a ten-digit number, and fits with its final zero.
    char b[32];
    std::snprintf(b, sizeof b, "UNKNOWN (%u)", v);
    return b;
}

}  // namespace

std::string typeName(u16 type) {
    static const char* const kRfc1035[] = {"NONE", "A",     "NS",    "MD", "MF",   "CNAME",
                                           "SOA",  "MB",    "MG",    "MR", "NULL", "WKS",
                                           "PTR",  "HINFO", "MINFO", "MX", "TXT"};
    // The type is the index into the table, so its 17 entries must stay in number order and the
    // limit must match the last one.
    if (type <= 16) return kRfc1035[type];
    switch (type) {
        case TYPE_AAAA:
            return "AAAA";
        case TYPE_SRV:
            return "SRV";
        case TYPE_AXFR:
            return "AXFR";
        case TYPE_MAILB:
            return "MAILB";
        case TYPE_MAILA:
            return "MAILA";
        case TYPE_ANY:
            return "ALL";
        case TYPE_FWD:
            return "FWD";
        default:
            return unknown(type);
    }
}

std::string className(u16 cls) {
    switch (cls) {
        case CLASS_IN:
            return "IN";
        case CLASS_CS:
            return "CS";
        case CLASS_CH:
            return "CH";
        case CLASS_HS:
            return "HS";
        default:
            return unknown(cls);
    }
}

std::string rcodeName(unsigned rcode) {
    static const char* const kNames[] = {"no error",   "format error",    "server failure",
                                         "name error", "not implemented", "refused"};
    // The argument is unsigned, so one upper limit guards the table; 6 and above print as numbers.
    if (rcode <= 5) return kNames[rcode];
    return unknown(rcode);
}

std::string opcodeName(unsigned opcode) {
    // Expects the opcode already shifted down from the flags word: an unshifted IQUERY, 0x800,
    // would print as "UNKNOWN (2048)".
    switch (opcode) {
        case OPCODE_QUERY:
            return "QUERY";
        case OPCODE_IQUERY:
            return "IQUERY";
        case OPCODE_STATUS:
            return "STATUS";
        default:
            return unknown(opcode);
    }
}

// ------------------------------------------------------------------ printer

std::string recordDataText(const DnsRecord& r) {
    std::string s;
    switch (r.form()) {
        case DnsData::None:
            break;
        case DnsData::Ipv4:
            s = r.ipv4().str();
            break;
        case DnsData::Ipv6:
            s = r.ipv6().str();
            break;
        case DnsData::Name:
            s = r.target().text();
            break;
        case DnsData::Soa: {
            const DnsSoa& a = r.soa();
            s = "mname:" + a.mname.text() + " rname:" + a.rname.text() +
                " serial:" + std::to_string(a.serial) + " refresh:" + std::to_string(a.refresh) +
                " retry:" + std::to_string(a.retry) + " expire:" + std::to_string(a.expire) +
                " min:" + std::to_string(a.minimum);
            break;
        }
        case DnsData::Minfo:
            s = "resp:" + r.minfo().rmailbx.text() + " err:" + r.minfo().emailbx.text();
            break;
        case DnsData::Mx:
            s = "pref:" + std::to_string(r.mx().preference) + " exch:" + r.mx().exchange.text();
            break;
        case DnsData::Txt: {
            s = "text:";
            bool first = true;
            for (const std::string& t : r.txt()) {
                // The blank goes between strings only. No strings give just "text:", while one
                // empty string gives a pair of quotes, so the two can be told apart.
                if (!first) s += ' ';
                first = false;
                s += '"';
                // unsigned char matters: where char is signed, 0xff would be -1 and print as \-01
                // instead of \255.
                for (unsigned char c : t) {
                    if (c == '"' || c == '\\') {
                        s += '\\';
                        s += char(c);
                    } else if (c < 0x20 || c > 0x7e) {
                        // A backslash, three digits and the final zero take 5 of the 8 bytes.
                        char b[8];
                        std::snprintf(b, sizeof b, "\\%03d", int(c));
                        s += b;
                    } else {
                        s += char(c);
                    }
                }
                s += '"';
            }
            break;
        }
        case DnsData::Srv: {
            const DnsSrv& v = r.srv();
            s = "priority: " + std::to_string(v.priority) + " weight: " + std::to_string(v.weight) +
                " port: " + std::to_string(v.port) + " target: " + v.target.text();
            break;
        }
        case DnsData::Raw:
            // Only the size is printed, so different raw data of one length look alike in a log.
            s = "rawbytes:" + std::to_string(r.raw().size());
            break;
    }
    return s;
}

std::string recordText(const DnsRecord& r) {
    // The class is not printed: an IN and a CH record with the same type, TTL and data give the
    // same text.
    return "<" + typeName(r.type()) + ":" + std::to_string(r.ttl()) + "=" + recordDataText(r) + ">";
}

std::string recordText(const DnsName& owner, const DnsRecord& r) {
    return "<" + owner.text() + ":" + typeName(r.type()) + ":" + std::to_string(r.ttl()) + "=" +
           recordDataText(r) + ">";
}
