/*
 * Holds the names, validity and key data of a certificate or request and converts them between
 * messages, OpenSSL objects and text. A certificate or request is read through fromName and
 * fromGeneralNames into plain strings and numbers, and toName turns the subject back into an
 * OpenSSL name. saveTo chooses fields by flag bits; loadFrom takes fewer back and mostly keeps the
 * present value where a key is missing, so an object can be filled in steps. One table of name
 * fields drives reading, checking and printing. validate answers with an empty message when it
 * finds nothing to refuse.
 */
#include "certparams.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <climits>
#include <cstring>
#include <iostream>
#include <sstream>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "x509tool.h"

namespace pki {

// The row order decides what subjectText prints first. The subject's own serial attribute goes to
// subjectSerial, apart from serial, which fromCertificate sets to the certificate's number.
const std::array<NameField, 7> kNameFields = {{
    {NID_commonName, "CN", &SubjectName::commonName},
    {NID_countryName, "C", &SubjectName::country},
    {NID_stateOrProvinceName, "ST", &SubjectName::state},
    {NID_localityName, "L", &SubjectName::locality},
    {NID_organizationName, "O", &SubjectName::organization},
    {NID_organizationalUnitName, "OU", &SubjectName::unit},
    {NID_serialNumber, "SN", &SubjectName::subjectSerial},
}};

// ---------------------------------------------------------------- alt names

AltName AltName::ipv4(vo::IPAddr a) {
    AltName n;
    n.kind = ALT_IP;
    // Both address families share one field: an IPv4 address is kept in mapped form, and
    // isIPv4Mapped() later decides how it is sent and printed.
    n.ip.setIPv4Mapped(a);
    return n;
}

AltName AltName::ipv6(const vo::IPAddr6& a) {
    AltName n;
    n.kind = ALT_IP;
    n.ip = a;
    return n;
}

AltName AltName::dnsName(const std::string& name) {
    AltName n;
    n.kind = ALT_DNS;
    n.dns = name;
    return n;
}

AltName AltName::emailAddress(const std::string& addr) {
    AltName n;
    n.kind = ALT_EMAIL;
    n.email = addr;
    return n;
}

namespace {

// An unset address: all zeros, or the mapped IPv4 0.0.0.0.
bool emptyAddress(const vo::IPAddr6& a) { return a.isAny() || (a.isIPv4Mapped() && a.ipv4().isAny()); }

}  // namespace

message AltName::toMessage() const {
    message m;
    // A name with no value gives an empty message. saveSubjectTo still adds it to the list, so
    // positions and count stay the same.
    if (email.empty() && dns.empty() && emptyAddress(ip)) return m;
    m.insert<u32>(PKI_ALT_KIND, kind);
    if (kind == ALT_EMAIL) {
        m.insert<std::string>(PKI_ALT_TEXT, email);
    } else if (kind == ALT_DNS) {
        m.insert<std::string>(PKI_ALT_TEXT, dns);
    } else if (kind == ALT_IP) {
        if (ip.isIPv4Mapped())
            m.insert<vo::be32>(PKI_ALT_IPV4, vo::be32{ip.ipv4().raw()});
        else
            m.insert<vo::Addr6>(PKI_ALT_IPV6, ip.addr());
    }
    return m;
}

// Sets the value of the given kind and clears the other two, because operator== and toMessage look
// at more than the kind. Without a kind in the message the present one decides.
void AltName::loadFrom(const message& m) {
    kind = m.get<u32>(PKI_ALT_KIND, kind);
    switch (kind) {
    case ALT_IP:
        if (m.has<vo::Addr6>(PKI_ALT_IPV6))
            ip = vo::IPAddr6(m.get<vo::Addr6>(PKI_ALT_IPV6));
        else if (m.has<vo::be32>(PKI_ALT_IPV4))
            ip.setIPv4Mapped(vo::IPAddr(m.get<vo::be32>(PKI_ALT_IPV4).s_addr));
        else
            ip = vo::IPAddr6();
        // An address of zeros, plain or as mapped IPv4, counts as no name, so the kind falls back
        // to ALT_NONE.
        if (emptyAddress(ip)) {
            kind = ALT_NONE;
            ip = vo::IPAddr6();
        }
        email.clear();
        dns.clear();
        break;
    case ALT_DNS:
        dns = m.get<std::string>(PKI_ALT_TEXT);
        email.clear();
        ip = vo::IPAddr6();
        break;
    case ALT_EMAIL:
        email = m.get<std::string>(PKI_ALT_TEXT);
        dns.clear();
        ip = vo::IPAddr6();
        break;
    default:
        email.clear();
        dns.clear();
        ip = vo::IPAddr6();
        break;
    }
}

bool AltName::operator==(const AltName& o) const {
    return kind == o.kind && email == o.email && dns == o.dns && ip.addr() == o.ip.addr();
}

std::string altNameText(const AltName& a, bool bare) {
    switch (a.kind) {
    case ALT_IP: return (bare ? "" : "IP:") + (a.ip.isIPv4Mapped() ? a.ip.ipv4().str() : a.ip.str());
    case ALT_DNS: return (bare ? "" : "DNS:") + a.dns;
    case ALT_EMAIL: return (bare ? "" : "email:") + a.email;
    default: return "";
    }
}

// ---------------------------------------------------------------- ASN.1 strings

bool asn1StringText(const ASN1_STRING* s, int nid, std::string& out) {
    // A result of false leaves out untouched, so callers keep the earlier value. A string type
    // outside the usual four is reported but still read.
    if (!s) return false;
    int type = ASN1_STRING_type(s);
    if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
        type != V_ASN1_BMPSTRING) {
        std::cerr << "warn: " << ((type == V_ASN1_T61STRING || type == V_ASN1_UNIVERSALSTRING) ? "legacy" : "invalid")
                  << " string type: " << type << " for NID: " << nid << '\n';
    }
    // Strings of two- and four-byte characters are read as characters;
    // every other type as its bytes.
    const unsigned char* data = ASN1_STRING_get0_data(s);
    int len = ASN1_STRING_length(s);
    OsslBytesPtr utf8;
    // In a BMPString the letter A is the two bytes 00 41, and the check for zero bytes below would
    // refuse it; as UTF-8 it is the single byte 41. A failed conversion gives a negative length,
    // which is refused below as well.
    if (type == V_ASN1_BMPSTRING || type == V_ASN1_UNIVERSALSTRING) {
        unsigned char* u = nullptr;
        len = ASN1_STRING_to_UTF8(&u, s);
        utf8.reset(u);
        data = u;
    }
    bool ascii = len >= 0 && (data || len == 0);
    // A zero byte is refused along with bytes from 0x80 up, so accepted text cannot end early when
    // used as a C string.
    for (int i = 0; ascii && i < len; i++)
        if (data[i] == 0 || data[i] >= 0x80) ascii = false;
    if (!ascii) {
        std::cerr << "ASN1_STRING contains non ASCII caracters" << '\n';
        return false;
    }
    out.assign(reinterpret_cast<const char*>(data), size_t(len));
    return true;
}

