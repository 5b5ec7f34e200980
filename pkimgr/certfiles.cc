// The certificate store's files under /var/cm, its hash links and the
// trust epoch.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "certstore.h"
#include "keyatrest.h"
#include "pending.h"
#include "pkilog.h"
#include "refs.h"
#include "vo/core/sys.h"
#include "x509tool.h"

namespace pki {

namespace {

// Writes a file whole: beside it, then renamed over it, so that a reader
// sees the old contents or the new ones.  false when it cannot be written.
bool replaceFile(const std::string& path, const std::string& data, mode_t mode) {
    const std::string tmp = path + ".new";
    // A leftover temporary from an interrupted run would make the O_EXCL open below fail, so it is
    // cleared first.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        // write may take just part of the data: with 10 bytes to go and 4 accepted, done becomes 4
        // and the next round offers the other 6. EINTR is retried, while a return of 0 counts as
        // failure so that the loop cannot spin.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // close stands first in the condition so that the descriptor is released even after a failed
    // write. Its own error counts too, since some file systems report a lost write there.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    // On failure the old file at path stays untouched and the partial one is removed.
    if (!ok) unlink(tmp.c_str());
    return ok;
}

}  // namespace

// Returns what the link says without following it. The result is empty when the path is missing or
// is not a link. readlink adds no terminating zero, hence the explicit length.
std::string linkTarget(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Makes one level: the parent must exist, or the result is false. A directory that is already
// there keeps its mode. A plain file of that name fails both opendir and mkdir.
bool ensureDirectory(const std::string& path) {
    const std::string p = vo::sysPath(path);
    if (DIR* d = opendir(p.c_str())) {
        closedir(d);
        return true;
    }
    // Owner only: the keys live below.
    return mkdir(p.c_str(), 0700) == 0;
}

// stat follows links, so a link is judged by the file it leads to. Missing and empty files both
// give false.
bool fileHasData(const std::string& path) {
    struct stat st {};
    return stat(vo::sysPath(path).c_str(), &st) == 0 && st.st_size != 0;
}

// ---------------------------------------------------------------- files

bool CertStore::writeCertFile(Certificate* obj) {
    if (obj->params.certificate.empty()) return false;  // nothing to write (a template)
    X509Ptr x = der2cert(obj->params.certificate);
    if (!x) {
        logSslErrors("writeCertFile", std::cerr);
        return false;
    }
    // The PEM text is built in memory first, so a conversion error leaves the file on disk as it
    // was.
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_X509(b.get(), x.get()) != 1) {
        logSslErrors("writeCertFile", std::cerr);
        return false;
    }
    if (!replaceFile(vo::sysPath(obj->certPath()), bioText(b.get()), 0644)) {
        std::cerr << "writeCertFile: cannot write " << obj->certPath() << ": " << strerror(errno) << std::endl;
        return false;
    }
    return true;
}

// Tries the current passphrase, then the legacy one for an object that holds a key. The result is
// null when neither opens it, so callers must check.
PkeyPtr CertStore::getKey(const Certificate* obj) {
    PkeyPtr k = decryptKeyAtRest(currentKeyPassphrase(), obj->id, obj->params.keyAtRest, obj->params.keyType);
    if (!k && obj->hasKey()) {
        k = decryptKeyAtRest(legacyKeyPassphrase(), obj->id, obj->params.keyAtRest, obj->params.keyType);
        if (k) std::cout << "decrypted old key " << obj->id << std::endl;
    }
    return k;
}

// Turns the key at rest into a PEM file that is encrypted under the current passphrase. Once
// keyFilePresent is set, later calls return at once.
bool CertStore::cacheKeyFile(Certificate* obj) {
    if (obj->keyFilePresent) return true;
    std::cout << "caching key for " << obj->id << ": " << std::flush;
    PkeyPtr k = getKey(obj);
    if (!k) {
        std::cout << "getKey failed" << std::endl;
        return false;
    }
    const u32 kt = obj->params.keyType;
    if (kt == KEY_TYPE_RSA || kt == KEY_TYPE_DSA || kt == KEY_TYPE_EC) {
        // The file is encrypted with the current passphrase even if getKey needed the legacy one,
        // so readers of key files have to know just one.
        const std::string& pass = currentKeyPassphrase();
        BioPtr b(BIO_new(BIO_s_mem()));
        bool ok = b && PEM_write_bio_PrivateKey_traditional(
                           b.get(), k.get(), EVP_des_ede3_cbc(),
                           reinterpret_cast<unsigned char*>(const_cast<char*>(pass.data())), int(pass.size()),
                           nullptr, nullptr) == 1;
        // Owner only, whatever the process's creation mode.
        ok = ok && replaceFile(vo::sysPath(obj->keyPath()), bioText(b.get()), 0600);
        if (!ok) {
            std::cout << std::endl;
            logSslErrors("cacheKeyFile", std::cout);
            return false;
        }
    }
    // Reached on success alone. A failure above returns with the flag still false, so the next
    // call tries again.
    obj->keyFilePresent = true;
    std::cout << "ok" << std::endl;
    return true;
}

// ---------------------------------------------------------------- hash links

i32 CertStore::lowestFreeLink(const HashLinks& links) const {
    // Dense (the usual case): the next number.
    if (links.empty() || links.rbegin()->first == links.size() - 1) return i32(links.size());
    // The map is ordered by number, so the first key that differs from the count marks the gap.
    // With keys 0 and 2, n becomes 1 after the first entry, 2 does not match, and 1 is returned.
    i32 n = 0;
    for (const auto& [k, id] : links) {
        if (k != u32(n)) break;
        ++n;
    }
    return n;
}

// A link that is already right is left alone. Otherwise the new one is made under a temporary name
// and renamed into place, so a lookup meanwhile finds the old entry or the new one. Failures are
// not reported to the caller.
void CertStore::putLink(const std::string& name, const std::string& target) {
    const std::string p = vo::sysPath(HASH_DIR + name);
    if (linkTarget(p) == target) return;
    // A stale or foreign file of that name is replaced.
    const std::string tmp = p + ".new";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) return;
    if (rename(tmp.c_str(), p.c_str()) != 0) unlink(tmp.c_str());
}

