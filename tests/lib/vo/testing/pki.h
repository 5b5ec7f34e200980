// Test support of the pkimgr unit tests only: fixtures, running the
// openssl command line and /usr/bin/python3, and certificates made on the
// spot.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "ossl.h"
#include "vo/core/types.h"
#include "x509tool.h"

namespace pkitest {

using pki::bytes;
using pki::PkeyPtr;
using pki::u32;
using pki::u8;
using pki::X509Ptr;

inline const char kOpenssl[] = "/usr/bin/openssl";
inline const char kPython[] = "/usr/bin/python3";

inline std::string sourceDir() {
    const char* s = getenv("VO_SOURCE_DIR");
    if (s && *s) return s;
    // Run by hand: the tree this header is in.
    return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

inline std::string fixturePath(const std::string& name) { return sourceDir() + "/tests/fixtures/pkimgr/" + name; }

inline bytes readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bytes fixture(const std::string& name) { return readBytes(fixturePath(name)); }

inline void writeBytes(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr, const std::string& input = "") {
    std::string full = cmd;
    std::string inFile;
    if (!input.empty()) {
        char tmpl[] = "/tmp/pkitest-in-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) {
            (void)!write(fd, input.data(), input.size());
            close(fd);
            inFile = tmpl;
            full += " < " + inFile;
        }
    }
    std::string out;
    FILE* p = popen(full.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (!inFile.empty()) unlink(inFile.c_str());
    return out;
}

// A scratch folder removed with the object.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/pkitest-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string put(const std::string& name, const bytes& b) const {
        writeBytes(file(name), b);
        return file(name);
    }
    std::string put(const std::string& name, const std::string& s) const {
        return put(name, bytes(s.begin(), s.end()));
    }

private:
    std::string path_;
};

inline std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// A certificate made here: subject CN (and O when given), validity
// relative to now unless notBefore/notAfter texts are given, signed by the
// issuer's key (self-signed without an issuer).
struct CertSpec {
    std::string cn = "test.example";
    std::string org{};
    long notBeforeOffset = -3600;
    long notAfterOffset = 86400;
    std::string notBefore{};  // ASN.1 time text, overrides the offset
    std::string notAfter{};
    const X509* issuer = nullptr;
    EVP_PKEY* issuerKey = nullptr;
    long serial = 1;
    // Extensions, given the context of the new certificate.
    std::function<void(X509*, X509V3_CTX*)> extensions{};
};

inline X509Ptr makeCert(EVP_PKEY* key, const CertSpec& s) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
    if (!s.org.empty())
        X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(s.org.c_str()), -1, -1, 0);
    X509_set_issuer_name(x.get(), s.issuer ? X509_get_subject_name(s.issuer) : name);
    if (!s.notBefore.empty())
        ASN1_TIME_set_string(X509_getm_notBefore(x.get()), s.notBefore.c_str());
    else
        X509_gmtime_adj(X509_getm_notBefore(x.get()), s.notBeforeOffset);
    if (!s.notAfter.empty())
        ASN1_TIME_set_string(X509_getm_notAfter(x.get()), s.notAfter.c_str());
    else
        X509_gmtime_adj(X509_getm_notAfter(x.get()), s.notAfterOffset);
    X509_set_pubkey(x.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, s.issuer ? const_cast<X509*>(s.issuer) : x.get(), x.get(), nullptr, nullptr, 0);
    if (s.extensions) s.extensions(x.get(), &ctx);
    if (X509_sign(x.get(), s.issuerKey ? s.issuerKey : key, EVP_sha256()) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return x;
}

inline bytes certDer(const X509* x) {
    bytes b;
    pki::cert2der(x, b);
    return b;
}

// Keys made once per test program.
inline EVP_PKEY* rsaKey() {
    static PkeyPtr k = pki::generateKey(2048);
    return k.get();
}
inline EVP_PKEY* ecKey() {
    static PkeyPtr k = pki::generateKey(pki::CURVE_P256);
    return k.get();
}

// Captures standard output and standard error around a call.
struct Captured {
    std::string out, err;
};
template <class F>
Captured capture(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    fflush(stdout);
    fflush(stderr);
    Captured c;
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    return c;
}

// Loads the providers once for every test program.
class OpensslEnv : public ::testing::Environment {
public:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(pki::opensslInit(&err)) << err;
    }
};
inline ::testing::Environment* const kOpensslEnv = ::testing::AddGlobalTestEnvironment(new OpensslEnv);

}  // namespace pkitest
