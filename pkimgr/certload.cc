// The certificate store's start: loading, the one-time fix-ups and the
// migration of the older stores.
#include <dirent.h>
#include <limits.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "certstore.h"
#include "keyatrest.h"
#include "pending.h"
#include "refs.h"
#include "vo/bus/looper.h"
#include "vo/core/sys.h"
#include "x509tool.h"

namespace pki {

namespace {

constexpr u32 POLICY_ANY_USER = 0x80000000;
constexpr u32 POLICY_WRITE = 0x80;
constexpr u32 POLICY_READ_SECRETS = 0x40;

// Keys of the older stores.
constexpr u32 OLD_FINGERPRINT = 1;  // string
constexpr u32 OLD_NOT_BEFORE = 2;   // u32
constexpr u32 OLD_NOT_AFTER = 3;    // u32
constexpr u32 OLD_DER = 4;          // raw
constexpr u32 OLD_KEY = 5;          // raw, protected under the legacy passphrase
constexpr u32 OLD_CA_CRL_NUMBER = 6;
constexpr u32 OLD_CA_CRL_TIME = 7;
constexpr u32 OLD_CA_ISSUED_COUNT = 23;
constexpr u32 OLD_CA_KEY_ON_CARD = 24;  // bool
constexpr u32 OLD_ISSUED_CA_ID = 31;
constexpr u32 OLD_ISSUED_REVOKED_AT = 32;
constexpr u32 OLD_ISSUED_CHALLENGE = 33;  // string
constexpr u32 OLD_ISSUED_SERIAL = 34;     // u32
constexpr u32 OLD_SCEP_IS_RA = 51;        // bool
// Keys of a SCEP client record holding protected keys.
constexpr u32 SCEP_KEY = 309;
constexpr u32 SCEP_NEXT_KEY = 311;

bool isLinkName(const std::string& n) {
    if (n.size() < 10 || n[8] != '.') return false;
    for (size_t i = 0; i < 8; ++i)
        if (!isxdigit(static_cast<unsigned char>(n[i])) || isupper(static_cast<unsigned char>(n[i]))) return false;
    for (size_t i = 9; i < n.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(n[i]))) return false;
    return true;
}

void setupStay() {
    if (vo::Looper* l = vo::getLooper()) l->setupLeave(0);
}

// The key protected under `oldId` with the legacy passphrase, protected
// again under `newId` with the current one; false (blob unchanged) when it
// does not decrypt.
bool reprotect(bytes& blob, u32 oldId, u32 newId, u32 keyType) {
    if (blob.empty()) return false;
    PkeyPtr k = decryptKeyAtRest(legacyKeyPassphrase(), oldId, blob, keyType);
    return k && encryptKeyAtRest(newId, k.get(), blob);
}

// The SHA-256 fingerprint text of an object whose text is shorter (as at
// every start), so that a migrated record is final at once.
void fillFingerprint(Certificate* c) {
    if (c->params.fingerprint.size() >= 64 || c->params.certificate.empty()) return;
    std::string fp;
    if (derFingerprint(c->params.certificate, EVP_sha256(), fp)) c->params.fingerprint = fp;
    ERR_clear_error();
}

// The subject-name hashes of the certificate, when it parses.
void fillHashes(Certificate* c) {
    if (c->params.nameHash != 0 || c->params.certificate.empty()) return;
    if (X509Ptr x = der2cert(c->params.certificate)) {
        c->params.nameHash = nameHash(X509_get_subject_name(x.get()));
        c->params.oldNameHash = oldNameHash(X509_get_subject_name(x.get()));
    }
    ERR_clear_error();
}

}  // namespace

struct CertStore::LoadState {
    u32 fixBits = 0;
    bool anyCaOrScep = false;
    // Old CRL URL lists by record id (key 32, else key 119).
    std::map<u32, std::vector<std::string>> urls;
};