void CertStore::createHashLink(Certificate* obj) {
    // Nothing to link to without a certificate file: a link that leads
    // nowhere would end every lookup of its hash there.
    if (obj->linkPresent || obj->params.certificate.empty() || !fileHasData(obj->certPath())) return;
    obj->linkPresent = true;
    const u32 hash = obj->params.nameHash;
    // The first certificate of a hash creates an empty map here and so gets number 0. The number
    // has to be chosen before the entry is inserted, because lowestFreeLink works from the entries
    // present.
    HashLinks& links = linkIndex_[hash];
    obj->linkNo = lowestFreeLink(links);
    links[u32(obj->linkNo)] = obj->id;
    obj->linkName = hashLinkName(hash, obj->linkNo);
    putLink(obj->linkName, vo::sysPath(obj->certPath()));
    if (obj->takesDownloadedCrls()) {
        CrlStoreApi* crl = refs().crl;
        // CRLs are fetched just when none are held for this id.
        if (crl && !crl->hasCertCrls(obj->id)) crl->getCRLDistributionPoints(obj);
    } else if (obj->publishesOwnCrl()) {
        putLink(crlLinkName(hash, 0), vo::sysPath("/var/cm/crl/ca_" + std::to_string(obj->id)));
    }
}

// Moves the file and updates the object, but leaves linkIndex_ alone, so the caller has to keep
// the index in step. The old path is taken from linkName before that field is overwritten.
void CertStore::renameLink(Certificate* moved, i32 to) {
    const std::string from = HASH_DIR + moved->linkName;
    const std::string name = hashLinkName(moved->params.nameHash, to);
    std::cerr << "mv symlink " << from << " > " << HASH_DIR << name << std::endl;
    if (rename(vo::sysPath(from).c_str(), vo::sysPath(HASH_DIR + name).c_str()) != 0)
        std::cerr << "rename hash link failed: " << strerror(errno) << std::endl;
    moved->linkName = name;
    moved->linkNo = to;
    changed(moved, true);
}