// ---------------------------------------------------------------- subject

void SubjectName::saveSubjectTo(message& out) const {
    // Empty fields are not sent. As loadSubjectFrom keeps its value for a missing key, loading
    // into a filled object cannot blank a field this way.
    auto put = [&](u32 key, const std::string& v) {
        if (!v.empty()) out.insert<std::string>(key, v);
    };
    put(PKI_COUNTRY, country);
    put(PKI_STATE, state);
    put(PKI_LOCALITY, locality);
    put(PKI_ORGANIZATION, organization);
    put(PKI_UNIT, unit);
    put(PKI_COMMON_NAME, commonName);
    put(PKI_SERIAL, serial);
    std::vector<message>& list = out.vec<message>(PKI_ALT_NAMES);
    list.clear();
    for (const AltName& a : altNames) list.push_back(a.toMessage());
    out.insert<bool>(PKI_HAS_ALT_NAMES, !altNames.empty());
    out.insert<u32>(vo::OBJ_VERSION, CERT_PARAMS_VERSION);
}

void SubjectName::loadSubjectFrom(const message& in) {
    country = in.get<std::string>(PKI_COUNTRY, country);
    state = in.get<std::string>(PKI_STATE, state);
    locality = in.get<std::string>(PKI_LOCALITY, locality);
    organization = in.get<std::string>(PKI_ORGANIZATION, organization);
    unit = in.get<std::string>(PKI_UNIT, unit);
    commonName = in.get<std::string>(PKI_COMMON_NAME, commonName);
    serial = in.get<std::string>(PKI_SERIAL, serial);
    if (in.hasVector<message>(PKI_ALT_NAMES)) {
        altNames.clear();
        for (const message& m : in.getVector<message>(PKI_ALT_NAMES)) {
            AltName a;
            a.loadFrom(m);
            altNames.push_back(a);
        }
    }
}