void CertStore::init() {
    // 1. Policies of handler 1.
    vo::policies& p = getPolicies();
    p.set_policy(3, POLICY_ANY_USER);
    p.set_policy(2, POLICY_ANY_USER);
    p.set_policy(1, POLICY_WRITE);
    p.set_policy(6, POLICY_READ_SECRETS);
    for (u32 c : {8u, 7u, 5u, 9u, 10u, 11u, 12u}) p.set_policy(c, POLICY_WRITE);

    // 2. Directories.
    // (ensureDirectory applies sysPath())
    for (const char* d : {"/var/cm/hash_sha1", "/var/cm/cert", "/var/cm/key", "/var/cm/crl",  // sysPath()
                          "/ram/crl"}) {  // sysPath()
        if (!ensureDirectory(d)) {
            std::cout << "dir creation failed: " << errno << std::endl;
            break;
        }
    }

    // Everything init writes into this store goes in as one transaction
    // (committed before an older store is marked as moved): a start cut
    // short leaves the store as it was, and a large store is not written
    // record by record.
    batch_ = store_ && store_->begin();

    // 3, 4. The records.
    std::cerr << "reading store" << std::endl;
    LoadState st;
    loadRecords(st);
    denseLinks();
    dropStrayLinks();

    // 5. CAs and SCEP clients run timers.
    if (st.anyCaOrScep) setupStay();

    // 6, 7. One-time fix-ups.
    bool epochNeeded = false;
    if (!(st.fixBits & FIX_CRL)) epochNeeded = crlFix(st) || epochNeeded;
    if (st.fixBits == 0) epochNeeded = nameHashFix() || epochNeeded;
    if (st.fixBits != (FIX_NAME_HASH | FIX_CRL)) writeFixRecord(FIX_NAME_HASH | FIX_CRL);
    if (epochNeeded) scheduleEpochUpdate();

    // 8. Policies of the request signer.
    if (signer) {
        signer->getPolicies().set_policy(1, POLICY_WRITE);
        signer->getPolicies().set_policy(2, POLICY_WRITE);
    }

    // 9, 10. Issued certificates and CAs of the older stores.
    migrateIssued();
    migrateCas();
    if (ownCaCrlCheck) ownCaCrlCheck();

    // 11. The SCEP client handler re-checks its certificates on [24,0]'s
    // notification.
    if (scepHandler) {
        scepHandler->getPolicies().set_policy(1, POLICY_WRITE);
        scepHandler->subscribe({vo::ID_SYSTEM, 0}, SYSTEM_RECHECK, message());
    }

    // 12, 13. SCEP clients and templates of the older stores.
    migrateScepClients();
    migrateTemplates();
    // 14. The collected URL lists go with `st`.
    if (batch_) store_->commit();
    batch_ = false;
}

void CertStore::commitLoad() {
    if (!batch_) return;
    store_->commit();
    batch_ = store_->begin();
}

// ---------------------------------------------------------------- records

void CertStore::loadRecords(LoadState& st) {
    if (!store_) return;
    store_->forEach([&](u32 id, const message& record) {
        if (id == EPOCH_RECORD) return;
        if (id == FIX_RECORD) {
            st.fixBits = record.get<u32>(0, 0);
            if (!(st.fixBits & FIX_NAME_HASH)) std::cout << "fix: namehash algo sha1" << std::endl;
            if (!(st.fixBits & FIX_CRL)) std::cout << "fix: crl" << std::endl;
            return;
        }
        loadOne(st, id, record);
    });
}

