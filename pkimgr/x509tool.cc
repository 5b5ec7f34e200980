/*
 * Converts keys, certificates and requests between DER and OpenSSL objects, renders names,
 * serials, digests and times, maps key usages to one bit mask, generates keys and checks
 * certificates. Decoding goes through a length check, the OpenSSL parser and a check for trailing
 * bytes; certificates and requests must also encode back to the same bytes. Failures come back as
 * null, false, 0 or empty results. The functions share the OpenSSL error queue: decodePrivateKey
 * and decodeEcPublicKey leave their errors on it for the caller, while der2cert and der2req log
 * and clear theirs.
 */
#include "x509tool.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "vo/core/sys.h"

namespace pki {

// Two rows may share a bit: either SGC NID sets USAGE_SGC when read, and USAGE_SGC writes both
// NIDs. Row order is also the order in which usages are written to a new extension.
const std::array<EkuRow, 12> kEkuTable = {{
    {USAGE_SERVER_AUTH, NID_server_auth},          // 129
    {USAGE_CLIENT_AUTH, NID_client_auth},          // 130
    {USAGE_CODE_SIGNING, NID_code_sign},           // 131
    {USAGE_EMAIL_PROTECTION, NID_email_protect},   // 132
    {USAGE_IPSEC_END_SYSTEM, NID_ipsecEndSystem},  // 294
    {USAGE_IPSEC_TUNNEL, NID_ipsecTunnel},         // 295
    {USAGE_IPSEC_USER, NID_ipsecUser},             // 296
    {USAGE_TIME_STAMPING, NID_time_stamp},         // 133
    {USAGE_OCSP_SIGNING, NID_OCSP_sign},           // 180
    {USAGE_SGC, NID_ms_sgc},                       // 137
    {USAGE_SGC, NID_ns_sgc},                       // 139
    {USAGE_DVCS, NID_dvcs},                        // 297
}};

namespace {

// One line: the tag and the first queued error; the rest of the queue
// belongs to the same failure and is dropped with it.
void logFirst(const char* tag) {
    std::cerr << tag << firstSslError() << '\n';
    ERR_clear_error();
}

// Takes the result and buffer of an i2d call and copies the bytes. The caller still owns p and
// frees it, and `out` keeps its old content on failure.
bool toBytes(int n, unsigned char* p, bytes& out) {
    if (n <= 0 || !p) return false;
    out.assign(p, p + n);
    return true;
}

// Refuses bytes after the decoded object.
bool wholeBlob(const u8* start, const u8* end, size_t len) {
    // The d2i functions move their pointer past what they read, so end - start is the size
    // consumed: a 300-byte object in a 302-byte blob leaves 2 bytes and is refused.
    if (size_t(end - start) == len) return true;
    ERR_raise_data(ERR_LIB_ASN1, ASN1_R_TOO_LONG, "%zu bytes after the object", len - size_t(end - start));
    return false;
}

// Refuses a blob OpenSSL read but encodes back differently (BER, such as
// non-zero padding bits): the bytes kept, hashed and fingerprinted must be
// the bytes that were decoded.
template <class T>
bool canonical(const T* obj, int (*i2d)(const T*, unsigned char**), const u8* der, size_t len) {
    // With p null, i2d allocates the buffer itself, so it is freed on both outcomes; OPENSSL_free
    // takes the null left by a failed encoding.
    unsigned char* p = nullptr;
    int n = i2d(obj, &p);
    bool same = n > 0 && size_t(n) == len && std::memcmp(p, der, len) == 0;
    OPENSSL_free(p);
    if (!same) ERR_raise_data(ERR_LIB_ASN1, ASN1_R_ILLEGAL_FORMAT, "not DER: encodes back differently");
    return same;
}

// Must pass before a length is cast to the long that the d2i functions take; it also stops an
// empty blob before its first byte is read.
bool lengthOk(size_t len) {
    if (len > 0 && len <= size_t(LONG_MAX)) return true;
    ERR_raise_data(ERR_LIB_ASN1, ASN1_R_TOO_SMALL, len ? "blob too long" : "empty blob");
    return false;
}

// A type-specific private key (PKCS#1, SEC1, DSAPrivateKey) is one
// SEQUENCE of exactly `len` bytes that starts with an INTEGER (the version
// or, for DSA, 0) not followed by a SEQUENCE; PKCS#8's PrivateKeyInfo has
// its AlgorithmIdentifier SEQUENCE there.
bool typeSpecificShape(const u8* der, size_t len) {
    const unsigned char* p = der;
    long n = 0;
    int tag = 0, cls = 0;
    int r = ASN1_get_object(&p, &n, &tag, &cls, long(len));
    // Bit 0x80 reports a bad header. Demanding exactly the constructed flag also refuses an
    // indefinite length, which sets a further bit. Header and content must fill the blob: a 4-byte
    // header with 256 bytes of content needs len 260.
    if ((r & 0x80) || r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL ||
        size_t(p - der) + size_t(n) != len) {
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_WRONG_TAG, "not one DER SEQUENCE");
        return false;
    }
    const unsigned char* end = p + n;
    long in = 0;
    // The limit is now the rest of the SEQUENCE, so an INTEGER that claims to run past its end is
    // refused.
    r = ASN1_get_object(&p, &in, &tag, &cls, end - p);
    if ((r & 0x80) || tag != V_ASN1_INTEGER || cls != V_ASN1_UNIVERSAL || (r & V_ASN1_CONSTRUCTED)) {
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_WRONG_TAG, "no version INTEGER");
        return false;
    }
    p += in;
    // Guards the read of *p below when the INTEGER is the last element.
    if (p >= end) {
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_TOO_SMALL, "key structure ends after its version");
        return false;
    }
    // This byte is the tag of the second element: 0x02 in PKCS#1 (the modulus), 0x04 in SEC1 (the
    // key octets), 0x30 in PKCS#8.
    if (*p == (V_ASN1_CONSTRUCTED | V_ASN1_SEQUENCE)) {
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_WRONG_TAG, "PKCS#8 where a type-specific key is expected");
        return false;
    }
    return true;
}

