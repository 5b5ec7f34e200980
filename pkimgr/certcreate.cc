/*
 * Builds X.509 certificates, self-signed or issued by a CA of the store, and PKCS#10 requests, and
 * delivers a request with its key as DER blobs or as PEM files. Both certificate paths put the
 * public key in first, let createCertBase fill serial, validity and extensions, then set the names
 * and sign last, because the signature covers all of it. The parameters are input and output:
 * derived values such as dates, digest and key identifiers are written back to them. Requests go
 * through generateRequest, which delivers the key before it builds the request.
 */
#include "certcreate.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "certobj.h"
#include "certstore.h"
#include "keyatrest.h"
#include "vo/bus/error.h"
#include "vo/cipher/sha1.h"
#include "vo/core/fileops.h"
#include "vo/core/userfile.h"
#include "x509tool.h"

namespace pki {

namespace {

using Ia5Ptr = OsslPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using DistPointsPtr = OsslPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;
using GeneralNamePtr = OsslPtr<GENERAL_NAME, GENERAL_NAME_free>;

// An IA5String of the text; null for characters IA5 cannot hold (control
// characters, anything above 0x7e).
Ia5Ptr ia5(const std::string& text) {
    // Read as unsigned char so that bytes from 0x80 up compare as large values and are refused,
    // not as negative ones.
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) {
            // Puts an entry in OpenSSL's error queue, so the caller's log has a reason for the
            // failure.
            ERR_raise_data(ERR_LIB_X509V3, X509V3_R_INVALID_NAME, "not an IA5 text");
            return nullptr;
        }
    Ia5Ptr s(ASN1_IA5STRING_new());
    if (!s || ASN1_STRING_set(s.get(), text.data(), int(text.size())) != 1) return nullptr;
    return s;
}

// Unsuitable text gives null. The name takes ownership of the string, so the string is released
// only once the name exists; until then both are freed on an early return.
GeneralNamePtr textName(int type, const std::string& text) {
    Ia5Ptr s = ia5(text);
    GeneralNamePtr g(s ? GENERAL_NAME_new() : nullptr);
    if (!g) return nullptr;
    GENERAL_NAME_set0_value(g.get(), type, s.release());
    return g;
}

// A subject alternative name holds 4 octets for IPv4 and 16 for IPv6. A mapped address has its
// IPv4 part in the last four of its 16 bytes, hence the offset of 12.
GeneralNamePtr ipName(const vo::IPAddr6& ip) {
    Asn1OctetsPtr o(ASN1_OCTET_STRING_new());
    if (!o) return nullptr;
    bool ok;
    if (ip.isIPv4Mapped()) {
        const auto& a = ip.addr();
        ok = ASN1_OCTET_STRING_set(o.get(), a.b.data() + 12, 4) == 1;
    } else {
        ok = ASN1_OCTET_STRING_set(o.get(), ip.addr().b.data(), 16) == 1;
    }
    GeneralNamePtr g(ok ? GENERAL_NAME_new() : nullptr);
    if (!g) return nullptr;
    GENERAL_NAME_set0_value(g.get(), GEN_IPADD, o.release());
    return g;
}

// The crlDistributionPoints of one URI.
DistPointsPtr distPoints(const std::string& uri) {
    DistPointsPtr points(sk_DIST_POINT_new_null());
    DIST_POINT* dp = DIST_POINT_new();
    // Until the push succeeds dp belongs to nobody and is freed by hand. Afterwards the list owns
    // it, and the returns below free everything through the list.
    if (!points || !dp || sk_DIST_POINT_push(points.get(), dp) <= 0) {
        DIST_POINT_free(dp);
        return nullptr;
    }
    dp->distpoint = DIST_POINT_NAME_new();
    if (!dp->distpoint) return nullptr;
    dp->distpoint->type = 0;  // fullName
    dp->distpoint->name.fullname = GENERAL_NAMES_new();
    GeneralNamePtr g = textName(GEN_URI, uri);
    if (!dp->distpoint->name.fullname || !g || sk_GENERAL_NAME_push(dp->distpoint->name.fullname, g.get()) <= 0)
        return nullptr;
    // The pushed name now belongs to the list; keeping it here as well would free it twice.
    g.release();
    return points;
}

// X509_add_ext copies the extension, so the caller still frees its own. The -1 appends at the end,
// and a null extension counts as a failure.
bool addExt(X509* cert, X509_EXTENSION* ext) { return ext && X509_add_ext(cert, ext, -1) == 1; }

// Goes by way of the short name, since the parameters store the digest as a NID. Null means there
// is no such digest, which callers must check before signing.
const EVP_MD* digestOf(u32 nid) {
    const char* sn = OBJ_nid2sn(int(nid));
    return sn ? EVP_get_digestbyname(sn) : nullptr;
}

// The key type code of the key into the parameters; an EC key's curve out
// of the key size (or from the key itself).
void takeKeyType(CertParams& p, const EVP_PKEY* key) {
    p.keyType = keyTypeOf(key);
    // A curve already set is left alone, and so are the sizes of other key types.
    if (p.keyType != KEY_TYPE_EC || p.curve != 0) return;
    p.curve = p.keySize;
    p.keySize = 0;
    // The moved value stays as the curve if it is 1 to 1023. A key size of 2048 left over from RSA
    // settings, or 0, is replaced by the curve read from the key.
    if (p.curve == 0 || p.curve > 1023) p.readCurve(key);
}

// Writes all of `data` to a regular file created when missing (mode for a
// new file; `forceMode` also sets it on an existing one).  No link is
// followed.  -1 open failed, 0 write failed, 1 written.
int writeUserFile(const std::string& path, const std::string& data, mode_t mode, bool forceMode) {
    if (path.empty()) return -1;
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO. O_TRUNC is left out on
    // purpose of order: nothing is emptied until the checks below have passed.
    int fd = vo::openNoLinks(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    // All steps work on the open descriptor, so they concern one and the same file. The mode is
    // set before the data is written, so a private key never lies in a file that still has a wider
    // mode. A failure here is reported as -1, like a failed open.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (forceMode && fchmod(fd, mode) != 0) || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    size_t done = 0;
    // A write may take fewer bytes than asked, so it goes on from where it stopped; a total that
    // falls short becomes result 0.
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    bool ok = done == data.size();
    // Some file systems report a write error only at close, so a failing close also counts as not
    // written.
    if (close(fd) != 0) ok = false;
    return ok ? 1 : 0;
}

}  // namespace

// Null has two meanings: nothing to name, or an error. `failed` tells them apart, so a caller can
// leave the extension out in the first case and give up in the second.
GeneralNamesPtr altNameList(const std::vector<AltName>& names, bool* failed) {
    if (failed) *failed = false;
    GeneralNamesPtr list(GENERAL_NAMES_new());
    bool ok = list != nullptr;
    for (const AltName& a : names) {
        if (!ok) break;
        GeneralNamePtr g;
        switch (a.kind) {
        case ALT_IP: g = ipName(a.ip); break;
        case ALT_DNS: g = textName(GEN_DNS, a.dns); break;
        case ALT_EMAIL: g = textName(GEN_EMAIL, a.email); break;
        default: continue;  // an empty entry names nothing
        }
        // The list owns the name only after a successful push; otherwise g still frees it.
        ok = g && sk_GENERAL_NAME_push(list.get(), g.get()) > 0;
        if (ok) g.release();
    }
    if (!ok) {
        if (failed) *failed = true;
        return nullptr;
    }
    // A list made up of empty entries ends here too, with `failed` false, so no empty extension is
    // written.
    if (sk_GENERAL_NAME_num(list.get()) == 0) return nullptr;
    return list;
}

// The public key must already be in the certificate, as the subject key identifier is hashed from
// it. A null issuer means self-signed. The subject, issuer name and signature are left to the
// caller, and p is changed even when the result is false.
bool createCertBase(CertParams& p, const X509* issuer, X509* cert, const std::string& crlUri, u32 usageBits) {
    // The field counts from zero: 2 means version 3, the version that allows extensions.
    if (X509_set_version(cert, 2) != 1) return false;
    bool ok = true;

    // A serial of 64 random bits, bit 63 cleared: never negative.
    BnPtr bn(BN_new());
    ok = bn && BN_rand(bn.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 && BN_clear_bit(bn.get(), 63) == 1 &&
         BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;

    // Validity: from now and the days unless both times are given; never
    // past 2038-01-18 (the largest time a 32-bit field holds, less a day).
    u64 notBefore = p.notBefore, notAfter = p.notAfter;
    // If either time is 0 both are computed, so a start given alone is replaced by now. The
    // product is taken in 64 bits: 50000 days are 4320000000 seconds, more than 32 bits hold.
    if (notBefore == 0 || notAfter == 0) {
        notBefore = u64(time(nullptr));
        notAfter = notBefore + u64(p.days) * 86400;
    }
    // An end before the start is treated like one too late: it becomes the maximum. The days are
    // then recounted from what is left, and a start beyond the maximum gives 0 instead of an
    // unsigned wrap-around.
    if (notAfter < notBefore || notAfter > MAX_NOT_AFTER) {
        notAfter = MAX_NOT_AFTER;
        p.days = notBefore <= MAX_NOT_AFTER ? u32((MAX_NOT_AFTER - notBefore) / 86400) : 0;
        std::cout << "cert validity capped" << std::endl;
    }
    p.notBefore = u32(notBefore);
    p.notAfter = u32(notAfter);
    ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert), time_t(notBefore)) &&
         ASN1_TIME_set(X509_getm_notAfter(cert), time_t(notAfter));

