/*
 * Loads the OpenSSL providers and turns the library's error queue into text. opensslInit() runs
 * loadProviders() on its first call and afterwards repeats the stored result, failure included.
 * The error helpers share OpenSSL's per-thread queue and remove what they read, so an error can be
 * reported once.
 */
#include "ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>
#include <ostream>

namespace pki {

namespace {

struct Providers {
    OSSL_PROVIDER* deflt = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    std::string error;
};

Providers loadProviders() {
    Providers p;
    if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                            nullptr) != 1) {
        // firstSslError() takes one error off the queue; clearing drops the rest so that a later
        // logSslErrors() does not print them.
        p.error = "cannot initialise OpenSSL: " + firstSslError();
        ERR_clear_error();
        return p;
    }
    // Loading a provider by hand switches off OpenSSL's automatic default one, so both are named.
    p.deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (!p.deflt) {
        p.error = "cannot load the OpenSSL \"default\" provider: " + firstSslError();
        ERR_clear_error();
        return p;
    }
    p.legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!p.legacy) {
        p.error = "cannot load the OpenSSL \"legacy\" provider (module legacy.so): " + firstSslError();
        ERR_clear_error();
    }
    return p;
}

}  // namespace

bool opensslInit(std::string* err) {
    // Loaded once for the life of the process; the providers stay loaded.
    static const Providers p = loadProviders();
    if (err) *err = p.error;
    return p.error.empty();
}

std::string sslErrorString(unsigned long e) {
    if (e == 0) return "";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string firstSslError() { return sslErrorString(ERR_get_error()); }

void logSslErrors(const std::string& tag, std::ostream& out) {
    const char* data = nullptr;
    int flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        out << tag << ": " << sslErrorString(e) << ' ' << ((data && (flags & ERR_TXT_STRING)) ? data : "") << '\n';
    }
    out.flush();
}

std::string bioText(BIO* b) {
    char* data = nullptr;
    // Memory BIO data has no closing NUL, hence the explicit length.
    long n = BIO_get_mem_data(b, &data);
    if (n <= 0 || !data) return "";
    return std::string(data, size_t(n));
}

}  // namespace pki
