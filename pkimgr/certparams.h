// Certificate parameters: the value record every certificate-like object of
// the certificate manager carries (templates, own certificates, CA
// certificates, issued and enrolled certificates): subject, alternative
// names, key description, usage, validity, digest, the values read back
// from a real certificate, and the certificate's DER and its private key
// protected at rest.
//
// A CertParams owns all its strings, vectors and blobs (copies are deep)
// and holds no OpenSSL object.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <string>
#include <vector>

#include "vo/bus/message.h"
#include "vo/core/addr.h"
#include "vo/core/types.h"

namespace pki {

using vo::bytes;
using vo::message;
using vo::u32;
using vo::u8;

// ---- message keys (bare keys) ----
constexpr u32 PKI_CERT = 11;               // raw: certificate DER
constexpr u32 PKI_OLD_NAME_HASH = 13;      // u32 (store records)
constexpr u32 PKI_KEY_AT_REST = 15;        // raw: protected private key
constexpr u32 PKI_NAME_HASH = 16;          // u32 (store records)
constexpr u32 PKI_ISSUER = 28;             // string array
constexpr u32 PKI_FINGERPRINT = 38;        // string: SHA-256 of the DER, hex
constexpr u32 PKI_SKID = 41;               // raw
constexpr u32 PKI_AKID = 42;               // raw
constexpr u32 PKI_KEY_FILE = 101;          // string (request generation)
constexpr u32 PKI_KEY_SIZE = 103;          // u32
constexpr u32 PKI_KEY_PASSPHRASE = 104;    // string (request generation)
constexpr u32 PKI_REQUEST_FILE = 106;      // string (request generation)
constexpr u32 PKI_COUNTRY = 108;           // string
constexpr u32 PKI_STATE = 109;             // string
constexpr u32 PKI_LOCALITY = 110;          // string
constexpr u32 PKI_ORGANIZATION = 111;      // string
constexpr u32 PKI_UNIT = 112;              // string
constexpr u32 PKI_COMMON_NAME = 113;       // string
constexpr u32 PKI_CHALLENGE_PASSWORD = 115;// string (read only)
constexpr u32 PKI_UNSTRUCTURED_NAME = 116; // string (read only)
constexpr u32 PKI_DAYS = 117;              // u32
constexpr u32 PKI_SERIAL = 120;            // string
constexpr u32 PKI_USAGE = 123;             // u32
constexpr u32 PKI_ALT_TEXT = 124;          // string: e-mail or DNS name of an alt name
constexpr u32 PKI_ALT_IPV4 = 125;          // be32: IPv4 alt name
constexpr u32 PKI_ALT_IPV6 = 126;          // addr6: IPv6 alt name
constexpr u32 PKI_ALT_KIND = 127;          // u32: alt name kind
constexpr u32 PKI_HAS_ALT_NAMES = 131;     // bool
constexpr u32 PKI_ALT_NAMES = 132;         // message array
constexpr u32 PKI_DIGEST = 133;            // u32: NID of the signature digest
constexpr u32 PKI_CURVE = 134;             // u32: NID of the EC curve (store records)
constexpr u32 PKI_KEY_TYPE = 135;          // u32

// Layout version written with every subject.
constexpr u32 CERT_PARAMS_VERSION = 2;
// The digest a 0 stands for (SHA-256).
constexpr u32 DEFAULT_DIGEST = 672;
constexpr u32 DIGEST_MD5 = 4;

// ---- alternative names ----
constexpr u32 ALT_NONE = 0;
constexpr u32 ALT_IP = 1;
constexpr u32 ALT_DNS = 2;
constexpr u32 ALT_EMAIL = 3;

// One subject alternative name; only the member matching the kind is set.
struct AltName {
    u32 kind = ALT_NONE;
    std::string email;
    std::string dns;
    vo::IPAddr6 ip;  // IPv4 held as a mapped address

    static AltName ipv4(vo::IPAddr a);
    static AltName ipv6(const vo::IPAddr6& a);
    static AltName dnsName(const std::string& name);
    static AltName emailAddress(const std::string& addr);

    // {127 kind, 124 text or 125/126 address}; an entry whose members are
    // all empty writes an empty message.
    message toMessage() const;
    // Reads an entry; the kind stays as it is when 127 is absent.
    void loadFrom(const message& m);
    bool operator==(const AltName& o) const;
};

// "IP:" / "DNS:" / "email:" and the value ("" for kind 0); bare: the value
// alone.
std::string altNameText(const AltName& a, bool bare);

// Text of an ASN.1 string of a name attribute or extension (NID for the
// log line); false, with a log line, when the value holds anything but
// ASCII.  Strings of other types than UTF8String, PrintableString,
// IA5String and BMPString are read with a warning.
bool asn1StringText(const ASN1_STRING* s, int nid, std::string& out);

class SubjectName {
public:
    virtual ~SubjectName() = default;