    X509V3_CTX ctx;
    // Extensions that refer to an issuer use this context; a self-signed certificate stands in as
    // its own.
    X509V3_set_ctx(&ctx, issuer ? const_cast<X509*>(issuer) : cert, cert, nullptr, nullptr, 0);

    if (ok && (p.usage & USAGE_KEY_CERT_SIGN)) ok = addCertExtension(&ctx, NID_basic_constraints, "critical,CA:TRUE");
    if (ok && (usageBits & USAGE_KEY_USAGE_MASK)) {
        X509ExtPtr ku = addCertExtensionKeyUsage(usageBits & USAGE_KEY_USAGE_MASK);
        ok = addExt(cert, ku.get());
    }
    // Bits outside the key usage mask may yield no extended usage at all, so null is accepted
    // here, whereas a missing key usage extension above is a failure.
    if (ok && (usageBits & ~USAGE_KEY_USAGE_MASK)) {
        X509ExtPtr eku = createCertExtensionExtKeyUsage(usageBits);
        if (eku) ok = addExt(cert, eku.get());
    }

    // The subject key identifier: SHA-1 of the public key's BIT STRING.
    p.skid.clear();
    // The hash takes the bit string's content without tag, length or unused-bit count. If it
    // cannot be computed, skid stays empty and the extension is left out.
    if (const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert)) {
        vo::SHA1 sha;
        u8 d[vo::SHA1::kDigestSize];
        if (sha.update(ASN1_STRING_get0_data(bits), size_t(ASN1_STRING_length(bits))) && sha.digest(d))
            p.skid.assign(d, d + sizeof d);
    }
    if (ok && !p.skid.empty()) ok = addCertHashExtension(&ctx, p.skid, nullptr);

    // The authority key identifier: the issuer's own; left out when the
    // issuer has none (an empty identifier identifies nothing).
    if (issuer) {
        p.akid = getSKID(issuer);
        if (ok && !p.akid.empty()) ok = addCertHashExtension(&ctx, p.akid, issuer);
    }

    if (ok && !crlUri.empty()) {
        DistPointsPtr points = distPoints(crlUri);
        // The value is encoded into the certificate, so `points` is still freed here. The 0 makes
        // the extension non-critical, and the default mode fails if one of its kind is already
        // present.
        ok = points && X509_add1_ext_i2d(cert, NID_crl_distribution_points, points.get(), 0, X509V3_ADD_DEFAULT) == 1;
    }
    if (ok) {
        bool failed = false;
        GeneralNamesPtr alt = altNameList(p.altNames, &failed);
        // Null without `failed` just means there are no alternative names.
        ok = !failed && (!alt || X509_add1_ext_i2d(cert, NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) == 1);
    }
    // Callers look up the digest after this function returns and so get the default; looking it up
    // earlier would use the 0.
    if (p.digest == 0) p.digest = DEFAULT_DIGEST;
    if (ok) {
        Ia5Ptr comment = ia5(kOwnComment);
        ok = comment && X509_add1_ext_i2d(cert, NID_netscape_comment, comment.get(), 0, X509V3_ADD_DEFAULT) == 1;
    }
    logSslErrors("createCertBase", std::cerr);
    return ok;
}