void CertStore::loadOne(LoadState& st, u32 id, const message& record) {
    if (!alloc_.inRange(id)) {
        // No object can have this id: the record stays as it is.
        std::cout << "store: record " << id << " is no certificate, kept" << std::endl;
        return;
    }
    u32 type = record.get<u32>(CK_TYPE, TYPE_CERT);
    if (type == 0) type = TYPE_CERT;
    if (type == TYPE_CA || type == TYPE_SCEP) st.anyCaOrScep = true;
    Certificate* obj = newCertificateObject(type);
    obj->loadFrom(record, vo::FLAGS_STORE);
    obj->id = id;
    obj->fileName = vo::u2hex(id);
    doRestore(obj);
    const i32 storedLink = obj->linkNo;
    bool rewrite = false;

    obj->keyFilePresent = fileHasData(obj->keyPath());
    if (!obj->keyFilePresent && obj->hasKey()) cacheKeyFile(obj);
    if (!fileHasData(obj->certPath())) writeCertFile(obj);

    if (obj->linkNo != -1) {
        // A link counts only when it leads to this certificate's file.
        const std::string link = vo::sysPath(HASH_DIR + obj->linkName);
        obj->linkPresent = linkTarget(link) == vo::sysPath(obj->certPath());
        if (obj->linkPresent && !obj->trusted) {
            // An untrusted certificate keeps no link.
            unlink(link.c_str());
            obj->linkPresent = false;
        }
        if (!obj->linkPresent) {
            obj->linkNo = -1;
            obj->linkName.clear();
        }
    }
    if (obj->params.fingerprint.size() < 64 && !obj->params.certificate.empty()) {
        std::string fp;
        if (derFingerprint(obj->params.certificate, EVP_sha256(), fp)) {
            obj->params.fingerprint = fp;
            rewrite = true;
        }
        ERR_clear_error();
    }
    if (obj->trusted) {
        if (obj->linkPresent) {
            HashLinks& links = linkIndex_[obj->params.nameHash];
            links[u32(obj->linkNo)] = id;
        } else {
            createHashLink(obj);
        }
    }
    if (obj->linkNo != storedLink) rewrite = true;
    if (rewrite) saveObj(obj);
    if (auto* ca = dynamic_cast<CaCertificate*>(obj)) reserveCrlFileId(ca->crlFileId);
    if (add(obj, false) == end()) return;
    if (record.hasVector<std::string>(CK_CRL_HOSTS))
        st.urls[id] = record.getVector<std::string>(CK_CRL_HOSTS);
    else if (record.has<std::string>(CK_CRL_HOST))
        st.urls[id] = {record.get<std::string>(CK_CRL_HOST)};
}

// Renumbers the links of each hash 0..n-1: a lookup by hash stops at the
// first number that is missing.
void CertStore::denseLinks() {
    for (auto& [hash, links] : linkIndex_) {
        u32 want = 0;
        HashLinks dense;
        for (const auto& [n, id] : links) {
            Certificate* c = cert(id);
            if (!c) continue;
            if (n != want) renameLink(c, i32(want));
            dense[want++] = id;
        }
        links.swap(dense);
    }
}

// Removes the certificate links in /var/cm/hash_sha1 that no trusted
// certificate holds (CRL links stay: they are the CRL store's).
void CertStore::dropStrayLinks() {
    const std::string dir = vo::sysPath("/var/cm/hash_sha1");
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stray;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        bool leftover = n.size() > 4 && n.compare(n.size() - 4, 4, ".new") == 0;
        if (!leftover && !isLinkName(n)) continue;
        if (!leftover) {
            u32 hash = u32(std::stoul(n.substr(0, 8), nullptr, 16));
            i32 no = 0;
            if (parseHashLinkName(n, hash, no)) {
                auto hit = linkIndex_.find(hash);
                if (hit != linkIndex_.end()) {
                    auto lit = hit->second.find(u32(no));
                    if (lit != hit->second.end()) {
                        Certificate* c = cert(lit->second);
                        if (c && linkTarget(dir + "/" + n) == vo::sysPath(c->certPath())) continue;
                    }
                }
            }
        }
        stray.push_back(n);
    }
    closedir(d);
    for (const std::string& n : stray) unlink((dir + "/" + n).c_str());
}

// ---------------------------------------------------------------- fix-ups

bool CertStore::crlFix(LoadState& st) {
    bool made = false;
    CrlStoreApi* crl = refs().crl;
    // Old CRL links of every object.
    for (const auto& [id, o] : index_) {
        auto* c = static_cast<Certificate*>(o);
        auto it = st.urls.find(id);
        if (it == st.urls.end()) continue;
        for (i32 n = i32(it->second.size()) - 1; n >= 0; --n)
            unlink(vo::sysPath(HASH_DIR + crlLinkName(c->params.nameHash, n)).c_str());
    }
    std::vector<u32> ids;
    for (const auto& [id, o] : index_) ids.push_back(id);
    for (u32 id : ids) {
        Certificate* c = cert(id);
        if (!c || !c->trusted) continue;
        auto it = st.urls.find(id);
        const bool none = it == st.urls.end() || it->second.empty();
        if (none || (crl && crl->hasCertCrls(id))) {
            if (c->takesDownloadedCrls()) {
                if (crl) made = crl->getCRLDistributionPoints(c) || made;
            } else if (c->publishesOwnCrl()) {
                putLink(crlLinkName(c->params.nameHash, 0), vo::sysPath("/var/cm/crl/ca_" + std::to_string(id)));
                made = true;
            }
            continue;
        }
        for (const std::string& url : it->second) {
            if (crl) crl->addCrlRecord(id, url);
            setupStay();
            if (crl) crl->restartUpdate();
            made = true;
        }
    }
    return made;
}

