#include "pending.h"

#include <iostream>

#include "certobj.h"
#include "refs.h"
#include "settings.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/store/store.h"

namespace pki {

Refs& refs() {
    static Refs r;
    return r;
}

CrlStoreApi::~CrlStoreApi() = default;
CardApi::~CardApi() = default;
RaMapApi::~RaMapApi() = default;

// At 4096 entries the oldest 2048 go before the new one is added, leaving 2049.
void PendingCalls::note(const std::string& call) {
    // The most recent calls only: the daemon runs for months.
    if (calls_.size() >= MAX_CALLS) calls_.erase(calls_.begin(), calls_.begin() + MAX_CALLS / 2);
    calls_.push_back(call);
    std::cout << "pending " << who_ << ": " << call << std::endl;
}

bool PendingCrlStore::getCRLDistributionPoints(Certificate* cert) {
    note("getCRLDistributionPoints " + std::to_string(cert ? cert->id : vo::ID_NONE));
    return false;
}

void PendingCrlStore::addCrlRecord(u32 certId, const std::string& url) {
    note("addCrlRecord " + std::to_string(certId) + " " + url);
    certCrls_.insert(certId);
}

void PendingCrlStore::removeCertCrls(u32 certId) {
    note("removeCertCrls " + std::to_string(certId));
    certCrls_.erase(certId);
}

void PendingCrlStore::restartUpdate() { note("restartUpdate"); }

void PendingCrlStore::flushCrls() {
    const CertSettingsHolder* s = refs().settings;
    // Without a settings holder or settings, 1 is reported.
    const u32 inRam = s && s->get() ? s->get()->crlInRam : 1;
    note("flushCrls crlInRam=" + std::to_string(inRam));
}

void PendingCard::releaseKey(CaCertificate* ca) {
    note("releaseKey " + std::to_string(ca ? ca->id : vo::ID_NONE));
}

void PendingRaMap::restoreRa(const message& record, u32 id) {
    message rec = record;
    // Stored under id, with the same id inside the record; the caller's record stays unchanged.
    rec.insert<u32>(vo::OBJ_ID, id);
    vo::Store store(path_);
    const bool ok = store.set(id, rec);
    note("restoreRa " + std::to_string(id) + (ok ? " kept" : " NOT kept"));
}

message PendingHandler::handleCmd(const message& req, u32 cmd) {
    // Requests need an answer and are refused without a note; other messages are noted.
    if (vo::isRequest(req)) return vo::errorMsg(vo::ERR_NOT_SUPPORTED, "");
    note("message " + std::to_string(cmd));
    return message();
}

}  // namespace pki