// Returns null on failure. It works on the caller's parameters directly, so after a failure p may
// be partly changed. The right to sign certificates is added to the usage bits passed on.
X509Ptr createSelfSignedCert(CertParams& p, EVP_PKEY* key, const std::string& crlUri, u32 usage) {
    logSslErrors("createSelfSignedCert enter", std::cerr);
    if (!key) return nullptr;
    X509Ptr x(X509_new());
    if (!x) return nullptr;
    takeKeyType(p, key);
    // Points into the certificate, so toName writes the subject in place and nothing has to be set
    // back.
    X509_NAME* subject = X509_get_subject_name(x.get());
    if (X509_set_pubkey(x.get(), key) != 1 || !createCertBase(p, nullptr, x.get(), crlUri, usage | USAGE_KEY_CERT_SIGN) ||
        !p.toName(subject)) {
        logSslErrors("createSelfSignedCert", std::cerr);
        return nullptr;
    }
    const EVP_MD* md = digestOf(p.digest);
    if (!md) return nullptr;
    // The issuer name is copied from the subject and therefore needs the finished subject. The
    // fingerprint covers the whole certificate, signature included, so it comes after signing.
    if (X509_set_issuer_name(x.get(), subject) != 1 || X509_sign(x.get(), key, md) <= 0 ||
        !certFingerprint(x.get(), EVP_sha256(), p.fingerprint)) {
        logSslErrors("createSelfSignedCert", std::cerr);
        return nullptr;
    }
    p.nameHash = nameHash(subject);
    return x;
}