bool CertStore::nameHashFix() {
    std::cout << "updating cert name hashes" << std::endl;
    const std::string dir = vo::sysPath("/var/cm/hash_sha1");
    DIR* d = opendir(dir.c_str());
    if (!d && ensureDirectory("/var/cm/hash_sha1")) d = opendir(dir.c_str());  // sysPath() inside
    if (!d) {
        std::cout << "cert name hash update failed" << std::endl;
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) unlink((dir + "/" + n).c_str());

    linkIndex_.clear();
    bool ok = true;
    for (const auto& [id, o] : index_) {
        auto* c = static_cast<Certificate*>(o);
        if (ok && !c->params.certificate.empty()) {
            X509Ptr x = der2cert(c->params.certificate);
            if (x) {
                c->params.nameHash = nameHash(X509_get_subject_name(x.get()));
            } else {
                // The hashes after it stay as they were; the links of every
                // trusted certificate are made all the same.
                std::cout << "cert name hash update failed" << std::endl;
                ok = false;
            }
            ERR_clear_error();
        }
        c->linkPresent = false;
        c->linkNo = -1;
        c->linkName.clear();
        if (c->trusted) createHashLink(c);
        saveObj(c);
    }
    return ok;
}

void CertStore::writeFixRecord(u32 bits) {
    if (!store_) return;
    message rec;
    rec.insert<u32>(0, bits);
    store_->set(FIX_RECORD, rec);
}

// ---------------------------------------------------------------- migration

bool CertStore::openOldStore(const char* path, const char* line, std::unique_ptr<vo::Store>& store) {
    store = std::make_unique<vo::Store>(path);
    // A store that never existed has nothing to move (and is not made).
    if (store->isEmpty()) return false;
    if (store->get(0).get<u32>(vo::OBJ_VERSION, 0) != 0) return false;
    std::cout << line << std::endl;
    return true;
}

void CertStore::finishOldStore(vo::Store& store) {
    // What moved in is in this store before the older one says so.
    commitLoad();
    message rec;
    rec.insert<u32>(vo::OBJ_VERSION, 1);
    store.set(0, rec);
}

void CertStore::migrateIssued() {
    std::unique_ptr<vo::Store> old;
    if (!openOldStore(OLD_ISSUED_STORE, "migrating ca issuer", old)) return;
    // The ids of the older CAs name their published CRL files from now on:
    // no object may take one.
    {
        vo::Store cas(OLD_CA_STORE);
        if (!cas.isEmpty() && cas.get(0).get<u32>(vo::OBJ_VERSION, 0) == 0)
            cas.forEach([&](u32 rid, const message& r) {
                if (rid != 0 && r.has<u32>(vo::OBJ_ID)) reserveCrlFileId(r.get<u32>(vo::OBJ_ID));
            });
    }
    old->forEach([&](u32 oldId, const message& r) {
        if (oldId == 0) return;
        auto* c = new IssuedCertificate;
        c->params.keyType = KEY_TYPE_RSA;
        c->trusted = false;
        c->params.loadFrom(r);
        c->params.challengePassword = r.get<std::string>(OLD_ISSUED_CHALLENGE, c->params.challengePassword);
        c->params.days = 0;
        c->params.notBefore = r.get<u32>(OLD_NOT_BEFORE, c->params.notBefore);
        c->params.notAfter = r.get<u32>(OLD_NOT_AFTER, c->params.notAfter);
        c->params.fingerprint = r.get<std::string>(OLD_FINGERPRINT, c->params.fingerprint);
        if (r.has<bytes>(OLD_KEY)) c->params.keyAtRest = r.get<bytes>(OLD_KEY);
        if (r.has<bytes>(OLD_DER)) c->params.certificate = r.get<bytes>(OLD_DER);
        c->revokedAt = r.get<u32>(OLD_ISSUED_REVOKED_AT, c->revokedAt);
        c->caId = r.get<u32>(OLD_ISSUED_CA_ID, c->caId);
        c->params.serial = std::to_string(r.get<u32>(OLD_ISSUED_SERIAL, vo::ID_NONE));
        fillHashes(c);
        fillFingerprint(c);
        if (add(c, false) == end()) return;
        reprotect(c->params.keyAtRest, oldId, c->id, KEY_TYPE_RSA);
        c->fileName = vo::u2hex(c->id);
        c->name = uniqueName(c->defaultName(""), c);
        writeCertFile(c);
        if (c->hasKey()) cacheKeyFile(c);
        changed(c, true);
    });
    finishOldStore(*old);
}