void CertStore::removeHashLink(Certificate* obj) {
    if (!obj->linkPresent) return;
    obj->linkPresent = false;
    const u32 hash = obj->params.nameHash;
    auto hit = linkIndex_.find(hash);
    // True when the index gives this number to this very id. The test for linkNo >= 0 keeps the
    // value -1 from being cast to a huge unsigned key.
    const bool mine = hit != linkIndex_.end() && obj->linkNo >= 0 && hit->second.count(u32(obj->linkNo)) &&
                      hit->second[u32(obj->linkNo)] == obj->id;
    const std::string path = vo::sysPath(HASH_DIR + obj->linkName);
    // The file goes when it is this object's; another certificate's link
    // of that name stays.
    if (mine || linkTarget(path) == vo::sysPath(obj->certPath())) unlink(path.c_str());
    if (hit != linkIndex_.end()) {
        HashLinks& links = hit->second;
        // The object's own number cannot be relied on here, so entries are matched by id, and
        // those of other certificates stay.
        if (!mine) {
            for (auto it = links.begin(); it != links.end();)
                it = it->second == obj->id ? links.erase(it) : std::next(it);
        } else if (links.size() > 1) {
            auto last = std::prev(links.end());
            // OpenSSL's directory lookup tries .0, .1 and so on and stops at the first missing
            // name, so a gap would hide the links after it. Removing the highest number leaves no
            // gap.
            if (last->first == u32(obj->linkNo)) {
                links.erase(last);
            } else {
                // The highest number fills the gap.
                const u32 movedId = last->second;
                // movedId is copied out before this, because erasing the entry invalidates last.
                // Removing id 1 from {0:1, 1:2, 2:3} leaves {0:3, 1:2}, with one file renamed.
                links.erase(last);
                links[u32(obj->linkNo)] = movedId;
                if (Certificate* m = cert(movedId)) {
                    std::cerr << "mv symlink " << HASH_DIR << m->linkName << " > " << HASH_DIR << obj->linkName
                              << std::endl;
                    if (rename(vo::sysPath(HASH_DIR + m->linkName).c_str(), path.c_str()) != 0)
                        std::cerr << "rename hash link failed: " << strerror(errno) << std::endl;
                    m->linkName = obj->linkName;
                    m->linkNo = obj->linkNo;
                    // The moved certificate's record holds its link number too, so it is marked as
                    // changed.
                    changed(m, true);
                }
            }
        } else {
            links.clear();
        }
        // Empty maps are dropped from the index. The reference links is dead after this.
        if (links.empty()) linkIndex_.erase(hit);
    }
    obj->linkNo = -1;
    obj->linkName.clear();
    if (!obj->takesDownloadedCrls()) {
        unlink(vo::sysPath(HASH_DIR + crlLinkName(hash, 0)).c_str());
        return;
    }
    if (CrlStoreApi* crl = refs().crl) {
        crl->removeCertCrls(obj->id);
        crl->restartUpdate();
    }
}

// ---------------------------------------------------------------- trust epoch

void CertStore::scheduleEpochUpdate() {
    // A burst of changes advances the epoch once, 1 s after the last.
    epochTimer_ = vo::Timer(EPOCH_DELAY_TICKS, [this] { advanceEpoch(); });
}

void CertStore::advanceEpoch() {
    plog(kLogTrust) << "trust store updated";
    // A direct call also takes over a pending scheduled one, which would otherwise advance the
    // epoch a second time.
    epochTimer_.cancel();
    ++epoch_;
    bytes b(8);
    // Most significant byte first: the shift runs from 56 down to 0, so epoch 0x0102 ends in the
    // bytes 01 02.
    for (int i = 0; i < 8; ++i) b[size_t(i)] = u8(epoch_ >> (56 - 8 * i));
    replaceFile(vo::sysPath(EPOCH_FILE), std::string(b.begin(), b.end()), 0600);
    // Without a store the epoch still goes to the file and to the subscribers. The notification
    // comes last, so whoever reads the epoch on receiving it finds the file and record already
    // handled.
    if (store_) {
        message rec;
        rec.insert<bytes>(1, b);
        store_->set(EPOCH_RECORD, rec);
    }
    message n;
    n.insert<u32>(vo::SYS_COMMAND, NOTIFY_TRUST_EPOCH);
    n.insert<u32>(vo::OBJ_ID, u32(epoch_));
    sendNotify(n);
}

}  // namespace pki
