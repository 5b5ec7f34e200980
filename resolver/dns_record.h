// Resource records of the resolver: type, class, TTL and the data in the
// form the type gives it, with the mnemonics and the record printer.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "dns_name.h"

namespace dns {

// Types.
constexpr u16 TYPE_NONE = 0;
constexpr u16 TYPE_A = 1;
constexpr u16 TYPE_NS = 2;
constexpr u16 TYPE_MD = 3;
constexpr u16 TYPE_MF = 4;
constexpr u16 TYPE_CNAME = 5;
constexpr u16 TYPE_SOA = 6;
constexpr u16 TYPE_MB = 7;
constexpr u16 TYPE_MG = 8;
constexpr u16 TYPE_MR = 9;
constexpr u16 TYPE_NULL = 10;
constexpr u16 TYPE_WKS = 11;
constexpr u16 TYPE_PTR = 12;
constexpr u16 TYPE_HINFO = 13;
constexpr u16 TYPE_MINFO = 14;
constexpr u16 TYPE_MX = 15;
constexpr u16 TYPE_TXT = 16;
constexpr u16 TYPE_AAAA = 28;
constexpr u16 TYPE_SRV = 33;
constexpr u16 TYPE_OPT = 41;
constexpr u16 TYPE_AXFR = 252;
constexpr u16 TYPE_MAILB = 253;
constexpr u16 TYPE_MAILA = 254;
constexpr u16 TYPE_ANY = 255;
// Only inside the program, never on the wire: a static forwarding entry, and
// the mark of a name that does not exist.
constexpr u16 TYPE_FWD = 65280;
constexpr u16 TYPE_NXDOMAIN = 65281;

// Classes.
constexpr u16 CLASS_IN = 1;
constexpr u16 CLASS_CS = 2;
constexpr u16 CLASS_CH = 3;
constexpr u16 CLASS_HS = 4;

// Header flags word.
constexpr u16 FLAG_QR = 0x8000;
constexpr u16 OPCODE_MASK = 0x7800;  // bits 11 to 14
constexpr u16 FLAG_AA = 0x400;
constexpr u16 FLAG_TC = 0x200;
constexpr u16 FLAG_RD = 0x100;
constexpr u16 FLAG_RA = 0x80;
constexpr u16 Z_MASK = 0x70;
constexpr u16 RCODE_MASK = 0xf;

// Opcodes and result codes.
constexpr unsigned OPCODE_QUERY = 0;
constexpr unsigned OPCODE_IQUERY = 1;
constexpr unsigned OPCODE_STATUS = 2;
constexpr unsigned RCODE_NOERROR = 0;
constexpr unsigned RCODE_FORMERR = 1;
constexpr unsigned RCODE_SERVFAIL = 2;
constexpr unsigned RCODE_NXDOMAIN = 3;
constexpr unsigned RCODE_NOTIMP = 4;
constexpr unsigned RCODE_REFUSED = 5;

}  // namespace dns

struct DnsSoa {
    DnsName mname, rname;
    u32 serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
    friend bool operator==(const DnsSoa&, const DnsSoa&) = default;
};

struct DnsMinfo {
    DnsName rmailbx, emailbx;
    friend bool operator==(const DnsMinfo&, const DnsMinfo&) = default;
};

struct DnsMx {
    u16 preference = 0;
    DnsName exchange;
    friend bool operator==(const DnsMx&, const DnsMx&) = default;
};

struct DnsSrv {
    u16 priority = 0, weight = 0, port = 0;
    DnsName target;
    friend bool operator==(const DnsSrv&, const DnsSrv&) = default;
};

// Character strings of 0 to 255 bytes each (longer ones are never written).
using DnsTxt = std::vector<std::string>;