bool hasBnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    // A missing parameter is an answer here and not a failure, so the mark drops the errors of
    // this probe and keeps those queued before it.
    ERR_set_mark();
    int ok = EVP_PKEY_get_bn_param(key, name, &bn);
    ERR_pop_to_mark();
    BN_free(bn);
    return ok == 1;
}

}  // namespace

// ---------------------------------------------------------------- DER

bool pkey2der(const EVP_PKEY* key, bytes& out) {
    static const char tag[] = "pkey2der failed: ";
    if (!key) {
        ERR_raise_data(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER, "no key");
        logFirst(tag);
        return false;
    }
    u32 t = keyTypeOf(key);
    // DSA is refused here although decodePrivateKey can read it, so such a key cannot be written
    // back through this function.
    if (t != KEY_TYPE_RSA && t != KEY_TYPE_EC) {
        ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE, "%s keys are not written",
                       EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "unknown");
        logFirst(tag);
        return false;
    }
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(key, &p);
    bool ok = toBytes(n, p, out);
    // The buffer holds the private key in clear and is wiped before release. A negative n is taken
    // as 0, as it would otherwise turn into a huge size_t.
    if (p) OPENSSL_clear_free(p, size_t(n > 0 ? n : 0));
    if (!ok) logFirst(tag);
    return ok;
}

bool cert2der(const X509* cert, bytes& out) {
    if (!cert) {
        ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER, "no certificate");
        logFirst("cert2der failed: ");
        return false;
    }
    unsigned char* p = nullptr;
    int n = i2d_X509(cert, &p);
    // `out` is assigned on success only, so a caller must look at the result before using it.
    bool ok = toBytes(n, p, out);
    OPENSSL_free(p);
    if (!ok) logFirst("cert2der failed: ");
    return ok;
}

bool req2der(const X509_REQ* req, bytes& out) {
    if (!req) {
        ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER, "no request");
        logFirst("req2der failed: ");
        return false;
    }
    unsigned char* p = nullptr;
    int n = i2d_X509_REQ(req, &p);
    bool ok = toBytes(n, p, out);
    OPENSSL_free(p);
    if (!ok) logFirst("req2der failed: ");
    return ok;
}

X509Ptr der2cert(const u8* der, size_t len) {
    X509Ptr c;
    if (lengthOk(len)) {
        // d2i advances p, so it gets a copy; der must still point to the start for both checks
        // below.
        const unsigned char* p = der;
        c.reset(d2i_X509(nullptr, &p, long(len)));
        // The trailing-byte check comes first, so that extra data is reported as such and not as a
        // blob that encodes back differently.
        if (c && (!wholeBlob(der, p, len) || !canonical<X509>(c.get(), i2d_X509, der, len))) c.reset();
    }
    if (!c) logFirst("der2cert failed:");
    return c;
}

