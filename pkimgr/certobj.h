// The objects of the certificate store (handler 1): plain certificates,
// templates, CA certificates, certificates issued by an own CA, and SCEP
// clients.  Each carries one CertParams; the type code (key 37) selects
// the class:
//
//   code  class               prefix     objName
//   1     Certificate         "cert_"    "certificate <name>"
//   2     CaCertificate       "ca_"      "ca certificate <name>"
//   4     ScepClient          "scep_"    "scep client <name>"
//   8     IssuedCertificate   "issued_"  "issued certificate <name>"
//   16    Certificate         "tpl_"     "certificate <name>"  (template)
//
// Two forms (saveTo / loadFrom by flags): the record form (bit 31, store
// records; times in UTC) and the bus form (bit 31 clear; times shifted by
// the daemon's time-zone offset, derived keys added).  The bus form never
// holds the protected private key (key 15), whatever the flags ask.
//
// Certificate objects are storable and notifiable but send no undo
// records.
#pragma once

#include <string>
#include <vector>

#include "certparams.h"
#include "vo/cfg/object.h"

namespace pki {

using vo::i32;
using vo::i64;

// ---- type codes ----
constexpr u32 TYPE_CERT = 1;
constexpr u32 TYPE_CA = 2;
constexpr u32 TYPE_SCEP = 4;
constexpr u32 TYPE_ISSUED = 8;
constexpr u32 TYPE_TEMPLATE = 16;

// ---- keys of the certificate objects (both forms unless said) ----
constexpr u32 CK_LEGACY_SERIAL = 3;      // string: serial text (older records)
constexpr u32 CK_LEGACY_ALT = 4;         // string array: older alt names
constexpr u32 CK_NOT_BEFORE = 6;         // u32
constexpr u32 CK_NOT_AFTER = 7;          // u32
constexpr u32 CK_LINK_NAME = 8;          // string: older link name
constexpr u32 CK_CERT_FILE = 9;          // string (bus)
constexpr u32 CK_TRUSTED = 12;           // bool
constexpr u32 CK_KEY_FILE = 14;          // string (bus)
constexpr u32 CK_LEGACY_FINGERPRINT = 20;// raw: older fingerprint bytes
constexpr u32 CK_LEGACY_SUBJECT = 29;    // string array: "CN=..." (older)
constexpr u32 CK_SCEP_CA = 31;           // bool (record)
constexpr u32 CK_CRL_HOSTS = 32;         // string array (record, CA)
constexpr u32 CK_TYPE = 37;              // u32
constexpr u32 CK_LINK_NO = 39;           // u32, 0xffffffff none (record)
constexpr u32 CK_LEGACY_KEY_TYPE = 43;   // u32 (older)
constexpr u32 CK_REVOKED = 53;           // bool (bus)
constexpr u32 CK_ONE = 91;               // u32 1, not for templates (bus)
constexpr u32 CK_KEY_PRESENT = 92;       // bool (bus)
constexpr u32 CK_HAS_CRLS = 94;          // bool (bus)
constexpr u32 CK_NOT_REVOKED = 95;       // bool (bus, issued)
constexpr u32 CK_EXPIRED = 96;           // bool (bus)
constexpr u32 CK_EXPIRES_AT_UPTIME = 97; // u32 (bus)
constexpr u32 CK_LEGACY_EMAIL = 114;     // string (older alt name)
constexpr u32 CK_CRL_HOST = 119;         // string: first CRL host (bus, CA)
constexpr u32 CK_CRL_NUMBER = 206;       // u32 (record, CA)
constexpr u32 CK_CRL_TIME = 207;         // u32 (record, CA)
constexpr u32 CK_ISSUED_COUNT = 210;     // u32 (record, CA)
constexpr u32 CK_KEY_ON_CARD = 211;      // bool (CA)
constexpr u32 CK_CRL_FILE_ID = 214;      // u32 (record, CA)
constexpr u32 CK_IS_CA = 251;            // bool true (bus, CA)
constexpr u32 CK_CA_ID = 401;            // u32
constexpr u32 CK_REVOKED_AT = 402;       // u32

// Flag bit of loadFrom: leave the alternative names of an older record
// as they are.
constexpr u32 FLAG_KEEP_ALT_NAMES = 0x10000;

constexpr const char* CERT_DIR = "/var/cm/cert/";      // sysPath()
constexpr const char* KEY_DIR = "/var/cm/key/";          // sysPath()
constexpr const char* HASH_DIR = "/var/cm/hash_sha1/";   // sysPath()
constexpr const char* CA_WARNING = "Use ca-set-passphrase to fix your CA state!";

class Certificate : public vo::Object {
public:
    Certificate();
    ~Certificate() override;

