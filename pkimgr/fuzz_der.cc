// libFuzzer target over the decoders of outside bytes: certificates,
// requests and keys must decode whole or not at all, and what decodes must
// survive the conversions into certificate parameters.
#include <openssl/err.h>

#include <cstdlib>
#include <iostream>

#include "certparams.h"
#include "ossl.h"
#include "x509tool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!pki::opensslInit()) abort();
    // The decoders log every refusal; keep the runs quiet.
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (pki::X509Ptr cert = pki::der2cert(data, size)) {
        // A whole-blob decode encodes back to the same bytes.
        pki::bytes again;
        if (!pki::cert2der(cert.get(), again) || again != pki::bytes(data, data + size)) abort();
        pki::CertParams p;
        p.fromCertificate(cert.get());
        // The message form is stable: an alt name without a value (such as
        // the address ::) becomes an empty entry on the first trip, and
        // nothing changes after that.
        pki::message m;
        p.saveTo(m, 0x80000005);
        pki::CertParams q;
        q.loadFrom(m);
        pki::message s1, s2;
        q.saveSubjectTo(s1);
        pki::CertParams r;
        r.loadSubjectFrom(s1);
        r.saveSubjectTo(s2);
        if (!r.sameSubject(q) || !(s1 == s2)) abort();
        (void)p.describe();
        (void)p.subjectText(false, ',');
        std::string fp;
        (void)pki::certFingerprint(cert.get(), EVP_sha256(), fp);
        std::string text;
        (void)pki::checkIssued(cert.get(), cert.get(), text);
    }
    if (pki::X509ReqPtr req = pki::der2req(data, size)) {
        pki::CertParams p;
        p.fromRequest(req.get());
        (void)p.validate();
    }
    if (pki::PkeyPtr key = pki::der2pkey(data, size)) {
        pki::bytes der;
        if (!pki::pkey2der(key.get(), der)) abort();
    }
    (void)pki::decodePrivateKey(data, size, pki::KEY_TYPE_DSA);
    (void)pki::decodeEcPublicKey(data, size);
    ERR_clear_error();
    return 0;
}
