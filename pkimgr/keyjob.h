// Key generation off the daemon's loop.  RSA keys can take many seconds
// to make, so the daemon never makes keys for requests and certificates
// itself: it posts a key job to the key-generation worker, a second
// instance of this program that the loader starts as program 75 under
// the name "pkimgr-worker" (as many instances as the loader allows, each
// serving one job at a time), and finishes the work when the reply comes.
//
// Worker messages, handler 8 of program 75 (policy 0x80 for both):
//   command 2  {103: key size (above 1023: RSA, exponent 65537, at most
//              8192 bits) or EC curve NID (default 2048)}
//              -> {202: the key DER (PKCS#1 or SEC1)}
//              or "failed to generate private key"
//   command 1  {202: a key DER} -> {} or "bad key provided";
//              without 202 a key as for command 2, or "failed to generate key"
//   other      ERR_NOT_SUPPORTED
//
// A job is owned by the certificate store's job list from the command
// that queues it until its completion, which runs exactly once: with the
// worker's reply or with the bus library's error for the post (an
// unreachable worker).  Jobs in flight finish in any order, each touching
// only its own template and new object.
#pragma once

#include <memory>

#include "certobj.h"
#include "certparams.h"
#include "vo/bus/handler.h"

namespace pki {

class CertStore;

constexpr u32 WORKER_PROGRAM = 75;
constexpr u32 KEY_WORKER_HANDLER = 8;
constexpr u32 PKI_KEY_DER = 202;  // raw: a private key DER (worker)

// Handler 8 of the worker process; keeps no state.
class KeyWorker : public vo::Handler {
public:
    message cmdUnknown(const message& req, u32 cmd) override;
};

class KeyJob {
public:
    KeyJob(CertStore& store, const message& request);
    // Cancels the post (when one is recorded) and leaves the job list.
    virtual ~KeyJob();
    KeyJob(const KeyJob&) = delete;
    KeyJob& operator=(const KeyJob&) = delete;

    virtual void postJob() = 0;
    virtual void cancelJob();
    const message& request() const { return request_; }

protected:
    // Posts {SYS_TO [75,8], SYS_COMMAND 2, 103 n} with no time-out; `done`
    // gets the reply.
    void postKey(u32 n, vo::ReplyFn done);
    // The reply's error as an answer: same code and text, no routing keys.
    static message errorOf(const message& reply);

    CertStore& store_;
    vo::PostHandle post_ = 0;
    message request_;
};

// Commands 2 and 6 of the store: a request and its key.
class RequestJob : public KeyJob {
public:
    RequestJob(CertStore& store, const message& request, u32 cmd, u32 templateId);
    RequestParams params;
    void postJob() override;
    void onRequestKey(const message& reply);

private:
    u32 cmd_;
    u32 templateId_;  // command 6: the template made busy
};

// Commands 9 and 12 of the store: a new certificate object, owned until
// it is handed to the certificate creation.
class CertificateJob : public KeyJob {
public:
    CertificateJob(CertStore& store, const message& request, std::unique_ptr<Certificate> obj);
    void postJob() override;
    void onCertificateKey(const message& reply);
    Certificate* object() const { return obj_.get(); }

private:
    // Gives back the id reserved for the new object (not in the map).
    void releaseId();
    std::unique_ptr<Certificate> obj_;
};

// The key size or curve a worker is asked for: the curve when set, else
// the key size.
u32 keyJobSize(const CertParams& p);

}  // namespace pki
