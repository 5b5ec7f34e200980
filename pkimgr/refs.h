// The daemon's process-wide references to its handlers, set by start-up
// (daemon.h) before any handler is used; the handlers reach one another
// through them.  A reference is null while its handler does not exist (in
// tests, and in worker and listing mode).
#pragma once

namespace pki {

class CertSettingsHolder;
class CertStore;
class CrlStoreApi;
class CardApi;
class RaMapApi;

struct Refs {
    CertSettingsHolder* settings = nullptr;
    CertStore* store = nullptr;
    CrlStoreApi* crl = nullptr;
    CardApi* card = nullptr;
    RaMapApi* ra = nullptr;
};

Refs& refs();

}  // namespace pki