void CertStore::migrateCas() {
    std::unique_ptr<vo::Store> old;
    if (!openOldStore(OLD_CA_STORE, "migrating ca", old)) return;
    // The CAs there before: references to them are right as they are.
    std::set<u32> before;
    for (const auto& [id, o] : index_)
        if (static_cast<Certificate*>(o)->isCa()) before.insert(id);
    std::map<u32, u32> moved;  // old CA id -> new id
    old->forEach([&](u32 rid, const message& r) {
        if (rid == 0) return;
        const u32 oldId = r.get<u32>(vo::OBJ_ID, rid);
        auto* ca = new CaCertificate;
        ca->params.keyType = KEY_TYPE_RSA;
        ca->loadFrom(r, vo::FLAGS_STORE);
        ca->type = TYPE_CA;
        ca->trusted = false;
        ca->linkNo = -1;
        ca->linkName.clear();
        ca->crlFileId = r.get<u32>(vo::OBJ_ID, vo::ID_NONE);
        ca->params.serial = std::to_string(ca->crlFileId);
        ca->params.keySize = r.get<u32>(PKI_KEY_SIZE, 0);
        ca->name = r.get<std::string>(vo::OBJ_NAME);
        if (!r.get<std::string>(CK_CRL_HOST).empty()) ca->crlHosts.push_back(r.get<std::string>(CK_CRL_HOST));
        ca->keyOnCard = r.get<bool>(OLD_CA_KEY_ON_CARD, false);
        ca->params.notBefore = r.get<u32>(OLD_NOT_BEFORE, 0);
        ca->params.notAfter = r.get<u32>(OLD_NOT_AFTER, 0);
        ca->params.fingerprint = r.get<std::string>(OLD_FINGERPRINT, ca->params.fingerprint);
        if (r.has<bytes>(OLD_KEY)) ca->params.keyAtRest = r.get<bytes>(OLD_KEY);
        if (r.has<bytes>(OLD_DER)) ca->params.certificate = r.get<bytes>(OLD_DER);
        ca->crlTime = r.get<u32>(OLD_CA_CRL_TIME, 0);
        ca->crlNumber = r.get<u32>(OLD_CA_CRL_NUMBER, 0);
        fillHashes(ca);
        fillFingerprint(ca);
        ca->issuedCount = r.get<u32>(OLD_CA_ISSUED_COUNT, 1000);
        reserveCrlFileId(ca->crlFileId);
        if (add(ca, false) == end()) return;
        ca->fileName = vo::u2hex(ca->id);
        ca->name = uniqueName(ca->name.empty() ? ca->defaultName("") : ca->name, ca);
        writeCertFile(ca);
        // The key stays as it was protected; a key that opens with neither
        // passphrase shows the CA's warning.
        if (ca->hasKey()) cacheKeyFile(ca);
        changed(ca, true);
        moved[oldId] = ca->id;
    });
    if (moved.empty()) {
        finishOldStore(*old);
        return;
    }

    // A reference that names no CA that was here before names an older
    // CA: it follows that CA to its new id.
    auto follow = [&](u32 ref, u32& to) {
        if (ref == vo::ID_NONE || before.count(ref)) return false;
        auto it = moved.find(ref);
        if (it == moved.end()) return false;
        to = it->second;
        return true;
    };
    for (const auto& [id, o] : index_) {
        auto* c = static_cast<Certificate*>(o);
        u32 to;
        if (c->isIssued() && follow(c->caId, to)) {
            c->caId = to;
            changed(c, true);
        }
    }
    // The SCEP server entries' CA references, in their store (handler 4
    // is not here to do it).
    commitLoad();
    vo::Store server(SCEP_SERVER_STORE);
    server.forEach([&](u32 rid, const message& r) {
        message rec = r;
        bool change = false;
        u32 to;
        for (u32 key : {SCEP_SERVER_CA_ID, SCEP_SERVER_NEXT_CA_ID}) {
            if (r.has<u32>(key) && follow(r.get<u32>(key), to)) {
                rec.insert<u32>(key, to);
                change = true;
            }
        }
        if (change) server.set(rid, rec);
    });
    finishOldStore(*old);
}