X509Ptr der2cert(const bytes& der) { return der2cert(der.data(), der.size()); }

X509ReqPtr der2req(const u8* der, size_t len) {
    X509ReqPtr r;
    if (lengthOk(len)) {
        const unsigned char* p = der;
        r.reset(d2i_X509_REQ(nullptr, &p, long(len)));
        // Same steps as der2cert: a request with trailing bytes or a non-DER encoding is dropped
        // and ends as null.
        if (r && (!wholeBlob(der, p, len) || !canonical<X509_REQ>(r.get(), i2d_X509_REQ, der, len))) r.reset();
    }
    if (!r) logFirst("der2req failed:");
    return r;
}

X509ReqPtr der2req(const bytes& der) { return der2req(der.data(), der.size()); }

// Errors stay on the queue, which lets der2pkey try one key type, report it and go on to the next.
PkeyPtr decodePrivateKey(const u8* der, size_t len, u32 keyType) {
    int type = keyType == KEY_TYPE_RSA ? EVP_PKEY_RSA
             : keyType == KEY_TYPE_DSA ? EVP_PKEY_DSA
             : keyType == KEY_TYPE_EC  ? EVP_PKEY_EC
                                       : EVP_PKEY_NONE;
    if (type == EVP_PKEY_NONE) {
        ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE, "key type %u", keyType);
        return nullptr;
    }
    // The shape is checked before decoding because d2i_PrivateKey also accepts PKCS#8, which would
    // then pass as a type-specific key.
    if (!lengthOk(len) || !typeSpecificShape(der, len)) return nullptr;
    const unsigned char* p = der;
    PkeyPtr k(d2i_PrivateKey(type, nullptr, &p, long(len)));
    if (!k) return nullptr;
    if (!wholeBlob(der, p, len)) return nullptr;
    // Confirms the result and not just the request: the key must have the asked type and really
    // contain its private number.
    if (EVP_PKEY_get_base_id(k.get()) != type || !hasPrivateKey(k.get())) {
        ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE, "not a private key of type %u", keyType);
        return nullptr;
    }
    return k;
}

PkeyPtr decodeEcPublicKey(const u8* der, size_t len) {
    if (!lengthOk(len)) return nullptr;
    const unsigned char* p = der;
    // d2i_PUBKEY accepts a public key of other algorithms as well, so the type is checked after
    // decoding.
    PkeyPtr k(d2i_PUBKEY(nullptr, &p, long(len)));
    if (!k) return nullptr;
    if (!wholeBlob(der, p, len)) return nullptr;
    if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) {
        ERR_raise_data(ERR_LIB_EVP, EVP_R_EXPECTING_A_EC_KEY, "public key is not EC");
        return nullptr;
    }
    return k;
}

// Tries RSA, then EC. An EC key therefore logs the failed RSA attempt before it decodes, and that
// line alone does not mean the call failed. DSA is not tried.
PkeyPtr der2pkey(const u8* der, size_t len) {
    PkeyPtr k = decodePrivateKey(der, len, KEY_TYPE_RSA);
    if (k) return k;
    logSslErrors("der2pkey rsa", std::cerr);
    k = decodePrivateKey(der, len, KEY_TYPE_EC);
    if (k) return k;
    logSslErrors("der2pkey ec", std::cerr);
    return nullptr;
}

PkeyPtr der2pkey(const bytes& der) { return der2pkey(der.data(), der.size()); }

// ---------------------------------------------------------------- names, texts

u32 nameHash(const X509_NAME* name) {
    if (!name) return 0;
    int ok = 0;
    unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    // Null and a failed hash both give 0, so a caller cannot tell them from a name that hashes to
    // 0.
    return ok ? u32(h) : 0;
}

// The older MD5-based hash; the same name gives another value than in nameHash, so the two must
// not be mixed in a lookup.
u32 oldNameHash(const X509_NAME* name) { return name ? u32(X509_NAME_hash_old(name)) : 0; }

std::string serialText(const ASN1_INTEGER* serial) {
    if (!serial) return "";
    BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn) return "";
    // Uppercase hex in whole bytes: serial 10 becomes "0A" and 256 becomes "0100". A negative
    // serial starts with a minus sign.
    OsslStringPtr hex(BN_bn2hex(bn.get()));
    return hex ? std::string(hex.get()) : std::string();
}

