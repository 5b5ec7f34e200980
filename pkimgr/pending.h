// What the certificate store calls in the daemon's other handlers, as
// interfaces, and the small stand-ins that answer until those handlers
// exist: the CRL store (handler 12), the smart card (handler 10), the SCEP
// registration-authority map (handler 11), and plain handlers for the
// request signer (3) and the SCEP client handler (7).
//
// A stand-in does no work of its own: it records each call (the latest
// few thousand) and writes it as one line "pending <who>: <call>" to
// standard output, so that nothing handed to it is lost silently.  The RA map's stand-in keeps every RA
// record it is given in the RA map's store, where the real map finds it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "vo/bus/handler.h"
#include "vo/bus/message.h"
#include "vo/core/types.h"

namespace pki {

using vo::message;
using vo::u32;

class Certificate;
class CaCertificate;

// The CRL store (handler 12) as the certificate store uses it.
class CrlStoreApi {
public:
    virtual ~CrlStoreApi();
    // certCrls has an entry for the certificate id.
    virtual bool hasCertCrls(u32 certId) const = 0;
    // Makes CRL records for the certificate's distribution points; true
    // when it made any.
    virtual bool getCRLDistributionPoints(Certificate* cert) = 0;
    // A new stored CRL record of the certificate for `url`, entered in
    // certCrls under the certificate id.
    virtual void addCrlRecord(u32 certId, const std::string& url) = 0;
    // Removes every CRL record certCrls lists for the certificate (with
    // its files) and drops those entries.
    virtual void removeCertCrls(u32 certId) = 0;
    // Starts the CRL download pass over.
    virtual void restartUpdate() = 0;
    // Writes the downloaded CRLs where the settings' crlInRam says.
    virtual void flushCrls() = 0;
};

// The smart card (handler 10).
class CardApi {
public:
    virtual ~CardApi();
    // Releases the card key of a CA whose key is held on the card.
    virtual void releaseKey(CaCertificate* ca) = 0;
};

// The SCEP registration-authority map (handler 11).
class RaMapApi {
public:
    virtual ~RaMapApi();
    // Restores an RA from a record of an older store under `id`, stored.
    virtual void restoreRa(const message& record, u32 id) = 0;
};

// ---------------------------------------------------------------- stand-ins

class PendingCalls {
public:
    static constexpr size_t MAX_CALLS = 4096;
    explicit PendingCalls(std::string who) : who_(std::move(who)) {}
    const std::vector<std::string>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }

protected:
    void note(const std::string& call);

private:
    std::string who_;
    std::vector<std::string> calls_;
};

class PendingCrlStore : public CrlStoreApi, public PendingCalls {
public:
    PendingCrlStore() : PendingCalls("crl store") {}
    bool hasCertCrls(u32 certId) const override { return certCrls_.count(certId) != 0; }
    bool getCRLDistributionPoints(Certificate* cert) override;
    void addCrlRecord(u32 certId, const std::string& url) override;
    void removeCertCrls(u32 certId) override;
    void restartUpdate() override;
    // Notes the crlInRam value of the settings holder at the time.
    void flushCrls() override;

private:
    std::set<u32> certCrls_;
};

class PendingCard : public CardApi, public PendingCalls {
public:
    PendingCard() : PendingCalls("card") {}
    void releaseKey(CaCertificate* ca) override;
};

// Keeps each RA record in /vorn/store/cert/scep_ra under its id (with
// OBJ_ID), as the RA map stores its objects.
class PendingRaMap : public RaMapApi, public PendingCalls {
public:
    explicit PendingRaMap(std::string storePath = "/vorn/store/cert/scep_ra")  // sysPath() by vo::Store
        : PendingCalls("scep ra map"), path_(std::move(storePath)) {}
    void restoreRa(const message& record, u32 id) override;

private:
    std::string path_;
};

// A plain handler standing in for one of the daemon's handlers: every
// command passes its policy check and is answered ERR_NOT_SUPPORTED with an
// empty text; notifications it subscribed to are noted.
class PendingHandler : public vo::Handler, public PendingCalls {
public:
    explicit PendingHandler(std::string who) : PendingCalls(std::move(who)) {}
    message handleCmd(const message& req, u32 cmd) override;
};

}  // namespace pki