void CertStore::migrateScepClients() {
    std::unique_ptr<vo::Store> old;
    if (!openOldStore(OLD_SCEP_STORE, "migrating scep client", old)) return;
    old->forEach([&](u32 oldId, const message& r) {
        if (oldId == 0) return;
        if (r.get<bool>(OLD_SCEP_IS_RA, false)) {
            if (refs().ra) refs().ra->restoreRa(r, r.get<u32>(vo::OBJ_ID, oldId));
            // The CA the RA imported into this store goes.
            const std::string n = r.get<std::string>(vo::OBJ_NAME);
            std::vector<u32> gone;
            for (const auto& [id, o] : index_) {
                auto* c = static_cast<Certificate*>(o);
                if (c->scepCa && (c->name == n + "_CA" || c->name == n)) gone.push_back(id);
            }
            for (u32 id : gone) {
                auto it = find(id);
                if (it == end()) continue;
                onRemoved(static_cast<Certificate*>(it->second));
                remove(find(id));
            }
            return;
        }
        auto* s = new ScepClient;
        s->loadFrom(r, vo::FLAGS_STORE);
        s->type = TYPE_SCEP;
        s->kept.insert<u32>(CK_TYPE, TYPE_SCEP);
        s->linkNo = -1;
        s->linkName.clear();
        fillFingerprint(s);
        if (add(s, false) == end()) return;
        const u32 kt = s->params.keyType;
        reprotect(s->params.keyAtRest, oldId, s->id, kt);
        for (u32 key : {SCEP_KEY, SCEP_NEXT_KEY}) {
            if (!s->kept.has<bytes>(key)) continue;
            bytes b = s->kept.get<bytes>(key);
            if (reprotect(b, oldId, s->id, kt)) s->kept.insert<bytes>(key, b);
        }
        s->fileName = vo::u2hex(s->id);
        s->name = uniqueName(s->name.empty() ? s->defaultName("") : s->name, s);
        writeCertFile(s);
        if (s->hasKey()) cacheKeyFile(s);
        // What the client's publication does once it runs: a trusted client
        // gets its link.
        if (s->trusted) createHashLink(s);
        changed(s, true);
    });
    finishOldStore(*old);
}

void CertStore::migrateTemplates() {
    std::unique_ptr<vo::Store> old;
    if (!openOldStore(OLD_TEMPLATE_STORE, "migrating templates", old)) return;
    old->forEach([&](u32 rid, const message& r) {
        if (rid == 0) return;
        Certificate* t = newCertificateObject(TYPE_TEMPLATE);
        t->loadFrom(r, vo::FLAG_STORE);
        t->type = TYPE_TEMPLATE;
        t->trusted = false;
        t->linkNo = -1;
        t->linkName.clear();
        if (add(t, false) == end()) return;
        t->fileName = vo::u2hex(t->id);
        t->name = uniqueName(t->name.empty() ? t->defaultName("") : t->name, t);
        changed(t, true);
    });
    finishOldStore(*old);
}

}  // namespace pki