    std::string country;        // 108, C
    std::string organization;   // 111, O
    std::string unit;           // 112, OU
    std::string state;          // 109, ST
    std::string commonName;     // 113, CN
    std::string locality;       // 110, L
    std::string subjectSerial;  // serialNumber attribute of a name read; not in the message form
    u8 componentCount = 0;         // attributes found by the last fromName
    std::vector<AltName> altNames;  // 132
    std::string serial;             // 120: certificate serial, upper-case hex
    std::string comment;            // Netscape comment of a certificate read

    // The subject alone: 108-113 and 120 when not empty, 132, 131 and
    // OBJ_VERSION.
    void saveSubjectTo(message& out) const;
    // Subject strings present in `in` replace the fields; 132, when
    // present, replaces the alt names.
    void loadSubjectFrom(const message& in);

    // Fills the fields from a name (component count, first attribute of
    // each table NID).
    void fromName(const X509_NAME* name);
    // Adds C, ST, L, O, OU, CN and serial (as serialNumber) to the name,
    // each when not empty; false at the first failure.
    bool toName(X509_NAME* name) const;
    // Replaces the alt names by the list's e-mail, DNS and IP entries.
    void fromGeneralNames(const GENERAL_NAMES* names);

    // Common name, alt names, country, organization, unit, state and
    // locality equal.
    bool sameSubject(const SubjectName& o) const;
    bool notSameSubject(const SubjectName& o) const { return !sameSubject(o); }

    // serial:CN:C:O:OU:ST:L[:altname...]
    std::string describe() const;
    // "" without components; with `single` and one component the value
    // alone; else every table row as SN=value joined by `sep`.
    std::string subjectText(bool single, char sep) const;
};

// The name-field table: (13 CN), (14 C), (16 ST), (15 L), (17 O), (18 OU),
// (105 SN), in this order.
struct NameField {
    int nid;
    const char* shortName;
    std::string SubjectName::*field;
};
extern const std::array<NameField, 7> kNameFields;

class CertParams : public SubjectName {
public:
    u32 digest = 0;      // 133: NID; 0 the default (SHA-256 at creation)
    u32 usage = 0;       // 123: usage bits
    u32 keySize = 2048;  // 103: RSA bits; below 1024 a curve instead
    u32 days = 365;      // 117
    u32 notBefore = 0;   // seconds since 1970; 0 "now" at creation
    u32 notAfter = 0;    // 0: not before plus days at creation
    u32 nameHash = 0;    // 16
    u32 oldNameHash = 0; // 13
    u32 curve = 0;       // 134: NID of the EC curve
    u32 keyType = 1;     // 135: 1 RSA, 2 DSA, 3 EC, 0 other
    std::string fingerprint;          // 38
    std::vector<std::string> issuer;  // 28
    bytes skid;                       // 41
    bytes akid;                       // 42
    std::string challengePassword;    // 115 (read only)
    std::string unstructuredName;     // 116 (read only)
    bytes certificate;                // 11
    bytes keyAtRest;                  // 15

    // Flags: any of 0x80000004 adds 42, 41 and 38; any of 0x80010000 adds
    // 15 and 11; bit 31 (store records) adds 28, 13, 16, 103 and 134; 28
    // also whenever the issuer is not empty.
    void saveTo(message& out, u32 flags) const;
    // The subject, then 135, 123, 103, 134, 117 and 133 when present; 115
    // and 116 from their keys, empty when absent.
    virtual void loadFrom(const message& in);

    // An empty message, or the first error.
    message validate() const;

    // Reads subject, alt names, hashes, validity, digest, usage, key
    // identifiers, key, serial, issuer and comment of a certificate.
    void fromCertificate(const X509* cert);
    // Reads subject, extensions, key and the PKCS#9 attributes of a
    // request; nothing without a subject.
    void fromRequest(const X509_REQ* req);
    // Curve of an EC key (0 unless a named prime-field curve).
    void readCurve(const EVP_PKEY* key);
    // Key 103 of a bus message, when present: above 1023 an RSA key size
    // (curve 0), else an EC curve (key size 0).
    void takeBusKeySize(const message& in);

    // Usage, days, key size and curve equal, and sameSubject.
    bool equals(const CertParams& o) const;
    bool notEquals(const CertParams& o) const { return !equals(o); }

    // The subject's describe() and " key-size:N key-curve:X usage:X valid:N".
    std::string describe() const;
};

class RequestParams : public CertParams {
public:
    std::string requestFile = "certificate-request.pem";    // 106
    std::string keyFile = "certificate-request_key.pem";    // 101
    std::string keyPassphrase;                               // 104

    // CertParams::loadFrom, digest 0 made 672, then 104, 106 and 101
    // (their defaults when absent).
    void loadFrom(const message& in) override;
};

}  // namespace pki
