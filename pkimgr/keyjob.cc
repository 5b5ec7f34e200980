/*
 * Makes keys in a worker process and finishes the waiting command when the worker's reply arrives.
 * On the store side queueJob lists a job and posts its request; the reply callback frees the
 * template, builds or hands on the result, answers the stored request and deletes the job, whose
 * destructor takes it off the list. A job therefore must live on the heap and must not be touched
 * after its callback has run. Templates are looked up again by id on completion, because they may
 * have gone during the wait.
 */
#include "keyjob.h"

#include <openssl/err.h>

#include <algorithm>
#include <iostream>

#include "certcreate.h"
#include "certstore.h"
#include "pkilog.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "x509tool.h"

namespace pki {

// ---------------------------------------------------------------- worker

message KeyWorker::cmdUnknown(const message& req, u32 cmd) {
    if (cmd != 1 && cmd != 2) return vo::errorMsg(vo::ERR_NOT_SUPPORTED, "");
    // With a key in the request, command 1 only checks that it decodes; an empty message means
    // yes.
    if (cmd == 1 && req.has<bytes>(PKI_KEY_DER)) {
        PkeyPtr key = der2pkey(req.get<bytes>(PKI_KEY_DER));
        return key ? message() : vo::failedMsg("bad key provided");
    }
    const char* failed = cmd == 1 ? "failed to generate key" : "failed to generate private key";
    PkeyPtr key = generateKey(req.get<u32>(PKI_KEY_SIZE, 2048));
    bytes der;
    if (!key || !pkey2der(key.get(), der)) return vo::failedMsg(failed);
    message r;
    r.insert<bytes>(PKI_KEY_DER, der);
    // The reply is filled before the local DER is wiped; the other order would send zeros.
    OPENSSL_cleanse(der.data(), der.size());
    return r;
}

// ---------------------------------------------------------------- jobs

namespace {

// The worker's key: first as the type asked for (quietly), then RSA, else
// EC, as any key is read.
PkeyPtr workerKey(const message& reply, const CertParams& asked) {
    bytes der = reply.get<bytes>(PKI_KEY_DER);
    // The mark limits the clean-up to errors of the first attempt. Older entries stay, and so do
    // those of der2pkey, which runs after the pop.
    ERR_set_mark();
    PkeyPtr key = decodePrivateKey(der.data(), der.size(), asked.curve != 0 ? KEY_TYPE_EC : KEY_TYPE_RSA);
    ERR_pop_to_mark();
    if (!key) key = der2pkey(der);
    OPENSSL_cleanse(der.data(), der.size());
    return key;
}

}  // namespace

// One number carries both meanings: curve 415 with key size 2048 gives 415, curve 0 gives 2048.
u32 keyJobSize(const CertParams& p) { return p.curve != 0 ? p.curve : p.keySize; }

KeyJob::KeyJob(CertStore& store, const message& request) : store_(store), request_(request) {}

KeyJob::~KeyJob() {
    // In a destructor this call reaches KeyJob's own cancelJob, even if a derived class overrides
    // it.
    cancelJob();
    store_.dropJob(this);
}

void KeyJob::cancelJob() {
    if (post_ != 0) store_.cancelPost(post_);
    post_ = 0;
}

void KeyJob::postKey(u32 n, vo::ReplyFn done) {
    message m;
    m.insert_vector<u32>(vo::SYS_TO, {WORKER_PROGRAM, KEY_WORKER_HANDLER});
    m.insert<u32>(vo::SYS_COMMAND, 2);
    m.insert<u32>(PKI_KEY_SIZE, n);
    // The handle is kept so that a job destroyed while waiting can cancel its post; 0 means that
    // nothing is pending.
    post_ = store_.postMessage(std::move(m), std::move(done), vo::NO_TIMEOUT);
}

message KeyJob::errorOf(const message& reply) {
    u32 code = 0;
    std::string text;
    if (vo::isError(reply, &code, &text)) return vo::errorMsg(code, text);
    // A reply that is neither an error nor a key.
    return vo::failedMsg("failed to generate private key");
}

RequestJob::RequestJob(CertStore& store, const message& request, u32 cmd, u32 templateId)
    : KeyJob(store, request), cmd_(cmd), templateId_(templateId) {}

void RequestJob::postJob() {
    // params must be complete before the job is queued, since queueJob posts at once. The callback
    // holds a bare pointer to the job.
    postKey(keyJobSize(params), [this](const message& reply) { onRequestKey(reply); });
}

void RequestJob::onRequestKey(const message& reply) {
    // The post is over; without this reset the destructor would try to cancel it.
    post_ = 0;
    // Only the template this job made busy is freed.
    Certificate* tpl = cmd_ == 6 ? store_.findTemplate(templateId_) : nullptr;
    if (tpl) tpl->busy = false;
    message answer;
    if (vo::isError(reply) || !reply.has<bytes>(PKI_KEY_DER)) {
        answer = errorOf(reply);
    } else {
        PkeyPtr key = workerKey(reply, params);
        // Command 2 returns both DERs in the answer. Command 6 passes no buffers, and its result
        // is the two files named in params.
        if (cmd_ == 2) {
            bytes reqDer, keyDer;
            generateRequest(answer, params, std::move(key), &reqDer, &keyDer);
            if (!vo::isError(answer)) {
                answer.insert<bytes>(PKI_KEY_AT_REST, keyDer);
                answer.insert<bytes>(PKI_CERT, reqDer);
                OPENSSL_cleanse(keyDer.data(), keyDer.size());
            }
        } else {
            generateRequest(answer, params, std::move(key), nullptr, nullptr);
            if (!vo::isError(answer))
                plog(kLogInfo) << "certificate request file " << params.requestFile << " and private key file "
                               << params.keyFile << " created";
        }
    }
    // The failure is recorded before the reply, which moves the answer away.
    if (cmd_ == 6 && vo::isError(answer)) store_.noteJobFailure(templateId_, answer);
    store_.replyMessage(request_, std::move(answer));
    delete this;
}

CertificateJob::CertificateJob(CertStore& store, const message& request, std::unique_ptr<Certificate> obj)
    : KeyJob(store, request), obj_(std::move(obj)) {}

void CertificateJob::postJob() {
    postKey(keyJobSize(obj_->params), [this](const message& reply) { onCertificateKey(reply); });
}

void CertificateJob::onCertificateKey(const message& reply) {
    post_ = 0;
    const u32 tplId = request_.get<u32>(vo::OBJ_ID, vo::ID_NONE);
    // Stays null when the request names no template or when the named one has gone; both count as
    // having no template below.
    Certificate* tpl = tplId != vo::ID_NONE ? store_.findTemplate(tplId) : nullptr;
    // Without its template the id reserved for the new object is given
    // back; the object reserves it again when it is added.
    if (!tpl) releaseId();
    if (!vo::isError(reply) && reply.has<bytes>(PKI_KEY_DER) && store_.completeCertificate) {
        PkeyPtr key = workerKey(reply, obj_->params);
        // What the completion needs is moved or copied into locals, because the job is deleted
        // first and its members are gone by the time complete runs. The template stays busy and is
        // passed on in that state.
        auto complete = store_.completeCertificate;
        message req = request_;
        std::unique_ptr<Certificate> obj = std::move(obj_);
        delete this;
        complete(req, tpl, std::move(key), std::move(obj));
        return;
    }
    if (tpl) tpl->busy = false;
    // A good key still ends here when no completion function is set, and the answer is then
    // ERR_NOT_SUPPORTED.
    message answer = !vo::isError(reply) && reply.has<bytes>(PKI_KEY_DER) ? vo::errorMsg(vo::ERR_NOT_SUPPORTED, "")
                                                                            : errorOf(reply);
    // Whatever the new object left behind goes; its id is free again.
    store_.onRemoved(obj_.get());
    // Without a template the id may already have been released above; the checks in releaseId make
    // the second call do nothing.
    releaseId();
    if (tpl) store_.noteJobFailure(tpl->id, answer);
    store_.replyMessage(request_, std::move(answer));
    delete this;
}

void CertificateJob::releaseId() {
    const u32 id = obj_->id;
    // An id is freed only if it is set, no object in the store uses it and it is still allocated.
    // obj_ must not have been moved away yet.
    if (id != vo::ID_NONE && !store_.cert(id) && store_.allocator().isAllocated(id)) store_.freeId(id);
}

// ---------------------------------------------------------------- store side

void CertStore::queueJob(KeyJob* job) {
    // Listed before posting, so the store knows the job from the moment its request is out.
    jobs_.push_back(job);
    job->postJob();
}

// Removes the pointer and does not delete the job; a job that was never queued is simply not
// found.
void CertStore::dropJob(KeyJob* job) { jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end()); }

// Keeps one failure per id; a newer one replaces the older.
void CertStore::noteJobFailure(u32 id, const message& err) { jobFailures_[id] = err; }

}  // namespace pki
