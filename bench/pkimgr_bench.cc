// Certificate conversion speed of the certificate manager's X.509 toolkit.
//
//   pkimgr_bench [PEM bundle]   (default: Debian's CA bundle)
//
// Over every certificate of the bundle, each loop repeated for at least one
// second:
//   floor    bare OpenSSL: d2i_X509, X509_NAME_hash_ex and X509_digest
//            (SHA-256) - the least any conversion does
//   toolkit  der2cert, CertParams::fromCertificate, nameHash and the
//            SHA-256 certFingerprint, as the daemon converts a certificate
// and the ratio toolkit / floor (aim: within 1.5).
#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "certparams.h"
#include "ossl.h"
#include "x509tool.h"

using namespace pki;

namespace {

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<bytes> loadBundle(const char* path) {
    std::vector<bytes> ders;
    BioPtr b(BIO_new_file(path, "r"));
    if (!b) return ders;
    while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
        X509Ptr c(x);
        bytes der;
        if (cert2der(c.get(), der)) ders.push_back(std::move(der));
    }
    ERR_clear_error();
    return ders;
}

// Runs one pass over all certificates until a second has gone; seconds
// per certificate.
template <class F>
double perCert(const std::vector<bytes>& ders, F&& pass, size_t& rounds) {
    rounds = 0;
    double start = now(), t;
    do {
        for (const bytes& d : ders) pass(d);
        rounds++;
    } while ((t = now() - start) < 1.0);
    return t / double(rounds * ders.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::string err;
    if (!opensslInit(&err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const char* path = argc > 1 ? argv[1] : kBundle;
    std::vector<bytes> ders = loadBundle(path);
    if (ders.empty()) {
        std::fprintf(stderr, "no certificates in %s\n", path);
        return 1;
    }
    u32 sink = 0;
    auto floor = [&](const bytes& d) {
        const unsigned char* p = d.data();
        X509* x = d2i_X509(nullptr, &p, long(d.size()));
        if (!x) return;
        sink += u32(X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, nullptr));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(x, EVP_sha256(), md, &n);
        sink += md[0];
        X509_free(x);
    };
    auto toolkit = [&](const bytes& d) {
        X509Ptr c = der2cert(d);
        if (!c) return;
        CertParams params;
        params.fromCertificate(c.get());
        params.nameHash = nameHash(X509_get_subject_name(c.get()));
        certFingerprint(c.get(), EVP_sha256(), params.fingerprint);
        sink += params.nameHash + u32(params.fingerprint.size());
    };
    // fromCertificate reports EC curves and capped validity on standard
    // output and error: not part of what is measured.
    std::ostringstream quiet;
    std::streambuf* out = std::cout.rdbuf(quiet.rdbuf());
    std::streambuf* errb = std::cerr.rdbuf(quiet.rdbuf());
    auto quietToolkit = [&](const bytes& d) {
        toolkit(d);
        quiet.str("");
    };
    // One warm-up pass each, then the best of two runs each, interleaved.
    for (const bytes& d : ders) {
        floor(d);
        quietToolkit(d);
    }
    size_t floorRounds = 0, toolkitRounds = 0, r = 0;
    double f = perCert(ders, floor, floorRounds);
    double k = perCert(ders, quietToolkit, toolkitRounds);
    double f2 = perCert(ders, floor, r);
    if (f2 < f) f = f2, floorRounds = r;
    double k2 = perCert(ders, quietToolkit, r);
    if (k2 < k) k = k2, toolkitRounds = r;
    std::cout.rdbuf(out);
    std::cerr.rdbuf(errb);
    std::printf("%zu certificates from %s\n", ders.size(), path);
    std::printf("%-8s %9.2f us/certificate (%zu rounds)\n", "floor", f * 1e6, floorRounds);
    std::printf("%-8s %9.2f us/certificate (%zu rounds)\n", "toolkit", k * 1e6, toolkitRounds);
    std::printf("ratio    %9.2f (aim: 1.50 or less)\n", k / f);
    return sink == 0xffffffff ? 2 : 0;
}
