// The program pkimgr and its three modes:
//
//   pkimgr --dump-store      argv[1] holds "--dump-store" anywhere: lists
//                            /var/cm and exits (no loop, no bus, no OpenSSL)
//   .../pkimgr-worker        argv[0] holds "pkimgr-worker": the
//                            key-generation worker (program id 75, handler 8)
//   anything else            the certificate manager (program id 74)
//
// The daemon builds its state in a fixed order (Daemon::start): idle time
// 1000, the device seed, the legacy passphrase, the settings (13), the
// certificate store, the current passphrase, then handlers 3 and 7 and the
// store (1) with its init; OpenSSL errors of the start are written as
// "post main: ..." lines.  Handlers that are not here yet are stand-ins
// (pending.h).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "certstore.h"
#include "keyjob.h"
#include "pending.h"
#include "settings.h"
#include "vo/bus/looper.h"

namespace pki {

enum class Mode { LIST, WORKER, DAEMON };

constexpr u32 WORKER_HANDLER = 8;
constexpr u32 SIGNER_HANDLER = 3;
constexpr u32 SCEP_CLIENT_HANDLER = 7;

Mode modeOf(int argc, char** argv);

// Listing mode: every file below /var/cm (links included, not followed),
// sorted, one line each: the path after "/var/cm/", for a link in
// hash_sha1 that resolves " -> " and where it leads, then " - " and the
// size (0 for a dangling link).  Returns the exit status (0).
int listStore(std::ostream& out);

// What worker and daemon do first, once the loop exists: OpenSSL (false
// with the reason when its providers cannot be loaded), /var/cm (mode
// 0700), the random generators.
bool commonStart(std::string* err);

class Daemon {
public:
    explicit Daemon(vo::Looper& loop);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Builds and registers everything (the daemon's steps up to the loop).
    void start();

    u32 seed() const { return seed_; }
    CertSettingsHolder* settings() const { return settings_.get(); }
    CertStore* store() const { return store_.get(); }
    PendingCrlStore& crl() { return crl_; }
    PendingCard& card() { return card_; }
    PendingRaMap& ra() { return ra_; }
    PendingHandler& signer() { return signer_; }
    PendingHandler& scepHandler() { return scepHandler_; }

private:
    vo::Looper& loop_;
    u32 seed_ = 0;
    PendingCrlStore crl_;
    PendingCard card_;
    PendingRaMap ra_;
    PendingHandler signer_{"request signer"};
    PendingHandler scepHandler_{"scep client handler"};
    std::unique_ptr<CertSettingsHolder> settings_;
    std::unique_ptr<CertStore> store_;
};

class Worker {
public:
    explicit Worker(vo::Looper& loop);
    // "worker " on standard output, handler 8 with policy 0x80 for its
    // commands 1 and 2.  No seed, no passphrase, no idle time.
    void start();
    KeyWorker& keyWorker() { return keyWorker_; }

private:
    vo::Looper& loop_;
    KeyWorker keyWorker_;
};

int pkimgrMain(int argc, char** argv);

}  // namespace pki