std::string name2str(const X509_NAME* name) {
    if (!name) return "";
    BioPtr b(BIO_new(BIO_s_mem()));
    // Prints the parts in their encoded order with short field names, such as "C=XX,CN=host"; a
    // plus sign joins the fields of a multi-valued part.
    if (!b || X509_NAME_print_ex(b.get(), name, 0, XN_FLAG_SEP_COMMA_PLUS) < 0) {
        logFirst("name2str failed: ");
        return "";
    }
    return bioText(b.get());
}

std::string hexText(const u8* data, size_t len) { return vo::hexdump(data, len, 0x20000000); }
std::string hexText(const bytes& b) { return hexText(b.data(), b.size()); }

bool certFingerprint(const X509* cert, const EVP_MD* md, std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The digest covers the whole DER encoding, signature included. `text` is left alone on
    // failure.
    if (!cert || !md || X509_digest(cert, md, d, &n) != 1) {
        logFirst("cannot create certificate fingerprint (out of memory): ");
        return false;
    }
    text = hexText(d, n);
    return true;
}

bool derFingerprint(const bytes& der, const EVP_MD* md, std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Hashes the bytes as they are, without decoding them. For the DER that cert2der gives, the
    // text equals that of certFingerprint with the same digest.
    if (!md || EVP_Digest(der.data(), der.size(), d, &n, md, nullptr) != 1) {
        logFirst("cannot create fingerprint: ");
        return false;
    }
    text = hexText(d, n);
    return true;
}

std::string requestFingerprint(const X509_REQ* req, const EVP_MD* md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Failure, including a null request or digest, is an empty text here and not a false result as
    // in the two functions above.
    if (!req || !md || X509_REQ_digest(req, md, d, &n) != 1) {
        logFirst("fingerprint failed:");
        return "";
    }
    return hexText(d, n);
}

// ---------------------------------------------------------------- time

u32 asn12time(const ASN1_TIME* t) {
    if (!t) return 0;
    int type = ASN1_STRING_type(t);
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) {
        std::cout << "unsupported time type: " << type << std::endl;
        return 0;
    }
    // Parsed strictly (digits, ranges, "Z" or an offset) and brought to
    // UTC; UTCTime takes the RFC 5280 pivot.
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    if (ASN1_TIME_to_tm(t, &tm) != 1) {
        ERR_clear_error();
        std::cerr << "asn12time failed: malformed time" << '\n';
        return 0;
    }
    // tm_year counts from 1900, so the limit is 137. A date in 2050 (150) becomes 1 January 2038
    // with its time of day kept; two such dates then differ by their time of day at most.
    if (tm.tm_year > 2037 - 1900) {
        std::cerr << "tm_year overflow: " << tm.tm_year << '\n';
        tm.tm_year = 2038 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
    }
    tm.tm_isdst = 0;
    int year = tm.tm_year;
    errno = 0;
    time_t v = timegm(&tm);
    // timegm gives -1 both on failure and for 1969-12-31 23:59:59, so errno, cleared just before,
    // tells them apart. The real date goes on and becomes 1.
    if (v == time_t(-1) && errno != 0) {
        std::cerr << "asn12time failed " << year << '\n';
        return 0;
    }
    // 0 stands for "unset" in the parameters: a time up to 1970 is 1.
    if (v <= 0) return 1;
    if (v > time_t(2147397247)) {
        std::cout << "cert validity capped" << std::endl;
        return 2147397247;
    }
    return u32(v);
}

// ---------------------------------------------------------------- keys

u32 keyTypeOf(const EVP_PKEY* key) {
    // Null counts as "other", so callers may pass an unchecked pointer. The base id also keeps
    // RSA-PSS keys apart from plain RSA: they are "other" too.
    if (!key) return KEY_TYPE_OTHER;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return KEY_TYPE_RSA;
    case EVP_PKEY_DSA: return KEY_TYPE_DSA;
    case EVP_PKEY_EC: return KEY_TYPE_EC;
    default: return KEY_TYPE_OTHER;
    }
}