void SubjectName::fromName(const X509_NAME* name) {
    // Counts the entries that were read as text; subjectText depends on this count. A field
    // without an entry keeps its earlier value, so start with a fresh object.
    componentCount = 0;
    if (!name) return;
    for (const NameField& f : kNameFields) {
        // Finds the first entry of the kind; with two OU entries the second is ignored.
        int idx = X509_NAME_get_index_by_NID(name, f.nid, -1);
        if (idx < 0) continue;
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, idx);
        std::string v;
        if (e && asn1StringText(X509_NAME_ENTRY_get_data(e), f.nid, v)) {
            this->*f.field = v;
            componentCount++;
        }
    }
}

bool SubjectName::toName(X509_NAME* name) const {
    if (!name) return false;
    // The order here is the order of the entries in the encoded name, so changing it gives a
    // different name for the same fields.
    const std::pair<int, const std::string*> rows[] = {
        {NID_countryName, &country},         {NID_stateOrProvinceName, &state},
        {NID_localityName, &locality},       {NID_organizationName, &organization},
        {NID_organizationalUnitName, &unit}, {NID_commonName, &commonName},
        {NID_serialNumber, &serial},
    };
    for (const auto& [nid, v] : rows) {
        if (v->empty()) continue;
        // The length is passed as an int, so the size is bounded before the cast. On failure the
        // entries added so far stay in the name, and the caller has to discard it.
        if (v->size() > size_t(INT_MAX) ||
            X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(v->data()),
                                       int(v->size()), -1, 0) != 1)
            return false;
    }
    return true;
}

void SubjectName::fromGeneralNames(const GENERAL_NAMES* names) {
    altNames.clear();
    if (!names) return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        auto text = [](const ASN1_IA5STRING* s) {
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
        };
        switch (g->type) {
        case GEN_EMAIL: altNames.push_back(AltName::emailAddress(text(g->d.rfc822Name))); break;
        case GEN_DNS: altNames.push_back(AltName::dnsName(text(g->d.dNSName))); break;
        case GEN_IPADD: {
            const unsigned char* d = ASN1_STRING_get0_data(g->d.iPAddress);
            int n = ASN1_STRING_length(g->d.iPAddress);
            // Four bytes are IPv4 and sixteen IPv6, copied in the network order of the
            // certificate. Other lengths and other name types are reported and dropped, so
            // altNames can be shorter than the extension.
            if (n == 4) {
                u32 raw;
                std::memcpy(&raw, d, 4);
                altNames.push_back(AltName::ipv4(vo::IPAddr(raw)));
            } else if (n == 16) {
                vo::Addr6 a;
                std::memcpy(a.b.data(), d, 16);
                altNames.push_back(AltName::ipv6(vo::IPAddr6(a)));
            } else {
                std::cerr << "invalid IP address" << '\n';
            }
            break;
        }
        default: std::cerr << "unsupported alt name type: " << g->type << '\n'; break;
        }
    }
}

// Compares the alternative names in order, so the same names in another order differ. The two
// serial fields play no part.
bool SubjectName::sameSubject(const SubjectName& o) const {
    return commonName == o.commonName && altNames == o.altNames && country == o.country &&
           organization == o.organization && unit == o.unit && state == o.state && locality == o.locality;
}

std::string SubjectName::describe() const {
    std::string s = serial + ":" + commonName + ":" + country + ":" + organization + ":" + unit + ":" + state + ":" +
                    locality;
    for (const AltName& a : altNames) s += ":" + altNameText(a, false);
    return s;
}