// An empty reply means success. The CA's certificate and private key are needed, and `key` may be
// a public key alone. obj changes only when everything has worked.
void createCert(message& reply, CertStore& store, Certificate& obj, CaCertificate& ca, EVP_PKEY* key) {
    reply = message();
    X509Ptr caCert = der2cert(ca.params.certificate);
    if (!caCert) {
        reply = vo::errorMsg(vo::ERR_FAILED, "no CA certificate!");
        return;
    }
    PkeyPtr caKey = store.getKey(&ca);
    if (!caKey) {
        reply = vo::errorMsg(vo::ERR_FAILED, "bad CA key!");
        return;
    }
    if (!key) {
        reply = vo::failedMsg("no private key provided!");
        return;
    }
    // Worked on a copy: a failure leaves the object as it was.
    CertParams p = obj.params;
    const message failed = vo::errorMsg(vo::ERR_FAILED, "failed to generate certificate!");
    X509Ptr x(X509_new());
    if (!x) {
        reply = failed;
        return;
    }
    takeKeyType(p, key);
    X509_NAME* subject = X509_get_subject_name(x.get());
    // The issuer name is the CA certificate's subject exactly, as verifiers match the two to find
    // the issuer.
    if (X509_set_pubkey(x.get(), key) != 1 || X509_set_issuer_name(x.get(), X509_get_subject_name(caCert.get())) != 1 ||
        !createCertBase(p, caCert.get(), x.get(), "", p.usage) || !p.toName(subject)) {
        logSslErrors("createCert", std::cerr);
        reply = failed;
        return;
    }
    const EVP_MD* md = digestOf(p.digest);
    if (!md) {
        reply = failed;
        return;
    }
    // Signed with the CA's key, not with the key being certified.
    if (X509_sign(x.get(), caKey.get(), md) <= 0 || !certFingerprint(x.get(), EVP_sha256(), p.fingerprint)) {
        logSslErrors("createCert", std::cerr);
        reply = failed;
        return;
    }
    p.nameHash = nameHash(subject);
    // createCertBase writes the random serial into the certificate and not into p, so it is read
    // back here.
    p.serial = serialText(X509_get0_serialNumber(x.get()));
    // A public key alone (a request's) has nothing to protect.
    p.keyAtRest.clear();
    // The key is encrypted with obj.id as an argument, so obj must have its id before this call.
    if ((hasPrivateKey(key) && !encryptKeyAtRest(obj.id, key, p.keyAtRest)) || !cert2der(x.get(), p.certificate)) {
        reply = vo::errorMsg(vo::ERR_FAILED, "internal failure!");
        return;
    }
    // From here on nothing returns an error, so the object and the CA's count change together.
    obj.params = std::move(p);
    obj.trusted = false;
    obj.caId = ca.id;
    if (obj.name.empty()) obj.name = obj.defaultName("");
    std::cout << "generated certificate " << obj.params.describe() << " for CA " << ca.name << std::endl;
    ca.issuedCount++;
    // Only the CA is reported as changed, for its new count; storing obj is up to the caller.
    store.changed(&ca, true);
}