    CertParams params;
    std::string fileName;
    u32 type = TYPE_CERT;
    i32 linkNo = -1;
    bool linkPresent = false;
    bool keyFilePresent = false;
    bool busy = false;
    std::string linkName;
    bool trusted = true;
    bool scepCa = false;
    std::string name;
    u32 caId = vo::ID_NONE;
    u32 revokedAt = 0;

    bool isStorable() const override { return true; }
    bool isUndoable() const override { return false; }
    bool isNotifiable() const override { return true; }
    std::string objName() const override;
    void saveTo(message& out, u32 flags) const override;
    void loadFrom(const message& in, u32 flags) override;
    virtual std::string namePrefix() const;

    // Copies every field of `from` (the fields of the derived class too
    // when `from` is of the same class).
    virtual void assignFrom(const Certificate& from);

    bool isTemplate() const { return type == TYPE_TEMPLATE; }
    bool isCa() const { return type == TYPE_CA; }
    bool isIssued() const { return type == TYPE_ISSUED; }
    bool hasKey() const { return !params.keyAtRest.empty(); }
    // A certificate takes downloaded CRLs unless it is a CA certificate
    // with a protected key.
    bool takesDownloadedCrls() const { return !(isCa() && hasKey()); }
    // Asked of CA certificates with a protected key: they publish their
    // own CRL.
    virtual bool publishesOwnCrl() const { return false; }
    bool revoked() const { return revokedAt != 0; }
    bool expiredAt(u32 now) const { return params.notAfter < now; }

    // The name an object without one gets: `text` when not empty, else the
    // common name, else the text of the first alternative name that has
    // one, else namePrefix() and the id in decimal.
    std::string defaultName(const std::string& text) const;

    // "/var/cm/cert/" + fileName and "/var/cm/key/" + fileName.
    std::string certPath() const { return CERT_DIR + fileName; }
    std::string keyPath() const { return KEY_DIR + fileName; }

protected:
    // The record-form steps of loading (older layouts converted).
    void loadRecord(const message& in, u32 flags);
};

class CaCertificate : public Certificate {
public:
    CaCertificate();

    bool keyOnCard = false;
    u32 issuedCount = 0;
    u32 crlNumber = 0;
    u32 crlTime = 0;
    u32 crlFileId = vo::ID_NONE;
    std::vector<std::string> crlHosts;

    std::string objName() const override;
    void saveTo(message& out, u32 flags) const override;
    void loadFrom(const message& in, u32 flags) override;
    std::string namePrefix() const override { return "ca_"; }
    void assignFrom(const Certificate& from) override;
    bool publishesOwnCrl() const override { return hasKey() || !crlHosts.empty(); }
    // The id naming the CA's published CRL file: crlFileId, or its id.
    u32 crlFileIdOrId() const { return crlFileId != vo::ID_NONE ? crlFileId : id; }
};

class IssuedCertificate : public Certificate {
public:
    IssuedCertificate();
    std::string objName() const override;
    void saveTo(message& out, u32 flags) const override;
    std::string namePrefix() const override { return "issued_"; }
    void assignFrom(const Certificate& from) override;
};

// A SCEP-enrolled certificate (type 4).  Until the SCEP client exists it
// keeps every key of its record as it was read and writes them back (the
// certificate object's own keys over them), so that no field of the
// enrolment is lost.
class ScepClient : public Certificate {
public:
    ScepClient();
    std::string objName() const override;
    void saveTo(message& out, u32 flags) const override;
    void loadFrom(const message& in, u32 flags) override;
    std::string namePrefix() const override { return "scep_"; }
    void assignFrom(const Certificate& from) override;

    // The record as read, without OBJ_ID.
    message kept;
};

// The object of a type code: 1 and 16 a Certificate (16 not trusted), 2 a
// CaCertificate, 8 an IssuedCertificate, any other a ScepClient.
Certificate* newCertificateObject(u32 type);

// "%08x.%d" of a subject-name hash and a link number.
std::string hashLinkName(u32 hash, i32 n);
// "%08x.r%d": a CRL link.
std::string crlLinkName(u32 hash, i32 n);
// True, with the number, when `name` is "%08x.%d" of `hash` and n >= 0.
bool parseHashLinkName(const std::string& name, u32 hash, i32& n);

}  // namespace pki