std::string SubjectName::subjectText(bool single, char sep) const {
    // Relies on the count from fromName; loadSubjectFrom does not set it.
    if (componentCount == 0) return "";
    if (single && componentCount == 1) {
        for (const NameField& f : kNameFields)
            if (!(this->*f.field).empty()) return this->*f.field;
        return "";
    }
    std::string s;
    // All seven fields appear, empty ones too: CN a and C LV with a comma as separator give
    // CN=a,C=LV,ST=,L=,O=,OU=,SN=.
    for (const NameField& f : kNameFields) {
        if (!s.empty()) s += sep;
        s += f.shortName;
        s += '=';
        s += this->*f.field;
    }
    return s;
}

// ---------------------------------------------------------------- parameters

void CertParams::saveTo(message& out, u32 flags) const {
    saveSubjectTo(out);
    out.insert<u32>(PKI_KEY_TYPE, keyType);
    out.insert<u32>(PKI_USAGE, usage);
    out.insert<u32>(PKI_DAYS, days);
    out.insert<u32>(PKI_DIGEST, digest);
    if (flags & 0x80000004) {
        out.insert<bytes>(PKI_AKID, akid);
        out.insert<bytes>(PKI_SKID, skid);
        if (!fingerprint.empty()) out.insert<std::string>(PKI_FINGERPRINT, fingerprint);
    }
    // The store bit or bit 16 brings both out, so a bus form that must not hold the protected key
    // has to see to that itself.
    if (flags & 0x80010000) {
        out.insert<bytes>(PKI_KEY_AT_REST, keyAtRest);
        out.insert<bytes>(PKI_CERT, certificate);
    }
    if ((flags & vo::FLAG_STORE) || !issuer.empty()) {
        out.insert_vector<std::string>(PKI_ISSUER, issuer);
    }
    if (flags & vo::FLAG_STORE) {
        out.insert<u32>(PKI_OLD_NAME_HASH, oldNameHash);
        out.insert<u32>(PKI_NAME_HASH, nameHash);
        out.insert<u32>(PKI_KEY_SIZE, keySize);
        out.insert<u32>(PKI_CURVE, curve);
    }
}

// Takes back less than saveTo writes: key identifiers, fingerprint, issuer, hashes, certificate
// and protected key stay untouched here.
void CertParams::loadFrom(const message& in) {
    loadSubjectFrom(in);
    keyType = in.get<u32>(PKI_KEY_TYPE, keyType);
    usage = in.get<u32>(PKI_USAGE, usage);
    keySize = in.get<u32>(PKI_KEY_SIZE, keySize);
    curve = in.get<u32>(PKI_CURVE, curve);
    days = in.get<u32>(PKI_DAYS, days);
    digest = in.get<u32>(PKI_DIGEST, digest);
    // No fallback is given, so unlike the fields above these two do not keep an earlier value.
    challengePassword = in.get<std::string>(PKI_CHALLENGE_PASSWORD);
    unstructuredName = in.get<std::string>(PKI_UNSTRUCTURED_NAME);
}

// One bus number means either RSA bits or an OpenSSL curve number: 2048 gives keySize 2048 and
// curve 0, 715 gives curve 715 and keySize 0. It has to run after loadFrom, which stores the raw
// number as keySize.
void CertParams::takeBusKeySize(const message& in) {
    if (!in.has<u32>(PKI_KEY_SIZE)) return;
    const u32 v = in.get<u32>(PKI_KEY_SIZE);
    if (v > 1023) {
        keySize = v;
        curve = 0;
        keyType = KEY_TYPE_RSA;
    } else {
        curve = v;
        keySize = 0;
        keyType = KEY_TYPE_EC;
    }
}

void RequestParams::loadFrom(const message& in) {
    CertParams::loadFrom(in);
    if (digest == 0) digest = DEFAULT_DIGEST;
    keyPassphrase = in.get<std::string>(PKI_KEY_PASSPHRASE);
    requestFile = in.get<std::string>(PKI_REQUEST_FILE, "certificate-request.pem");
    keyFile = in.get<std::string>(PKI_KEY_FILE, "certificate-request_key.pem");
}

