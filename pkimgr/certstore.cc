/*
 * Ties the map of certificate objects to their files, hash links and the trust epoch. An imported
 * object goes in through addImported(), which needs the id from add() before it can settle the
 * name and the file name; onRemoved() undoes the outside traces of an object while it is still
 * alive. The lookups walk index_ from its start, so their cost grows with the store. Ids in
 * reservedIds_ stay allocated after their object has gone, which ties freeId() to
 * reserveCrlFileId().
 */
#include "certstore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <iostream>

#include "keyatrest.h"
#include "keyjob.h"
#include "pending.h"
#include "pkimgr_keyconst.h"
#include "refs.h"
#include "vo/bus/looper.h"
#include "vo/core/sys.h"
#include "x509tool.h"

namespace pki {

namespace {

// 8 bytes big-endian as a u64; false unless exactly 8 bytes.
bool be64(const bytes& b, u64& v) {
    if (b.size() != 8) return false;
    v = 0;
    // The first byte ends up highest: 0,0,0,0,0,0,1,2 gives 258.
    for (u8 c : b) v = (v << 8) | c;
    return true;
}

bool readEpochFile(u64& v) {
    std::string s;
    if (!vo::readFile(EPOCH_FILE, s)) return false;
    return be64(bytes(s.begin(), s.end()), v);
}

}  // namespace

CertImportApi::~CertImportApi() = default;

CertStore::CertStore(u32 seed, const std::string& path) : TypedMap(path, CERT_FIRST_ID, CERT_LAST_ID) {
    // The epoch goes on from where it was, in the store or in /ram (which a
    // reboot empties); only a device that never had one starts afresh.
    bool known = false;
    u64 start = 0, v = 0;
    if (store_ && be64(store_->get(EPOCH_RECORD).get<bytes>(1), v)) {
        start = v;
        known = true;
    }
    if (readEpochFile(v)) {
        // The larger value wins, so the epoch cannot fall back: record 40 and file 42 start at 42.
        if (!known || v > start) start = v;
        known = true;
    }
    // The seed is widened before the multiplication, so the product is not cut to 32 bits.
    epoch_ = known ? start : u64(seed) * u64(kEpochMultiplier);
}

// The loop ends because a job's destructor takes it out of jobs_ through dropJob(); a job that
// stayed listed would be deleted twice.
CertStore::~CertStore() {
    // Jobs still in flight go with the store; their posts are cancelled.
    while (!jobs_.empty()) delete jobs_.back();
}

// ---------------------------------------------------------------- slots

vo::Object* CertStore::newObject() { return newCertificateObject(newType); }

void CertStore::copyObject(vo::Object* dst, vo::Object* src) {
    static_cast<Certificate*>(dst)->assignFrom(*static_cast<Certificate*>(src));
}

u32 CertStore::allocateId() { return AMap::allocateId(); }

u32 CertStore::allocateId(u32 id) { return AMap::allocateId(id); }

void CertStore::freeId(u32 id) {
    // An id naming a CA's CRL file stays taken.
    if (reservedIds_.count(id)) return;
    AMap::freeId(id);
}

void CertStore::reserveCrlFileId(u32 id) {
    if (id == vo::ID_NONE || !alloc_.inRange(id)) return;
    reservedIds_.insert(id);
    // The id may already belong to an object. Then the set entry alone is new, and it keeps
    // freeId() from releasing the id later.
    if (!alloc_.isAllocated(id)) alloc_.allocate(id);
}

message CertStore::doRestore(Certificate*) { return message(); }

void CertStore::onRemoved(Certificate* obj) {
    jobFailures_.erase(obj->id);
    if (auto* ca = dynamic_cast<CaCertificate*>(obj)) {
        if (ca->keyOnCard && refs().card) refs().card->releaseKey(ca);
        unlink(vo::sysPath("/var/cm/ca_crl/" + std::to_string(ca->crlFileIdOrId()) + ".crl").c_str());
        unlink(vo::sysPath("/var/cm/crl/ca_" + std::to_string(ca->id)).c_str());
        // Its issued certificates go with it, each after its own hook.
        std::vector<u32> issued;
        // Ids are collected first, since removing while walking index_ would upset the iteration.
        // A CA that names itself as issuer is left out, or the hook would call itself without end.
        for (const auto& [id, o] : index_)
            if (static_cast<Certificate*>(o)->caId == ca->id && id != ca->id) issued.push_back(id);
        for (u32 id : issued) {
            // Looked up afresh, as the removals before it have changed the map.
            auto it = find(id);
            if (it == end()) continue;
            // The hook comes before remove(), which destroys the object whose paths and flags the
            // hook reads.
            onRemoved(static_cast<Certificate*>(it->second));
            remove(find(id));
        }
    } else if (obj->isTemplate()) {
        // A template has just its noted job failure dropped; the epoch does not move for it.
        return;
    }
    // The files and the link; also for a CA, so that file readers stop
    // trusting it and no key of it is left behind.
    unlink(vo::sysPath(obj->certPath()).c_str());
    if (obj->trusted) removeHashLink(obj);
    // Tested after removeHashLink(), so this catches a link still marked present, also on an
    // object that is not trusted.
    if (obj->linkPresent) {
        unlink(vo::sysPath(HASH_DIR + obj->linkName).c_str());
        obj->linkPresent = false;
    }
    if (obj->keyFilePresent) {
        unlink(vo::sysPath(obj->keyPath()).c_str());
        obj->keyFilePresent = false;
    }
    // A CA and the objects it issued each get here; the delay turns these calls into one advance.
    scheduleEpochUpdate();
}

// ---------------------------------------------------------------- services

Certificate* CertStore::findByName(const std::string& name) const {
    for (const auto& [id, o] : index_)
        if (static_cast<Certificate*>(o)->name == name) return static_cast<Certificate*>(o);
    return nullptr;
}

Certificate* CertStore::findTemplate(u32 id) const {
    Certificate* c = findT(id);
    return c && c->isTemplate() ? c : nullptr;
}

Certificate* CertStore::findIssued(u32 id) const {
    Certificate* c = findT(id);
    return c && c->caId != vo::ID_NONE ? c : nullptr;
}

void CertStore::removeObject(Certificate* obj) {
    if (obj) remove(find(obj->id));
}

std::string CertStore::uniqueName(const std::string& base, const Certificate* self) const {
    // self is skipped, so an object already in the map does not clash with its own name.
    auto taken = [&](const std::string& n) {
        for (const auto& [id, o] : index_)
            if (o != self && static_cast<Certificate*>(o)->name == n) return true;
        return false;
    };
    if (!taken(base)) return base;
    size_t digits = base.size();
    while (digits > 0 && isdigit(static_cast<unsigned char>(base[digits - 1]))) --digits;
    // At most 9 digits are raised, which keeps stoull within range; a taken "a1234567890" becomes
    // "a1234567890_1".
    if (digits < base.size() && base.size() - digits <= 9) {
        // A trailing number is raised.
        const std::string stem = base.substr(0, digits);
        // With "vpn9" taken the search starts at "vpn10". Leading zeros are lost: "cert007" goes
        // on as "cert8".
        for (unsigned long long n = std::stoull(base.substr(digits)) + 1;; ++n) {
            std::string c = stem + std::to_string(n);
            if (!taken(c)) return c;
        }
    }
    for (unsigned n = 1;; ++n) {
        std::string c = base + "_" + std::to_string(n);
        if (!taken(c)) return c;
    }
}

Certificate* CertStore::newImportedObject(const CertParams& p) {
    Certificate* c;
    // Both the signing usage and this exact comment are needed; another CA's certificate becomes a
    // plain one.
    if ((p.usage & USAGE_KEY_CERT_SIGN) && p.comment == "Generated by Strandix")
        c = new CaCertificate;
    else
        c = newCertificateObject(TYPE_CERT);
    c->params = p;
    return c;
}

bool CertStore::existsByFingerprint(const std::string& text) {
    for (const auto& [id, o] : index_) {
        const std::string& f = static_cast<Certificate*>(o)->params.fingerprint;
        if (f.size() == text.size() && strcasecmp(f.c_str(), text.c_str()) == 0) {
            std::cout << "certificate exists " << text << std::endl;
            return true;
        }
    }
    return false;
}

Certificate* CertStore::findByKey(Certificate* preferred, const EVP_PKEY* key) {
    if (!key) return nullptr;
    auto matches = [key](const Certificate* c) {
        if (c->params.certificate.empty()) return false;
        X509Ptr x = der2cert(c->params.certificate);
        bool m = x && X509_check_private_key(x.get(), key) == 1;
        // A mismatch leaves entries in OpenSSL's error queue, which later calls would take for
        // their own.
        ERR_clear_error();
        return m;
    };
    if (preferred && matches(preferred)) return preferred;
    Certificate* found = nullptr;
    for (const auto& [id, o] : index_) {
        auto* c = static_cast<Certificate*>(o);
        if (!matches(c)) continue;
        found = c;
        // A match still lacking its key ends the search. If each match has one, the last found is
        // returned.
        if (!c->hasKey()) break;
    }
    return found;
}

Certificate* CertStore::findBySkid(const bytes& skid, u32 type) {
    // Without this an empty skid would match objects that have none.
    if (skid.empty()) return nullptr;
    for (const auto& [id, o] : index_) {
        auto* c = static_cast<Certificate*>(o);
        if (c->params.skid == skid && (type == 0 || c->type == type)) return c;
    }
    return nullptr;
}

// The key is protected under obj->id, so the object must have its final id by now.
bool CertStore::attachKey(Certificate* obj, const EVP_PKEY* key) {
    if (!obj || !encryptKeyAtRest(obj->id, key, obj->params.keyAtRest)) return false;
    obj->keyFilePresent = false;  // the new key replaces any file
    // The result reports the protection alone; a key file that could not be written does not turn
    // it to false.
    cacheKeyFile(obj);
    return true;
}

bool CertStore::addImported(Certificate* obj, const std::string& name, bool existing) {
    if (existing) {
        writeCertFile(obj);
        if (obj->trusted) createHashLink(obj);
        changed(obj, true);
        scheduleEpochUpdate();
        return true;
    }
    auto it = add(obj, false);
    if (it == end()) return false;  // no id: add() destroyed it
    obj->name = uniqueName(obj->defaultName(name), obj);
    obj->fileName = vo::u2hex(obj->id);
    if (!writeCertFile(obj)) {
        // This destroys obj, so after false the caller must not touch it.
        remove(find(obj->id));
        return false;
    }
    if (obj->trusted && refs().crl && refs().crl->getCRLDistributionPoints(obj)) vo::getLooper()->setupLeave(0);
    // Comes last, when the name and file name set after add() are in place.
    changed(obj, true);
    return true;
}

}  // namespace pki