bool hasPrivateKey(const EVP_PKEY* key) {
    // RSA has its private exponent under its own parameter name, while DSA and EC share one. A
    // null key or another type gives false.
    switch (keyTypeOf(key)) {
    case KEY_TYPE_RSA: return hasBnParam(key, OSSL_PKEY_PARAM_RSA_D);
    case KEY_TYPE_DSA:
    case KEY_TYPE_EC: return hasBnParam(key, OSSL_PKEY_PARAM_PRIV_KEY);
    default: return false;
    }
}

PkeyPtr generateKey(u32 n) {
    PkeyPtr key;
    // n has two meanings: above 1023 it is an RSA size in bits, otherwise the NID of a curve. So
    // 2048 asks for an RSA key and 415 for one on P-256.
    if (n > 1023) {
        if (n > MAX_RSA_BITS) {
            std::cerr << "generateKey: RSA key size " << n << " above " << MAX_RSA_BITS << '\n';
            return nullptr;
        }
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        unsigned int e = 65537;
        // The parameter list points at e and does not copy it, so e has to live until the
        // set_params call below.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &e),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY* k = nullptr;
        // The order matters: size and exponent can be set only after keygen_init and must be in
        // place before the key is generated.
        if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(n)) == 1 &&
            EVP_PKEY_CTX_set_params(ctx.get(), params) == 1 && EVP_PKEY_generate(ctx.get(), &k) == 1)
            key.reset(k);
    } else {
        const char* group = OSSL_EC_curve_nid2name(int(n));
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* k = nullptr;
        // `group` is null when n names no known curve; testing it first skips the remaining calls.
        if (group && ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), int(n)) == 1 &&
            EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) == 1 &&
            EVP_PKEY_generate(ctx.get(), &k) == 1) {
            key.reset(k);
            PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
            // A fresh EC key has to pass OpenSSL's own key check; one that does not is dropped and
            // reported as a failure below.
            if (!check || EVP_PKEY_check(check.get()) != 1) key.reset();
        }
    }
    if (!key) {
        // Some failures queue no OpenSSL error, such as an unknown curve number, and would
        // otherwise leave no trace of n.
        if (ERR_peek_error() == 0) std::cerr << "generateKey: no key of size or curve " << n << '\n';
        logSslErrors("generateKey", std::cerr);
    }
    return key;
}

// ---------------------------------------------------------------- extensions

u32 keyUsageBits(const STACK_OF(X509_EXTENSION) * exts) {
    if (!exts) return 0;
    Asn1BitsPtr bs(static_cast<ASN1_BIT_STRING*>(X509V3_get_d2i(exts, NID_key_usage, nullptr, nullptr)));
    // An absent, repeated or undecodable extension all end here as 0, the same as one with no bit
    // set.
    if (!bs) return 0;
    // Bits beyond the low 16 would land on extended-key-usage bits.
    int nbits = ASN1_STRING_length(bs.get()) * 8;
    if (nbits > 16) nbits = 16;
    u32 r = 0;
    // Bit 0 of the ASN.1 string is the top bit of its first byte: 0x84 has bits 0 and 5 set and
    // gives 1 + 32 = 33.
    for (int i = 0; i < nbits; i++)
        if (ASN1_BIT_STRING_get_bit(bs.get(), i)) r |= 1u << i;
    return r;
}

u32 extKeyUsageBits(const STACK_OF(X509_EXTENSION) * exts) {
    if (!exts) return 0;
    Asn1ObjectsPtr eku(static_cast<STACK_OF(ASN1_OBJECT)*>(X509V3_get_d2i(exts, NID_ext_key_usage, nullptr, nullptr)));
    if (!eku) return 0;
    u32 r = 0;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); i++) {
        // An identifier without a row in kEkuTable adds nothing, so an extension made only of
        // those gives 0.
        int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i));
        for (const EkuRow& row : kEkuTable) {
            if (row.nid == nid) {
                r |= row.bit;
                break;
            }
        }
    }
    return r;
}

X509ExtPtr addCertExtensionKeyUsage(u32 bits) {
    Asn1BitsPtr bs(ASN1_BIT_STRING_new());
    if (!bs) {
        logSslErrors("addCertExtensionKeyUsage", std::cerr);
        return nullptr;
    }
    // The reverse of keyUsageBits: bit i of the mask becomes bit i of the string. Bits from 16 up
    // belong to the extended usages and are ignored.
    for (int i = 0; i < 16; i++) {
        if ((bits & (1u << i)) && ASN1_BIT_STRING_set_bit(bs.get(), i, 1) != 1) {
            logSslErrors("addCertExtensionKeyUsage", std::cerr);
            return nullptr;
        }
    }
    // No usage bit means no extension: null comes back without a log line, unlike the failures,
    // which log.
    if (ASN1_STRING_length(bs.get()) == 0) return nullptr;
    // The 1 marks the extension critical; the extended one below is written as not critical.
    X509ExtPtr ext(X509V3_EXT_i2d(NID_key_usage, 1, bs.get()));
    if (!ext) logSslErrors("addCertExtensionKeyUsage", std::cerr);
    return ext;
}