message CertParams::validate() const {
    bool named = !serial.empty() || !altNames.empty();
    for (const NameField& f : kNameFields) named = named || !(this->*f.field).empty();
    if (!named) return vo::errorMsg(vo::ERR_BAD_VALUE, "At least one field specifying certificate name must be set!");
    // A size below 1024 is judged by the curve: size 512 with curve 0 gets the key-size message,
    // while size 0 with P-256 goes on to the digest. MD5 is refused here but not for RSA.
    if (keySize < 1024) {
        if (curve != CURVE_P256 && curve != CURVE_P384 && curve != CURVE_P521)
            return vo::failedMsg("key-size must be at least 1024 bits");
        if (digest == DIGEST_MD5) return vo::failedMsg("MD5 is not compatible with EC certificates");
    } else if (keySize > MAX_RSA_BITS) {
        return vo::failedMsg("key-size is limited to 8192 bits");
    }
    if (!country.empty() && country.size() != 2) return vo::failedMsg("country length must be 2");
    if (commonName.size() > 64) return vo::failedMsg("common name is limited to 64 symbols");
    if (organization.size() > 64) return vo::failedMsg("organization name is limited to 64 symbols");
    if (unit.size() > 32) return vo::failedMsg("unit name is limited to 32 symbols");
    if (state.size() > 128) return vo::failedMsg("state name is limited to 128 symbols");
    if (locality.size() > 128) return vo::failedMsg("locality name is limited to 128 symbols");
    if (!challengePassword.empty() && (challengePassword.size() < 4 || challengePassword.size() > 20))
        return vo::failedMsg("challange-password length must be between 4 and 20");
    for (const AltName& a : altNames) {
        if (a.email.size() > 64) return vo::failedMsg("email address is limited to 64 symbols");
        if (a.dns.size() > 253) return vo::failedMsg("DNS address is limited to 253 symbols");
    }
    return message();
}

namespace {

// The issuer text cut at every "/" (a leading "/" skipped).
std::vector<std::string> splitIssuer(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    // For /C=LV/O=Org the scan starts at 1, finds the slash at 5 and cuts out four characters,
    // C=LV; the rest, O=Org, ends the loop. A slash inside a value cuts it as well.
    size_t start = text[0] == '/' ? 1 : 0;
    for (;;) {
        size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool paramText(const EVP_PKEY* key, const char* name, char* buf, size_t size) {
    size_t len = 0;
    // A key may lack the parameter asked for, so the errors of a failed lookup are taken off
    // OpenSSL's queue and cannot be mistaken for a later call's.
    ERR_set_mark();
    bool ok = EVP_PKEY_get_utf8_string_param(key, name, buf, size, &len) == 1;
    ERR_pop_to_mark();
    return ok;
}

// A PKCS#9 attribute of a request as text (its first value).
bool requestAttribute(const X509_REQ* req, int nid, std::string& out) {
    int idx = X509_REQ_get_attr_by_NID(req, nid, -1);
    if (idx < 0) return false;
    X509_ATTRIBUTE* attr = X509_REQ_get_attr(req, idx);
    ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    // These three types do not keep their value in asn1_string, so the union must not be read
    // through it.
    if (!value || value->type == V_ASN1_BOOLEAN || value->type == V_ASN1_NULL || value->type == V_ASN1_OBJECT)
        return false;
    return asn1StringText(value->value.asn1_string, nid, out);
}

}  // namespace

// Stores the OpenSSL number of a named curve over a prime field; otherwise curve becomes 0.
// keySize is not touched, so for an EC key it keeps what it held before.
void CertParams::readCurve(const EVP_PKEY* key) {
    char buf[80];
    bool isExplicit = paramText(key, OSSL_PKEY_PARAM_EC_ENCODING, buf, sizeof buf) &&
                      std::strcmp(buf, OSSL_PKEY_EC_ENCODING_EXPLICIT) == 0;
    int nid = NID_undef;
    if (!isExplicit && paramText(key, OSSL_PKEY_PARAM_GROUP_NAME, buf, sizeof buf)) {
        nid = OBJ_sn2nid(buf);
        if (nid == NID_undef) nid = EC_curve_nist2nid(buf);
    }
    if (nid == NID_undef) {
        curve = 0;
        std::cout << "-> unnamed EC curve <-" << std::endl;
        return;
    }
    curve = u32(nid);
    std::cout << "-> EC named curve: " << nid << std::endl;
    if (!paramText(key, OSSL_PKEY_PARAM_EC_FIELD_TYPE, buf, sizeof buf) || std::strcmp(buf, SN_X9_62_prime_field) != 0) {
        curve = 0;
        std::cout << "-> not a ECP curve <-" << std::endl;
    }
}

void CertParams::fromCertificate(const X509* cert) {
    if (!cert) return;
    const X509_NAME* subject = X509_get_subject_name(cert);
    fromName(subject);
    int crit = -1;
    // A missing or repeated extension gives null, and the names are then cleared. The pointer
    // frees the decoded list.
    GeneralNamesPtr san(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr)));
    fromGeneralNames(san.get());

