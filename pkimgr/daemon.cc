#include "daemon.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <stdlib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <ostream>

#include "devseed.h"
#include "keyatrest.h"
#include "ossl.h"
#include "refs.h"
#include "vo/core/sys.h"

namespace pki {

Mode modeOf(int argc, char** argv) {
    if (argc > 1 && argv[1] && strstr(argv[1], "--dump-store")) return Mode::LIST;
    if (argc > 0 && argv[0] && strstr(argv[0], "pkimgr-worker")) return Mode::WORKER;
    return Mode::DAEMON;
}

// ---------------------------------------------------------------- listing

int listStore(std::ostream& out) {
    std::vector<std::string> paths = vo::lsdir("/var/cm", true, false);  // sysPath() inside
    std::sort(paths.begin(), paths.end());
    // Link targets are shown as system paths, as on the device.
    std::string root;
    if (vo::isSandboxed()) {
        if (char* r = realpath(vo::sysRoot().c_str(), nullptr)) {
            root = r;
            free(r);
        }
    }
    for (const std::string& p : paths) {
        struct stat st {};
        const std::string machine = vo::sysPath(p);
        if (stat(machine.c_str(), &st) != 0) st = {};
        out << p.substr(std::min<size_t>(8, p.size()));
        if (p.find("/var/cm/hash_sha1") != std::string::npos) {  // a system path, not sysPath()'d
            if (char* r = realpath(machine.c_str(), nullptr)) {
                std::string target = r;
                free(r);
                if (!root.empty() && target.compare(0, root.size(), root) == 0 && target.size() > root.size() &&
                    target[root.size()] == '/')
                    target.erase(0, root.size());
                out << " -> " << target;
            }
        }
        out << " - " << static_cast<long long>(st.st_size) << "\n";
    }
    out.flush();
    return 0;
}

// ---------------------------------------------------------------- start

bool commonStart(std::string* err) {
    if (!opensslInit(err)) return false;
    // Owner only: keys live below.  A failure shows when the store makes
    // its directories.
    mkdir(vo::sysPath("/var/cm").c_str(), 0700);
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    const u32 t[2] = {u32(tv.tv_sec), u32(tv.tv_usec)};
    RAND_add(t, sizeof t, 1.0);
    srand(unsigned(tv.tv_usec));
    return true;
}

Daemon::Daemon(vo::Looper& loop) : loop_(loop) {}

Daemon::~Daemon() {
    Refs& r = refs();
    if (r.store == store_.get()) r = Refs();
    store_.reset();
    settings_.reset();
}

void Daemon::start() {
    Refs& r = refs();
    r.crl = &crl_;
    r.card = &card_;
    r.ra = &ra_;

    // 1. The daemon may be stopped when idle.
    loop_.setupLeave(1000);
    // 2, 3. The seed and the legacy passphrase.
    seed_ = obtainDeviceSeed(loop_);
    const std::string legacy = legacyPassphraseFor(seed_);
    setKeyProtection(seed_, "", legacy);
    // 4. Settings (13).
    settings_ = std::make_unique<CertSettingsHolder>();
    r.settings = settings_.get();
    loop_.addHandler(SETTINGS_HANDLER, settings_.get());
    settings_->init();
    // 5-7. The CRL store (12), the smart card (10) and the SCEP server map
    // (4) are stand-ins for now.
    // 8. The certificate store; 9. only now the current passphrase.
    store_ = std::make_unique<CertStore>(seed_);
    r.store = store_.get();
    setKeyProtection(seed_, currentPassphraseFor(seed_), legacy);
    // 10. Request signer (3), CA list (2, not here yet), SCEP client
    // handler (7), then the store (1) and its init.
    loop_.addHandler(SIGNER_HANDLER, &signer_);
    loop_.addHandler(SCEP_CLIENT_HANDLER, &scepHandler_);
    store_->signer = &signer_;
    store_->scepHandler = &scepHandler_;
    loop_.addHandler(STORE_HANDLER, store_.get());
    store_->init();
    // 11-14. The SCEP transaction (5), one-time password (6) and RA (11)
    // maps and the SCEP servlet (14) are not here yet.
    // 15. What OpenSSL complained about during the start.
    logSslErrors("post main", std::cerr);
#ifdef __GLIBC__
    // The records read at start are gone; their memory goes back to the
    // system rather than staying with the process for its whole run.
    malloc_trim(0);
#endif
}

Worker::Worker(vo::Looper& loop) : loop_(loop) {}

void Worker::start() {
    std::cout << "worker " << std::flush;
    loop_.addHandler(WORKER_HANDLER, &keyWorker_);
    keyWorker_.getPolicies().set_policy(1, 0x80);
    keyWorker_.getPolicies().set_policy(2, 0x80);
}

int pkimgrMain(int argc, char** argv) {
    const Mode mode = modeOf(argc, argv);
    if (mode == Mode::LIST) return listStore(std::cout);
    auto* loop = new vo::Looper;
    loop->ensure(20);
    std::string err;
    if (!commonStart(&err)) {
        std::cerr << "pkimgr: " << err << std::endl;
        delete loop;
        return 1;
    }
    // The handlers live as long as the process; only the loop goes when it
    // returns.
    if (mode == Mode::WORKER) {
        (new Worker(*loop))->start();
    } else {
        (new Daemon(*loop))->start();
    }
    loop->run();
    delete loop;
    return 0;
}

}  // namespace pki
