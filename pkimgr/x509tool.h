// The X.509 toolkit of the certificate manager: DER conversions, name
// hashes, fingerprints, serial, name and time texts, key generation, the
// usage and key-identifier extensions, and issuer and key checks.  The rest
// of the daemon calls these instead of OpenSSL directly.
//
// OpenSSL objects passed in are only read; objects handed out belong to the
// caller (the owning wrappers of ossl.h).  Failures are reported by the
// result (false, null, empty) and logged on standard error; nothing throws.
// No function keeps state between calls.
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <string>

#include "ossl.h"

namespace pki {

// ---- key types ----
constexpr u32 KEY_TYPE_OTHER = 0;
constexpr u32 KEY_TYPE_RSA = 1;
constexpr u32 KEY_TYPE_DSA = 2;
constexpr u32 KEY_TYPE_EC = 3;

// The EC curves a certificate or template may ask for (NIDs).
constexpr u32 CURVE_P256 = 415;  // prime256v1
constexpr u32 CURVE_P384 = 715;  // secp384r1
constexpr u32 CURVE_P521 = 716;  // secp521r1

// Largest RSA key the daemon makes (validation and key generation).
constexpr u32 MAX_RSA_BITS = 8192;

// ---- usage bits ----
// keyUsage bits 0 to 8 (bit n is bit n of the extension's BIT STRING).
constexpr u32 USAGE_DIGITAL_SIGNATURE = 0x1;
constexpr u32 USAGE_NON_REPUDIATION = 0x2;
constexpr u32 USAGE_KEY_ENCIPHERMENT = 0x4;
constexpr u32 USAGE_DATA_ENCIPHERMENT = 0x8;
constexpr u32 USAGE_KEY_AGREEMENT = 0x10;
constexpr u32 USAGE_KEY_CERT_SIGN = 0x20;
constexpr u32 USAGE_CRL_SIGN = 0x40;
constexpr u32 USAGE_ENCIPHER_ONLY = 0x80;
constexpr u32 USAGE_DECIPHER_ONLY = 0x100;
constexpr u32 USAGE_KEY_USAGE_MASK = 0xffff;
// Extended key usage.
constexpr u32 USAGE_SERVER_AUTH = 0x80000000;
constexpr u32 USAGE_CLIENT_AUTH = 0x40000000;
constexpr u32 USAGE_CODE_SIGNING = 0x20000000;
constexpr u32 USAGE_EMAIL_PROTECTION = 0x10000000;
constexpr u32 USAGE_IPSEC_END_SYSTEM = 0x8000000;
constexpr u32 USAGE_IPSEC_TUNNEL = 0x4000000;
constexpr u32 USAGE_IPSEC_USER = 0x2000000;
constexpr u32 USAGE_TIME_STAMPING = 0x1000000;
constexpr u32 USAGE_OCSP_SIGNING = 0x800000;
constexpr u32 USAGE_SGC = 0x400000;  // msSGC and nsSGC together
constexpr u32 USAGE_DVCS = 0x200000;

struct EkuRow {
    u32 bit;
    int nid;
};
// The extended-key-usage table: reading stops at the first row whose NID
// matches, writing emits every row whose bit is set, in this order.
extern const std::array<EkuRow, 12> kEkuTable;

// ---- DER conversions ----
// RSA keys as PKCS#1 RSAPrivateKey, EC keys as SEC1 ECPrivateKey; any other
// key (and an EC key without its private part) is a failure
// ("pkey2der failed: ").  `out` is replaced only on success.
bool pkey2der(const EVP_PKEY* key, bytes& out);
bool cert2der(const X509* cert, bytes& out);       // "cert2der failed: "
bool req2der(const X509_REQ* req, bytes& out);     // "req2der failed: "
// Decoders take the whole blob or nothing: trailing bytes, and encodings
// that are not DER (that encode back to other bytes), are refused.
X509Ptr der2cert(const u8* der, size_t len);       // "der2cert failed:"
X509Ptr der2cert(const bytes& der);
X509ReqPtr der2req(const u8* der, size_t len);     // "der2req failed:"
X509ReqPtr der2req(const bytes& der);
// A PKCS#1 RSA private key, else a SEC1 EC private key (never PKCS#8);
// each failed attempt dumps the error queue ("der2pkey rsa", "der2pkey ec").
PkeyPtr der2pkey(const u8* der, size_t len);
PkeyPtr der2pkey(const bytes& der);

// Type-specific private-key decoding of exactly `len` bytes: key type 1
// RSAPrivateKey, 2 DSAPrivateKey, 3 ECPrivateKey.  Null (errors queued)
// for anything else, PKCS#8 included.
PkeyPtr decodePrivateKey(const u8* der, size_t len, u32 keyType);
// An EC SubjectPublicKeyInfo of exactly `len` bytes, or null.
PkeyPtr decodeEcPublicKey(const u8* der, size_t len);

// ---- names, hashes, texts ----
// Subject-name hash of OpenSSL's current kind (SHA-1 of the canonical
// encoding, first four bytes little-endian), as `openssl x509 -hash`.
u32 nameHash(const X509_NAME* name);
// The old kind (MD5 of the DER), as `openssl x509 -subject_hash_old`.
u32 oldNameHash(const X509_NAME* name);
// Upper-case hexadecimal without prefix; "-" first when negative, "0" for
// zero, "" for null.
std::string serialText(const ASN1_INTEGER* serial);
// Short names, "=", unescaped values, "," between attributes and "+"
// inside a multi-valued one; "" for null or on failure.
std::string name2str(const X509_NAME* name);
// Two lower-case hexadecimal digits per byte, no separators.
std::string hexText(const u8* data, size_t len);
std::string hexText(const bytes& b);
// Digest of the certificate's DER as hexText; false on failure.
bool certFingerprint(const X509* cert, const EVP_MD* md, std::string& text);
bool derFingerprint(const bytes& der, const EVP_MD* md, std::string& text);
// "" on failure.
std::string requestFingerprint(const X509_REQ* req, const EVP_MD* md);

// Seconds since 1970 (UTC) of an ASN.1 time.  UTCTime years 50-99 are
// 19YY, 00-49 20YY.  Years after 2037 become 1 January 2038 at the same
// time of day; times before 1970 become 1 (0 is "unset"); 0 for an
// unsupported type or a malformed time.
u32 asn12time(const ASN1_TIME* t);

// ---- keys ----
// n above 1023: RSA of n bits (at most MAX_RSA_BITS), exponent 65537;
// otherwise an EC key on the named curve of NID n, checked after
// generation.  Null on any failure.
PkeyPtr generateKey(u32 n);
// 1 RSA, 2 DSA, 3 EC, 0 any other key (and null).
u32 keyTypeOf(const EVP_PKEY* key);
// Whether the key holds its private part (RSA, DSA, EC).
bool hasPrivateKey(const EVP_PKEY* key);

// ---- extensions ----
u32 keyUsageBits(const STACK_OF(X509_EXTENSION) * exts);
u32 extKeyUsageBits(const STACK_OF(X509_EXTENSION) * exts);
// Critical keyUsage with bit i set for each set bit i of bits 0-15; null
// when no such bit is set or on failure.
X509ExtPtr addCertExtensionKeyUsage(u32 bits);
// Non-critical extendedKeyUsage of every table row whose bit is set; null
// when none is.
X509ExtPtr createCertExtensionExtKeyUsage(u32 bits);
// Octets of the subjectKeyIdentifier; empty without one.
bytes getSKID(const X509* cert);
// keyIdentifier of the authorityKeyIdentifier; empty without one.
bytes getAKID(const X509* cert);
// Adds to ctx->subject_cert a non-critical subjectKeyIdentifier of keyId
// (issuer null) or an authorityKeyIdentifier holding only keyId.  An empty
// keyId is refused (false): such an identifier identifies nothing.
bool addCertHashExtension(X509V3_CTX* ctx, const bytes& keyId, const X509* issuer);
// The extension OpenSSL's configuration syntax makes of `text` for `nid`,
// added to ctx->subject_cert.
bool addCertExtension(X509V3_CTX* ctx, int nid, const std::string& text);

// ---- checks ----
bool sameKey(const X509* a, const X509* b);
// True when cert is valid now and issued by ca; else false and the reason.
bool checkIssued(const X509* cert, const X509* ca, std::string& text);
bool isSelfSigned(const X509* cert);

// 1 MD5, 2 SHA-1, 3 SHA-256, else null.
const EVP_MD* digestByCode(u32 code);
// The file (a system path) opened for reading; null on failure.
BioPtr openFileBio(const std::string& path);

// Reason text of the first queued error of the smart card's error library,
// discarding the errors before it; "unknown error" when there is none.
std::string cardErrorText();
// The smart card's error library (0: none registered).
void setCardErrorLibrary(int lib);

}  // namespace pki