// The form of a record's data, fixed by its type.
enum class DnsData : u8 {
    None,   // type 0
    Ipv4,   // A
    Name,   // NS, MD, MF, CNAME, MB, MG, MR, PTR
    Soa,    // SOA
    Minfo,  // MINFO
    Mx,     // MX
    Txt,    // TXT
    Ipv6,   // AAAA
    Srv,    // SRV
    Raw,    // any other type: the data bytes as they came
};
DnsData dataFormOf(u16 type);

class DnsRecord {
public:
    // A record of the type with empty data of the type's form.
    explicit DnsRecord(u16 type = dns::TYPE_NONE, u16 cls = dns::CLASS_IN, u32 ttl = 0);

    u16 type() const { return type_; }
    // Changes the type; the data becomes the empty data of the new form.
    void setType(u16 type);
    u16 cls() const { return cls_; }
    void setCls(u16 cls) { cls_ = cls; }
    u32 ttl() const { return ttl_; }
    void setTtl(u32 ttl) { ttl_ = ttl; }

    DnsData form() const { return DnsData(data_.index()); }
    // The data; each accessor is for records of its form only.
    vo::IPAddr& ipv4() { return std::get<vo::IPAddr>(data_); }
    const vo::IPAddr& ipv4() const { return std::get<vo::IPAddr>(data_); }
    vo::IPAddr6& ipv6() { return std::get<vo::IPAddr6>(data_); }
    const vo::IPAddr6& ipv6() const { return std::get<vo::IPAddr6>(data_); }
    DnsName& target() { return std::get<DnsName>(data_); }  // the one-name types
    const DnsName& target() const { return std::get<DnsName>(data_); }
    DnsSoa& soa() { return std::get<DnsSoa>(data_); }
    const DnsSoa& soa() const { return std::get<DnsSoa>(data_); }
    DnsMinfo& minfo() { return std::get<DnsMinfo>(data_); }
    const DnsMinfo& minfo() const { return std::get<DnsMinfo>(data_); }
    DnsMx& mx() { return std::get<DnsMx>(data_); }
    const DnsMx& mx() const { return std::get<DnsMx>(data_); }
    DnsTxt& txt() { return std::get<DnsTxt>(data_); }
    const DnsTxt& txt() const { return std::get<DnsTxt>(data_); }
    DnsSrv& srv() { return std::get<DnsSrv>(data_); }
    const DnsSrv& srv() const { return std::get<DnsSrv>(data_); }
    vo::bytes& raw() { return std::get<vo::bytes>(data_); }
    const vo::bytes& raw() const { return std::get<vo::bytes>(data_); }

    // The resolver's record equality (the cache's "same data"): the same type
    // and, by type: type 0 and SOA always; A and AAAA the address; the
    // one-name types the name; MINFO both names; MX preference and name; TXT
    // the same strings; SRV priority, weight, port and target; other types
    // the raw bytes.  Class and TTL do not count; names compare byte for byte.
    bool sameData(const DnsRecord& o) const;

    // Every field equal (type, class, TTL and all data).
    friend bool operator==(const DnsRecord&, const DnsRecord&) = default;

private:
    u16 type_;
    u16 cls_;
    u32 ttl_;
    std::variant<std::monostate, vo::IPAddr, DnsName, DnsSoa, DnsMinfo, DnsMx, DnsTxt, vo::IPAddr6,
                 DnsSrv, vo::bytes>
        data_;
};

// Mnemonics for logs: "A", "UNKNOWN (99)", ...
std::string typeName(u16 type);
std::string className(u16 cls);
std::string rcodeName(unsigned rcode);
std::string opcodeName(unsigned opcode);

// The data part of the record printer: "1.2.3.4", "pref:10 exch:mx.example.",
// "text:\"a\" \"b\"", ...; empty for type 0.
std::string recordDataText(const DnsRecord& r);
// "<A:300=1.2.3.4>": the record printer without owner.
std::string recordText(const DnsRecord& r);
// "<www.example.:A:300=1.2.3.4>".
std::string recordText(const DnsName& owner, const DnsRecord& r);
