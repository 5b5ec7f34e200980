// The certificate store's bus commands and the hooks every add, set and
// remove passes through.
//
//   CMD_ADDOBJ     always makes a template
//   CMD_SETOBJ     templates freely (unless busy); other certificates
//                  only their name and trust: the subject, alternative
//                  names, serial, key type, and a usage, key size, curve,
//                  digest or days other than 0 are read only
//   CMD_REMOVEOBJ  not an issued certificate (those are revoked), not a
//                  busy template; a CA takes what it issued with it
//   2, 6           key and request: as DER blobs (2), as the user's files
//                  from a template (6, answered {OBJ_ID} at once and again
//                  when the files are written)
//   3              the current key passphrase {16}
//   10             cancel: nothing is ever cancelled
//   11             progress {37: "|" "/" "-" "\" while busy, else "done";
//                  OBJ_DONE}; once after a failed job, that job's error
//   13             a PKCS#10 request {1} decoded into parameters
//   14             the issuers of a certificate, nearest first {OBJ_LIST}
// Every other command is logged "notimp: <n>" and answered
// ERR_NOT_SUPPORTED.
#include <openssl/err.h>

#include <iostream>
#include <set>

#include "certcreate.h"
#include "certstore.h"
#include "keyatrest.h"
#include "keyjob.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/core/userfile.h"
#include "x509tool.h"