    // The namespace is spelled out because the member of the same name hides the function.
    nameHash = pki::nameHash(subject);
    oldNameHash = pki::oldNameHash(subject);

    notBefore = asn12time(X509_get0_notBefore(cert));
    notAfter = asn12time(X509_get0_notAfter(cert));
    // Whole days, rounded down: 90000 seconds give 1. An end not later than the start gives 0 in
    // place of a wrapped difference.
    days = notAfter > notBefore ? (notAfter - notBefore) / 86400 : 0;

    int mdNid = NID_undef;
    if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &mdNid, nullptr)) mdNid = NID_undef;
    digest = u32(mdNid);

    const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(cert);
    usage = keyUsageBits(exts) | extKeyUsageBits(exts);
    skid = getSKID(cert);
    akid = getAKID(cert);

    const EVP_PKEY* key = X509_get0_pubkey(cert);
    keyType = keyTypeOf(key);
    if (!key) {
        curve = 0;
        keySize = 0;
    } else if (keyType == KEY_TYPE_EC) {
        readCurve(key);
    } else {
        keySize = u32(EVP_PKEY_get_bits(key));
    }

    serial = serialText(X509_get0_serialNumber(cert));
    issuer = splitIssuer(name2str(X509_get_issuer_name(cert)));
    using Ia5Ptr = OsslPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
    Ia5Ptr ns(static_cast<ASN1_IA5STRING*>(X509_get_ext_d2i(cert, NID_netscape_comment, &crit, nullptr)));
    if (ns) asn1StringText(ns.get(), NID_netscape_comment, comment);
}

// Follows fromCertificate as far as a request goes: it has no validity, serial or issuer, so those
// fields stay as they were.
void CertParams::fromRequest(const X509_REQ* req) {
    if (!req) return;
    const X509_NAME* subject = X509_REQ_get_subject_name(req);
    if (!subject) return;
    fromName(subject);
    X509ExtsPtr exts(X509_REQ_get_extensions(const_cast<X509_REQ*>(req)));
    GeneralNamesPtr san(
        exts ? static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)) : nullptr);
    fromGeneralNames(san.get());
    usage = keyUsageBits(exts.get()) | extKeyUsageBits(exts.get());

    const EVP_PKEY* key = X509_REQ_get0_pubkey(const_cast<X509_REQ*>(req));
    keyType = keyTypeOf(key);
    if (!key) {
        keySize = 0;
    } else if (keyType == KEY_TYPE_EC) {
        readCurve(key);
    } else {
        keySize = u32(EVP_PKEY_get_bits(key));
    }
    // The results are not checked: a missing attribute is normal and leaves the field unchanged.
    requestAttribute(req, NID_pkcs9_challengePassword, challengePassword);
    requestAttribute(req, NID_pkcs9_unstructuredName, unstructuredName);
}

// Key type, digest and stored key material are not compared, so objects that differ just in these
// count as equal.
bool CertParams::equals(const CertParams& o) const {
    return usage == o.usage && days == o.days && keySize == o.keySize && curve == o.curve && sameSubject(o);
}

std::string CertParams::describe() const {
    std::ostringstream s;
    // Curve and usage are printed in hexadecimal, so curve 715 appears as 2cb; the stream goes
    // back to decimal for the days.
    s << SubjectName::describe() << " key-size:" << keySize << " key-curve:" << std::hex << curve
      << " usage:" << usage << std::dec << " valid:" << days;
    return s.str();
}

}  // namespace pki
