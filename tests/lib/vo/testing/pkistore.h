// Test support of the certificate store's unit tests only (never included
// by the daemon): a sandbox root with the bus double around a loop, the
// stand-ins wired in, certificates made on the spot, and store records
// written the way earlier versions and this one wrote them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "certstore.h"
#include "keyatrest.h"
#include "pending.h"
#include "refs.h"
#include "settings.h"
#include "vo/core/sys.h"
#include "vo/store/store.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/pki.h"
#include "vo/testing/tmproot.h"
#include "x509tool.h"

namespace storetest {

using namespace pki;
using pkitest::CertSpec;
using vo::message;

constexpr u32 kSeed = 0x01020304;
inline const std::string kCurrent = "test-current-pass";
inline const std::string kLegacy = "test-legacy-pass";

// The parameters and DER of a certificate, as the store keeps them.
inline void fillFrom(Certificate& c, const X509* x) {
    c.params.fromCertificate(x);
    c.params.certificate = pkitest::certDer(x);
    derFingerprint(c.params.certificate, EVP_sha256(), c.params.fingerprint);
}

// A store record of an object made from a certificate: OBJ_ID and the
// record form.  With a key, the key is protected under `id` with the
// current passphrase (or `pass`).
inline message certRecord(u32 id, const X509* x, u32 type = TYPE_CERT, bool trusted = true,
                          const EVP_PKEY* key = nullptr, const std::string* pass = nullptr) {
    std::unique_ptr<Certificate> c(newCertificateObject(type));
    c->id = id;
    if (x) fillFrom(*c, x);
    c->trusted = trusted;
    c->name = "obj" + std::to_string(id);
    if (key) {
        if (pass) {
            // Protected under another passphrase (an older version's).
            setKeyProtection(kSeed, *pass, kLegacy);
            encryptKeyAtRest(id, key, c->params.keyAtRest);
            setKeyProtection(kSeed, kCurrent, kLegacy);
        } else {
            encryptKeyAtRest(id, key, c->params.keyAtRest);
        }
    }
    message m;
    m.insert<u32>(vo::OBJ_ID, id);
    c->saveTo(m, vo::FLAGS_STORE);
    return m;
}

inline X509Ptr makeCert(const std::string& cn, long serial = 1, EVP_PKEY* key = nullptr) {
    CertSpec s;
    s.cn = cn;
    s.serial = serial;
    return pkitest::makeCert(key ? key : pkitest::rsaKey(), s);
}

// A self-signed CA certificate (basicConstraints CA:TRUE, keyCertSign).
inline X509Ptr makeCaCert(const std::string& cn, EVP_PKEY* key, long serial = 1) {
    CertSpec s;
    s.cn = cn;
    s.serial = serial;
    s.extensions = [](X509* x, X509V3_CTX* ctx) {
        for (auto [nid, v] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, v);
            if (e) X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        }
    };
    return pkitest::makeCert(key, s);
}

inline std::string linkOf(const std::string& root, const std::string& name) {
    char buf[4096];
    ssize_t n = readlink((root + HASH_DIR + name).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// The certificate links in /var/cm/hash_sha1 (names "%08x.%d"), sorted,
// each "name -> target below the root".
inline std::vector<std::string> certLinks(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "/var/cm/hash_sha1", ec)) {
        std::string n = e.path().filename().string();
        if (n.size() < 10 || n[8] != '.' || n[9] == 'r') continue;
        std::string t = linkOf(root, n);
        if (t.compare(0, root.size(), root) == 0) t.erase(0, root.size());
        out.push_back(n + " -> " + t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A sandbox root, a loop with the bus double, the stand-ins, and the
// certificate store opened on demand.
class StoreTest : public votest::TmpRootTest {
protected:
    StoreTest() : TmpRootTest("pkistore-") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        vo::makeDirs("/var/cm", 0700);
        vo::makeDirs("/ram");
        vo::makeDirs("/vorn/store");
        setKeyProtection(kSeed, kCurrent, kLegacy);
        refs() = Refs();
        refs().crl = &crl;
        refs().card = &card;
        refs().ra = &ra;
        bus = std::make_unique<vo::test::BusDouble>(loop);
    }
    void TearDown() override {
        closeStore();
        bus.reset();
        refs() = Refs();
        setKeyProtection(0, "", "");
        TmpRootTest::TearDown();
    }

    // A new store object on /vorn/store/pkimgr, registered and initialised;
    // what init wrote is in `initOut`.
    CertStore& openStore() {
        closeStore();
        store = std::make_unique<CertStore>(kSeed);
        refs().store = store.get();
        loop.addHandler(3, &signer);
        loop.addHandler(7, &scepHandler);
        loop.addHandler(STORE_HANDLER, store.get());
        store->signer = &signer;
        store->scepHandler = &scepHandler;
        initOut = pkitest::capture([&] { store->init(); });
        return *store;
    }
    void closeStore() {
        if (store) bus->settle();
        store.reset();
        refs().store = nullptr;
    }
    // A record straight into a store.
    void putRecord(const std::string& path, u32 id, const message& rec) {
        vo::Store s(path);
        ASSERT_TRUE(s.set(id, rec));
    }
    message getRecord(const std::string& path, u32 id) {
        vo::Store s(path);
        return s.get(id);
    }
    bool hasRecord(const std::string& path, u32 id) {
        vo::Store s(path);
        return s.has(id);
    }
    std::string path(const std::string& rel) const { return root_ + rel; }
    bool exists(const std::string& rel) const {
        struct stat st {};
        return lstat(path(rel).c_str(), &st) == 0;
    }

    vo::Looper loop;
    std::unique_ptr<vo::test::BusDouble> bus;
    PendingCrlStore crl;
    PendingCard card;
    PendingRaMap ra;
    PendingHandler signer{"request signer"};
    PendingHandler scepHandler{"scep client handler"};
    std::unique_ptr<CertStore> store;
    pkitest::Captured initOut;
};

}  // namespace storetest