namespace pki {

namespace {

constexpr u32 CMD_GENERATE = 2;
constexpr u32 CMD_GETPASS = 3;
constexpr u32 CMD_GENERATE_FILES = 6;
constexpr u32 CMD_CANCEL = 10;
constexpr u32 CMD_PROGRESS = 11;
constexpr u32 CMD_DECODE_REQUEST = 13;
constexpr u32 CMD_TRUST_CHAIN = 14;

constexpr u32 PKI_PASSPHRASE = 16;    // string: getpass reply
constexpr u32 PKI_REQUEST_DER = 1;    // raw: command 13
constexpr u32 PKI_PROGRESS = 37;      // string: command 11
constexpr u32 TRUST_CHAIN_LIMIT = 10;
constexpr u32 ERR_CHAIN_LIMIT = 0xfe000a;
constexpr u32 DEFAULT_USAGE = 0xc000006d;

// Shared by every object: successive busy answers turn the wheel.
u32 progressTurn = 0;
const char* const kWheel[4] = {"|", "/", "-", "\\"};

message notImplemented(u32 cmd) {
    std::cerr << "notimp: " << cmd << std::endl;
    return vo::errorMsg(vo::ERR_NOT_SUPPORTED, "");
}

}  // namespace

// ---------------------------------------------------------------- dispatch

message CertStore::handleCmd(const message& req, u32 cmd) {
    if (cmd == CMD_GENERATE || cmd == CMD_GENERATE_FILES) return generateRequestCmd(req, cmd);
    return TypedMap<Certificate>::handleCmd(req, cmd);
}

message CertStore::cmdAddObj(const message& req) {
    newType = TYPE_TEMPLATE;
    return TypedMap<Certificate>::cmdAddObj(req);
}

message CertStore::cmdSetObj(const message& req, u32 id) {
    Certificate* c = cert(id);
    if (!c) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
    // The copy the set works on is of the object's own class.
    newType = c->type;
    message r = TypedMap<Certificate>::cmdSetObj(req, id);
    newType = TYPE_TEMPLATE;
    return r;
}

message CertStore::cmdUnknown(const message& req, u32 cmd) {
    const u32 id = req.get<u32>(vo::OBJ_ID, vo::ID_NONE);
    switch (cmd) {
    case CMD_GETPASS: {
        std::cerr << "getpass" << std::endl;
        message r;
        r.insert<std::string>(PKI_PASSPHRASE, currentKeyPassphrase());
        return r;
    }
    case CMD_CANCEL: {
        Certificate* c = cert(id);
        if (c && c->busy) return vo::failedMsg("Process is uninterruptible, it will finish in background");
        return message();
    }
    case CMD_PROGRESS: return progress(id);
    case CMD_DECODE_REQUEST: {
        message r = vo::errorMsg(vo::ERR_MISSING_ARG, "");
        if (req.has<bytes>(PKI_REQUEST_DER)) {
            if (X509ReqPtr x = der2req(req.get<bytes>(PKI_REQUEST_DER))) {
                CertParams p;
                p.fromRequest(x.get());
                r = message();
                p.saveTo(r, 0);
            }
        }
        ERR_clear_error();
        return r;
    }
    case CMD_TRUST_CHAIN:
        std::cerr << "get trust chain" << std::endl;
        return trustChain(id);
    default:
        // Import and export, the smart card and the own-CA commands answer
        // like any command this store does not know.
        return notImplemented(cmd);
    }
}

// ---------------------------------------------------------------- requests

message CertStore::generateRequestCmd(const message& req, u32 cmd) {
    std::cerr << "generaterequest" << std::endl;
    ERR_clear_error();
    Certificate* tpl = nullptr;
    if (cmd == CMD_GENERATE_FILES) {
        tpl = findTemplate(req.get<u32>(vo::OBJ_ID, vo::ID_NONE));
        if (!tpl) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
        if (tpl->busy) return vo::errorMsg(vo::ERR_BUSY, "");
    }
    auto job = std::make_unique<RequestJob>(*this, req, cmd, tpl ? tpl->id : vo::ID_NONE);
    if (tpl) static_cast<CertParams&>(job->params) = tpl->params;
    job->params.loadFrom(req);
    job->params.takeBusKeySize(req);
    // Larger RSA keys would hold a worker for hours.
    if (keyJobSize(job->params) > MAX_RSA_BITS) return vo::failedMsg("key-size is limited to 8192 bits");
    if (tpl) {
        if (vo::lookupUserFile(job->params.keyFile).empty() || vo::lookupUserFile(job->params.requestFile).empty())
            return vo::failedMsg("bad file name");
        tpl->busy = true;
        jobFailures_.erase(tpl->id);
    }
    vo::getLooper()->setupLeave(0);
    queueJob(job.release());
    if (!tpl) return vo::noReply();
    message r;
    r.insert<u32>(vo::OBJ_ID, tpl->id);
    return r;
}

// ---------------------------------------------------------------- progress, chain

message CertStore::progress(u32 id) {
    message r;
    Certificate* c = cert(id);
    if (c && c->busy) {
        if (progressTurn >= 4) progressTurn = 0;
        r.insert<std::string>(PKI_PROGRESS, kWheel[progressTurn++]);
        r.insert<bool>(vo::OBJ_DONE, false);
        return r;
    }
    auto f = jobFailures_.find(id);
    if (f != jobFailures_.end()) {
        // The job ended with an error: said once, then "done".
        r = std::move(f->second);
        jobFailures_.erase(f);
        return r;
    }
    r.insert<std::string>(PKI_PROGRESS, "done");
    r.insert<bool>(vo::OBJ_DONE, true);
    return r;
}

message CertStore::trustChain(u32 id) {
    Certificate* c = cert(id);
    if (!c) return vo::errorMsg(vo::ERR_NO_OBJECT, "");
    if (c->isTemplate()) return vo::errorMsg(vo::ERR_DENIED, "");
    std::vector<message> list;
    std::set<u32> seen{c->id};
    bytes next = c->params.akid;
    for (u32 i = 0; i < TRUST_CHAIN_LIMIT; i++) {
        Certificate* issuer = findBySkid(next, 0);
        if (!issuer) {
            if (i == TRUST_CHAIN_LIMIT - 1) return vo::errorMsg(ERR_CHAIN_LIMIT, "");
            break;
        }
        // A certificate met before closes a loop.
        if (!seen.insert(issuer->id).second) break;
        message m;
        issuer->params.saveTo(m, vo::FLAG_STORE);
        // The protected key stays in the store.
        m.remove<bytes>(PKI_KEY_AT_REST);
        list.push_back(std::move(m));
        // A self-signed issuer ends the chain.
        if (issuer->params.akid == issuer->params.skid) break;
        next = issuer->params.akid;
    }
    message r;
    r.insert_vector<message>(vo::OBJ_LIST, list);
    return r;
}

// ---------------------------------------------------------------- hooks

message CertStore::doAdd(Certificate* obj) {
    if (obj->name.empty()) obj->name = obj->defaultName("");
    if (findByName(obj->name)) return vo::errorMsg(vo::ERR_FAILED, "Name exists, please choose another!");
    obj->params.serial.clear();
    obj->type = TYPE_TEMPLATE;
    obj->trusted = false;
    if (obj->params.usage == 0) obj->params.usage = DEFAULT_USAGE;
    return obj->params.validate();
}

message CertStore::doSet(Certificate* old, Certificate* obj) {
    if (obj->name.empty()) return vo::errorMsg(vo::ERR_FAILED, "name must be set!");
    if (obj->name != old->name) {
        // (the object itself already carries the new name)
        for (const auto& [id, o] : objects())
            if (o != obj && static_cast<Certificate*>(o)->name == obj->name)
                return vo::errorMsg(vo::ERR_FAILED, "name must be unique!");
    }
    if (old->isTemplate()) {
        if (old->busy) return vo::failedMsg("Template being used!");
        obj->trusted = false;  // a template is never part of the trust store
        return obj->params.validate();
    }
    const CertParams& a = old->params;
    CertParams& b = obj->params;
    auto keeps = [](u32 now, u32 was) { return now == 0 || now == was; };
    // Key size 0 (key 103 = 0) asks for no change of the key at all.
    const bool noKey = b.keySize == 0 && b.curve == 0;
    const bool same = a.sameSubject(b) && keeps(b.usage, a.usage) && keeps(b.keySize, a.keySize) &&
                      keeps(b.curve, a.curve) && keeps(b.digest, a.digest) && keeps(b.days, a.days) &&
                      b.serial == a.serial && (b.keyType == a.keyType || noKey);
    if (!same) {
        std::cerr << "trying to change ro subject: " << a.describe() << " --> " << b.describe() << std::endl;
        return vo::failedMsg("trying to change read only certificate parameter!");
    }
    // A 0 leaves the value as it was.
    for (auto f : {&CertParams::usage, &CertParams::keySize, &CertParams::curve, &CertParams::digest, &CertParams::days})
        if (b.*f == 0) b.*f = a.*f;
    b.keyType = a.keyType;
    return message();
}

message CertStore::doRemove(Certificate* obj) {
    // A SCEP client's card keys and enrolment clean-up belong to the SCEP
    // client handler.
    if (obj->type == TYPE_SCEP) return message();
    if (obj->isIssued()) return vo::errorMsg(vo::ERR_DENIED, "issued certificate can only be revoked");
    if (obj->isTemplate() && obj->busy) return vo::failedMsg("Template being used!");
    return message();
}

void CertStore::onAdded(Certificate* obj) {
    if (obj->trusted) scheduleEpochUpdate();
}

void CertStore::onChanged(Certificate* old, Certificate* obj) {
    if (old->trusted == obj->trusted || obj->isTemplate()) return;
    if (obj->trusted)
        createHashLink(obj);
    else
        removeHashLink(obj);
    // The link number is part of the record.
    changed(obj, true);
    scheduleEpochUpdate();
}

}  // namespace pki