// Unlike createCertBase this fills in no default digest, so p.digest must name one. Null is
// returned on failure, with p untouched.
X509ReqPtr createRequest(const CertParams& p, EVP_PKEY* key) {
    const EVP_MD* md = digestOf(p.digest);
    if (!md || !key) return nullptr;
    X509ReqPtr req(X509_REQ_new());
    // Version 0 is the one PKCS#10 defines for its requests.
    if (!req || X509_REQ_set_version(req.get(), 0) != 1 || !p.toName(X509_REQ_get_subject_name(req.get()))) {
        std::cerr << firstSslError() << std::endl;
        ERR_clear_error();
        return nullptr;
    }
    // An empty text adds no attribute and counts as success.
    auto attribute = [&](int nid, const std::string& text) {
        if (text.empty()) return true;
        bool ok = X509_REQ_add1_attr_by_NID(req.get(), nid, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size())) == 1;
        if (!ok) {
            std::cerr << firstSslError() << std::endl;
            ERR_clear_error();
        }
        return ok;
    };
    // The challenge password in the narrowest string type that holds it
    // (PrintableString for plain text), as servers expect.
    ASN1_STRING_set_default_mask_asc("nombstr");
    bool ok = attribute(NID_pkcs9_challengePassword, p.challengePassword);
    // The mask is global to the library, so it is put back before the result is looked at;
    // returning first would leave later strings with the other setting.
    ASN1_STRING_set_default_mask_asc("utf8only");
    if (!ok || !attribute(NID_pkcs9_unstructuredName, p.unstructuredName)) return nullptr;

    X509ExtsPtr exts(sk_X509_EXTENSION_new_null());
    bool failed = false;
    GeneralNamesPtr alt = altNameList(p.altNames, &failed);
    ok = exts && !failed;
    if (ok && alt) {
        // The call wants the address of a stack pointer because it can create a stack. As one
        // exists already, s keeps pointing at the stack that exts owns.
        STACK_OF(X509_EXTENSION)* s = exts.get();
        ok = X509V3_add1_i2d(&s, NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) == 1;
    }
    // A null extension is skipped. Once pushed, the extension belongs to the stack and must not be
    // freed here.
    auto push = [&](X509ExtPtr e) {
        if (e && sk_X509_EXTENSION_push(exts.get(), e.get()) > 0) e.release();
    };
    if (ok && p.usage) {
        if (p.usage & USAGE_KEY_USAGE_MASK) push(addCertExtensionKeyUsage(p.usage & USAGE_KEY_USAGE_MASK));
        if (p.usage & ~USAGE_KEY_USAGE_MASK) push(createCertExtensionExtKeyUsage(p.usage));
    }
    // Signing comes last, since the signature covers the extensions and the public key. The
    // request is signed with its own key, which proves possession of it.
    if (!ok || X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
        X509_REQ_sign(req.get(), key, md) <= 0) {
        logSslErrors("createRequest", std::cerr);
        return nullptr;
    }
    return req;
}

