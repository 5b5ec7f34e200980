// The certificate store: handler 1, every certificate object of the
// device in /vorn/store/pkimgr (ids 1 to 0xfffffff6), mirrored as files
// under /var/cm for the other programs:
//
//   /var/cm/cert/<fileName>       the certificate, PEM
//   /var/cm/key/<fileName>        its private key, traditional PEM
//                                 encrypted (DES-EDE3-CBC) under the
//                                 current key passphrase, mode 0600
//   /var/cm/hash_sha1/%08x.%d     a link to the certificate file of each
//                                 trusted certificate, named by its
//                                 subject-name hash; the numbers of one
//                                 hash are always 0..n-1
//   /var/cm/hash_sha1/%08x.r0     an own CA's CRL (/var/cm/crl/ca_<id>)
//   /ram/cert_epoch               the trust epoch, 8 bytes big-endian
//
// fileName is the object id in lower-case hexadecimal.  Directories are
// made with mode 0700.  Whenever trusted certificates or CRLs change the
// trust epoch (a u64) advances, once, 1 s after the last change: it goes
// to /ram/cert_epoch, to store record 0 ({raw 1: 8 bytes big-endian}) and
// to the subscribers of NOTIFY_TRUST_EPOCH {OBJ_ID: low 32 bits}.  The
// epoch never repeats: each start goes on from the larger of record 0 and
// /ram/cert_epoch (the seed times kEpochMultiplier only when neither
// exists).
//
// Store records: 0 the epoch, 0xfffffffb the fix record {0: fix bits},
// every other one an object (certobj.h, record form).  init() loads them,
// rebuilds missing files and links, runs the one-time fix-ups and moves
// the records of the four older stores in once (certload.cc).
//
// Everything runs in the daemon's loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "certobj.h"
#include "ossl.h"
#include "vo/cfg/typed.h"
#include "vo/core/runner.h"

namespace pki {

using vo::u64;

constexpr u32 STORE_HANDLER = 1;
constexpr const char* CERT_STORE = "/vorn/store/pkimgr";  // sysPath() by vo::Store
constexpr u32 CERT_FIRST_ID = 1;
constexpr u32 CERT_LAST_ID = 0xfffffff6;
constexpr u32 EPOCH_RECORD = 0;
constexpr u32 FIX_RECORD = 0xfffffffb;
constexpr u32 FIX_NAME_HASH = 0x1;
constexpr u32 FIX_CRL = 0x2;
constexpr u32 NOTIFY_TRUST_EPOCH = 0x120005;
// Notification of the system service [24,0] on which SCEP clients
// re-check their certificates.
constexpr u32 SYSTEM_RECHECK = 0x60001;
constexpr u32 EPOCH_DELAY_TICKS = 100;
constexpr const char* EPOCH_FILE = "/ram/cert_epoch";  // sysPath()

// Older stores, each moved into the certificate store once.
constexpr const char* OLD_ISSUED_STORE = "/vorn/store/cert/ca_issued";  // sysPath() by vo::Store
constexpr const char* OLD_CA_STORE = "/vorn/store/cert/ca";                // sysPath() by vo::Store
constexpr const char* OLD_SCEP_STORE = "/vorn/store/cert/scep_client";    // sysPath() by vo::Store
constexpr const char* OLD_TEMPLATE_STORE = "/vorn/store/cert/template";  // sysPath() by vo::Store
constexpr const char* SCEP_SERVER_STORE = "/vorn/store/cert/scep_server";  // sysPath() by vo::Store
constexpr u32 SCEP_SERVER_CA_ID = 1;       // u32: CA of a SCEP server entry
constexpr u32 SCEP_SERVER_NEXT_CA_ID = 3;  // u32: its next CA

// True when the folder opens, else the result of making it (mode 0700).
bool ensureDirectory(const std::string& path);
// stat succeeds and the size is not 0.
bool fileHasData(const std::string& path);
// The target of a link ("" when it is none).
std::string linkTarget(const std::string& path);

// What import and the SCEP client reach of the store.
class CertImportApi {
public:
    virtual ~CertImportApi();
    // Protects the key into the object under its id and writes its key
    // file; whether the protection succeeded.
    virtual bool attachKey(Certificate* obj, const EVP_PKEY* key) = 0;
    // Adds an imported object (or, with `existing`, stores one already in
    // the map) with its files; false, with the object destroyed, when its
    // certificate file cannot be written.
    virtual bool addImported(Certificate* obj, const std::string& name, bool existing) = 0;
    // A new CaCertificate for a signing certificate made by this daemon,
    // else a Certificate of type 1; not in the map.
    virtual Certificate* newImportedObject(const CertParams& p) = 0;
    virtual Certificate* findByKey(Certificate* preferred, const EVP_PKEY* key) = 0;
    // Any object with this fingerprint (letter case ignored).
    virtual bool existsByFingerprint(const std::string& text) = 0;
    virtual Certificate* findBySkid(const bytes& skid, u32 type) = 0;
};

class KeyJob;

class CertStore : public vo::TypedMap<Certificate>, public CertImportApi {
public:
    // Links of one subject-name hash: link number -> certificate id.
    using HashLinks = std::map<u32, u32>;
    using LinkIndex = std::map<u32, HashLinks>;

    // The store on `path`; the trust epoch goes on from record 0 and
    // /ram/cert_epoch, or starts at seed times kEpochMultiplier.
    explicit CertStore(u32 seed, const std::string& path = CERT_STORE);
    ~CertStore() override;