X509ExtPtr createCertExtensionExtKeyUsage(u32 bits) {
    Asn1ObjectsPtr eku(sk_ASN1_OBJECT_new_null());
    if (!eku) {
        logSslErrors("createCertExtensionExtKeyUsage", std::cerr);
        return nullptr;
    }
    for (const EkuRow& row : kEkuTable) {
        if (!(bits & row.bit)) continue;
        ASN1_OBJECT* obj = OBJ_nid2obj(row.nid);
        if (!obj) {
            std::cerr << "invalid NID" << '\n';
            return nullptr;
        }
        // The stack takes the object over on success, so it is freed here only when the push
        // fails.
        if (sk_ASN1_OBJECT_push(eku.get(), obj) <= 0) {
            ASN1_OBJECT_free(obj);
            logSslErrors("createCertExtensionExtKeyUsage", std::cerr);
            return nullptr;
        }
    }
    // As with key usage, null without a log line means that the mask held none of the table's
    // bits.
    if (sk_ASN1_OBJECT_num(eku.get()) == 0) return nullptr;
    X509ExtPtr ext(X509V3_EXT_i2d(NID_ext_key_usage, 0, eku.get()));
    if (!ext) logSslErrors("createCertExtensionExtKeyUsage", std::cerr);
    return ext;
}

bytes getSKID(const X509* cert) {
    if (!cert) return {};
    int crit = -1;
    Asn1OctetsPtr s(static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(cert, NID_subject_key_identifier, &crit, nullptr)));
    if (!s) {
        // crit stays at -1 when the extension is absent, which is normal and not logged. Other
        // values mean that it is there but repeated or undecodable.
        if (crit != -1) logSslErrors("getSKID", std::cerr);
        return {};
    }
    const u8* d = ASN1_STRING_get0_data(s.get());
    // Copies the bytes out, as the decoded string is freed on return.
    return bytes(d, d + ASN1_STRING_length(s.get()));
}

bytes getAKID(const X509* cert) {
    if (!cert) return {};
    int crit = -1;
    AuthorityKeyIdPtr ak(static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert, NID_authority_key_identifier, &crit, nullptr)));
    if (!ak) {
        if (crit != -1) logSslErrors("getAKID", std::cerr);
        return {};
    }
    // The extension may name the issuer and serial without a key id; that gives an empty result
    // and is no error.
    if (!ak->keyid) return {};
    const u8* d = ASN1_STRING_get0_data(ak->keyid);
    return bytes(d, d + ASN1_STRING_length(ak->keyid));
}

bool addCertHashExtension(X509V3_CTX* ctx, const bytes& keyId, const X509* issuer) {
    if (!ctx || !ctx->subject_cert || keyId.empty() || keyId.size() > size_t(INT_MAX)) {
        ERR_raise_data(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER, keyId.empty() ? "empty key id" : "no certificate");
        logSslErrors("addCertHashExtension", std::cerr);
        return false;
    }
    Asn1OctetsPtr os(ASN1_OCTET_STRING_new());
    bool ok = os && ASN1_OCTET_STRING_set(os.get(), keyId.data(), int(keyId.size())) == 1;
    // `issuer` merely selects the extension: null writes the subject key id, non-null the
    // authority key id. Its content is not read, so keyId must already be the right one for that
    // case.
    if (ok && !issuer) {
        // X509V3_ADD_DEFAULT refuses to add an extension the certificate already has, so a second
        // call for the same kind fails.
        ok = X509_add1_ext_i2d(ctx->subject_cert, NID_subject_key_identifier, os.get(), 0, X509V3_ADD_DEFAULT) == 1;
    } else if (ok) {
        AuthorityKeyIdPtr ak(AUTHORITY_KEYID_new());
        ok = ak != nullptr;
        if (ok) {
            // ak frees its keyid, so os has to give up ownership or the string would be freed
            // twice.
            ak->keyid = os.release();
            ok = X509_add1_ext_i2d(ctx->subject_cert, NID_authority_key_identifier, ak.get(), 0, X509V3_ADD_DEFAULT) == 1;
        }
    }
    if (!ok) logSslErrors("addCertHashExtension", std::cerr);
    return ok;
}