// With both output pointers the results are DER blobs, otherwise PEM files at the paths in p. An
// empty reply means success. The key is delivered first, so when the request fails afterwards the
// key is already out.
void generateRequest(message& reply, const RequestParams& p, PkeyPtr key, bytes* requestDer, bytes* keyDer) {
    reply = message();
    if (!key) {
        reply = vo::failedMsg("no private key");
        return;
    }
    const bool blobs = requestDer && keyDer;
    if (blobs) {
        if (!pkey2der(key.get(), *keyDer)) {
            reply = vo::failedMsg("failed to prepare key");
            return;
        }
    } else {
        const std::string path = vo::lookupUserFile(p.keyFile);
        BioPtr mem(BIO_new(BIO_s_mem()));
        // Without a passphrase no cipher is used and the PEM holds the key in the clear.
        const EVP_CIPHER* cipher = p.keyPassphrase.empty() ? nullptr : EVP_des_ede3_cbc();
        auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(p.keyPassphrase.data()));
        bool pem = mem && PEM_write_bio_PrivateKey_traditional(mem.get(), key.get(), cipher, cipher ? pass : nullptr,
                                                               cipher ? int(p.keyPassphrase.size()) : 0, nullptr,
                                                               nullptr) == 1;
        std::string text = pem ? bioText(mem.get()) : std::string();
        // Owner only, encrypted or not: it is a private key.
        int r = path.empty() ? -1 : (pem ? writeUserFile(path, text, 0600, true) : 0);
        // The text may be the unencrypted key, so it is wiped from memory whether or not the file
        // was written.
        OPENSSL_cleanse(text.data(), text.size());
        if (r < 0) {
            reply = vo::failedMsg("failed to open private key file");
            return;
        }
        // Also reached when the PEM could not be made, which is why OpenSSL's errors are logged
        // here.
        if (r == 0) {
            logSslErrors("generateRequest", std::cerr);
            reply = vo::failedMsg("failed to write private key file");
            return;
        }
    }
    X509ReqPtr req = createRequest(p, key.get());
    if (!req) {
        reply = vo::failedMsg("failed to create certificate request");
        return;
    }
    if (!blobs) {
        const std::string path = vo::lookupUserFile(p.requestFile);
        BioPtr mem(BIO_new(BIO_s_mem()));
        bool pem = mem && PEM_write_bio_X509_REQ(mem.get(), req.get()) == 1;
        // A request is public, so a new file is readable by others and an existing file keeps its
        // mode.
        int r = path.empty() ? -1 : (pem ? writeUserFile(path, bioText(mem.get()), 0644, false) : 0);
        if (r < 0) {
            reply = vo::failedMsg("failed to open request file");
            return;
        }
        if (r == 0) {
            reply = vo::failedMsg("failed to write request file");
            return;
        }
    }
    // In file mode requestDer may be null and there is nothing left to do.
    if (requestDer && !req2der(req.get(), *requestDer)) reply = vo::failedMsg("failed to prepare certificate request");
}

}  // namespace pki
