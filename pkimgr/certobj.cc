/*
 * Converts certificate objects to keyed messages and back, in two forms chosen by FLAG_STORE: the
 * stored record and the bus form, which adds values computed at the time of the call. A derived
 * saveTo or loadFrom runs the Certificate one as well and handles only its own extra fields.
 * Loading a record goes from loadFrom through params.loadFrom to loadRecord, whose numbered steps
 * convert older layouts and rely on fields read by earlier steps. newCertificateObject picks the
 * class for a type code, and the link name helpers build and check the hash-based names that
 * loadRecord needs.
 */
#include "certobj.h"

#include <cstdio>
#include <cstdlib>

#include "keyatrest.h"
#include "pending.h"
#include "refs.h"
#include "vo/bus/looper.h"
#include "vo/core/clock.h"
#include "x509tool.h"

namespace pki {

namespace {

// A u32 time shifted by the time-zone offset (bus form).
u32 local(u32 t, i32 tz) { return u32(i64(t) + tz); }

// rfind with start position 0 can match only at the beginning, so the rest of the string is not
// searched.
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

// Hash 0x1a2b with n 2 gives "00001a2b.2". With n -1 it gives "00001a2b.-1", which
// parseHashLinkName refuses because of the minus sign.
std::string hashLinkName(u32 hash, i32 n) {
    char b[32];
    snprintf(b, sizeof b, "%08x.%d", unsigned(hash), int(n));
    return b;
}

// The "r" before the number keeps CRL links apart from certificate links with the same hash;
// parseHashLinkName refuses such a name.
std::string crlLinkName(u32 hash, i32 n) {
    char b[32];
    snprintf(b, sizeof b, "%08x.r%d", unsigned(hash), int(n));
    return b;
}

// The inverse of hashLinkName for a known hash. n is written only on success, so a caller's preset
// value survives a refusal.
bool parseHashLinkName(const std::string& name, u32 hash, i32& n) {
    char want[16];
    snprintf(want, sizeof want, "%08x.", unsigned(hash));
    // Eight hex digits and the dot take 9 characters, and the number takes 1 to 10 more, hence 10
    // to 19. Ten digits are at most 9999999999, so v cannot overflow before the range check below.
    if (name.size() < 10 || name.size() > 19 || name.compare(0, 9, want) != 0) return false;
    long long v = 0;
    for (size_t i = 9; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + (name[i] - '0');
    }
    // No leading zeros: the name must be the one "%08x.%d" makes.
    if (v > 0x7fffffff || (name.size() > 10 && name[9] == '0')) return false;
    n = i32(v);
    return true;
}

// ---------------------------------------------------------------- Certificate

Certificate::Certificate() = default;
Certificate::~Certificate() = default;

std::string Certificate::objName() const { return "certificate " + name; }

std::string Certificate::namePrefix() const { return type == TYPE_CERT ? "cert_" : "tpl_"; }

// Fields are copied one by one, the id and link state included, so a new Certificate field reaches
// copies only when it is added here.
void Certificate::assignFrom(const Certificate& from) {
    // The Certificate part only (derived classes add theirs).
    Certificate& self = *this;
    self.id = from.id;
    self.params = from.params;
    self.fileName = from.fileName;
    self.type = from.type;
    self.linkNo = from.linkNo;
    self.linkPresent = from.linkPresent;
    self.keyFilePresent = from.keyFilePresent;
    self.busy = from.busy;
    self.linkName = from.linkName;
    self.trusted = from.trusted;
    self.scepCa = from.scepCa;
    self.name = from.name;
    self.caId = from.caId;
    self.revokedAt = from.revokedAt;
}

// Takes the first non-empty choice: the given text, the common name, the first alternative name
// that yields text, then prefix and id. The last one is never empty; a plain certificate with id 7
// becomes "cert_7".
std::string Certificate::defaultName(const std::string& text) const {
    if (!text.empty()) return text;
    if (!params.commonName.empty()) return params.commonName;
    for (const AltName& a : params.altNames) {
        std::string t = altNameText(a, true);
        if (!t.empty()) return t;
    }
    return namePrefix() + std::to_string(id);
}

void Certificate::saveTo(message& out, u32 flags) const {
    const bool record = (flags & vo::FLAG_STORE) != 0;
    params.saveTo(out, flags);
    // The protected key stays inside the daemon: a bus reader never gets
    // it, whatever its flags ask.
    if (!record) out.remove<bytes>(PKI_KEY_AT_REST);
    // Records keep times unshifted, so a later change of time zone does not alter them; only bus
    // readers get local times.
    const i32 tz = record ? 0 : vo::Looper::getTimezone();
    // Without FLAG_STORE or bit 4 the descriptive fields are left out, and a bus reader gets the
    // state fields below.
    if (flags & (vo::FLAG_STORE | 4)) {
        out.insert<u32>(CK_TYPE, type);
        out.insert<std::string>(vo::OBJ_NAME, name);
        if (!isTemplate()) {
            if (caId != vo::ID_NONE) out.insert<u32>(CK_CA_ID, caId);
            out.insert<bool>(CK_TRUSTED, trusted);
            if (revokedAt != 0) out.insert<u32>(CK_REVOKED_AT, local(revokedAt, tz));
            out.insert<u32>(CK_NOT_BEFORE, local(params.notBefore, tz));
            out.insert<u32>(CK_NOT_AFTER, local(params.notAfter, tz));
        }
    }
    if (record) {
        out.insert<bool>(CK_SCEP_CA, scepCa);
        out.insert<u32>(CK_LINK_NO, u32(linkNo));
        // What follows is derived from the clock, the CRL store or other fields, so it is
        // recomputed for each bus reader and kept out of the record.
        return;
    }
    // A nonzero curve is sent in place of the key size under the one key; loadFrom tells them
    // apart by value.
    out.insert<u32>(PKI_KEY_SIZE, params.curve ? params.curve : params.keySize);
    if (!isTemplate()) {
        const u32 now = u32(vo::wallTime());
        const bool rev = revoked();
        const bool exp = expiredAt(now);
        if (rev) out.insert<bool>(CK_REVOKED, true);
        if (exp) out.insert<bool>(CK_EXPIRED, true);
        // Converts the wall-clock end to uptime: with uptime 500, now 9000 and notAfter 10000 the
        // result is 1500. The unshifted notAfter is used because wallTime is not shifted here
        // either.
        if (!rev && !exp) out.insert<u32>(CK_EXPIRES_AT_UPTIME, vo::getUptime() + params.notAfter - now);
        if (rev || exp) out.insert<bool>(vo::OBJ_DYNAMIC, true);
    }
    if (hasKey()) out.insert<bool>(CK_KEY_PRESENT, keyFilePresent);
    const CrlStoreApi* crl = refs().crl;
    // A CA that holds its key reports CRLs even when the store has none or no store is registered.
    out.insert<bool>(CK_HAS_CRLS, (crl && crl->hasCertCrls(id)) || (isCa() && hasKey()));
    if (!isTemplate()) out.insert<u32>(CK_ONE, 1);
    out.insert<std::string>(CK_CERT_FILE, certPath());
    out.insert<std::string>(CK_KEY_FILE, keyPath());
}

// A missing name or trusted key leaves the current value. The type, CA id, revocation time and
// link number are taken over only in loadRecord, so a bus message does not set them here.
void Certificate::loadFrom(const message& in, u32 flags) {
    if (flags & (vo::FLAG_STORE | 4)) {
        params.loadFrom(in);
        name = in.get<std::string>(vo::OBJ_NAME, name);
        trusted = in.get<bool>(CK_TRUSTED, trusted);
    }
    if (flags & vo::FLAG_STORE) {
        loadRecord(in, flags);
        return;
    }
    // Bus form: key 103 is a key size above 1023, else a curve.
    params.takeBusKeySize(in);
}

void Certificate::loadRecord(const message& in, u32 flags) {
    // 1. Alternative names of older layouts.
    const u32 version = in.get<u32>(vo::OBJ_VERSION, 0);
    // A record without a version counts as version 0. The list is rebuilt from the single-name
    // fields, unless the caller passes FLAG_KEEP_ALT_NAMES.
    if (!(flags & FLAG_KEEP_ALT_NAMES) && (version == 0 || version == 1)) {
        params.altNames.clear();
        if (in.has<u32>(PKI_ALT_KIND)) {
            // Kind 0 means there is no name. Version 1 must also have its PKI_HAS_ALT_NAMES flag
            // set, while version 0 is judged by the kind alone.
            if (in.get<u32>(PKI_ALT_KIND) != 0 && (version == 0 || in.get<bool>(PKI_HAS_ALT_NAMES, false))) {
                AltName a;
                a.loadFrom(in);
                params.altNames.push_back(a);
            }
        } else {
            std::string email = in.get<std::string>(CK_LEGACY_EMAIL);
            if (!email.empty()) params.altNames.push_back(AltName::emailAddress(email));
        }
    }
    // 2. The type, and the key description of older plain certificates.
    if (type == 0) type = TYPE_CERT;
    // This tests the type the object was created with, since the stored one is read only in step
    // 3.
    if ((type == 0 || type == TYPE_CERT) && !in.has<u32>(PKI_KEY_SIZE)) {
        params.keySize = 0;
        params.usage = 0;
        params.days = 0;
    }
    // 3. The stored keys.
    scepCa = in.get<bool>(CK_SCEP_CA, scepCa);
    type = in.get<u32>(CK_TYPE, type);
    if (type == 0) type = TYPE_CERT;
    // These fields keep their current value when the key is missing, whereas the dates, hashes and
    // fingerprint further down fall back to zero or empty.
    if (in.has<bytes>(PKI_CERT)) params.certificate = in.get<bytes>(PKI_CERT);
    if (in.has<bytes>(PKI_KEY_AT_REST)) params.keyAtRest = in.get<bytes>(PKI_KEY_AT_REST);
    if (in.hasVector<std::string>(PKI_ISSUER)) params.issuer = in.getVector<std::string>(PKI_ISSUER);
    if (in.has<bytes>(PKI_AKID)) params.akid = in.get<bytes>(PKI_AKID);
    if (in.has<bytes>(PKI_SKID)) params.skid = in.get<bytes>(PKI_SKID);
    caId = in.get<u32>(CK_CA_ID, caId);
    revokedAt = in.get<u32>(CK_REVOKED_AT, revokedAt);
    params.notBefore = in.get<u32>(CK_NOT_BEFORE, 0);
    params.notAfter = in.get<u32>(CK_NOT_AFTER, 0);
    params.oldNameHash = in.get<u32>(PKI_OLD_NAME_HASH, 0);
    params.nameHash = in.get<u32>(PKI_NAME_HASH, 0);
    params.fingerprint = in.get<std::string>(PKI_FINGERPRINT, "");
    // The number travels as u32: -1, meaning no link number yet, is stored as 0xffffffff and the
    // cast turns it back into -1.
    linkNo = i32(in.get<u32>(CK_LINK_NO, u32(linkNo)));
    // 4. Fingerprint bytes of older records.
    if (params.fingerprint.empty() && in.has<bytes>(CK_LEGACY_FINGERPRINT))
        params.fingerprint = hexText(in.get<bytes>(CK_LEGACY_FINGERPRINT));
    // 5. The older subject form.
    for (const std::string& e : in.getVector<std::string>(CK_LEGACY_SUBJECT)) {
        if (e.size() <= 3) continue;
        // "CN=host" sets the common name to "host". A repeated part overwrites the earlier one,
        // but e-mail entries add up in altNames.
        if (startsWith(e, "CN="))
            params.commonName = e.substr(3);
        else if (startsWith(e, "ST="))
            params.state = e.substr(3);
        else if (startsWith(e, "OU="))
            params.unit = e.substr(3);
        else if (startsWith(e, "C="))
            params.country = e.substr(2);
        else if (startsWith(e, "O="))
            params.organization = e.substr(2);
        else if (startsWith(e, "L="))
            params.locality = e.substr(2);
        else if (startsWith(e, "emailAddress="))
            params.altNames.push_back(AltName::emailAddress(e.substr(13)));
    }
    // 6. Older alternative names.
    std::vector<std::string> alt = in.getVector<std::string>(CK_LEGACY_ALT);
    // Runs after step 5, so an e-mail address found in the subject takes precedence. Only the
    // first entry is used.
    if (params.altNames.empty() && !alt.empty()) params.altNames.push_back(AltName::emailAddress(alt[0]));
    // 7. Serial text and key type of older records.
    params.serial = in.get<std::string>(CK_LEGACY_SERIAL, params.serial);
    params.keyType = in.get<u32>(CK_LEGACY_KEY_TYPE, params.keyType);
    // 8. The link name.  An older stored name counts only when it is the
    // name this certificate's link would have; any other text is never
    // used as a path.
    i32 n = -1;
    // Needs nameHash, trusted and linkNo from the steps before. With nameHash 0x1a2b the stored
    // name "00001a2b.2" is accepted and linkNo becomes 2; a record that already has a link number
    // gets its name rebuilt instead.
    if (in.has<std::string>(CK_LINK_NAME) && trusted && linkNo == -1 &&
        parseHashLinkName(in.get<std::string>(CK_LINK_NAME), params.nameHash, n)) {
        linkName = in.get<std::string>(CK_LINK_NAME);
        linkNo = n;
    } else {
        linkName = hashLinkName(params.nameHash, linkNo);
    }
}

// ---------------------------------------------------------------- CaCertificate

CaCertificate::CaCertificate() {
    type = TYPE_CA;
    params.keyType = KEY_TYPE_RSA;
}

std::string CaCertificate::objName() const { return "ca certificate " + name; }

// A source that is not a CA supplies only the common part, and the CA fields here keep their
// values.
void CaCertificate::assignFrom(const Certificate& from) {
    Certificate::assignFrom(from);
    if (const auto* ca = dynamic_cast<const CaCertificate*>(&from)) {
        keyOnCard = ca->keyOnCard;
        issuedCount = ca->issuedCount;
        crlNumber = ca->crlNumber;
        crlTime = ca->crlTime;
        crlFileId = ca->crlFileId;
        crlHosts = ca->crlHosts;
    }
}

void CaCertificate::saveTo(message& out, u32 flags) const {
    Certificate::saveTo(out, flags);
    out.insert<bool>(CK_KEY_ON_CARD, keyOnCard);
    if (flags & vo::FLAG_STORE) {
        out.insert<u32>(CK_CRL_TIME, crlTime);
        out.insert<u32>(CK_CRL_NUMBER, crlNumber);
        out.insert<u32>(CK_ISSUED_COUNT, issuedCount);
        if (crlFileId != vo::ID_NONE) out.insert<u32>(CK_CRL_FILE_ID, crlFileId);
        out.insert_vector<std::string>(CK_CRL_HOSTS, crlHosts);
        return;
    }
    // Bus readers get just the first host, while the record holds the whole list.
    if (!crlHosts.empty()) out.insert<std::string>(CK_CRL_HOST, crlHosts.front());
    out.insert<bool>(CK_IS_CA, true);
    // Checked only for a CA with a CRL file id. A CA without a key passes, and the legacy
    // passphrase is tried only after the current one fails.
    if (crlFileId != vo::ID_NONE) {
        // A key that neither passphrase opens under the CA's id.
        bool opens = !hasKey() ||
                     decryptKeyAtRest(currentKeyPassphrase(), id, params.keyAtRest, params.keyType) ||
                     decryptKeyAtRest(legacyKeyPassphrase(), id, params.keyAtRest, params.keyType);
        if (!opens) out.vec<std::string>(vo::OBJ_WARNINGS).push_back(CA_WARNING);
    }
}

void CaCertificate::loadFrom(const message& in, u32 flags) {
    Certificate::loadFrom(in, flags);
    // A bus message therefore cannot change the CRL number or the issued count through this
    // method.
    if (!(flags & vo::FLAG_STORE)) return;
    keyOnCard = in.get<bool>(CK_KEY_ON_CARD, keyOnCard);
    crlTime = in.get<u32>(CK_CRL_TIME, crlTime);
    crlNumber = in.get<u32>(CK_CRL_NUMBER, crlNumber);
    issuedCount = in.get<u32>(CK_ISSUED_COUNT, issuedCount);
    crlFileId = in.get<u32>(CK_CRL_FILE_ID, crlFileId);
    if (in.hasVector<std::string>(CK_CRL_HOSTS)) crlHosts = in.getVector<std::string>(CK_CRL_HOSTS);
}

// ---------------------------------------------------------------- IssuedCertificate

IssuedCertificate::IssuedCertificate() { type = TYPE_ISSUED; }

std::string IssuedCertificate::objName() const { return "issued certificate " + name; }

void IssuedCertificate::assignFrom(const Certificate& from) { Certificate::assignFrom(from); }

void IssuedCertificate::saveTo(message& out, u32 flags) const {
    Certificate::saveTo(out, flags);
    if (!(flags & vo::FLAG_STORE)) out.insert<bool>(CK_NOT_REVOKED, revokedAt == 0);
}

// ---------------------------------------------------------------- ScepClient

ScepClient::ScepClient() { type = TYPE_SCEP; }

std::string ScepClient::objName() const { return "scep client " + name; }

void ScepClient::assignFrom(const Certificate& from) {
    Certificate::assignFrom(from);
    if (const auto* s = dynamic_cast<const ScepClient*>(&from)) kept = s->kept;
}

// kept goes in first so that the current values from Certificate::saveTo are written after the
// loaded ones. It can include the protected key, so it is put only into records.
void ScepClient::saveTo(message& out, u32 flags) const {
    if (flags & vo::FLAG_STORE) {
        for (const auto& [tid, v] : kept) out.set(tid, v);
    }
    Certificate::saveTo(out, flags);
}

void ScepClient::loadFrom(const message& in, u32 flags) {
    Certificate::loadFrom(in, flags);
    if (flags & vo::FLAG_STORE) {
        // Keeps the whole record, so that fields no class here reads survive a load and a save.
        // The id is dropped so that a copy of kept does not carry another object's id.
        kept = in;
        kept.remove<u32>(vo::OBJ_ID);
    }
}

// ---------------------------------------------------------------- factory

Certificate* newCertificateObject(u32 type) {
    Certificate* c;
    switch (type) {
    case TYPE_CERT:
    case TYPE_TEMPLATE:
        c = new Certificate;
        break;
    case TYPE_CA: c = new CaCertificate; break;
    case TYPE_ISSUED: c = new IssuedCertificate; break;
    // Any other code, 0 included, gives a ScepClient.
    default: c = new ScepClient; break;
    }
    // Replaces the constructor's type, which is how a template differs from a plain certificate of
    // the same class. The caller owns the returned object.
    c->type = type;
    if (type == TYPE_TEMPLATE) c->trusted = false;
    return c;
}

}  // namespace pki