    // ---- map slots ----
    vo::Object* newObject() override;
    void copyObject(vo::Object* dst, vo::Object* src) override;
    u32 allocateId() override;
    u32 allocateId(u32 id) override;
    void freeId(u32 id) override;
    // Loading, fix-ups and migration (certload.cc).
    void init() override;
    using vo::TypedMap<Certificate>::doRestore;
    using vo::TypedMap<Certificate>::doAdd;
    using vo::TypedMap<Certificate>::doSet;
    using vo::TypedMap<Certificate>::doRemove;
    using vo::TypedMap<Certificate>::onAdded;
    using vo::TypedMap<Certificate>::onChanged;
    using vo::TypedMap<Certificate>::onRemoved;
    message doRestore(Certificate* obj) override;

    // ---- commands and hooks (certcmds.cc) ----
    // Commands 2 and 6 (requests) here, every other one to the handler's
    // dispatch; the policy check has run before.
    message handleCmd(const message& req, u32 cmd) override;
    // Always a template.
    message cmdAddObj(const message& req) override;
    message cmdSetObj(const message& req, u32 id) override;
    // getpass, cancel, progress, request decoding, trust chain; "notimp: ".
    message cmdUnknown(const message& req, u32 cmd) override;
    message doAdd(Certificate* obj) override;
    message doSet(Certificate* old, Certificate* obj) override;
    message doRemove(Certificate* obj) override;
    void onAdded(Certificate* obj) override;
    void onChanged(Certificate* old, Certificate* obj) override;
    // Files, link and key of the object; a CA takes the objects it issued
    // with it (removed by id, each after its own hook).
    void onRemoved(Certificate* obj) override;

    // ---- key jobs (keyjob.cc) ----
    // Appends the job to the list and posts it.
    void queueJob(KeyJob* job);
    // Leaves the list (the job's destructor).
    void dropJob(KeyJob* job);
    const std::vector<KeyJob*>& jobs() const { return jobs_; }
    // The error of a failed job of the template, answered once by
    // progress (command 11) in place of "done".
    void noteJobFailure(u32 id, const message& err);
    // Own-CA certificate creation of a certificate job whose key arrived:
    // answers the request and takes the new object.  Until it is set such
    // a job fails with ERR_NOT_SUPPORTED.
    std::function<void(const message& req, Certificate* tpl, PkeyPtr key, std::unique_ptr<Certificate> obj)>
        completeCertificate;

    // ---- services ----
    // The type of the object newObject() makes (16 at start).
    u32 newType = TYPE_TEMPLATE;
    Certificate* cert(u32 id) const { return findT(id); }
    // The first object in id order with that name.
    Certificate* findByName(const std::string& name) const;
    Certificate* findTemplate(u32 id) const;
    Certificate* findIssued(u32 id) const;
    // Takes the object out of the map (and its record) and destroys it.
    void removeObject(Certificate* obj);
    // `base`, or when another object has that name, the first free of:
    // base with its trailing number raised, or base + "_1", "_2", ...
    std::string uniqueName(const std::string& base, const Certificate* self = nullptr) const;

    bool attachKey(Certificate* obj, const EVP_PKEY* key) override;
    bool addImported(Certificate* obj, const std::string& name, bool existing) override;
    Certificate* newImportedObject(const CertParams& p) override;
    Certificate* findByKey(Certificate* preferred, const EVP_PKEY* key) override;
    bool existsByFingerprint(const std::string& text) override;
    Certificate* findBySkid(const bytes& skid, u32 type) override;

    // ---- files, links and the trust epoch (certfiles.cc) ----
    bool writeCertFile(Certificate* obj);
    // The object's private key: the current passphrase, else the legacy
    // one ("decrypted old key <id>").
    PkeyPtr getKey(const Certificate* obj);
    bool cacheKeyFile(Certificate* obj);
    void createHashLink(Certificate* obj);
    void removeHashLink(Certificate* obj);
    void scheduleEpochUpdate();
    void advanceEpoch();
    u64 epoch() const { return epoch_; }
    bool epochPending() const { return epochTimer_.pending(); }
    const LinkIndex& linkIndex() const { return linkIndex_; }

    // ---- hooks of the handlers that are not here yet ----
    // The own-CA CRL check (and its timer), run once at init after the CA
    // migration.
    std::function<void()> ownCaCrlCheck;
    // The request signer (3) and the SCEP client handler (7), whose
    // policies init sets and of which 7 is subscribed to [24,0].
    vo::Handler* signer = nullptr;
    vo::Handler* scepHandler = nullptr;

    // Ids never handed out: those that name a CA's published CRL file.
    const std::set<u32>& reservedIds() const { return reservedIds_; }
    void reserveCrlFileId(u32 id);

private:
    // certload.cc
    struct LoadState;
    void loadRecords(LoadState& st);
    void loadOne(LoadState& st, u32 id, const message& record);
    bool crlFix(LoadState& st);
    bool nameHashFix();
    void denseLinks();
    void dropStrayLinks();
    void migrateIssued();
    void migrateCas();
    void migrateScepClients();
    void migrateTemplates();
    bool openOldStore(const char* path, const char* line, std::unique_ptr<vo::Store>& store);
    void finishOldStore(vo::Store& store);
    void writeFixRecord(u32 bits);
    void commitLoad();

    // certfiles.cc
    i32 lowestFreeLink(const HashLinks& links) const;
    void putLink(const std::string& name, const std::string& target);
    void renameLink(Certificate* moved, i32 to);

    // certcmds.cc
    message generateRequestCmd(const message& req, u32 cmd);
    message progress(u32 id);
    message trustChain(u32 id);

    std::vector<KeyJob*> jobs_;
    std::map<u32, message> jobFailures_;
    u64 epoch_ = 0;
    vo::Timer epochTimer_;
    LinkIndex linkIndex_;
    std::set<u32> reservedIds_;
    bool batch_ = false;  // init's writes are in one transaction
};

}  // namespace pki