bool addCertExtension(X509V3_CTX* ctx, int nid, const std::string& text) {
    if (!ctx || !ctx->subject_cert) {
        ERR_raise_data(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER, "no certificate");
        logSslErrors("addCertExtension", std::cerr);
        return false;
    }
    // `text` uses OpenSSL's configuration syntax, such as "CA:TRUE" for basic constraints. No
    // configuration is passed, so it cannot refer to a section of one.
    X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, text.c_str()));
    // The certificate gets a copy, appended at the end, and ext is still freed here. An existing
    // extension with the same NID is not looked for.
    if (!ext || X509_add_ext(ctx->subject_cert, ext.get(), -1) != 1) {
        logSslErrors("addCertExtension", std::cerr);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- checks

bool sameKey(const X509* a, const X509* b) {
    if (!a || !b) return false;
    const EVP_PKEY* ka = X509_get0_pubkey(a);
    const EVP_PKEY* kb = X509_get0_pubkey(b);
    if (!ka || !kb) {
        ERR_clear_error();
        return false;
    }
    // EVP_PKEY_eq is negative for different or unsupported types, so just 1 counts as equal. The
    // queue is cleared afterwards because a mismatch is a normal answer.
    bool same = EVP_PKEY_eq(ka, kb) == 1;
    ERR_clear_error();
    return same;
}

bool checkIssued(const X509* cert, const X509* ca, std::string& text) {
    X509* c = const_cast<X509*>(cert);
    X509* issuer = const_cast<X509*>(ca);
    if (!c) {
        text = "certificate not issued from this CA";
        return false;
    }
    // The order of the checks decides the text: an expired certificate of the right CA reports the
    // expiry. A null ca skips this name check but fails at the signature, so success needs a CA.
    if (issuer) {
        // Compares names and key identifiers without verifying the signature, which is why
        // X509_verify follows below.
        int rc = X509_check_issued(issuer, c);
        if (rc != X509_V_OK) {
            text = "signer not matching " + std::to_string(rc) + "\n issuer: " + name2str(X509_get_subject_name(issuer)) +
                   "\n subject: " + name2str(X509_get_subject_name(c));
            return false;
        }
    }
    u32 now = u32(time(nullptr));
    // The second of notAfter itself still counts as valid. An end time that cannot be read is 0
    // and so reports as expired.
    if (asn12time(X509_get0_notAfter(c)) < now) {
        text = "certificate expired";
        return false;
    }
    if (now < asn12time(X509_get0_notBefore(c))) {
        text = "certificate not valid yet";
        return false;
    }
    EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer) : nullptr;
    if (!key || X509_verify(c, key) != 1) {
        ERR_clear_error();
        text = "certificate not issued from this CA";
        return false;
    }
    return true;
}

bool isSelfSigned(const X509* cert) {
    if (!cert) return false;
    // Compares the subject and issuer names; the signature is not verified.
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

const EVP_MD* digestByCode(u32 code) {
    switch (code) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 3: return EVP_sha256();
    // The fingerprint functions accept this null and fail with a log line, so an unknown code
    // needs no check before them.
    default: return nullptr;
    }
}

BioPtr openFileBio(const std::string& path) {
    BioPtr b(BIO_new_file(vo::sysPath(path).c_str(), "rb"));
    if (!b) logSslErrors("BIO_new_file failed", std::cerr);
    return b;
}

// ---------------------------------------------------------------- card errors

namespace {
// While this is 0, cardErrorText matches no entry and returns "unknown error" whatever is queued.
int cardLib = 0;
}

void setCardErrorLibrary(int lib) { cardLib = lib; }

std::string cardErrorText() {
    unsigned long e;
    // Takes errors oldest first and removes them: entries ahead of the first card error are lost,
    // those after it stay queued. Without a match the queue ends up empty.
    while ((e = ERR_get_error()) != 0) {
        if (cardLib != 0 && ERR_GET_LIB(e) == cardLib) {
            const char* r = ERR_reason_error_string(e);
            return r ? r : "unknown error";
        }
    }
    return "unknown error";
}

}  // namespace pki
